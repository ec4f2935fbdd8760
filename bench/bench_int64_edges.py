"""Whole numbers at the edges of int64 and beside a blank, beside numpy or
pandas doing the same job on the same values, in one run.

ABS of 1,000,000 int64 ids (none the least int64): the step's check for the
least int64 beside numpy's abs. GCD(col, 4) of 1,000,000 small Int64 ids with
one blank in 1,000 (read as float64 beside the blank) beside numpy's gcd of
the same values without the blanks.

Run: python bench/bench_int64_edges.py [ROWS] [REPEAT]
"""
import sys

import numpy as np
import pandas as pd

from _timing import best_of
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC


def formula(expression):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "f", StepParam.FORMULA_EXPRESSION: expression})


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    engine = WrangleC()
    rng = np.random.default_rng(7)
    ids = rng.integers(-10**6, 10**6, n)
    with_blank = pd.Series(ids, dtype="Int64")
    with_blank[np.arange(n) % 1000 == 999] = pd.NA
    rows = [
        ("ABS int64", pd.DataFrame({"x": ids}), "ABS(col[x])", lambda: np.abs(ids)),
        ("GCD Int64 with a blank", pd.DataFrame({"x": with_blank}), "GCD(col[x], 4)",
         lambda: np.gcd(with_blank.to_numpy(dtype="int64", na_value=0), 4)),
    ]
    print(f"{n:,} rows (best of {repeat})")
    print(f"{'formula':26}{'step ms':>10}{'numpy ms':>10}{'ratio':>8}")
    for name, data, expression, direct in rows:
        step = formula(expression)
        ours = best_of(lambda: engine.run_step(data.copy(deep=False), step), repeat)
        theirs = best_of(direct, repeat)
        print(f"{name:26}{ours * 1e3:>10.1f}{theirs * 1e3:>10.1f}{ours / theirs:>8.2f}")


if __name__ == "__main__":
    main()
