"""Date and time construction: DATE, TIME, NOW and TODAY, row by row and over whole columns."""
import datetime as dt
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("date", (2024, 2, 29), dt.datetime(2024, 2, 29)),
        ("date", (1, 1, 1), dt.datetime(1, 1, 1)),
        ("time", (14, 30, 0), dt.datetime(2000, 1, 1, 14, 30)),
        ("time", (0, 0, 59), dt.datetime(2000, 1, 1, 0, 0, 59)),
        # a row's cells of whole numbers: a float column's (beside a blank), Decimals with places
        ("date", (np.float64(2024), 2, 29), dt.datetime(2024, 2, 29)),
        ("date", (2024, Decimal("2.00"), 29), dt.datetime(2024, 2, 29)),
        ("time", (14, np.float64(30), 0), dt.datetime(2000, 1, 1, 14, 30)),
    ],
)
def test_scalar_construction(W, name, args, expected):
    got = getattr(W, "kvt_" + name)(*args)
    assert got == expected and type(got) is dt.datetime


@pytest.mark.parametrize(
    "name, args, error, match",
    [
        ("date", (2023, 2, 29), ValueError, "day is out of range"),
        ("date", (2024, 13, 1), ValueError, "month must be in 1..12"),
        ("time", (24, 0, 0), ValueError, "hour must be in 0..23"),
        ("date", (2024, 1.0, 5), TypeError, "Argument 'month' has incorrect type"),
        ("date", (2024, 1.5, 5), TypeError, r"^Argument 'month' .*float\); DATE takes whole numbers, not 1\.5$"),
        ("date", (np.float64(2023.5), 1, 5), TypeError, "; DATE takes whole numbers, not 2023.5$"),
        ("date", (Decimal("2023.5"), 1, 5), TypeError, "Decimal\\); DATE takes whole numbers, not 2023.5$"),
        ("time", (1, 2, np.inf), TypeError, "; TIME takes whole numbers, not inf$"),
        ("date", (True, 1, 5), TypeError, "Argument 'year' has incorrect type"),
        ("date", (2024, 1, None), TypeError, "Argument 'day' has incorrect type"),
        ("time", ("1", 0, 0), TypeError, "Argument 'hour' has incorrect type"),
        ("date", (2024, 1), TypeError, "takes exactly 3"),
    ],
)
def test_scalar_construction_errors(W, name, args, error, match):
    with pytest.raises(error, match=match):
        getattr(W, "kvt_" + name)(*args)


def test_parts_of_a_time(W):
    t = W.kvt_time(9, 15, 0)
    assert (W.kvt_year(t), W.kvt_month(t), W.kvt_day(t), W.kvt_hour(t)) == (2000, 1, 1, 9)


def test_now_and_today_read_the_clock_through_the_modules_datetime(W, wrangle2, monkeypatch):
    readings = iter([dt.datetime(2024, 3, 5, 14, 30, 1, 5), dt.datetime(2024, 3, 5, 14, 30, 2),
                     dt.datetime(2024, 3, 6, 0, 0, 3)])

    class Clock(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return next(readings)

    monkeypatch.setattr(wrangle2, "datetime", Clock)
    assert W.kvt_now() == dt.datetime(2024, 3, 5, 14, 30, 1, 5)
    assert W.kvt_now() == dt.datetime(2024, 3, 5, 14, 30, 2)
    assert W.kvt_today() == dt.datetime(2024, 3, 6)  # midnight of the day


def test_now_and_today_use_local_time(W):
    before = dt.datetime.now()
    now, today = W.kvt_now(), W.kvt_today()
    after = dt.datetime.now()
    assert before <= now <= after and now.tzinfo is None
    assert today == dt.datetime.combine(after.date(), dt.time()) or today == dt.datetime.combine(
        before.date(), dt.time()
    )
    for name in ("now", "today"):
        with pytest.raises(TypeError):
            getattr(W, "kvt_" + name)(1)


def test_now_and_today_fast_give_one_local_value(W):
    before = np.datetime64(dt.datetime.now(), "s")
    now = W.kvt_now_fast(E, 5)
    after = np.datetime64(dt.datetime.now(), "s")
    assert isinstance(now, np.datetime64) and np.datetime_data(now.dtype)[0] == "s"
    assert before <= now <= after
    today = W.kvt_today_fast(E, 5)
    assert np.datetime_data(today.dtype)[0] == "D"
    assert today in (np.datetime64(dt.date.today(), "D"), np.datetime64(before, "D"))


# ---------------------------------------------------------------- whole columns


def object_ints(values, index=None):
    """The same integers in an object column: the texts route of the vectorised forms."""
    return pd.Series(list(values), index=index, dtype=object)


def test_date_fast_with_constants(W):
    got = W.kvt_date_fast(E, 4, 2024, 3, 5)
    assert got.tolist() == [pd.Timestamp("2024-03-05")] * 4 and list(got.index) == [0, 1, 2, 3]
    assert W.kvt_date_fast(E, 1, 2024, 12, 31).tolist() == [pd.Timestamp("2024-12-31")]


def test_date_fast_pads_the_year(W):
    got = W.kvt_date_fast(E, 2, pd.Series([999, 45]), 3, 5)
    assert got.tolist() == [pd.Timestamp("0999-03-05"), pd.Timestamp("0045-03-05")]


def test_date_fast_native_and_text_routes_agree(W):
    rng = np.random.default_rng(3)
    n = 2000
    years = rng.integers(1, 10000, n)
    months = rng.integers(1, 13, n)
    days = np.minimum(rng.integers(1, 32, n), 28)
    idx = pd.RangeIndex(10, 10 + n)
    y, m, d = (pd.Series(v, index=idx, name="p") for v in (years, months, days))
    native = W.kvt_date_fast(E, n, y, m, d)
    texts = W.kvt_date_fast(E, n, object_ints(years, idx).rename("p"), object_ints(months, idx).rename("p"),
                            object_ints(days, idx).rename("p"))
    pd.testing.assert_series_equal(native, texts, check_exact=True)
    assert native.name == "p"


def test_date_fast_names_and_labels(W):
    y = pd.Series([2024, 2023], index=[5, 6], name="y")
    d = pd.Series([1, 2], index=[5, 6], name="d")
    got = W.kvt_date_fast(E, 2, y, pd.Series([2, 3], index=[5, 6], name="y"), d)
    assert got.name is None and list(got.index) == [5, 6]
    assert got.tolist() == [pd.Timestamp("2024-02-01"), pd.Timestamp("2023-03-02")]
    # a constant (labels 0..n-1) meeting other labels: the rows are paired by label
    paired = W.kvt_date_fast(E, 2, y, 2, 1)
    assert list(paired.index) == [0, 1, 5, 6] and paired.isna().all()


@pytest.mark.filterwarnings("ignore:Could not infer format")
@pytest.mark.parametrize("args", [(2024, 13, 1), (2024, 2, 30), (2024, 0, 1)])
def test_date_fast_refuses_what_is_no_date(W, args):
    with pytest.raises(ValueError):
        W.kvt_date_fast(E, 2, *args)


def test_time_fast(W):
    hours = pd.Series([4, 13], index=[0, 1])
    got = W.kvt_time_fast(E, 2, hours, 30, 0)
    assert got.tolist() == [pd.Timestamp("2000-01-01 04:30:00"), pd.Timestamp("2000-01-01 13:30:00")]
    texts = W.kvt_time_fast(E, 2, object_ints([4, 13]), 30, 0)
    pd.testing.assert_series_equal(got, texts, check_exact=True)


def test_time_fast_native_and_text_routes_agree(W):
    rng = np.random.default_rng(5)
    n = 1500
    h, m, s = rng.integers(0, 24, n), rng.integers(0, 60, n), rng.integers(0, 60, n)
    native = W.kvt_time_fast(E, n, pd.Series(h), pd.Series(m), pd.Series(s))
    texts = W.kvt_time_fast(E, n, object_ints(h), object_ints(m), object_ints(s))
    pd.testing.assert_series_equal(native, texts, check_exact=True)


@pytest.mark.parametrize("hours", [
    pd.Series([2.0, 0.0]),
    pd.Series([0.0, 13.0, np.nan]),
    pd.Series([2.0, 0.0], dtype="Float64"),
    pd.Series([2, None], dtype="Int64"),
    pd.Series([Decimal("2.00"), None, Decimal("13"), Decimal("1E+1")], dtype=object),
    pd.Series([2.0, None, 13], dtype=object),
], ids=["floats", "floats with a blank", "Float64", "Int64 with a blank", "Decimals with a blank", "objects"])
def test_time_fast_reads_whole_hours_of_any_kind_as_their_numbers(W, hours):
    got = W.kvt_time_fast(E, len(hours), hours, 2, 2)
    want = [pd.NaT if pd.isna(h) else pd.Timestamp(2000, 1, 1, int(h), 2, 2) for h in hours]
    assert got.tolist() == want


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_time_fast_refuses_what_is_no_time(W):
    with pytest.raises(ValueError):
        W.kvt_time_fast(E, 2, 24, 0, 0)
    with pytest.raises(ValueError):  # a negative hour held as a float is no hour either
        W.kvt_time_fast(E, 3, pd.Series([3.0, np.nan, -2.0]), 2, 2)
