"""Texts of a decided format of numbers read natively give what pandas gives
reading them by that format: the same values, unit and blanks."""
import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvantacore.wrangle as wrangle_module

DATE_FORMATS = ["%Y-%m-%d", "%Y/%m/%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%m-%d-%Y", "%d.%m.%Y", "%m.%d.%Y"]
CLOCKS = ["", " %H:%M", " %H:%M:%S", " %H:%M:%S.%f", "T%H:%M:%S", "T%H:%M:%S.%f"]
FORMATS = [d + c for d in DATE_FORMATS for c in CLOCKS]

DIRECTIVES = {"%Y": "year", "%m": "month", "%d": "day", "%H": "hour", "%M": "minute", "%S": "second", "%f": "fraction"}


def number(low, high, widths):
    return st.tuples(st.integers(low, high), st.sampled_from(widths)).map(lambda p: str(p[0]).zfill(p[1]))


FIELDS = {
    "year": st.one_of(st.sampled_from(["0001", "9999", "2000", "1900", "2024", "2023", "0000", "1677", "2262"]),
                      number(1, 9999, [4]), number(0, 99999, [1, 2, 3, 5])),
    "month": st.one_of(number(1, 12, [1, 2]), st.sampled_from(["0", "00", "13", "99", "012"])),
    "day": st.one_of(number(1, 31, [1, 2]), st.sampled_from(["29", "30", "31", "0", "00", "32", " 1"])),
    "hour": st.one_of(number(0, 23, [1, 2]), st.sampled_from(["24", "25", "99", "123"])),
    "minute": st.one_of(number(0, 59, [1, 2]), st.sampled_from(["60", "99"])),
    "second": st.one_of(number(0, 59, [1, 2]), st.sampled_from(["60", "61", "62"])),
    "fraction": st.integers(1, 10).flatmap(lambda n: st.text("0123456789", min_size=n, max_size=n)),
}
# what surrounds a text or stands for a separator that is not the format's
NOISE = st.sampled_from([" ", "  ", "\t", "x", "T", "t", "/", "-", ".", ":", "Z", "+01:00", "\u0661"])


@st.composite
def written(draw, fmt):
    """A text written (mostly) in `fmt`: fields of any digits, now and then
    a separator or a space that the format does not write."""
    def around():
        return draw(NOISE) if draw(st.integers(0, 5)) == 0 else ""

    parts = [around()]
    i = 0
    while i < len(fmt):
        if fmt[i] == "%":
            parts.append(draw(FIELDS[DIRECTIVES[fmt[i:i + 2]]]))
            i += 2
        else:
            parts.append(fmt[i] if draw(st.integers(0, 9)) else draw(NOISE))
            i += 1
    parts.append(around())
    return "".join(parts)


# blanks and texts of no such format
OTHERS = st.sampled_from([None, np.nan, "", "NaT", "nan", "   ", "x", "2024", "2024-01-01 10:00:00+01:00"])


@st.composite
def columns(draw):
    fmt = draw(st.sampled_from(FORMATS))
    texts = draw(st.lists(st.one_of(written(fmt), written(fmt), OTHERS), min_size=0, max_size=25))
    return fmt, texts


def same_reading(values, fmt):
    ours = wrangle_module._read_texts_by_format(values, fmt)
    theirs = pd.to_datetime(values, format=fmt, errors="coerce")
    if ours is None:  # left to pandas: only where a fraction may need nanoseconds
        assert any(isinstance(t, str) and re.search(r"\.[0-9]{7}", t) for t in values), (values.tolist(), fmt)
        return
    assert ours.dtype == theirs.dtype, (values.tolist(), fmt)
    assert ours.index.equals(theirs.index) and ours.name == theirs.name
    assert np.array_equal(ours.to_numpy().view("int64"), theirs.to_numpy().view("int64")), (
        values.tolist(), fmt, ours.tolist(), theirs.tolist())


@settings(max_examples=300, deadline=None, derandomize=True)
@given(columns(), st.sampled_from([object, "str", "string[pyarrow]", "string[python]"]))
def test_texts_read_as_pandas_reads_them_by_the_format(column, dtype):
    fmt, texts = column
    values = pd.Series(texts, dtype=dtype, name="when", index=pd.RangeIndex(5, 5 + len(texts)))
    same_reading(values, fmt)


@pytest.mark.parametrize("fmt,texts", [
    ("%Y-%m-%d", ["2024-02-29", "2023-02-29", "1900-02-29", "2000-02-29", "0001-01-01", "9999-12-31"]),
    ("%d.%m.%Y %H:%M", ["31.12.2024 23:59", "31.12.2024 24:00", "1.13.2024 10:00", " 1.1.2024 1:05", None]),
    ("%Y-%m-%d %H:%M:%S.%f", ["2024-01-01 10:00:00.1", "2024-01-01 10:00:00.123456", "2024-01-01 10:00:59"]),
    ("%m/%d/%Y", ["x", None, "13/01/2024", "2/30/2024"]),
    ("%m/%d/%Y", [None, np.nan]),
])
def test_cases_of_note(fmt, texts):
    same_reading(pd.Series(texts, dtype=object), fmt)


@pytest.mark.parametrize("fmt", ["%Y-%m-%d %H:%M:%S.%f", "%Y%m%d", "%d %B %Y", "%Y-%m-%d %H:%M:%S%z", "%y-%m-%d"])
def test_formats_and_columns_it_does_not_cover_are_left_to_pandas(fmt):
    values = pd.Series(["2024-01-01 10:00:00.123456789"] if "%f" in fmt else ["2024-01-01"], dtype=object)
    assert wrangle_module._read_texts_by_format(values, fmt) is None
    assert wrangle_module._read_texts_by_format(pd.Series(["2024-01-01"], dtype="category"), "%Y-%m-%d") is None
