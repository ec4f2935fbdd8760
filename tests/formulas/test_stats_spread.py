"""Variance and standard deviation: the STDEV and VAR members with their three reading rules."""
import math
import statistics

import pytest

NAN = math.nan
DATA = (2, 4, 4, 4, 5, 5, 7, 9)


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("varp", DATA, 4.0),
        ("var_p", DATA, 4.0),
        ("stdevp", DATA, 2.0),
        ("var", DATA, 32 / 7),
        ("var_s", DATA, 32 / 7),
        ("stdev", DATA, math.sqrt(32 / 7)),
        ("stdev_s", (1, "x", 3), math.sqrt(2)),
        ("stdeva", (1, "x", 3), math.sqrt(7 / 3)),
        ("stdev_p", ("x", 4), 2.0),
        ("stdevpa", (True, None, 4), statistics.pstdev([1, 0, 4.0])),
        ("vara", (True, False), 0.5),
        ("stdevp", (5,), 0.0),
        ("varp", (5,), 0.0),
        ("varpa", (True, True), 0),
        ("varpa", (True, False), 0.25),
        ("stdev_s", (" 1.5 ", "1e1", None, [1]), statistics.stdev([1.5, 10.0])),
    ],
)
def test_values(W, name, args, expected):
    got = getattr(W, "kvt_" + name)(*args)
    assert got == pytest.approx(expected, rel=1e-15) and type(got) is type(expected)


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("stdev", (1, "x", 3), ValueError),
        ("var_s", (1, "x", 3), ValueError),
        ("var_p", ("x", 4), ValueError),
        ("varp", (None, 4), TypeError),
        ("stdev", (5,), statistics.StatisticsError),
        ("var", (5,), statistics.StatisticsError),
        ("stdeva", (5,), statistics.StatisticsError),
        ("stdev_s", ("a", "b", 1), statistics.StatisticsError),
        ("stdevp", (), statistics.StatisticsError),
        ("varpa", (), statistics.StatisticsError),
    ],
)
def test_errors(W, name, args, error):
    with pytest.raises(error):
        getattr(W, "kvt_" + name)(*args)


@pytest.mark.parametrize("name", ["stdev", "stdev_s", "stdeva", "stdevp", "stdev_p", "stdevpa", "var", "var_s",
                                  "vara", "varp", "var_p", "varpa"])
def test_nan_gives_nan_and_keywords_are_refused(W, name):
    assert math.isnan(getattr(W, "kvt_" + name)(1, NAN, 3))
    assert math.isnan(getattr(W, "kvt_" + name)(NAN, "nan"))
    with pytest.raises(TypeError):
        getattr(W, "kvt_" + name)(1, 2, values=3)


@pytest.mark.parametrize("name", ["stdev", "stdevp", "stdeva", "stdev_p"])
def test_deviation_of_an_infinity_is_nan(W, name):
    assert math.isnan(getattr(W, "kvt_" + name)(1, math.inf, 2))


def test_deviation_of_one_value(W):
    assert math.isnan(W.kvt_stdevp(NAN))
    with pytest.raises(statistics.StatisticsError):
        W.kvt_stdev(NAN)
