"""REPLACE, REPLACE2, SUBSTITUTE and SUBSTITUTE2; old texts are plain text in both forms."""
import pandas as pd
import pytest

E = "PANDAS"
NAN = float("nan")


@pytest.mark.parametrize(
    "args, expected",
    [
        (("abcdef", 2, 3, "X"), "aXef"),
        (("abcdef", 1, 0, "X"), "Xabcdef"),
        (("abcdef", 2, 10, "X"), "aX"),
        (("abcdef", 7, 1, "X"), "abcdefX"),
        (("abcdef", 10, 1, "X"), "abcdefX"),
        (("abcdef", 0, 2, "X"), "abcdeXbcdef"),
        (("abcdef", -1, 1, "X"), "abcdXf"),
        (("abcdef", 4, -2, "X"), "abcXbcdef"),
    ],
)
def test_replace(W, args, expected):
    assert W.kvt_replace(*args) == expected


@pytest.mark.parametrize(
    "args, expected",
    [
        (("a-b-c", "-", "+"), "a+b+c"),
        (("a-b-c", "-", "+", 2), "a-b+c"),
        (("a-b-c", "-", "+", 3), "a-b-c"),
        (("a-b-c", "-", "+", -1), "a-b-c"),
        (("a-b-c", "-", "==", 1), "a==b-c"),
        (("aaaa", "aa", "X", 2), "aXa"),  # the second occurrence overlaps the first
        (("aaaa", "aa", "X"), "XX"),
        (("abc", "", "-", 2), "a-bc"),
        (("abc", "", "-", 4), "abc-"),
        (("abc", "", "-", 5), "abc"),
        (("abc", "", "-"), "-a-b-c-"),
    ],
)
def test_substitute(W, args, expected):
    assert W.kvt_substitute(*args) == expected


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda W: W.kvt_replace(2.5, 1, 1, "x"), TypeError),
        (lambda W: W.kvt_replace("abc", 1, 1, 5), TypeError),
        (lambda W: W.kvt_replace("abc", True, 1, "x"), TypeError),
        (lambda W: W.kvt_replace("abc", 2**63 - 1, 2, "x"), OverflowError),
        (lambda W: W.kvt_substitute("abc", "a", "b", 1.0), TypeError),
        (lambda W: W.kvt_substitute("abc", "a", "b", 10**30), OverflowError),
        (lambda W: W.kvt_replace2("abc", "a", "b", 1.5), TypeError),
        (lambda W: W.kvt_replace2("abc", "a", "b", 10**30), OverflowError),
        (lambda W: W.kvt_replace2("abc", 5, "b"), TypeError),
        (lambda W: W.kvt_substitute2(5, "a", "b"), TypeError),
        (lambda W: W.kvt_replace2_fast(E, 1, "abc", 1, "b"), TypeError),
        (lambda W: W.kvt_substitute2_fast(E, 1, "abc", "a", 5), TypeError),
        (lambda W: W.kvt_replace2_fast(E, 1, "abc", "a", "b", 1.5), TypeError),
    ],
)
def test_refusals(W, call, error):
    with pytest.raises(error):
        call(W)


@pytest.mark.parametrize(
    "text, old, new, max_count, expected",
    [
        ("aaa", "a", "b", None, "bbb"),
        ("aaa", "a", "b", 2, "bba"),
        ("aaa", "a", "b", 0, "aaa"),
        ("aaa", "a", "b", -1, "bbb"),
        ("aaa", "a", "b", True, "baa"),
        ("abc", "", "-", None, "-a-b-c-"),
        ("abc", "a.c", "X", None, "abc"),  # no regular expressions, in either form
        ("abc", "(a)(b)", r"\2\1", None, "abc"),
        ("a.c", ".", r"\1", None, r"a\1c"),
        ("straße", "ß", "ss", None, "strasse"),
    ],
)
def test_replace2_both_forms(W, text, old, new, max_count, expected):
    assert W.kvt_replace2(text, old, new, max_count) == expected
    for dtype in (object, "str", "string"):
        col = pd.Series([text, None], dtype=dtype, index=[1, 2])
        got = W.kvt_replace2_fast(E, 2, col, old, new, max_count)
        assert got[1] == expected and pd.isna(got[2]) and list(got.index) == [1, 2]
    assert W.kvt_replace2_fast(E, 3, text, old, new, max_count).tolist() == [expected] * 3
    if max_count is None:
        assert W.kvt_substitute2(text, old, new) == expected
        assert W.kvt_substitute2_fast(E, 2, text, old, new).tolist() == [expected] * 2


def test_vectorised_substitute2_is_the_vectorised_replace2(W, monkeypatch):
    calls = []
    monkeypatch.setattr(W, "kvt_replace2_fast", lambda *args: calls.append(args) or "replaced", raising=True)
    assert W.kvt_substitute2_fast(E, 2, "a.b", ".", "-") == "replaced"
    assert calls == [(E, 2, "a.b", ".", "-")]
