"""ISBLANK, ISTEXT, ISNONTEXT, TYPE and T."""
import datetime as dt
import decimal
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

E = "PANDAS"
NAN = float("nan")


class Text(str):
    pass


@pytest.mark.parametrize(
    "value, blank",
    [("", True), (" ", False), ("a", False), (Text(""), True), (None, True), (NAN, True), (np.float64("nan"), True),
     (pd.NA, True), (pd.NaT, True), (0, False), (False, False), (0.0, False), ([1, 2], False), ([], False)],
)
def test_scalar_isblank(W, value, blank):
    assert W.kvt_isblank(value) is blank


def test_vectorised_isblank(W):
    col = pd.Series(["", "a", None, NAN], dtype=object, index=[4, 5, 6, 7])
    got = W.kvt_isblank_fast(E, 4, col)
    assert got.tolist() == [False, False, True, True] and list(got.index) == [4, 5, 6, 7]
    assert [W.kvt_isblank(v) for v in col] == [True, False, True, True]
    assert W.kvt_isblank_fast(E, 3, "a") is False  # a single value is not widened
    assert W.kvt_isblank_fast(E, 3, None) is True


@pytest.mark.parametrize("value, text", [("12", True), (Text("x"), True), (12, False), (None, False), (NAN, False),
                                         (np.str_("a"), True), (b"a", False)])
def test_istext_and_isnontext(W, value, text):
    assert W.kvt_istext(value) is text
    assert W.kvt_isnontext(value) is (not text)


@pytest.mark.parametrize(
    "value, name",
    [("a", "str"), (1, "int"), (1.5, "float"), (NAN, "float"), (True, "bool"), (None, "NoneType"),
     (pd.Timestamp("2024-03-05"), "Timestamp"), (Text("a"), "Text")],
)
def test_type(W, value, name):
    assert W.kvt_type(value) == name


@pytest.mark.parametrize(
    "text, expected",
    [("abc", "abc"), ("12a", "12a"), ("12", ""), (" 1.5e3 ", ""), ("-7", ""), ("nan", ""), ("-Infinity", ""),
     ("1_000", ""), ("", ""), ("1,5", "1,5"), ("0x10", "0x10")],
)
def test_t(W, text, expected):
    assert W.kvt_t(text) == expected


def test_t_refuses_what_is_not_a_text(W):
    for value in (12, 1.5, True):
        with pytest.raises(TypeError, match="Argument 't'"):
            W.kvt_t(value)


def test_value_type_tests_take_any_single_value(W):
    for value in (object(), pd.Series([1]), np.array([np.nan]), {"a": 1}):
        W.kvt_isblank(value), W.kvt_istext(value), W.kvt_isnontext(value), W.kvt_type(value)
    with pytest.raises(TypeError):
        W.kvt_istext()
    with pytest.raises(TypeError):
        W.kvt_type(1, 2)


# the cells a column of objects holds: blanks of each kind, money, texts,
# numbers, and objects pandas alone tells (its own blanks, a numpy NaN, a date)
OBJECT_CELLS = st.one_of(
    st.sampled_from([None, NAN, np.float64("nan"), np.float32("nan"), pd.NA, pd.NaT, Decimal("NaN"), Decimal("-NaN"),
                     Decimal("Infinity"), "", Text(""), dt.date(2024, 1, 2), True, False]),
    st.decimals(allow_nan=False, places=2), st.decimals(allow_nan=False), st.integers(-2**70, 2**70),
    st.floats(allow_nan=False), st.text(max_size=3),
)


@settings(max_examples=150)
@given(st.data())
def test_isblank_of_a_column_of_objects_is_pandas_isna(W, WC, formula_step, data):
    """The vectorised ISBLANK tells a column of objects' blanks natively where
    its cells are of the common kinds, and through pandas otherwise: either
    way they are pandas' isna of the column, on each route the formula takes
    (ISBLANK alone, beside another test, over the native money columns)."""
    cells = st.lists(OBJECT_CELLS, max_size=8)
    x, y = data.draw(cells), data.draw(cells)
    if len(x) < len(y):
        x, y = y, x
    y = y + [None] * (len(x) - len(y))
    df = pd.DataFrame({"x": pd.Series(x, dtype=object), "y": pd.Series(y, dtype=object)},
                      index=pd.RangeIndex(3, 3 + len(x)))
    want = pd.isna(df.x)
    got = W.kvt_isblank_fast(E, len(x), df.x)
    pd.testing.assert_series_equal(got, want)
    np.testing.assert_array_equal(W.kvt_isblank_fast(E, len(x), df.x.to_numpy()), want.to_numpy())
    for formula, expected in [("ISBLANK(col[x])", want), ("ISBLANK(col[x]) | ISBLANK(col[y])", want | pd.isna(df.y))]:
        out = WC().run_step(df.copy(), formula_step(formula))
        assert out["n"].tolist() == expected.tolist(), formula
    if len(x):  # the instant preview of a row: what the step writes there
        row = data.draw(st.integers(0, len(x) - 1))
        assert bool(WC.instant_eval("ISBLANK(col[x])", df.copy(), row)) == want.iloc[row]


def test_isblank_of_a_signalling_nan_is_refused_as_pandas_refuses_it(W, WC, formula_step):
    col = pd.Series([Decimal("1.5"), None, Decimal("sNaN")], dtype=object)
    with pytest.raises(decimal.InvalidOperation):
        pd.isna(col)
    with pytest.raises((decimal.InvalidOperation, ValueError)):
        W.kvt_isblank_fast(E, 3, col)
    with pytest.raises(Exception):
        WC().run_step(pd.DataFrame({"x": col}), formula_step("ISBLANK(col[x])"))


@pytest.mark.parametrize("column, blanks", [
    (pd.Series([Decimal("0.10"), None, Decimal("-19.99")], dtype=pd.ArrowDtype(pa.decimal128(10, 2))), [0, 1, 0]),
    (pd.Series(pa.array(["a", None, "a", ""]).dictionary_encode(), dtype=pd.ArrowDtype(
        pa.dictionary(pa.int32(), pa.string()))), [0, 1, 0, 0]),
    (pd.Series([1, None, 2**62], dtype=pd.ArrowDtype(pa.int64())), [0, 1, 0]),
    (pd.Series([True, None], dtype=pd.ArrowDtype(pa.bool_())), [0, 1]),
    (pd.Series(["", None, "b"], dtype=pd.ArrowDtype(pa.string())), [0, 1, 0]),
    (pd.Series([5, None], dtype="Int8"), [0, 1]),
    (pd.Series([True, None], dtype="boolean"), [0, 1]),
    (pd.Series(["", None], dtype="string"), [0, 1]),
    # a NaN Arrow floats hold as a value reads as the blank it is in float64
    (pd.Series(pa.array([1.5, float("nan"), None], from_pandas=False), dtype=pd.ArrowDtype(pa.float64())), [0, 1, 1]),
    (pd.Series([1.5, None], dtype="Float64"), [0, 1]),
    (pd.Series([Decimal("0.10"), None, Decimal("0.10")], dtype="category"), [0, 1, 0]),
    (pd.Series([1.5, float("nan")], dtype="float32"), [0, 1]),
    (pd.Series(pd.to_datetime(["2024-03-10 02:30", None]).astype("datetime64[s]")), [0, 1]),
    (pd.Series(pd.to_datetime(["2024-03-10 01:30", None]).tz_localize("America/New_York")), [0, 1]),
    (pd.Series([2**53 + 1, None, -2**63], dtype="Int64"), [0, 1, 0]),
], ids=["Arrow decimal", "Arrow dictionary", "Arrow int64", "Arrow bool", "Arrow string", "Int8", "boolean",
        "string", "Arrow float NaN", "Float64", "category of money", "float32", "dates in seconds", "dates in a zone",
        "ids past 2**53"])
def test_isblank_of_each_column_kind(WC, formula_step, column, blanks):
    out = WC().run_step(pd.DataFrame({"x": column}), formula_step("ISBLANK(col[x])"))
    assert out["n"].tolist() == [bool(b) for b in blanks]
