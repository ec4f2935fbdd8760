"""Every step on Dask gives what the pandas route gives for the same rows,
whatever the partitions: values, kinds (declared before computing and
computed), blanks and messages; a step Dask cannot compute fails when it
runs, never when its result is computed (dask_sweep)."""
import datetime as dt

import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from dask_sweep import CASES_MET, all_sets, cases, cuts_of, drawn_run, one_run, run_both, variants
from step_sweep import runs_on

SETS = all_sets()
CASES = cases(SETS)


@pytest.fixture(autouse=True)
def _quiet(capsys):
    yield  # the categorical map prints its mapping


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_every_step_on_the_kinds_of_each_value_set(engine, dd, data):
    assert drawn_run(engine, data, SETS, CASES) is None


# ---------------------------------------------------------------- values drawn for each kind

BLANKS = st.none()
IDS = st.integers(-(2**63), 2**63 - 1)
HUGE = st.integers(0, 2**64 - 1)
MONEY = st.decimals(min_value=-10**12, max_value=10**12, places=2, allow_nan=False)
DAYS = st.datetimes(min_value=dt.datetime(1990, 1, 1), max_value=dt.datetime(2040, 1, 1))


def _zoned(values):
    return pd.Series(pd.to_datetime(pd.Series(values, dtype="datetime64[ns]")).dt.tz_localize("UTC")
                     .dt.tz_convert("Europe/Paris"), name="d")


# family (the sets whose variants run on it) -> value strategy, {kind: values -> Series}
DRAWN = {
    "ids": (IDS, {
        "Int64": lambda v: pd.Series(v, dtype="Int64", name="x"),
        "object": lambda v: pd.Series(v, dtype=object, name="x"),
        "arrow int64": lambda v: pd.Series(pd.array(v, dtype=pd.ArrowDtype(pa.int64())), name="x"),
    }),
    "huge": (HUGE, {
        "UInt64": lambda v: pd.Series(v, dtype="UInt64", name="x"),
        "object": lambda v: pd.Series(v, dtype=object, name="x"),
    }),
    "long decimals": (MONEY, {
        "object": lambda v: pd.Series(v, dtype=object, name="x"),
        "arrow decimal": lambda v: pd.Series(pd.array(v, dtype=pd.ArrowDtype(pa.decimal128(16, 2))), name="x"),
    }),
    "truths": (st.booleans(), {
        "boolean": lambda v: pd.Series(v, dtype="boolean", name="b"),
        "object": lambda v: pd.Series(v, dtype=object, name="b"),
    }),
    "texts": (st.sampled_from(["apple", "Banana", "", "cherry pie", "42"]), {
        "str": lambda v: pd.Series(v, dtype="str", name="t"),
        "object": lambda v: pd.Series(v, dtype=object, name="t"),
        "category": lambda v: pd.Series(v, dtype=object, name="t").astype("category"),
    }),
    "dates": (DAYS, {
        "datetime64[ns]": lambda v: pd.Series(v, dtype="datetime64[ns]", name="d"),
    }),
    "zoned dates": (DAYS, {"zoned": _zoned}),
}
# the fixture's sets whose variants a drawn family runs
RUNS_AS = {"ids": ("numbers", "ids"), "huge": ("numbers", "huge"), "long decimals": ("decimals", "long decimals"),
           "truths": ("truths",), "texts": ("texts",), "dates": ("dates",), "zoned dates": ("zoned dates",)}


@st.composite
def drawn_column(draw):
    family = draw(st.sampled_from(sorted(DRAWN)))
    values, kinds = DRAWN[family]
    # at least one value; a run of blanks may fill a whole partition
    rows = draw(st.lists(st.one_of(BLANKS, values), min_size=2, max_size=9).filter(
        lambda v: any(x is not None for x in v) and any(x is None for x in v)))
    kind = draw(st.sampled_from(sorted(kinds)))
    return family, kind, kinds[kind](rows)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_every_step_on_drawn_values(engine, dd, data):
    family, kind, column = data.draw(drawn_column(), label="column")
    fitting = [v for v in variants() if any(runs_on(v, s) for s in RUNS_AS[family])]
    variant = data.draw(st.sampled_from(fitting), label="variant")
    cuts = data.draw(cuts_of(len(column)), label="cuts")
    set_name = next(s for s in RUNS_AS[family] if runs_on(variant, s))
    assert one_run(engine, variant, set_name, kind, column, column, cuts) is None


# ---------------------------------------------------------------- the cases users met


@pytest.mark.parametrize("partitions", [1, 2, 4])
@pytest.mark.parametrize("name, frame, step", CASES_MET, ids=[c[0] for c in CASES_MET])
def test_the_cases_users_met(engine, dd, name, frame, step, partitions):
    got, want, declared = run_both(engine, frame, *step, partitions)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))
    assert list(declared) == list(want.dtypes)
    for label in want.columns:  # exact values stay the same objects (Decimals, ints past int64)
        assert [type(v) for v in got[label]] == [type(v) for v in want[label]], label


def test_a_later_step_meets_the_dates_the_change_declared(engine, dd, step):
    """The dates a DateTime change declares are the ones it computes: a later
    filter on them runs, on every partition."""
    texts = pd.DataFrame({"x": ["Sun, 28 Apr 2019 02:59:26 GMT", "Mon, 29 Apr 2019 10:00:00 GMT", None]})
    frame = engine.run_step(dd.from_pandas(texts, npartitions=3),
                            step("CHANGE_COLUMN_TYPE", COLUMN_NAME="x", COLUMN_TYPE="DateTime"))
    kept = engine.run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION="x > '2019-04-29'")).compute()
    assert kept["x"].tolist() == [pd.Timestamp("2019-04-29 10:00:00", tz="UTC")]


def test_a_step_the_pandas_route_refuses_fails_when_it_runs(engine, dd, step):
    frame = dd.from_pandas(pd.DataFrame({"x": ["1", None, "3"]}), npartitions=2)
    with pytest.raises(ValueError, match="Column 'x' has 1 blank, which Integer cannot hold"):
        engine.run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="x", COLUMN_TYPE="Integer"))
    with pytest.raises(AttributeError, match="Unknown summary 'middle' for column 'x'"):
        engine.run_step(frame, step("GROUP_BY", COLUMN_LIST=["x"], GROUP_BY_AGG_DICT={"x": ["middle"]}))
