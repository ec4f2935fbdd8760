"""Steps over Arrow decimal columns beside plain pandas on the same Arrow
column (pyarrow's own compute, the column the user holds; no astype(object)),
one line per step and kind, in one run, with their ratios. The kinds: money
as decimal128(10, 2) and whole amounts as decimal128(20, 0), each with one
blank in 1,000 (bench_money_decimals' amounts).

x + 1       RUN_FORMULA col[x] + 1 beside `df.x + 1`
update      UPDATE_VALUES of one amount beside `df.x.where(df.x != v, w)`
group mean  GROUP_BY g, mean of x beside `df.groupby("g").x.mean()`
sort        SORT by x beside `df.sort_values("x")`
filter      RUN_FILTER x > 500 beside `df[df.x > 500]`

Each step run gets a fresh copy of the frame, made before its clock starts;
pandas' twin takes the frame itself.

Run: python bench/bench_arrow_decimal_steps.py [ROWS] [REPEAT]
"""
import sys
import warnings
from decimal import Decimal

import pandas as pd
import pyarrow as pa

from _timing import best_of
from bench_money_decimals import formula, frame
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC


def cases(df, old, new):
    step = lambda kind, **p: Step(kind, {StepParam[k]: v for k, v in p.items()})
    return {
        "x + 1": (formula("col[x] + 1"), lambda: df.x + 1),
        "update": (step(StepType.UPDATE_VALUES, COLUMN_NAME="x", OLD_VALUE=old, NEW_VALUE=new),
                   lambda: df.x.where(df.x != Decimal(str(old)), Decimal(str(new)))),
        "group mean": (step(StepType.GROUP_BY, COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": ["mean"]}),
                       lambda: df.groupby("g").x.mean()),
        "sort": (step(StepType.SORT, COLUMN_LIST=["x"], ASCENDING_LIST=[True]), lambda: df.sort_values("x")),
        "filter": (step(StepType.RUN_FILTER, FILTER_EXPRESSION="x > 500"), lambda: df[df.x > 500]),
    }


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    objects = frame(n)
    w = WrangleC()
    kinds = {
        "decimal128(10, 2)": (pd.ArrowDtype(pa.decimal128(10, 2)), objects.x, 19.99, 0.5),
        "decimal128(20, 0)": (pd.ArrowDtype(pa.decimal128(20, 0)), objects.x.map(lambda v: v if v is None else
                                                                                  v.scaleb(2)), 1999, 7),
    }
    print(f"{n:,} rows of Arrow decimals with a blank in 1,000, best of {repeat}")
    for kind, (dtype, values, old, new) in kinds.items():
        df = pd.DataFrame({"x": values.astype(dtype), "g": objects.g})
        for name, (step, twin) in cases(df, old, new).items():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                ours = best_of(lambda f: w.run_step(f, step), repeat, setup=df.copy)
                theirs = best_of(twin, repeat)
            print(f"  {kind} {name:10s} step {ours:8.3f} s   pandas {theirs:8.3f} s   ratio {ours / theirs:6.2f}x")


if __name__ == "__main__":
    main()
