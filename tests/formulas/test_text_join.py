"""CONCAT, CONCATENATE, TEXTJOIN2, TEXTCONCAT and TEXTJOIN."""
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

E = "PANDAS"
NAN = float("nan")
JOINS = ["concat", "concatenate", "textjoin2", "textconcat"]


@pytest.mark.parametrize("name", JOINS)
def test_scalar_joins(W, name):
    f = getattr(W, f"kvt_{name}")
    assert f("a", "b", "c") == "abc" and f("a") == "a"
    assert f("a", 1, None, "", NAN, True) == "a1True"  # a blank joins as the empty text
    assert f(pd.NA, "-x") == "-x" and f(None, NAN) == ""
    with pytest.raises(IndexError):
        f()
    with pytest.raises(IndexError):
        getattr(W, f"kvt_{name}_fast")(E, 1)
    with pytest.raises(TypeError):
        f("a", sep="b")  # no keyword arguments at all


@pytest.mark.parametrize(
    "args, expected",
    [
        ((",", True, "a", "", "b"), "a,b"),
        ((",", False, "a", "", "b"), "a,,b"),
        (("", False, "a", "b"), "ab"),
        ((",", False, "a", 2.5, "b"), "a,b"),
        ((",", False, "a", NAN, "b"), "a,b"),
        ((",", True, "", "a"), ",a"),
        ((",", True, NAN, "a"), ",a"),
        ((",", True, "a", None, "b"), "a,b"),
        ((",", False, "a", None), "a"),
        ((",", False, "a", 5), "a,5"),
        ((",", 0, "a", ""), "a,"),
        ((",", 1, "a", ""), "a"),
        ((",", np.bool_(True), "a", ""), "a"),
        ((",", np.int64(0), "a", ""), "a,"),
        # any other flag is read by its truth, a blank as false
        ((",", 2, "a", ""), "a"),
        ((",", 1.0, "a", ""), "a"),
        ((",", 0.0, "a", ""), "a,"),
        ((",", None, "a", ""), "a,"),
        ((",", NAN, "a", ""), "a,"),
        ((",", pd.NA, "a", ""), "a,"),
        ((",", [1], "a", ""), "a"),
        ((",", True), ""),
        ((",", False, None), ""),
        ((",", False, None, "b"), ",b"),
        ((",", True, None, "", NAN, None), ""),
        ((", ", False, "x", np.float64(2.5)), "x, 2.5"),
    ],
)
def test_textjoin(W, args, expected):
    assert W.kvt_textjoin(*args) == expected


@pytest.mark.parametrize(
    "args, match",
    [
        ((",", True, "a", 5), "has no len"),
        ((",", False, 5), "Expected str, got int"),
        ((",", False, True, "a"), "Expected str, got bool"),
        ((",", False, np.float64(1.5)), "Expected str, got numpy.float64"),
        ((1, False, "a"), "Argument 'delimiter'"),
        # the delimiter must be a text: a blank one is refused, not the result
        ((None, False, "a"), "Argument 'delimiter'.*got NoneType"),
        ((NAN, True, "a"), "Argument 'delimiter'.*got float"),
        ((pd.NA, True, "a"), "Argument 'delimiter'.*got NAType"),
        ((",",), ""),
        # the flag comes second: texts where the catalogue's order puts them are refused, not dropped
        (("-", "a", "b"), "ignore_empty was given 'a'"),
        (("-", "a"), "ignore_empty was given 'a'"),
        (("-", "", "a"), "ignore_empty was given ''"),
        (("-", np.str_("x"), "a"), "ignore_empty was given np.str_\\('x'\\)"),
    ],
)
def test_textjoin_refusals(W, args, match):
    with pytest.raises(TypeError, match=match or None):
        W.kvt_textjoin(*args)


def test_textjoin_by_keyword(W):
    assert W.kvt_textjoin(delimiter="-", ignore_empty=True) == ""
    assert not hasattr(W, "kvt_textjoin_fast")


def test_vectorised_concat_joins_the_text_of_every_value(W):
    texts = pd.Series(["x", "y"], index=[5, 6])
    got = W.kvt_concat_fast(E, 2, texts, pd.Series([1, 2], index=[5, 6]))
    assert got.tolist() == ["x1", "y2"] and list(got.index) == [5, 6]
    got = W.kvt_concat_fast(E, 2, texts, pd.Series([1.5, NAN], index=[5, 6]), "!")
    assert got.tolist() == ["x1.5!", "y!"]  # a blank joins as the empty text, as row by row
    assert W.kvt_concat_fast(E, 2, pd.Series(["a", None], dtype=object), "b").tolist() == ["ab", "b"]
    for texts in (pd.Series(["a", None]), pd.Series(["a", None], dtype="string")):
        for name in ("concat", "concatenate", "textjoin2", "textconcat"):
            got = getattr(W, f"kvt_{name}_fast")(E, 2, texts, "-x")
            assert list(got) == ["a-x", "-x"], name
    arrays = W.kvt_concat_fast(E, 2, np.array(["a", "b"]), np.array([1, 2]))
    assert isinstance(arrays, np.ndarray) and arrays.tolist() == ["a1", "b2"]
    assert W.kvt_concat_fast(E, 1, "a", "b") == "ab"
    with pytest.raises(TypeError):
        W.kvt_concat_fast(E, 2, texts, 5)
    assert W.kvt_concat(*["x", 5]) == "x5"


@pytest.mark.parametrize("name", ["concatenate", "textjoin2", "textconcat"])
def test_vectorised_concatenate_adds_without_converting(W, name):
    f = getattr(W, f"kvt_{name}_fast")
    first = pd.Series(["a", "b"])
    assert f(E, 2, first, pd.Series(["c", "d"])).tolist() == ["ac", "bd"]
    assert first.tolist() == ["a", "b"]
    ints = pd.Series([1, 2])
    assert f(E, 2, ints, pd.Series([3, 4])).tolist() == [4, 6] and ints.tolist() == [1, 2]
    assert f(E, 2, "p", first, "-").tolist() == ["pa-", "pb-"]
    assert f(E, 2, "a", "b") == "ab"
    with pytest.raises(TypeError):
        f(E, 2, first, ints)


@pytest.mark.parametrize("dtype", ["str", "string"])  # both keep their texts in Arrow
def test_vectorised_concat_of_arrow_texts_keeps_their_dtype(W, dtype):
    a = pd.Series(["x", None, "é", ""], dtype=dtype, index=[5, 6, 7, 8], name="a")
    b = pd.Series([None, "y", "ü", None], dtype=dtype, index=[5, 6, 7, 8], name="a")
    got = W.kvt_concat_fast(E, 2, a, "-", b, "!")
    # a blank joins as the empty text
    # both read as the texts of a CSV load
    want = pd.Series(["x-!", "-y!", "é-ü!", "-!"], dtype="str", index=[5, 6, 7, 8], name="a")
    pd.testing.assert_series_equal(got, want)
    assert isinstance(got.array, pd.arrays.ArrowStringArray) and a.isna().sum() == 1
    assert W.kvt_concat_fast(E, 2, "<", a, b.rename("b")).name is None  # as adding columns names it
    assert W.kvt_concat_fast(E, 2, a, "").tolist() == ["x", "", "é", ""]


def test_vectorised_concat_of_chunked_arrow_texts_on_several_threads(W, monkeypatch):
    monkeypatch.setenv("KVT_FORMULA_THREADS", "3")
    rng = np.random.default_rng(2)
    n = 100_003
    left = pd.Series(rng.choice(np.array(["ab", None, "ß", ""], dtype=object), n), dtype="str")
    right = pd.Series(rng.choice(np.array(["z", "é€", None], dtype=object), n), dtype="str")
    # the two columns' Arrow chunks end at different rows
    left = pd.concat([left.iloc[:40_000], left.iloc[40_000:]])
    right = pd.concat([right.iloc[:7], right.iloc[7:70_000], right.iloc[70_000:]])
    got = W.kvt_concat_fast(E, 2, left, "|", right)
    want = [f"{x if isinstance(x, str) else ''}|{y if isinstance(y, str) else ''}"
            for x, y in zip(left.astype(object), right.astype(object))]
    assert got.dtype == left.dtype and got.tolist() == want


@pytest.mark.parametrize(
    "other, expected, dtype",
    [
        (pd.Series([1, 2]), ["x1", "y2"], object),  # the general path
        (pd.Series(["p", "q"], dtype="string"), ["xp", "yq"], "str"),  # read as the same dtype: joined in Arrow
    ],
    ids=["numbers", "other-dtype"],
)
def test_vectorised_concat_of_arrow_texts_with_other_values(W, other, expected, dtype):
    got = W.kvt_concat_fast(E, 2, pd.Series(["x", "y"], dtype="str"), other)
    assert got.dtype == dtype and got.tolist() == expected


def test_vectorised_concat_of_arrow_texts_aligns_other_indexes(W):
    got = W.kvt_concat_fast(E, 2, pd.Series(["x", "y"], dtype="str"), pd.Series(["p", "q"], index=[7, 8], dtype="str"))
    assert list(got.index) == [0, 1, 7, 8]


ARROW = [pd.ArrowDtype(pa.string()), pd.ArrowDtype(pa.large_string()), "str", "string", object]


@pytest.mark.parametrize("name", ["concatenate", "textjoin2", "textconcat"])
@pytest.mark.parametrize("dtype", ARROW, ids=str)
def test_vectorised_concatenate_joins_a_blank_as_the_empty_text(W, name, dtype):
    a = pd.Series(["x", None, "é", None], dtype=dtype, index=[5, 6, 7, 8])
    b = pd.Series([None, "y", "ü", None], dtype=dtype, index=[5, 6, 7, 8])
    got = getattr(W, f"kvt_{name}_fast")(E, 4, a, "-", b)
    assert got.tolist() == ["x-", "-y", "é-ü", "-"] and list(got.index) == [5, 6, 7, 8]
    assert a.isna().sum() == 2  # the worksheet's column is left as it was


def test_textjoin_through_a_formula_refuses_the_catalogue_order(engine, formula_step):
    df = pd.DataFrame({"a": ["x", "y"]})
    with pytest.raises(TypeError, match="ignore_empty was given 'a'"):
        engine.run_step(df, formula_step('TEXTJOIN("-", "a", "b")'))
    assert engine.run_step(df, formula_step('TEXTJOIN("-", True, col[a], "", "b")'))["n"].tolist() == ["x-b", "y-b"]


@pytest.mark.parametrize("dtype", ["boolean", object, "Int64", "Float64", float])
def test_textjoin_flag_column_with_a_blank(engine, formula_step, dtype):
    flags = {"boolean": [True, None, False], object: [True, None, False], "Int64": [1, None, 0],
             "Float64": [1, None, 0], float: [1.0, NAN, 0.0]}[dtype]
    df = pd.DataFrame({"a": ["x", "y", "z"], "f": pd.Series(flags, dtype=dtype)})
    got = engine.run_step(df, formula_step('TEXTJOIN("-", col[f], col[a], "", "b")'))["n"].tolist()
    assert got == ["x-b", "y--b", "z--b"]  # a blank flag reads as false
