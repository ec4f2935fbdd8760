"""Date arithmetic: EDATE_M/EDATE_Y/EDATE_D and DAYS in both forms, DAYS_IN_MONTH, DATEVALUE and TIMEVALUE."""
import datetime as dt
import warnings

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
D = dt.datetime
TS = pd.Timestamp


@pytest.mark.parametrize(
    "name, start, count, expected",
    [
        ("edate_m", D(2021, 1, 31), 1, D(2021, 2, 28)),
        ("edate_m", D(2020, 1, 31), 1, D(2020, 2, 29)),
        ("edate_m", D(2021, 11, 15, 10, 30), 1, D(2021, 12, 15)),
        ("edate_m", D(2021, 12, 15), 1, D(2022, 1, 15)),
        ("edate_m", D(2021, 6, 15), 18, D(2022, 12, 15)),
        ("edate_m", D(2021, 6, 15), 30, D(2023, 12, 15)),
        ("edate_m", D(2020, 3, 31, 8), -1, D(2020, 2, 29, 8)),
        ("edate_m", D(2020, 3, 31, 8), 0, D(2020, 3, 31, 8)),
        ("edate_m", TS("2024-05-31 07:00"), -15, D(2023, 2, 28, 7)),
        ("edate_y", D(2020, 2, 29), 1, D(2021, 2, 28)),
        ("edate_y", "2020-02-29", 4, D(2024, 2, 29)),
        ("edate_y", D(2021, 5, 10, 14), -1, D(2020, 5, 10, 14)),
        ("edate_y", TS("2020-02-29 06:00"), 1, TS("2021-02-28 06:00")),
        ("edate_d", "2021-12-31", 1, D(2022, 1, 1)),
        ("edate_d", D(2021, 3, 1, 9, 15), -1, D(2021, 2, 28, 9, 15)),
        ("edate_d", TS("2024-01-31 05:00"), 0, TS("2024-01-31 05:00")),
    ],
)
def test_scalar_moves(W, name, start, count, expected):
    got = getattr(W, "kvt_" + name)(start, count)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("edate_m", ("2021-01-31", 1), AttributeError),
        ("edate_m", (None, 1), AttributeError),
        ("edate_m", (D(2021, 1, 31), 1.0), TypeError),
        ("edate_m", (D(2021, 1, 31), True), TypeError),
        ("edate_m", (D(9999, 12, 1), 1), ValueError),
        ("edate_y", ("banana", 1), ValueError),
        ("edate_y", (None, 1), TypeError),
        ("edate_d", (5, 1), TypeError),
        ("edate_d", (D(2021, 1, 1), 1.5), TypeError),
    ],
)
def test_scalar_move_errors(W, name, args, error):
    with pytest.raises(error):
        getattr(W, "kvt_" + name)(*args)


@pytest.mark.parametrize(
    "value, expected",
    [("2024-02-10", 29), (D(2023, 2, 10), 28), (D(2023, 12, 1), 31), (TS("2024-04-30"), 30)],
)
def test_days_in_month(W, value, expected):
    got = W.kvt_days_in_month(value)
    assert got == expected and type(got) is int


@pytest.mark.parametrize("value, error", [("banana", ValueError), (None, TypeError), (pd.NaT, TypeError)])
def test_days_in_month_errors(W, value, error):
    with pytest.raises(error):
        W.kvt_days_in_month(value)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("2000-01-01 00:00:00",), 36526),
        (("2000-01-01",), 36526),  # the default format reads a date without its time
        (("2000-01-01", "%Y-%m-%d"), 36526),
        (("1900-01-01 00:00:00",), 2),
        (("1900-03-01 00:00:00",), 61),
        (("1899-12-31 12:00:00",), 1),
        (("2000-01-01 23:59:59",), 36526),
        (("05.03.2024", "%d.%m.%Y"), 45356),
    ],
)
def test_datevalue(W, args, expected):
    got = W.kvt_datevalue(*args)
    assert got == expected and type(got) is int


@pytest.mark.parametrize(
    "s, expected",
    [("04:30:00", 0.18750000000000042), ("4:30:00", 0.18750000000000042), ("04:30", 0.18750000000000042),
     ("12:00:00", 0.5000000000000011),
     ("23:59:59", 0.9999884259259282), ("00:00:00", 0.0)],
)
def test_timevalue(W, s, expected):
    got = W.kvt_timevalue(s)
    assert got == expected and type(got) is float


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("datevalue", ("2000-01",), ValueError),
        ("datevalue", ("2023-02-29 00:00:00",), ValueError),
        ("datevalue", ("2023-02-29",), ValueError),
        ("datevalue", ("2000-01-01", "%d.%m.%Y"), ValueError),  # only the default format reads the short form
        ("datevalue", (5,), TypeError),
        ("timevalue", ("04",), ValueError),
        ("timevalue", ("24:00:00",), ValueError),
        ("timevalue", ("04:30:00.5",), ValueError),
        ("timevalue", (0.5,), TypeError),
    ],
)
def test_value_errors(W, name, args, error):
    with pytest.raises(error):
        getattr(W, "kvt_" + name)(*args)


@pytest.mark.parametrize(
    "end, start, expected",
    [
        (D(2021, 3, 1), D(2021, 2, 1), 28),
        (D(2021, 2, 1), D(2021, 3, 1), -28),
        (D(2021, 1, 1), D(2021, 1, 1, 12), -1),
        (TS("2024-01-02 06:00"), TS("2024-01-01 18:00"), 0),
        (dt.date(2024, 3, 1), dt.date(2024, 2, 1), 29),
    ],
)
def test_days(W, end, start, expected):
    got = W.kvt_days(end, start)
    assert got == expected and type(got) is int


class HalfDay:
    def __sub__(self, other):
        return dt.timedelta  # a "span" whose days are no int


def test_days_errors(W):
    with pytest.raises(TypeError):
        W.kvt_days("2024-01-02", "2024-01-01")
    with pytest.raises(TypeError, match="Expected int, got"):  # the result must be an int
        W.kvt_days(HalfDay(), 1)


# ---------------------------------------------------------------- whole columns


def dates(*texts, index=None, unit="us", name=None):
    return pd.Series(pd.to_datetime(list(texts), format="ISO8601"), index=index, name=name).astype(
        f"datetime64[{unit}]"
    )


@pytest.mark.parametrize(
    "name, start, count, expected",
    [
        ("edate_d", "2024-01-31 10:00", 1, "2024-02-01 10:00"),
        ("edate_d", "2024-01-31 10:00", -31, "2023-12-31 10:00"),
        ("edate_d", "2024-01-31 10:00", 0, "2024-01-31 10:00"),
        ("edate_m", "2024-01-31 10:00", 1, "2024-02-29"),
        ("edate_m", "2023-01-31", 13, "2024-02-29"),
        ("edate_m", "2024-03-31 08:00", -1, "2024-02-29 08:00"),
        ("edate_m", "2024-03-31 08:00", 0, "2024-03-31 08:00"),
        ("edate_y", "2020-02-29 06:00", 1, "2021-02-28 06:00"),
        ("edate_y", "2020-02-29", -4, "2016-02-29"),
    ],
)
def test_fast_moves_are_calendar_moves(W, name, start, count, expected):
    got = getattr(W, f"kvt_{name}_fast")(E, 2, dates(start, start), count)
    assert got.tolist() == [TS(expected)] * 2


@pytest.mark.parametrize("name", ["edate_m", "edate_y", "edate_d"])
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_fast_moves_equal_the_scalar_forms_row_by_row(W, name, unit):
    rng = np.random.default_rng(len(name) + len(unit))
    n = 600
    seconds = rng.integers(-2_000_000_000, 4_000_000_000, n)
    starts = pd.Series(seconds.astype("datetime64[s]").astype(f"datetime64[{unit}]"), name="d")
    starts[::7] = starts[::7].dt.normalize() + pd.offsets.MonthEnd(0)  # month ends
    counts = pd.Series(rng.integers(-60, 61, n), name="d")
    got = getattr(W, f"kvt_{name}_fast")(E, n, starts, counts)
    scalar = getattr(W, "kvt_" + name)
    # a date column of any unit is read in nanoseconds
    expected = pd.Series([scalar(s, int(c)) for s, c in zip(starts, counts)], name="d").astype("datetime64[ns]")
    pd.testing.assert_series_equal(got, expected, check_exact=True)


@pytest.mark.parametrize("name", ["edate_m", "edate_y", "edate_d"])
def test_fast_moves_with_missing_values(W, name):
    starts = dates("2024-01-15", None, "2024-01-15", index=[3, 4, 5])
    counts = pd.Series([1, 1, np.nan], index=[3, 4, 5])
    got = getattr(W, f"kvt_{name}_fast")(E, 3, starts, counts)
    assert got.isna().tolist() == [False, True, True] and got.dtype == "datetime64[ns]"


def test_fast_moves_constants_and_labels(W):
    # a constant date with a count column gives one result per count
    got = W.kvt_edate_d_fast(E, 3, "2024-01-01", pd.Series([0, 1, 2]))
    assert got.tolist() == [TS("2024-01-01"), TS("2024-01-02"), TS("2024-01-03")]
    # a constant count meets a column with other labels: the rows are paired by label
    paired = W.kvt_edate_d_fast(E, 2, dates("2024-01-01", "2024-01-02", index=[7, 8]), 3)
    assert list(paired.index) == [0, 1, 7, 8] and paired.isna().all()
    same_labels = W.kvt_edate_m_fast(E, 2, dates("2024-01-31", "2024-02-29", name="d"), 1)
    assert same_labels.tolist() == [TS("2024-02-29"), TS("2024-03-29")] and same_labels.name is None


def test_fast_moves_keep_a_time_zone(W):
    zoned = pd.Series(pd.to_datetime(["2024-01-31 10:00", "2024-03-30 02:30"]).tz_localize("Europe/Berlin"))
    got = W.kvt_edate_m_fast(E, 2, zoned, -2)
    assert got.tolist() == [TS("2023-11-30 10:00", tz="Europe/Berlin"), TS("2024-01-30 02:30", tz="Europe/Berlin")]


@pytest.mark.parametrize(
    "name, count, error, match",
    # a fraction as the row-by-row form refuses it, named with its function
    [("edate_m", pd.Series([1.0, 1.5]), TypeError, r"^Argument 'm' .*; EDATE_M takes whole numbers, not 1\.5$"),
     ("edate_d", pd.Series([0.5, 1.0]), TypeError, r"^Argument 'd' .*; EDATE_D takes whole numbers, not 0\.5$"),
     ("edate_m", 2.5, TypeError, r"^Argument 'm' .*; EDATE_M takes whole numbers, not 2\.5$"),
     ("edate_y", pd.Series(["x", "y"], dtype=object), TypeError, "")],
)
def test_fast_moves_refuse_counts_that_are_no_whole_numbers(W, name, count, error, match):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error, match=match):
            getattr(W, f"kvt_{name}_fast")(E, 2, dates("2024-01-01", "2024-01-02"), count)


@pytest.mark.parametrize("name, count", [("edate_y", 300), ("edate_d", -200_000), ("edate_m", 10**12)])
def test_fast_moves_out_of_range_fail(W, name, count):
    with pytest.raises(pd.errors.OutOfBoundsDatetime):
        getattr(W, f"kvt_{name}_fast")(E, 1, dates("2024-01-01", unit="ns"), count)


@pytest.mark.parametrize(
    "end, start, expected",
    [
        ("2024-03-01", "2024-02-01", 29),
        ("2024-02-01", "2024-03-01", -29),
        ("2024-02-01", "2024-02-01", 0),
        ("2024-01-02 06:00", "2024-01-01 18:00", 0),
        ("2024-01-01 18:00", "2024-01-02 06:00", -1),
        ("2024-01-02 12:00", "2024-01-01", 1),
    ],
)
def test_days_fast(W, end, start, expected):
    got = W.kvt_days_fast(E, 2, dates(end, end), dates(start, start))
    assert got.tolist() == [expected] * 2 and got.dtype == "int64"
    assert W.kvt_days_fast(E, 2, end, start).tolist() == [expected] * 2


@pytest.mark.parametrize("units", [("s", "s"), ("ms", "ms"), ("us", "us"), ("ns", "ns"), ("s", "ns")])
@pytest.mark.parametrize("nat", [False, True])
def test_days_fast_equals_pandas(W, units, nat):
    rng = np.random.default_rng(11)
    n = 2000
    a = pd.Series(rng.integers(-4_000_000_000, 4_000_000_000, n).astype("datetime64[s]"), name="x")
    b = pd.Series(rng.integers(-4_000_000_000, 4_000_000_000, n).astype("datetime64[s]"), name="x")
    a, b = a.astype(f"datetime64[{units[0]}]"), b.astype(f"datetime64[{units[1]}]")
    if nat:
        a[5] = b[9] = pd.NaT
    pd.testing.assert_series_equal(W.kvt_days_fast(E, n, a, b), (a - b).dt.days, check_exact=True)
    pd.testing.assert_series_equal(W.kvt_days_fast(E, n, a, b.rename("y")), (a - b.rename("y")).dt.days)


def test_days_fast_pairs_rows_by_label(W):
    got = W.kvt_days_fast(E, 2, dates("2024-01-10", "2024-01-20", index=[1, 0]), dates("2024-01-01", "2024-01-01"))
    assert got.sort_index().tolist() == [19, 9]
    paired = W.kvt_days_fast(E, 2, dates("2024-01-10", "2024-01-20", index=[5, 6]), "2024-01-01")
    assert list(paired.index) == [0, 1, 5, 6] and paired.isna().all() and paired.dtype == "float64"


def test_fast_moves_with_array_counts(W):
    three = dates("2024-01-01", "2024-01-01", "2024-01-01")
    got = W.kvt_edate_d_fast(E, 3, three, np.arange(6)[::2])  # a strided array
    assert got.tolist() == [TS("2024-01-01"), TS("2024-01-03"), TS("2024-01-05")]
    with pytest.raises(ValueError, match="^EDATE_D: 2 counts for 3 dates$"):
        W.kvt_edate_d_fast(E, 3, three, np.array([1, 2]))
