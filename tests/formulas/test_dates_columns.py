"""Date parts of a column (the vectorised forms): computed natively over naive datetime64 columns of every
unit pandas holds, and through pandas otherwise; both give what pandas' date accessor gives."""
import warnings

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
PER_SECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}


def iso_week(s):
    week = s.dt.isocalendar().week
    return week.astype("Int64") if week.hasnans else week.astype(int)


def whole(part):
    """A whole-number part, with a blank (pandas' float64) as the nullable twin of its int32."""
    return part.astype("Int32") if part.dtype == "float64" else part


REFERENCE = {
    "year": lambda s: whole(s.dt.year),
    "month": lambda s: whole(s.dt.month),
    "day": lambda s: whole(s.dt.day),
    "hour": lambda s: whole(s.dt.hour),
    "minute": lambda s: whole(s.dt.minute),
    "second": lambda s: whole(s.dt.second),
    "millisecond": lambda s: whole(s.dt.microsecond // 1000),
    "day_of_week": lambda s: whole(s.dt.day_of_week),
    "day_of_year": lambda s: whole(s.dt.day_of_year),
    "week_of_year": iso_week,
    "is_leap_year": lambda s: s.dt.is_leap_year,
    "days_in_month": lambda s: whole(s.dt.days_in_month),
    "day_name": lambda s: s.dt.day_name(),
    "month_name": lambda s: s.dt.month_name(),
}
DATETIME = ["DATE", "TIME", "YEAR", "MONTH", "DAY", "DAYS_IN_MONTH", "DAY_OF_YEAR", "DAY_OF_WEEK", "WEEK_OF_YEAR",
            "HOUR", "MINUTE", "SECOND", "IS_LEAP_YEAR", "MONTH_NAME", "DAY_NAME", "MILLISECOND", "NOW", "TODAY",
            "DATEVALUE", "TIMEVALUE", "EDATE_M", "EDATE_Y", "EDATE_D", "DAYS"]


def test_whole_column_forms_exist_except_for_datevalue_and_timevalue(W):
    fast = {name for name in DATETIME if hasattr(W, f"kvt_{name.lower()}_fast")}
    assert fast == set(DATETIME) - {"DATEVALUE", "TIMEVALUE"}
    assert all(hasattr(W, f"kvt_{name.lower()}") for name in DATETIME)


# Days around the edges of ISO years, leap days, month ends and the epoch.
EDGES = ["1969-12-31T23:59:59", "1970-01-01", "2020-12-31", "2021-01-01", "2021-01-03", "2021-01-04",
         "2024-02-29T12:34:56.789123", "2024-12-29", "2024-12-30", "2024-12-31T23:59:59.999999", "2023-12-31",
         "2026-01-01", "2027-01-01", "1900-02-28", "2000-02-29", "1700-03-01", "2262-04-11", "1677-09-22"]
# Far dates that only the coarser units hold.
FAR = ["0001-01-01", "-0001-12-31", "-0400-02-29T13:00:00", "9999-12-31T23:59:59", "12345-06-07", "-4713-11-24"]


def column(unit, seed, n=3000, nat=True, span="spread"):
    """Random dates of one unit (within its range and pandas'), the edge days, and NaT; with `span` "few years",
    random dates of 2019 to 2024, and with "in order", the days of 2000 to 2003 in order, each several times."""
    rng = np.random.default_rng(seed)
    per = PER_SECOND[unit]
    if span != "spread":
        start = np.datetime64("2019-06-01" if span == "few years" else "2000-01-01", unit)
        seconds = rng.integers(0, (5 if span == "few years" else 4) * 366 * 86400, 3 * n)
        if span == "in order":
            seconds.sort()
        values = start + (seconds * per + rng.integers(0, per, 3 * n)).astype(f"timedelta64[{unit}]")
        if nat:
            values[rng.integers(0, len(values), 5)] = np.datetime64("NaT")
        return pd.Series(values, index=pd.RangeIndex(100, 100 + len(values)), name="when")
    if unit == "ns":
        lo, hi = -9_000_000_000, 9_000_000_000
        edges = EDGES
    else:
        lo, hi = -200_000_000_000, 250_000_000_000
        edges = EDGES + FAR
    values = rng.integers(lo, hi, n) * per + rng.integers(0, per, n)
    values[: n // 3] = rng.integers(-2_000_000_000, 2_000_000_000, n // 3) * per  # whole seconds near 1970
    values = values.astype(f"datetime64[{unit}]")
    edge = np.array(edges, dtype=f"datetime64[{unit}]")
    values = np.concatenate([edge, values])
    if nat:
        values[rng.integers(0, len(values), 5)] = np.datetime64("NaT")
    index = pd.RangeIndex(100, 100 + len(values))
    return pd.Series(values, index=index, name="when")


@pytest.mark.parametrize("unit", sorted(PER_SECOND))
@pytest.mark.parametrize("nat", [False, True])
@pytest.mark.parametrize("part", sorted(REFERENCE))
@pytest.mark.parametrize("span", ["spread", "few years", "in order"])
def test_parts_equal_pandas(W, part, unit, nat, span):
    s = column(unit, seed=len(part) + len(unit), nat=nat, span=span)
    got = getattr(W, f"kvt_{part}_fast")(E, len(s), s)
    pd.testing.assert_series_equal(got, REFERENCE[part](s), check_exact=True)


NATIVE = sorted(set(REFERENCE) - {"day_name", "month_name"})


@pytest.mark.parametrize("unit", sorted(PER_SECOND))
def test_naive_columns_do_not_go_through_the_date_accessor(W, monkeypatch, unit):
    s = column(unit, seed=7, n=50)
    expected = {part: REFERENCE[part](s) for part in NATIVE}

    def no_accessor(self):
        raise AssertionError("pandas date accessor used")

    monkeypatch.setattr(pd.Series, "dt", property(no_accessor))
    for part in NATIVE:
        pd.testing.assert_series_equal(getattr(W, f"kvt_{part}_fast")(E, len(s), s), expected[part])


@pytest.mark.parametrize("part", ["year", "week_of_year", "millisecond", "is_leap_year"])
def test_parts_of_zoned_and_text_columns_equal_pandas(W, part):
    zoned = pd.Series(pd.date_range("2024-03-30 22:00", periods=8, freq="7h", tz="Europe/Berlin"), name="z")
    pd.testing.assert_series_equal(getattr(W, f"kvt_{part}_fast")(E, 8, zoned), REFERENCE[part](zoned))
    texts = pd.Series(["2021-01-01 10:00:00.500", "2024-12-30 00:00:00.000", None], index=[7, 8, 9])
    pd.testing.assert_series_equal(
        getattr(W, f"kvt_{part}_fast")(E, 3, texts), REFERENCE[part](pd.to_datetime(texts))
    )


@pytest.mark.parametrize(
    "part, day, expected",
    [
        ("week_of_year", "2021-01-01", 53),
        ("week_of_year", "2024-12-31", 1),
        ("week_of_year", "2023-12-31", 52),
        ("day_of_week", "2024-01-01", 0),
        ("day_of_week", "2024-01-07", 6),
        ("day_name", "2024-01-01", "Monday"),
        ("day_name", "2024-01-07", "Sunday"),
        ("day_of_year", "2024-12-31", 366),
        ("day_of_year", "2023-12-31", 365),
        ("days_in_month", "2024-02-10", 29),
        ("days_in_month", "2023-02-10", 28),
        ("is_leap_year", "2024-02-10", True),
        ("is_leap_year", "1900-02-10", False),
        ("is_leap_year", "2100-02-10", False),
        ("is_leap_year", "2000-02-10", True),
        ("hour", "2024-01-01 12:34:56.789123", 12),
        ("minute", "2024-01-01 12:34:56.789123", 34),
        ("second", "2024-01-01 12:34:56.789123", 56),
        ("millisecond", "2024-01-01 12:34:56.789123", 789),
        ("millisecond", "2024-01-01", 0),
        ("month_name", "2024-03-05", "March"),
    ],
)
def test_part_table_with_a_constant(W, part, day, expected):
    got = getattr(W, f"kvt_{part}_fast")(E, 3, day)
    assert got.tolist() == [expected] * 3
    assert list(got.index) == [0, 1, 2]


@pytest.mark.parametrize("part", sorted(REFERENCE))
def test_missing_dates(W, part):
    s = pd.Series(pd.to_datetime(["2024-03-05", None]), name="d")
    got = getattr(W, f"kvt_{part}_fast")(E, 2, s)
    if part == "is_leap_year":
        assert got.tolist() == [True, False]
    else:
        assert got.isna().tolist() == [False, True]
        whole = "Int64" if part == "week_of_year" else "Int32"  # the catalogue's Integer, nullable
        assert got.dtype == (object if part.endswith("name") else whole) or got.dtype == "str"


def test_week_of_year_without_missing_dates_is_int64(W):
    got = W.kvt_week_of_year_fast(E, 2, pd.Series(pd.to_datetime(["2021-01-01", "2024-12-31"])))
    assert got.dtype == "int64" and got.tolist() == [53, 1]


def test_empty_and_numeric_columns(W):
    assert W.kvt_year_fast(E, 0, "2024-03-05").tolist() == []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        years = W.kvt_year_fast(E, 3, pd.Series([1, 2, 3]))
    assert years.tolist() == [1970] * 3


def test_unreadable_text_fails(W):
    with pytest.raises((ValueError, TypeError)):
        W.kvt_year_fast(E, 2, pd.Series(["2024-01-01", "banana"]))


@pytest.mark.parametrize("args", [(E, 1), (E, 1, "2024-01-01", 2)])
def test_argument_count(W, args):
    with pytest.raises(TypeError):
        W.kvt_year_fast(*args)


@pytest.mark.parametrize("formula, want", [("YEAR(col[d])", [2024, None, 1999]), ("MONTH(col[d])", [7, None, 12]),
                                           ("YEAR(col[d]) + 1", [2025, None, 2000]),
                                           ("WEEK_OF_YEAR(col[d])", [27, None, 52])])
@pytest.mark.parametrize("partitions", [0, 2], ids=["pandas", "Dask"])
def test_parts_of_dates_beside_a_blank_are_whole_numbers(formula, want, partitions):
    """The catalogue's Integer: a blank date leaves its row blank, the others whole numbers (2024, not 2024.0),
    over the whole column and on Dask partitions."""
    import dask
    import dask.dataframe as dd

    from korvantacore.steps import Step, StepParam, StepType
    from korvantacore.wrangle import WrangleC

    frame = pd.DataFrame({"d": pd.to_datetime(["2024-07-04 00:00", None, "1999-12-31 23:00"])})
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "f", StepParam.FORMULA_EXPRESSION: formula})
    with dask.config.set(scheduler="synchronous"):
        out = WrangleC().run_step(dd.from_pandas(frame, npartitions=partitions) if partitions else frame, step)["f"]
        out = out.compute() if partitions else out
    assert pd.api.types.is_integer_dtype(out.dtype)
    assert [None if pd.isna(v) else v for v in out] == want
    assert [str(v) for v in out.dropna()] == [str(v) for v in want if v is not None]  # as an export writes them
