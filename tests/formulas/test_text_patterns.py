"""EXACT, CONTAINS, STARTSWITH, ENDSWITH and COUNTT; patterns are plain text in both forms."""
import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
NAN = float("nan")


@pytest.mark.parametrize(
    "name, text, pattern, expected",
    [
        ("contains", "abc", "b", True),
        ("contains", "abc", "", True),
        ("contains", "abc", "a.c", False),  # no regular expressions, in either form
        ("contains", "1+1", "+", True),
        ("contains", "a(b", "(", True),
        ("startswith", "abc", "ab", True),
        ("startswith", "abc", "AB", False),
        ("startswith", "abc", "", True),
        ("startswith", "abc", ("x", "a"), True),
        ("startswith", "abc", (), False),
        ("endswith", "abc", "bc", True),
        ("endswith", "abc", ("x", "y"), False),
        ("countt", "banana", "a", 3),
        ("countt", "aaaa", "aa", 2),
        ("countt", "abc", "", 4),
        ("countt", "a.b", ".", 1),
        ("countt", "a\\b\\", "\\", 2),
    ],
)
def test_both_forms(W, name, text, pattern, expected):
    got = getattr(W, f"kvt_{name}")(text, pattern)
    assert got == expected and type(got) is type(expected)
    for dtype in (object, "str", "string"):
        col = pd.Series([text, text], dtype=dtype, index=[5, 6])
        fast = getattr(W, f"kvt_{name}_fast")(E, 2, col, pattern)
        assert fast.tolist() == [expected] * 2 and list(fast.index) == [5, 6]
    # a single text becomes a column of row_count results
    assert getattr(W, f"kvt_{name}_fast")(E, 3, text, pattern).tolist() == [expected] * 3


@pytest.mark.parametrize("name, answer", [("contains", False), ("startswith", False), ("endswith", False),
                                          ("countt", 0)])
def test_a_float_text_gets_the_negative_answer(W, name, answer):
    f = getattr(W, f"kvt_{name}")
    for value in (NAN, 2.5, None, np.float64(NAN)):
        got = f(value, "x")
        assert got == answer and type(got) is type(answer)
    for value in (5, b"x"):
        with pytest.raises(TypeError, match="Argument 'args'"):
            f(value, "x")


@pytest.mark.parametrize(
    "call",
    [lambda W: W.kvt_contains("abc", 5), lambda W: W.kvt_startswith("abc", ["a"]), lambda W: W.kvt_countt("abc", None),
     lambda W: W.kvt_endswith("abc", ("a", 1))],
)
def test_patterns_of_the_wrong_kind(W, call):
    with pytest.raises(TypeError):
        call(W)


@pytest.mark.parametrize("name", ["contains", "countt", "startswith", "endswith"])
@pytest.mark.parametrize("pattern", [5, b"a", None, pd.Series(["a", "b"])], ids=["int", "bytes", "none", "column"])
def test_vectorised_forms_refuse_patterns_that_are_not_one_text(W, name, pattern):
    with pytest.raises(TypeError):
        getattr(W, f"kvt_{name}_fast")(E, 2, pd.Series(["ab", "b"], dtype=object), pattern)


def test_vectorised_forms_answer_missing_values_as_a_csv_load_of_the_texts(W):
    col = pd.Series(["abc", None, "b", NAN], dtype=object)
    read = col.astype(pd.Series(["a"]).dtype)  # the texts as a CSV load gives them
    assert W.kvt_contains_fast(E, 4, col, "b").tolist() == read.str.contains("b", regex=False).tolist()
    counts = W.kvt_countt_fast(E, 4, col, "b").tolist()
    assert counts[::2] == [1.0, 1.0] and np.isnan(counts[1]) and np.isnan(counts[3])
    assert W.kvt_startswith_fast(E, 4, col, "a").tolist() == read.str.startswith("a").tolist()


@pytest.mark.parametrize(
    "t1, t2, expected",
    [("abc", "abc", True), ("abc", "ABC", False), ("", "", True), ("e\u0301", "\u00e9", False)],
)
def test_exact(W, t1, t2, expected):
    assert W.kvt_exact(t1, t2) is expected
    assert W.kvt_exact_fast(E, 5, t1, t2) is expected  # two single values give one answer


def test_exact_refusals_and_columns(W):
    with pytest.raises(TypeError, match="Argument 't2'"):
        W.kvt_exact("a", 5)
    with pytest.raises(TypeError, match="Argument 't1'"):
        W.kvt_exact(b"a", "a")
    assert np.isnan(W.kvt_exact("a", None)) and np.isnan(W.kvt_exact(NAN, "a"))  # a blank gives a blank
    col = pd.Series(["a", "b"], index=[3, 4])
    got = W.kvt_exact_fast(E, 2, col, "a")
    assert got.tolist() == [True, False] and list(got.index) == [3, 4]
    assert W.kvt_exact_fast(E, 2, col, pd.Series(["a", "c"], index=[3, 4])).tolist() == [True, False]
