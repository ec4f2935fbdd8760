"""Whole numbers at the edges of int64, and beside a blank: ABS and NEGATIVE
of the least int64 never wrap, GCD and LCM take whole numbers whatever kind
holds them (Int64 or objects beside a blank, which the view reads as float64
or objects), each giving the exact value Python's own ints give."""
import math

import pandas as pd
import pytest

LEAST = -(2**63)


def run(engine, step, column, expression):
    data = pd.DataFrame({"x": column})
    return engine.run_step(data, step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=expression))["f"]


def values(col):
    return [None if pd.isna(v) else int(v) for v in col]


@pytest.mark.parametrize("kind", ["int64", "Int64", "object"])
@pytest.mark.parametrize("expression, fn", [("ABS(col[x])", abs), ("NEGATIVE(col[x])", lambda v: -v),
                                            ("-col[x]", lambda v: -v)])
def test_the_least_int64_never_wraps(engine, step, kind, expression, fn):
    rows = [LEAST, 5, -7] if kind == "int64" else [LEAST, 5, None]
    out = run(engine, step, pd.Series(rows, dtype=kind), expression)
    assert values(out) == [None if v is None else fn(v) for v in rows]


@pytest.mark.parametrize("kind", ["int64", "Int64", "object", "Int64 past 2**53"])
@pytest.mark.parametrize("expression, fn", [("GCD(col[x], 4)", math.gcd), ("LCM(col[x], 4)", math.lcm)])
def test_gcd_and_lcm_take_whole_numbers_of_any_kind(engine, step, kind, expression, fn):
    rows = {"int64": [12, 5, 8], "Int64": [12, 5, None], "object": [12, 5, None],
            "Int64 past 2**53": [2**53 + 1, 5, None]}[kind]
    dtype = "Int64" if kind.startswith("Int64") else kind
    out = run(engine, step, pd.Series(rows, dtype=dtype), expression)
    assert values(out) == [None if v is None else fn(v, 4) for v in rows]
