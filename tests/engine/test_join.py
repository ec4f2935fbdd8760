"""JOIN with a frame held in memory."""
import pandas as pd
import pytest

LEFT = pd.DataFrame({"k": [1, 2, 3], "v": ["a", "b", "c"]})
RIGHT = pd.DataFrame({"key": [2, 3, 4], "v": ["x", "y", "z"], "w": [20, 30, 40]})


@pytest.fixture
def join(engine, step):
    from korvantacore.wire_base import InMemoryConnConf

    def run(frame, technique="inner", summary=False, suffix="_r", right=RIGHT, conn=None):
        s = step("JOIN", CONN_CONF=conn if conn is not None else InMemoryConnConf(df=right),
                 LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="key", JOIN_TECHNIQUE=technique,
                 JOIN_SUFFIX_FOR_OVERLAP=suffix, JOIN_SUMMARY_COLUMN=summary)
        return engine.run_step(frame, s)

    return run


def test_key_join_with_suffix_for_overlapping_names(join):
    result = join(LEFT, technique="Inner")
    assert list(result.columns) == ["k", "v", "key", "v_r", "w"]
    assert result.values.tolist() == [[2, "b", 2, "x", 20], [3, "c", 3, "y", 30]]
    assert list(LEFT.columns) == ["k", "v"] and len(RIGHT) == 3


@pytest.mark.parametrize("technique", ["cross", "CROSS", "Cross"])
def test_cross_join_ignores_the_keys(join, technique, capsys):
    result = join(LEFT.rename(columns={"k": "nope"}), technique=technique)
    assert len(result) == 9 and "_join_summary" not in result
    assert capsys.readouterr().out == ""


def test_summary_column_tells_where_each_row_came_from(join):
    result = join(LEFT, technique="outer", summary=True)
    assert "_merge" not in result
    assert result["_join_summary"].astype(str).tolist() == ["left_only", "both", "both", "right_only"]
    assert "_join_summary" not in join(LEFT, technique="outer", summary=False)


def test_a_text_summary_flag_names_the_indicator(join):
    result = join(LEFT, technique="left", summary="came_from")
    assert "came_from" in result and "_join_summary" not in result


def test_only_frames_in_memory_are_joined_here(join):
    with pytest.raises(AssertionError, match=r"^Local korvantacore can only join in memory\. Use Node for other "
                                             r"connections$"):
        join(LEFT, conn={"conn_type": "HOST_FILE", "file_path": "/data/right.csv"})


def test_spark_frames_join_without_summary(join, spark, capsys):
    result = join(spark(LEFT), technique="left", summary=True)
    assert "_join_summary" not in result and "_merge" not in result and len(result) == 3
    assert len(join(spark(LEFT), technique="cross", summary=True)) == 9
    assert capsys.readouterr().out == "Cross join is experimental and might not work.\n"


def test_dask_joins(join, dd, capsys):
    frame = dd.from_pandas(LEFT, npartitions=2)
    result = join(frame, technique="inner", summary=True).compute().sort_values("k")
    assert result["w"].tolist() == [20, 30] and result["_join_summary"].astype(str).tolist() == ["both", "both"]
    crossed = join(frame, technique="cross").compute()  # the warning, then the pandas route's rows
    # (Dask holds the texts of LEFT as its own strings from the start)
    pd.testing.assert_frame_equal(crossed, join(LEFT.copy(), technique="cross"), check_dtype=False)
    assert capsys.readouterr().out == "Cross join is experimental and might not work.\n"


# ---------------------------------------------------------------- keys past 2**53 on every kind

def _id_kinds():
    from column_kinds import BIG, id_kinds

    return id_kinds([BIG, BIG + 1, None, 1])


ID_KINDS = list(_id_kinds())


@pytest.mark.parametrize("left_kind", ID_KINDS)
@pytest.mark.parametrize("right_kind", ID_KINDS)
def test_ids_a_float_cannot_tell_apart_each_meet_their_own_partner(join, left_kind, right_kind):
    kinds = _id_kinds()
    left = pd.DataFrame({"k": kinds[left_kind], "row": [0, 1, 2, 3]})
    right = pd.DataFrame({"key": kinds[right_kind].iloc[::-1].reset_index(drop=True), "w": [10, 20, 30, 40]})
    result = join(left, technique="left", right=right)
    pairs = sorted(zip(result["row"], result["w"]))
    assert pairs == [(0, 40), (1, 30), (2, 20), (3, 10)]  # the blank keys meet as pandas' merge has them


@pytest.mark.parametrize("technique", ["inner", "left", "right", "outer"])
@pytest.mark.parametrize("kind", ["Int64", "Int32", "UInt64", "int64[pyarrow]"])
def test_keys_of_nullable_whole_numbers_keep_their_kind(engine, step, join, technique, kind):
    """A key column of nullable whole numbers with a blank is joined in its own kind (each key the same
    number), so that a formula after the join writes its ids as whole numbers."""
    left = pd.DataFrame({"k": pd.Series([5, None, 7], dtype=kind), "row": [0, 1, 2]})
    right = pd.DataFrame({"key": pd.Series([5, 7, 8], dtype=kind), "w": [10, 20, 30]})
    result = join(left, technique=technique, right=right)
    want = pd.merge(left, right, how=technique, left_on="k", right_on="key")
    assert result.dtypes.to_dict() == want.dtypes.to_dict()
    for column in ("k", "key"):
        assert result[column].tolist() == want[column].tolist()
    ids = engine.run_step(result, step("RUN_FORMULA", NEW_COLUMN_NAME="c", FORMULA_EXPRESSION='CONCAT("ID-", col[k])'))
    assert ids["c"].tolist() == ["ID-" if pd.isna(v) else f"ID-{v}" for v in want["k"]]
