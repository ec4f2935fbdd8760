"""Formulas compute on values as exactly as their column holds them, on every
route a formula takes: the native plan, the vectorised forms, the row loop
(native and interpreted), the frame's row-wise apply (the instant preview of
a row formula), the instant preview, and a direct call of the member.

Narrow numbers compute as int64/float64 would; integers past int64 compute
exactly or are refused naming the column; dates and durations count
nanoseconds whatever their unit, and their blanks stay blank; decimals keep
their digits where nothing rounds them."""
import datetime as dt
import decimal
import importlib.util
import math
import re
import warnings
from decimal import Decimal
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from column_kinds import outcome

from korvantacore import wrangle as wrangle_module
from korvantacore.steps import Step, StepParam, StepType

NAN = float("nan")
NAT = pd.NaT

# ---------------------------------------------------------------- routes


def _step(formula):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: formula})


def _row_form(formula):
    # IF has a vectorised form, FACT has none: the formula as a whole runs row by row
    return f"IF(FACT(0) > 0, {formula}, {formula})"


def _step_values(engine, df, formula, native, monkeypatch):
    if native:
        monkeypatch.delenv("KVT_FORMULA_NATIVE", raising=False)
    else:
        monkeypatch.setenv("KVT_FORMULA_NATIVE", "0")
    try:
        return list(engine.run_step(df.copy(), _step(formula))["n"])
    finally:
        monkeypatch.delenv("KVT_FORMULA_NATIVE", raising=False)


def _member(W, formula, col):
    """A direct call of the formula's outer function over the column."""
    name, inner = re.fullmatch(r"([A-Z0-9_.]+)\((.*)\)", formula).groups()
    args = eval(f"[{inner.replace('col[x]', 'X')}]", {"X": col, "np": np})  # noqa: S307 - the table's own text
    member = getattr(W, "kvt_" + name.lower() + "_fast")
    result = member("PANDAS", len(col), *args)
    return list(result) if np.ndim(result) else [result] * len(col)


ROUTES = ["plan", "columns", "row plan", "rows", "row apply", "preview", "member"]


def evaluate(route, engine, W, formula, col, monkeypatch):
    """The values a formula gives over `col` (named x) on one route, or its
    error as (type name, message)."""
    df = pd.DataFrame({"x": col})
    if route in ("plan", "columns"):
        return outcome(lambda: _step_values(engine, df, formula, route == "plan", monkeypatch))
    if route in ("row plan", "rows"):
        return outcome(lambda: _step_values(engine, df, _row_form(formula), route == "row plan", monkeypatch))
    if route == "row apply":
        return outcome(lambda: [engine.instant_eval(_row_form(formula), df, i) for i in range(len(df))])
    if route == "preview":
        return outcome(lambda: [engine.instant_eval(formula, df, i) for i in range(len(df))])
    return outcome(lambda: _member(W, formula, col))


# ---------------------------------------------------------------- comparing exactly


def _blank(v):
    try:
        return v is None or bool(pd.isna(v))
    except (TypeError, ValueError):
        return False


def exactly(got, want):
    """Same values: integers equal as integers (no rounding), floats within a
    relative 1e-12, truth values only truth values, timestamps and texts by
    equality, blanks of any kind alike; an error (type name, message part) by
    its type and a part of its message."""
    if isinstance(want, tuple):
        return isinstance(got, tuple) and got[0] == want[0] and want[1] in got[1]
    if isinstance(got, tuple) or len(got) != len(want):
        return False
    for a, b in zip(got, want):
        if _blank(a) or _blank(b):
            if not (_blank(a) and _blank(b)):
                return False
            continue
        if isinstance(a, (bool, np.bool_)) != isinstance(b, bool):
            return False
        if isinstance(b, int) and not isinstance(b, bool):
            if not isinstance(a, (int, np.integer)) and not (isinstance(a, (float, Decimal)) and a == int(a)):
                return False
            if int(a) != b:
                return False
        elif isinstance(b, float):
            if not isinstance(a, (int, float, np.number, Decimal)) or not np.isclose(float(a), b, rtol=1e-12, atol=0):
                return False
        elif a != b:
            return False
    return True


def check(route, engine, W, formula, col, want, monkeypatch):
    if route == "member":
        call = re.fullmatch(r"([A-Z0-9_.]+)\(.*\)", formula)
        if not call or not hasattr(W, "kvt_" + call.group(1).lower() + "_fast"):
            pytest.skip("no vectorised member to call")
    got = evaluate(route, engine, W, formula, col, monkeypatch)
    assert exactly(got, want), f"{formula} on {col.dtype} ({route}): got {got!r}, want {want!r}"


def table(cases):
    return [pytest.param(f, c, w, id=f"{f} on {i}") for f, i, c, w in cases]


# ---------------------------------------------------------------- narrow numbers


def series(values, dtype):
    return pd.Series(values, dtype=dtype, name="x")


NARROW = [
    ("col[x] * 2", "int32", series([2**31 - 1, 1], "int32"), [2**32 - 2, 2]),
    ("col[x] + 1", "uint8", series([255, 1], "uint8"), [256, 2]),
    ("col[x] + 1", "uint16", series([65535, 1], "uint16"), [65536, 2]),
    ("col[x] * 4", "uint32", series([2**32 - 1, 1], "uint32"), [2**34 - 4, 4]),
    ("ABS(col[x])", "int8", series([-128, 1], "int8"), [128, 1]),
    ("-col[x]", "int16", series([-(2**15), 1], "int16"), [2**15, -1]),
    ("-col[x]", "UInt64", series([5, 1], "UInt64"), [-5, -1]),
    ("-col[x]", "uint64", series([5, 1], "uint64"), [-5, -1]),
    ("NEGATIVE(col[x])", "uint64", series([5, 1], "uint64"), [-5, -1]),
    ("col[x] - 2", "UInt8 blank", series([1, None], "UInt8"), [-1, NAN]),
    ("SQRT(col[x])", "uint8", series([2, 1], "uint8"), [2**0.5, 1.0]),
    ("ROUND(col[x], 2)", "float32", series([1024.125, 1], "float32"), [1024.12, 1.0]),
    ("col[x] * 3", "float16", series([0.5, 2], "float16"), [1.5, 6.0]),
    ("col[x] * 2", "arrow int32", series([2**31 - 1, 1], pd.ArrowDtype(pa.int32())), [2**32 - 2, 2]),
    ("SUM(col[x], 1)", "int8", series([127, 1], "int8"), [128.0, 2.0]),
]


@pytest.mark.parametrize("formula, col, want", table(NARROW))
@pytest.mark.parametrize("route", ROUTES)
def test_narrow_numbers_widen_before_computing(engine, W, monkeypatch, route, formula, col, want):
    check(route, engine, W, formula, col, want, monkeypatch)


@pytest.mark.parametrize(
    "call, want",
    [
        (lambda W: W.kvt_abs(np.int8(-128)), 128),
        (lambda W: W.kvt_negative(np.uint64(5)), -5),
        (lambda W: W.kvt_add(np.uint8(255), 1), 256),
        (lambda W: W.kvt_multiply(np.int32(2**31 - 1), 2), 2**32 - 2),
        (lambda W: W.kvt_round(np.float32(1024.125), 2), 1024.12),
        (lambda W: W.kvt_sqrt(np.uint8(2)), 2**0.5),
        (lambda W: W.kvt_add_fast("PANDAS", 1, np.uint8(255), 1), 256.0),
        (lambda W: W.kvt_abs_fast("PANDAS", 1, np.int8(-128)), 128),
        (lambda W: W.kvt_sum(np.uint64(2**63), 1), 2**63 + 1),
    ],
)
def test_single_values_of_narrow_kinds_widen(W, call, want):
    got = call(W)
    assert exactly([got], [want]), got


# ---------------------------------------------------------------- integers past int64


BIG = [
    ("col[x] + 1", "uint64", series([2**64 - 1, 1], "uint64"), [2**64, 2]),
    ("col[x] * 2", "uint64", series([2**63, 1], "uint64"), [2**64, 2]),
    ("col[x] + 1", "int64", series([2**63 - 1, 1], "int64"), [2**63, 2]),
    ("col[x] - 1", "int64", series([-(2**63), 1], "int64"), [-(2**63) - 1, 0]),
    ("col[x] * col[x]", "int64", series([2**32, 3], "int64"), [2**64, 9]),
    ("col[x] + 1", "objects", series([2**64 - 1, 1], object), [2**64, 2]),
    ("col[x] + 1", "objects with a blank", series([2**64 - 1, None], object), [2**64, NAN]),
    ("ABS(col[x])", "objects with a blank", series([-(2**64), np.nan], object), [2**64, NAN]),
    ("col[x] // 2", "uint64", series([2**64 - 1, 5], "uint64"), [2**63 - 1, 2]),
    ("col[x] % 7", "uint64", series([2**64 - 1, 5], "uint64"), [(2**64 - 1) % 7, 5]),
    ("col[x] == 18446744073709551615", "uint64", series([2**64 - 1, 5], "uint64"), [True, False]),
]


@pytest.mark.parametrize("formula, col, want", table(BIG))
@pytest.mark.parametrize("route", ROUTES)
def test_integers_past_int64_never_wrap(engine, W, monkeypatch, route, formula, col, want):
    check(route, engine, W, formula, col, want, monkeypatch)


@pytest.mark.parametrize("route", ["rows", "row plan", "row apply"])
def test_a_sum_of_rows_never_wraps(engine, W, monkeypatch, route):
    col = series([2**63 - 1, 1], "int64")
    check(route, engine, W, "SUM(col[x], 1)", col, [2**63, 2], monkeypatch)


# ---------------------------------------------------------------- dates and durations


DAY = dt.datetime(2024, 1, 1, 10, 30)
DAY_NS = int(pd.Timestamp(DAY).value)
UNITS = ["s", "ms", "us", "ns"]


def dates(unit, blank=True):
    values = [DAY, None] if blank else [DAY, DAY]
    return series(pd.to_datetime(values), f"datetime64[{unit}]")


def durations(unit):
    return series(pd.to_timedelta(["1 day", None]), f"timedelta64[{unit}]")


DATES = [
    (f, f"{what}[{u}]", make(u), w)
    for u in UNITS
    for f, what, make, w in [
        ("VALUE(col[x])", "dates", dates, [float(DAY_NS), NAN]),
        ("FLOAT(col[x])", "dates", dates, [float(DAY_NS), NAN]),
        ("INT2(col[x])", "dates", dates, [DAY_NS, NAN]),
        ("ADD(col[x], 1)", "dates", dates, [pd.Timestamp(DAY) + pd.Timedelta(1, "ns"), NAT]),
        ("VALUE(col[x])", "durations", durations, [86400e9, NAN]),
        ("INT2(col[x])", "durations", durations, [86_400 * 10**9, NAN]),
        ("STR(col[x])", "durations", durations, ["86400000000000 nanoseconds", "NaT"]),
        ("YEAR(col[x])", "dates", dates, [2024, NAN]),
        ("HOUR(col[x])", "dates", dates, [10, NAN]),
    ]
]


@pytest.mark.parametrize("formula, col, want", table(DATES))
@pytest.mark.parametrize("route", ["plan", "columns", "preview", "member"])
def test_dates_count_nanoseconds_and_keep_their_blanks(engine, W, monkeypatch, route, formula, col, want):
    check(route, engine, W, formula, col, want, monkeypatch)


def test_a_date_past_the_nanosecond_range_gives_the_date_functions_own_error(engine):
    col = series([dt.datetime(2500, 1, 1), None], "datetime64[s]")
    got = outcome(lambda: list(engine.run_step(pd.DataFrame({"x": col}), _step("VALUE(col[x])"))["n"]))
    assert isinstance(got, tuple) and "2500" in got[1], got


# ---------------------------------------------------------------- decimals, mixed objects, truth objects


LONG = Decimal("12345678901234567.89")
EXACT = [
    ("TEXT(col[x])", "long decimals", series([LONG, None], object), ["12345678901234567.89", NAN]),
    ("STR(col[x])", "long decimals", series([LONG, None], object), ["12345678901234567.89", "nan"]),
    ("STR(col[x])", "long ids with a blank", series([2**53 + 1, None], "Int64"), [str(2**53 + 1), "nan"]),
    ("ISODD(col[x])", "whole decimals", series([Decimal("3"), Decimal("4")], object), [True, False]),
    ("ISODD(col[x])", "long whole decimals", series([Decimal(2**53 + 1), Decimal(4)], object), [True, False]),
    ("GCD(col[x], 6)", "whole decimals", series([Decimal("4"), Decimal("9")], object), [2, 3]),
    ("LCM(col[x], 6)", "whole decimals", series([Decimal("4"), Decimal("9")], object), [12, 18]),
    ("PERMUTATIONA(col[x], 2)", "whole decimals", series([Decimal("4"), Decimal("9")], object), [16, 81]),
    ("BASE(col[x], 16)", "whole decimals", series([Decimal("255"), Decimal("9")], object), ["FF", "9"]),
    ("TEXT(col[x])", "long ids with a blank", series([2**53 + 1, None], "Int64"), [str(2**53 + 1), NAN]),
    ("col[x] + 1", "long ids with a blank", series([2**53 + 1, None], "Int64"), [2**53 + 2, NAN]),
    ("col[x] > 9007199254740992", "long ids with a blank", series([2**53 + 1, None], "Int64"), [True, False]),
    # a whole number rounded to places keeps its value (numpy's scaling past 2**53 would round it)
    ("ROUND(col[x], 1)", "ids a float holds, a blank", series([2**53 - 1, 5, None], "Int64"), [2**53 - 1, 5, NAN]),
    ("ROUND(col[x], 2)", "whole floats near 2**53", series([2.0**53 - 1, -(2.0**52) - 1, NAN], "float64"),
     [2**53 - 1, -(2**52) - 1, NAN]),
    ("SQRT(col[x])", "mixed objects", series([4, None, Decimal("9"), np.int64(16)], object), [2.0, NAN, 3.0, 4.0]),
    ("AVERAGE(col[x], 2)", "mixed objects", series([4, None, Decimal("9"), np.int64(16)], object),
     [3.0, NAN, 5.5, 9.0]),
    ("col[x] + col[x]", "numpy truths", series([np.True_, np.nan, np.False_], object), [2, NAN, 0]),
    ("ROUND(col[x], 1)", "numpy truths", series([np.True_, np.nan, np.False_], object), [1, NAN, 0]),
    ("NEGATIVE(col[x])", "numpy truths", series([np.True_, np.nan, np.False_], object), [-1, NAN, 0]),
]


@pytest.mark.parametrize("formula, col, want", table(EXACT))
@pytest.mark.parametrize("route", ROUTES)
def test_values_held_exactly_compute_exactly(engine, W, monkeypatch, route, formula, col, want):
    if route == "preview" and col.dtype == object and isinstance(col.iloc[0], np.bool_):
        pytest.skip("one row of truth values holds no blank: it reads as bool, as a CSV load of it does")
    if formula.startswith("TEXT") and route in ("row plan", "rows", "row apply"):
        pytest.skip("TEXT of one value takes texts only")
    check(route, engine, W, formula, col, want, monkeypatch)


@pytest.mark.parametrize("route", ["rows", "row plan", "row apply"])
@pytest.mark.parametrize(
    "formula, want",
    [("ROUND(col[x], 1)", [1, 0]), ("ISLOGICAL(col[x])", [True, True]), ("col[x] + col[x]", [2, 0])],
)
def test_a_truth_cell_is_the_languages_truth_value(engine, W, monkeypatch, route, formula, want):
    """A cell of a bool column reads as a cell of truth objects does (a CSV
    load of truth values with a blank)."""
    check(route, engine, W, formula, series([True, False], bool), want, monkeypatch)


# ---------------------------------------------------------------- decimals and integers held exactly, beside floats


@pytest.mark.parametrize(
    "formula, col, want",
    [
        ("col[x] * 1.5", series([LONG, None], object), [Decimal("18518518351851851.835"), NAN]),
        ("col[x] - 0.01", series([LONG, None], object), [Decimal("12345678901234567.88"), NAN]),
        ("col[x] + col[x]", series([LONG, None], object), [Decimal("24691357802469135.78"), NAN]),
        ("INT(col[x])", series([LONG, None], object), [12345678901234567, NAN]),
        ("FLOOR2(col[x])", series([2**64 + 0, None], object), [2**64, NAN]),
        ("TRUNC(col[x])", series([-(2**64) - 1, None], object), [-(2**64) - 1, NAN]),
        ("REPLACE_EMPTY_NUM(col[x], 0)", series([2**64 + 1, None], object), [2**64 + 1, 0]),
        ("AND(col[x], 1)", series([2**64, 0, None], object), [True, False, True]),
        ("NOT(col[x])", series([Decimal("0.00"), LONG], object), [True, False]),
    ],
    ids=["decimal times float", "decimal minus float", "decimal plus decimal", "INT of decimals", "FLOOR2 past int64",
         "TRUNC past int64", "REPLACE_EMPTY_NUM", "AND", "NOT"],
)
@pytest.mark.parametrize("route", ["plan", "columns", "preview", "member"])
def test_exact_numbers_beside_floats_and_blanks(engine, W, monkeypatch, route, formula, col, want):
    if route == "preview" and col.isna().sum() == 0:
        pytest.skip("one row of the same")
    check(route, engine, W, formula, col, want, monkeypatch)


def test_a_float_function_rounds_exact_numbers_and_says_so(engine):
    df = pd.DataFrame({"amount": series([LONG, None], object)})
    with pytest.warns(UserWarning, match="COS computes in float64: the numbers of column 'amount' are rounded"):
        got = list(engine.run_step(df, _step("COS(col[amount])"))["n"])
    assert np.isclose(got[0], np.cos(float(LONG))) and np.isnan(got[1])


EXACT_SETS = {
    "ids past 2**53 with a blank": series([2**53 + 1, None, 2**53, 1, 2**62 + 1], "Int64"),
    "integers past int64": series([2**64 - 1, None, 2**63, 5, 0], object),
    "long decimals": series([LONG, None, Decimal("-0.10"), Decimal("1.50"), Decimal("3.00")], object),
}


@pytest.mark.parametrize("set_name", list(EXACT_SETS))
def test_every_function_that_computes_on_float64_computes_on_exact_numbers(W, engine, set_name):
    """Where a catalogue function gives a result over the float64 of the same
    values, it gives one over the values held exactly, and a close one: the
    exact one differs only where float64 rounds (digits past 2**53, an odd
    id, the exact text of a number)."""
    spec = importlib.util.spec_from_file_location("catalogue_sweep", Path(__file__).with_name("test_column_kinds.py"))
    sweep = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(sweep)
    col = EXACT_SETS[set_name]
    floats = pd.Series([np.nan if pd.isna(v) else float(v) for v in col], name="x")
    family = "decimals" if set_name == "long decimals" else "numbers"
    failed = []
    for name, swept, args in sweep.sweep_calls(W):
        if swept != family:
            continue
        ways = [lambda c: sweep.run_formula(engine, sweep.formula_of(name, args, "x"), c)]
        if hasattr(W, "kvt_" + name.lower().replace(".", "_") + "_fast"):
            ways.append(lambda c: sweep.direct_call(W, name, args, c))
        for way in ways:
            want, got = way(floats), way(col)
            if isinstance(got, tuple) and not isinstance(want, tuple):
                failed.append(f"{name}: {got[0]}: {got[1]}")
    assert not failed, "\n".join(failed)


# ---------------------------------------------------------------- ids past 2**53, with and without a blank

ID = 2**53 + 1
IDS_PLAIN = [ID, 3, -(2**53) - 3]
ID_CASES = [
    ("TRUNC(col[x])", [ID, 3, -(2**53) - 3]),
    ("TRUNC(col[x], -1)", [ID - 3, 0, -(2**53) + 2]),
    ("SQUARE(col[x])", [ID**2, 9, (2**53 + 3) ** 2]),
    ("ABS(col[x])", [ID, 3, 2**53 + 3]),
    ("SUM(col[x], 1)", [ID + 1, 4, -(2**53) - 2]),
    ("MAX(col[x], 1)", [ID, 3.0, 1.0]),
    ("MIN(col[x], 1)", [1.0, 1.0, -(2**53) - 3]),
]


def id_columns():
    """The same ids as int64 (no blank) and as Int64 beside a blank."""
    return {"int64": series(IDS_PLAIN, "int64"), "Int64 with a blank": series([*IDS_PLAIN, None], "Int64")}


@pytest.mark.parametrize("kind", list(id_columns()))
@pytest.mark.parametrize("formula, want", ID_CASES, ids=[f for f, _ in ID_CASES])
@pytest.mark.parametrize("route", ROUTES)
def test_ids_past_float64_compute_exactly_with_or_without_a_blank(engine, W, monkeypatch, route, formula, want, kind):
    col = id_columns()[kind]
    if kind != "int64":
        want = [*want, NAN]
    check(route, engine, W, formula, col, want, monkeypatch)


@pytest.mark.parametrize("kind", list(id_columns()))
def test_a_float_function_of_ids_past_float64_says_it_rounds_them(engine, kind):
    df = pd.DataFrame({"x": id_columns()[kind]})
    with pytest.warns(UserWarning, match="ADD computes in float64: the numbers of column 'x' are rounded to it"):
        engine.run_step(df, _step("ADD(col[x], 1)"))


PREVIEWED = {
    "int64 ids": series(IDS_PLAIN, "int64"),
    "Int64 ids with a blank": series([*IDS_PLAIN, None], "Int64"),
    "long decimals": series([LONG, None, Decimal("-0.10")], object),
    "integers past int64": series([2**64 + 1, None, -3], object),
}


@pytest.mark.parametrize("kind", list(PREVIEWED))
@pytest.mark.parametrize("formula", ["TRUNC(col[x])", "SQUARE(col[x])", "ABS(col[x])", "STR(col[x])",
                                     "SUM(col[x], 1)"])
def test_the_preview_shows_what_the_step_writes(engine, formula, kind):
    df = pd.DataFrame({"x": PREVIEWED[kind]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        column = engine.run_step(df.copy(), _step(formula))["n"]
        written = [column.iloc[i] for i in range(len(df))]
        previewed = [engine.instant_eval(formula, df, i) for i in range(len(df))]
    for got, want in zip(previewed, written):
        assert (_blank(got) and _blank(want)) or (type(got) is type(want) and got == want), (previewed, written)


# ---------------------------------------------------------------- decimals whatever context the caller set

WIDE = Decimal("-99999999999999999999.999999999999999999")
WIDER = Decimal("-99999999999999999998.999999999999999999")  # WIDE + 1, written out: no context rounds it
POSITIVE = Decimal("99999999999999999999.999999999999999999")


@pytest.mark.parametrize(
    "formula, want",
    [
        ("col[x] + 1", WIDER),
        ("col[x] - col[x]", Decimal("0E-18")),
        ("col[x] * 2", Decimal("-199999999999999999999.999999999999999998")),
        ("-col[x]", POSITIVE),
        ("col[x] / 1", WIDE),
        ("SUM(col[x], 1)", WIDER),
        ("ABS(col[x])", POSITIVE),
        ("NEGATIVE(col[x])", POSITIVE),
    ],
)
@pytest.mark.parametrize("route", ["plan", "columns", "rows", "preview"])
def test_decimals_keep_their_digits_whatever_context_the_caller_set(engine, W, monkeypatch, route, formula, want):
    col = series([WIDE, None], object)
    with decimal.localcontext() as caller:
        caller.prec = 6
        caller.rounding = decimal.ROUND_UP
        got = evaluate(route, engine, W, formula, col, monkeypatch)
        assert decimal.getcontext().prec == 6 and decimal.getcontext().rounding == decimal.ROUND_UP
    assert not isinstance(got, tuple), got
    assert isinstance(got[0], Decimal) and str(got[0]) == str(want), got
    assert _blank(got[1])


# ---------------------------------------------------------------- refusals that name the column


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
@pytest.mark.parametrize("formula", ["ADD(col[x], 2)", "SUBTRACT(col[x], 2)", "ADD(2, col[x])"])
@pytest.mark.parametrize("what", ["dates", "durations"])
def test_dates_past_nanoseconds_are_not_counted_in_their_own_unit(engine, unit, formula, what):
    values = [dt.datetime(2500, 1, 1), None] if what == "dates" else [dt.timedelta(days=300 * 365), None]
    col = series(values, f"datetime64[{unit}]" if what == "dates" else f"timedelta64[{unit}]")
    got = outcome(lambda: list(engine.run_step(pd.DataFrame({"x": col}), _step(formula))["n"]))
    assert got[0] == "ValueError" and f"column 'x' holds {what} past what nanoseconds count" in got[1], got


@pytest.mark.parametrize("values", [[True, 2, None], [np.True_, 2.5]], ids=["truths", "numpy truths"])
@pytest.mark.parametrize("formula, what", [("SQRT(col[x])", "SQRT"), ("ROUND(col[x], 1)", "ROUND"),
                                           ("NEGATIVE(col[x])", "NEGATIVE"), ("-col[x]", "The operator -"),
                                           ("SIN(col[x]) + 1", "SIN")])
def test_truth_values_beside_numbers_are_refused_by_name(engine, values, formula, what):
    df = pd.DataFrame({"x": series(values, object)})
    got = outcome(lambda: engine.run_step(df, _step(formula)))
    assert got == ("TypeError", f"{what} works on numbers, but column 'x' holds truth values beside numbers"), got


# ---------------------------------------------------------------- whole-number arithmetic of integer columns with blanks

BLANK_INTS = {
    "Int64": series([7, None, -3, 2**52 + 1], "Int64"),
    "Int64 ids past 2**53": series([2**60 + 1, None, -3, 2**53 + 1], "Int64"),
    "arrow int64": series([7, None, -3, 2**52 + 1], pd.ArrowDtype(pa.int64())),
    "arrow uint8": series([7, None, 3, 255], pd.ArrowDtype(pa.uint8())),
    "UInt64": series([7, None, 3, 2**53 + 1], "UInt64"),
    "Int8": series([7, None, -3, -128], "Int8"),
    "Int32": series([7, None, -3, 2**31 - 1], "Int32"),
    "objects": series([7, None, -3, 2**52 + 1], object),
    "category": series([7, None, -3, 2**52 + 1], "category"),
    "arrow dictionary": series([7, None, -3, 2**52 + 1], object).astype(
        pd.ArrowDtype(pa.dictionary(pa.int32(), pa.int64()))),
}
WHOLE = [
    ("col[x] + 1", lambda v: v + 1),
    ("col[x] * 3", lambda v: v * 3),  # 3 * (2**52 + 1) is past what float64 holds
    ("-col[x] - 2", lambda v: -v - 2),
    ("col[x] // -2", lambda v: v // -2),
    ("col[x] % 3", lambda v: v % 3),
    ("ABS(col[x]) + col[x]", lambda v: abs(v) + v),
    ("NEGATIVE(col[x]) * 2", lambda v: -v * 2),
    ("SQUARE(col[x] % 1000)", lambda v: (v % 1000) ** 2),
]


def whole(values, fn):
    return [NAN if pd.isna(v) else fn(int(v)) for v in values]


@pytest.mark.parametrize("formula, fn", WHOLE, ids=[f for f, _ in WHOLE])
@pytest.mark.parametrize("kind", list(BLANK_INTS))
def test_whole_number_arithmetic_keeps_nullable_integers(engine, kind, formula, fn):
    """Int64 (the nullable kind that holds every result), computed natively
    with the blanks, exactly: the float64 of the plain view would round."""
    col = BLANK_INTS[kind]
    out = engine.run_step(pd.DataFrame({"x": col}), _step(formula))["n"]
    assert str(out.dtype) == "Int64" and wrangle_module._last_formula_path() == "plan"
    assert exactly(list(out), whole(col, fn)), list(out)


@pytest.mark.parametrize("route", ["plan", "columns", "preview"])
@pytest.mark.parametrize(
    "formula, want",
    [
        ("col[x] * 4000000000 * 4000000000", [7 * 16 * 10**18, NAN, -3 * 16 * 10**18]),  # past int64: objects
        ("col[x] * 3000000000 * 3000000000 // 3000000000", [21 * 10**9, NAN, -9 * 10**9]),  # past it on the way
        ("col[x] * 2**62 - col[x] * 2**62", [0, NAN, 0]),
    ],
)
def test_results_past_int64_are_exact(engine, W, monkeypatch, route, formula, want):
    check(route, engine, W, formula, series([7, None, -3], "Int64"), want, monkeypatch)


@pytest.mark.parametrize("dtype", ["Int64", pd.ArrowDtype(pa.int64()), "UInt64", "Int8", object, "category",
                                   pd.ArrowDtype(pa.dictionary(pa.int32(), pa.int64()))], ids=str)
def test_the_kind_of_a_result_past_int64(engine, dtype):
    """A result past int64 is the language's ints, whatever kind held the
    operands (a category or Arrow dictionary is read as its values)."""
    col = series([7, None, 3], object).astype(dtype)
    df = pd.DataFrame({"x": col})
    past = engine.run_step(df.copy(), _step("col[x] * 4000000000 * 4000000000"))["n"]
    back = engine.run_step(df.copy(), _step("col[x] * 3000000000 * 3000000000 // 3000000000"))["n"]
    assert past.dtype == object and str(back.dtype) == "Int64"
    assert exactly(list(past), whole(col, lambda v: v * 16 * 10**18))
    assert exactly(list(back), whole(col, lambda v: v * 3 * 10**9))


def test_blank_rows_count_for_nothing(engine):
    """Whatever value the storage holds under a blank: no overflow, no zero divisor."""
    a = pd.arrays.IntegerArray(np.array([2**63 - 1, 6, -(2**63)]), np.array([True, False, True]))
    b = pd.arrays.IntegerArray(np.array([0, 4, -1]), np.array([False, False, False]))
    df = pd.DataFrame({"a": a, "b": b})
    for formula, want in [("col[a] + 1", [NAN, 7, NAN]), ("col[a] // col[b]", [NAN, 1, NAN]),
                          ("col[a] % col[b] - ABS(col[a])", [NAN, -4, NAN]), ("-col[a] * col[b]", [NAN, -24, NAN])]:
        out = engine.run_step(df.copy(), _step(formula))["n"]
        assert str(out.dtype) == "Int64" and wrangle_module._last_formula_path() == "plan", formula
        assert exactly(list(out), want), (formula, list(out))


@pytest.mark.parametrize(
    "formula, col, dtype",
    [
        ("col[x] / 2", series([7, None], "Int64"), "float64"),  # needs floats
        ("col[x] // 0", series([7, None], "Int64"), "float64"),  # a zero divisor: pandas' floats, as before
        ("col[x] + 1.5", series([7, None], "Int64"), "float64"),
        ("col[x] > 2", series([7, None], "Int64"), "bool"),
        ("col[x] + 1", series([7, 2], "Int64"), "int64"),  # no blank: the plain view's int64
        ("col[x] + 1", series([2**64 - 1, None], "UInt64"), "object"),  # past int64 already
        ("IF(col[x] > 5, col[x] * 2, 0)", series([7, None], "Int64"), "Int64"),  # as col[x] * 2 alone
        ("IF(col[x] > 5, col[x] * 2, 0.5)", series([7, None], "Int64"), "float64"),
        ("IF(col[x] > 5, col[x], 0)", series([7.0, None], "float64"), "float64"),
        ("SQUARE(col[x])", series([7, None], "Int64"), "Int64"),
    ],
)
def test_other_formulas_keep_their_kinds(engine, formula, col, dtype):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = engine.run_step(pd.DataFrame({"x": col}), _step(formula))["n"]
    assert str(out.dtype) == dtype


def test_the_preview_of_whole_number_arithmetic_shows_the_step(engine):
    df = pd.DataFrame({"x": series([2**53 + 1, None, -3], "Int64")})
    written = engine.run_step(df.copy(), _step("col[x] * 3"))["n"]
    previewed = [engine.instant_eval("col[x] * 3", df, i) for i in range(3)]
    assert previewed[0] == written.iloc[0] == 3 * (2**53 + 1) and pd.isna(previewed[1]) and previewed[2] == -9


# ---------------------------------------------------------------- whole numbers within 2**53 whose results pass it

NEAR = 3002399751580331  # within 2**53; three times it is 2**53 + 1
WHOLE_KINDS = {
    "Int64": lambda v: series(v, "Int64"),
    "UInt64": lambda v: series(v, "UInt64"),
    "objects": lambda v: series(v, object),
    "arrow int64": lambda v: series(v, pd.ArrowDtype(pa.int64())),
    "arrow dictionary": lambda v: series(v, object).astype(pd.ArrowDtype(pa.dictionary(pa.int32(), pa.int64()))),
}
PAST = [
    ("SQUARE(col[x])", [NEAR**2, 9, NAN]),
    ("POWER(col[x], 2)", [NEAR**2, 9, NAN]),
    ("col[x] ** 2", [NEAR**2, 9, NAN]),
    ("PRODUCT(col[x], 3)", [3 * NEAR, 9, NAN]),
    ("SUM(col[x], col[x], col[x])", [3 * NEAR, 9, NAN]),
    ("col[x] * 3", [3 * NEAR, 9, NAN]),
    ("STR(col[x])", [str(NEAR), "3", "nan"]),
    ("TEXT(col[x])", [str(NEAR), "3", NAN]),
    ('CONCAT("ID-", col[x])', [f"ID-{NEAR}", "ID-3", "ID-"]),
]


@pytest.mark.parametrize("kind", list(WHOLE_KINDS))
@pytest.mark.parametrize("formula, want", PAST, ids=[f for f, _ in PAST])
@pytest.mark.parametrize("route", ROUTES)
def test_whole_numbers_beside_a_blank_compute_and_write_exactly(engine, W, monkeypatch, route, formula, want, kind):
    """Powers, products and sums that pass 2**53 are exact as * is; the text
    of a whole number is its digits, whatever kind holds it beside a blank."""
    if formula.startswith("TEXT") and route in ("row plan", "rows", "row apply"):
        pytest.skip("TEXT of one value takes texts only")
    check(route, engine, W, formula, WHOLE_KINDS[kind]([NEAR, 3, None]), want, monkeypatch)


@pytest.mark.parametrize("formula, want", [("SQUARE(col[x])", [NEAR**2, 9]), ("PRODUCT(col[x], 3)", [3 * NEAR, 9]),
                                           ("SUM(col[x], 2**53, -(2**53))", [NEAR, 3])])
@pytest.mark.parametrize("route", ROUTES)
def test_int64_powers_and_products_past_float64_are_exact(engine, W, monkeypatch, route, formula, want):
    check(route, engine, W, formula, series([NEAR, 3], "int64"), want, monkeypatch)


# every magnitude a float64 takes (tiny, huge, whole, signed zeros), and a blank
FLOATS = st.one_of(st.floats(allow_infinity=False), st.sampled_from([0.0, -0.0, 100.0, 1e16, 1e15, 1e-5, 1e-4, 0.1]),
                   st.floats(-1e6, 1e6).map(lambda f: round(f, 2)))
ID_FLOAT_FORMULAS = {
    "col[x] - col[y]": lambda x, y: EXACT.subtract(x, y),
    "col[y] - col[x]": lambda x, y: EXACT.subtract(y, x),
    "col[x] + col[y]": lambda x, y: EXACT.add(x, y),
    "col[y] * col[x]": lambda x, y: EXACT.multiply(y, x),
}
EXACT = decimal.Context(prec=100_000, traps=[decimal.InvalidOperation])


@settings(max_examples=120, deadline=None, derandomize=True)
@given(rows=st.lists(st.tuples(st.one_of(st.integers(-(2**63), 2**63 - 1), st.integers(2**53, 2**63 - 1)), FLOATS),
                     min_size=1, max_size=8),
       formula=st.sampled_from(list(ID_FLOAT_FORMULAS)), unsigned=st.booleans())
def test_ids_past_float64_beside_floats_give_the_exact_decimals(rows, formula, unsigned):
    """int64 (or uint64) ids, one past 2**53, beside a float64 column: each
    row the Decimal of the id and the decimal the float's shortest text
    spells, computed exactly; a NaN's row blank."""
    ids = [abs(x) if unsigned else x for x, _ in rows] + [2**53 + 1]
    floats = [y for _, y in rows] + [NAN]
    df = pd.DataFrame({"x": series(ids, "uint64" if unsigned else "int64"), "y": floats})
    want = [None if y != y else ID_FLOAT_FORMULAS[formula](Decimal(x), Decimal(repr(y))) for x, y in zip(ids, floats)]
    from korvantacore.wrangle import WrangleC

    got = list(WrangleC().run_step(df, _step(formula))["n"])
    for g, w in zip(got, want):
        assert (_blank(g) if w is None else isinstance(g, Decimal) and str(g) == str(w)), (formula, ids, floats, got)


ORDERS = {"<": lambda a, b: a < b, "<=": lambda a, b: a <= b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b,
          "==": lambda a, b: a == b, "!=": lambda a, b: a != b}


@settings(max_examples=120, deadline=None, derandomize=True)
@given(rows=st.lists(st.tuples(st.one_of(st.integers(-(2**63), 2**63 - 1), st.integers(2**53 - 4, 2**53 + 4)),
                               st.one_of(st.none(), FLOATS, st.sampled_from([math.inf, -math.inf])),
                               st.integers(-2, 2)),
                     min_size=1, max_size=11),
       op=st.sampled_from(list(ORDERS)), flipped=st.booleans())
def test_ids_past_float64_beside_floats_compare_exactly(rows, op, flipped):
    """int64 ids, one past 2**53, beside a float64 column (blank where the
    rows draw none, else the float nearest a neighbour of the id: ties of
    the float nearest the id), compared as Python compares an int with a float."""
    ids = [x for x, _, _ in rows] + [2**53 + 1]
    floats = [float(min(max(x + d, -(2**63)), 2**63 - 1)) if y is None else y for x, y, d in rows] + [2.0**53]
    df = pd.DataFrame({"x": series(ids, "int64"), "y": floats})
    formula = f"col[y] {op} col[x]" if flipped else f"col[x] {op} col[y]"
    want = [ORDERS[op](y, x) if flipped else ORDERS[op](x, y) for x, y in zip(ids, floats)]
    from korvantacore.wrangle import WrangleC

    got = WrangleC().run_step(df, _step(formula))["n"]
    assert str(got.dtype) == "bool" and list(got) == want, (formula, ids, floats, list(got))


@pytest.mark.parametrize("threads", ["1", "3"])
def test_a_long_column_of_ids_beside_floats_compares_exactly_on_any_threads(monkeypatch, threads):
    """150,001 rows (parts of the column on several threads, and a tail):
    ids past 2**53 beside the floats nearest them and their neighbours."""
    rng = np.random.default_rng(11)
    ids = (rng.integers(-(2**10), 2**10, 150_001) + 2**60).astype(np.int64)
    floats = (ids + rng.integers(-(2**8), 2**8, len(ids))).astype(np.float64)
    floats[::97] = np.nan
    monkeypatch.setenv("KVT_FORMULA_THREADS", threads)
    from korvantacore.wrangle import WrangleC

    df = pd.DataFrame({"x": ids, "y": floats})
    xs, ys = ids.tolist(), floats.tolist()
    for op in ("<", ">=", "=="):
        got = WrangleC().run_step(df.copy(), _step(f"col[x] {op} col[y]"))["n"].tolist()
        assert got == [ORDERS[op](x, y) for x, y in zip(xs, ys)], op


@pytest.mark.parametrize("kind", ["int64", "Int64", "objects", "arrow int64"])
@pytest.mark.parametrize("divisor", [3, 7, -3])
@pytest.mark.parametrize("route", ["plan", "columns", "preview", "rows"])
def test_a_quotient_of_ids_past_float64_is_the_float_nearest_it(engine, W, monkeypatch, route, divisor, kind):
    """The language's division of the ints: the float nearest the exact
    quotient, where float64 division of their floats is one off."""
    ids = [ID, 2**53 + 2, -(2**60) - 1]
    blank = [] if kind == "int64" else [None]
    col = series([*ids, *blank], "int64" if kind == "int64" else object if kind == "objects" else
                 pd.ArrowDtype(pa.int64()) if kind == "arrow int64" else kind)
    got = evaluate(route, engine, W, f"col[x] / {divisor}", col, monkeypatch)
    assert not isinstance(got, tuple), got
    assert [float(v) for v in got[:3]] == [v / divisor for v in ids] and all(_blank(v) for v in got[3:]), got


@pytest.mark.parametrize(
    "formula, fn",
    [
        ("IF(col[x] > 5, col[x] * 2, 0)", lambda v: 0 if v is None or v <= 5 else v * 2),
        ("IF(ISBLANK(col[x]), 0, col[x] * 3)", lambda v: 0 if v is None else v * 3),
        ("IF(col[x] != 3, col[x] - 1, col[x] // 2)", lambda v: None if v is None else v - 1 if v != 3 else v // 2),
        ("IF(col[x] >= 0 and not col[x] == 7, -col[x], 1)", lambda v: 1 if v is None or v < 0 or v == 7 else -v),
        ("IF(col[x], 1, 2) + col[x] % 5", lambda v: None if v is None else (1 if v else 2) + v % 5),
    ],
    ids=["a comparison", "ISBLANK", "blank branches", "and, not", "a number's truth"],
)
@pytest.mark.parametrize("kind", list(BLANK_INTS))
def test_if_between_whole_numbers_keeps_nullable_integers(engine, monkeypatch, kind, formula, fn):
    """A blank compares as NaN does (unequal to everything) and counts true;
    the result is Int64 with the blanks of the value taken, on the native plan
    and on the exact path alike."""
    col = BLANK_INTS[kind]
    want = [NAN if w is None else w for w in (fn(None if pd.isna(v) else int(v)) for v in col)]
    for native in ("1", "0"):
        monkeypatch.setenv("KVT_FORMULA_NATIVE", native)
        out = engine.run_step(pd.DataFrame({"x": col}), _step(formula))["n"]
        assert str(out.dtype) == "Int64" and exactly(list(out), want), (native, list(out))
        if native == "1":
            assert wrangle_module._last_formula_path() == "plan"


# ---------------------------------------------------------------- generated: whole numbers against the language's ints
GENERATED = {
    "SQUARE(col[x])": lambda v: v * v,
    "POWER(col[x], 3) - col[x]": lambda v: v**3 - v,
    "PRODUCT(col[x], 7, col[x])": lambda v: v * 7 * v,
    "IF(col[x] > 0, col[x] * 3, -col[x])": lambda v: v * 3 if v > 0 else -v,
    "STR(col[x])": str,
    "TEXT(col[x])": str,
    'CONCAT("ID-", col[x])': lambda v: f"ID-{v}",
}
BLANK_TEXTS = {"STR(col[x])": "nan", 'CONCAT("ID-", col[x])': "ID-"}
GENERATED_KINDS = ["int64", "Int64", "objects", "arrow int64", "UInt64"]


@settings(max_examples=150, deadline=None, derandomize=True)
@given(values=st.lists(st.one_of(st.none(), st.integers(-(2**62), 2**62), st.integers(-(2**54), 2**54)),
                       min_size=1, max_size=6).filter(lambda v: any(x is not None for x in v)),
       kind=st.sampled_from(GENERATED_KINDS), formula=st.sampled_from(list(GENERATED)))
def test_whole_number_formulas_give_the_languages_exact_answer(values, kind, formula):
    if kind == "int64" and None in values or kind == "UInt64" and any(v is not None and v < 0 for v in values):
        values = [abs(v) if v is not None else 7 for v in values]
    dtype = {"objects": object, "arrow int64": pd.ArrowDtype(pa.int64())}.get(kind, kind)
    fn = GENERATED[formula]
    # a blank makes its row blank (the IF: -blank), texts write it as their blank
    want = [BLANK_TEXTS.get(formula, NAN) if v is None else fn(v) for v in values]
    from korvantacore.wrangle import WrangleC

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = list(WrangleC().run_step(pd.DataFrame({"x": series(values, dtype)}), _step(formula))["n"])
    assert exactly(got, want), (formula, kind, values, got)


# ---------------------------------------------------------------- generated: whole-number functions of rows
def _base16(v):
    return ("-" if v < 0 else "") + format(abs(v), "X")


class _Refusal(Exception):
    pass


def _refused(message_part):
    raise _Refusal(message_part)


def _rank(v, among):
    # a spreadsheet's rank: 1 for the largest; an empty cell ranks nothing and is none of the ranked
    return 1 + sum(1 for u in among if u is not None and u > v)


ROW_FUNCTIONS = {
    "BASE(col[x], 16)": lambda v, y: _base16(v),
    # fewer objects than are chosen is refused (math.perm's 0 is not the function's answer)
    "PERMUT(col[x], 2)": lambda v, y: math.perm(v, 2) if v >= 2 else _refused("is greater than the number"),
    "PERMUTATIONA(col[x], 2)": lambda v, y: v**2,
    "PERMUT(col[x] + 1, 1)": lambda v, y: v + 1,
    "RANK(col[x], col[x], col[y], 5)": lambda v, y: _rank(v, [v, y, 5]),
}
ROW_KINDS = {"int64": "int64", "Int64": "Int64", "objects": object, "arrow int64": pd.ArrowDtype(pa.int64()),
             "UInt64": "UInt64", "float64": "float64"}


@settings(max_examples=150, deadline=None, derandomize=True)
@given(values=st.lists(st.one_of(st.none(), st.integers(0, 2**53), st.integers(0, 2**64 - 1)), min_size=1,
                       max_size=5).filter(lambda v: any(x is not None for x in v)),
       kind=st.sampled_from(list(ROW_KINDS)), formula=st.sampled_from(list(ROW_FUNCTIONS)), texts=st.booleans())
@example(values=[7, 1], kind="int64", formula="PERMUT(col[x], 2)", texts=False)
@example(values=[None, 0], kind="Int64", formula="PERMUT(col[x], 2)", texts=True)
def test_whole_number_functions_of_rows_give_the_languages_answer(values, kind, formula, texts):
    """Ids with and without blanks, in each kind that holds them (float64 the
    ones it holds exactly), beside a column of texts or not: each row's value
    is the language's answer on the id, and a blank row's is a blank, in the
    step and in its preview."""
    held = {"int64": 2**63, "Int64": 2**63, "arrow int64": 2**63, "float64": 2**53}.get(kind)
    values = [v if v is None or held is None else v % held for v in values]
    if kind == "int64":
        values = [7 if v is None else v for v in values]
    others = values[1:] + values[:1]
    df = pd.DataFrame({"x": series(values, ROW_KINDS[kind]), "y": series(others, ROW_KINDS[kind])})
    if texts:
        df["t"] = "id"
    try:
        want = [NAN if v is None else ROW_FUNCTIONS[formula](v, y) for v, y in zip(values, others)]
    except _Refusal as refusal:  # the step and the preview name the row in a ValueError
        want = ("ValueError", str(refusal))
    from korvantacore.wrangle import WrangleC

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = outcome(lambda: list(WrangleC().run_step(df.copy(), _step(formula))["n"]))
        previewed = outcome(lambda: [WrangleC().instant_eval(formula, df, i) for i in range(len(df))])
    assert exactly(got, want), (formula, kind, values, got)
    assert exactly(previewed, want), (formula, kind, values, previewed)


# ---------------------------------------------------------------- numbers written with places beside Decimals

D = Decimal
MONEY_KINDS = {
    "objects": series([D("19.99"), D("0.10"), None], object),
    "Arrow decimal128": series([D("19.99"), D("0.10"), None], pd.ArrowDtype(pa.decimal128(10, 2))),
}
WRITTEN = [
    ("col[x] * 2.50", [D("49.9750"), D("0.2500"), NAN]),
    ("2.50 * col[x]", [D("49.9750"), D("0.2500"), NAN]),
    ("col[x] + 1.000", [D("20.990"), D("1.100"), NAN]),
    ("col[x] - 0.0", [D("19.99"), D("0.10"), NAN]),
    ("col[x] * 1E+2", [D("1999"), D("10"), NAN]),
    ("col[x] * -0.00", [D("-0.0000"), D("-0.0000"), NAN]),
    ("col[x] / 2.0", [D("9.995"), D("0.05"), NAN]),
    ("ROUND(col[x] * 1.10, 2)", [D("21.99"), D("0.11"), NAN]),
    ("SUM(col[x], 1.50)", [D("21.49"), D("1.60"), NAN]),
    ("PRODUCT(col[x], 1.50)", [D("29.9850"), D("0.1500"), NAN]),
    ("MAX(col[x], 1.50)", [D("19.99"), D("1.50"), NAN]),
    ("MIN(col[x], 1.50)", [D("1.50"), D("0.10"), NAN]),
    ("MAX(col[x], 3)", [D("19.99"), D("3"), NAN]),
    ("IF(ISBLANK(col[x]), 0, col[x] * 2.50)", [D("49.9750"), D("0.2500"), 0]),
]


def written_exactly(got, want):
    """Decimals by their text (places included), anything else as `exactly` compares it."""
    if isinstance(got, tuple) or len(got) != len(want):
        return False
    for a, b in zip(got, want):
        if isinstance(b, Decimal) and not (isinstance(a, Decimal) and str(a) == str(b)):
            return False
    return exactly(got, want)


@pytest.mark.parametrize("kind", list(MONEY_KINDS))
@pytest.mark.parametrize("formula, want", WRITTEN, ids=[f for f, _ in WRITTEN])
@pytest.mark.parametrize("route", ["plan", "columns", "row plan", "rows", "row apply", "preview"])
def test_a_number_keeps_the_places_it_is_written_with_beside_decimals(engine, W, monkeypatch, route, formula, want,
                                                                       kind):
    """As the language's decimal computes Decimal('19.99') * Decimal('2.50')."""
    got = evaluate(route, engine, W, formula, MONEY_KINDS[kind], monkeypatch)
    if kind.startswith("Arrow") and isinstance(got, list):
        # an Arrow decimal result holds no negative zero
        got, want = [[v.copy_abs() if isinstance(v, Decimal) and v.is_zero() else v for v in vs] for vs in (got, want)]
    assert written_exactly(got, want), f"{formula} on {kind} ({route}): got {got!r}, want {want!r}"


WHOLE_AMOUNTS = {
    "objects": series([D("1.00"), D("5"), None], object),
    "Arrow decimal128": series([D("1.00"), D("5"), None], pd.ArrowDtype(pa.decimal128(10, 2))),
}
# each amount's result as the language's decimal gives it, and the blank row's
WHOLE_AMOUNT_FORMULAS = [
    ("col[x] * 3", lambda v: v * 3, NAN),
    ("SUM(col[x], 1)", lambda v: v + 1, NAN),
    ("col[x] * 1E+2", lambda v: v * D("1E+2"), NAN),
    ("-col[x]", lambda v: -v, NAN),
    ("ABS(col[x] - 2)", lambda v: abs(v - 2), NAN),
    ("IF(col[x] > 0, col[x], 0)", lambda v: v, 0),
]


@pytest.mark.parametrize("kind", list(WHOLE_AMOUNTS))
@pytest.mark.parametrize("formula, fn, blank", WHOLE_AMOUNT_FORMULAS, ids=[f for f, _, _ in WHOLE_AMOUNT_FORMULAS])
@pytest.mark.parametrize("route", ["plan", "columns", "row plan", "rows", "row apply", "preview"])
def test_whole_amounts_of_decimals_compute_as_decimals(engine, W, monkeypatch, route, formula, fn, blank, kind):
    """1.00 is money, not the whole number 1: its results keep the places of its amounts."""
    col = WHOLE_AMOUNTS[kind]
    want = [blank if pd.isna(v) else fn(v) for v in col]
    got = evaluate(route, engine, W, formula, col, monkeypatch)
    assert written_exactly(got, want), f"{formula} on {kind} ({route}): got {got!r}, want {want!r}"


# the same formula with its numbers written in their shortest form
SHORTEST = [
    ("col[x] * 2.50", "col[x] * 2.5"),
    ("col[x] + 1.000", "col[x] + 1.0"),
    ("1E+2 - col[x]", "100.0 - col[x]"),
    ("col[x] * -0.00", "col[x] * -0.0"),
    ("ROUND(col[x] * 1.10, 2)", "ROUND(col[x] * 1.1, 2)"),
    ("SUM(col[x], 1.50)", "SUM(col[x], 1.5)"),
    ("MAX(col[x], 2.50)", "MAX(col[x], 2.5)"),
    ("IF(col[x] > 2, 2.50, col[x])", "IF(col[x] > 2, 2.5, col[x])"),
    ("IF(ISBLANK(col[x]), 0.50, col[x] * 2.50)", "IF(ISBLANK(col[x]), 0.5, col[x] * 2.5)"),
    ("POWER(col[x], 2.00)", "POWER(col[x], 2.0)"),
    ("LEFT(TEXT(col[x] * 1.50), 3)", "LEFT(TEXT(col[x] * 1.5), 3)"),
]
PLAIN_KINDS = {
    "float64": series([1.5, 3.25, NAN], "float64"),
    "int64": series([1, 3, -7], "int64"),
    "Int64": series([1, 3, None], "Int64"),
    "float32": series([1.5, 3.25, NAN], "float32"),
    "object ints": series([1, 3, None], object),
    "long ids": series([2**53 + 1, 3, None], object),
    "Decimals written short": series([D("1.5"), D("3"), None], object),
}


@pytest.mark.parametrize("kind", list(PLAIN_KINDS))
@pytest.mark.parametrize("formula, shortest", SHORTEST, ids=[f for f, _ in SHORTEST])
@pytest.mark.parametrize("native", ["1", "0"], ids=["native", "interpreted"])
def test_places_written_change_nothing_where_no_decimal_has_them(engine, monkeypatch, native, formula, shortest, kind):
    """Floats and whole numbers give the bits and kind they give with the
    number in its shortest form; Decimals the same values and kinds."""
    monkeypatch.setenv("KVT_FORMULA_NATIVE", native)
    df = pd.DataFrame({"x": PLAIN_KINDS[kind]})
    got, want = (outcome(lambda f=f: engine.run_step(df.copy(), _step(f))["n"]) for f in (formula, shortest))
    if isinstance(want, tuple):
        assert got == want
        return
    # (Decimals compare by value: their places are those written)
    pd.testing.assert_series_equal(got, want, check_exact=True)
    assert [type(v) for v in got] == [type(v) for v in want]


# ---------------------------------------------------------------- generated: zero divisors, ids beside written decimals
#
# Reference: Python's `int` and `decimal` over the values as written (a float
# cell as its shortest text beside a Decimal or an id, a comparison of an int
# with a float exact). A zero divisor's row gives what pandas' floats give
# (an infinity, NaN), blank where the result's kind holds no infinity (money,
# the floored quotient of ids); an IF's branch not taken never fails its row.

QUOTIENT = decimal.Context(prec=28, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)
ID_EDGES = [2**53 - 1, 2**53, 2**53 + 1, 2**53 + 2, -(2**53) - 1, 3, 0, 2**63 - 1]
DIVIDEND_KINDS = {
    "money": (st.decimals(-10**6, 10**6, places=2, allow_nan=False), object),
    "ids Int64": (st.one_of(st.sampled_from(ID_EDGES), st.integers(-(2**63) + 1, 2**63 - 1)), "Int64"),
    "ids int64": (st.one_of(st.sampled_from(ID_EDGES), st.integers(-(2**63) + 1, 2**63 - 1)), "int64"),
    "ids uint64": (st.one_of(st.sampled_from([2**64 - 1, 2**63 + 1, 2**53 + 1]), st.integers(0, 2**64 - 1)), "UInt64"),
    "ids objects": (st.one_of(st.sampled_from(ID_EDGES), st.integers(-(2**64), 2**64)), object),
}
DIVISOR_KINDS = {
    "money": (st.one_of(st.just(Decimal("0.00")), st.decimals(-100, 100, places=2, allow_nan=False)), object),
    "float64": (st.one_of(st.just(0.0), st.sampled_from([2.0, -0.5, 9007199254740992.0, 1e16])), "float64"),
    "Int64": (st.one_of(st.just(0), st.integers(-7, 7)), "Int64"),
    "int64": (st.one_of(st.just(0), st.integers(-7, 7), st.just(2**53 + 1)), "int64"),
}


def _as_written(v):
    return Decimal(repr(v)) if isinstance(v, float) else Decimal(v)


def _divide(op, a, b, past=True):
    """a <op> b of one row as written, None for a blank; the quotient of two ints the float nearest it. Ids
    beside a float compute exactly where a column holds one past 2**53 (`past`), else as float64 does."""
    if a is None or b is None:
        return None
    if isinstance(b, float) and not isinstance(a, Decimal) and not past:
        with np.errstate(all="ignore"):
            x, y = np.float64(a), np.float64(b)
            return float(x / y if op == "/" else x // y if op == "//" else x % y)
    exact = isinstance(a, Decimal) or isinstance(b, (Decimal, float))
    if b == 0:
        if exact or op == "%":
            return None
        # (an id read beside a blank of whole numbers in floats computes as beside a float: blank)
        return ("blank or infinity", 0 if a == 0 else 1 if a > 0 else -1)
    if not exact:
        # the float nearest the quotient, or (beside a blank of whole numbers) its decimal to 28 digits
        return ("quotient", a, b) if op == "/" else a // b if op == "//" else a % b
    x, y = _as_written(a), _as_written(b)
    if op == "/":
        return QUOTIENT.divide(x, y)
    q = (x / y).to_integral_value(rounding=decimal.ROUND_FLOOR) if abs(x / y) < 10**30 else None
    return q if op == "//" else x - q * y


def _beside_float(a, number, op, past):
    """a <op> a number written with a point: exactly where ids pass 2**53 (or `a` is money), else in float64."""
    if a is None or number is None:
        return None
    if isinstance(a, Decimal) or past:
        return op(_as_written(a), _as_written(number))
    return float(op(np.float64(a), np.float64(number)))


ZERO_FORMULAS = {
    "col[a] / col[b]": lambda a, b, past: _divide("/", a, b, past),
    "col[a] // col[b]": lambda a, b, past: _divide("//", a, b, past),
    "col[a] % col[b]": lambda a, b, past: _divide("%", a, b, past),
    "IF(col[b] > 0, col[a] / col[b], 0)": lambda a, b, past: 0 if b is None or not b > 0 else _divide("/", a, b, past),
    "IF(col[b] != 0, col[a] // col[b], -1)":
        lambda a, b, past: -1 if b is not None and b == 0 else _divide("//", a, b, past),
    "col[a] > col[b]": lambda a, b, past: a is not None and b is not None and a > b,  # no order beside a blank
    "IF(col[a] == 9007199254740992.5, 1, 0)":
        lambda a, b, past: 1 if a is not None and a == Decimal("9007199254740992.5") else 0,
    "col[a] + 0.5": lambda a, b, past: _beside_float(a, 0.5, lambda x, y: x + y, past),
    "col[a] * 2.50": lambda a, b, past: None if a is None else (
        _as_written(a) * Decimal("2.50") if isinstance(a, Decimal) or past else float(np.float64(a) * 2.5)),
    "col[a] - col[b]": lambda a, b, past: None if a is None or b is None else (
        _as_written(a) - _as_written(b) if isinstance(a, Decimal) or isinstance(b, Decimal) or past or
        not isinstance(b, float) else float(np.float64(a) - np.float64(b))),
}


def _same_number(got, want):
    if want is None:
        return _blank(got)
    if isinstance(want, tuple) and want[0] == "blank or infinity":
        return _blank(got) or (isinstance(got, (float, np.floating)) and np.isinf(got) and np.sign(got) == want[1])
    if isinstance(want, tuple):
        _, a, b = want
        if isinstance(got, Decimal):
            return got == QUOTIENT.divide(Decimal(a), Decimal(b))
        return isinstance(got, (float, np.floating)) and float(got) == a / b
    if isinstance(want, bool):
        return isinstance(got, (bool, np.bool_)) and bool(got) == want
    if isinstance(want, float):
        return isinstance(got, (float, np.floating)) and (float(got) == want or (np.isnan(want) and np.isnan(got)))
    if _blank(got) or isinstance(got, (bool, np.bool_)) or not isinstance(got, (int, float, Decimal, np.number)):
        return False
    return Decimal(int(got) if isinstance(got, np.integer) else got) == want


@st.composite
def dividends_and_divisors(draw):
    a_kind, b_kind = draw(st.sampled_from(list(DIVIDEND_KINDS))), draw(st.sampled_from(list(DIVISOR_KINDS)))
    rows = draw(st.integers(1, 7))
    (a_values, a_dtype), (b_values, b_dtype) = DIVIDEND_KINDS[a_kind], DIVISOR_KINDS[b_kind]
    blank_a = a_dtype != "int64" and draw(st.booleans())
    a = draw(st.lists(st.one_of(st.none(), a_values) if blank_a else a_values, min_size=rows, max_size=rows))
    b = draw(st.lists(b_values if b_dtype == "int64" else st.one_of(st.none(), b_values), min_size=rows, max_size=rows))
    frame = pd.DataFrame({"a": pd.Series(a, dtype=a_dtype), "b": pd.Series(
        [NAN if v is None else v for v in b] if b_dtype == "float64" else b, dtype=b_dtype)})
    return f"{a_kind} by {b_kind}", frame, a, b


@pytest.mark.parametrize("route", ["plan", "columns", "rows", "preview", "dask"])
@settings(max_examples=60, deadline=None)
@given(drawn=dividends_and_divisors(), formula=st.sampled_from(list(ZERO_FORMULAS)), partitions=st.integers(1, 7))
def test_zero_divisors_and_ids_beside_written_decimals_give_the_exact_answer(route, drawn, formula, partitions):
    import os

    from korvantacore.wrangle import WrangleC

    engine = WrangleC()
    kinds, frame, a, b = drawn
    fn = ZERO_FORMULAS[formula]
    # (a column is read exactly where it holds an id past 2**53; only those the formula reads count)
    past = any(isinstance(v, int) and abs(v) > 2**53 for v in (a + b if "col[b]" in formula else a))
    want = [fn(x, y, past) for x, y in zip(a, b)]
    os.environ["KVT_FORMULA_NATIVE"] = "0" if route == "columns" else "1"
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if route == "preview":
                got = outcome(lambda: [engine.instant_eval(formula, frame, i) for i in range(len(frame))])
            elif route == "dask":
                import dask
                import dask.dataframe as dd

                with dask.config.set({"scheduler": "synchronous", "dataframe.convert-string": False}):
                    ddf = dd.from_pandas(frame, npartitions=min(partitions, len(frame)))
                    got = outcome(lambda: list(engine.run_step(ddf, _step(formula))["n"].compute()))
            elif route == "rows":
                got = outcome(lambda: list(engine.run_step(frame.copy(), _step(_row_form(formula)))["n"]))
            else:
                got = outcome(lambda: list(engine.run_step(frame.copy(), _step(formula))["n"]))
    finally:
        os.environ.pop("KVT_FORMULA_NATIVE", None)
    if route == "rows" and isinstance(got, tuple) and "divides by zero" in got[1]:
        # one row's numbers of the language raise there, naming the divisor's column and the row
        assert any(y is not None and y == 0 for y in b) and "column 'b'" in got[1] and "(in row " in got[1], got
        return
    assert not isinstance(got, tuple), f"{formula} on {kinds} ({route}): {got}"
    bad = [(x, y, g, w) for x, y, g, w in zip(a, b, got, want) if not _same_number(g, w)]
    assert not bad, f"{formula} on {kinds} ({route}): (a, b, got, want) {bad}"
