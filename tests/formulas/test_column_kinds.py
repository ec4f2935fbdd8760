"""One result whatever kind of column holds the values: every formula, and
every catalogue function, gives on objects, `string`, Arrow, category and the
nullable kinds what it gives on the kind a CSV load makes of the same values."""
import decimal
import re
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from column_kinds import (all_kinds, date_kinds, exact_kinds, family_of, number_kinds, outcome, same_values, text_kinds,
                          truth_kinds)

from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle2 import WrangleC2

# ---------------------------------------------------------------- running a formula


def run_formula(engine, formula, *columns):
    """The new column of a RUN_FORMULA step over a frame of `columns`, or the
    error it raised as (type name, message)."""
    df = pd.DataFrame({c.name: c for c in columns})
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: formula})
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return list(engine.run_step(df, step)["n"])
    except Exception as e:  # noqa: BLE001 - the error is the result compared
        return (type(e).__name__, str(e))


def same_result(got, want):
    if isinstance(want, tuple) or isinstance(got, tuple):
        return got == want
    return same_values(got, want)


def show(result):
    if isinstance(result, tuple):
        return f"{result[0]}: {result[1].splitlines()[0] if result[1] else ''}"
    return repr(result)


# ---------------------------------------------------------------- one table per behaviour

NUMBERS = number_kinds()  # 3, blank, 7, -2, 0, 4
TEXTS = text_kinds()  # "apple", blank, "Banana", "", "cherry pie", "42"
TRUTHS = truth_kinds()  # True, blank, False, True, False, True
DATES = {**date_kinds(), **{f"zoned {k}": v for k, v in date_kinds(zone="Europe/Paris").items()}}
NAN = float("nan")


def kinds_table(cases, kinds):
    return [pytest.param(formula, kind, want, id=f"{formula} on {kind}") for formula, want in cases for kind in kinds]


@pytest.mark.parametrize(
    "formula, kind, want",
    kinds_table(
        [
            ("MAX(col[x])", [3, NAN, 7, -2, 0, 4]),
            ("MIN(col[x], 1)", [1, NAN, 1, -2, 0, 1]),
            ("AVERAGE(col[x], 1)", [2, NAN, 4, -0.5, 0.5, 2.5]),
            ("PERCENTILE(col[x], 5, 0.5)", [4, NAN, 6, 1.5, 2.5, 4.5]),
            ("QUARTILE(col[x], 5, 2)", [4, NAN, 6, 1.5, 2.5, 4.5]),
            ("AVEDEV(col[x], 1)", [1, NAN, 3, 1.5, 0.5, 1.5]),
            ("STDEVP(col[x], 1)", [1, NAN, 3, 1.5, 0.5, 1.5]),
            ("VARP(col[x], 1)", [1, NAN, 9, 2.25, 0.25, 2.25]),
        ],
        NUMBERS,
    ),
)
def test_statistics_read_a_blank_as_blank(engine, formula, kind, want):
    got = run_formula(engine, formula, NUMBERS[kind])
    assert same_result(got, want), show(got)


@pytest.mark.parametrize(
    "formula, kind, want",
    kinds_table(
        [
            ("IF(col[x] > 2, 'big', 'small')", ["big", "small", "big", "small", "small", "big"]),
            ("IF(IS_GREATER_THAN(col[x], 2), 1, 0)", [1, 0, 1, 0, 0, 1]),
            ("col[x] > 2", [True, False, True, False, False, True]),
            ("col[x] != 3", [False, True, True, True, True, True]),
            ("AND(col[x] >= 0, col[x] < 5)", [True, False, False, False, True, True]),
            ("NOT(col[x] == 7)", [True, True, False, True, True, True]),
            ("IF(col[x] > 2 or col[x] < -1, 'out', 'in')", ["out", "in", "out", "out", "in", "out"]),
        ],
        NUMBERS,
    )
    + kinds_table(
        [
            # a blank (NaN, as a CSV load gives it) counts true, as in the language's truth test
            ("IF(col[b], 'paid', 'open')", ["paid", "paid", "open", "paid", "open", "paid"]),
            ("AND(col[b], True)", [True, True, False, True, False, True]),
            ("NOT(col[b])", [False, False, True, False, True, False]),
        ],
        TRUTHS,
    )
    + kinds_table([("IF(col[t] == 'apple', 1, 0)", [1, 0, 0, 0, 0, 0])], TEXTS),
)
def test_if_over_a_comparison(engine, formula, kind, want):
    column = {"x": NUMBERS, "b": TRUTHS, "t": TEXTS}[formula.split("col[")[1][0]][kind]
    got = run_formula(engine, formula, column)
    assert same_result(got, want), show(got)


@pytest.mark.parametrize(
    "formula, sets, want",
    [
        pytest.param(formula, sets, want, id=formula)
        for formula, sets, want in [
            ("IFNA(col[x], 0)", NUMBERS, [3, 0, 7, -2, 0, 4]),
            ("IFNA(col[x], 0.5)", NUMBERS, [3, 0.5, 7, -2, 0, 4]),
            ("IFNA(col[t], 'none')", TEXTS, ["apple", "none", "Banana", "", "cherry pie", "42"]),
            ("IFNA(col[b], False)", TRUTHS, [True, False, False, True, False, True]),
            ("IFNA(col[x], 'none')", NUMBERS, [3, "none", 7, -2, 0, 4]),  # the column holds both
            ("IFNA(col[t], 0)", TEXTS, ["apple", 0, "Banana", "", "cherry pie", "42"]),
            ("REPLACE_EMPTY_NUM(col[x], 0)", NUMBERS, [3, 0, 7, -2, 0, 4]),
        ]
    ],
)
def test_a_fill_keeps_the_type_of_the_value_it_stands_for(engine, formula, sets, want):
    got = {kind: run_formula(engine, formula, column) for kind, column in sets.items()}
    wrong = {kind: show(r) for kind, r in got.items() if not same_result(r, want)}
    assert not wrong


@pytest.mark.parametrize(
    "formula, want",
    [
        ("SQRT(col[x])", [3**0.5, NAN, 7**0.5, NAN, 0, 2]),
        ("LOG10(col[x] + 3)", [np.log10(6), NAN, 1, 0, np.log10(3), np.log10(7)]),
        ("SUBTRACT(col[x], 1)", [2, NAN, 6, -3, -1, 3]),
        ("DIVIDE(col[x], 2)", [1.5, NAN, 3.5, -1, 0, 2]),
        ("MOD(col[x], 2)", [1, NAN, 1, 0, 0, 0]),
        ("QUOTIENT(col[x], 2)", [1, NAN, 3, -1, 0, 2]),
        ("col[x] % 3", [0, NAN, 1, 1, 0, 1]),
        ("col[x] * 2 - 1", [5, NAN, 13, -5, -1, 7]),
        ("ISEVEN(col[x])", [False, False, False, True, True, True]),
        ("ISODD(col[x])", [True, True, True, False, False, False]),  # a blank is odd, as NaN % 2 != 0
        ("CEILING(col[x] / 4, 0.5)", [1, NAN, 2, -0.5, 0, 1]),
        ("FLOOR(col[x] / 4, 0.5)", [0.5, NAN, 1.5, -0.5, 0, 1]),
    ],
)
@pytest.mark.parametrize("kind", list(NUMBERS))
def test_math_on_numbers_of_every_kind(engine, formula, want, kind):
    got = run_formula(engine, formula, NUMBERS[kind])
    reference = run_formula(engine, formula, NUMBERS["float64"])
    assert same_result(reference, want), show(reference)
    assert same_result(got, want), show(got)


@pytest.mark.parametrize(
    "formula, want",
    [
        ("ISALPHA(col[t])", [True, False, True, False, False, False]),
        ("STARTSWITH(col[t], 'a')", [True, False, False, False, False, False]),
        ("ISDIGIT(col[t])", [False, False, False, False, False, True]),
        ("EXACT(col[t], 'apple')", [True, False, False, False, False, False]),
        ("col[t] == 'Banana'", [False, False, True, False, False, False]),
        ("col[t] < 'b'", [True, False, True, True, False, True]),
        ("LEN(col[t])", [5, NAN, 6, 0, 10, 2]),
        ("UPPER(col[t]) + '!'", ["APPLE!", NAN, "BANANA!", "!", "CHERRY PIE!", "42!"]),
        ("T(col[t]) + '!'", ["apple!", NAN, "Banana!", "!", "cherry pie!", "!"]),  # row by row
        ("CONCAT(col[t], '-')", ["apple-", "-", "Banana-", "-", "cherry pie-", "42-"]),
    ],
)
@pytest.mark.parametrize("kind", list(TEXTS))
def test_text_tests_answer_a_blank_alike(engine, formula, want, kind):
    got = run_formula(engine, formula, TEXTS[kind])
    reference = run_formula(engine, formula, TEXTS["str"])
    assert same_result(got, reference), f"got {show(got)}, want {show(reference)}"
    assert same_result(got, want), show(got)


@pytest.mark.parametrize(
    "formula, want",
    [
        ("WEEK_OF_YEAR(col[d])", [5, NAN, 48, 9, 25, 10]),
        ("YEAR(col[d])", [2024, NAN, 2023, 2024, 2020, 2024]),
        ("MONTH_NAME(col[d])", ["January", NAN, "December", "February", "June", "March"]),
        ("DAYS(col[d], col[d])", [0, NAN, 0, 0, 0, 0]),
    ],
)
@pytest.mark.parametrize("kind", list(DATES))
def test_dates_of_every_kind(engine, formula, want, kind):
    got = run_formula(engine, formula, DATES[kind])
    assert same_result(got, want), show(got)


@pytest.mark.parametrize("months", [1, -2])
@pytest.mark.parametrize("zone", [None, "Europe/Paris"])
def test_moved_dates_of_every_kind(engine, months, zone):
    kinds = date_kinds(zone=zone)
    want = run_formula(engine, f"EDATE_M(col[d], {months})", kinds["datetime64[ns]"])
    assert not isinstance(want, tuple), want
    for kind, column in kinds.items():
        got = run_formula(engine, f"EDATE_M(col[d], {months})", column)
        assert same_result(got, want), f"{kind}: {show(got)}"


@pytest.mark.parametrize(
    "formula, want",
    [
        ("col[x] + 1", [4, NAN, 8, -1, 1, 5]),
        ("col[x] > 2", [True, False, True, False, False, True]),
        ("IFNA(col[x], 0)", [3, 0, 7, -2, 0, 4]),
    ],
)
def test_category_numbers_compute_as_numbers(engine, formula, want):
    got = run_formula(engine, formula, NUMBERS["category"])
    assert same_result(got, want), show(got)


def test_category_texts_join(engine):
    got = run_formula(engine, "col[t] + '!'", TEXTS["category"])
    assert same_result(got, ["apple!", NAN, "Banana!", "!", "cherry pie!", "42!"]), show(got)


def test_the_frame_keeps_its_own_columns(engine):
    """The formula reads the values in their plain kind; the worksheet's own
    columns keep theirs."""
    df = pd.DataFrame({"x": NUMBERS["Int64"], "t": TEXTS["arrow string"]})
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: "col[x] + 1"})
    out = engine.run_step(df, step)
    assert out is df
    assert str(df["x"].dtype) == "Int64" and isinstance(df["t"].dtype, pd.ArrowDtype)
    assert same_values(df["n"], [4, None, 8, -1, 1, 5])


@pytest.mark.parametrize("kind", list(NUMBERS))
@pytest.mark.parametrize("row", [0, 1])
def test_instant_preview_of_every_kind(WC, kind, row):
    df = pd.DataFrame({"x": NUMBERS[kind]})
    want = [4.0, NAN][row]
    assert same_values([WC.instant_eval("IFNA(col[x], 0) + 1", df, row)], [[4, 1][row]])
    assert same_values([WC.instant_eval("MAX(col[x]) + 1", df, row)], [want])


# ---------------------------------------------------------------- the sweep over the catalogue

COL = object()  # where the column goes among a function's arguments

# a value like those of each family of sets, for parameters that take any value
LIKE = {"numbers": 3, "decimals": 1.5, "texts": "apple", "truths": True, "dates": COL, "zoned dates": COL,
        "durations": COL}
# a value for a parameter of each declared type (the column where the set is of that type)
BY_TYPE = {"Integer": 2, "Decimal": 0.5, "Integer, Decimal": 2, "Integer, Decimal, Boolean": 2,
           "Integer, Decimal, Text": 2, "Text": "a", "Boolean": True, "DateTime": COL}
# the sets a function is called with, by the type of its first parameter
SETS = {
    "Integer": ("numbers", "decimals", "texts"),
    "Decimal": ("numbers", "decimals", "texts"),
    "Integer, Decimal": ("numbers", "decimals", "texts"),
    "Integer, Decimal, Boolean": ("numbers", "decimals", "truths"),
    "Integer, Decimal, Text": ("numbers", "decimals", "texts"),
    "Text": ("texts", "numbers"),
    "Boolean": ("truths", "numbers"),
    "DateTime": ("dates", "zoned dates"),
    "Any": tuple(LIKE),
}
# the sets of each family: all_kinds() and the sets of values some kinds hold only exactly or narrowly
SWEPT = {**all_kinds(), **exact_kinds()}
FAMILY_SETS = {family: [name for name in SWEPT if family_of(name) == family] for family in LIKE}
# arguments where the column as the first one, the others by type, tell little
ARGUMENTS = {
    "IF": [COL, "yes", "no"],
    "TEXTJOIN": ["-", COL, "a"],
    "PAD": [COL, 8, "left", "*"],
    "IS_NTH_ELEMENT": [COL, 2],
}
# functions that take no column, or whose result is not a function of their arguments
EXEMPT = {
    "PI": "takes no column",
    "TRUE": "takes no column",
    "FALSE": "takes no column",
    "NA": "takes no column",
    "RAND": "takes no column",
    "NOW": "takes no column",
    "TODAY": "takes no column",
    "CREATE_INDICES": "takes no column",
    "RANDBETWEEN": "a random number between its arguments",
}


def sweep_calls(W):
    """(NAME, set name, arguments) for every catalogue function and set it is swept with."""
    for row in W.arr_fn:
        name, params = row[1], row[6]
        if name in EXEMPT:
            continue
        assert params, f"{name} takes no column: exempt it with the reason"
        for family in SETS[params[0][1]]:
            for set_name in FAMILY_SETS[family]:
                if name in ARGUMENTS:
                    args = ARGUMENTS[name]
                else:
                    args = [COL] + [LIKE[family] if p[1] == "Any" else BY_TYPE[p[1]] for p in params[1:]]
                    if params[0][0].startswith("*"):  # a variadic first parameter: the column and one more value
                        args = [COL, LIKE[family]]
                yield name, set_name, args


def formula_of(name, args, label):
    return f"{name}({', '.join(f'col[{label}]' if a is COL else repr(a) for a in args)})"


def direct_call(W, name, args, column):
    member = getattr(W, "kvt_" + name.lower().replace(".", "_") + "_fast")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = member("PANDAS", len(column), *[column if a is COL else a for a in args])
    except Exception as e:  # noqa: BLE001 - the error is the result compared
        return (type(e).__name__, str(e))
    return list(result) if hasattr(result, "__len__") and not isinstance(result, str) else [result] * len(column)


# Whole numbers beside a blank: a CSV load holds them as float64, the other kinds
# as the language's ints. What reads each value as it is (a function of one row,
# the text of a number) sees ints there where float64 gives floats ('3' and
# '3.0'; FACT(3) and FACT(3.0)): those kinds give what the first of them gives.
WRITES_DIGITS = {"STR", "TEXT", "CONCAT"}


def holds_ints(column):
    present = column.dropna().astype(object)
    return (not pd.api.types.is_float_dtype(column.dtype) and len(present) > 0
            and all(isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)) for v in present))


def references(kinds, reads_values):
    """Each kind's reference kind: the set's first, or for a function that
    reads values as they are, the first kind holding ints where the first
    holds floats."""
    first = next(iter(kinds))
    ints = [k for k, c in kinds.items() if holds_ints(c)] if reads_values and not holds_ints(kinds[first]) else []
    return {k: ints[0] if k in ints else first for k in kinds}


# The sweep runs in parts, each a test of its own, so that parallel workers share it.
SWEEP_PARTS = 8


def sweep(W, engine, part=None):
    """Every catalogue function on a column of every kind, through a formula
    step and, where it has one, its vectorised member called directly: the
    number of runs and the differences from the reference kind, each as
    "FUNCTION on kind: got ... want ...". `part` (0 to SWEEP_PARTS - 1): only
    every SWEEP_PARTS-th call from that one on."""
    sets = SWEPT
    runs, differences = 0, []
    for index, (name, set_name, args) in enumerate(sweep_calls(W)):
        if part is not None and index % SWEEP_PARTS != part:
            continue
        kinds = sets[set_name]
        fast = hasattr(W, "kvt_" + name.lower().replace(".", "_") + "_fast")
        ways = [("formula", lambda c: run_formula(engine, formula_of(name, args, c.name), c))]
        if fast:
            ways.append(("member", lambda c: direct_call(W, name, args, c)))
        for way, run in ways:
            reads_values = name in WRITES_DIGITS or (way == "formula" and not fast)
            wants = {}
            for kind, reference in references(kinds, reads_values).items():
                if reference not in wants:
                    wants[reference] = run(kinds[reference])
                    runs += 1
                if kind == reference:
                    continue
                got, want = run(kinds[kind]), wants[reference]
                runs += 1
                if not same_result(got, want):
                    differences.append(f"{name} on {set_name} {kind} ({way}): got {show(got)} want {show(want)}")
    return runs, differences


@pytest.mark.parametrize("part", range(SWEEP_PARTS))
def test_every_catalogue_function_gives_one_result_on_every_kind(W, engine, part):
    runs, differences = sweep(W, engine, part)
    assert not differences, f"{len(differences)} differences in {runs} runs:\n" + "\n".join(differences)


def test_the_sweep_exempts_only_functions_without_a_column(W):
    names = {row[1] for row in W.arr_fn}
    assert set(EXEMPT) <= names
    takes_no_column = {row[1] for row in W.arr_fn if not row[6]}
    assert takes_no_column == {n for n, why in EXEMPT.items() if why == "takes no column"}


# ---------------------------------------------------------------- Decimals against the floats of their values
#
# Halves and quarters are held exactly by float64 and by Decimals alike, so
# every function of numbers gives the same numbers on a column of Decimals as
# on the float64 column of their values: exactly where the float's result is a
# short decimal (a sum, a remainder, a floored quotient), else to the float's
# own precision (a root, a logarithm). Whole-column forms and the row-by-row
# route (a formula with FACT, which has no whole-column form) alike.
QUARTERS = [1.5, None, -2.25, 0.0, -0.5, 10.0, 3.25, -3.0]


def quarter_kinds():
    floats = pd.Series([np.nan if v is None else v for v in QUARTERS], dtype="float64", name="x")
    money = pd.Series([None if v is None else decimal.Decimal(f"{v:.2f}") for v in QUARTERS], dtype=object, name="x")
    return {"float64": floats, "Decimal objects": money,
            "Arrow decimal128(10,2)": money.astype(pd.ArrowDtype(pa.decimal128(10, 2)))}


NUMBER_TYPES = {"Integer", "Decimal", "Integer, Decimal", "Integer, Decimal, Boolean", "Integer, Decimal, Text"}


def number_calls(W):
    for row in W.arr_fn:
        name, params = row[1], row[6]
        if name in EXEMPT or not params or params[0][1] not in NUMBER_TYPES:
            continue
        args = [COL] + [BY_TYPE[p[1]] if p[1] != "Any" else 3 for p in params[1:]]
        if params[0][0].startswith("*"):
            args = [COL, 0.5]
        call = formula_of(name, args, "x")
        yield pytest.param(call, id=call)
        yield pytest.param(f"IF(FACT(0) > 0, {call}, 0)", id=f"{call} by rows")
    for call in ["col[x] % 3", "col[x] % -2", "col[x] // 2", "col[x] // -0.5", "MOD(col[x] - 11, 3)",
                 "MOD(col[x], -3)", "QUOTIENT(col[x] - 11, 4)", "REMAINDER(col[x], -2)"]:
        yield pytest.param(call, id=call)
        yield pytest.param(f"IF(FACT(0) > 0, {call}, 0)", id=f"{call} by rows")


def same_number_of_decimal(got, want):
    """A result on Decimals (`got`) against the result on their floats; a
    failure against a failure (its message names a value as its kind writes it)."""
    if isinstance(got, tuple) or isinstance(want, tuple):
        return isinstance(got, tuple) and isinstance(want, tuple)
    if len(got) != len(want):
        return False
    for g, w in zip(got, want):
        if pd.isna(g) or pd.isna(w) or isinstance(w, (bool, np.bool_)) or not isinstance(w, (int, float, np.number)):
            if not (pd.isna(g) and pd.isna(w)) and g != w:
                return False
            continue
        w = float(w)
        if np.isinf(w):
            if float(g) != w:
                return False
        elif len(repr(abs(w)).replace(".", "").strip("0")) <= 12:  # a short decimal: exactly
            if decimal.Decimal(repr(w)) != decimal.Decimal(g if isinstance(g, decimal.Decimal) else repr(float(g))):
                return False
        elif not np.isclose(float(g), w, rtol=1e-12, atol=0.0):
            return False
    return True


@pytest.mark.parametrize("kind", ["Decimal objects", "Arrow decimal128(10,2)"])
@pytest.mark.parametrize("formula", list(number_calls(WrangleC2)))
def test_numbers_on_decimals_are_the_numbers_of_their_floats(engine, formula, kind):
    kinds = quarter_kinds()
    want = run_formula(engine, formula, kinds["float64"])
    got = run_formula(engine, formula, kinds[kind])
    assert same_number_of_decimal(got, want), f"got {show(got)} want {show(want)}"
    # and in decimal: a result with places that floats give as a short decimal is a Decimal
    if not isinstance(got, tuple):
        in_floats = [g for g, w in zip(got, want) if short_fraction(w) and not isinstance(g, decimal.Decimal)]
        assert not in_floats, f"got {show(got)}"


def short_fraction(v):
    """A float result that is no whole number, of at most 12 digits (a sum, a mean, a remainder of quarters)."""
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, (float, np.floating)) or not np.isfinite(v):
        return False
    return v != int(v) and len(repr(abs(float(v))).replace(".", "").strip("0")) <= 12


@pytest.mark.parametrize("formula", ["DATE(col[x] + 2020, 2, 3)", "IF(FACT(0) > 0, DATE(col[x] + 2020, 2, 3), 0)",
                                     "EDATE_D(DATE(col[x] + 2020, 2, 3), col[x] - col[x])"])
@pytest.mark.parametrize("kind", list(NUMBERS))
def test_date_of_whole_numbers_beside_a_blank_of_every_kind(engine, kind, formula):
    """Whole columns and row by row: the whole numbers as their ints, a blank as no date."""
    got = run_formula(engine, formula, NUMBERS[kind])
    want = [pd.Timestamp(f"{2020 + v}-02-03") if v is not None else pd.NaT for v in [3, None, 7, -2, 0, 4]]
    assert same_result(got, want), show(got)


# a year, month, hour or count that is not whole, in every kind that holds
# one (a blank beside it), and as a number of the formula: refused on every
# route (whole columns, row by row, the preview, Dask) with one error naming
# the function and the value; whole floats beside it are read as their ints
FRACTIONS = {
    "float64": pd.Series([2023.0, 2023.5, None], name="x"),
    "Float64": pd.Series([2023.0, 2023.5, None], dtype="Float64", name="x"),
    "arrow double": pd.Series([2023.0, 2023.5, None], dtype=pd.ArrowDtype(pa.float64()), name="x"),
    "Decimal objects": pd.Series([decimal.Decimal("2023.00"), decimal.Decimal("2023.5"), None], dtype=object, name="x"),
    "arrow decimal128": pd.Series([decimal.Decimal("2023.00"), decimal.Decimal("2023.5"), None],
                                  dtype=pd.ArrowDtype(pa.decimal128(8, 2)), name="x"),
}
FRACTION_CALLS = [
    ("DATE(col[x], 1, 2)", "DATE", "year", "2023.5"),
    ("DATE(2023, col[x] - 2022, 2)", "DATE", "month", "1.5"),
    ("DATE(2023, 1, col[x] - 2020)", "DATE", "day", "3.5"),
    ("TIME(col[x] - 2010, 0, 0)", "TIME", "hour", "13.5"),
    ("TIME(1, 2, col[x] - 2020)", "TIME", "second", "3.5"),
    ("EDATE_M(DATE(2023, 1, 2), col[x] - 2020)", "EDATE_M", "m", "3.5"),
    ("EDATE_Y(DATE(2023, 1, 2), col[x] - 2020)", "EDATE_Y", "y", "3.5"),
    ("EDATE_D(DATE(2023, 1, 2), col[x] - 2020)", "EDATE_D", "d", "3.5"),
    ("DATE(2023.5, 1, 2)", "DATE", "year", "2023.5"),
    ("TIME(1, 2.25, 3)", "TIME", "minute", "2.25"),
    ("EDATE_M(DATE(2023, 1, 2), 1.5)", "EDATE_M", "m", "1.5"),
]


@pytest.mark.parametrize("formula, function, param, value", FRACTION_CALLS)
@pytest.mark.parametrize("kind", list(FRACTIONS))
def test_a_number_that_is_not_whole_is_refused_by_date_functions_on_every_route(WC, engine, kind, formula, function,
                                                                                param, value):
    import dask
    import dask.dataframe as dd

    column = FRACTIONS[kind]
    df = pd.DataFrame({"x": column})
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: formula})
    got = {
        "columns": run_formula(engine, formula, column),
        "rows": run_formula(engine, f"IF(FACT(0) > 0, {formula}, 0)", column),
        "preview": outcome(lambda: WC.instant_eval(formula, df.copy(), 1)),
    }
    with dask.config.set({"scheduler": "synchronous", "dataframe.convert-string": False}):
        got["dask"] = outcome(lambda: list(engine.run_step(dd.from_pandas(df, npartitions=2), step)["n"].compute()))
    message = rf"Argument '{param}' has incorrect type \(expected int, got [\w.]+\); {function} takes whole numbers, not (\S+)"
    for route, result in got.items():
        assert isinstance(result, tuple) and result[0] == "TypeError", (route, result)
        named = re.fullmatch(message, result[1])
        # the value as its column holds it: 2023.50 where it has two places
        assert named and decimal.Decimal(named[1]) == decimal.Decimal(value), (route, result)


@pytest.mark.parametrize("kind", list(FRACTIONS))
def test_whole_years_beside_a_fraction_elsewhere_read_as_their_ints_row_by_row(engine, kind):
    column = FRACTIONS[kind].iloc[[0, 0]].reset_index(drop=True)  # 2023 twice, no blank
    for formula in ["DATE(col[x], 1, 2)", "IF(FACT(0) > 0, DATE(col[x], 1, 2), 0)"]:
        assert run_formula(engine, formula, column) == [pd.Timestamp("2023-01-02")] * 2, formula
