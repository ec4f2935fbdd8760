"""Small oracles of the generated tests: how a value read back from a file
compares with the value or the text that was written."""
from __future__ import annotations

import datetime as dt
import math
import re
from decimal import Decimal, InvalidOperation

import numpy as np
import pandas as pd

NUMERAL = re.compile(r"\s*[+-]?\d+\s*")


def known_fault(reason: str):
    """A case that fails on a fault being mended; it passes again once mended."""
    import pytest

    return pytest.mark.xfail(reason=reason, strict=False)


def spells_number(text: str, reader=Decimal) -> bool:
    """Whether `reader` (Decimal, float) reads the text as a number."""
    try:
        reader(text)
    except (ArithmeticError, ValueError):
        return False
    return True


def is_blank(v) -> bool:
    try:
        return v is None or bool(pd.isna(v))
    except (TypeError, ValueError):
        return False


def plain(v):
    """numpy and pandas scalars as Python values."""
    if isinstance(v, np.generic):
        return v.item() if not isinstance(v, (np.datetime64, np.timedelta64)) else v
    return v


def exact_number(v):
    """A number as an exact Decimal (floats by their binary value), or None."""
    v = plain(v)
    if isinstance(v, bool) or not isinstance(v, (int, float, Decimal)):
        return None
    if isinstance(v, float) and not math.isfinite(v):
        return None
    return Decimal(v)


def same_number(got, want) -> bool:
    """Exactly the same number (3 == 3.0; a float equals only its own binary value)."""
    a, b = exact_number(got), exact_number(want)
    return a is not None and b is not None and a == b


def holds_text(value, text: str) -> bool:
    """Whether a value a CSV reader gave holds the text it read: a text is the
    text itself; a number is the number the text spells (a whole numeral
    exactly, a decimal numeral as the nearest double or exactly as a Decimal);
    a truth value is its word in any case."""
    value = plain(value)
    if isinstance(value, str):
        return value == text
    if isinstance(value, bool):
        return text.strip().lower() == str(value).lower()
    try:
        spelled = Decimal(text.strip())
    except InvalidOperation:
        return False
    if isinstance(value, int) or NUMERAL.fullmatch(text):
        return exact_number(value) == spelled
    if isinstance(value, Decimal):
        return value == spelled
    if isinstance(value, float):
        return value == float(text) or (value == 0.0 and spelled == 0)
    return False


def same_moment(got, want) -> bool:
    """Two dates or durations: the same instant (zoned ones by their instant, a
    date text by what it spells)."""
    try:
        if isinstance(want, (pd.Timedelta, dt.timedelta, np.timedelta64)):
            return pd.Timedelta(got) == pd.Timedelta(want)
        g, w = _stamp(got), pd.Timestamp(want)
    except (TypeError, ValueError):
        return False
    if (g.tz is None) != (w.tz is None):
        return False
    return g == w


OFFSET = re.compile(r"([+-])(\d\d):(\d\d)(?::(\d\d))?$")


def _stamp(v) -> pd.Timestamp:
    """A timestamp, or a date text read as one; a text whose offset has seconds
    (a zone's local mean time), which pandas does not parse, as its instant."""
    if not isinstance(v, str):
        return pd.Timestamp(v)
    try:
        return pd.Timestamp(v)
    except ValueError:
        m = OFFSET.search(v)
        if not m:
            raise
        sign, h, mi, sec = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4) or 0)
        shift = pd.Timedelta(hours=h, minutes=mi, seconds=sec) * (1 if sign == "+" else -1)
        return (pd.Timestamp(v[: m.start()]) - shift).tz_localize("UTC")


def dtype_family(dtype) -> str:
    """The family of values a dtype holds."""
    text = str(dtype)
    if isinstance(dtype, pd.CategoricalDtype):
        return "category"
    if pd.api.types.is_bool_dtype(dtype):
        return "truths"
    if pd.api.types.is_integer_dtype(dtype):
        return "ints"
    if pd.api.types.is_float_dtype(dtype):
        return "floats"
    if text.startswith("decimal"):
        return "decimals"
    if pd.api.types.is_datetime64_any_dtype(dtype) or text.startswith("timestamp"):
        return "dates"
    if pd.api.types.is_timedelta64_dtype(dtype) or text.startswith("duration"):
        return "durations"
    if pd.api.types.is_string_dtype(dtype) or text.startswith("dictionary<values=string"):
        return "texts"
    return "objects"
