"""Number parsing, tests, random numbers and the index grid: VALUE, FLOAT, ISNUMBER, N, ISEVEN, ISODD,
REPLACE_EMPTY_NUM, DECIMAL, BASE, RAND, RANDBETWEEN and CREATE_INDICES."""
import math
import random

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
NAN = math.nan


@pytest.mark.parametrize("name", ["kvt_value", "kvt_float"])
def test_value_and_float(W, name):
    f = getattr(W, name)
    assert f("12.5") == 12.5 and f(" 7 ") == 7.0
    with pytest.raises(ValueError):
        f("1,000")
    with pytest.raises(TypeError, match="Argument 't' has incorrect type"):
        f(12)
    fast = getattr(W, name + "_fast")
    got = fast(E, 3, pd.Series([1, 2, 3], index=[5, 6, 7]))
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.tolist() == [1.0, 2.0, 3.0]
    assert fast(E, 2, pd.Series(["12.5", " 7 "])).tolist() == [12.5, 7.0]
    with pytest.raises(ValueError):
        fast(E, 1, pd.Series(["x"]))


@pytest.mark.parametrize(
    "value, expected",
    [("1,234.50", True), ("-1e5", True), ("1.2.3", True), ("--5", True), (3.5, True), (10, True),
     ("", False), ("e", False), ("12a", False), ("+5", False), (" 5", False), (None, False), (True, False),
     (NAN, False), (1e20, False)],
)
def test_isnumber(W, value, expected):
    assert W.kvt_isnumber(value) is expected


def test_isnumber_vectorised(W):
    got = W.kvt_isnumber_fast(E, 4, pd.Series(["1,234.50", "-1e5", "12a", ""]))
    assert got.dtype == bool and got.tolist() == [True, True, False, False]


@pytest.mark.parametrize(
    "value, expected",
    [(True, 1), (False, 0), ("12", 12), (3.0, 3), ("2.5", 2.5), (np.int64(4), 4),
     ("1900-01-31 00:00:00", 32), ("1900-01-31 18:30:00", 32), ("1900-01-01 00:00:00", 2),
     ("1899-12-30 00:00:00", 0), ("1900-01-31", None), ("abc", None), (None, None), (NAN, None), (math.inf, None)],
)
def test_n(W, value, expected):
    got = W.kvt_n(value)
    assert got == expected and type(got) is type(expected)


def test_iseven_and_isodd(W):
    assert (W.kvt_iseven(4), W.kvt_iseven(-3), W.kvt_isodd(-3), W.kvt_isodd(0)) == (True, False, True, False)
    assert W.kvt_iseven(np.int64(6)) is True
    for bad in (4.0, True, "4", None):
        with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
            W.kvt_iseven(bad)
    col = pd.Series([4.0, 3.0, NAN], index=[1, 2, 3], name="c")
    even, odd = W.kvt_iseven_fast(E, 3, col), W.kvt_isodd_fast(E, 3, col)
    assert even.tolist() == [True, False, False] and odd.tolist() == [False, True, True]
    assert list(even.index) == [1, 2, 3] and even.name == "c"
    assert W.kvt_iseven_fast(E, 1, 4) is True


def test_replace_empty_num(W, same):
    assert W.kvt_replace_empty_num(None, 5) == 5
    assert math.isnan(W.kvt_replace_empty_num(NAN, 5))
    with pytest.raises(TypeError, match="REPLACE_EMPTY_NUM works on numbers, but it was given the text 'x'"):
        W.kvt_replace_empty_num("x", 5)
    col = pd.Series([1.5, NAN, np.inf, -np.inf], index=[3, 4, 5, 6])
    for c in (col, col.to_numpy()):
        same(W.kvt_replace_empty_num_fast(E, 4, c, 5), np.nan_to_num(c, True, 5))
    assert W.kvt_replace_empty_num_fast(E, 4, col, 5).tolist()[:2] == [1.5, 5.0]
    same(W.kvt_replace_empty_num_fast(E, 2, pd.Series([1, 2]), 5), np.nan_to_num(pd.Series([1, 2]), True, 5))


@pytest.mark.parametrize("text, radix, expected", [("FF", 16, 255), ("ff", 16, 255), ("0x1F", 16, 31), ("101", 2, 5)])
def test_decimal(W, text, radix, expected):
    assert W.kvt_decimal(text, radix) == expected


@pytest.mark.parametrize("text, radix, error", [("1", 1, ValueError), ("12", 2, ValueError), (12, 10, TypeError),
                                                ("12", 10.0, TypeError)])
def test_decimal_errors(W, text, radix, error):
    with pytest.raises(error):
        W.kvt_decimal(text, radix)


@pytest.mark.parametrize("number, radix, expected", [(255, 16, "FF"), (5, 2, "101"), (0, 2, "0"), (-255, 16, "-FF")])
def test_base(W, number, radix, expected):
    assert W.kvt_base(number, radix) == expected


@pytest.mark.parametrize(
    "args, error, message",
    [((10, 8), NotImplementedError, "Only binary and hex (2 and 16) radix is supported"),
     ((10, 2, 4), NotImplementedError, "min_length is not supported"),
     ((10, 8, 4), NotImplementedError, "min_length is not supported"),
     ((10.0, 2), TypeError, "Argument 'number' has incorrect type (expected int, got float)")],
)
def test_base_errors(W, args, error, message):
    with pytest.raises(error) as e:
        W.kvt_base(*args)
    assert str(e.value) == message


def test_rand_and_randbetween(W):
    random.seed(7)
    values = [W.kvt_rand() for _ in range(200)]
    assert all(0 <= v < 1 for v in values) and len(set(values)) == 200
    between = [W.kvt_randbetween(1, 10) for _ in range(200)] + [W.kvt_randbetween(10, 1) for _ in range(50)]
    assert all(1 <= v <= 10 for v in between) and any(v != int(v) for v in between)
    random.seed(7)
    assert W.kvt_rand() == values[0]  # the interpreter's shared generator
    with pytest.raises(TypeError):
        W.kvt_randbetween("a", 2)


def test_create_indices(W):
    assert W.kvt_create_indices() == 0
    grid = W.kvt_create_indices_fast(E, 3)
    assert grid.shape == (3, 1) and grid.tolist() == [[0], [1], [2]] and grid.dtype.kind == "i"
    with pytest.raises(TypeError):
        W.kvt_create_indices(5)
    with pytest.raises(TypeError):
        W.kvt_create_indices_fast(E, 3, 5)


# Whole-number functions of rows beside a blank: the column's whole numbers
# (float64, as the view holds ints beside a blank) are the ints they are, and
# the blank row gives a blank; beside a column of texts too, whose rows hold
# the language's floats. Reference: Python's int, format and math.
BESIDE_A_BLANK = [
    ("BASE(col[x], 2)", lambda x, k: format(x, "b")),
    ("PERMUT(col[x], col[k])", lambda x, k: math.perm(x, k)),
    ("PERMUTATIONA(col[x], 2)", lambda x, k: x**2),
    ("RANK(col[x], col[k], col[x])", lambda x, k: 1),  # the blank row ranks nothing
]
BLANK_FRAMES = {
    "float64": lambda: pd.DataFrame({"x": [5.0, np.nan, 7.0], "k": [2, 2, 3]}),
    "Int64": lambda: pd.DataFrame({"x": pd.Series([5, None, 7], dtype="Int64"), "k": [2, 2, 3]}),
    "float64 beside texts": lambda: pd.DataFrame({"x": [5.0, np.nan, 7.0], "k": [2, 2, 3], "t": ["a", "b", "c"]}),
    "Int64 beside texts": lambda: pd.DataFrame({"x": pd.Series([5, None, 7], dtype="Int64"), "k": [2, 2, 3],
                                                "t": ["a", "b", "c"]}),
}


@pytest.mark.parametrize("frame", list(BLANK_FRAMES))
@pytest.mark.parametrize("formula, each", BESIDE_A_BLANK, ids=[f for f, _ in BESIDE_A_BLANK])
def test_whole_number_functions_of_rows_beside_a_blank(WC, formula_step, frame, formula, each):
    df = BLANK_FRAMES[frame]()
    want = [each(5, 2), None, each(7, 3)]
    got = list(WC().run_step(df.copy(), formula_step(formula))["n"])
    previewed = [WC().instant_eval(formula, df, i) for i in range(3)]
    for values in (got, previewed):
        assert pd.isna(values[1]) and [values[0], values[2]] == [want[0], want[2]], (values, want)
