"""Sums and products over any number of arguments: SUM, PRODUCT, NANSUM, NANPROD (both forms), SUMSQ,
MULTINOMIAL and MEDIAN (scalar only)."""
import math
import statistics
import warnings

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
NAN = math.nan


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("sum", (), 0),
        ("product", (), 1),
        ("sum", (1, 2.5), 3.5),
        ("sum", (True, 2), 3),
        ("sumsq", (3, 4), 25),
        ("sumsq", (-2,), 4),
        ("nansum", (1, NAN, 2), 3),
        ("nanprod", (NAN, 3), 3),
        ("nanprod", (2, 3.5), 7.0),
        ("multinomial", (2, 3, 4), 1260.0),
        ("multinomial", (5,), 1.0),
        ("multinomial", (), 1.0),
        ("median", (3, 1, 2), 2),
        ("median", (1, 2, 3, 4), 2.5),
    ],
)
def test_scalar_values(W, name, args, expected):
    got = getattr(W, "kvt_" + name)(*args)
    assert got == expected and type(got) is type(expected)


def test_scalar_nan_propagates_through_sum(W):
    assert math.isnan(W.kvt_sum(1, NAN)) and math.isnan(W.kvt_product(NAN, 2))


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("nansum", (1, None), TypeError),
        ("nanprod", ("a",), TypeError),
        ("sum", (1, None), TypeError),
        ("sum", (1, "a"), TypeError),
        ("sumsq", ("a",), TypeError),
        ("multinomial", (-1,), ValueError),
        ("multinomial", (1.5,), (TypeError, ValueError)),
        ("median", (), statistics.StatisticsError),
        ("median", (1, "a"), TypeError),
    ],
)
def test_scalar_errors(W, name, args, error):
    with pytest.raises(error):
        getattr(W, "kvt_" + name)(*args)


@pytest.mark.parametrize("name", ["sum", "product", "nansum", "nanprod", "sumsq", "multinomial", "median"])
def test_scalar_forms_take_no_keywords(W, name):
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        getattr(W, "kvt_" + name)(x=1)


IDX = [10, 11, 12, 13]
A = pd.Series([1.0, NAN, -0.0, 1e16], index=IDX, name="a")
B = pd.Series([2, 3, 4, 5], index=IDX, name="b")
C = np.array([0.5, -1.5, NAN, -1e16])

REDUCTIONS = {"sum": np.sum, "product": np.prod, "nansum": np.nansum, "nanprod": np.nanprod}


@pytest.mark.parametrize("name", sorted(REDUCTIONS))
@pytest.mark.parametrize(
    "operands",
    [(A, B, 1), (B, 2.5), (A, C, B, 1.0, A), (B,), (7, 2), (A, pd.Series([1.0, 2.0, 3.0, 4.0]))],
    ids=["mixed", "int-literal", "five", "one", "literals", "other-index"],
)
def test_vectorised_forms_are_numpys(W, same, name, operands):
    columns = [W.get_column(pd, 4, "float", op) for op in operands]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = REDUCTIONS[name](columns, axis=0, dtype="float")
    same(getattr(W, f"kvt_{name}_fast")(E, 4, *operands), expected)


def test_vectorised_values(W):
    got = W.kvt_sum_fast(E, 3, pd.Series([1, 2, 3], index=[7, 8, 9]), 1)
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.tolist() == [2.0, 3.0, 4.0]
    row_nan = pd.Series([NAN, 1.0])
    assert np.isnan(W.kvt_sum_fast(E, 2, row_nan, 0)[0]) and W.kvt_nansum_fast(E, 2, row_nan, 1)[0] == 1.0
    for name, empty in [("sum", 0.0), ("nansum", 0.0), ("product", 1.0), ("nanprod", 1.0)]:
        got = getattr(W, f"kvt_{name}_fast")(E, 3)
        assert got == empty and np.ndim(got) == 0


def test_vectorised_refusals(W):
    with pytest.raises(TypeError):
        W.kvt_sum_fast(E)
    with pytest.raises(TypeError, match="SUM works on numbers, but column 't' holds texts"):
        W.kvt_sum_fast(E, 2, pd.Series(["a", "b"], name="t"))
    with pytest.raises(TypeError, match="SUM works on numbers, but it was given the text 'abc'"):
        W.kvt_sum_fast(E, 2, "abc")
