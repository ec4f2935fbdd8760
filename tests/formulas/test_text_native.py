"""The vectorised text forms over whole columns beside the pandas string accessor they stand for.

A column of general objects holding texts and missing values is read as the
texts of a CSV load (pandas' text dtype where it keeps texts in one): the
results hold the interpreter's text methods' values in that dtype's form,
with its answer for a blank. Columns holding other values than texts and
missing values go to pandas: the accessor's own result, values, dtype, index,
name, attrs and the kind of every missing value.
Over the text dtypes the case changes and character tests follow the
interpreter's text methods (pyarrow's tables differ), with pandas' dtypes.
"""
import re

import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
NAN = float("nan")


def column(values, dtype=object, index=None):
    c = pd.Series(values, dtype=dtype, index=index, name="c")
    c.attrs["source"] = "sheet"
    return c


COLUMNS = {
    "missing-kinds": column(["ab", None, "Cd", NAN, "", "straße", "Hello World", "\U0001d518x", " ab\t", "ǅa"],
                            index=range(10, 20)),
    "no-missing": column(["banana", "b", "abcb", "½²3", "ΣΑΣ"]),
    "only-missing": column([None, NAN, None]),
    "empty": column([]),
    "non-texts": column(["ab", 5, b"xy", [1, 2], None, NAN, 2.5, np.str_("Ab"), ("a", "b")]),
    "pd-na": column(["ab", pd.NA, None]),
    "nat": column(["ab", pd.NaT]),
    "bytes": column([b"ab", None]),
    "duplicate-index": column(["ab", "cb", None], index=["x", "x", "y"]),
}

# (name, the member's call, the accessor call it stands for)
FORMS = [
    *[(m, lambda W, c, m=m: getattr(W, f"kvt_{m}_fast")(E, len(c), c), lambda c, a=a: getattr(c.str, a)())
      for m, a in [("lower", "lower"), ("upper", "upper"), ("casefold", "casefold"), ("proper", "capitalize"),
                   ("swapcase", "swapcase"), ("title", "title"), ("isalnum", "isalnum"), ("isalpha", "isalpha"),
                   ("isdigit", "isdigit"), ("isspace", "isspace"), ("islower", "islower"), ("isupper", "isupper"),
                   ("istitle", "istitle"), ("isnumeric", "isnumeric"), ("isdecimal", "isdecimal"), ("len", "len"),
                   ("trim", "strip")]],
    ("find", lambda W, c: W.kvt_find_fast(E, len(c), "b", c), lambda c: c.str.find("b", 0) + 1),
    ("find-start", lambda W, c: W.kvt_find_fast(E, len(c), "b", c, 3), lambda c: c.str.find("b", 2) + 1),
    ("find2-range", lambda W, c: W.kvt_find2_fast(E, len(c), "b", c, 1, -1), lambda c: c.str.find("b", 1, -1)),
    ("find2-empty", lambda W, c: W.kvt_find2_fast(E, len(c), "", c, -2), lambda c: c.str.find("", -2)),
    ("search", lambda W, c: W.kvt_search_fast(E, len(c), "b", c), lambda c: c.str.upper().str.find("B", 0) + 1),
    ("search2", lambda W, c: W.kvt_search2_fast(E, len(c), "ss", c, 0, None),
     lambda c: c.str.upper().str.find("SS", 0)),
    ("contains", lambda W, c: W.kvt_contains_fast(E, len(c), c, "b"), lambda c: c.str.contains("b", regex=False)),
    ("contains-dot", lambda W, c: W.kvt_contains_fast(E, len(c), c, "."), lambda c: c.str.contains(".", regex=False)),
    ("startswith", lambda W, c: W.kvt_startswith_fast(E, len(c), c, "a"), lambda c: c.str.startswith("a")),
    ("startswith-tuple", lambda W, c: W.kvt_startswith_fast(E, len(c), c, ("x", "b")),
     lambda c: c.str.startswith(("x", "b"))),
    ("endswith", lambda W, c: W.kvt_endswith_fast(E, len(c), c, "b"), lambda c: c.str.endswith("b")),
    ("countt", lambda W, c: W.kvt_countt_fast(E, len(c), c, "a"), lambda c: c.str.count("a")),
    ("countt-dot", lambda W, c: W.kvt_countt_fast(E, len(c), c, "."), lambda c: c.str.count(re.escape("."))),
    ("countt-empty", lambda W, c: W.kvt_countt_fast(E, len(c), c, ""), lambda c: c.str.count("")),
    ("left", lambda W, c: W.kvt_left_fast(E, len(c), c, 2), lambda c: c.str[:2]),
    ("left-negative", lambda W, c: W.kvt_left_fast(E, len(c), c, -1), lambda c: c.str[:-1]),
    ("mid", lambda W, c: W.kvt_mid_fast(E, len(c), c, 2, 3), lambda c: c.str[1:4]),
    ("slice-step", lambda W, c: W.kvt_slice_fast(E, len(c), c, 0, None, 2), lambda c: c.str.slice(0, None, 2)),
    ("slice-back", lambda W, c: W.kvt_slice_fast(E, len(c), c, None, None, -1), lambda c: c.str.slice(None, None, -1)),
    ("slice-tail", lambda W, c: W.kvt_slice_fast(E, len(c), c, -3, None, None), lambda c: c.str.slice(-3)),
]


def read(col):
    """The column as a formula member reads it: texts (with blanks) in the
    dtype a CSV load gives them, other columns as they are."""
    if pd.api.types.infer_dtype(col, skipna=True) != "string":
        return col
    return col.astype(pd.Series(["a"]).dtype)


def expected_of(accessor, col):
    """What a member gives for `col`: over a column it reads as a text dtype,
    the interpreter's text methods (the accessor's over the objects) in that
    dtype, with its answer for a blank; else the accessor's own result."""
    texts = read(col)
    if texts is col:
        return accessor(col)
    by_dtype, by_methods = accessor(texts), accessor(col)
    values = [d if blank else m for d, m, blank in zip(by_dtype.tolist(), by_methods.tolist(), col.isna())]
    expected = pd.Series(values, index=by_dtype.index, name=by_dtype.name, dtype=by_dtype.dtype)
    expected.attrs = dict(by_dtype.attrs)
    return expected


def outcome(fn):
    try:
        return fn()
    except Exception as e:  # the member must fail as pandas fails
        return e


def assert_identical(got, expected):
    if isinstance(expected, Exception):
        assert type(got) is type(expected) and str(got) == str(expected), (got, expected)
        return
    assert type(got) is pd.Series, got
    assert got.dtype == expected.dtype, (got.dtype, expected.dtype)
    pd.testing.assert_index_equal(got.index, expected.index, exact=True)
    assert got.name == expected.name and got.attrs == expected.attrs
    # repr tells None, NaN, pd.NA and NaT apart, and texts, lists and bytes from each other
    assert [repr(v) for v in got.tolist()] == [repr(v) for v in expected.tolist()]


@pytest.mark.parametrize("col", COLUMNS.values(), ids=COLUMNS.keys())
@pytest.mark.parametrize("form", FORMS, ids=[f[0] for f in FORMS])
def test_object_columns_match_the_accessor(W, form, col):
    _, member, accessor = form
    expected = outcome(lambda: expected_of(accessor, col))
    got = outcome(lambda: member(W, col))
    assert_identical(got, expected)


def test_the_column_passed_is_left_unchanged(W):
    col = COLUMNS["missing-kinds"]
    before = col.copy()
    W.kvt_upper_fast(E, len(col), col)
    W.kvt_trim_fast(E, len(col), col)
    assert_identical(col, before)


TEXT_DTYPES = ["str", "string", pd.StringDtype("python"), pd.StringDtype("python", na_value=np.nan)]
SPECIAL = ["straße", "ﬁ", "İ", "ΣΑΣ", "ǆ ǅ ǈ", "½", "²", "Ⅷ", "٣", "\u0558", "ª", "they're 3rd", None, ""]

CASE_AND_TESTS = ["lower", "upper", "casefold", "capitalize", "swapcase", "title", "isalnum", "isalpha", "isdigit",
                  "isspace", "islower", "isupper", "istitle", "isnumeric", "isdecimal"]
MEMBER = {"capitalize": "proper"}


@pytest.mark.parametrize("dtype", TEXT_DTYPES, ids=str)
@pytest.mark.parametrize("method", CASE_AND_TESTS)
def test_text_dtypes_follow_the_interpreters_text_methods(W, method, dtype):
    given = column(SPECIAL, dtype=dtype, index=range(5, 5 + len(SPECIAL)))
    got = getattr(W, f"kvt_{MEMBER.get(method, method)}_fast")(E, len(given), given)
    col = read(given)
    pandas = getattr(col.str, method)()
    values = [getattr(v, method)() if isinstance(v, str) else v for v in col.astype(object).tolist()]
    if pandas.dtype == bool:  # this dtype's tests answer False for a missing value
        values = [v is True for v in values]
    expected = pd.Series(values, index=col.index, name="c", dtype=pandas.dtype)
    expected.attrs = dict(col.attrs)
    assert_identical(got, expected)


@pytest.mark.parametrize("dtype", TEXT_DTYPES, ids=str)
def test_text_dtypes_count_the_empty_pattern_per_character(W, dtype):
    col = column(["straße ß", "", None, "abc"], dtype=dtype)
    got = W.kvt_countt_fast(E, 4, col, "")
    assert [None if pd.isna(v) else int(v) for v in got] == [9, 1, None, 4]
    assert got.dtype == read(col).str.count("a").dtype
