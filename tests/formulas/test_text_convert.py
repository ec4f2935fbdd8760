"""TEXT, STR, CODE, UNICODE, CHAR, UNICHAR and CLEAN."""
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

E = "PANDAS"
NAN = float("nan")


def test_text(W):
    assert W.kvt_text("abc") == "abc" and W.kvt_text("abc", "0.00") == "abc"
    with pytest.raises(TypeError, match="Argument 'x'"):
        W.kvt_text(12)
    assert W.kvt_text_fast(E, 2, pd.Series([1, 2])).tolist() == ["1", "2"]
    assert W.kvt_text_fast(E, 2, pd.Series([1.0, 2.5]), "0.0").tolist() == ["1.0", "2.5"]
    texts = pd.Series(["a", "b"], index=[3, 4])
    got = W.kvt_text_fast(E, 2, texts)
    assert got.tolist() == ["a", "b"] and got is not texts and list(got.index) == [3, 4]
    assert W.kvt_text_fast(E, 3, 7).tolist() == ["7"] * 3


@pytest.mark.parametrize("value, expected", [(1.5, "1.5"), (True, "True"), (None, "None"), (NAN, "nan"),
                                             ("abc", "abc"), (np.str_("a"), "a")])
def test_str(W, value, expected):
    got = W.kvt_str(value)
    assert got == expected and type(got) is str


def test_vectorised_str_gives_arrays(W):
    single = W.kvt_str_fast(E, 3, 5)
    assert isinstance(single, np.ndarray) and single.shape == () and single.item() == "5"
    got = W.kvt_str_fast(E, 2, pd.Series([1, 2]))
    assert isinstance(got, np.ndarray) and got.tolist() == ["1", "2"]
    assert W.kvt_str_fast(E, 2, np.array([1.5, NAN])).tolist() == ["1.5", "nan"]


# Text functions over what STR (numpy's fixed-width texts) and CHAR (an array of
# objects) give, beside Python's own reading of each row's text.
FROM_ARRAYS = [
    ("LEFT(STR(col[zip]), 3)", lambda r: str(r.zip)[:3]),
    ("UPPER(STR(col[amount]))", lambda r: str(r.amount).upper()),
    ("LTRIM(STR(col[zip]), '1')", lambda r: str(r.zip).lstrip("1")),
    ("REPLACE2(STR(col[zip]), '1', 'x')", lambda r: str(r.zip).replace("1", "x")),
    ("LEN(STR(col[id]))", lambda r: len(str(r.id))),
    ("PROPER(STR(col[amount]))", lambda r: str(r.amount).title()),
    ("LOWER(CHAR(col[zip] % 26 + 65))", lambda r: chr(r.zip % 26 + 65).lower()),
]


@pytest.mark.parametrize("formula, each", FROM_ARRAYS, ids=[f for f, _ in FROM_ARRAYS])
def test_text_functions_take_the_arrays_str_and_char_give(WC, formula_step, formula, each):
    from decimal import Decimal

    df = pd.DataFrame({"zip": [12345, 67890, 2], "amount": [Decimal("19.99"), Decimal("-3"), Decimal("0.10")],
                       "id": [2**64 - 1, 7, 2**63]}, index=[9, 3, 5])
    want = [each(r) for r in df.itertuples()]
    got = WC().run_step(df.copy(), formula_step(formula))["n"]
    assert list(got.index) == [9, 3, 5] and got.tolist() == want
    assert [WC().instant_eval(formula, df, i) for i in range(len(df))] == want


@pytest.mark.parametrize("name", ["code", "unicode"])
def test_code(W, name):
    f = getattr(W, f"kvt_{name}")
    assert (f("A"), f("Abc"), f("€"), f("\U0001d518")) == (65, 65, 8364, 0x1D518)
    with pytest.raises(ValueError):
        f("")
    with pytest.raises(TypeError, match="Argument 't'"):
        f(65)
    assert not hasattr(type(W), f"kvt_{name}_fast") and not hasattr(W, f"kvt_{name}_fast")


@pytest.mark.parametrize("name", ["char", "unichar"])
def test_char(W, name):
    f = getattr(W, f"kvt_{name}")
    assert (f(65), f(0), f(8364), f(1114111)) == ("A", "\x00", "€", "\U0010ffff")
    for code, error in [(1114112, ValueError), (-1, ValueError), (2**31, OverflowError), (-(2**31) - 1, OverflowError),
                        (65.0, TypeError), (True, TypeError), (None, TypeError)]:
        with pytest.raises(error):
            f(code)


@pytest.mark.parametrize("name", ["char", "unichar"])
def test_vectorised_char_follows_the_scalar_rules(W, name):
    f = getattr(W, f"kvt_{name}_fast")
    got = f(E, 2, pd.Series([65, 97]))
    assert isinstance(got, np.ndarray) and got.tolist() == ["A", "a"]
    assert f(E, 4, pd.Series([126, 127, 0, 8364])).tolist() == ["~", "\x7f", "\x00", "€"]
    assert f(E, 1, np.array([1114111])).tolist() == ["\U0010ffff"]
    assert f(E, 1, 65) == "A" and f(E, 1, np.int64(97)) == "a"
    for col, error in [(pd.Series([-1]), ValueError), (pd.Series([1114112]), ValueError),
                       (pd.Series([2**40]), OverflowError), (pd.Series([65.0, NAN]), TypeError),
                       (pd.Series([65, None], dtype="Int64"), TypeError), (True, TypeError), ("A", TypeError)]:
        with pytest.raises(error):
            f(E, 1, col)
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type \\(expected int, got float\\)"):
        f(E, 1, pd.Series([65.0]))


@pytest.mark.parametrize(
    "text, expected",
    [("Hello, World 42!", "HelloWorld"), ("1 2 3", ""), ("Ça va", "Çava"), ("中文abc", "abc"), ("ǅx", "x"),
     ("ʰa\u0301\tb\x00", "ab"), ("", ""), ("\U0001d400", "\U0001d400")],
)
def test_clean_keeps_upper_and_lower_case_letters(W, text, expected):
    assert W.kvt_clean(text) == expected


# ---------------------------------------------------------------- TEXT of whole numbers of every int kind

INT_KINDS = {
    "int64": ("int64", -(2**63), 2**63 - 1, False),
    "int8": ("int8", -128, 127, False),
    "uint64": ("uint64", 0, 2**64 - 1, False),
    "uint16": ("uint16", 0, 2**16 - 1, False),
    "Int64": ("Int64", -(2**63), 2**63 - 1, True),
    "Int8": ("Int8", -128, 127, True),
    "UInt64": ("UInt64", 0, 2**64 - 1, True),
    "UInt32": ("UInt32", 0, 2**32 - 1, True),
    "arrow int64": (pd.ArrowDtype(pa.int64()), -(2**63), 2**63 - 1, True),
    "arrow uint64": (pd.ArrowDtype(pa.uint64()), 0, 2**64 - 1, True),
    "arrow int16": (pd.ArrowDtype(pa.int16()), -(2**15), 2**15 - 1, True),
}


@st.composite
def whole_columns(draw):
    kind = draw(st.sampled_from(sorted(INT_KINDS)))
    dtype, low, high, blanks = INT_KINDS[kind]
    value = st.one_of(st.integers(low, high), st.integers(max(low, -1000), min(high, 1000)))
    values = draw(st.lists(st.one_of(st.none(), value) if blanks else value, min_size=1, max_size=8))
    return kind, values, pd.Series(values, dtype=dtype, index=range(10, 10 + len(values)), name="x")


@settings(max_examples=150, deadline=None, derandomize=True)
@given(case=whole_columns(), formula=st.sampled_from(["TEXT(col[x])", 'CONCAT(TEXT(col[x]), "-", col[s])']))
def test_text_of_whole_numbers_is_their_digits_on_every_int_kind(W, case, formula):
    from korvantacore.steps import Step, StepParam, StepType
    from korvantacore.wrangle import WrangleC

    kind, values, col = case
    texts = pd.Series(["a"] * len(values), dtype="str", index=col.index)
    want = [None if v is None else str(v) for v in values]
    step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: formula})
    got = WrangleC().run_step(pd.DataFrame({"x": col, "s": texts}), step)["n"]
    if formula.startswith("CONCAT"):
        want = [("" if w is None else w) + "-a" for w in want]
    assert got.dtype == pd.api.types.pandas_dtype(str), kind
    assert [None if pd.isna(v) else v for v in got] == want, kind
    member = W.kvt_text_fast(E, len(values), col)
    assert member.dtype == got.dtype and member.index.equals(col.index) and member.name == "x"
    assert [None if pd.isna(v) else v for v in member] == [None if v is None else str(v) for v in values]
