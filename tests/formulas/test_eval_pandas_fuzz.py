"""Random formulas of arithmetic operators and text functions against pandas and
the interpreter, over columns of every kind a worksheet holds (numbers, texts in
each dtype, general objects mixing numbers, texts, bytes and lists), on the
whole-column and the row-by-row paths: the same values where both compute, and
the formula's own type error wherever a value is not a number."""
import math
import operator
import random
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

OPS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv, "//": operator.floordiv,
       "%": operator.mod}
TEXT_DTYPES = [object, "str", "string", pd.ArrowDtype(pa.string()), pd.ArrowDtype(pa.large_string())]
ROWS = 6


def frame(rng):
    texts = ["".join(rng.choice(list("abß"), size=int(rng.integers(1, 4)))) for _ in range(ROWS)]
    return pd.DataFrame({
        "i": rng.integers(1, 9, ROWS) * rng.choice([-1, 1], ROWS),
        "f": rng.choice([0.5, -2.25, 3.0, 7.5, np.nan], ROWS),
        "t": pd.Series(texts, dtype=object),
        "s": pd.Series(texts[::-1], dtype="string"),
        "a": pd.Series(texts, dtype=pd.ArrowDtype(pa.string())),
        "m": pd.Series([1, "2", 3.5, 4, 5, 6][:ROWS], dtype=object),
        "b": pd.Series([b"x"] * ROWS, dtype=object),
        "l": pd.Series([[1]] * ROWS, dtype=object),
    })


# what each operand holds: numbers, texts or something else
KINDS = {"i": "number", "f": "number", "2": "number", "1.5": "number", "t": "text", "s": "text", "a": "text",
         "'x'": "text", "m": "mixed", "b": "other", "l": "other"}


def operand(name):
    return name if name[0] in "0123456789'" else f"col[{name}]"


def value(df, name):
    return eval(name) if name[0] in "0123456789'" else df[name]  # noqa: S307 - the table's own constants


def cases(count, seed):
    rng = random.Random(seed)
    names = list(KINDS)
    return [(rng.choice(names), rng.choice(list(OPS)), rng.choice(names), rng.randrange(10**6))
            for _ in range(count)]


def plain(values):
    return [None if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)) else v for v in values]


@pytest.mark.parametrize("by_rows", [False, True], ids=["columns", "rows"])
@pytest.mark.parametrize("left, op, right, seed", cases(150, 61))
def test_operators_against_pandas(engine, formula_step, monkeypatch, left, op, right, seed, by_rows):
    if by_rows:
        monkeypatch.setattr(type(engine), "_all_f_has_fast", staticmethod(lambda f: False))
    df = frame(np.random.default_rng(seed))
    before = df.copy()
    formula = f"{operand(left)} {op} {operand(right)}"
    kinds = {KINDS[left], KINDS[right]}
    computes = kinds == {"number"} or (op == "+" and kinds == {"text"})
    if not computes:
        with pytest.raises(TypeError, match=r"^The operator .* works on numbers, but "):
            engine.run_step(df, formula_step(formula))
        pd.testing.assert_frame_equal(df, before)
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want = OPS[op](value(df, left), value(df, right))
        got = engine.run_step(df, formula_step(formula))["n"]
    want = [want] * ROWS if np.isscalar(want) else list(want)
    for g, w in zip(plain(got), plain(want)):
        if isinstance(w, str) or w is None:
            assert g == w, formula
        else:
            assert math.isclose(g, w, rel_tol=1e-12), formula


def texts(rng, n):
    return ["".join(rng.choice(list("xXßẞﬁéÉ- "), size=int(rng.integers(0, 5)))) for _ in range(n)]


@pytest.mark.parametrize("dtype", TEXT_DTYPES, ids=str)
@pytest.mark.parametrize("seed", range(4))
def test_text_functions_against_the_interpreter(engine, formula_step, dtype, seed):
    """SEARCH upper-cases as the text method does, CONCATENATE and its other names
    join a blank as the empty text, over every text dtype."""
    rng = np.random.default_rng(seed)
    n = 40
    a, b = texts(rng, n), texts(rng, n)
    blank_a, blank_b = rng.random(n) < 0.2, rng.random(n) < 0.2
    df = pd.DataFrame({"a": pd.Series([None if k else v for v, k in zip(a, blank_a)], dtype=dtype),
                       "b": pd.Series([None if k else v for v, k in zip(b, blank_b)], dtype=dtype)})
    sought = str(rng.choice(list("xßﬁé")))
    got = plain(engine.run_step(df, formula_step(f"SEARCH('{sought}', col[a])"))["n"])
    assert got == [None if k else v.upper().find(sought.upper()) + 1 for v, k in zip(a, blank_a)]
    for name in ("CONCATENATE", "TEXTJOIN2", "TEXTCONCAT"):
        got = engine.run_step(df, formula_step(f"{name}(col[a], '-', col[b])"))["n"].tolist()
        assert got == [("" if ka else va) + "-" + ("" if kb else vb)
                       for va, vb, ka, kb in zip(a, b, blank_a, blank_b)], name


@pytest.mark.parametrize("by_rows", [False, True], ids=["columns", "rows"])
@pytest.mark.parametrize("seed", range(6))
def test_int_of_texts_against_int(engine, formula_step, monkeypatch, seed, by_rows):
    if by_rows:
        monkeypatch.setattr(type(engine), "_all_f_has_fast", staticmethod(lambda f: False))
    rng = np.random.default_rng(seed)
    pool = ["12", "-7", " 3 ", "0", "1_000", "+4", "12.5", "x", "", "1e3"]
    values = list(rng.choice(pool, 5))
    df = pd.DataFrame({"t": pd.Series(values, dtype=object)})
    try:
        want = [int(v) for v in values]
    except ValueError:
        with pytest.raises(ValueError, match="invalid literal for int"):
            engine.run_step(df, formula_step("INT(col[t])"))
        return
    assert engine.run_step(df, formula_step("INT(col[t])"))["n"].tolist() == want
