"""The same values held in every pandas column kind a worksheet meets.

Steps and formulas must give one answer for one set of values, whatever kind
holds them. Each builder returns {kind name: Series}; the first entry is the
reference, the kind a CSV load gives those values. Every set holds a blank.
"""

from __future__ import annotations

import datetime as dt
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
from dateutil import tz as dateutil_tz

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


# ---------------------------------------------------------------- values a kind must hold exactly

BIG = 2**53  # the first whole number after which float64 skips some
IDS = [BIG + 1, BLANK, BIG, 1, BIG + 3, 2**62 + 1]
HUGE = [2**64 - 1, BLANK, 2**63, 5, 2**63 + 1, 0]  # past int64
LONG_DECIMALS = [Decimal("12345678901234567.89"), BLANK, Decimal("-0.10"), Decimal("1.50"),
                 Decimal("99999999999999999.99"), Decimal("3.00")]
NARROW = [127, -128, 0, 5, -3, 100]
NARROW_UNSIGNED = [255, 0, 7, 200, 1, 128]
INT32_BOUNDS = [2**31 - 1, -2**31, 0, 1, -1, 5]
NARROW_BLANK = [127, BLANK, -128, 0, 5, 100]
FLOAT32 = [1024.125, BLANK, -2.5, 0.0, 3.5, 0.25]  # each held exactly by float32
DURATIONS = [dt.timedelta(days=1), BLANK, dt.timedelta(minutes=90), dt.timedelta(seconds=-2), dt.timedelta(0),
             dt.timedelta(hours=3)]
SIGNED_ZEROS = [0.0, BLANK, -0.0, 1.5, -0.0, 2.0]


def _arrow(values, arrow_type, name):
    return pd.Series(pd.array(values, dtype=pd.ArrowDtype(arrow_type)), name=name)


def _dictionary(values, arrow_type, name):
    """An Arrow dictionary column (pd.array would decode it into another kind)."""
    encoded = pa.array(values, type=arrow_type).dictionary_encode()
    return pd.Series(pd.arrays.ArrowExtensionArray(encoded), name=name)


def _decimals(values):
    return [None if v is None else Decimal(v) for v in values]


def id_kinds(values=IDS, name="x", decimals=True) -> dict[str, pd.Series]:
    """Whole numbers float64 cannot all hold: Int64 (a CSV load with a blank;
    int64, the reference, when there is no blank), objects, UInt64 (no negative), Arrow int64
    and its dictionary, category; Arrow decimal128(20, 0) and Decimal objects too where
    `decimals` (keys that meet ints, though they compute as Decimals)."""
    has_blank = any(v is None for v in values)
    kinds = {"Int64": pd.Series(values, dtype="Int64", name=name)}
    if not has_blank:
        kinds = {"int64": pd.Series(values, dtype="int64", name=name), **kinds}
    kinds["object"] = pd.Series(values, dtype=object, name=name)
    if all(v is None or v >= 0 for v in values):
        kinds["UInt64"] = pd.Series(values, dtype="UInt64", name=name)
    kinds.update({
        "arrow int64": _arrow(values, pa.int64(), name),
        "arrow dictionary": _dictionary(values, pa.int64(), name),
        **(whole_decimal_kinds(values, name, category=False) if decimals else {}),
        "category": pd.Series(values, dtype="Int64", name=name).astype(object).astype("category"),
    })
    return kinds


def whole_decimal_kinds(values=IDS, name="x", category=True) -> dict[str, pd.Series]:
    """Whole Decimals (a database's NUMERIC(p,0)), which compute as Decimals:
    Decimal objects, Arrow decimal128(20, 0), a category of the Decimals."""
    kinds = {"decimal objects": pd.Series(_decimals(values), dtype=object, name=name),
             "arrow decimal128(20,0)": _arrow(_decimals(values), pa.decimal128(20, 0), name)}
    if category:
        kinds["category"] = kinds["decimal objects"].astype("category")
    return kinds


def huge_kinds(values=HUGE, name="x", decimals=True) -> dict[str, pd.Series]:
    """Whole numbers past int64: objects (the only numpy kind that holds them
    with a blank), uint64 when there is no blank, UInt64, Arrow uint64,
    category; Arrow decimal128(20, 0) and Decimal objects too where `decimals`."""
    has_blank = any(v is None for v in values)
    kinds = {"object": pd.Series(values, dtype=object, name=name)}
    if not has_blank:
        kinds["uint64"] = pd.Series(values, dtype="uint64", name=name)
    kinds.update({
        "UInt64": pd.Series(values, dtype="UInt64", name=name),
        "arrow uint64": _arrow(values, pa.uint64(), name),
        **(whole_decimal_kinds(values, name, category=False) if decimals else {}),
        "category": pd.Series(values, dtype=object, name=name).astype("category"),
    })
    return kinds


def long_decimal_kinds(values=LONG_DECIMALS, name="x") -> dict[str, pd.Series]:
    """Decimals float64 cannot hold, two places each: Decimal objects (what a
    database gives), Arrow decimal128 and decimal256, category."""
    return {
        "decimal objects": pd.Series(values, dtype=object, name=name),
        "arrow decimal128(20,2)": _arrow(values, pa.decimal128(20, 2), name),
        "arrow decimal256(40,2)": _arrow(values, pa.decimal256(40, 2), name),
        "category": pd.Series(values, dtype=object, name=name).astype("category"),
    }


def narrow_kinds(values=NARROW, name="x") -> dict[str, pd.Series]:
    """Whole numbers without a blank in every numpy width that holds them:
    int64 (a CSV load), then int8/16/32 for signed values (uint8/16/32/64 for
    unsigned ones); the nullable and Arrow kinds of the narrowest width."""
    low, high = min(values), max(values)
    signed = low < 0
    kinds = {"int64": pd.Series(values, dtype="int64", name=name)}
    narrowest = None
    for bits in (8, 16, 32, 64):
        fits = (-(2 ** (bits - 1)) <= low and high < 2 ** (bits - 1)) if signed else high < 2**bits
        if fits and not (signed and bits == 64):
            kind = f"{'' if signed else 'u'}int{bits}"
            kinds[kind] = pd.Series(values, dtype=kind, name=name)
            narrowest = narrowest or (kind, bits)
    kind, bits = narrowest
    nullable = f"{'Int' if signed else 'UInt'}{bits}"
    kinds[nullable] = pd.Series(values, dtype=nullable, name=name)
    kinds[f"arrow {kind}"] = _arrow(values, getattr(pa, kind)(), name)
    return kinds


def narrow_blank_kinds(values=NARROW_BLANK, name="x") -> dict[str, pd.Series]:
    """Small whole numbers with a blank: float64 (a CSV load), Int8, Int16,
    Int32, Arrow int8 and int32, Float32."""
    return {
        "float64": pd.Series(_blanks_nan(values), dtype="float64", name=name),
        **{f"Int{bits}": pd.Series(values, dtype=f"Int{bits}", name=name) for bits in (8, 16, 32)},
        "arrow int8": _arrow(values, pa.int8(), name),
        "arrow int32": _arrow(values, pa.int32(), name),
        "Float32": pd.Series(values, dtype="Float32", name=name),
    }


def float32_kinds(values=FLOAT32, name="x") -> dict[str, pd.Series]:
    """Decimals float32 holds exactly: float64 (a CSV load), float32, Float32,
    Arrow float32 and float16."""
    return {
        "float64": pd.Series(_blanks_nan(values), dtype="float64", name=name),
        "float32": pd.Series(_blanks_nan(values), dtype="float32", name=name),
        "Float32": pd.Series(values, dtype="Float32", name=name),
        "arrow float32": _arrow(values, pa.float32(), name),
    }


def date_unit_kinds(values=DATES, name="d", zone: str | None = None) -> dict[str, pd.Series]:
    """Dates in every unit: datetime64[ns] (the reference), [s], [ms], [us]
    (pandas' own parse), Arrow timestamps in s, ms and us."""
    stamps = date_kinds(values, name, zone)["datetime64[ns]"]
    kinds = {"datetime64[ns]": stamps}
    for unit in ("s", "ms", "us"):
        kinds[f"datetime64[{unit}]"] = stamps.astype(f"datetime64[{unit}, {zone}]" if zone else f"datetime64[{unit}]")
    for unit in ("s", "ms", "us"):
        kinds[f"arrow timestamp[{unit}]"] = pd.Series(
            pd.array(list(stamps), dtype=pd.ArrowDtype(pa.timestamp(unit, tz=zone))), name=name)
    return kinds


def duration_kinds(values=DURATIONS, name="s") -> dict[str, pd.Series]:
    """Durations: timedelta64[ns] (the reference), [s], [ms], [us], objects,
    Arrow durations in s, us and ns."""
    spans = pd.Series(pd.to_timedelta(values), name=name).astype("timedelta64[ns]")
    kinds = {"timedelta64[ns]": spans}
    for unit in ("s", "ms", "us"):
        kinds[f"timedelta64[{unit}]"] = spans.astype(f"timedelta64[{unit}]")
    kinds["object"] = pd.Series(values, dtype=object, name=name)
    for unit in ("s", "us", "ns"):
        kinds[f"arrow duration[{unit}]"] = _arrow(values, pa.duration(unit), name)
    return kinds


def dictionary_kinds() -> dict[str, dict[str, pd.Series]]:
    """Arrow dictionary columns beside the kind a CSV load gives the same
    values (Decimal objects, as a database gives long decimals)."""
    zoned = date_kinds(zone=ZONE)["datetime64[ns]"]
    return {
        "dictionary texts": {"str": text_kinds()["str"], "arrow dictionary": _dictionary(TEXTS, pa.string(), "t")},
        "dictionary numbers": {"float64": number_kinds()["float64"],
                               "arrow dictionary": _dictionary(NUMBERS, pa.int64(), "x")},
        "dictionary long decimals": {
            "decimal objects": pd.Series(LONG_DECIMALS, dtype=object, name="x"),
            "arrow dictionary decimal128(20,2)": _dictionary(LONG_DECIMALS, pa.decimal128(20, 2), "x"),
            "arrow dictionary decimal256(40,2)": _dictionary(LONG_DECIMALS, pa.decimal256(40, 2), "x")},
        "dictionary dates": {"datetime64[ns]": date_kinds()["datetime64[ns]"],
                             "arrow dictionary timestamp[us]": _dictionary(DATES, pa.timestamp("us"), "d")},
        "dictionary zoned dates": {"datetime64[ns]": zoned, "arrow dictionary timestamp[ns]": _dictionary(
            list(zoned.astype(object).where(zoned.notna(), None)), pa.timestamp("ns", tz=ZONE), "d")},
    }


def signed_zero_kinds(values=SIGNED_ZEROS, name="x") -> dict[str, pd.Series]:
    """0.0 beside -0.0: float64, Float64, Arrow double, objects."""
    return {
        "float64": pd.Series(_blanks_nan(values), dtype="float64", name=name),
        "Float64": pd.Series(values, dtype="Float64", name=name),
        "arrow double": _arrow(values, pa.float64(), name),
        "object": pd.Series(values, dtype=object, name=name),
    }


def mixed_number_kinds(name="x") -> dict[str, dict[str, pd.Series]]:
    """Numbers held as objects of mixed scalar types (Python ints, Decimals,
    numpy scalars), with a blank, beside the float64 a CSV load gives."""
    whole = [3, BLANK, 7, np.int64(-2), np.int32(0), 4]
    whole_with_decimal = [3, BLANK, Decimal("7"), np.int64(-2), np.int32(0), 4]
    scalars = [np.int64(3), BLANK, np.uint16(7), np.int8(-2), np.float32(0), np.int16(4)]
    fractions = [1.5, BLANK, Decimal("-2.25"), np.float32(0.0), np.int64(10), np.float64(3.5)]
    return {
        "mixed whole numbers": {"float64": number_kinds()["float64"],
                                "mixed objects": pd.Series(whole, dtype=object, name=name),
                                "numpy scalars": pd.Series(scalars, dtype=object, name=name)},
        # a whole Decimal among ints: the column computes in decimal, as the ints beside a Decimal do
        "mixed whole decimals": {"decimal objects": pd.Series(_decimals(["3", None, "7", "-2", "0", "4"]),
                                                              dtype=object, name=name),
                                 "mixed objects": pd.Series(whole_with_decimal, dtype=object, name=name)},
        # a Decimal among floats: the column computes in decimal, each float as its shortest text
        "mixed decimals": {"decimal objects": pd.Series(_decimals(["1.5", None, "-2.25", "0.0", "10", "3.5"]),
                                                        dtype=object, name=name),
                           "mixed objects": pd.Series(fractions, dtype=object, name=name)},
    }


def numpy_bool_kinds(name="b") -> dict[str, dict[str, pd.Series]]:
    """Truth values held as numpy bools in an object column, with and without a blank."""
    with_blank = [np.nan if v is None else np.bool_(v) for v in TRUTHS]
    whole = [np.True_, np.False_, np.True_, np.True_, np.False_, np.False_]
    return {
        "numpy-bool truths": {"object": truth_kinds()["object"],
                              "numpy-bool objects": pd.Series(with_blank, dtype=object, name=name)},
        "numpy-bool whole truths": {"bool": pd.Series([bool(v) for v in whole], dtype=bool, name=name),
                                    "numpy-bool objects": pd.Series(whole, dtype=object, name=name)},
    }


# ---------------------------------------------------------------- the float64 boundary
#
# Whole numbers with a blank whose largest (or smallest) value is 2**53 + 1,
# the first one float64 cannot hold, or 2**53 itself, which it holds: whether
# a column fits float64 is decided on its exact values.

BOUNDARY = {
    "ids to 2**53+1": [BIG, BIG + 1, BLANK, 1],
    "ids from -2**53-1": [-BIG, -(BIG + 1), BLANK, 1],
    "ids to 2**53": [BIG - 1, BIG, BLANK, 1],
    "ids from -2**53": [-(BIG - 1), -BIG, BLANK, 1],
}
# Ids held as texts, one blank among them, as a messy file gives them.
ID_TEXTS = [str(BIG + 1), BLANK, "1", str(BIG), str(2**64 + 1), "-7"]


def boundary_kinds() -> dict[str, dict[str, pd.Series]]:
    """Each boundary set in every kind id_kinds() holds ids in, and the id texts in every text kind."""
    return {**{name: id_kinds(values, decimals=False) for name, values in BOUNDARY.items()}, "id texts": text_kinds(ID_TEXTS)}


# The value family of each set of exact_kinds(): the steps that suit one
# family's values suit the set's.
EXACT_FAMILIES = {
    "ids": "numbers", "whole ids": "numbers", "huge": "numbers", "whole huge": "numbers",
    "long decimals": "decimals", "narrow": "numbers", "narrow unsigned": "numbers", "int32 bounds": "numbers",
    "narrow with a blank": "numbers", "float32": "decimals", "dates by unit": "dates",
    "zoned dates by unit": "zoned dates", "durations": "durations", "dictionary texts": "texts",
    "dictionary numbers": "numbers", "dictionary long decimals": "decimals", "dictionary dates": "dates",
    "dictionary zoned dates": "zoned dates", "signed zeros": "decimals", "mixed whole numbers": "numbers",
    "mixed whole decimals": "numbers", "mixed decimals": "decimals", "numpy-bool truths": "truths", "numpy-bool whole truths": "truths",
    **{name: "numbers" for name in BOUNDARY}, "id texts": "texts",
}


# ---- ids at the 2**53 boundary as the largest value, beside a blank (Arrow
# ints with a null once read through float64 there)
ID_BOUNDARY = [BIG, BIG + 1, BLANK, 1]
EXACT_FAMILIES["id boundary"] = "numbers"

# ---- int64's own bounds and 2**53 +- 1 within a group (the sweep's groups a
# and b take alternate rows): an odd group [2**63-1, -2**63, 2**53-1] and an
# even one of a blank, 2**53+1 and 2**63-2, whose midpoint no float holds; a
# group of one id beside a group of a blank only
INT64_EXTREMES = [2**63 - 1, BLANK, -2**63, BIG + 1, BIG - 1, 2**63 - 2]
BLANK_GROUP = [BIG + 1, BLANK, BIG + 2]
EXACT_FAMILIES.update({"int64 extremes": "numbers", "ids with a blank group": "numbers", "whole decimal ids": "numbers",
                       "whole decimal huge": "numbers", "whole decimal extremes": "numbers"})


def exact_kinds() -> dict[str, dict[str, pd.Series]]:
    """The sets whose values some kinds cannot hold, or hold in a narrower,
    coarser or unusual way; each set's first kind is the reference."""
    return {
        "ids": id_kinds(decimals=False),
        "whole ids": id_kinds([v for v in IDS if v is not None], decimals=False),
        "huge": huge_kinds(decimals=False),
        "whole huge": huge_kinds([v for v in HUGE if v is not None], decimals=False),
        "whole decimal ids": whole_decimal_kinds(),
        "whole decimal huge": whole_decimal_kinds(HUGE),
        "long decimals": long_decimal_kinds(),
        "narrow": narrow_kinds(),
        "narrow unsigned": narrow_kinds(NARROW_UNSIGNED),
        "int32 bounds": narrow_kinds(INT32_BOUNDS),
        "narrow with a blank": narrow_blank_kinds(),
        "float32": float32_kinds(),
        "dates by unit": date_unit_kinds(),
        "zoned dates by unit": date_unit_kinds(zone=ZONE),
        "durations": duration_kinds(),
        **dictionary_kinds(),
        "signed zeros": signed_zero_kinds(),
        **mixed_number_kinds(),
        **numpy_bool_kinds(),
        **boundary_kinds(),
        "id boundary": id_kinds(ID_BOUNDARY, decimals=False),
        "int64 extremes": id_kinds(INT64_EXTREMES, decimals=False),
        "ids with a blank group": id_kinds(BLANK_GROUP, decimals=False),
        "whole decimal extremes": whole_decimal_kinds(INT64_EXTREMES),
    }


def family_of(set_name: str) -> str:
    """The value family of a set: its own name for the sets of all_kinds()."""
    return EXACT_FAMILIES.get(set_name, set_name)


def same_values(got, want) -> bool:
    """Whether two results hold the same values: blanks of any kind (None,
    NaN, NA, NaT) are equal, a truth value equals only a truth value, whole
    numbers and decimals (Decimal) compare exactly (3 == 3.0, but 2**53 + 1 is
    not 2**53; a float equals a Decimal only when it reads back as that
    Decimal), other numbers with a relative tolerance, dates as timestamps (a
    day is its midnight), anything else by equality."""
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
            if not _same_number(x, y):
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
    return isinstance(v, (int, float, Decimal, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))


def _same_number(x, y) -> bool:
    x, y = (int(v) if isinstance(v, np.integer) else float(v) if isinstance(v, np.floating) else v for v in (x, y))
    if isinstance(x, float) and isinstance(y, float):
        return bool(np.isclose(x, y, rtol=1e-9, atol=0.0)) or (np.isinf(x) and x == y)
    if isinstance(x, Decimal) or isinstance(y, Decimal):
        d, other = (x, y) if isinstance(x, Decimal) else (y, x)
        if isinstance(other, float):
            return not np.isnan(other) and not np.isinf(other) and Decimal(repr(other)) == d
        return d == other
    # a whole number beside a whole number or a float: exactly, where the
    # float is whole or the number past what float64 holds
    whole, other = (x, y) if isinstance(x, int) else (y, x)
    if isinstance(other, int) or other.is_integer() or abs(whole) > BIG:
        return whole == other
    return bool(np.isclose(float(whole), other, rtol=1e-9, atol=0.0))


# ---------------------------------------------------------------- values the file routes must carry exactly
#
# Sets for the routes out of a frame and back into one (a worksheet file
# saved and reopened, the JSON export loaded, the prepared spreadsheet read
# back) beside exact_kinds(): values whose text a writer shortens or a reader
# takes for another kind. Each set's first kind is the reference.

FLOAT16 = [65504.0, BLANK, 0.1, -3.3, 0.0, 1.0]   # float16 writes 65504 as 6.55e+04 and 0.1 as 0.1
FLOAT32_SHORT = [0.1, BLANK, 3.3, 1e-07, 36130288.0, -2.5]  # float32 writes its own shortest text (36130290.0)
NUMBER_TEXTS = ["007", BLANK, "1.10", "9007199254740993", "True", "1e5"]  # texts a reader takes for numbers
ZONE_MIX = [dt.datetime(2024, 1, 31, 10, 30, tzinfo=dt.timezone.utc), BLANK,
            dt.datetime(2023, 12, 1, tzinfo=dt.timezone(dt.timedelta(hours=2))),
            dt.datetime(2020, 6, 15, 23, 59, 59, 123456, tzinfo=dt.timezone(dt.timedelta(hours=-5))),
            dt.datetime(2024, 2, 29, tzinfo=dt.timezone.utc), dt.datetime(2024, 3, 10, 8, tzinfo=dt.timezone.utc)]
FAR_DATES = ["1500-01-01T00:00:00", "NaT", "2500-06-01T12:00:00", "1677-09-21T00:12:43", "9999-12-31T23:59:59",
             "2024-02-29T00:00:00"]  # past what nanoseconds count: kept in their own unit


def file_route_kinds() -> dict[str, dict[str, pd.Series]]:
    """Sets of values a file's text does not carry as they are by itself."""
    wide = pd.Series(_blanks_nan(FLOAT16), dtype="float16").astype("float64")
    single = pd.Series(_blanks_nan(FLOAT32_SHORT), dtype="float32").astype("float64")
    return {
        "float16 values": {"float64": wide.rename("x"), "float16": wide.astype("float16").rename("x")},
        "float32 values": {"float64": single.rename("x"), "float32": single.astype("float32").rename("x"),
                           "Float32": single.astype("Float32").rename("x"),
                           "arrow float32": _arrow(list(single.astype("float32").astype(object).where(single.notna(), None)),
                                                   pa.float32(), "x")},
        "number texts": {"str": pd.Series(NUMBER_TEXTS, dtype="str", name="t"),
                         "object": pd.Series(NUMBER_TEXTS, dtype=object, name="t"),
                         "string": pd.Series(NUMBER_TEXTS, dtype="string", name="t"),
                         "category": pd.Series(NUMBER_TEXTS, dtype=object, name="t").astype("category")},
        "dates in several zones": {"object": pd.Series(ZONE_MIX, dtype=object, name="d")},
        "far dates": {"datetime64[s]": pd.Series(np.array(FAR_DATES, dtype="datetime64[s]"), name="d"),
                      "datetime64[ms]": pd.Series(np.array(FAR_DATES, dtype="datetime64[ms]"), name="d")},
    }


def same_digits(got, want) -> bool:
    """same_values with floats compared exactly: what a file route must give back."""
    if not same_values(got, want):
        return False
    for x, y in zip(list(got), list(want)):
        if isinstance(x, (float, np.floating)) and isinstance(y, (float, np.floating)) and not _is_blank(x):
            if float(x) != float(y) or np.signbit(x) != np.signbit(y):
                return False
    return True


# ---------------------------------------------------------------- values a worksheet file must carry exactly
#
# Texts a CSV reader takes for blanks (pandas' missing-value words) beside a
# blank and an empty text; durations past what nanoseconds count; numpy
# float16 scalars held as objects, whose own text is shorter than their value.

MISSING_WORDS = ["NA", "N/A", "n/a", "null", "NULL", "None", "nan", "NaN", "-NaN", "#N/A", "<NA>"]
FAR_DURATIONS = [dt.timedelta(days=200000), BLANK, dt.timedelta(seconds=1), dt.timedelta(days=-150000, seconds=7),
                 dt.timedelta(0), dt.timedelta(days=3, hours=5)]


def saved_file_kinds() -> dict[str, dict[str, pd.Series]]:
    """Sets a worksheet file's CSV entries do not carry by themselves."""
    spans = pd.Series(FAR_DURATIONS, dtype="timedelta64[s]", name="s")
    return {
        "missing-value words": text_kinds(MISSING_WORDS + [BLANK, ""]),
        "words among texts": text_kinds(["DE", "NA", "FR"]),
        "words beside percentages": text_kinds(["10%", "None", "5%", "null", BLANK]),
        "far durations": {"timedelta64[s]": spans, "timedelta64[ms]": spans.astype("timedelta64[ms]"),
                          "object": pd.Series(FAR_DURATIONS, dtype=object, name="s"),
                          "arrow duration[s]": _arrow(FAR_DURATIONS, pa.duration("s"), "s")},
        "float16 objects": {"float64": pd.Series(_blanks_nan(FLOAT16), dtype="float16").astype("float64").rename("x"),
                            "object": pd.Series([v if v is None else np.float16(v) for v in FLOAT16], dtype=object,
                                                name="x")},
        "truths beside their words": {"object": pd.Series([True, "True", "false", BLANK, False, "FALSE"], dtype=object,
                                                          name="b"),
                                      "numbers too": pd.Series([1, "1", True, "x", 2.5], dtype=object, name="b")},
        "whole categories with a blank": {"category": pd.Series(pd.Categorical([3, BLANK, 1, 3]), name="c"),
                                          "category of ids": pd.Series(pd.Categorical([2**53 + 1, BLANK, 7]), name="c"),
                                          "categories in their own order": pd.Series(pd.Categorical(
                                              [3, BLANK, 1], categories=[3, 1, 2], ordered=True), name="c"),
                                          "texts in their own order": pd.Series(pd.Categorical(
                                              ["NA", "", BLANK, "b"], categories=["b", "NA", ""]), name="c")},
        "dateutil zones": {name: pd.Series(pd.to_datetime(["2024-01-31 10:30:00", None, "2024-07-01 23:59:59.5"], format="ISO8601"),
                                           name="d").dt.tz_localize(zone)
                           for name, zone in [("tzfile", dateutil_tz.gettz("Europe/Berlin")),
                                              ("tzutc", dateutil_tz.tzutc()),
                                              ("tzoffset", dateutil_tz.tzoffset(None, -12600))]},
    }


def outcome(call):
    """What `call()` returns, or the error it raised as (type name, message),
    its warnings silenced: the results of two routes compared as they are."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return call()
    except Exception as e:  # noqa: BLE001 - the error is the result compared
        return (type(e).__name__, str(e))
