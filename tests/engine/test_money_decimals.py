"""Columns of short Decimals (money: 2 to 4 places) compute in decimal on every
route, as Python's decimal computes them: float64 "holds" 0.10 but adds it in
binary (0.1 + 0.2 is 0.30000000000000004 there)."""
import base64
import decimal
from decimal import Decimal

import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

MONEY = [Decimal("0.10"), Decimal("0.20"), Decimal("19.99"), None]


def kinds():
    objects = pd.Series(MONEY, dtype=object)
    return {"objects": objects, "Arrow decimal128": objects.astype(pd.ArrowDtype(pa.decimal128(10, 2)))}


def plain(values):
    return [None if pd.isna(v) else v for v in values]


def exact(values):
    """The values as Decimals are equal and are Decimals (blanks as None)."""
    return [v if v is None else (type(v).__name__, v) for v in plain(values)]


def b64(text):
    return base64.b64encode(text.encode()).decode()


D = Decimal
CASES = [
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "col[x] * 3"}, "f",
     [D("0.30"), D("0.60"), D("59.97"), None]),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "col[x] - 0.1"}, "f",
     [D("0.00"), D("0.10"), D("19.89"), None]),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "IF(ISBLANK(col[x]), 1, col[x] * 3)"}, "f",
     [D("0.30"), D("0.60"), D("59.97"), 1]),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "SUM(col[x], 1)"}, "f",
     [D("1.10"), D("1.20"), D("20.99"), None]),
    ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["sum"]}}, "x_sum", [D("0.30"), D("19.99")]),
    ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["mean"]}}, "x_mean", [D("0.15"), D("19.99")]),
    ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["median"]}}, "x_median",
     [D("0.15"), D("19.99")]),
    ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["min"]}}, "x_min", [D("0.10"), D("19.99")]),
    ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": ["first"]}}, "x_first", [D("0.10"), D("19.99")]),
    ("RUN_SQL", {"CODE_BLOCK": b64("select g, sum(x) as s from t group by g order by g"), "TABLE_NAME": "t"}, "s",
     [D("0.30"), D("19.99")]),
]


@pytest.mark.parametrize("kind", list(kinds()))
@pytest.mark.parametrize("step_type, params, column, want", CASES,
                         ids=[f"{c[0]} {list(c[1].values())[-1]}" for c in CASES])
def test_money_computes_in_decimal(engine, step, kind, step_type, params, column, want):
    data = pd.DataFrame({"x": kinds()[kind], "g": [1, 1, 2, 2]})
    out = engine.run_step(data, step(step_type, **params))[column]
    assert exact(out) == exact(want)


def test_the_average_fill_of_money_is_a_decimal(engine, step):
    data = pd.DataFrame({"x": pd.Series([D("0.10"), D("0.20"), None], dtype=object)})
    out = engine.run_step(data, step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["x"]))["x"]
    assert exact(out) == exact([D("0.10"), D("0.20"), D("0.15")])


money = st.decimals(min_value=-10**6, max_value=10**6, places=2, allow_nan=False, allow_infinity=False)


@settings(max_examples=40, deadline=None)
@given(values=st.lists(money, min_size=1, max_size=8), factor=money)
def test_money_arithmetic_is_pythons_decimal(W, step, values, factor):
    engine = W()
    data = pd.DataFrame({"x": pd.Series(values, dtype=object)})
    out = engine.run_step(data, step("RUN_FORMULA", NEW_COLUMN_NAME="f",
                                     FORMULA_EXPRESSION=f"col[x] * {factor} + col[x]"))["f"]
    context = decimal.Context(prec=60)
    want = [context.add(context.multiply(v, factor), v) for v in values]
    assert exact(out) == exact(want)
