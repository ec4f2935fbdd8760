"""Column statistics, histograms (against numpy's own) and distinct values."""
import logging

import numpy as np
import pandas as pd
import pytest

rng = np.random.default_rng(7)


def frame(**columns):
    return pd.DataFrame(columns)


@pytest.mark.parametrize(
    "values",
    [
        rng.normal(size=5000),
        rng.integers(-10**6, 10**6, size=5000),
        np.array([5.0] * 7),
        np.array([5] * 7),
        np.array([1.0, np.nan, 3.0, np.nan, 2.5]),
        np.array([np.nan, np.nan]),
        np.array([], dtype=float),
        np.array([0.1 * i for i in range(1001)]),
        np.array([2**62, -(2**62), 7], dtype=np.int64),
        rng.normal(size=200).astype(np.float32),
    ],
    ids=["normal", "integers", "all-5.0", "all-5", "with-nan", "all-nan", "empty", "on-edges", "huge-ints", "float32"],
)
def test_histogram_as_numpy(manager, values):
    manager.folio.df = frame(v=values)
    stats = manager.get_col_stats("v")
    kept = values[~np.isnan(values)]
    counts, edges = np.histogram(kept)
    np.testing.assert_array_equal(stats.hist_values, counts)
    np.testing.assert_array_equal(stats.bin_edges, edges)
    assert stats.hist_values.dtype == counts.dtype and stats.bin_edges.dtype == edges.dtype
    pd.testing.assert_series_equal(stats.stats, manager.folio.df["v"].describe())
    assert stats.col_name == "v" and stats.is_boolean_field is False


def test_known_values(manager):
    manager.folio.df = frame(b=[True, False, True], five=[5, 5, 5], none=[np.nan] * 3)
    b = manager.get_col_stats("b")
    assert b.is_boolean_field is True and list(b.hist_values) == [1, 0, 0, 0, 0, 0, 0, 0, 0, 2]
    assert (b.stats["count"], b.stats["min"], b.stats["max"]) == (3, 0, 1)
    np.testing.assert_allclose(b.bin_edges, np.linspace(0, 1, 11))
    assert manager.folio.df["b"].dtype == bool
    five = manager.get_col_stats("five")
    assert (five.bin_edges[0], five.bin_edges[-1]) == (4.5, 5.5) and list(five.hist_values).index(3) == 5
    nothing = manager.get_col_stats("none")
    assert list(nothing.hist_values) == [0] * 10 and (nothing.bin_edges[0], nothing.bin_edges[-1]) == (0, 1)


@pytest.mark.parametrize(
    "column",
    [["a", "b"], [1.0, np.inf], pd.array([True, None], dtype="boolean"), "missing"],
    ids=["text", "infinite", "nullable-bool-with-na", "no-such-column"],
)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_no_statistics(manager, debug_log, column):
    manager.folio.df = frame(x=[0, 1]) if isinstance(column, str) else frame(x=column)
    label = column if isinstance(column, str) else "x"
    assert manager.get_col_stats(label) is None
    record = debug_log.at(logging.DEBUG)[-1]
    assert record.getMessage() == f"Could not generate histogram for column {label}" and record.exc_info


def test_statistics_need_text_labels(manager):
    with pytest.raises(TypeError, match="col_name"):
        manager.get_col_stats(1)
    manager.folio = None
    assert manager.get_col_stats("x") is None


@pytest.mark.parametrize("rows, expected", [(10, ["b", "a", None]), (2, ["b", "a"]), (0, []), (-1, ["b", "a"])])
def test_unique_values(manager, rows, expected):
    manager.folio.df = frame(c=pd.Series(["b", "a", "b", None, "a"], dtype=object))
    assert list(manager.get_unique_values("c", rows)) == expected
    assert manager.get_unique_values_count("c") == 2


def test_unique_value_errors(manager):
    manager.folio.df = frame(c=[1])
    with pytest.raises(KeyError):
        manager.get_unique_values("d", 1)
    with pytest.raises(TypeError, match="rows_to_return"):
        manager.get_unique_values("c", 1.0)
    manager.folio.df = None
    with pytest.raises(AssertionError):
        manager.get_unique_values_count("c")
