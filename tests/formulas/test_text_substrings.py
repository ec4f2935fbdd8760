"""LEFT, RIGHT, MID, SLICE and SLICE_REPL."""
import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
NAN = float("nan")


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("left", ("abc",), "a"),
        ("left", ("abc", 5), "abc"),
        ("left", ("abcdef", -2), "abcd"),
        ("left", ("abc", 0), ""),
        ("left", ("abcdef", -10), ""),
        ("left", ("\U0001d518xy", 2), "\U0001d518x"),
        ("right", ("abc",), "c"),
        ("right", ("abcdef", 0), "abcdef"),
        ("right", ("abc", 10), "abc"),
        ("right", ("abcdef", -2), "cdef"),
        ("right", ("abcdef", -10), ""),
        ("mid", ("abcdef", 2, 3), "bcd"),
        ("mid", ("abcdef", 1, 6), "abcdef"),
        ("mid", ("abcdef", 5, 10), "ef"),
        ("mid", ("abcdef", 2, -2), "bcde"),
        ("mid", ("abcdef", 0, 10), "f"),
        ("mid", ("abcdef", 7, 1), ""),
        ("mid", ("abcdef", 2, 0), ""),
        ("mid", ("abcdef", 2, -1), ""),
        ("mid", ("abcdef", 0, 3), ""),
        ("mid", ("abcdef", -1, 3), ""),
        ("slice", ("abcdef", 1, 4, 1), "bcd"),
        ("slice", ("abcdef", 0, None, 2), "ace"),
        ("slice", ("abcdef", -3, None, 1), "def"),
        ("slice", ("abcdef", None, None, -1), "fedcba"),
        ("slice", ("abcdef", 10**30, None, None), ""),
        ("slice", (NAN, 1, 4, 1), ""),
        ("slice", (2.5, "x", None, 0), ""),  # a float text is answered before the bounds are read
        ("slice_repl", ("abcdef", 1, 3, "X"), "aXdef"),
        ("slice_repl", ("abcdef", 10, 12, "X"), "abcdefX"),
        ("slice_repl", ("abcdef", 4, 2, "X"), "abcdXcdef"),
        ("slice_repl", ("abcdef", 2, None, "X"), "abXabcdef"),
        ("slice_repl", ("abcdef", None, 2, "X"), "abcdefXcdef"),
        ("slice_repl", (NAN, 1, 2, None), ""),
    ],
)
def test_scalar_forms(W, name, args, expected):
    assert getattr(W, f"kvt_{name}")(*args) == expected


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda W: W.kvt_left(2.5), TypeError),
        (lambda W: W.kvt_right(5, 1), TypeError),
        (lambda W: W.kvt_mid("abc", 1.0, 2), TypeError),
        (lambda W: W.kvt_mid("abc", 1), TypeError),
        (lambda W: W.kvt_slice(5, 1, 2, 1), TypeError),
        (lambda W: W.kvt_slice("abc", 1.5, 2, 1), TypeError),
        (lambda W: W.kvt_slice("abc", 1, 2, 0), ValueError),
        (lambda W: W.kvt_slice("abc", 1, 2), TypeError),
        (lambda W: W.kvt_slice_repl("abc", 1, 2, None), TypeError),
        (lambda W: W.kvt_left("abc", 10**30), OverflowError),
        (lambda W: W.kvt_right("abc", -(2**63)), OverflowError),
        (lambda W: W.kvt_mid("abc", 2**62, 2**62 + 2), OverflowError),
    ],
)
def test_scalar_refusals(W, call, error):
    with pytest.raises(error):
        call(W)


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("left", (2,), ["ab", None, "x"]),
        ("left", (-1,), ["abcde", None, ""]),
        ("mid", (2, 3), ["bcd", None, ""]),
        ("slice", (0, None, 2), ["ace", None, "x"]),
        ("slice_repl", (1, 3, "X"), ["aXdef", None, "xX"]),
    ],
)
def test_vectorised_forms(W, name, args, expected):
    col = pd.Series(["abcdef", None, "x"], dtype=object, index=[2, 4, 6])
    got = getattr(W, f"kvt_{name}_fast")(E, 3, col, *args)
    assert [None if pd.isna(v) else v for v in got] == expected and list(got.index) == [2, 4, 6]
    single = getattr(W, f"kvt_{name}_fast")(E, 2, "abcdef", *args)
    assert single.tolist() == [expected[0]] * 2


@pytest.mark.parametrize(
    "args, scalar, vectorised",
    [((4, 2, "X"), "abcdXcdef", "abcdXef"), ((2, None, "X"), "abXabcdef", "abX"),
     ((None, 2, "X"), "abcdefXcdef", "Xcdef"), ((1, 3, None), "adef", "adef")],
)
def test_slice_repl_forms_differ_where_stop_lies_before_start_or_a_bound_is_absent(W, args, scalar, vectorised):
    if args[2] is not None:
        assert W.kvt_slice_repl("abcdef", *args) == scalar
    assert W.kvt_slice_repl_fast(E, 1, "abcdef", *args).tolist() == [vectorised]


def test_vectorised_refusals(W):
    with pytest.raises(TypeError, match="Argument 'chars'"):
        W.kvt_left_fast(E, 1, "abc", pd.Series([1]))
    with pytest.raises(TypeError, match="Argument 'start'"):
        W.kvt_mid_fast(E, 1, "abc", np.float64(1), 2)
    with pytest.raises(ValueError):
        W.kvt_slice_fast(E, 1, pd.Series(["abc"], dtype=object), 0, 2, 0)
    with pytest.raises(AttributeError):
        W.kvt_slice_fast(E, 1, pd.Series([1.5]), 0, 2, 1)
