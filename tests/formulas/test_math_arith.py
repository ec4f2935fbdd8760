"""Arithmetic of two operands: ADD, SUBTRACT, MULTIPLY, DIVIDE, REMAINDER, MOD, QUOTIENT, GCD, LCM, HYPOT,
HEAVISIDE in both forms."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"


@pytest.mark.parametrize(
    "name, a, b, expected",
    [
        ("add", 2, 3, 5),
        ("subtract", 2.5, 1, 1.5),
        ("divide", 7, 2, 3.5),
        ("divide", 4, 2, 2.0),
        ("quotient", -7, 2, -4),
        ("quotient", 7, 2, 3),
        ("mod", -7, 3, 2),
        ("mod", 7, -3, -2),
        ("remainder", -7, 3, 2),
        ("remainder", 7, -3, -2),
        ("gcd", 12, 18, 6),
        ("gcd", -12, 18, 6),
        ("gcd", 0, 0, 0),
        ("lcm", 4, 6, 12),
        ("lcm", -4, 6, 12),
        ("lcm", 0, 6, 0),
        ("hypot", 3, 4, 5.0),
        ("heaviside", -2, 0.5, 0),
        ("heaviside", 0, 0.5, 0.5),
        ("heaviside", 3, 0.5, 1),
    ],
)
def test_scalar_values(W, name, a, b, expected):
    got = getattr(W, "kvt_" + name)(a, b)
    assert got == expected and type(got) is type(expected)


def test_scalar_heaviside_of_nan_is_nan_like_the_vectorised_form(W):
    assert math.isnan(W.kvt_heaviside(math.nan, 0.5))
    assert math.isnan(W.kvt_heaviside_fast(E, 1, math.nan, 0.5))


@pytest.mark.parametrize(
    "name, a, b, error",
    [
        ("divide", 1, 0, ZeroDivisionError),
        ("remainder", 1, 0, ZeroDivisionError),
        ("mod", 1.5, 0, ZeroDivisionError),
        ("quotient", 1, 0, ZeroDivisionError),
        ("add", 1, None, TypeError),
        ("add", 1, "a", TypeError),
        ("heaviside", None, 1, TypeError),
        ("hypot", "3", 4, TypeError),
    ],
)
def test_scalar_errors(W, name, a, b, error):
    with pytest.raises(error):
        getattr(W, "kvt_" + name)(a, b)


@pytest.mark.parametrize("a, b, bad", [(12.0, 18, "n1"), (12, True, "n2"), (None, 1, "n1"), (12, 18.0, "n2")])
def test_scalar_gcd_and_lcm_need_integers(W, a, b, bad):
    for name in ("kvt_gcd", "kvt_lcm"):
        with pytest.raises(TypeError, match=f"Argument '{bad}' has incorrect type"):
            getattr(W, name)(a, b)


def test_numpy_scalars_from_rows_follow_numpy(W):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert W.kvt_divide(np.float64(1.0), 0) == np.inf
    assert W.kvt_gcd(np.int64(12), np.int64(18)) == 6


IDX = [4, 2, 9, 7]
A = pd.Series([-7.0, 7.0, 0.0, np.nan], index=IDX, name="a")
B = pd.Series([3.0, -3.0, 0.0, 2.0], index=IDX, name="b")
I1 = pd.Series([-7, 7, 12, 0], index=IDX, name="i")
I2 = pd.Series([3, -3, 18, 6], index=IDX, name="j")

TWO = {
    "add": ("add", "float"), "subtract": ("subtract", "float"), "multiply": ("multiply", "float"),
    "divide": ("divide", "float"), "remainder": ("remainder", "float"), "hypot": ("hypot", "float"),
    "heaviside": ("heaviside", "float"), "gcd": ("gcd", "int"), "lcm": ("lcm", "int"),
}


@pytest.mark.parametrize("name", sorted(TWO))
@pytest.mark.parametrize(
    "a, b",
    [(I1, I2), (I1, 2), (3, I2), (I1, I2.to_numpy()), (I1.to_numpy(), I2.to_numpy())],
    ids=["int-cols", "col-literal", "literal-col", "col-array", "arrays"],
)
def test_vectorised_integer_operands(W, same, name, a, b):
    fn, dtype = TWO[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        same(getattr(W, f"kvt_{name}_fast")(E, 4, a, b), getattr(np, fn)(a, b, dtype=dtype))


@pytest.mark.parametrize("name", ["add", "subtract", "multiply", "divide", "remainder", "hypot", "heaviside"])
@pytest.mark.parametrize("a, b", [(A, B), (A, 2.5), (-1.5, B), (A, I2), (A, B.rename("a"))],
                         ids=["cols", "col-literal", "literal-col", "float-int", "same-name"])
def test_vectorised_float_operands(W, same, name, a, b):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        same(getattr(W, f"kvt_{name}_fast")(E, 4, a, b), getattr(np, name)(a, b, dtype="float"))


def test_vectorised_values(W):
    assert W.kvt_add_fast(E, 1, 2, 3) == 5.0 and isinstance(W.kvt_add_fast(E, 1, 2, 3), np.float64)
    assert W.kvt_divide_fast(E, 2, pd.Series([7, 4]), pd.Series([2, 2])).tolist() == [3.5, 2.0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        div = W.kvt_divide_fast(E, 3, pd.Series([1.0, 0.0, 6.0]), pd.Series([0.0, 0.0, 3.0]))
    assert div[0] == np.inf and np.isnan(div[1]) and div[2] == 2.0
    assert W.kvt_quotient_fast(E, 1, -7, 2) == -4 and W.kvt_quotient_fast(E, 1, 7, 2) == 3
    assert W.kvt_remainder_fast(E, 2, pd.Series([-7, 7]), pd.Series([3, -3])).tolist() == [2.0, -2.0]
    mod = W.kvt_mod_fast(E, 2, pd.Series([-7, 7]), 3)
    assert mod.dtype == np.int64 and mod.tolist() == [2, 1]
    assert W.kvt_hypot_fast(E, 1, 3, 4) == 5.0
    heav = W.kvt_heaviside_fast(E, 4, pd.Series([-2.0, 0.0, 3.0, np.nan]), 0.5)
    assert heav.tolist()[:3] == [0.0, 0.5, 1.0] and np.isnan(heav[3])
    plus_one = W.kvt_add_fast(E, 4, A, 1)
    assert list(plus_one.index) == IDX and plus_one.name == "a"


def test_vectorised_refusals(W):
    with pytest.raises(TypeError):
        W.kvt_gcd_fast(E, 2, pd.Series([12.0, 4.0]), pd.Series([18.0, 6.0]))
    with pytest.raises(TypeError):
        W.kvt_add_fast(E, 2, pd.Series(["a", "b"]), pd.Series(["c", "d"]))


@pytest.mark.parametrize("name", ["mod", "quotient"])
def test_mod_and_quotient_keep_the_operand_types(W, same, name):
    reference = {"mod": lambda c, d: np.mod(c, d), "quotient": lambda c, d: np.divmod(c, d)[0]}[name]
    for col, d in [(I1, 2), (A, 2.5), (I1, I2), (A.to_numpy(), 3)]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            same(getattr(W, f"kvt_{name}_fast")(E, 4, col, d), reference(col, d))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda W: W.kvt_round("1.50", 2), "ROUND works on numbers, but it was given the text '1.50'"),
        (lambda W: W.kvt_multiply("a", 3), "MULTIPLY works on numbers, but it was given the text 'a'"),
        (lambda W: W.kvt_add("a", "b"), "ADD works on numbers, but it was given the text 'a'"),
        (lambda W: W.kvt_product(2, "ab"), "PRODUCT works on numbers, but it was given the text 'ab'"),
        (lambda W: W.kvt_heaviside(0, "text"), "HEAVISIDE works on numbers, but it was given the text 'text'"),
        (lambda W: W.kvt_negative("ab"), "NEGATIVE works on numbers, but it was given the text 'ab'"),
        (lambda W: W.kvt_round(2.5, 0, _kvt_labels=(None, None)) and W.kvt_round("2.5", 0, _kvt_labels=("amt", None)),
         "ROUND works on numbers, but column 'amt' holds texts"),
        (lambda W: W.kvt_round_fast(E, 2, pd.Series(["1.5", "2"], name="amt"), 2),
         "ROUND works on numbers, but column 'amt' holds texts"),
        (lambda W: W.kvt_sqrt_fast(E, 2, pd.Series(["4", None], dtype="string", name="amt")),
         "SQRT works on numbers, but column 'amt' holds texts"),
        (lambda W: W.kvt_abs_fast(E, 2, pd.Series([1, "x"], dtype=object, name="mix")),
         "ABS works on numbers, but column 'mix' holds texts"),
    ],
    ids=["round", "multiply", "add", "product", "heaviside", "negative", "row-label", "round-column", "sqrt-string",
         "abs-mixed"],
)
def test_number_functions_refuse_texts(W, call, message):
    with pytest.raises(TypeError) as e:
        call(W)
    assert str(e.value) == message


def test_texts_of_numbers_are_still_read_as_numbers(W):
    assert W.kvt_int("12") == 12 and W.kvt_ceiling("2.341", 0.01) == 2.35
    assert W.kvt_abs_fast(E, 2, pd.Series([-1.5, None], name="n")).tolist()[0] == 1.5
