"""Shared fixtures of the formula-library tests."""
import enum

import pytest

import korvantacore.base_terms as _base_terms

# wrangle2 imports KVTEng from base_terms when it loads. Until base_terms
# defines it, these tests provide the engine enumeration's shape themselves;
# once the real one exists this does nothing.
if not hasattr(_base_terms, "KVTEng"):

    class KVTEng(str, enum.Enum):
        AUTO = "AUTO"
        PANDAS = "PANDAS"
        DASK = "DASK"
        RAPIDS = "RAPIDS"
        RAPIDS_DASK = "RAPIDS_DASK"
        SPARK = "SPARK"

        def __str__(self):
            return self.value.upper()

    _base_terms.KVTEng = KVTEng

_PRELUDE = (
    "import enum, korvantacore.base_terms as bt\n"
    "if not hasattr(bt, 'KVTEng'):\n"
    "    bt.KVTEng = enum.Enum('KVTEng', 'AUTO PANDAS DASK RAPIDS RAPIDS_DASK SPARK', type=str)\n"
)


@pytest.fixture
def prelude():
    """Source that gives a fresh interpreter the same engine enumeration."""
    return _PRELUDE


@pytest.fixture(scope="session")
def W():
    from korvantacore.wrangle2 import WrangleC2

    return WrangleC2


@pytest.fixture(scope="session")
def wrangle2():
    import korvantacore.wrangle2

    return korvantacore.wrangle2


def _same(got, expected):
    """Equal in type, dtype, index, name and every bit (NaN equals NaN, -0.0 differs from 0.0)."""
    import numpy as np
    import pandas as pd

    assert type(got) is type(expected), (type(got), type(expected))
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected, check_exact=True, check_index_type=True)
        got, expected = got.to_numpy(), expected.to_numpy()
    if isinstance(expected, (np.ndarray, np.generic)):
        assert got.dtype == expected.dtype and np.shape(got) == np.shape(expected)
        if expected.dtype.kind == "f":
            bits = f"u{expected.dtype.itemsize}"
            assert np.array_equal(np.asarray(got).view(bits), np.asarray(expected).view(bits)), (got, expected)
        else:
            assert np.array_equal(got, expected)
    else:
        assert got == expected or (got != got and expected != expected), (got, expected)


@pytest.fixture(scope="session")
def same():
    return _same
