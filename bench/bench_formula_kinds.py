"""A formula `col[x] + 1` through WrangleC.run_step over one column of whole
numbers held in each kind a worksheet meets, beside plain pandas doing the
same step (a copy of the frame gets the new column `x + 1`) on the same column (pandas keeps the column's kind: Int64 stays Int64, Arrow
stays Arrow, objects stay objects). The step reads every kind in the kind
that holds its values exactly, so its result is compared with pandas' by
value (blanks alike); the ratio is run_step / pandas, best of the runs.

Run: python bench/bench_formula_kinds.py [rows]
"""
import sys

import numpy as np
import pandas as pd
import pyarrow as pa

from _timing import best_of
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC, _last_formula_path


def kinds(rows):
    rng = np.random.default_rng(21)
    ints = rng.integers(-(10**6), 10**6, rows)
    blank = np.zeros(rows, dtype=bool)
    blank[::101] = True
    with_blank = [None if b else int(v) for v, b in zip(ints, blank)]
    big = ints.astype(object) + 2**60  # ids past 2**53: only exact kinds hold them
    big_blank = big.copy()
    big_blank[blank] = None
    return {
        "int64": pd.Series(ints),
        "float64 with a blank": pd.Series(np.where(blank, np.nan, ints.astype(float))),
        "Int64 with a blank": pd.Series(with_blank, dtype="Int64"),
        "arrow int64 with a blank": pd.Series(pd.array(with_blank, dtype=pd.ArrowDtype(pa.int64()))),
        "object ints": pd.Series(ints.astype(object), dtype=object),
        "object ints with a blank": pd.Series(with_blank, dtype=object),
        "Int64 ids past 2**53 with a blank": pd.Series(list(big_blank), dtype="Int64"),
        "object ids past 2**53 with a blank": pd.Series(list(big_blank), dtype=object),
    }


def same_values(got, ref):
    a, b = got.to_numpy(dtype=object), ref.to_numpy(dtype=object)
    return len(a) == len(b) and all((pd.isna(x) and pd.isna(y)) or x == y for x, y in zip(a, b))


def pandas_step(df):
    out = df.copy()
    out["n"] = out["x"] + 1
    return out


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    engine = WrangleC()
    formula = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: "col[x] + 1"})
    print(f"col[x] + 1 over {rows:,} rows, beside pandas adding the column x + 1 to a copy of the frame")
    print(f"  {'kind':36s}{'run_step ms':>12s}{'pandas ms':>11s}{'ratio':>8s}  path     same values")
    worst = 0.0
    for name, col in kinds(rows).items():
        df = pd.DataFrame({"x": col})
        got = engine.run_step(df.copy(), formula)["n"]
        path = _last_formula_path()
        ref = df["x"] + 1
        same = same_values(got, ref)
        mine = best_of(lambda: engine.run_step(df.copy(), formula), 5)
        theirs = best_of(lambda: pandas_step(df), 5)
        ratio = mine / theirs
        worst = max(worst, ratio)
        print(f"  {name:36s}{mine * 1e3:12.1f}{theirs * 1e3:11.1f}{ratio:8.2f}  {path:8s} {same}")
    print(f"  worst ratio: {worst:.2f}")


if __name__ == "__main__":
    main()
