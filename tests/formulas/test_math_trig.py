"""Trigonometric, hyperbolic and angle functions in both forms."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"

NUMPY_NAME = {
    "acos": "arccos", "asin": "arcsin", "atan": "arctan", "cos": "cos", "sin": "sin", "tan": "tan",
    "sinh": "sinh", "cosh": "cosh", "tanh": "tanh", "arcsinh": "arcsinh", "arccosh": "arccosh",
    "arctanh": "arctanh", "degrees": "degrees", "radians": "radians",
}


@pytest.mark.parametrize(
    "name, arg, expected",
    [
        ("acot", 0, 1.5707963267948966),
        ("acot", 1, 0.7853981633974483),
        ("acot", -1, 2.356194490192345),
        ("acot", math.inf, 0.0),
        ("acot", -math.inf, math.pi),
        ("tan", math.pi / 2, 1.633123935319537e16),
        ("degrees", math.pi, 180.0),
        ("radians", 180, 3.141592653589793),
        ("cos", 0, 1.0),
        ("arcsinh", 0, 0.0),
        ("arccosh", 1, 0.0),
        ("cot", math.pi / 4, 1 / math.tan(math.pi / 4)),
    ],
)
def test_scalar_values(W, name, arg, expected):
    got = getattr(W, "kvt_" + name)(arg)
    assert got == expected and type(got) is float


def test_scalar_cot_of_pi_is_large_not_an_error(W):
    assert W.kvt_cot(math.pi) < -1e15


@pytest.mark.parametrize(
    "name, arg, error",
    [
        ("cot", 0, ZeroDivisionError),
        ("acos", 2, ValueError),
        ("asin", -1.5, ValueError),
        ("arctanh", 1, ValueError),
        ("arccosh", 0.5, ValueError),
        ("sin", math.inf, ValueError),
        ("sinh", 1000, OverflowError),
        ("cos", "1", TypeError),
        ("tan", None, TypeError),
    ],
)
def test_scalar_errors(W, name, arg, error):
    with pytest.raises(error):
        getattr(W, "kvt_" + name)(arg)


def test_scalar_nan_gives_nan(W):
    assert all(math.isnan(getattr(W, "kvt_" + n)(math.nan)) for n in list(NUMPY_NAME) + ["cot", "acot"])


COL = pd.Series([0.0, 1.0, -1.0, 2.0, 0.5, np.nan, 30.0], index=list("abcdefg"), name="angle")


@pytest.mark.parametrize("name", sorted(NUMPY_NAME))
def test_vectorised_forms_are_numpys(W, same, name):
    f = getattr(W, f"kvt_{name}_fast")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        reference = getattr(np, NUMPY_NAME[name])(COL)
        same(f(E, 7, COL), reference)
        same(f("SPARK", 99, COL), reference)  # engine and row count play no part


def test_vectorised_cot_and_acot(W, same):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        same(W.kvt_cot_fast(E, 7, COL), 1 / np.tan(COL))
        cot = W.kvt_cot_fast(E, 2, pd.Series([0.0, 1.0]))
    # numpy's kernels and the math module are different libraries: equal within a few ulps only
    assert cot[0] == np.inf
    np.testing.assert_array_max_ulp(cot[1], 1 / math.tan(1), maxulp=4)
    same(W.kvt_acot_fast(E, 7, COL), np.pi / 2 - np.arctan(COL))
    acot = W.kvt_acot_fast(E, 3, pd.Series([0.0, 1.0, -1.0]))
    np.testing.assert_array_max_ulp(acot.to_numpy(), [W.kvt_acot(0), W.kvt_acot(1), W.kvt_acot(-1)], maxulp=4)


def test_vectorised_domain_errors_give_nan(W):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = W.kvt_acos_fast(E, 2, pd.Series([2.0, 0.5]))
    reference = np.arccos(np.array([0.5]))[0]  # numpy's own kernel, as the vectorised form uses it
    assert np.isnan(got[0]) and got[1] == reference
    np.testing.assert_array_max_ulp(got[1], math.acos(0.5), maxulp=4)
