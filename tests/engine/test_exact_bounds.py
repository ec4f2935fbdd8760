"""Decimals whose exact value reaches far from the units (1E+999999999,
1E-999999999): a few bytes of input whose int, Fraction or exact sum would
hold a billion digits. Every route either computes a result from the value as
it is or fails at once naming the column and the value; none spells out the
digits. How long each route takes on them is measured in
bench/bench_exact_bounds.py."""
import base64
import decimal
import re
import warnings
from decimal import Decimal

import pandas as pd
import pytest

HOSTILE = ["1E+999999999", "-1E+999999999", "1E-999999999", "1E+100000"]
NAMED = re.compile(r"column 'x' holds -?1E[+-]\d+.*(replace the value|filter it out)")


def b64(text):
    return base64.b64encode(text.encode()).decode()


def frame(value):
    return pd.DataFrame({"x": pd.Series([Decimal(value), Decimal("1"), None], dtype=object), "g": [1, 1, 2]})


def formula(expression):
    return ("RUN_FORMULA", {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": expression})


def group(agg):
    return ("GROUP_BY", {"COLUMN_LIST": ["g"], "GROUP_BY_AGG_DICT": {"x": [agg]}})


# (step, its parameters, what it gives: "named" for the failure naming the
# column and value, "done" for a result)
ROUTES = {
    "plus": (formula("col[x] + 1"), "named"),
    "minus a literal": (formula("col[x] - 0.1"), "named"),
    "row by row": (formula("IF(ISBLANK(col[x]), 0, col[x] + 1)"), "named"),
    "SUM": (formula("SUM(col[x], 1)"), "named"),
    "times": (formula("col[x] * 3"), "done"),
    "negation": (formula("-col[x]"), "done"),
    "ABS": (formula("ABS(col[x])"), "done"),
    "division": (formula("col[x] / 3"), "done"),
    "TRUNC": (formula("TRUNC(col[x])"), "done"),
    "TRUNC to places": (formula("TRUNC(col[x], 2)"), "done"),
    "INT": (formula("INT(col[x])"), "done"),
    "FLOOR of numbers": (formula("FLOOR(col[x], 1)"), "done"),
    "ROUND": (formula("ROUND(col[x], 2)"), "done"),
    "a comparison": (formula("col[x] == 1"), "done"),
    "group sum": (group("sum"), "named"),
    "group mean": (group("mean"), "named"),
    "group median": (group("median"), "named"),
    "group min": (group("min"), "done"),
    "average fill": (("HANDLE_MISSING", {"HANDLE_MISSING_TECHNIQUE": "average", "COLUMN_LIST": ["x"]}), "named"),
    "sort": (("SORT", {"COLUMN_LIST": ["x"]}), "done"),
    "filter": (("RUN_FILTER", {"FILTER_EXPRESSION": "x > 0"}), "done"),
}


def run(engine, step, data, spec):
    kind, params = spec
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a float function says it rounds: what is tested is that it ends
        return engine.run_step(data, step(kind, **params))


@pytest.mark.parametrize("value", HOSTILE)
@pytest.mark.parametrize("route", list(ROUTES))
def test_a_far_decimal_ends_every_route_with_a_result_or_its_name(engine, step, route, value):
    spec, outcome = ROUTES[route]
    if outcome == "named":
        with pytest.raises(ValueError, match=NAMED):
            run(engine, step, frame(value), spec)
    else:
        out = run(engine, step, frame(value), spec)
        assert len(out) >= 1


@pytest.mark.parametrize("function", ["TRUNC", "INT"])
@pytest.mark.parametrize("value, want", [
    ("1E+999999999", Decimal("1E+999999999")), ("-1E+999999999", Decimal("-1E+999999999")),
    ("1E-999999999", 0), ("1E+100000", Decimal("1E+100000")),
])
def test_whole_parts_of_a_far_decimal_keep_it(engine, step, function, value, want):
    # a far whole Decimal is its own whole part (its int would hold all its zeros)
    out = run(engine, step, frame(value), formula(f"{function}(col[x])"))["f"]
    assert out.iloc[0] == want and type(out.iloc[0]) is type(want)
    assert out.iloc[1] == 1 and pd.isna(out.iloc[2])


@pytest.mark.parametrize("value", HOSTILE)
def test_sql_over_a_far_decimal_is_refused_by_name(engine, step, value):
    params = {"CODE_BLOCK": b64("select g, sum(x) as s from t group by g"), "TABLE_NAME": "t"}
    with pytest.raises(ValueError, match="column 'x'"):
        engine.run_step(frame(value), step("RUN_SQL", **params))


@pytest.mark.parametrize("value", HOSTILE)
def test_a_type_change_of_far_decimal_texts_keeps_them(engine, step, value):
    texts = pd.DataFrame({"x": pd.Series([value, "1", None], dtype="str")})
    out = engine.run_step(texts, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="x", COLUMN_TYPE="Decimal"))["x"]
    assert out.iloc[0] == Decimal(value) and isinstance(out.iloc[0], Decimal)
    assert out.iloc[1] == 1 and pd.isna(out.iloc[2])


@pytest.mark.parametrize("value", ["1E+999999999", "1E-999999999"])
def test_a_far_decimal_on_dask_fails_by_name(engine, step, dd, value):
    import dask

    with dask.config.set({"dataframe.convert-string": False}):  # the Decimals stay Decimals
        parts = dd.from_pandas(frame(value), npartitions=2)
    with pytest.raises(ValueError, match=NAMED):
        kind, params = formula("col[x] + 1")
        engine.run_step(parts, step(kind, **params)).compute()


def test_decimals_within_the_bound_stay_exact(engine, step):
    # far, but within what exact computation holds: every digit of the sum kept
    data = pd.DataFrame({"x": pd.Series([Decimal("1E+4000"), Decimal("1E-4000"), None], dtype=object)})
    out = run(engine, step, data, formula("col[x] + 1"))["f"]
    wide = decimal.Context(prec=9000)
    assert out.iloc[0] == wide.add(Decimal("1E+4000"), 1) and out.iloc[1] == wide.add(Decimal("1E-4000"), 1)


@pytest.mark.parametrize("value", HOSTILE)
def test_a_far_decimal_reopens_as_itself(tmp_path, value):
    from step_sweep import reopened

    out = reopened(frame(value), str(tmp_path))["x"]
    assert out.iloc[0] == Decimal(value) and isinstance(out.iloc[0], Decimal)
    assert out.iloc[1] == 1 and pd.isna(out.iloc[2])
