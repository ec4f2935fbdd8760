import typing

import pandas as pd
import pytest

from korvantacore.compute_backends import AllEngineTypes, DataFrameUtil


def test_all_engine_types_names_each_engine_without_importing_it():
    args = typing.get_args(AllEngineTypes)
    assert args[0] is pd.DataFrame
    assert [a.__forward_arg__ for a in args[1:]] == [
        "pyspark.pandas.DataFrame", "dask.dataframe.DataFrame", "cudf.DataFrame", "dask_cudf.DataFrame"]


def test_get_df_dtype_dict_gives_dtype_names_in_column_order():
    df = pd.DataFrame({"b": [1], "a": [1.5], "when": pd.to_datetime(["2024-01-01"]).astype("datetime64[ns]")})
    assert DataFrameUtil.get_df_dtype_dict(df) == {"b": "int64", "a": "float64", "when": "datetime64[ns]"}


@pytest.mark.parametrize("given, others, dates", [
    ({"a": "int64", "t": "datetime64[ns]", "b": "object"}, {"a": "int64", "b": "object"}, ["t"]),
    ({"a": "int64"}, {"a": "int64"}, None),
    ({}, {}, None),
])
def test_split_dates(given, others, dates):
    before = dict(given)
    assert DataFrameUtil.split_dates(given) == (others, dates)
    assert given == before


def test_split_dates_refuses_non_dict():
    with pytest.raises(TypeError, match="dtype_dict"):
        DataFrameUtil.split_dates([("a", "int64")])
