"""The same values held in every pandas column kind a worksheet meets.

Steps and formulas must give one answer for one set of values, whatever kind
holds them. Each builder returns {kind name: Series}; the first entry is the
reference, the kind a CSV load gives those values. Every set holds a blank.
"""

from __future__ import annotations

import datetime as dt

import numpy as np
import pandas as pd
import pyarrow as pa

BLANK = None

NUMBERS = [3, BLANK, 7, -2, 0, 4]
DECIMALS = [1.5, BLANK, -2.25, 0.0, 10.0, 3.5]
TEXTS = ["apple", BLANK, "Banana", "", "cherry pie", "42"]
TRUTHS = [True, BLANK, False, True, False, True]
DATES = [dt.datetime(2024, 1, 31, 10, 30), BLANK, dt.datetime(2023, 12, 1), dt.datetime(2024, 2, 29, 23, 59),
         dt.datetime(2020, 6, 15), dt.datetime(2024, 3, 10, 8)]
ZONE = "Europe/Paris"


def _blanks_nan(values):
    return [np.nan if v is None else v for v in values]


def number_kinds(values=NUMBERS, name="x") -> dict[str, pd.Series]:
    """Whole numbers: float64 (what a CSV load gives with a blank), int64 when
    there is no blank, objects, Int64, Float64, Arrow int64, category."""
    has_blank = any(v is None for v in values)
    kinds = {"float64": pd.Series(_blanks_nan(values), dtype="float64", name=name)}
    if not has_blank:
        kinds = {"int64": pd.Series(values, dtype="int64", name=name), **kinds}
    kinds.update({
        "object": pd.Series(values, dtype=object, name=name),
        "Int64": pd.Series(values, dtype="Int64", name=name),
        "Float64": pd.Series(values, dtype="Float64", name=name),
        "arrow int64": pd.Series(pd.array(values, dtype=pd.ArrowDtype(pa.int64())), name=name),
        "category": pd.Series(values, dtype="Int64", name=name).astype(object).astype("category"),
    })
    return kinds


def decimal_kinds(values=DECIMALS, name="x") -> dict[str, pd.Series]:
    """Decimal numbers: float64, objects, Float64, Arrow double, category."""
    return {
        "float64": pd.Series(_blanks_nan(values), dtype="float64", name=name),
        "object": pd.Series(values, dtype=object, name=name),
        "Float64": pd.Series(values, dtype="Float64", name=name),
        "arrow double": pd.Series(pd.array(values, dtype=pd.ArrowDtype(pa.float64())), name=name),
        "category": pd.Series(_blanks_nan(values), dtype="float64", name=name).astype("category"),
    }


def text_kinds(values=TEXTS, name="t") -> dict[str, pd.Series]:
    """Texts: `str` (a CSV load), objects, `string`, Arrow string, category."""
    return {
        "str": pd.Series(values, dtype="str", name=name),
        "object": pd.Series(values, dtype=object, name=name),
        "string": pd.Series(values, dtype="string", name=name),
        "arrow string": pd.Series(pd.array(values, dtype=pd.ArrowDtype(pa.string())), name=name),
        "category": pd.Series(values, dtype=object, name=name).astype("category"),
    }


def truth_kinds(values=TRUTHS, name="b") -> dict[str, pd.Series]:
    """Truth values: objects with NaN blanks (a CSV load), bool when there is
    no blank, `boolean`, Arrow bool, category."""
    has_blank = any(v is None for v in values)
    kinds = {"object": pd.Series(_blanks_nan(values), dtype=object, name=name)}
    if not has_blank:
        kinds = {"bool": pd.Series(values, dtype=bool, name=name), **kinds}
    kinds.update({
        "boolean": pd.Series(values, dtype="boolean", name=name),
        "arrow bool": pd.Series(pd.array(values, dtype=pd.ArrowDtype(pa.bool_())), name=name),
        "category": pd.Series(values, dtype=object, name=name).astype("category"),
    })
    return kinds


def date_kinds(values=DATES, name="d", zone: str | None = None) -> dict[str, pd.Series]:
    """Dates (with `zone`, zoned): datetime64[ns] (what the DateTime type change
    gives), datetime64[us] (pandas' own parse), objects, Arrow timestamps."""
    stamps = pd.Series(pd.to_datetime(values), name=name).astype("datetime64[ns]")
    if zone:
        stamps = stamps.dt.tz_localize(zone)
    arrow_type = pa.timestamp("ns", tz=zone)
    return {
        "datetime64[ns]": stamps,
        "datetime64[us]": stamps.astype(f"datetime64[us, {zone}]" if zone else "datetime64[us]"),
        "object": pd.Series([None if pd.isna(v) else v.to_pydatetime() for v in stamps], dtype=object, name=name),
        "arrow timestamp": pd.Series(pd.array(list(stamps), dtype=pd.ArrowDtype(arrow_type)), name=name),
    }


def all_kinds() -> dict[str, dict[str, pd.Series]]:
    """Every set above by the name of its values."""
    return {
        "numbers": number_kinds(),
        "decimals": decimal_kinds(),
        "texts": text_kinds(),
        "truths": truth_kinds(),
        "dates": date_kinds(),
        "zoned dates": date_kinds(zone=ZONE),
    }


def same_values(got, want) -> bool:
    """Whether two results hold the same values: blanks of any kind (None,
    NaN, NA, NaT) are equal, a truth value equals only a truth value, numbers compare by value (3 == 3.0) with a
    relative tolerance, dates as timestamps (a day is its midnight), anything else by equality."""
    a = list(got) if hasattr(got, "__iter__") and not isinstance(got, str) else [got]
    b = list(want) if hasattr(want, "__iter__") and not isinstance(want, str) else [want]
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        bx, by = _is_blank(x), _is_blank(y)
        if bx or by:
            if bx != by:
                return False
            continue
        if isinstance(x, (bool, np.bool_)) != isinstance(y, (bool, np.bool_)):
            return False
        if _is_number(x) and _is_number(y):
            if not np.isclose(float(x), float(y), rtol=1e-9, atol=0.0):
                return False
            continue
        if isinstance(x, dt.date) and isinstance(y, dt.date):  # timestamps, datetimes and days
            if pd.Timestamp(x) != pd.Timestamp(y):
                return False
            continue
        if x != y:
            return False
    return True


def _is_blank(v) -> bool:
    try:
        return v is None or bool(pd.isna(v))
    except (TypeError, ValueError):
        return False


def _is_number(v) -> bool:
    return isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))
