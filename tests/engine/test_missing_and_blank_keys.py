"""Steps that name a column the data lacks fail naming it, and grouping keeps
rows whose grouping value is blank."""
import numpy as np
import pandas as pd
import pytest

from korvantacore.wrangle import MissingColumnError


@pytest.fixture
def orders():
    return pd.DataFrame({
        "region": ["north", None, "south", "north", np.nan, "south", None],
        "year": [2024, 2024, np.nan, 2025, 2025, np.nan, 2024],
        "amount": [1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0],
        "day": pd.to_datetime(["2024-01-01"] * 7),
    })


@pytest.mark.parametrize("columns", [["region"], ["region", "year"], ["year"]])
@pytest.mark.parametrize("on_dask", [False, True], ids=["pandas", "dask"])
def test_group_by_keeps_rows_with_blank_keys(engine, step, dd, orders, columns, on_dask):
    frame = dd.from_pandas(orders, npartitions=3) if on_dask else orders
    result = engine.run_step(frame, step("GROUP_BY", COLUMN_LIST=columns,
                                         GROUP_BY_AGG_DICT={"amount": ["sum", "count"]}))
    out = result.compute() if on_dask else result
    assert list(out.columns) == columns + ["amount_sum", "amount_count"]
    assert out["amount_sum"].sum() == orders["amount"].sum() and out["amount_count"].sum() == len(orders)
    blank = out[out[columns].isna().any(axis=1)]
    assert not blank.empty


def test_group_by_blank_key_is_one_group(engine, step, orders):
    result = engine.run_step(orders, step("GROUP_BY", COLUMN_LIST=["region"], GROUP_BY_AGG_DICT={"amount": ["sum"]}))
    blank = result[result["region"].isna()]
    assert len(result) == 3 and blank["amount_sum"].tolist() == [82.0]


MISSING = [
    ("RENAME_COLUMN", {"FROM_COLUMN_NAME": "amout", "TO_COLUMN_NAME": "x"}, "Column 'amout' does not exist"),
    ("RENAME_COLUMNS", {"COLUMNS_DICT": {"amount": "a", "yaer": "y", "reg": "r"}},
     "Columns 'yaer', 'reg' do not exist"),
    ("DELETE_COLUMNS", {"COLUMN_LIST": ["amount", "amout"]}, "Column 'amout' does not exist"),
    ("DELETE_COLUMNS", {"COLUMN_LIST": "amout"}, "Column 'amout' does not exist"),
    ("CHANGE_COLUMN_TYPE", {"COLUMN_NAME": "amout", "COLUMN_TYPE": "Integer"}, "Column 'amout' does not exist"),
    ("SORT", {"COLUMN_LIST": ["region", "amout"]}, "Column 'amout' does not exist"),
    ("GROUP_BY", {"COLUMN_LIST": ["regoin"], "GROUP_BY_AGG_DICT": {"amount": ["sum"]}},
     "Column 'regoin' does not exist"),
    ("GROUP_BY", {"COLUMN_LIST": ["region"], "GROUP_BY_AGG_DICT": {"amout": ["sum"]}},
     "Column 'amout' does not exist"),
    ("TIME_SAMPLE", {"TIME_SAMPLE_DATE_COL": "dya", "TIME_SAMPLE_SUMMARY_COL": "amount",
                     "TIME_SAMPLE_AGG_METHOD": "sum", "TIME_SAMPLE_FREQUENCY": "D"}, "Column 'dya' does not exist"),
    ("UPDATE_VALUES", {"COLUMN_NAME": "amout", "OLD_VALUE": "1", "NEW_VALUE": "2"}, "Column 'amout' does not exist"),
    ("HANDLE_MISSING", {"HANDLE_MISSING_TECHNIQUE": "average", "COLUMN_LIST": ["amout"]},
     "Column 'amout' does not exist"),
    ("ONE_HOT", {"COLUMN_NAME": "amout", "COLUMN_PREFIX": "p"}, "Column 'amout' does not exist"),
    ("CATEGORICAL_MAP", {"COLUMN_NAME": "amout", "COLUMN_SUFFIX": "c"}, "Column 'amout' does not exist"),
    ("SPLIT_COLUMN", {"COLUMN_NAME": "amout", "SPLIT_USING": ","}, "Column 'amout' does not exist"),
]


@pytest.mark.parametrize("step_type,params,named", MISSING, ids=[f"{m[0]}-{i}" for i, m in enumerate(MISSING)])
def test_a_missing_column_is_named_and_the_frame_kept(engine, step, orders, step_type, params, named):
    before = orders.copy()
    with pytest.raises(MissingColumnError) as caught:
        engine.run_step(orders, step(step_type, **params))
    assert str(caught.value) == f"{named}; the columns are 'region', 'year', 'amount', 'day'"
    assert isinstance(caught.value, KeyError)
    pd.testing.assert_frame_equal(orders, before)


def test_missing_column_message_on_dask_and_for_wide_frames(engine, step, dd, orders):
    with pytest.raises(MissingColumnError, match=r"^Column 'amout' does not exist; the columns are 'region', "):
        engine.run_step(dd.from_pandas(orders, npartitions=2),
                        step("RENAME_COLUMN", FROM_COLUMN_NAME="amout", TO_COLUMN_NAME="x"))
    wide = pd.DataFrame(np.zeros((1, 100)), columns=[f"c{i}" for i in range(100)])
    with pytest.raises(MissingColumnError) as caught:
        engine.run_step(wide, step("DELETE_COLUMNS", COLUMN_LIST=["nope"]))
    assert str(caught.value).endswith("'c38', 'c39' and 60 more")


def test_join_keys_are_checked_on_both_sides(engine, step, orders):
    from korvantacore.wire_base import InMemoryConnConf

    right = pd.DataFrame({"region": ["north"], "boss": ["ana"]})
    params = dict(CONN_CONF=InMemoryConnConf(df=right), JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r",
                  JOIN_SUMMARY_COLUMN=False)
    with pytest.raises(MissingColumnError, match=r"^Column 'regio' does not exist; the columns are 'region', 'boss'$"):
        engine.run_step(orders, step("JOIN", LEFT_KEY_COLUMN_NAME="region", RIGHT_KEY_COLUMN_NAME="regio", **params))
    joined = engine.run_step(orders, step("JOIN", LEFT_KEY_COLUMN_NAME="region", RIGHT_KEY_COLUMN_NAME="region",
                                          **params))
    assert joined["boss"].tolist()[0] == "ana"


def test_a_text_column_list_is_one_label(engine, step):
    frame = pd.DataFrame({"note": [1], "n": [2], "o": [3], "t": [4], "e": [5]})
    assert list(engine.run_step(frame, step("DELETE_COLUMNS", COLUMN_LIST="note")).columns) == ["n", "o", "t", "e"]
    holes = pd.DataFrame({"note": [1.0, None], "n": [None, 2.0]})
    filled = engine.run_step(holes, step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="maximum", COLUMN_LIST="note"))
    assert filled["note"].tolist() == [1.0, 1.0] and filled["n"].isna().tolist() == [True, False]
