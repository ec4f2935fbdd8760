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
    ({"a": "int64", "d": "datetime64[ns]", "s": "object", "t": "datetime64[ns, UTC]"},
     {"a": "int64", "s": "object"}, ["d", "t"]),
    # the prefix is tested on the type name, case-sensitively
    ({"x": "datetime", "y": "Datetime", "z": "date", "datetime_col": "int64"},
     {"y": "Datetime", "z": "date", "datetime_col": "int64"}, ["x"]),
    ({"b": "datetime64[ns]", "a": "datetime64[us]"}, {}, ["b", "a"]),
])
def test_split_dates(given, others, dates):
    before = dict(given)
    assert DataFrameUtil.split_dates(given) == (others, dates)
    assert given == before


@pytest.mark.parametrize("bad", [[("a", "int64")], None])
def test_split_dates_refuses_non_dict(bad):
    with pytest.raises(TypeError, match="dtype_dict"):
        DataFrameUtil.split_dates(bad)


def test_recorded_types_split_the_date_columns():
    df = pd.DataFrame({"n": [1], "when": pd.to_datetime(["2024-01-01"]), "s": ["x"]})
    assert DataFrameUtil.split_dates(DataFrameUtil.get_df_dtype_dict(df)) == ({"n": "int64", "s": df.s.dtype.name},
                                                                              ["when"])
    assert DataFrameUtil.get_df_dtype_dict(pd.DataFrame()) == {}


def test_loads_and_works_without_any_engine_library(run_py):
    ran = run_py("""
        import importlib.abc, sys

        BLOCKED = ("pyspark", "dask", "distributed", "dask_cuda", "cudf", "dask_cudf", "py4j", "multiprocessing")

        class Block(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name.split(".")[0] in BLOCKED:
                    raise ImportError("blocked " + name)

        sys.meta_path.insert(0, Block())
        import pandas as pd
        from korvantacore.compute_backends import DataFrameUtil, DaskHelper, SparkHelper

        types = DataFrameUtil.get_df_dtype_dict(pd.DataFrame({"a": [1]}))
        print(DataFrameUtil.split_dates(types), SparkHelper._calculate_spark_memory_request(8192),
              len(SparkHelper.generate_secret()), SparkHelper.get_hadoop_conf_dict(None, True))
        for helper in (SparkHelper, DaskHelper):
            try:
                helper.get_or_create_session()
            except ImportError as e:
                print("ImportError", e)
        print(sorted(m for m in sys.modules if m.split(".")[0] in BLOCKED))
    """, env={"K8S_WORKER_NODE_INSTANCE_ID": "wn-1", "KUBERNETES_SERVICE_HOST": "127.0.0.1"})
    assert ran.rc == 0, ran.err
    assert ran.out.splitlines() == [
        "({'a': 'int64'}, None) 7448 64 None",
        "ImportError blocked pyspark (install the spark extra: pip install 'korvantacore[spark]')",
        "ImportError blocked distributed (install the dask extra: pip install 'korvantacore[dask]')", "[]"]
