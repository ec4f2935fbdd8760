"""Column helpers of the vectorised forms: get_pdx, get_column, get_column_n."""
import numpy as np
import pandas as pd
import pytest


@pytest.mark.parametrize("engine", ["PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK", None])
def test_get_pdx_is_pandas_for_every_engine(W, wrangle2, engine):
    assert W.get_pdx(engine) is pd
    assert all(W.get_pdx(member) is pd for member in wrangle2.KVTEng)


@pytest.mark.parametrize(
    "value, dtype, length, expected",
    [
        (2, "float", 3, pd.Series([2.0, 2.0, 2.0])),
        (5, "", 3, pd.Series(["5", "5", "5"], dtype=str)),
        (5, None, 2, pd.Series(["5", "5"], dtype=str)),
        (7, "int", 0, pd.Series([], dtype="int")),
        ("2024-03-05", "datetime64[ns]", 2, pd.Series(pd.to_datetime(["2024-03-05"] * 2), dtype="datetime64[ns]")),
    ],
)
def test_single_values_become_columns(W, value, dtype, length, expected):
    got = W.get_column(pd, length, dtype, value)
    pd.testing.assert_series_equal(got, expected, check_index_type=True)
    assert isinstance(got.index, pd.RangeIndex)


def test_columns_pass_unchanged_unless_dates_are_asked_for(W):
    floats = pd.Series([1.5, 2.5], index=[7, 9])
    assert W.get_column(pd, 2, "string", floats) is floats
    scalar = np.float64(1.5)  # a numpy number has a dtype: it counts as a column
    assert W.get_column(pd, 3, "float", scalar) is scalar
    texts = pd.Series(["2024-03-05", "2023-12-31"], index=[4, 5])
    dates = W.get_column(pd, 2, "datetime64[ns]", texts)
    pd.testing.assert_series_equal(dates, pd.to_datetime(texts))


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_failures_reach_the_caller(W):
    with pytest.raises(ValueError):
        W.get_column(pd, 3, "float", "abc")
    # dates that don't parse: the column goes the single-value way, where pandas refuses it too
    with pytest.raises((ValueError, TypeError)):
        W.get_column(pd, 2, "datetime64[ns]", pd.Series(["not a date", "x"]))


def test_built_columns_carry_the_evaluated_frames_index(W, wrangle2):
    frame_index = pd.Index([10, 20, 30])
    assert list(W.get_column(pd, 3, "float", 1).index) == [0, 1, 2]
    token = wrangle2._frame_index.set(frame_index)
    try:
        built = W.get_column(pd, 3, "float", 1)
        assert built.index is frame_index
        # a frame of another length does not lend its index
        assert list(W.get_column(pd, 2, "float", 1).index) == [0, 1]
    finally:
        wrangle2._frame_index.reset(token)
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]}, index=frame_index)
    token = wrangle2._frame_index.set(frame.index)
    try:
        total = frame["a"] + W.get_column(pd, 3, "float", 1)
    finally:
        wrangle2._frame_index.reset(token)
    assert total.tolist() == [2.0, 3.0, 4.0]


def test_get_column_n_returns_its_value(W):
    marker = object()
    assert W.get_column_n(pd, 3, marker) is marker
