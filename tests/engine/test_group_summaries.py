"""GROUP_BY's sums, means, counts, minimums and maximums give pandas' own
groupby result, to the bit: generated frames of the kinds users group (ids
past 2**53 with blanks, money, floats with NaN, Int64 with blanks, texts
with blanks as keys), beside pandas' groupby of the same frame and beside
the step with its native paths turned off."""
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from native_paths import formulas_native

from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC

SUMMARIES = ["sum", "mean", "count", "min", "max", "first", "last"]


def group_by(df, keys, aggregations, on):
    step = Step(StepType.GROUP_BY, {StepParam.COLUMN_LIST: keys, StepParam.GROUP_BY_AGG_DICT: aggregations})
    with formulas_native(on), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return WrangleC().run_step(df, step)


def pandas_group_by(df, keys, aggregations):
    out = df.groupby(keys, dropna=False).agg(aggregations)
    out.columns = [f"{label}_{agg}" for label, agg in out.columns]
    return out.reset_index()


REGIONS = ["north", "south", "east", "west", "Zoë", "", "north-east-region", "north-east-regions", "northern"]
KEYS = {
    "region": lambda draw, n: pd.Series(draw(st.lists(st.sampled_from(REGIONS), min_size=n, max_size=n)), dtype="str"),
    "region with blanks": lambda draw, n: pd.Series(
        draw(st.lists(st.one_of(st.none(), st.sampled_from(REGIONS)), min_size=n, max_size=n)), dtype="str"),
    "region as string[pyarrow]": lambda draw, n: pd.Series(
        draw(st.lists(st.one_of(st.none(), st.sampled_from(REGIONS)), min_size=n, max_size=n)), dtype="string[pyarrow]"),
    "month": lambda draw, n: pd.Series(draw(st.lists(st.integers(1, 12), min_size=n, max_size=n)), dtype="int32"),
    "small unsigned ints": lambda draw, n: pd.Series(
        draw(st.lists(st.sampled_from([0, 7, 255]), min_size=n, max_size=n)), dtype="uint8"),
    "int16 of both ends": lambda draw, n: pd.Series(
        draw(st.lists(st.sampled_from([-(2**15), -1, 2**15 - 1]), min_size=n, max_size=n)), dtype="int16"),
    "signed small ints": lambda draw, n: pd.Series(draw(st.lists(st.integers(-3, 3), min_size=n, max_size=n))),
    "ids past 2**53": lambda draw, n: pd.Series(
        draw(st.lists(st.sampled_from([2**53 + 1, 2**53, 2**62 + 1, -(2**63)]), min_size=n, max_size=n))),
    "Int64 with blanks": lambda draw, n: pd.Series(
        draw(st.lists(st.one_of(st.none(), st.integers(0, 3)), min_size=n, max_size=n)), dtype="Int64"),
    "object texts": lambda draw, n: pd.Series(
        draw(st.lists(st.one_of(st.none(), st.sampled_from(REGIONS)), min_size=n, max_size=n)), dtype=object),
}
FLOATS = st.one_of(st.floats(-1e12, 1e12, allow_nan=False), st.sampled_from([0.1, 19.99, -0.0, 0.0, 1e16, 3.0]))
VALUES = {
    "money": lambda draw, n: pd.Series(draw(st.lists(st.integers(-10**9, 10**9), min_size=n, max_size=n))) / 100,
    "floats with NaN": lambda draw, n: pd.Series(
        draw(st.lists(st.one_of(st.just(np.nan), FLOATS), min_size=n, max_size=n)), dtype="float64"),
    "floats of all sizes": lambda draw, n: pd.Series(
        draw(st.lists(st.floats(-1e300, 1e300, allow_nan=False), min_size=n, max_size=n)), dtype="float64"),
    "units": lambda draw, n: pd.Series(draw(st.lists(st.integers(-1, 20), min_size=n, max_size=n))),
    "ids past 2**53": lambda draw, n: pd.Series(
        draw(st.lists(st.integers(2**53, 2**53 + 10**6), min_size=n, max_size=n))),
    "ids near int64's end": lambda draw, n: pd.Series(
        draw(st.lists(st.integers(2**62, 2**63 - 1), min_size=n, max_size=n))),
    "uint64 ids past int64": lambda draw, n: pd.Series(
        draw(st.lists(st.integers(2**63, 2**64 - 1), min_size=n, max_size=n)), dtype="uint64"),
    "UInt64 ids past int64 with blanks": lambda draw, n: pd.Series(
        draw(st.lists(st.one_of(st.none(), st.integers(2**63, 2**64 - 1)), min_size=n, max_size=n)), dtype="UInt64"),
    "Arrow uint64 ids past int64 with blanks": lambda draw, n: pd.Series(pd.array(
        draw(st.lists(st.one_of(st.none(), st.integers(0, 2**64 - 1)), min_size=n, max_size=n)),
        dtype=pd.ArrowDtype(pa.uint64()))),
    "ids past int64 as objects with blanks": lambda draw, n: pd.Series(
        draw(st.lists(st.one_of(st.none(), st.just(np.nan), st.integers(0, 2**64 - 1)), min_size=n, max_size=n)),
        dtype=object),
    "int64's ends": lambda draw, n: pd.Series(
        draw(st.lists(st.sampled_from([-(2**63), -(2**63) + 1, 0, 2**63 - 1]), min_size=n, max_size=n))),
    "Int64 with blanks": lambda draw, n: pd.Series(
        draw(st.lists(st.one_of(st.none(), st.integers(-10**6, 10**6)), min_size=n, max_size=n)), dtype="Int64"),
}


@st.composite
def frames(draw):
    n = draw(st.integers(1, 40))
    keys = draw(st.lists(st.sampled_from(sorted(KEYS)), min_size=1, max_size=2, unique=True))
    values = draw(st.lists(st.sampled_from(sorted(VALUES)), min_size=1, max_size=2, unique=True))
    df = pd.DataFrame({**{k: KEYS[k](draw, n) for k in keys}, **{v: VALUES[v](draw, n) for v in values}})
    aggregations = {v: draw(st.lists(st.sampled_from(SUMMARIES), min_size=1, max_size=3, unique=True)) for v in values}
    if draw(st.booleans()):  # rows in group order, which pandas reduces by runs of rows
        df = df.sort_values(keys, na_position="last", kind="stable", ignore_index=True)
    return df, keys, aggregations


@settings(max_examples=150, deadline=None, derandomize=True)
@given(case=frames())
def test_group_summaries_are_pandas_own(case):
    df, keys, aggregations = case
    got = group_by(df, keys, aggregations, True)
    pd.testing.assert_frame_equal(got, group_by(df, keys, aggregations, False), check_exact=True)
    # beside pandas itself: the same groups in the same order, each float to the bit
    ref = pandas_group_by(df, keys, aggregations)
    assert list(got.columns) == list(ref.columns) and len(got) == len(ref)
    for label in got.columns:
        if label in keys or got[label].dtype == object:
            continue
        mine = got[label].to_numpy(dtype="float64", na_value=np.nan)
        theirs = ref[label].to_numpy(dtype="float64", na_value=np.nan)
        assert np.array_equal(mine.view("int64"), theirs.view("int64")) or np.array_equal(mine, theirs, equal_nan=True)


@pytest.mark.parametrize("special", [np.inf, -np.inf, 1.7e308, -1.7e308], ids=["inf", "-inf", "past float64", "back"])
def test_infinite_and_overflowing_sums_are_pandas_own(special):
    df = pd.DataFrame({"k": ["a", "b", "a", "a", "a", "b"], "x": [1.7e308, special, 2.0, special, -1.7e308, 1.0]})
    aggregations = {"x": ["sum", "mean", "min", "max", "count"]}
    got = group_by(df, ["k"], aggregations, True)
    pd.testing.assert_frame_equal(got, group_by(df, ["k"], aggregations, False), check_exact=True)
    pd.testing.assert_frame_equal(got, pandas_group_by(df, ["k"], aggregations), check_exact=True)


def test_the_main_jobs_summary_over_many_rows_is_pandas_own():
    rng = np.random.default_rng(3)
    n = 600_000  # rows enough for the native loops to take ranges on threads of their own
    names = ["north", "south", "east", "west", "Zoë", "north-east-region", "north-east-regions"]
    region = rng.choice(names, n).astype(object)
    region[n - 5:] = None  # blanks in the last range only
    df = pd.DataFrame({
        "region": pd.Series(region, dtype="str"),
        "order_month": rng.integers(1, 13, n).astype("int32"),
        "revenue": np.round(rng.uniform(0, 5000, n), 2),
        "units": rng.integers(1, 20, n),
    })
    aggregations = {"revenue": ["sum", "mean"], "units": ["sum"]}
    got = group_by(df, ["region", "order_month"], aggregations, True)
    pd.testing.assert_frame_equal(got, group_by(df, ["region", "order_month"], aggregations, False), check_exact=True)
    ref = pandas_group_by(df, ["region", "order_month"], aggregations)
    for label in ["revenue_sum", "revenue_mean", "units_sum"]:
        assert got[label].tolist() == ref[label].tolist()


def frame_with_late_values(case):
    """600,000 rows (ranges of rows on threads of their own), whose keys hold
    values the first rows and a spread of the others do not show."""
    rng = np.random.default_rng(11)
    n = 600_000
    late = [5_001, 300_001, 599_999]  # rows no look at some rows meets
    region = rng.choice(["north", "south", "east", "west"], n).astype(object)
    month = rng.integers(1, 13, n).astype("int32")
    if case == "a text met late":
        region[late] = ["Zoë", "north-east-regions", None]
    elif case == "an int met late":
        month[late] = [-(2**31), 2**31 - 1, 40]
    elif case == "many texts":
        region = np.array([f"customer {i}" for i in rng.integers(0, 20_000, n)], dtype=object)
        region[late] = None
    df = pd.DataFrame({
        "region": pd.Series(region, dtype="str"),
        "order_month": month,
        "revenue": np.round(rng.uniform(-5000, 5000, n), 2),
        "units": rng.integers(-20, 20, n),
    })
    if case == "two text keys and wide ids":
        df["city"] = pd.Series(rng.choice(["Oslo", "Lisboa", "Kraków", "a city past eight bytes"], n), dtype="str")
        df["order_month"] = rng.integers(0, 1000, n) * 1000  # a range past what is coded by distance
    if case == "rows in group order":
        df = df.sort_values(["region", "order_month"], kind="stable", ignore_index=True)
    return df


@pytest.mark.parametrize(
    "case", ["a text met late", "an int met late", "many texts", "two text keys and wide ids", "rows in group order"])
def test_keys_the_first_rows_do_not_show_are_grouped_as_pandas_groups_them(case):
    df = frame_with_late_values(case)
    keys = ["region", "city", "order_month"] if "city" in df else ["region", "order_month"]
    aggregations = {"revenue": ["sum", "mean", "min", "max", "count"], "units": ["sum", "mean", "max"]}
    got = group_by(df, keys, aggregations, True)
    pd.testing.assert_frame_equal(got, group_by(df, keys, aggregations, False), check_exact=True)
    ref = pandas_group_by(df, keys, aggregations)
    assert len(got) == len(ref)
    for label in ["revenue_sum", "revenue_mean", "revenue_min", "units_sum", "units_mean"]:
        assert np.array_equal(got[label].to_numpy().view("int64"), ref[label].to_numpy().view("int64")), label


@settings(max_examples=60, deadline=None, derandomize=True)
@given(rows=st.lists(st.tuples(st.integers(0, 3), st.one_of(st.integers(2**62, 2**63 - 1), st.integers(-(2**63), 2**53))),
                     min_size=1, max_size=40))
def test_group_sums_and_means_of_ids_are_the_exact_ones(rows):
    """Totals past int64 and means float64 would round, natively as without:
    each group's sum the language's int of its ids, each mean their exact
    quotient (its float where that holds it, else its decimal digits)."""
    from decimal import Decimal
    from fractions import Fraction

    df = pd.DataFrame({"g": [g for g, _ in rows], "ids": pd.Series([v for _, v in rows], dtype="int64")})
    got = group_by(df, ["g"], {"ids": ["sum", "mean"]}, True)
    pd.testing.assert_frame_equal(got, group_by(df, ["g"], {"ids": ["sum", "mean"]}, False), check_exact=True)
    for g, total, mean in got.itertuples(index=False):
        ids = [v for k, v in rows if k == g]
        assert int(total) == sum(ids)
        exact = Fraction(sum(ids), len(ids))
        if isinstance(mean, Decimal):  # a quotient float64 can't hold: its digits, to half a unit of the last
            assert abs(Fraction(mean) - exact) <= Fraction(10) ** mean.as_tuple().exponent / 2, (mean, exact)
        else:
            assert Fraction(mean) == exact, (mean, exact)


@settings(max_examples=40, deadline=None, derandomize=True)
@given(rows=st.lists(st.tuples(st.integers(0, 3), st.integers(0, 2**64 - 1)), min_size=1, max_size=40))
def test_least_and_greatest_uint64_ids_are_the_languages(rows):
    """uint64 ids past int64 keep every digit, natively as without: each group's the language's min and max."""
    df = pd.DataFrame({"g": [g for g, _ in rows], "u": pd.Series([v for _, v in rows], dtype="uint64")})
    got = group_by(df, ["g"], {"u": ["min", "max"]}, True)
    pd.testing.assert_frame_equal(got, group_by(df, ["g"], {"u": ["min", "max"]}, False), check_exact=True)
    for g, least, most in got.itertuples(index=False):
        ids = [v for k, v in rows if k == g]
        assert (int(least), int(most)) == (min(ids), max(ids))
