"""Date parts of one value (row by row): read from a date-time directly, or from dateutil's parse of a text."""
import datetime as dt

import dateutil.parser
import pandas as pd
import pytest

PARTS = ["year", "month", "day", "hour", "minute", "second", "millisecond", "day_of_week", "day_of_year",
         "week_of_year", "is_leap_year", "day_name", "month_name"]
EXPECTED = {
    "year": 2024, "month": 3, "day": 5, "hour": 14, "minute": 30, "second": 0, "millisecond": 0,
    "day_of_week": 1, "day_of_year": 65, "week_of_year": 10, "is_leap_year": True,
    "day_name": "Tuesday", "month_name": "March",
}
VALUES = {
    "text": "2024-03-05 14:30:00",
    "datetime": dt.datetime(2024, 3, 5, 14, 30),
    "timestamp": pd.Timestamp("2024-03-05 14:30:00"),
}


@pytest.mark.parametrize("kind", sorted(VALUES))
@pytest.mark.parametrize("part", PARTS)
def test_parts_of_a_value(W, part, kind):
    got = getattr(W, "kvt_" + part)(VALUES[kind])
    assert got == EXPECTED[part] and type(got) is type(EXPECTED[part])


@pytest.mark.parametrize(
    "part, value, expected",
    [
        ("millisecond", "10:00:00.25", 250),
        ("millisecond", dt.datetime(2024, 1, 1, 0, 0, 0, 999999), 999),
        ("millisecond", pd.Timestamp("2024-01-01 00:00:00.123456789"), 123),
        ("second", pd.Timestamp("2024-01-01 12:34:56.789"), 56),
        ("week_of_year", "2021-01-01", 53),
        ("week_of_year", "2024-12-30", 1),
        ("week_of_year", dt.date(2023, 1, 1), 52),
        ("day_of_year", "2024-12-31", 366),
        ("day_of_year", "2023-12-31", 365),
        ("is_leap_year", "1900-06-01", False),
        ("is_leap_year", "2000-06-01", True),
        ("is_leap_year", "2023-06-01", False),
        ("month", "03/05/2024", 3),
        ("day", "03/05/2024", 5),
        ("day_of_week", dt.date(2024, 1, 7), 6),
        ("day_name", dt.date(2024, 1, 7), "Sunday"),
        ("hour", "2024-03-05T14:30:00+05:00", 14),
        ("year", dt.date(1999, 12, 31), 1999),
    ],
)
def test_part_table(W, part, value, expected):
    got = getattr(W, "kvt_" + part)(value)
    assert got == expected and type(got) is type(expected)


def test_a_time_text_takes_todays_date(W):
    today = dt.date.today()
    assert (W.kvt_year("14:30"), W.kvt_month("14:30"), W.kvt_day("14:30")) == (today.year, today.month, today.day)
    assert W.kvt_hour("14:30") == 14


def test_a_timestamp_is_read_directly_never_parsed(W, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("parsed")

    monkeypatch.setattr(dateutil.parser, "parse", refuse)
    assert W.kvt_month(pd.Timestamp("2024-07-01")) == 7
    with pytest.raises(AssertionError, match="parsed"):
        W.kvt_month("2024-07-01")


@pytest.mark.parametrize("part", PARTS)
@pytest.mark.parametrize("value", [None, 2024, 45000.5])
def test_values_that_are_no_dates_are_refused(W, part, value):
    with pytest.raises(TypeError):
        getattr(W, "kvt_" + part)(value)


@pytest.mark.parametrize("part", PARTS)
def test_missing_date(W, part):
    if part == "is_leap_year":
        assert W.kvt_is_leap_year(pd.NaT) is False
    else:
        with pytest.raises(TypeError):
            getattr(W, "kvt_" + part)(pd.NaT)


@pytest.mark.parametrize("part", ["hour", "minute", "second", "millisecond"])
def test_a_plain_date_has_no_time_parts(W, part):
    with pytest.raises(TypeError):
        getattr(W, "kvt_" + part)(dt.date(2024, 3, 5))


@pytest.mark.parametrize("text", ["hello", "2023-02-29", "2024-03-05 banana"])
def test_unreadable_texts_raise_the_parsers_value_error(W, text):
    with pytest.raises(ValueError):
        W.kvt_year(text)


class FloatYear:
    """A date-like value whose year is no integer: the part fails its type test and the value goes to the
    parser."""

    year = 2024.0

    def __str__(self):
        return "2020-01-01"


def test_a_part_of_the_wrong_type_sends_the_value_to_the_parser(W):
    with pytest.raises(TypeError):  # the parser takes only texts
        W.kvt_year(FloatYear())


def test_argument_count(W):
    with pytest.raises(TypeError):
        W.kvt_year()
    with pytest.raises(TypeError):
        W.kvt_year("2024-01-01", "2024-01-02")
    assert W.kvt_year(t="2024-01-01") == 2024
