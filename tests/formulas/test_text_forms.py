"""The TEXT family's two forms: which functions have a vectorised form, and that a formula of text
functions gives the same values row by row (scalar forms) as over whole columns (vectorised forms)."""
import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
ROW_ONLY = {"RIGHT", "CLEAN", "T", "TEXTJOIN", "REPLACE", "SUBSTITUTE", "CODE", "UNICODE", "ISTEXT", "ISNONTEXT",
            "TYPE"}


def test_vectorised_forms_exist_exactly_where_listed(W):
    names = [r[1] for r in W.arr_fn if r[0] == "TEXT"]
    assert len(names) == 59
    for name in names:
        member = "kvt_" + name.lower()
        assert callable(getattr(W, member))
        assert hasattr(W, member + "_fast") is (name not in ROW_ONLY), name


TEXTS = ["straße", "Straße", "hello WORLD", "they're 3rd", "ǆ ǅ ǈ", "ﬁ", "İ", "ΣΑΣ", "e\u0301", "\U0001d518x",
         "  a  b  ", "\t\n a \r", "", "²", "½", "Ⅷ", "٣", "abc1", "123", "Hello World", "aBc", "xxabcxx", "abcba",
         "banana", "aaaa", "a.b", "1+1", "-7", "abcdef", "ab\x00c", "(a)\\1"]

# (function, further arguments); the sought text comes first for the four searches
CASES = [
    *[(n, ()) for n in ["lower", "casefold", "upper", "proper", "swapcase", "title", "len", "trim", "isalnum",
                        "isalpha", "isdigit", "isspace", "islower", "isupper", "istitle", "isnumeric", "isdecimal"]],
    *[("find", a) for a in [("b",), ("b", 3), ("", 4), ("", 40), ("c", 0), ("a", -5), ("ß",)]],
    *[("find2", a) for a in [("b",), ("b", 2), ("b", 0, 1), ("c", 0, -1), ("", 4), ("", 2, 1), ("ß", 1, None)]],
    *[("search", a) for a in [("B",), ("SS",), ("ß", 2), ("", 3)]],
    *[("search2", a) for a in [("B",), ("SS", 1), ("ß", 0, -1)]],
    *[("contains", a) for a in [("b",), ("",), ("a.c",), ("+",), ("\\1",)]],
    *[("startswith", a) for a in [("ab",), ("",), (("x", "a"),)]],
    ("endswith", ("bc",)),
    *[("countt", a) for a in [("a",), ("aa",), ("",), (".",)]],
    *[("left", a) for a in [(), (5,), (-2,), (0,)]],
    *[("mid", a) for a in [(2, 3), (5, 10), (2, -2), (0, 10), (-1, 3)]],
    *[("slice", a) for a in [(1, 4, 1), (0, None, 2), (-3, None, 1), (None, None, -1), (4, 1, -1)]],
    *[("slice_repl", a) for a in [(1, 3, "X"), (10, 12, "X"), (0, 0, "")]],
    *[("replace2", a) for a in [("a", "b"), ("", "-"), ("a.c", "X"), ("(a)", "\\1"), ("a", "b", 1), ("a", "b", 0)]],
    *[("substitute2", a) for a in [(".", "-"), ("", "-")]],
    *[("pad", a) for a in [(5, "right", "*"), (5, "left", "*"), (9, "both", "-")]],
    ("ljust", (4, "-")), ("rjust", (12, " ")), ("zfill", (4,)),
    *[("ltrim", a) for a in [("x",), (" ",), ("",), (None,)]], ("rtrim", (None,)),
    *[("rept", a) for a in [(3,), (0,), (-2,)]],
]
SEARCHES = {"find", "find2", "search", "search2"}


def normal(v):
    """A vectorised result cell as the scalar form gives it."""
    if isinstance(v, (np.bool_, bool)):
        return bool(v)
    if isinstance(v, (np.integer, np.floating, float)):
        return int(v) if float(v).is_integer() else float(v)
    return v


@pytest.mark.parametrize("dtype", [object, "str", "string"], ids=str)
@pytest.mark.parametrize("name, args", CASES, ids=[f"{n}{a}" for n, a in CASES])
def test_row_by_row_and_whole_column_agree(W, name, args, dtype):
    scalar, fast = getattr(W, f"kvt_{name}"), getattr(W, f"kvt_{name}_fast")
    col = pd.Series(TEXTS, dtype=dtype, index=range(100, 100 + len(TEXTS)))
    if name in SEARCHES:
        rows = [scalar(args[0], t, *args[1:]) for t in TEXTS]
        whole = fast(E, len(TEXTS), args[0], col, *args[1:])
    else:
        rows = [scalar(t, *args) for t in TEXTS]
        whole = fast(E, len(TEXTS), col, *args)
    assert list(whole.index) == list(col.index)
    assert [normal(v) for v in whole] == rows


def formulas(W, n, a, b):
    """Three formulas mixing text functions, as whole-column evaluation calls them."""
    upper_left = W.kvt_concatenate_fast(E, n, W.kvt_upper_fast(E, n, W.kvt_left_fast(E, n, a, 3)), "|",
                                        W.kvt_lower_fast(E, n, W.kvt_mid_fast(E, n, a, 2, 2)))
    positions = W.kvt_find_fast(E, n, "b", W.kvt_lower_fast(E, n, a)) + W.kvt_len_fast(E, n, W.kvt_trim_fast(E, n, b))
    tests = W.kvt_contains_fast(E, n, W.kvt_substitute2_fast(E, n, a, ".", ""), "ab")
    return upper_left, positions, tests


def formulas_by_row(W, a, b):
    upper_left = W.kvt_concatenate(W.kvt_upper(W.kvt_left(a, 3)), "|", W.kvt_lower(W.kvt_mid(a, 2, 2)))
    positions = W.kvt_find("b", W.kvt_lower(a)) + W.kvt_len(W.kvt_trim(b))
    tests = W.kvt_contains(W.kvt_substitute2(a, ".", ""), "ab")
    return upper_left, positions, tests


@pytest.mark.parametrize("dtype", [object, "str"], ids=str)
def test_formulas_mixing_text_functions(W, dtype):
    frame = pd.DataFrame({"a": ["A.Bcd", "straße", "xyz", "a.b.ab"], "b": [" 1 ", "", "\tz", "ab  "]},
                         index=[7, 8, 9, 10]).astype(dtype)
    whole = formulas(W, len(frame), frame["a"], frame["b"])
    rows = [formulas_by_row(W, a, b) for a, b in zip(frame["a"], frame["b"])]
    for k, column in enumerate(whole):
        assert list(column.index) == list(frame.index)
        assert [normal(v) for v in column] == [r[k] for r in rows]
