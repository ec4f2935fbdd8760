"""Steps over columns of decimals beside plain pandas on the same column the
user holds (pyarrow's own compute for an Arrow column; no astype(object)),
one line per step and kind, in one run, with their ratios. The kinds: money
as Arrow decimal128(10, 2), whole amounts as Arrow decimal128(20, 0), and the
same whole amounts as a column of Decimal objects (a database's
NUMERIC(p,0)), each with one blank in 1,000 (bench_money_decimals' amounts).

x + 1       RUN_FORMULA col[x] + 1 beside `df.x + 1`
x * 2       RUN_FORMULA col[x] * 2 beside `df.x * Decimal(2)` (Arrow refuses an int64 2 beside
            decimal128(20, 0): the product would need 40 digits)
x + x       RUN_FORMULA col[x] + col[x] beside `df.x + df.x`
round 1     RUN_FORMULA ROUND(col[x], 1) beside `df.x.round(1)` (objects: `round` of each Decimal)
update      UPDATE_VALUES of one amount beside `df.x.where(df.x != v, w)`
group mean  GROUP_BY g, mean of x beside `df.groupby("g").x.mean()`
group sum   GROUP_BY g, sum of x beside `df.groupby("g").x.sum()`
sort        SORT by x beside `df.sort_values("x")`
filter      RUN_FILTER x > 500 beside `df[df.x > 500]`

Each step run gets a fresh copy of the frame, made before its clock starts;
pandas' twin takes the frame itself.

Run: python bench/bench_arrow_decimal_steps.py [ROWS] [REPEAT] [KIND ...] (kinds by
their first word: decimal128(10, object; all when none is named)
"""
import sys
from decimal import Decimal

import pandas as pd
import pyarrow as pa

from _timing import step_ratios
from bench_money_decimals import formula, frame
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC


def cases(df, old, new):
    step = lambda kind, **p: Step(kind, {StepParam[k]: v for k, v in p.items()})
    group = lambda agg: step(StepType.GROUP_BY, COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"x": [agg]})
    return {
        "x + 1": (formula("col[x] + 1"), lambda: df.x + 1),
        "x * 2": (formula("col[x] * 2"), lambda: df.x * Decimal(2)),
        "x + x": (formula("col[x] + col[x]"), lambda: df.x + df.x),
        "round 1": (formula("ROUND(col[x], 1)"), lambda: df.x.round(1) if isinstance(df.x.dtype, pd.ArrowDtype)
                    else df.x.map(lambda v: v if v is None else round(v, 1))),
        "update": (step(StepType.UPDATE_VALUES, COLUMN_NAME="x", OLD_VALUE=old, NEW_VALUE=new),
                   lambda: df.x.where(df.x != Decimal(str(old)), Decimal(str(new)))),
        "group mean": (group("mean"), lambda: df.groupby("g").x.mean()),
        "group sum": (group("sum"), lambda: df.groupby("g").x.sum()),
        "sort": (step(StepType.SORT, COLUMN_LIST=["x"], ASCENDING_LIST=[True]), lambda: df.sort_values("x")),
        "filter": (step(StepType.RUN_FILTER, FILTER_EXPRESSION="x > 500"), lambda: df[df.x > 500]),
    }


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    named = sys.argv[3:]
    objects = frame(n)
    whole = objects.x.map(lambda v: v if v is None else v.scaleb(2))
    w = WrangleC()
    kinds = {
        "decimal128(10, 2)": (objects.x.astype(pd.ArrowDtype(pa.decimal128(10, 2))), 19.99, 0.5),
        "decimal128(20, 0)": (whole.astype(pd.ArrowDtype(pa.decimal128(20, 0))), 1999, 7),
        "object whole": (whole, 1999, 7),
    }
    print(f"{n:,} rows of decimals with a blank in 1,000, best of {repeat}")
    for kind, (values, old, new) in kinds.items():
        if named and not any(kind.startswith(k) for k in named):
            continue
        df = pd.DataFrame({"x": values, "g": objects.g})
        step_ratios(w.run_step, {f"{kind} {name}": (df, step, twin)
                                 for name, (step, twin) in cases(df, old, new).items()}, repeat)


if __name__ == "__main__":
    main()
