"""Quartiles and percentiles: the data values, then the quart or k last. The plain and _INC members are
numpy's linear (inclusive) method; the _EXC members use the exclusive method."""
import math

import numpy as np
import pytest

NAN = math.nan
DATA = (1, 2, 3, 4)


@pytest.mark.parametrize("name", ["quartile", "quartile_inc"])
@pytest.mark.parametrize("quart, expected", [(0, 1.0), (1, 1.75), (2, 2.5), (3, 3.25), (4, 4.0)])
def test_inclusive_quartiles(W, name, quart, expected):
    got = getattr(W, "kvt_" + name)(*DATA, quart)
    assert got == expected and type(got) is np.float64


@pytest.mark.parametrize("name", ["percentile", "percentile_inc"])
@pytest.mark.parametrize("k, expected", [(0, 1.0), (0.25, 1.75), (0.5, 2.5), (1, 4.0)])
def test_inclusive_percentiles(W, name, k, expected):
    got = getattr(W, "kvt_" + name)(*DATA, k)
    assert got == expected and type(got) is np.float64


@pytest.mark.parametrize(
    "args, expected",
    [
        ((1, 2, 3, True), 1.5),  # the quart True reads as 1
        ((1, 2, 3, "2"), 2.0),
        ((1, 2, 3, 2.0), 2.0),
        (("4", " 1 ", 3, 2), 3.0),
        ((7, 0), 7.0),
        ((7, 4), 7.0),
    ],
)
def test_quartile_reads_its_arguments_as_floats(W, args, expected):
    assert W.kvt_quartile(*args) == expected


# Exclusive method: the 1-based rank k * (n + 1), interpolated between its neighbours;
# defined only for ranks from 1 to n.
@pytest.mark.parametrize(
    "args, expected",
    [
        ((1, 2, 3, 4, 1), 1.25),
        ((1, 2, 3, 4, 2), 2.5),
        ((1, 2, 3, 4, 3), 3.75),
        ((7, 1, 3, 5, 9, 11, 13, 1), 3.0),
        ((5, 2), 5.0),
    ],
)
def test_exclusive_quartiles(W, args, expected):
    got = W.kvt_quartile_exc(*args)
    assert got == pytest.approx(expected, rel=1e-15) and type(got) is np.float64


@pytest.mark.parametrize(
    "args, expected",
    [((1, 2, 3, 4, 0.25), 1.25), ((1, 2, 3, 4, 0.2), 1.0), ((1, 2, 3, 4, 0.8), 4.0), ((1, 2, 3, 0.5), 2.0),
     ((15, 20, 35, 40, 50, 0.4), 26.0)],
)
def test_exclusive_percentiles(W, args, expected):
    got = W.kvt_percentile_exc(*args)
    assert got == pytest.approx(expected, rel=1e-15) and type(got) is np.float64


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("quartile", (1, 2, 5), "Wrong quart argument, requires 0,1,2,3,4. Got 5.0"),
        ("quartile_inc", (1, 2, -1), "Wrong quart argument, requires 0,1,2,3,4. Got -1.0"),
        ("quartile", (1, 2, 2.5), "Wrong quart argument, requires 0,1,2,3,4. Got 2.5"),
        ("quartile", (1, 2, NAN), "Wrong quart argument, requires 0,1,2,3,4. Got nan"),
        ("quartile", ("x", 7), "Wrong quart argument, requires 0,1,2,3,4. Got 7.0"),
        ("quartile_exc", (1, 2, 3, 4, 0), "Wrong quart argument, requires 1,2,3. Got 0.0"),
        ("quartile_exc", (1, 2, 3, 4, 4), "Wrong quart argument, requires 1,2,3. Got 4.0"),
        ("quartile_exc", (1, 2, 1),
         "Wrong quart argument 1.0: the exclusive method needs at least 3 values for it, got 2"),
        ("quartile_exc", (2,), "Wrong quart argument 2.0: the exclusive method needs at least 1 values for it, got 0"),
        ("percentile", (1, 2, 1.5), "Wrong % argument 1.5"),
        ("percentile_inc", (1, 2, 2), "Wrong % argument 2.0"),
        ("percentile", (1, 2, -0.1), "Wrong % argument -0.1"),
        ("percentile_exc", (1, 2, 3, 4, 0), "Wrong % argument 0.0"),
        ("percentile_exc", (1, 2, 3, 4, 1), "Wrong % argument 1.0"),
        ("percentile_exc", (1, 2, 3, 4, NAN), "Wrong % argument nan"),
        ("percentile_exc", (1, 2, 3, 0.1),
         "Wrong % argument 0.1: the exclusive method of 3 values needs k from 0.25 to 0.75"),
        ("percentile_exc", (0.5,), "Wrong % argument 0.5: the exclusive method of 0 values needs k from 1.0 to 0.0"),
    ],
)
def test_wrong_quart_or_k(W, name, args, message):
    with pytest.raises(ValueError) as info:
        getattr(W, "kvt_" + name)(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("quartile", (), IndexError),
        ("percentile_exc", (), IndexError),
        ("quartile", (1, 2, None), TypeError),
        ("percentile", (1, 2, "x"), ValueError),
        ("percentile", (1, 2, NAN), ValueError),  # numpy refuses a NaN k
        ("quartile", (1, "x", 2), ValueError),
        ("percentile_exc", (1, None, 2, 0.5), TypeError),
        ("quartile", (2,), IndexError),  # numpy: no data
    ],
)
def test_errors(W, name, args, error):
    with pytest.raises(error):
        getattr(W, "kvt_" + name)(*args)


@pytest.mark.parametrize("name", ["quartile", "quartile_inc", "quartile_exc"])
def test_single_value_and_nan(W, name):
    assert getattr(W, "kvt_" + name)(7, 2) == 7.0
    assert math.isnan(getattr(W, "kvt_" + name)(1, NAN, 3, 2))
