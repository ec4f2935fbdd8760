"""Shared fixtures of the formula-library tests."""
import pytest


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


# ---- formula and code evaluation (the step engine's side)


@pytest.fixture(scope="session")
def WC():
    from korvantacore.wrangle import WrangleC

    return WrangleC


@pytest.fixture
def engine(WC):
    return WC()


@pytest.fixture(scope="session")
def formula_step():
    """formula_step(formula, new="n", return_type=absent): a RUN_FORMULA Step."""
    from korvantacore.steps import Step, StepParam, StepType

    def make(formula, new="n", **kw):
        params = {StepParam.NEW_COLUMN_NAME: new, StepParam.FORMULA_EXPRESSION: formula}
        if "return_type" in kw:
            params[StepParam.FORMULA_RETURN_TYPE] = kw["return_type"]
        return Step(StepType.RUN_FORMULA, params)

    return make
