"""Frame replacement and load metadata, step list maintenance, the column view list."""
import logging

import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from korvantacore.folio import ColViewStat
from korvantacore.steps import Step, StepParam, StepType


def settings_of(m):
    s = m.folio.sampling_settings
    return s.total_rows, s.total_size_in_bytes, s.total_rows_is_estimated


def test_update_df_with_and_without_meta(manager, sales):
    manager.folio.sampling_settings.total_size_in_bytes = 99
    manager.update_df(sales, {"DF_WORKER_ROWS": 10, "DF_TOTAL_ROWS": 1000, "DF_TOTAL_ROWS_IS_ESTIMATED": "TRUE"})
    assert manager.folio.df is sales and settings_of(manager) == (10, 99, True)
    other = sales.head(2)
    manager.update_df(other)
    assert manager.folio.df is other and settings_of(manager) == (10, 99, True)
    manager.update_df(other, {})
    assert manager.df_meta == {} and settings_of(manager) == (10, 99, True)
    assert manager.folio.busy is False


@pytest.mark.parametrize(
    "meta, expected",
    [
        ({"DF_TOTAL_ROWS": "1000"}, (1000, None, False)),
        ({"DF_TOTAL_ROWS": 12.9, "DF_TOTAL_ROWS_IS_ESTIMATED": True}, (12, None, True)),
        ({"DF_TOTAL_ROWS_IS_ESTIMATED": "true"}, (None, 5, True)),
        ({"DF_TOTAL_ROWS_IS_ESTIMATED": "yes"}, (None, 5, False)),
        ({"DF_TOTAL_ROWS_IS_ESTIMATED": 1}, (None, 5, False)),
    ],
)
def test_meta_to_sampling_settings(manager, sales, meta, expected):
    manager.folio.sampling_settings.total_size_in_bytes = 5
    manager.update_df(sales, meta)
    assert settings_of(manager) == expected


def test_update_df_refusals(manager, sales):
    with pytest.raises(TypeError, match="df_meta"):
        manager.update_df(sales, [])
    with pytest.raises(AssertionError, match="Dataframe to update = None"):
        manager.update_df(None)
    with pytest.raises(ValueError):
        manager.update_df(sales, {"DF_WORKER_ROWS": "many"})
    # The frame is placed before the meta fails; the flag is restored.
    assert manager.folio.df is sales and manager.folio.busy is False
    assert manager.folio.sampling_settings.total_rows is None


# ---------------------------------------------------------------- step list


def step(kind, **params):
    return Step(StepType[kind], step_params={StepParam[k]: v for k, v in params.items()})


def test_reset_steps_keeps_load_steps_and_copies_the_original(loaded):
    load = loaded.folio.step_list[0]
    loaded.folio.step_list += [step("RUN_FILTER", FILTER_EXPRESSION="units > 2"), load,
                               step("SORT", COLUMN_LIST=["units"], ASCENDING_LIST=[True])]
    loaded.folio.df = loaded.folio.df.head(1)
    loaded.reset_steps()
    assert loaded.folio.step_list == [load, load]
    pd.testing.assert_frame_equal(loaded.folio.df, loaded.folio.original_df)
    loaded.folio.df.loc[0, "units"] = 999
    assert loaded.folio.original_df.loc[0, "units"] == 3
    assert [v.col_name for v in loaded.folio.col_view_stat_list] == list(loaded.folio.df.columns)


KINDS = {
    "int64": pd.Series([1, 2, 3, 4]),
    "float64 with a blank": pd.Series([0.5, None, 2.5, 3.5]),
    "object": pd.Series(["a", "b", None, "d"], dtype=object),
    "string": pd.Series(["a", "b", None, "d"], dtype="string"),
    "Int64 with a blank": pd.Series([1, None, 2**53 + 1, 4], dtype="Int64"),
    "category": pd.Series(["x", "y", "x", None], dtype="category"),
    "zoned dates": pd.Series(pd.to_datetime(["2024-01-01", None, "2024-03-01", "2024-04-01"], utc=True)),
}


def set_cell(df):
    df.iloc[0, 0] = df.iloc[2, 0]


def fill_in_place(df):
    df.fillna({"v": df["v"].iloc[0]}, inplace=True)


def set_rows(df):
    df.loc[df.index[:2], "v"] = df["v"].iloc[3]


def replace_column(df):
    df["v"] = df["v"].iloc[::-1].to_numpy()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("change", [set_cell, fill_in_place, set_rows, replace_column])
def test_a_change_of_the_frame_never_reaches_the_original(manager, kind, change):
    # the frame handed over, the original kept and the frame a reset gives back stay apart
    from korvantacore.wire_base import InMemoryConnConf

    given = pd.DataFrame({"v": KINDS[kind], "w": [1.5, 2.5, 3.5, 4.5]})
    kept = given.copy(deep=True)
    assert manager.load(InMemoryConnConf(df=given)).success
    change(manager.folio.df)
    pd.testing.assert_frame_equal(manager.folio.original_df, kept)
    pd.testing.assert_frame_equal(given, kept)
    manager.reset_steps()
    change(manager.folio.df)
    pd.testing.assert_frame_equal(manager.folio.original_df, kept)
    change(given)
    pd.testing.assert_frame_equal(manager.folio.original_df, kept)


def test_reset_steps_without_original_keeps_the_present_frame(loaded):
    present = loaded.folio.df
    loaded.folio.original_df = None
    with pytest.raises(AssertionError):
        loaded.reset_steps()
    assert loaded.folio.df is present


def test_migration_update_and_dicts(manager):
    old = step("RUN_FILTER", FILTER_EXPRESSION="a > 1")
    old.step_type = "NODE_RUN_SQL"
    manager.folio.step_list = [old]
    manager.clean_and_migrate_steps()
    assert manager.folio.step_list == [old] and old.step_type is StepType.RUN_SQL

    mine = [step("RUN_FILTER", FILTER_EXPRESSION="a > 1")]
    manager.update_steps(mine)
    mine.append(old)
    assert len(manager.folio.step_list) == 1 and manager.folio.busy is False
    dicts = manager.get_steps_dict()
    assert dicts[0] is vars(manager.folio.step_list[0])
    rebuilt = manager.get_steps_from_dict([dict(d) for d in dicts])
    assert vars(rebuilt[0]) == vars(manager.folio.step_list[0])
    with pytest.raises(TypeError, match="new_step_list"):
        manager.update_steps(tuple(mine))


def test_unbuildable_step_dicts_are_named(manager, core_log):
    good = vars(step("RUN_FILTER", FILTER_EXPRESSION="a > 1"))
    with pytest.raises(ValueError, match=r"step 2 of 3 \(NO_SUCH\).*step 3 of 3 \(no step type\)"):
        manager.get_steps_from_dict([good, {"step_type": "NO_SUCH", "step_params": {}}, {}])
    logged = [r for r in core_log.at(logging.ERROR) if r.getMessage() == "Could not load step from dict"]
    assert len(logged) == 2 and all(r.exc_info for r in logged)
    assert manager.get_steps_from_dict([]) == []
    with pytest.raises(TypeError, match="step_dict_list"):
        manager.get_steps_from_dict(None)


# ---------------------------------------------------------------- column view list


def views(m):
    return [(v.col_name, v.view_index) for v in m.folio.col_view_stat_list]


def set_views(m, pairs):
    m.folio.col_view_stat_list = [ColViewStat(col_name=n, view_index=i) for n, i in pairs]


@pytest.mark.parametrize(
    "before, columns, after",
    [
        ([("a", 0), ("b", 1), ("c", 2)], ["a", "c"], [("a", 0), ("c", 1)]),
        ([("a", 0), ("b", 1)], ["x", "a", "b"], [("x", 0), ("a", 1), ("b", 2)]),
        ([("a", 2), ("b", 0), ("c", 1)], ["a", "b", "c"], [("a", 2), ("b", 0), ("c", 1)]),
        ([("a", 1), ("b", 0)], ["a", "b", "c"], [("a", 1), ("b", 0), ("c", 2)]),
        ([("a", 0), ("b", 1), ("c", 2)], ["a", "z", "c"], [("a", 0), ("z", 1), ("c", 2)]),
        ([], ["x", "x"], [("x", 0), ("x", 1)]),
        ([("a", 0)], [], []),
    ],
)
def test_refresh(manager, before, columns, after):
    set_views(manager, before)
    old = {v.col_name: v for v in manager.folio.col_view_stat_list}
    manager.folio.df = pd.DataFrame([[0] * len(columns)], columns=columns)
    manager.refresh_col_view_stat()
    assert views(manager) == after
    for v in manager.folio.col_view_stat_list:
        if v.col_name in old and v.col_name in columns:
            assert v is old[v.col_name]


@pytest.mark.parametrize(
    "indexes, after",
    [([3, 0, 7], [1, 0, 2]), ([0, 5, 5], [0, 1, 2]), ([0, 0, 0], [0, 1, 2]), ([2, 2, 2], [0, 1, 2]),
     ([0, -1], [0, 1]), ([], [])],
)
def test_reorder(manager, indexes, after):
    set_views(manager, [(f"c{i}", x) for i, x in enumerate(indexes)])
    manager.reorder_col_view_index()
    assert [v.view_index for v in manager.folio.col_view_stat_list] == after


def renumbered(indexes):
    """The renumbering as the worksheet describes it, pass by pass."""
    v = list(indexes)
    for i in range(len(v)):
        while True:
            held = [j for j, x in enumerate(v) if x == i]
            if len(held) == 1:
                break
            if held:
                for j in held[1:]:
                    v[j] = i + 1
                continue
            above = [j for j, x in enumerate(v) if x > i]
            v[min(above, key=lambda j: v[j]) if above else -1] = i
    return v


# the list is replaced on each example
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.integers(-3, 12) | st.integers(-2**63, 2**63 - 1), max_size=12))
def test_reorder_gives_the_described_renumbering(manager, indexes):
    set_views(manager, [(f"c{i}", x) for i, x in enumerate(indexes)])
    manager.reorder_col_view_index()
    assert [v.view_index for v in manager.folio.col_view_stat_list] == renumbered(indexes)


def test_a_step_on_a_wide_frame_keeps_each_columns_view(manager):
    columns = [f"c{i}" for i in range(600)]
    manager.folio.df = pd.DataFrame([range(600)], columns=columns)
    set_views(manager, [(c, 599 - i) for i, c in enumerate(columns)])
    kept = list(manager.folio.col_view_stat_list)
    manager.folio.df = manager.folio.df.rename(columns={"c7": "seven"}).drop(columns=["c9"])
    manager.refresh_col_view_stat()
    after = manager.folio.col_view_stat_list
    assert [v.col_name for v in after] == list(manager.folio.df.columns)
    assert all(v is kept[int(v.col_name[1:])] for v in after if v.col_name != "seven")
    assert sorted(v.view_index for v in after) == list(range(599))
    assert views(manager)[:3] == [("c0", 598), ("c1", 597), ("c2", 596)]


def test_one_record_in_two_places_ends_after_the_pass_limit(manager, debug_log):
    set_views(manager, [("x", 0)])
    manager.folio.df = pd.DataFrame([[1, 2, 3]], columns=["x", "x", "y"])
    manager.refresh_col_view_stat()
    assert views(manager) == [("x", 0), ("x", 0), ("y", 2)]
    assert [r.getMessage() for r in debug_log.at(logging.DEBUG)] == ["Could not exit loop.."]


def test_reset_view_list_and_worker_side(loaded):
    set_views(loaded, [("price", 0)])
    loaded.folio.col_view_stat_list[0].is_hidden = True
    loaded.reset_col_view_stat_list()
    assert views(loaded) == [("region", 0), ("units", 1), ("price", 2), ("paid", 3)]
    assert not any(v.is_hidden for v in loaded.folio.col_view_stat_list)

    loaded.running_on_node = True
    set_views(loaded, [("old", 5)])
    loaded.reset_col_view_stat_list()
    loaded.refresh_col_view_stat()
    assert views(loaded) == [("old", 5)]
    loaded.reorder_col_view_index()
    assert views(loaded) == [("old", 0)]


def test_view_list_failures(manager):
    set_views(manager, [("a", None)])
    with pytest.raises(TypeError):
        manager.reorder_col_view_index()
    manager.folio.df = None
    manager.refresh_col_view_stat()
    with pytest.raises(AssertionError):
        manager.reset_col_view_stat_list()
    assert manager.folio.col_view_stat_list == []
