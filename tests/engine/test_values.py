"""Value updates and missing values."""
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st


def update(engine, step, frame, column, old, new):
    return engine.run_step(frame, step("UPDATE_VALUES", COLUMN_NAME=column, OLD_VALUE=old, NEW_VALUE=new))


@pytest.mark.parametrize(
    "values,dtype,old,new,expected",
    [
        ([3, 5, 3], "int64", "3", "7", [7, 5, 7]),
        ([3, 5, None], "Int64", "5", "6", [3.0, 6.0, None]),
        ([1, 300], "uint16", "300", "2", [1, 2]),
        ([1.5, 2.0], "float32", "1.5", "9.25", [9.25, 2.0]),
        ([1.5, 2.0], "Float64", "2", "0.5", [1.5, 0.5]),
        (["3", "x"], "str", "3", "y", ["y", "x"]),
        ([True, False, True], "bool", "FALSE", "1", [True, True, True]),
        ([True, False], "bool", "true", "0", [False, False]),
        ([True, False], "boolean", "no", "False", [False, False]),
    ],
    ids=["int64", "Int64", "uint16", "float32", "Float64", "text", "bool-false-words", "bool-zero", "boolean"],
)
def test_recorded_texts_are_read_as_the_column_holds_values(engine, step, values, dtype, old, new, expected):
    frame = pd.DataFrame({"v": pd.Series(values, dtype=dtype)})
    result = update(engine, step, frame, "v", old, new)
    assert result is frame
    assert frame["v"].astype(object).where(frame["v"].notna(), None).tolist() == expected


@pytest.mark.parametrize(
    "values,dtype,old,error",
    [([3], "int64", "3.0", ValueError), ([1.0], "float64", "abc", ValueError), ([True], "bool", 1, AttributeError)],
)
def test_unreadable_recorded_values_fail_before_the_frame_changes(engine, step, values, dtype, old, error):
    frame = pd.DataFrame({"v": pd.Series(values, dtype=dtype)})
    before = frame.copy()
    with pytest.raises(error):
        update(engine, step, frame, "v", old, "1")
    pd.testing.assert_frame_equal(frame, before)


def test_a_value_past_a_narrow_kind_matches_nothing_and_the_column_keeps_its_kind(engine, step):
    frame = pd.DataFrame({"v": pd.Series([1, 255], dtype="uint8")})
    update(engine, step, frame, "v", "300", "1")
    assert frame["v"].dtype == "uint8" and frame["v"].tolist() == [1, 255]


def test_null_values_fill_and_clear(engine, step, rapids):
    frame = pd.DataFrame({"v": [1.0, None, 3.0], "t": ["a", None, "b"]})
    update(engine, step, frame, "v", None, "0")
    update(engine, step, frame, "t", "a", None)
    assert frame["v"].tolist() == [1.0, 0.0, 3.0]
    assert frame["t"].isna().tolist() == [True, True, False]

    calls = []
    cudf_frame = rapids[0]({"t": ["a", "b"]})
    cudf_frame["t"] = cudf_frame["t"].astype(object)
    original = type(cudf_frame["t"]).replace
    type(cudf_frame["t"]).replace = lambda s, old, new: calls.append((old, new)) or original(s, old, new)
    try:
        update(engine, step, cudf_frame, "t", "a", None)
    finally:
        type(cudf_frame["t"]).replace = original
    assert calls == [("a", None)]


def test_update_on_dask(engine, step, dd):
    frame = dd.from_pandas(pd.DataFrame({"v": [3, 5, 3]}), npartitions=2)
    assert update(engine, step, frame, "v", "3", "4")["v"].compute().tolist() == [4, 5, 4]


# ---------------------------------------------------------------- missing values


def missing(engine, step, frame, technique, **params):
    return engine.run_step(frame, step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, **params))


@pytest.fixture
def holes():
    return pd.DataFrame({
        "i": pd.Series([1, None, 3, 8], dtype="Int64"),
        "f": [1.0, np.nan, 5.0, np.nan],
        "t": ["a", None, "c", "d"],
        "d": pd.to_datetime(["2024-01-01", None, "2024-01-03", "2024-01-04"]),
    })


def test_delete(engine, step, holes):
    assert missing(engine, step, holes, "delete").index.tolist() == [0, 2]
    assert missing(engine, step, holes, "delete", COLUMN_LIST=["t"]).index.tolist() == [0, 2, 3]


@pytest.mark.parametrize(
    "values,value,expected",
    [
        ([None, 1.5], None, 0),
        ([None, 1.5], "2.5", 2.5),
        ([None, None], "4.0", 4),
        ([None, "k"], "4.0", "4.0"),
        ([None, "k"], "abc", "abc"),
        ([None, "k"], "nan", "nan"),
        ([None, "k"], "inf", "inf"),
    ],
    ids=["default", "float", "integral", "text-number", "text", "nan", "inf"],
)
def test_custom_value_reading(engine, step, values, value, expected):
    """Numbers (and a column of blanks only) take the value read as a number, texts take it as text."""
    frame = pd.DataFrame({"x": pd.Series(values, dtype=object)})
    params = {} if value is None else {"HANDLE_MISSING_CUSTOM_VALUE": value}
    result = missing(engine, step, frame, "custom", **params)
    got = result["x"][0]
    assert got == expected and isinstance(got, str) == isinstance(expected, str)
    assert result is not frame  # the whole frame: a new one


BLANK_TRUTHS = {
    "boolean": lambda: pd.Series([None, None], dtype="boolean"),
    "arrow bool": lambda: pd.Series([None, None], dtype=pd.ArrowDtype(pa.bool_())),
    "arrow dictionary bool": lambda: pd.Series(pd.arrays.ArrowExtensionArray(
        pa.array([None, None], type=pa.bool_()).dictionary_encode())),
}


@pytest.mark.parametrize("kind", list(BLANK_TRUTHS))
@pytest.mark.parametrize("route, value, expected", [("custom", "0", False), ("custom", "true", True),
                                                    ("update", "False", False), ("update", "1", True)])
def test_a_column_of_truth_values_of_blanks_only_is_filled_with_truth_values(engine, step, kind, route, value,
                                                                             expected):
    """Its dtype says what it holds where no value does: the value is read as a truth value."""
    frame = pd.DataFrame({"b": BLANK_TRUTHS[kind]()})
    if route == "custom":
        result = missing(engine, step, frame, "custom", COLUMN_LIST=["b"], HANDLE_MISSING_CUSTOM_VALUE=value)
    else:
        result = update(engine, step, frame, "b", None, value)
    assert pd.api.types.is_bool_dtype(result["b"].dtype) or isinstance(result["b"].dtype, pd.ArrowDtype), result["b"]
    assert all(isinstance(v, (bool, np.bool_)) for v in result["b"])
    assert result["b"].tolist() == [expected, expected]


FILLED_KINDS = ["Int8", "Int16", "Int32", "Int64", "UInt8", "UInt64", "arrow int64", "arrow uint8"]


@settings(max_examples=120, deadline=None, derandomize=True)
@given(kind=st.sampled_from(FILLED_KINDS), data=st.data())
def test_a_custom_whole_number_fills_nullable_ints_exactly(kind, data):
    """A whole number the column's kind holds keeps the kind; any other fill
    keeps every digit (ids past 2**53 and past int64 included)."""
    from korvantacore.steps import Step, StepParam, StepType
    from korvantacore.wrangle import WrangleC

    dtype = pd.ArrowDtype(getattr(pa, kind.split()[1])()) if kind.startswith("arrow") else pd.api.types.pandas_dtype(kind)
    bounds = np.iinfo(dtype.numpy_dtype)
    value = st.integers(int(bounds.min), int(bounds.max))
    values = data.draw(st.lists(st.one_of(st.none(), value), min_size=1, max_size=6))
    fill = data.draw(st.one_of(value, st.integers(-(2**64), 2**64)))
    column = pd.Series(values, dtype=dtype, name="x")
    step = Step(StepType.HANDLE_MISSING, {StepParam.HANDLE_MISSING_TECHNIQUE: "custom", StepParam.COLUMN_LIST: ["x"],
                                          StepParam.HANDLE_MISSING_CUSTOM_VALUE: str(fill)})
    got = WrangleC().run_step(pd.DataFrame({"x": column}), step)["x"]
    assert [int(v) for v in got] == [fill if v is None else v for v in values]
    if bounds.min <= fill <= bounds.max:
        assert got.dtype == dtype


def _as_written(v):
    """A filled cell as the decimal it holds: a float as its shortest text, as a CSV load reads it."""
    from decimal import Decimal

    return Decimal(repr(float(v))) if isinstance(v, (float, np.floating)) else Decimal(int(v)) if isinstance(
        v, (int, np.integer)) else v


@settings(max_examples=120, deadline=None, derandomize=True)
@given(kind=st.sampled_from(["Int64", "UInt64", "arrow int64", "object", "category", "float64"]), data=st.data())
def test_a_custom_decimal_fills_whole_numbers_with_the_number_written(kind, data):
    """Reference: Python's decimal reading of the text written (7.0 is 7,
    1234567890123456789.5 keeps its half), beside the column's ids as ints."""
    from decimal import Decimal

    from korvantacore.steps import Step, StepParam, StepType
    from korvantacore.wrangle import WrangleC

    low = 0 if kind == "UInt64" else -(2**53) if kind == "float64" else -(2**63)
    high = 2**53 if kind == "float64" else 2**64 - 1 if kind in ("UInt64", "object") else 2**63 - 1
    edges = [7] if kind == "float64" else [2**53 + 1, 7]  # float64 holds the ids to 2**53
    values = data.draw(st.lists(st.one_of(st.none(), st.integers(low, high), st.sampled_from(edges)),
                                min_size=2, max_size=6).filter(lambda v: None in v and v.count(None) < len(v)))
    digits = data.draw(st.integers(-(10**30), 10**30))
    places = data.draw(st.integers(0, 8))
    text = str(Decimal(digits).scaleb(-places)) if places else f"{digits}.0"
    if kind == "float64":
        column = pd.Series([np.nan if v is None else float(v) for v in values], name="x")
    elif kind in ("object", "category"):
        column = pd.Series(values, dtype=object, name="x")
        column = column.astype("category") if kind == "category" else column
    else:
        dtype = pd.ArrowDtype(pa.int64()) if kind == "arrow int64" else kind
        values = [v if v is None or v <= 2**63 - 1 or kind == "UInt64" else 2**63 - 1 for v in values]
        column = pd.Series(values, dtype=dtype, name="x")
    step = Step(StepType.HANDLE_MISSING, {StepParam.HANDLE_MISSING_TECHNIQUE: "custom", StepParam.COLUMN_LIST: ["x"],
                                          StepParam.HANDLE_MISSING_CUSTOM_VALUE: text})
    got = WrangleC().run_step(pd.DataFrame({"x": column}), step)["x"]
    want = [Decimal(text) if v is None else Decimal(v) for v in values]
    assert [_as_written(v) for v in got] == want, (text, list(got))


@pytest.mark.parametrize("kind", ["Int64", "UInt64", "arrow int64", "object", "category"])
def test_a_whole_number_written_with_places_updates_ids(engine, step, kind):
    """7.0 is the whole number 7 beside ids past 2**53, as beside small ones;
    2.5 is refused, naming the whole numbers the column holds."""
    ids = [2**53 + 1, None, 3]
    column = pd.Series(ids, dtype=object if kind in ("object", "category") else
                       pd.ArrowDtype(pa.int64()) if kind == "arrow int64" else kind)
    frame = pd.DataFrame({"x": column.astype("category") if kind == "category" else column})
    got = update(engine, step, frame.copy(), "x", "3", "7.0")["x"]
    assert [None if pd.isna(v) else int(v) for v in got] == [2**53 + 1, None, 7]
    with pytest.raises(ValueError, match="NEW_VALUE '2.5' cannot be read in column 'x', which holds whole numbers: "
                                         r"give a whole number \(such as 3\), or change the column's type to Decimal"):
        update(engine, step, frame.copy(), "x", "3", "2.5")


def test_custom_on_listed_columns_changes_the_frame(engine, step, holes):
    result = missing(engine, step, holes, "custom", COLUMN_LIST=["f"], HANDLE_MISSING_CUSTOM_VALUE="9")
    assert result is holes and holes["f"].tolist() == [1.0, 9.0, 5.0, 9.0] and holes["t"].isna().sum() == 1


@pytest.mark.parametrize(
    "technique,i_fill,f_fill", [("minimum", 1, 1.0), ("maximum", 8, 5.0), ("average", 4, 3.0)]
)
def test_statistics_fill_numbers_and_texts_get_empty_text(engine, step, holes, technique, i_fill, f_fill):
    result = missing(engine, step, holes, technique, COLUMN_LIST=["i", "f", "t", "d"])
    assert result is holes
    assert holes["i"][1] == i_fill and holes["f"].tolist()[1::2] == [f_fill, f_fill]
    assert holes["t"].tolist() == ["a", "", "c", "d"]
    # no "" into a date column: its missing value stays missing, its type stays
    assert holes["d"].dtype.kind == "M" and pd.isna(holes["d"][1])


def test_polynomial_interpolates_and_fills_nothing_after(engine, step):
    pytest.importorskip("scipy")  # pandas' polynomial fill computes with SciPy
    frame = pd.DataFrame({"f": [1.0, 4.0, np.nan, 16.0, 25.0, np.nan]})
    missing(engine, step, frame, "polynomial", COLUMN_LIST=["f"])
    assert frame["f"][2] == pytest.approx(9.0) and pd.isna(frame["f"][5])


@pytest.mark.parametrize("columns", [[], ["t"], ["f"]])
def test_unknown_technique_is_refused_before_any_change(engine, step, holes, columns):
    before = holes.copy()
    params = {"COLUMN_LIST": columns} if columns else {}
    with pytest.raises(AttributeError, match=r"^Unknown technique median; the techniques are delete, custom, minimum, "
                                             r"average, maximum, polynomial$"):
        missing(engine, step, holes, "median", **params)
    pd.testing.assert_frame_equal(holes, before)


def test_missing_values_on_dask(engine, step, dd):
    frame = dd.from_pandas(pd.DataFrame({"f": [1.0, None, 3.0], "t": ["a", None, "b"]}), npartitions=2)
    assert missing(engine, step, frame, "delete").compute()["f"].tolist() == [1.0, 3.0]
    filled = missing(engine, step, frame, "average", COLUMN_LIST=["f", "t"]).compute()
    assert filled["f"].tolist() == [1.0, 2.0, 3.0] and filled["t"].tolist() == ["a", "", "b"]
