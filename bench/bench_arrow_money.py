"""Columns of money as Arrow decimal128(10, 2) (as a SQL source or a Parquet
file gives them; bench_money_decimals' amounts, one blank in 1,000), each
step beside pandas' object path on the same column (the Decimals it reads
from it with `astype(object)`, then the same work on them), in one run, with
their ratios. The steps give Decimals, as over a column of Decimal objects.

ISBLANK     RUN_FORMULA ISBLANK(col[x]) beside `df.x.isna()` (pandas' own, on the Arrow column)
formula *   RUN_FORMULA col[x] * 3 beside `df.x.astype(object) * 3`
x + y       RUN_FORMULA col[x] + col[y] beside `df.x.astype(object) + df.y.astype(object)`
x / y       RUN_FORMULA col[x] / col[y] beside the same with /
SUM         RUN_FORMULA SUM(col[x], col[y]) beside the sum of the two, as + above
VAR         RUN_FORMULA VAR(col[x], col[y]) beside `df[["x", "y"]].astype(object).var(axis=1)` (floats)
filter      RUN_FILTER x > 500 beside `df[df.x.astype(object) > Decimal("500")]`

Each step run gets a fresh copy of the frame, made before its clock starts;
pandas' twin takes the frame itself.

Run: python bench/bench_arrow_money.py [ROWS] [REPEAT]
"""
import sys
from decimal import Decimal

import pandas as pd
import pyarrow as pa

from _timing import step_ratios
from bench_money_decimals import formula, frame
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    money = pd.ArrowDtype(pa.decimal128(10, 2))
    objects = frame(n)
    df = pd.DataFrame({"x": objects.x.astype(money), "y": objects.y.astype(money), "g": objects.g})
    w = WrangleC()
    o = lambda c: df[c].astype(object)
    cases = {
        "ISBLANK": (formula("ISBLANK(col[x])"), lambda: df.x.isna()),
        "formula *": (formula("col[x] * 3"), lambda: o("x") * 3),
        "x + y": (formula("col[x] + col[y]"), lambda: o("x") + o("y")),
        "x / y": (formula("col[x] / col[y]"), lambda: o("x") / o("y")),
        "SUM": (formula("SUM(col[x], col[y])"), lambda: o("x") + o("y")),
        "VAR": (formula("VAR(col[x], col[y])"), lambda: df[["x", "y"]].astype(object).var(axis=1)),
        "filter": (Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "x > 500"}),
                   lambda: df[o("x") > Decimal("500")]),
    }
    print(f"{n:,} money Decimals as Arrow decimal128(10, 2), best of {repeat}")
    step_ratios(w.run_step, {name: (df, step, twin) for name, (step, twin) in cases.items()}, repeat)


if __name__ == "__main__":
    main()
