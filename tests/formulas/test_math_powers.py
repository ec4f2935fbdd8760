"""EXP, LN, LOG, LOG2, LOG10, SQRT, CBRT, SQRTPI, SQUARE, POWER and PI in both forms."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

E = "PANDAS"


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("kvt_log", (1000,), 2.9999999999999996),  # two natural logarithms divided
        ("kvt_log10", (1000,), 3.0),
        ("kvt_log", (8, 2), 3.0),
        ("kvt_ln", (1,), 0.0),
        ("kvt_exp", (0,), 1.0),
        ("kvt_log2", (8,), 3.0),
        ("kvt_sqrt", (2.25,), 1.5),
        ("kvt_cbrt", (-8,), -2.0),
        ("kvt_cbrt", (64,), 4.0),  # exact for perfect cubes, as the vectorised form
        ("kvt_cbrt", (0,), 0.0),
        ("kvt_sqrtpi", (1,), 1.7724538509055159),
        ("kvt_square", (3,), 9),
        ("kvt_square", (2.5,), 6.25),
        ("kvt_power", (2, -1), 0.5),
        ("kvt_power", (2, 100), 2**100),
        ("kvt_pi", (), math.pi),
    ],
)
def test_scalar_values(W, name, args, expected):
    got = getattr(W, name)(*args)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("kvt_sqrt", (-1,), ValueError),
        ("kvt_ln", (0,), ValueError),
        ("kvt_log10", (-5,), ValueError),
        ("kvt_log", (10, 0), ValueError),
        ("kvt_log", (10, 1), ZeroDivisionError),
        ("kvt_exp", (710,), OverflowError),
        ("kvt_power", (0, -1), ZeroDivisionError),
        ("kvt_sqrtpi", (-1,), ValueError),
        ("kvt_exp", ("1",), TypeError),
        ("kvt_cbrt", (None,), TypeError),
    ],
)
def test_scalar_errors(W, name, args, error):
    with pytest.raises(error):
        getattr(W, name)(*args)


def test_power_of_a_negative_base_to_a_fraction_is_complex(W):
    assert isinstance(W.kvt_power(-8, 1 / 3), complex)


COL = pd.Series([1.0, 8.0, 1000.0, 0.0, -1.0, 64.0, np.nan, np.inf], index=[5, 3, 9, 1, 2, 8, 7, 6], name="x")


@pytest.mark.parametrize(
    "name, extra, reference",
    [
        ("kvt_exp_fast", (), lambda c: np.exp(c)),
        ("kvt_ln_fast", (), lambda c: np.log(c)),
        ("kvt_log_fast", (), lambda c: np.log(c) / np.log(10)),
        ("kvt_log_fast", (2,), lambda c: np.log(c) / np.log(2)),
        ("kvt_log2_fast", (), lambda c: np.log2(c)),
        ("kvt_log10_fast", (), lambda c: np.log10(c)),
        ("kvt_sqrt_fast", (), lambda c: np.sqrt(c)),
        ("kvt_cbrt_fast", (), lambda c: np.cbrt(c)),
        ("kvt_sqrtpi_fast", (), lambda c: np.sqrt(c * np.pi)),
        ("kvt_square_fast", (), lambda c: np.square(c)),
        ("kvt_power_fast", (3,), lambda c: np.power(c, 3)),
    ],
)
@pytest.mark.parametrize("col", [COL, COL.to_numpy(), 8.0], ids=["series", "array", "literal"])
def test_vectorised_forms_are_numpys(W, same, name, extra, reference, col):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        same(getattr(W, name)(E, 8, col, *extra), reference(col))


def test_vectorised_edges(W):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert np.isnan(W.kvt_sqrt_fast(E, 1, pd.Series([-1.0]))[0])
        assert W.kvt_ln_fast(E, 1, pd.Series([0.0]))[0] == -np.inf
        assert W.kvt_exp_fast(E, 1, pd.Series([1000.0]))[0] == np.inf
        base_one = W.kvt_log_fast(E, 2, pd.Series([10.0, 1.0]), 1)
    assert base_one[0] == np.inf and np.isnan(base_one[1])
    # numpy's own kernels as reference: their last bit may differ by processor
    thousand = np.array([1000.0])
    assert W.kvt_log_fast(E, 1, pd.Series(thousand))[0] == (np.log(thousand) / np.log(np.array([10.0])))[0]
    np.testing.assert_array_max_ulp(W.kvt_log_fast(E, 1, pd.Series(thousand))[0], 3.0, maxulp=2)
    cubes = np.array([64.0, -8.0])
    assert W.kvt_cbrt_fast(E, 2, pd.Series(cubes)).tolist() == np.cbrt(cubes).tolist()
    np.testing.assert_array_max_ulp(np.cbrt(cubes), [4.0, -2.0], maxulp=2)
    assert W.kvt_exp_fast(E, 3, 1) == np.exp(1)  # a literal operand gives one value
    pi = W.kvt_pi_fast(E, 3)
    assert pi == np.pi and np.ndim(pi) == 0
    # integer columns give floats, the index and name stay
    got = W.kvt_sqrt_fast(E, 2, pd.Series([4, 9], index=[3, 4], name="n"))
    assert got.dtype == np.float64 and list(got.index) == [3, 4] and got.name == "n"


INT64 = st.one_of(st.integers(-(2**63), 2**63 - 1), st.integers(-3000, 3000), st.sampled_from([0, 1, -1, 2, -2]))


@settings(max_examples=150, deadline=None, derandomize=True)
@given(values=st.lists(INT64, min_size=1, max_size=40), exp=st.integers(0, 70))
def test_integer_powers_are_pythons_exact_ints(W, values, exp):
    col = pd.Series(values, index=range(100, 100 + len(values)), name="n", dtype="int64")
    want = [v**exp for v in values]
    fits = all(-(2**63) <= w < 2**63 for w in want)
    got = W.kvt_power_fast(E, len(values), col, exp)
    assert got.tolist() == want and got.dtype == (np.int64 if fits else object)
    assert got.index.equals(col.index) and got.name == "n"
    if exp == 2:
        square = W.kvt_square_fast(E, len(values), col)
        assert square.tolist() == want and square.dtype == got.dtype


@pytest.mark.parametrize("exp", [2, 3, 5])
@pytest.mark.parametrize("rows, at", [(20_000, 0), (20_000, 4095), (20_000, 4096), (20_000, 19_999),
                                      (600_000, 599_999)], ids=["first", "block end", "next block", "last",
                                                                "last of a range on another thread"])
def test_one_overflow_in_a_long_column_makes_exact_ints(W, exp, rows, at):
    values = np.arange(rows, dtype="int64") % 1000 - 500
    values[at] = 2**40
    got = W.kvt_power_fast(E, len(values), pd.Series(values), exp)
    assert got.dtype == object and got.tolist() == [int(v) ** exp for v in values]


@pytest.mark.parametrize(
    "base, exp",
    [(-(2**21), 3), (-2, 63), (2, 62), (3037000499, 2), (3037000500, 2), (-3037000500, 2), (-(2**63), 1),
     (-(2**63), 0)],
)
def test_powers_at_the_edge_of_int64(W, base, exp):
    values = [base] * 9 + [1]  # past one AVX2 lane group, and a tail
    got = W.kvt_power_fast(E, len(values), pd.Series(values, dtype="int64"), exp)
    fits = -(2**63) <= base**exp < 2**63
    assert got.tolist() == [v**exp for v in values] and got.dtype == (np.int64 if fits else object)
