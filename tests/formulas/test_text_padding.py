"""PAD, LJUST, RJUST, ZFILL, LTRIM, RTRIM and REPT."""
import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
NAN = float("nan")


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("pad", ("ab", 5, "right", "*"), "ab***"),
        ("pad", ("ab", 5, "left", "*"), "***ab"),
        ("pad", ("abcdef", 3, "right", "*"), "abcdef"),
        ("ljust", ("abcdef", 3, "*"), "abcdef"),
        ("ljust", ("ab", 4, "-"), "ab--"),
        ("rjust", ("ab", 4, "-"), "--ab"),
        ("zfill", ("7", 3), "007"),
        ("zfill", ("-7", 4), "-007"),
        ("zfill", ("+7", 4), "+007"),
        ("zfill", ("abc", 2), "abc"),
        ("ltrim", ("xxabcxx", "x"), "abcxx"),
        ("rtrim", ("xxabcxx", "x"), "xxabc"),
        ("ltrim", ("  abc", " "), "abc"),
        ("ltrim", ("  abc", ""), "  abc"),
        ("ltrim", ("  abc", None), "abc"),
        ("ltrim", ("abcba", "ab"), "cba"),
        ("rtrim", ("abc \t\n", None), "abc"),
        ("rept", ("ab", 3), "ababab"),
        ("rept", ("ab", 0), ""),
        ("rept", ("ab", -2), ""),
    ],
)
def test_both_forms(W, name, args, expected):
    assert getattr(W, f"kvt_{name}")(*args) == expected
    text, rest = args[0], args[1:]
    for dtype in (object, "str", "string"):
        col = pd.Series([text, None], dtype=dtype, index=[3, 4])
        got = getattr(W, f"kvt_{name}_fast")(E, 2, col, *rest)
        assert got[3] == expected and pd.isna(got[4]) and list(got.index) == [3, 4]
    assert getattr(W, f"kvt_{name}_fast")(E, 2, text, *rest).tolist() == [expected] * 2


@pytest.mark.parametrize(
    "args, expected", [(("ab", 5, "both", "*"), "**ab*"), (("abc", 6, "both", "*"), "*abc**"),
                       (("ab", 5, "Right", "*"), ""), (("ab", 5, None, "*"), "")]
)
def test_scalar_pad_sides(W, args, expected):
    assert W.kvt_pad(*args) == expected


def test_vectorised_pad_refuses_an_unknown_side(W):
    with pytest.raises(ValueError):
        W.kvt_pad_fast(E, 1, "ab", 5, "Right", "*")


@pytest.mark.parametrize("name", ["pad", "ljust", "rjust", "zfill", "ltrim", "rtrim"])
def test_a_float_text_gives_the_empty_text(W, name):
    rest = {"pad": (5, "left", "*"), "ljust": (5, "*"), "rjust": (5, "*"), "zfill": (5,), "ltrim": ("x",),
            "rtrim": ("x",)}[name]
    f = getattr(W, f"kvt_{name}")
    assert f(NAN, *rest) == "" and f(2.5, *rest) == "" and f(None, *rest) == "" and f(pd.NA, *rest) == ""
    for value in (5, True):
        with pytest.raises(TypeError, match="Argument 'args'"):
            f(value, *rest)


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda W: W.kvt_ljust("ab", 4, ""), ""),
        (lambda W: W.kvt_rjust("ab", 4, "--"), ""),
        (lambda W: W.kvt_ljust_fast(E, 1, "ab", 4, ""), ""),
        (lambda W: W.kvt_rjust_fast(E, 1, "ab", 4, "--"), ""),
        (lambda W: W.kvt_pad("ab", 4.0, "left", "*"), ""),
        (lambda W: W.kvt_zfill("7", 3.0), "Argument 'width'"),
        (lambda W: W.kvt_zfill(NAN, 3.0), "Argument 'width'"),  # the width is tested before the answer
        (lambda W: W.kvt_ltrim("abc", 5), ""),
        (lambda W: W.kvt_rept("ab", 2.0), "Argument 'n'"),
        (lambda W: W.kvt_rept("ab", True), "Argument 'n'"),
        (lambda W: W.kvt_rept(5, 2), "Argument 't'"),
        (lambda W: W.kvt_rept_fast(E, 1, "ab", 2.0), "Argument 'n'"),
        (lambda W: W.kvt_rept_fast(E, 1, "ab", True), "Argument 'n'"),
        (lambda W: W.kvt_rept_fast(E, 1, "ab", pd.Series([2])), "Argument 'n'"),
    ],
)
def test_type_refusals(W, call, match):
    with pytest.raises(TypeError, match=match or None):
        call(W)


def test_rept_refuses_results_beyond_its_limit(W):
    assert len(W.kvt_rept("a", 10_000_000)) == 10_000_000
    for n in (10_000_001, 10**30):
        with pytest.raises(ValueError, match="REPT result would be longer than 10000000 characters"):
            W.kvt_rept("a", n)
    assert W.kvt_rept("", 10**30) == ""
    col = pd.Series(["ab", None, "abcd"], dtype=object)
    with pytest.raises(ValueError, match="4 characters repeated 2500001 times"):
        W.kvt_rept_fast(E, 3, col, 2_500_001)
    with pytest.raises(ValueError, match="REPT result"):
        W.kvt_rept_fast(E, 3, col.astype("string"), 2_500_001)
    assert W.kvt_rept_fast(E, 3, col, 2_500_000)[2] == "abcd" * 2_500_000
    assert W.kvt_rept_fast(E, 2, pd.Series([None, np.nan], dtype=object), 10**30).isna().all()
