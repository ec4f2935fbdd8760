"""FIND, FIND2, SEARCH and SEARCH2: 1-based and 0-based positions, starts and ends, case."""
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

E = "PANDAS"
NAN = float("nan")


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("find", ("b", "abcb"), 2),
        ("find", ("b", "abcb", 3), 4),
        ("find", ("x", "abc"), 0),
        ("find", ("B", "abc"), 0),
        ("find", ("", "abc"), 1),
        ("find", ("", "abc", 4), 4),
        ("find", ("", "abc", 5), 0),
        ("find", ("c", "abc", 0), 3),  # start 0 is the position -1: the last character
        ("find", ("a", "abc", 0), 0),
        ("find", ("a", "abc", -5), 1),
        ("find", ("x", "ßx"), 2),
        ("find2", ("b", "abcb"), 1),
        ("find2", ("x", "abc"), -1),
        ("find2", ("b", "abcb", 2), 3),
        ("find2", ("b", "abcb", 0, 1), -1),
        ("find2", ("c", "abc", 0, -1), -1),
        ("find2", ("", "abc", 4), -1),
        ("find2", ("", "abc", 2, 1), -1),
        ("find2", ("", "abc", 2, 2), 2),
        ("find2", ("b", "abcb", 0, True), -1),  # an end may be anything the slice takes
        ("search", ("B", "abc"), 2),
        ("search", ("x", "ßx"), 3),  # positions of the upper-cased text
        ("search", ("ss", "ß"), 1),
        ("search2", ("B", "abc"), 1),
        ("search2", ("C", "abc", 0, -1), -1),
    ],
)
def test_scalar_forms(W, name, args, expected):
    got = getattr(W, f"kvt_{name}")(*args)
    assert got == expected and type(got) is int


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda W: W.kvt_find("b", "abc", True), TypeError, "'start_num'"),
        (lambda W: W.kvt_find(1, "abc"), TypeError, "'to_find'"),
        (lambda W: W.kvt_find2("b", "abc", 1.0), TypeError, "'start_pos'"),
        (lambda W: W.kvt_find2("b", "abc", 0, 1.5), TypeError, "slice indices must be integers"),
        (lambda W: W.kvt_find("b", "abc", 10**30), OverflowError, "too large"),
        (lambda W: W.kvt_find2("b", "abc", -(10**30)), OverflowError, "too large"),
        (lambda W: W.kvt_search2("b", "abc", 0, 10**30), OverflowError, "too large"),
        (lambda W: W.kvt_find("b", "abc", 1, 2), TypeError, "at most 3"),
    ],
)
def test_scalar_refusals(W, call, error, match):
    with pytest.raises(error, match=match):
        call(W)


@pytest.mark.parametrize("dtype", [object, "str", "string"], ids=str)
def test_vectorised_find_passes_missing_values_through(W, dtype):
    col = pd.Series(["abc", None, "xbx"], dtype=dtype, index=[4, 5, 6])
    got = W.kvt_find_fast(E, 3, "b", col)
    assert [None if pd.isna(v) else v for v in got] == [2, None, 2]
    assert list(got.index) == [4, 5, 6]


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("find", ("b", "abcb", 3), [4, 4, 4]),
        ("find2", ("b", "abcb", 0, 1), [-1, -1, -1]),
        ("search", ("B", "abc"), [2, 2, 2]),
        ("search2", ("b", "ABCB", 2), [3, 3, 3]),
    ],
)
def test_vectorised_forms_widen_a_single_text(W, name, args, expected):
    got = getattr(W, f"kvt_{name}_fast")(E, 3, *args)
    assert got.tolist() == expected and list(got.index) == [0, 1, 2]


@pytest.mark.parametrize(
    "dtype", [object, "str", "string", pd.ArrowDtype(pa.string()), pd.ArrowDtype(pa.large_string())], ids=str)
def test_vectorised_search_upper_cases_like_the_scalar_form(W, dtype):
    col = pd.Series(["ßx", "xß", "ﬁx", None], dtype=dtype)
    want = [W.kvt_search("x", t) for t in col[:3]]
    assert want == [3, 1, 3]
    got = W.kvt_search_fast(E, 4, "x", col)
    assert got[:3].tolist() == want and pd.isna(got[3])
    assert W.kvt_search2_fast(E, 4, "X", col)[:3].tolist() == [W.kvt_search2("X", t) for t in col[:3]]
    assert W.kvt_upper_fast(E, 4, col)[:3].tolist() == ["SSX", "XSS", "FIX"]


def test_vectorised_refusals(W):
    with pytest.raises(TypeError):
        W.kvt_find_fast(E, 1, 5, pd.Series(["abc"], dtype=object))  # the sought value must be a text
    with pytest.raises(AttributeError):
        W.kvt_search_fast(E, 1, 5, pd.Series(["abc"], dtype=object))  # a number has no upper()
    with pytest.raises(AttributeError):
        W.kvt_find_fast(E, 2, "b", pd.Series([1, 2]))


ARROW_TEXTS = ["abcb", "ébé", "", "xbx", "ßbb", None, "bbb", "aéb"]


def read(texts):
    """The texts as a formula reads them: in the dtype a CSV load gives."""
    return texts.astype(pd.Series(["a"]).dtype)


@pytest.mark.parametrize("dtype", ["str", "string"])
def test_vectorised_find_over_arrow_texts_gives_the_accessors_results(W, dtype):
    rng = np.random.default_rng(5)
    texts = pd.Series(rng.choice(np.array(ARROW_TEXTS, dtype=object), 500), dtype=dtype, name="t")
    chunked = pd.concat([texts.iloc[:123], texts.iloc[123:]])  # two Arrow chunks
    for sought in ["b", "", "é", "bb", "zz"]:
        for start in [-6, -1, 0, 1, 2, 3, 5, 10**30]:
            got = W.kvt_find_fast(E, 3, sought, chunked, start)
            pd.testing.assert_series_equal(got, read(chunked).str.find(sought, start - 1) + 1)
    ascii_only = pd.Series(["abc", "cab"], dtype=dtype)
    pd.testing.assert_series_equal(W.kvt_find_fast(E, 3, "b", ascii_only), read(ascii_only).str.find("b") + 1)


def test_vectorised_find_over_arrow_texts_on_several_threads(W, monkeypatch):
    monkeypatch.setenv("KVT_FORMULA_THREADS", "3")
    texts = pd.Series(np.resize(np.array(ARROW_TEXTS, dtype=object), 100_003), dtype="str")
    for sought, start in [("b", 1), ("é", 2)]:
        got = W.kvt_find_fast(E, 3, sought, texts, start)
        pd.testing.assert_series_equal(got, texts.str.find(sought, start - 1) + 1)
