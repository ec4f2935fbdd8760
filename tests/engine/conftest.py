"""Fixtures of the step engine's tests: steps, the engine, Dask on the local
synchronous scheduler, and stand-in frame classes for the engines that cannot
run here (RAPIDS: no GPU; Spark's pandas layer: it does not load with pandas 3)."""
import sys
import types

import pandas as pd
import pytest

from core_log import core_log  # noqa: F401


@pytest.fixture(scope="session")
def W():
    from korvantacore.wrangle import WrangleC

    return WrangleC


@pytest.fixture
def engine(W):
    return W()


@pytest.fixture(scope="session")
def step():
    """step(TYPE, KEY=value, ...): a validated Step of that type."""
    from korvantacore.steps import Step, StepParam, StepType

    def make(step_type, **params):
        return Step(StepType[step_type], {StepParam[k]: v for k, v in params.items()})

    return make


@pytest.fixture(scope="session")
def dd():
    dask = pytest.importorskip("dask")  # the dask extra's
    import dask.dataframe

    dask.config.set(scheduler="synchronous")
    return dask.dataframe


# ---------------------------------------------------------------- stand-in frames


def _frame_family(module_name, extra=None):
    """A DataFrame and Series pair whose full class names put them under `module_name`."""

    class Series(pd.Series):
        @property
        def _constructor(self):
            return Series

        @property
        def _constructor_expanddim(self):
            return DataFrame

        def unique(self):
            return Series(pd.unique(self.to_numpy()))

        def to_pandas(self):
            return pd.Series(self)

    class DataFrame(pd.DataFrame):
        @property
        def _constructor(self):
            return DataFrame

        @property
        def _constructor_sliced(self):
            return Series

        def to_pandas(self):
            return pd.DataFrame(self)

    for cls in (Series, DataFrame):
        cls.__module__, cls.__qualname__ = module_name, cls.__name__
    for name, fn in (extra or {}).items():
        setattr(DataFrame, name, fn)
    return DataFrame, Series


def _one_hot_encoding(self, column, prefix, cats):
    out = self.copy()
    for c in cats:
        out[f"{prefix}_{c}"] = (self[column] == c).astype("int8")
    return out


def _module(name, frame, series, **functions):
    module = types.ModuleType(name)
    module.DataFrame, module.Series = frame, series
    module.to_numeric = lambda s, **kw: series(pd.to_numeric(s, **kw))
    module.to_datetime = lambda s, **kw: series(pd.to_datetime(s, **kw))
    for key, fn in functions.items():
        setattr(module, key, fn)
    return module


@pytest.fixture
def rapids(monkeypatch):
    """cudf and dask_cudf stand-ins: (cudf frame class, dask_cudf frame class)."""
    cudf_frame, cudf_series = _frame_family("cudf.core.dataframe", {"one_hot_encoding": _one_hot_encoding})
    dask_cudf_frame, dask_cudf_series = _frame_family("dask_cudf.core", {"one_hot_encoding": _one_hot_encoding})
    monkeypatch.setitem(sys.modules, "cudf", _module("cudf", cudf_frame, cudf_series))
    monkeypatch.setitem(sys.modules, "dask_cudf", _module("dask_cudf", dask_cudf_frame, dask_cudf_series))
    return cudf_frame, dask_cudf_frame


@pytest.fixture
def spark(monkeypatch):
    """pyspark.pandas stand-in: its frame class; the module records set_option calls in `options`.

    Its merge refuses the `indicator` keyword, as Spark's merge has none."""

    def merge(self, right, **kw):
        if "indicator" in kw:
            raise TypeError("merge() got an unexpected keyword argument 'indicator'")
        return pd.DataFrame.merge(self, right, **kw)

    frame, series = _frame_family("pyspark.pandas.frame", {"merge": merge})
    options = {}
    module = _module(
        "pyspark.pandas",
        frame,
        series,
        set_option=lambda key, value: options.__setitem__(key, value),
        from_pandas=lambda pdf: frame(pdf),
    )
    module.options = options
    parent = types.ModuleType("pyspark")
    parent.pandas = module
    monkeypatch.setitem(sys.modules, "pyspark", parent)
    monkeypatch.setitem(sys.modules, "pyspark.pandas", module)
    return frame
