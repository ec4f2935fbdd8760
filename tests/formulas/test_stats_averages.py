"""Averages, extremes, modes and permutations: MAX/MIN, MAXA/MINA, AVERAGE/AVERAGEA, AVEDEV, MODE/MODE_SNGL,
HARMEAN, SMALL/LARGE, RANK/RANK_EQ, PERMUT and PERMUTATIONA (row by row only)."""
import math
import statistics

import numpy as np
import pytest

NAN = math.nan

STATISTICS = ["MAX", "MAXA", "MIN", "MINA", "LARGE", "SMALL", "PERMUT", "PERMUTATIONA", "AVERAGE", "AVERAGEA",
              "MODE", "MODE_SNGL", "HARMEAN", "PERCENTILE", "PERCENTILE_INC", "PERCENTILE_EXC", "QUARTILE",
              "QUARTILE_INC", "QUARTILE_EXC", "RANK", "RANK_EQ", "AVEDEV", "STDEV", "STDEV_S", "STDEVA", "STDEVP",
              "STDEV_P", "STDEVPA", "VAR", "VAR_S", "VARA", "VARP", "VAR_P", "VARPA"]


def test_statistics_run_row_by_row_only(W):
    assert all(hasattr(W, f"kvt_{name.lower()}") for name in STATISTICS)
    assert not [name for name in STATISTICS if hasattr(W, f"kvt_{name.lower()}_fast")]


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("max", (), None),
        ("max", (1, 2.5, "3"), 3.0),
        ("max", (1, NAN, 2), 2.0),
        ("min", (3, True), 1.0),
        ("min", (4, 4.0, 5), 4.0),
        ("maxa", ("abc", -5), 0.0),
        ("mina", (" 7 ", 9), 7.0),
        ("maxa", (True, 0.5), 1.0),
        ("maxa", (3, NAN), 3.0),
        ("maxa", (), None),
        ("mina", (None, 2), 0.0),
        ("average", (True, 3), 2.0),
        ("average", (1, "2"), 1.5),
        ("average", (1, 2), 1.5),
        ("averagea", (True, "x", None, 5), 1.5),
        ("averagea", (True, False), 0.5),
        ("avedev", (1, 2, 3, 4), 1.0),
        ("avedev", (5,), 0.0),
        ("mode", (1, 2, 2, 3, 3), 2),
        ("mode", (1, "1"), 1),
        ("mode", (None, None, 1), None),
        ("mode", (True, 1, 1.0, "a"), True),
        ("mode_sngl", ("b", "a", "a"), "a"),
        ("harmean", (1, 2, 4), 12 / 7),
        ("harmean", (0, 5), 0),
        ("harmean", (5,), 5),
    ],
)
def test_values(W, name, args, expected):
    got = getattr(W, "kvt_" + name)(*args)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "name, args",
    [("max", (NAN, 1, 2)), ("maxa", (NAN, 3)), ("average", (1, NAN)), ("averagea", (NAN, "x")),
     ("avedev", (1, NAN, 3))],
)
def test_nan_in_first_place_or_in_a_sum_gives_nan(W, name, args):
    assert math.isnan(getattr(W, "kvt_" + name)(*args))


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("max", ("abc",), ValueError),
        ("max", (1, None), TypeError),
        ("average", (), ZeroDivisionError),
        ("averagea", (), ZeroDivisionError),
        ("avedev", (), ZeroDivisionError),
        ("average", (1, "x"), ValueError),
        ("avedev", (1, None), TypeError),
        ("mode", (), statistics.StatisticsError),
        ("mode", ([1], [1]), TypeError),
        ("harmean", (), statistics.StatisticsError),
        ("harmean", (1, -2), statistics.StatisticsError),
        ("harmean", (1, "x"), TypeError),
    ],
)
def test_errors(W, name, args, error):
    with pytest.raises(error):
        getattr(W, "kvt_" + name)(*args)


@pytest.mark.parametrize("name", ["max", "maxa", "average", "mode", "harmean", "small", "rank"])
def test_keywords_are_refused(W, name):
    with pytest.raises(TypeError):
        getattr(W, "kvt_" + name)(1, 2, x=3)


# ---------------------------------------------------------------- k-th values and ranks

@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("small", (5, 1, 3, 2), 3),
        ("large", (5, 1, 3, 2), 3),
        ("large", (5, 1, 3, 1), 5),
        ("small", (1, 1, 2, 2), 1),
        ("small", ("b", "a", 1), "a"),
        ("large", (2.5, 7, 1), 7),
    ],
)
def test_kth_values_are_the_values_themselves(W, name, args, expected):
    got = getattr(W, "kvt_" + name)(*args)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("small", (5, 1, 3, 0), "Wrong Kth smallest: 0"),
        ("small", (5, 1, 3, -1), "Wrong Kth smallest: -1"),
        ("small", (5, 1, 3, 4), "Wrong Kth smallest: 4"),
        ("large", (5, 1, 3, 4), "Wrong Kth largest: 4"),
        ("large", (7,), "Wrong Kth largest: 7"),
        ("small", (1, 2, 3, 3.5), "Wrong Kth smallest: 3.5"),
    ],
)
def test_kth_out_of_range(W, name, args, message):
    with pytest.raises(ValueError) as info:
        getattr(W, "kvt_" + name)(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("args, error", [((), IndexError), ((1, 2, "2"), TypeError), ((1, 2, 2.0), TypeError)])
def test_kth_bad_positions(W, args, error):
    with pytest.raises(error):
        W.kvt_small(*args)


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("rank", (30, 10, 30, 20), 1),
        ("rank", (20, 10, 30, 20), 2),
        ("rank", (10, 10, 30, 20), 3),
        ("rank", (20, 20, 30, 20, 10), 2),  # equal values share the best rank
        ("rank", (2, 1, 2.0, 3), 2),
        ("rank_eq", (30, 10, "30", 20), 1),
        ("rank_eq", ("20", 10, 30, 20.0), 2),
        ("rank_eq", (True, 1, 0), 1),
    ],
)
def test_rank_is_the_position_of_the_number(W, name, args, expected):
    got = getattr(W, "kvt_" + name)(*args)
    assert got == expected and type(got) is int


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("rank", (25, 10, 30, 20), ValueError),
        ("rank", (2.9, 10, 30, 20), ValueError),
        ("rank", (5,), ValueError),
        ("rank", (NAN, NAN), ValueError),
        ("rank", (), IndexError),
        ("rank", (30, 10, "30", 20), TypeError),
        ("rank_eq", (30, 10, "x"), ValueError),
    ],
)
def test_rank_errors(W, name, args, error):
    with pytest.raises(error):
        getattr(W, "kvt_" + name)(*args)


def test_rank_names_a_missing_number(W):
    with pytest.raises(ValueError, match=r"^RANK: 25 is not among the values$"):
        W.kvt_rank(25, 10, 30)


# ---------------------------------------------------------------- permutations

@pytest.mark.parametrize(
    "x, y, expected",
    [
        (5, 2, 20),
        (5, 0, 1),
        (5, 5, 120),
        (0, 0, 1),
        (5, -1, 0),
        (0, -1, 1),
        (25, 20, math.factorial(25) // 120),
        (10**20, 1, 10**20),
        (10**400, 0, 1),
    ],
)
def test_permut_is_exact(W, x, y, expected):
    got = W.kvt_permut(x, y)
    assert got == expected and type(got) is int


def test_permut_beyond_double_precision_stays_exact(W):
    assert W.kvt_permut(30, 15) == math.perm(30, 15)
    assert W.kvt_permut(200, 150) == math.factorial(200) // math.factorial(50)


@pytest.mark.parametrize(
    "x, y, expected",
    [(3, 2, 9), (10, 30, 10**30), (-2, 3, -8), (0, 0, 1), (1, 10**30, 1), (-1, 10**30 + 1, -1)],
)
def test_permutationa_is_the_power(W, x, y, expected):
    got = W.kvt_permutationa(x, y)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("permut", (2, 3), ValueError),
        ("permut", (-1, 0), ValueError),
        ("permut", (5.0, 2), TypeError),
        ("permut", (True, 1), TypeError),
        ("permut", (5, None), TypeError),
        ("permut", (5,), TypeError),
        ("permutationa", (True, 2), TypeError),
        ("permutationa", (3, "2"), TypeError),
        ("permutationa", (2, -1), ValueError),
        ("permutationa", (0, -1), ValueError),
    ],
)
def test_permutation_errors(W, name, args, error):
    with pytest.raises(error):
        getattr(W, "kvt_" + name)(*args)


def test_numpy_integers_from_rows_pass_the_integer_checks(W):
    assert W.kvt_permut(np.int64(5), np.int32(2)) == 20
    assert W.kvt_permutationa(x=np.int64(3), y=2) == 9


@pytest.mark.parametrize(
    "name, x, y",
    [
        ("permutationa", 10, 4300),
        ("permutationa", 2, 10**12),
        ("permutationa", 10**400, 11),
        ("permut", 10**5, 10**4),
        ("permut", 10**15, 300),
        ("permut", 10**400, 11),
    ],
)
def test_results_above_the_size_limit_are_refused_before_computing(W, name, x, y):
    with pytest.raises(ValueError, match="result too large: it would have more than 4300 digits"):
        getattr(W, "kvt_" + name)(x, y)


@pytest.mark.parametrize("name, x, y", [("permutationa", 10, 4299), ("permut", 1500, 1500)])
def test_results_just_under_the_size_limit_are_computed(W, name, x, y):
    got = getattr(W, "kvt_" + name)(x, y)
    assert len(str(got)) <= 4300
    assert got == (x**y if name == "permutationa" else math.factorial(x))
