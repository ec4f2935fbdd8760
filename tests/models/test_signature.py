"""Model signatures: the dtype table, inputs and outputs, failures, a replaced
column typing and the JSON text."""
import json

import numpy as np
import pandas as pd
import pytest
from mlflow.models.signature import ModelSignature
from mlflow.types.schema import ColSpec, DataType, Schema

from korvantacore.predictor_kit import models


@pytest.mark.parametrize("column, expected", [
    (pd.Series([1.5], dtype="float64"), DataType.double),
    (pd.Series([1.5], dtype="float32"), DataType.double),
    (pd.Series([1], dtype="int64"), DataType.long),
    (pd.Series([1], dtype="int8"), DataType.long),
    (pd.Series([1], dtype="uint8"), DataType.string),  # does not begin with "int"
    (pd.Series([True], dtype="bool"), DataType.boolean),
    (pd.Series([True], dtype="boolean"), DataType.boolean),
    (pd.Series(pd.to_datetime(["2024-01-01"])), DataType.datetime),
    (pd.Series(pd.to_datetime(["2024-01-01"], utc=True)), DataType.datetime),
    (pd.Series(["a"], dtype=object), DataType.string),
    (pd.Series(["a"], dtype="category"), DataType.string),
    (pd.Series(["a"], dtype="string"), DataType.string),
    (pd.Series(["a"]), DataType.string),  # pandas' default text dtype
    (pd.Series(pd.to_timedelta(["1s"])), DataType.string),
    (pd.Series([1j], dtype="complex128"), DataType.string),
    (pd.Series([1], dtype="Int64"), DataType.string),  # nullable types: the case counts
    (pd.Series([1.5], dtype="Float64"), DataType.string),
])
def test_dtype_table(column, expected):
    df = pd.DataFrame({"c": column})
    assert models.get_mlflow_data_type(df, "c") is expected
    # The signature gives every column the same type, also when typed from the frame's dtypes at once.
    assert models.get_model_signature(df).inputs.to_dict() == [{"type": expected.name, "name": "c",
                                                                 "required": True}]


def signature(inputs, outputs):
    def schema(cols):
        return None if cols is None else Schema([ColSpec(t, n) for n, t in cols])
    return ModelSignature(inputs=schema(inputs), outputs=schema(outputs))


FRAME = pd.DataFrame({"a": [1.0], "b": ["x"], "y": [1]})


@pytest.mark.parametrize("df, args, kwargs, inputs, outputs", [
    (FRAME, ("y",), {}, [("a", DataType.double), ("b", DataType.string)], [("y", DataType.long)]),
    (FRAME[["a", "b"]], (), {}, [("a", DataType.double), ("b", DataType.string)], None),
    (FRAME[["a", "b"]], ("",), {}, [("a", DataType.double), ("b", DataType.string)], None),
    (FRAME[["y"]], ("y",), {}, None, [("y", DataType.long)]),
    (FRAME[["y", "a"]], ("y",), {}, [("a", DataType.double)], [("y", DataType.long)]),
])
def test_inputs_and_outputs(df, args, kwargs, inputs, outputs):
    assert models.get_model_signature(df, *args, **kwargs) == signature(inputs, outputs)


def test_extra_arguments_are_ignored():
    df = FRAME[["a", "y"]]
    expected = signature([("a", DataType.double)], [("y", DataType.long)])
    assert models.get_model_signature(df, "y", "extra", other=1) == expected
    assert models.get_model_signature(df=df, target="y", other=1) == expected
    assert models.get_mlflow_data_type(df, "a", "extra", other=1) is DataType.double
    assert models.get_model_signature_json(df, "y", "extra") == models.get_model_signature_json(df, target="y")


def test_failures():
    with pytest.raises(AttributeError, match="^No input or output schema was generated for model signature. Please "
                                             "make sure you provided a valid Pandas dataframe$"):
        models.get_model_signature(pd.DataFrame())
    with pytest.raises(KeyError, match="missing"):
        models.get_model_signature(FRAME, "missing")
    with pytest.raises(KeyError):
        models.get_mlflow_data_type(FRAME, "missing")
    with pytest.raises(AttributeError):
        models.get_model_signature(None)
    with pytest.raises(TypeError, match=r"^Argument 'target' has incorrect type \(expected str, got int\)"):
        models.get_model_signature_json(FRAME, 5)
    with pytest.raises(TypeError, match=r"^Argument 'col_name' has incorrect type \(expected str, got NoneType\)"):
        models.get_mlflow_data_type(FRAME, None)
    with pytest.raises(TypeError):
        models.get_mlflow_data_type(FRAME)


def test_duplicate_column_names_take_the_frames_own_lookup():
    df = pd.DataFrame([[1.0, 2.0]], columns=["a", "a"])
    with pytest.raises(AttributeError):  # df["a"] is a frame, without a dtype
        models.get_model_signature(df)


def test_a_replaced_column_typing_is_used(monkeypatch):
    seen = []

    def typing(df, col_name):
        seen.append(col_name)
        return DataType.binary

    monkeypatch.setattr(models, "get_mlflow_data_type", staticmethod(typing))
    assert models.get_model_signature_json(FRAME, "y") == json.dumps(
        signature([("a", DataType.binary), ("b", DataType.binary)], [("y", DataType.binary)]).to_dict())
    assert seen == ["a", "b", "y"]


def test_json_text_is_the_dictionary_form():
    df = pd.DataFrame({"a": np.array([1.0]), "y": np.array([1])})
    text = models.get_model_signature_json(df, "y")
    assert json.loads(text) == models.get_model_signature(df, "y").to_dict()
    assert text == json.dumps(models.get_model_signature(df, "y").to_dict())
