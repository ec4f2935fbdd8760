"""Case changes, TRIM, LEN and the character tests; the exact-type checks of the text formulas."""
import numpy as np
import pandas as pd
import pytest

E = "PANDAS"
NAN = float("nan")
TESTS = ["isalnum", "isalpha", "isdigit", "isspace", "islower", "isupper", "istitle", "isnumeric", "isdecimal"]


@pytest.mark.parametrize(
    "name, text, expected",
    [
        ("upper", "straße", "STRASSE"),
        ("lower", "Straße", "straße"),
        ("casefold", "Straße", "strasse"),
        ("proper", "hello WORLD", "Hello world"),
        ("title", "hello WORLD", "Hello World"),
        ("title", "they're 3rd", "They'Re 3Rd"),
        ("swapcase", "aBc", "AbC"),
        ("swapcase", "", ""),
        ("trim", "  a  b  ", "a  b"),
        ("trim", " \t\n ", ""),
        ("trim", "\ta\r\n", "a"),
        ("len", "", 0),
        ("len", "\U0001d518", 1),
        ("len", "e\u0301", 2),
        ("isdigit", "²", True),
        ("isdecimal", "²", False),
        ("isnumeric", "½", True),
        ("isdigit", "½", False),
        ("islower", "abc1", True),
        ("islower", "123", False),
        ("isupper", "123", False),
        ("istitle", "Hello World", True),
        ("istitle", "Hello world", False),
        ("isspace", "\t ", True),
        ("isalpha", "straße", True),
        ("isalnum", "a1", True),
    ],
)
def test_scalar_forms(W, name, text, expected):
    got = getattr(W, f"kvt_{name}")(text)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("name", TESTS)
def test_every_character_test_is_false_for_the_empty_text(W, name):
    assert getattr(W, f"kvt_{name}")("") is False
    assert getattr(W, f"kvt_{name}_fast")(E, 1, pd.Series([""], dtype=object)).tolist() == [False]


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda W: W.kvt_lower(5), "Argument 'n' has incorrect type (expected str, got int)"),
        (lambda W: W.kvt_upper(True), "Argument 't' has incorrect type (expected str, got bool)"),
        (lambda W: W.kvt_len(2.5), "Argument 't' has incorrect type (expected str, got float)"),
        (lambda W: W.kvt_upper(Text("a")),
         "Argument 't' has incorrect type (expected str, got Text); a subtype of str is refused"),
        (lambda W: W.kvt_isdigit(np.str_("1")),
         "Argument 't' has incorrect type (expected str, got numpy.str_); a subtype of str is refused"),
        (lambda W: W.kvt_left("abc", 2.0), "Argument 'chars' has incorrect type (expected int, got float)"),
        (lambda W: W.kvt_left("abc", True),
         "Argument 'chars' has incorrect type (expected int, got bool); a subtype of int is refused"),
    ],
)
def test_exact_type_refusals(W, call, message):
    with pytest.raises(TypeError) as e:
        call(W)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call",
    [lambda W: W.kvt_upper(), lambda W: W.kvt_upper("a", "b"), lambda W: W.kvt_lower(t="a"),
     lambda W: W.kvt_upper_fast(E, 1), lambda W: W.kvt_len_fast(E, 1, "a", col="b")],
)
def test_wrong_arguments_are_refused(W, call):
    with pytest.raises(TypeError):
        call(W)


def test_keywords(W):
    assert W.kvt_lower(n="AB") == "ab"
    assert W.kvt_upper_fast(col=pd.Series(["a"], dtype=object), row_count=1, engine=E).tolist() == ["A"]


def test_vectorised_case_change_passes_missing_values_through(W):
    col = pd.Series(["ab", NAN, "Cd"], dtype=object, index=[3, 4, 5], name="c")
    got = W.kvt_upper_fast(E, 3, col)
    assert got.tolist()[::2] == ["AB", "CD"] and np.isnan(got[4])
    assert list(got.index) == [3, 4, 5] and got.name == "c"


def test_vectorised_forms_widen_constants_to_the_string_dtype(W):
    got = W.kvt_len_fast(E, 4, "abc")
    pd.testing.assert_series_equal(got, pd.Series([3] * 4, dtype="Int64"))
    # the widening turns a number into its text, which the scalar form refuses
    assert W.kvt_upper_fast(E, 2, 5).tolist() == ["5", "5"]
    assert W.kvt_upper_fast(E, 1, "straße").tolist() == ["STRASSE"]


def test_vectorised_forms_over_other_columns(W):
    with pytest.raises(AttributeError):
        W.kvt_isdigit_fast(E, 2, pd.Series([1, 2]))
    got = W.kvt_len_fast(E, 3, pd.Series(["ab", 5, "c"], dtype=object))
    assert got.dtype == np.float64 and got.tolist()[::2] == [2.0, 1.0] and np.isnan(got[1])


def test_vectorised_trim_strips_text_columns(W):
    col = pd.Series(["  a  b ", None, "\tc\n", NAN], dtype=object, index=[7, 8, 9, 10])
    got = W.kvt_trim_fast(E, 4, col)  # read as a CSV load gives the texts
    assert got.dtype == pd.Series(["a"]).dtype and got[[7, 9]].tolist() == ["a  b", "c"] and got[[8, 10]].isna().all()
    assert list(got.index) == [7, 8, 9, 10]
    texts = W.kvt_trim_fast(E, 2, pd.Series([" a ", None], dtype="str"))
    assert texts.dtype == "str" and texts.tolist()[0] == "a" and pd.isna(texts[1])


def test_vectorised_trim_of_single_values_and_arrays(W):
    assert W.kvt_trim_fast(E, 5, "  a ") == "a"  # one text, not five
    got = W.kvt_trim_fast(E, 2, np.array([" a", "b "]))
    assert isinstance(got, np.ndarray) and got.tolist() == ["a", "b"]
    with pytest.raises(AttributeError):
        W.kvt_trim_fast(E, 2, pd.Series([1, 2]))


@pytest.mark.parametrize("blank", [None, NAN, pd.NA, pd.NaT], ids=["none", "nan", "na", "nat"])
@pytest.mark.parametrize(
    "call, gives_text",
    [
        (lambda W, b: W.kvt_upper(b), True),
        (lambda W, b: W.kvt_substitute(b, ".", ""), True),
        (lambda W, b: W.kvt_replace("abc", 1, 1, b), True),
        (lambda W, b: W.kvt_len(b), False),
        (lambda W, b: W.kvt_value(b), False),
        (lambda W, b: W.kvt_datevalue(b), False),
        (lambda W, b: W.kvt_find("a", b), False),
    ],
    ids=["upper", "substitute", "replace-new-text", "len", "value", "datevalue", "find"],
)
def test_a_blank_text_gives_a_blank(W, call, gives_text, blank):
    got = call(W, blank)
    if gives_text:
        assert got is blank  # as it came
    else:
        assert type(got) is float and np.isnan(got)  # the blank of numbers, which number functions read
    assert np.isnan(W.kvt_round(W.kvt_value(blank), 2))
