"""Decimals far from the units on every route, beside the same steps on a
column of ordinary Decimals, in one run.

A column of ROWS Decimals (one blank in 1,000) whose first row is a far value
(1E+999999999, 1E-999999999, 1E+100000): each route either computes its
result from the values as they are or fails at once naming the column; none
may spell out the value's digits (which took 30-60 s and 550 MB to 1.9 GB
before). The peer is the same step on the same column with 1 in that row:
the far value should cost about what an ordinary one does.

Run: python bench/bench_exact_bounds.py [ROWS] [REPEAT]
"""
import base64
import sys
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd

from _timing import best_of
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC

P = StepParam


def b64(text):
    return base64.b64encode(text.encode()).decode()


def formula(expression):
    return Step(StepType.RUN_FORMULA, {P.NEW_COLUMN_NAME: "f", P.FORMULA_EXPRESSION: expression})


def group(agg):
    return Step(StepType.GROUP_BY, {P.COLUMN_LIST: ["g"], P.GROUP_BY_AGG_DICT: {"x": [agg]}})


ROUTES = {
    "col[x] + 1": formula("col[x] + 1"),
    "row by row + 1": formula("IF(ISBLANK(col[x]), 0, col[x] + 1)"),
    "SUM(col[x], 1)": formula("SUM(col[x], 1)"),
    "TRUNC(col[x])": formula("TRUNC(col[x])"),
    "ROUND(col[x], 2)": formula("ROUND(col[x], 2)"),
    "group sum": group("sum"),
    "group mean": group("mean"),
    "group median": group("median"),
    "average fill": Step(StepType.HANDLE_MISSING, {P.HANDLE_MISSING_TECHNIQUE: "average", P.COLUMN_LIST: ["x"]}),
    "RUN_SQL sum": Step(StepType.RUN_SQL, {P.CODE_BLOCK: b64("select g, sum(x) as s from t group by g"),
                                           P.TABLE_NAME: "t"}),
}


def frame(n, first):
    rng = np.random.default_rng(3)
    values = [Decimal(int(v)) / 100 for v in rng.integers(0, 100000, n)]
    values[0] = Decimal(first)
    column = pd.Series(values, dtype=object)
    column[np.arange(n) % 1000 == 999] = None
    return pd.DataFrame({"x": column, "g": np.arange(n) % 10})


def timed(engine, data, step, repeat):
    outcome = "result"

    def once():
        nonlocal outcome
        try:
            engine.run_step(data.copy(deep=False), step)
        except ValueError:
            outcome = "refused"

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return best_of(once, repeat), outcome


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    engine = WrangleC()
    ordinary = frame(n, "1")
    for far in ("1E+999999999", "1E-999999999", "1E+100000"):
        data = frame(n, far)
        print(f"{far} in row 1 of {n:,} Decimals (best of {repeat})")
        print(f"{'route':20}{'far ms':>10}{'outcome':>9}{'ordinary ms':>13}{'ratio':>8}")
        for name, step in ROUTES.items():
            ours, outcome = timed(engine, data, step, repeat)
            theirs, _ = timed(engine, ordinary, step, repeat)
            print(f"{name:20}{ours * 1e3:>10.1f}{outcome:>9}{theirs * 1e3:>13.1f}{ours / theirs:>8.2f}")


if __name__ == "__main__":
    main()
