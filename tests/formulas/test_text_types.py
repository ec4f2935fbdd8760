"""ISBLANK, ISTEXT, ISNONTEXT, TYPE and T."""
import numpy as np
import pandas as pd
import pytest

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
