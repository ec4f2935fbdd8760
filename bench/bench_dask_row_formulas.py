"""A formula the whole-column forms cannot take (MAX has none), and a pick
of the column or a written number (whole columns), on a Dask frame of floats
and of money (Decimal objects), one blank in 1,000: the step evaluates each
partition as the pandas route evaluates a frame (a column of objects read by
the samples of what the whole column holds, taken in one pass beside the
partitions), beside the same step on the pandas frame and a plain per-value
map over the partitions (`max(v, 3)`), in one run, with their ratios. The
results must equal the pandas step's.

Run: python bench/bench_dask_row_formulas.py [ROWS] [REPEAT]
"""
import sys
import warnings
from decimal import Decimal

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from _timing import best_of
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC


def frames(n):
    rng = np.random.default_rng(1)
    floats = rng.integers(0, 1000, n) / 100
    floats[999::1000] = np.nan
    money = pd.Series([None if v != v else Decimal(int(round(v * 100))).scaleb(-2) for v in floats], dtype=object)
    return {"floats": pd.DataFrame({"x": floats}), "money": pd.DataFrame({"x": money})}


def same(a, b):
    a, b = list(a), list(b)
    return len(a) == len(b) and all((pd.isna(x) and pd.isna(y)) or x == y for x, y in zip(a, b))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    w = WrangleC()
    print(f"{n:,} rows in 4 partitions, best of {repeat}")
    with warnings.catch_warnings(), dask.config.set({"dataframe.convert-string": False, "scheduler": "threads"}):
        warnings.simplefilter("ignore")
        for formula in ["MAX(col[x], 3)", "IF(col[x] > 1, col[x], 1.000)"]:
            print(f" {formula}")
            step = Step(StepType.RUN_FORMULA,
                        {StepParam.NEW_COLUMN_NAME: "f", StepParam.FORMULA_EXPRESSION: formula})
            for name, df in frames(n).items():
                ddf = dd.from_pandas(df, npartitions=4)
                assert same(w.run_step(ddf, step)["f"].compute(), w.run_step(df.copy(), step)["f"]), name
                ours = best_of(lambda: w.run_step(ddf, step)["f"].compute(), repeat)
                pandas_step = best_of(lambda: w.run_step(df.copy(), step), repeat)
                mapped = best_of(lambda: ddf.x.map_partitions(
                    lambda s: s.map(lambda v: v if pd.isna(v) else max(v, 3)), meta=("x", "object")).compute(), repeat)
                print(f"  {name:7s} dask step {ours:7.3f} s   pandas step {pandas_step:7.3f} s"
                      f" ({ours / pandas_step:5.2f}x)   per-value map {mapped:7.3f} s ({ours / mapped:5.2f}x)")


if __name__ == "__main__":
    main()
