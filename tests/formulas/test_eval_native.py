"""The native plan of whole-column formulas against the interpreter's path: random
formulas over the covered members and operators give the same values, dtype,
index, warnings and errors; the path each kind of formula takes; threads."""
import random
import warnings

import numpy as np
import pandas as pd
import pytest

import korvantacore.wrangle as wrangle_module

SEED = 4242
FORMULAS = 3000


def special_frame(rows, seed):
    rng = np.random.default_rng(seed)
    specials = [np.nan, np.inf, -np.inf, -0.0, 0.0, 1e308, -1e308, 5e-324, 1e-310, 0.5, -2.5, 1.0]
    f = rng.normal(0, 100, rows)
    mask = rng.random(rows) < 0.3
    f[mask] = rng.choice(specials, rows)[mask]
    g = rng.uniform(-3, 3, rows)
    g[:: max(1, rows // 5)] = np.nan
    i = rng.integers(-(2**62), 2**62, rows)
    mask = rng.random(rows) < 0.3
    i[mask] = rng.choice(np.array([0, 1, -1, 2**63 - 1, -(2**63)], dtype=np.int64), rows)[mask]
    return pd.DataFrame(
        {
            "f": f,
            "g": g,
            "i": i,
            "j": rng.integers(-5, 6, rows),
            "t": rng.random(rows) < 0.5,
            "u": rng.random(rows) < 0.3,
            "d": dates(rng, rows, "ns", nat=True),
            "e": dates(rng, rows, "us", nat=False),
        }
    )


def dates(rng, rows, unit, nat):
    """Dates of 1600 to 2400 with times of day (and NaT now and then)."""
    seconds = rng.integers(-11_676_096_000, 13_569_465_600, rows)
    values = (seconds * {"ns": 10**9, "us": 10**6}[unit]).astype(f"datetime64[{unit}]")
    if nat:
        values[rng.random(rows) < 0.2] = np.datetime64("NaT")
    return values


FULL = special_frame(48, 1)
FRAMES = {
    "default index": FULL,
    "after a filter": FULL[FULL["j"] > 0],
    "one row": special_frame(1, 2).set_axis([7]),
    "empty": FULL.iloc[:0],
}

NUM_FUNCTIONS = ["ABS", "SQRT", "LOG10", "LN", "EXP", "SIN", "COS", "ATAN", "CBRT", "SIGN", "FLOOR2", "CEILING2",
                 "FIX", "AROUND", "NEGATIVE", "DEGREES", "TANH"]
DATE_PARTS = ["YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "MILLISECOND", "DAY_OF_WEEK", "DAY_OF_YEAR",
              "WEEK_OF_YEAR", "DAYS_IN_MONTH"]
COMPARE_FUNCTIONS = ["IS_EQUAL", "IS_UNEQUAL", "IS_LT_OR_EQ", "IS_GT_OR_EQ", "IS_GREATER_THAN", "IS_LESS_THAN"]
CONSTANTS = ["0", "1", "3", "-2", "2.5", "-0.0", "1e300", "1e-310", "9007199254740993", "4611686018427387904"]


def number(r, depth):
    if depth <= 0 or r.random() < 0.2:
        return r.choice(["col[f]", "col[g]", "col[i]", "col[j]"] + CONSTANTS[: r.randint(1, len(CONSTANTS))])
    k = r.random()
    if k < 0.3:
        op = r.choice(["+", "-", "*", "/", "+", "*"] + (["//", "%", "**"] if r.random() < 0.3 else []))
        return f"({number(r, depth - 1)} {op} {number(r, depth - 1)})"
    if k < 0.35:
        return f"POWER({number(r, depth - 1)}, {number(r, depth - 1)})"
    if k < 0.45:
        return f"{r.choice(DATE_PARTS)}({r.choice(['col[d]', 'col[e]'])})"
    if k < 0.6:
        return f"{r.choice(NUM_FUNCTIONS)}({number(r, depth - 1)})"
    if k < 0.7:
        return f"ROUND({number(r, depth - 1)}, {r.choice([-3, -1, 0, 1, 2, 5, 17, 400])})"
    if k < 0.8:
        return f"-{number(r, depth - 1)}"
    if k < 0.9:
        return f"IF({truth(r, depth - 1)}, {number(r, depth - 1)}, {number(r, depth - 1)})"
    return f"({truth(r, depth - 1)} if {truth(r, depth - 1)} else {number(r, depth - 1)})"


def truth(r, depth):
    if depth <= 0 or r.random() < 0.15:
        return r.choice(["col[t]", "col[u]"])
    k = r.random()
    if k < 0.35:
        ops = [r.choice(["<", "<=", ">", ">=", "==", "!="]) for _ in range(r.choice([1, 1, 2]))]
        parts = [number(r, depth - 1) for _ in range(len(ops) + 1)]
        return "(" + parts[0] + "".join(f" {o} {p}" for o, p in zip(ops, parts[1:])) + ")"
    if k < 0.5:
        fn = r.choice(["AND", "OR", "XOR"])
        args = [r.choice([truth, number])(r, depth - 1) for _ in range(r.randint(2, 3))]
        return f"{fn}({', '.join(args)})"
    if k < 0.6:
        return f"NOT({r.choice([truth, number])(r, depth - 1)})"
    if k < 0.75:
        return f"({truth(r, depth - 1)} {r.choice(['&', '|', '^'])} {truth(r, depth - 1)})"
    if k < 0.85:
        return f"({truth(r, depth - 1)} {r.choice(['and', 'or'])} {truth(r, depth - 1)})"
    if k < 0.9:
        return f"{r.choice(['~', 'not '])}{truth(r, depth - 1)}"
    if k < 0.93:
        return f"{r.choice(['ISBLANK', 'ISEVEN', 'ISODD', 'ISNUMBER'])}({r.choice([number, truth])(r, depth - 1)})"
    if k < 0.95:
        return f"IS_LEAP_YEAR({r.choice(['col[d]', 'col[e]'])})"
    return f"{r.choice(COMPARE_FUNCTIONS)}({number(r, depth - 1)}, {number(r, depth - 1)})"


def formulas(count, seed):
    r = random.Random(seed)
    return [(number if r.random() < 0.6 else truth)(r, r.randint(1, 6)) for _ in range(count)]


def evaluate(engine, formula_step, df, formula):
    """(result column or exception, warnings, path) of one RUN_FORMULA step."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            out = engine.run_step(df.copy(), formula_step(formula))["n"]
        except Exception as e:  # compared with the other path's
            out = e
    # garbage of earlier tests (an unclosed socket) may be collected meanwhile: not the formula's
    kept = [(w.category, str(w.message)) for w in caught if not issubclass(w.category, ResourceWarning)]
    return out, kept, wrangle_module._last_formula_path()


def assert_same(got, expected):
    if isinstance(expected, Exception):
        assert type(got) is type(expected) and str(got) == str(expected), (got, expected)
        return
    assert isinstance(got, pd.Series), got
    assert got.dtype == expected.dtype, (got.dtype, expected.dtype)
    assert type(got.array) is type(expected.array)
    if hasattr(got.array, "__arrow_array__"):
        assert got.array.__arrow_array__().type == expected.array.__arrow_array__().type
    pd.testing.assert_index_equal(got.index, expected.index, exact=True)
    a, b = got.to_numpy(), expected.to_numpy()
    if a.dtype.kind == "f":
        assert np.array_equal(a.view(f"u{a.itemsize}"), b.view(f"u{b.itemsize}")), (a, b)
    elif a.dtype.kind == "O":  # None and NaN kept apart
        def cells(v):
            return [(type(x), "NA" if x is pd.NA else "NaN" if x != x else x) for x in v]

        assert cells(a) == cells(b), (a, b)
    else:
        assert np.array_equal(a, b), (a, b)


def both_paths(engine, formula_step, monkeypatch, df, formula):
    native = evaluate(engine, formula_step, df, formula)
    monkeypatch.setenv("KVT_FORMULA_NATIVE", "0")
    try:
        interpreted = evaluate(engine, formula_step, df, formula)
    finally:
        monkeypatch.delenv("KVT_FORMULA_NATIVE")
    assert interpreted[2] != "plan"
    assert_same(native[0], interpreted[0])
    assert native[1] == interpreted[1], (native[1], interpreted[1])
    return native[2]


def test_random_formulas_give_what_the_interpreter_gives(engine, formula_step, monkeypatch):
    paths = []
    names = list(FRAMES)
    for k, formula in enumerate(formulas(FORMULAS, SEED)):
        df = FRAMES[names[k % len(names)]]
        try:
            paths.append(both_paths(engine, formula_step, monkeypatch, df, formula))
        except AssertionError as e:
            raise AssertionError(f"{formula!r} over the frame {names[k % len(names)]!r}: {e}") from e
    # the generator must keep reaching the plan, or this test compares nothing
    assert paths.count("plan") > len(paths) // 4


NUMERIC = {name: df[["f", "g", "i", "j"]] for name, df in FRAMES.items()}
# a truth-value column makes the rows' values the interpreter's own floats and ints
WITH_TRUTH = {name: df[["f", "g", "i", "t"]] for name, df in FRAMES.items()}


def row_number(r, depth):
    """A row formula: FACT has no vectorised form, so each row is evaluated on its own."""
    if depth <= 0 or r.random() < 0.2:
        return r.choice(["col[f]", "col[g]", "col[i]", "col[j]", "FACT(3)", "FACT(0)", "2.5", "-1", "1e300"])
    k = r.random()
    if k < 0.4:
        return f"({row_number(r, depth - 1)} {r.choice(['+', '-', '*', '/'])} {row_number(r, depth - 1)})"
    if k < 0.6:
        return f"{r.choice(['ABS', 'SQRT', 'ABS', 'SQRT', 'SIGN', 'LN'])}({row_number(r, depth - 1)})"
    if k < 0.8:
        return f"ROUND({row_number(r, depth - 1)}, {r.choice([-2, 0, 1, 2, 9, 400, 401])})"
    if k < 0.9:
        return f"-{row_number(r, depth - 1)}"
    return f"IF({row_number(r, depth - 1)} > 0, {row_number(r, depth - 1)}, FACT(4))"


@pytest.mark.parametrize("frames", [NUMERIC, WITH_TRUTH], ids=["numbers", "with truth values"])
def test_random_row_formulas_give_what_the_interpreter_gives(engine, formula_step, monkeypatch, frames):
    r, paths, names = random.Random(SEED + 1), [], list(frames)
    for k in range(800):
        formula = f"{row_number(r, r.randint(1, 5))} + FACT(2)"
        df = frames[names[k % len(names)]]
        try:
            paths.append(both_paths(engine, formula_step, monkeypatch, df, formula))
        except AssertionError as e:
            raise AssertionError(f"{formula!r} over the frame {names[k % len(names)]!r}: {e}") from e
    assert paths.count("row plan") > len(paths) // 16  # the rest raise flags or use refused members


TEXTS = ["  ada lovelace ", "GRACE hopper", "\x1c\x0bx y\t", "", "   ", "éCOLE  normale", " ǆemal", "straße ", "ﬁne",
         "1st place", "\u2003wide\u2003", "ΣΟΦΙΑ ΟΔΟΣ", "İstanbul", None, np.nan]
TEXT_DTYPES = [object, "str", "string[pyarrow]", "string[python]"]


def random_texts(count, seed):
    """Texts of ASCII letters and white space with, now and then, letters whose
    case mapping grows, titlecase and capital sigma, and missing values."""
    r = random.Random(seed)
    letters = "abcXYZ  \t\x1c" * 4 + "éßǆΣİﬁ\u2003\xa0"
    return [None if r.random() < 0.1 else "".join(r.choice(letters) for _ in range(r.randint(0, 9)))
            for _ in range(count)]


def text_formulas(count, seed):
    r = random.Random(seed)
    out = []
    for _ in range(count):
        formula = "col[s]"
        for _ in range(r.randint(1, 4)):
            formula = f"{r.choice(['TRIM', 'UPPER', 'LOWER', 'PROPER'])}({formula})"
        out.append(formula)
    return out


@pytest.mark.parametrize("dtype", TEXT_DTYPES)
@pytest.mark.parametrize("index", [None, [5, 3, 9, 1, 0, 2, 8, 7, 6, 4, 11, 10, 12, 14, 13]])
def test_text_chains_give_what_the_interpreter_gives(engine, formula_step, monkeypatch, index, dtype):
    df = pd.DataFrame({"s": pd.Series(TEXTS, dtype=dtype, index=index)})
    for formula in text_formulas(60, SEED + 2):
        assert both_paths(engine, formula_step, monkeypatch, df, formula) == "plan", formula


@pytest.mark.parametrize("dtype", ["str", "string[pyarrow]"])
def test_text_chains_over_arrow_chunks(engine, formula_step, monkeypatch, dtype):
    # several chunks, a slice starting inside a validity byte, a filter's take
    texts = pd.Series(random_texts(300, SEED + 3), dtype=dtype)
    chunked = pd.concat([texts.iloc[:97], texts.iloc[97:211], texts.iloc[211:]])
    frames = {"chunks": chunked, "slice": texts.iloc[13:250], "filter": texts[texts.str.len() > 2]}
    for name, column in frames.items():
        df = pd.DataFrame({"s": column})
        for formula in text_formulas(30, SEED + 4):
            try:
                assert both_paths(engine, formula_step, monkeypatch, df, formula) == "plan"
            except AssertionError as e:
                raise AssertionError(f"{formula!r} over {name}: {e}") from e


@pytest.mark.parametrize(
    "column, path",
    [
        (pd.Series(["a ", " b", None], dtype=object), "plan"),
        (pd.Series(["a ", " b", None], dtype="str"), "plan"),
        (pd.Series(["a ", 3, None], dtype=object), "columns"),  # a number among the texts
        (pd.Series([1, 2, 3]), None),  # no texts: the members' own error
    ],
)
def test_text_chain_path(engine, formula_step, monkeypatch, column, path):
    taken = both_paths(engine, formula_step, monkeypatch, pd.DataFrame({"s": column}), "PROPER(TRIM(col[s]))")
    if path:
        assert taken == path


# Formulas that once differed, kept as they were found.
@pytest.mark.parametrize(
    "formula",
    [
        "IF(col[t], 1, 0)",
        "IF(col[t], col[t], 2)",
        "col[i] * 4611686018427387904",
        "col[i] < 9007199254740993",
        "ABS(col[i]) - col[j]",
        "ROUND(col[i], 2) + ROUND(col[f], 400)",
        "NOT(col[f]) | (col[g] != col[g])",
        "AND(col[f], col[j], col[t])",
        "-col[i] + col[j] * -0.0",
        "SQRT(col[j]) + LN(col[i])",
        "MONTH(col[e]) + 2147483648",  # past int32: numpy's own error
        "MONTH(col[e]) * 2147483647 - -DAY(col[e]) / 2 + (2 - MONTH(col[e]))",  # int32 wraps
        "ISNUMBER(col[f] * 1e15)",
    ],
)
@pytest.mark.parametrize("frame", list(FRAMES))
def test_kept_formulas(engine, formula_step, monkeypatch, formula, frame):
    both_paths(engine, formula_step, monkeypatch, FRAMES[frame], formula)


@pytest.mark.parametrize(
    "formula, path",
    [
        ("ROUND(SQRT(ABS(col[f])) * col[g] + LOG10(col[j] + 10), 2)", "plan"),
        ("IF(col[f] > 1 and col[t], col[f], 0.5)", "plan"),
        ("IF(col[f] > 1 and col[t], col[i], 0.5)", "columns"),  # ids past 2**53 beside floats: kept exactly
        ("NOT(col[g] < col[f] < 3) ^ col[u]", "plan"),
        ("EXP(col[g]) / COS(col[j])", "plan"),
        ("IS_EQUAL(col[j], 2) | col[t]", "plan"),
        ("col[g] ** 2", "plan"),
        ("POWER(ABS(col[g]) + 1, col[g]) + col[g] // 0.5 - col[g] % 3", "plan"),
        ("SIGN(col[i]) + FLOOR2(col[j]) + CEILING2(col[i] // 2)", "plan"),
        ("SIGN(col[i]) + CEILING2(col[i])", "columns"),  # past int64: the language's exact integers
        ("col[i] - col[j]", "columns"),
        ("-col[i]", "columns"),
        ("ISBLANK(col[g]) | ISEVEN(col[j]) | ISODD(col[g] * 2)", "plan"),
        ("ISNUMBER(col[g]) | ISNUMBER(col[i] // 2 - col[j]) | ISNUMBER(col[t])", "plan"),  # the numbers' texts
        ("MONTH(col[e])", "plan"),  # int32
        ("YEAR(col[d]) * 2 + WEEK_OF_YEAR(col[e])", "columns"),  # col[d] holds NaT: its years are nullable ints
        ("YEAR(col[e]) * 2 + WEEK_OF_YEAR(col[e])", "plan"),
        ("IS_LEAP_YEAR(col[e]) & (DAY(col[e]) > 15)", "plan"),
        ("MONTH(col[e]) * 3 - DAY(col[e]) + -MONTH(col[e])", "plan"),  # int32, wrapping as numpy's
        ("MONTH(col[e]) // 2", "columns"),
        ("col[j] ** 2 + col[j] // 2 - col[j] % -3", "plan"),
        ("col[j] // col[j]", "columns"),  # a division by zero: pandas' floats
        ("col[j] % (col[j] - col[j])", "columns"),
        ("col[j] ** -1", "columns"),  # a negative exponent: POWER's floats
        ("col[i] ** 3", "columns"),  # past int64: POWER's floats
        ("col[s] + 1", "plan"),  # an object column of numbers, read as float64
        ("col[k] + 1", "plan"),  # a nullable integer column, read as int64
        ("1 + 2", "columns"),  # no column read
        ("FACT(3) + col[f]", "rows"),  # bool and object columns: the value matrix holds objects
    ],
)
def test_path_taken(engine, formula_step, formula, path):
    df = FULL.assign(s=pd.Series([1.5] * len(FULL), dtype=object), k=pd.array(range(len(FULL)), dtype="Int64"))
    engine.run_step(df, formula_step(formula))
    assert wrangle_module._last_formula_path() == path


@pytest.mark.parametrize(
    "formula",
    [
        "MONTH(col[e]) + DAY(col[e])",  # a NaT in the last rows only: the years' nullable ints
        "YEAR(col[e]) * 2",
        "col[i] * 0.5 + col[f]",  # an id past 2**53 in the last rows only: kept exactly
        "IF(col[f] > 0, col[i], 0.5)",
    ],
)
def test_a_value_the_plan_cannot_take_late_in_a_long_column(engine, formula_step, monkeypatch, formula):
    # the plan runs block by block: what stops it may sit past its first blocks
    rows = 3 * 2048 + 5
    rng = np.random.default_rng(9)
    e = dates(rng, rows, "us", nat=False)
    e[-2] = np.datetime64("NaT")
    i = rng.integers(-(2**40), 2**40, rows)
    i[-3] = 2**53 + 1
    df = pd.DataFrame({"f": rng.normal(0, 1, rows), "i": i, "e": e})
    assert both_paths(engine, formula_step, monkeypatch, df, formula) == "columns"


@pytest.mark.parametrize(
    "formula, path, path_with_truth",
    [
        ("ROUND(SQRT(ABS(col[f])) * col[g], 2) + FACT(3)", "row plan", "rows"),  # round of the interpreter's float
        ("FACT(3) + col[g] / (ABS(col[g]) + 1) - 2.5 * -col[g]", "row plan", "row plan"),
        ("FACT(3) + col[j] / (ABS(col[j]) + 1)", "row plan", "rows"),
        # ids past 2**53: the interpreter divides the ints themselves, not their float64
        ("FACT(3) + col[i] / (ABS(col[j]) + 1)", "rows", "rows"),
        ("ROUND(SQRT(ABS(col[f])), 2) + FACT(3)", "rows", "rows"),
        ("FACT(3) + MOD(col[i], 2)", "rows", "rows"),
        ("FACT(3) + col[f] / 0", "rows", "rows"),  # a zero divisor: flags, or the interpreter's error
        ("FACT(3) + SQRT(ABS(col[f])) / (col[g] - col[g])", "rows", "rows"),
    ],
)
@pytest.mark.parametrize("truth", [False, True], ids=["numbers", "with truth values"])
def test_row_path_taken(engine, formula_step, monkeypatch, formula, path, path_with_truth, truth):
    df = NUMERIC["default index"].assign(t=FULL["t"]) if truth else NUMERIC["default index"]
    assert both_paths(engine, formula_step, monkeypatch, df, formula) == (path_with_truth if truth else path)


def test_the_interpreters_float_divided_by_zero_raises_even_for_nan_and_infinity(engine, formula_step, monkeypatch):
    formula = "FACT(3) + SQRT(ABS(col[x])) / 0"  # math.sqrt gives the interpreter's float
    df = pd.DataFrame({"x": [np.nan, np.inf, np.nan]}, index=[2, 0, 1])
    with pytest.raises(ZeroDivisionError):
        engine.run_step(df.copy(), formula_step(formula))
    both_paths(engine, formula_step, monkeypatch, df, formula)


def test_the_path_is_logged(engine, formula_step):
    import logging

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())

    seen, log, handler = [], logging.getLogger("korvanta.core"), Keep()
    level = log.level
    log.setLevel(logging.DEBUG)  # clears the logger's cache of enabled levels
    log.addHandler(handler)
    try:
        engine.run_step(FULL.copy(), formula_step("col[f] + 1"))
    finally:
        log.removeHandler(handler)
        log.setLevel(level)
    assert "Formula 'col[f] + 1' evaluated by path plan" in seen


INTEGERS = pd.DataFrame(
    {
        "x": [7, -7, 7, -7, 0, -(2**63), -(2**63), 2**63 - 1, 3, -2, 1, 5],
        "y": [2, 2, -2, -2, 3, -1, 2, -1, 40, 63, -1, 1],
        "p": [0, 1, 2, 3, 0, 1, 1, 1, 39, 62, 5, 27],
    },
    index=[9, 3, 4, 0, 1, 2, 5, 6, 7, 8, 10, 11],
)


@pytest.mark.parametrize(
    "formula, path",
    [
        ("col[x] // col[y]", "columns"),  # the one quotient past int64
        ("col[x] // col[y] + col[x] % col[y]", "columns"),
        ("col[y] // col[x]", "columns"),  # a division by zero
        ("col[x] % col[y]", "plan"),  # the remainder takes the divisor's sign
        ("col[y] // col[p]", "columns"),
        ("col[y] // (col[p] + 1) - col[y] % (col[p] + 1) * -5", "plan"),
        ("col[y] ** col[p]", "columns"),  # 2 ** 62 fits, 3 ** 39 does not
        ("col[y] ** col[p] % 1000", "columns"),
        ("POWER(col[y] % 3, col[p]) + 2 ** col[p]", "plan"),
        ("col[p] ** 2 + POWER(col[y], 2)", "plan"),
    ],
)
@pytest.mark.parametrize("rows", [slice(None), slice(0, 5), slice(5, 12)])
def test_integer_division_remainder_and_power(engine, formula_step, monkeypatch, formula, path, rows):
    df = INTEGERS.iloc[rows]
    taken = both_paths(engine, formula_step, monkeypatch, df, formula)
    if rows == slice(None):
        assert taken == path


def test_int32_with_a_written_integer_over_a_million_rows_keeps_pandas_rules(engine, formula_step, monkeypatch):
    # pandas' numexpr gives int64 here, where smaller frames keep int32
    df = pd.DataFrame({"e": dates(np.random.default_rng(5), 1_000_001, "us", nat=False)})
    assert both_paths(engine, formula_step, monkeypatch, df, "MONTH(col[e]) * 300000000") == "columns"
    assert both_paths(engine, formula_step, monkeypatch, df, "MONTH(col[e]) * MONTH(col[e]) + 1.5") == "plan"


def held_ints_frame(rows, seed):
    """int64 within 2**53 (its bounds, the halves' edges at 2**31 and 2**32,
    then any), beside floats of every kind, some equal to them."""
    rng = np.random.default_rng(seed)
    edges = [2**53, -(2**53), 2**53 - 1, 1 - 2**53, 2**32, -(2**32), 2**32 - 1, 2**31, -(2**31) - 1, -1, 0, 1]
    x = np.concatenate([edges, rng.integers(-(2**53), 2**53 + 1, max(0, rows - len(edges)))])[:rows].astype(np.int64)
    y = rng.normal(0, 2.0**40, rows)
    y[::3] = x[::3]
    y[1::7] = rng.choice([np.nan, np.inf, -np.inf, -0.0, 0.0, 2.0**53, -(2.0**53), 0.5], len(y[1::7]))
    return pd.DataFrame({"x": x, "y": y})


@pytest.mark.parametrize(
    "formula",
    ["col[x] + 0.5", "col[x] * 1.0 - col[y]", "col[y] / (col[x] + 0.25)", "col[x] > col[y]", "col[x] >= col[y]",
     "col[y] < col[x]", "col[x] <= col[y]", "col[x] == col[y]", "col[x] != col[y]"],
)
@pytest.mark.parametrize("rows", [103, 5], ids=["lanes and a tail", "a few rows"])
def test_int64_within_float64_beside_floats(engine, formula_step, monkeypatch, formula, rows):
    """int64 read as float64 (each as numpy casts it) beside floats, computed
    and compared by the plan as numpy does, NaN and infinities included."""
    assert both_paths(engine, formula_step, monkeypatch, held_ints_frame(rows, rows), formula) == "plan"


@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("formula", ["col[x] > col[y]", "col[x] + 0.5", "col[y] - col[x] * 2"])
def test_an_id_past_float64_in_the_last_row_leaves_the_plan(engine, formula_step, monkeypatch, threads, formula):
    """A long int64 column read as float64 beside floats, whose one id past
    2**53 is its last row (a block of the plan's last thread): the exact path
    computes every row, as it does without the plan."""
    rows = 200_000
    x = np.arange(rows, dtype=np.int64)
    x[-1] = 2**53 + 1
    y = np.random.default_rng(8).random(rows)
    y[-1] = 2.0**53
    monkeypatch.setenv("KVT_FORMULA_THREADS", threads)
    assert both_paths(engine, formula_step, monkeypatch, pd.DataFrame({"x": x, "y": y}), formula) == "columns"


def test_flags_fall_back_to_the_interpreter_with_its_warnings(engine, formula_step, monkeypatch):
    df = pd.DataFrame({"x": [-1.0, 4.0, 0.0]}, index=[3, 1, 2])
    assert both_paths(engine, formula_step, monkeypatch, df, "SQRT(col[x]) + LOG10(col[x])") == "columns"


BIG = special_frame(200_000, 3)


@pytest.mark.parametrize(
    "formula",
    [
        "ROUND(SQRT(ABS(col[f])) * col[g] + LOG10(ABS(col[j]) + 1), 2)",
        "IF(col[t] & (col[g] > 0), col[i] // 2 - col[j], col[j] * 3)",
        "XOR(col[f] > col[g], col[u], NOT(col[j]))",
        "YEAR(col[e]) * 12 + DAY_OF_YEAR(col[e]) + POWER(ABS(col[g]) + 1, 0.5)",
    ],
)
def test_the_same_result_on_one_thread_and_many(engine, formula_step, monkeypatch, formula):
    results = []
    for threads in ["1", "3", "16"]:
        monkeypatch.setenv("KVT_FORMULA_THREADS", threads)
        for _ in range(3):  # repeated: a race would show as a difference
            results.append(engine.run_step(BIG.copy(), formula_step(formula))["n"])
            assert wrangle_module._last_formula_path() == "plan"
    for r in results[1:]:
        assert_same(r, results[0])
    monkeypatch.delenv("KVT_FORMULA_THREADS")
    assert_same(results[0], evaluate_interpreted(engine, formula_step, monkeypatch, BIG, formula))


def evaluate_interpreted(engine, formula_step, monkeypatch, df, formula):
    monkeypatch.setenv("KVT_FORMULA_NATIVE", "0")
    try:
        return engine.run_step(df.copy(), formula_step(formula))["n"]
    finally:
        monkeypatch.delenv("KVT_FORMULA_NATIVE")


@pytest.mark.parametrize("value, expected", [("3", 3), ("1", 1), ("0", None), ("x", None), ("-2", None)])
def test_thread_count_setting(monkeypatch, value, expected):
    import os

    from korvantacore.wrangle2 import _formula_threads

    monkeypatch.setenv("KVT_FORMULA_THREADS", value)
    assert _formula_threads() == (expected or len(os.sched_getaffinity(0)))
