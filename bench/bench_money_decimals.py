"""Columns of money (Decimal objects, two places, none zero, one blank in 1,000), each
step beside pandas' own work on the same object column, in one run, with
their ratios:

filter      RUN_FILTER x > 500 beside `df[df.x > Decimal("500")]`
formula *   RUN_FORMULA col[x] * 3 beside `df.x * 3`
* 2.50      RUN_FORMULA col[x] * 2.50 beside `df.x * Decimal("2.50")` (the number keeps its places)
group sum   GROUP_BY g, sum of x beside `df.groupby("g").x.sum()`
% 3         RUN_FORMULA col[x] % 3 beside `df.x % 3` (floored; the amounts are not negative, so truncated alike)
IF 1.000    RUN_FORMULA IF(col[x] > 500, col[x], 1.000) beside `df.x.where(df.x > 500, Decimal("1.000"))`
DIVIDE 4    RUN_FORMULA DIVIDE(col[x], 4) beside `df.x / Decimal(4)` (28 digits, the default context's)
MOD 2.5     RUN_FORMULA MOD(col[x], 2.5) beside `df.x % Decimal("2.5")` (not negative: truncated alike)
TRUNC 1     RUN_FORMULA TRUNC(col[x], 1) beside `df.x.map(quantize to 0.1 toward zero)`
ROUND 1     RUN_FORMULA ROUND(col[x], 1) beside `df.x.map(round(v, 1))` (ties to even)
FLOOR 0.5   RUN_FORMULA FLOOR(col[x], 0.5) (a row function, computed natively over the column) beside
            `df.x.map((v / 0.5) floored, times 0.5)`
SQRT        RUN_FORMULA SQRT(col[x]) beside `df.x.map(Decimal.sqrt)` (28 digits, the default context's)
AVERAGE     RUN_FORMULA AVERAGE(col[x], col[y]) (a row function, computed natively over the columns)
            beside `(df.x + df.y) / 2` (y: the amounts of x a row later)
MEDIAN      RUN_FORMULA MEDIAN(col[x], col[y]) (a row function) beside `(df.x + df.y) / 2`
x + y       RUN_FORMULA col[x] + col[y] beside `df.x + df.y`
x * y       RUN_FORMULA col[x] * col[y] beside `df.x * df.y`
x / y       RUN_FORMULA col[x] / col[y] beside `df.x / df.y` (28 digits, the default context's)
SQUARE      RUN_FORMULA SQUARE(col[x]) beside `df.x ** 2`
SUMSQ       RUN_FORMULA SUMSQ(col[x], col[y]) (a row function) beside `df.x * df.x + df.y * df.y`
SUM         RUN_FORMULA SUM(col[x], col[y]) beside `df.x + df.y` (no sum passes 28 digits, so one
            rounding context gives the same digits)
PRODUCT     RUN_FORMULA PRODUCT(col[x], col[y]) beside `df.x * df.y`
MAX         RUN_FORMULA MAX(col[x], col[y]) (a row function) beside `df[["x", "y"]].max(axis=1)` where x is
            no blank (MAX passes over a later blank; a blank first stays)
SIGN        RUN_FORMULA SIGN(col[x]) beside `df.x.map(sign as a float)` (a blank makes the column floats)
ISBLANK     RUN_FORMULA ISBLANK(col[x]) beside `df.x.isna()` (the function's own call)
group mean  GROUP_BY g, mean of x beside `df.groupby("g").x.mean()` (*)
group median  likewise with the median (*)
group min   likewise with the least value
fill 7      HANDLE_MISSING custom "7" on x beside `df.x.fillna(Decimal(7))`
fill mean   HANDLE_MISSING average on x beside `df.x.fillna(df.x.mean())` (*)
fill min    HANDLE_MISSING minimum on x beside `df.x.fillna(df.x.min())`

(*) pandas gives these as floats; the steps give the exact Decimals, so
their values are compared as floats there.

The step's results must equal pandas' (Decimals, digit for digit). A step
adds its column to the frame it is given, so each run gets a fresh copy of
the frame, made before its clock starts; pandas' twin changes nothing and
takes the frame itself. Neither time includes a copy; both include dropping
the result.

Run: python bench/bench_money_decimals.py [ROWS] [REPEAT] [STEP ...] (the steps named, else all)
"""
import decimal
import sys
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd

from _timing import best_of
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC


def frame(n):
    rng = np.random.default_rng(7)
    cents = rng.integers(1, 100_000, n)  # no zero: x / y divides every row
    values = [Decimal(int(c)).scaleb(-2) for c in cents]
    for i in range(999, n, 1000):
        values[i] = None
    x = pd.Series(values, dtype=object)
    return pd.DataFrame({"x": x, "y": x.shift(1), "g": rng.integers(0, 100, n)})


def formula(expression):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "f", StepParam.FORMULA_EXPRESSION: expression})


def same(a, b):
    a, b = list(a), list(b)
    return len(a) == len(b) and all((pd.isna(x) and pd.isna(y)) or (x == y and str(x) == str(y)) for x, y in zip(a, b))


def near(a, b):
    a, b = list(a), list(b)
    return len(a) == len(b) and all((pd.isna(x) and pd.isna(y)) or abs(float(x) - float(y)) <= 1e-9 * max(1.0, abs(float(y)))
                                    for x, y in zip(a, b))


def steps(step_type, **params):
    return Step(getattr(StepType, step_type), {getattr(StepParam, k): v for k, v in params.items()})


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    df = frame(n)
    w = WrangleC()
    cases = {
        "filter": (Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "x > 500"}),
                   lambda: df[df.x > Decimal("500")], lambda out: out["x"]),
        "formula *": (formula("col[x] * 3"),
                      lambda: df.x * 3, lambda out: out["f"]),
        "* 2.50": (formula("col[x] * 2.50"),
                   lambda: df.x * Decimal("2.50"), lambda out: out["f"]),
        "group sum": (Step(StepType.GROUP_BY, {StepParam.COLUMN_LIST: ["g"],
                                              StepParam.GROUP_BY_AGG_DICT: {"x": ["sum"]}}),
                      lambda: df.groupby("g").x.sum(), lambda out: out["x_sum"]),
        "% 3": (formula("col[x] % 3"),
                lambda: df.x % 3, lambda out: out["f"]),
        "IF 1.000": (formula("IF(col[x] > 500, col[x], 1.000)"),
                     lambda: df.x.where(df.x > Decimal("500"), Decimal("1.000")), lambda out: out["f"]),
        "DIVIDE 4": (formula("DIVIDE(col[x], 4)"),
                     lambda: df.x / Decimal(4), lambda out: out["f"]),
        "MOD 2.5": (formula("MOD(col[x], 2.5)"),
                    lambda: df.x % Decimal("2.5"), lambda out: out["f"]),
        "TRUNC 1": (formula("TRUNC(col[x], 1)"),
                    lambda: df.x.map(lambda v: v.quantize(Decimal("0.1"), rounding=decimal.ROUND_DOWN)
                                     if v.as_tuple().exponent < -1 else v, na_action="ignore"),
                    lambda out: out["f"]),
        "ROUND 1": (formula("ROUND(col[x], 1)"),
                    lambda: df.x.map(lambda v: round(v, 1), na_action="ignore"), lambda out: out["f"]),
        "FLOOR 0.5": (formula("FLOOR(col[x], 0.5)"),
                      lambda: df.x.map(lambda v: (v / Decimal("0.5")).to_integral_value(rounding=decimal.ROUND_FLOOR)
                                       * Decimal("0.5"), na_action="ignore"),
                      lambda out: out["f"]),
        "SQRT": (formula("SQRT(col[x])"),
                 lambda: df.x.map(lambda v: v.sqrt(), na_action="ignore"), lambda out: out["f"]),
        "AVERAGE": (formula("AVERAGE(col[x], col[y])"),
                    lambda: (df.x + df.y) / 2, lambda out: out["f"]),
        "MEDIAN": (formula("MEDIAN(col[x], col[y])"),
                   lambda: (df.x + df.y) / 2, lambda out: out["f"]),
        "x + y": (formula("col[x] + col[y]"),
                  lambda: df.x + df.y, lambda out: out["f"]),
        "x * y": (formula("col[x] * col[y]"),
                  lambda: df.x * df.y, lambda out: out["f"]),
        "x / y": (formula("col[x] / col[y]"),
                  lambda: df.x / df.y, lambda out: out["f"]),
        "SQUARE": (formula("SQUARE(col[x])"),
                   lambda: df.x ** 2, lambda out: out["f"]),
        "SUMSQ": (formula("SUMSQ(col[x], col[y])"),
                  lambda: df.x * df.x + df.y * df.y, lambda out: out["f"]),
        "SUM": (formula("SUM(col[x], col[y])"),
                lambda: df.x + df.y, lambda out: out["f"]),
        "PRODUCT": (formula("PRODUCT(col[x], col[y])"),
                    lambda: df.x * df.y, lambda out: out["f"]),
        "MAX": (formula("MAX(col[x], col[y])"),
                lambda: df[["x", "y"]].max(axis=1).where(df.x.notna()), lambda out: out["f"]),
        "SIGN": (formula("SIGN(col[x])"),
                 lambda: df.x.map(lambda v: float((v > 0) - (v < 0)), na_action="ignore"), lambda out: out["f"]),
        "ISBLANK": (formula("ISBLANK(col[x])"), lambda: df.x.isna(), lambda out: out["f"]),
        "group mean": (steps("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": ["mean"]}),
                       lambda: df.groupby("g").x.mean(), lambda out: out["x_mean"]),
        "group median": (steps("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": ["median"]}),
                         lambda: df.groupby("g").x.median(), lambda out: out["x_median"]),
        "group min": (steps("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": ["min"]}),
                      lambda: df.groupby("g").x.min(), lambda out: out["x_min"]),
        "fill 7": (steps("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", HANDLE_MISSING_CUSTOM_VALUE="7",
                         COLUMN_LIST=["x"]), lambda: df.x.fillna(Decimal(7)), lambda out: out["x"]),
        "fill mean": (steps("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["x"]),
                      lambda: df.x.fillna(df.x.mean()), lambda out: out["x"]),
        "fill min": (steps("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="minimum", COLUMN_LIST=["x"]),
                     lambda: df.x.fillna(df.x.min()), lambda out: out["x"]),
    }
    as_floats = {"group mean", "group median", "fill mean"}
    print(f"{n:,} money Decimals as objects, best of {repeat}")
    only = set(sys.argv[3:])
    for name, (step, twin, result) in cases.items():
        if only and name not in only:
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            got = result(w.run_step(df.copy(), step))
            ours = best_of(lambda frame: w.run_step(frame, step), repeat, setup=df.copy)
        want = twin()
        if name == "filter":
            want = want["x"]
        assert (near if name in as_floats else same)(got.reset_index(drop=True), want.reset_index(drop=True)), name
        theirs = best_of(twin, repeat)
        print(f"  {name:12s} step {ours:8.3f} s   pandas {theirs:8.3f} s   ratio {ours / theirs:5.2f}x")


if __name__ == "__main__":
    main()
