"""Whole numbers beside a blank (Int64 and Arrow ints), beside pandas doing
the same job on the same values, in one run.

CONCAT(TEXT(col[x]), "-", UPPER(col[s])) of 1,000,000 Int64 ids with one
blank in 1,000 beside pandas' `astype(str)` of the ids joined with the upper
texts; the custom fill of "5" into the same ids (Int64 and Arrow int64)
beside pandas' `fillna(5)`.

Run: python bench/bench_whole_numbers.py [ROWS] [REPEAT]
"""
import sys

import numpy as np
import pandas as pd
import pyarrow as pa

from _timing import best_of
from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC


def formula(expression):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "f", StepParam.FORMULA_EXPRESSION: expression})


def custom_fill(value):
    return Step(StepType.HANDLE_MISSING, {StepParam.HANDLE_MISSING_TECHNIQUE: "custom", StepParam.COLUMN_LIST: ["x"],
                                          StepParam.HANDLE_MISSING_CUSTOM_VALUE: value})


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    engine = WrangleC()
    rng = np.random.default_rng(7)
    ids = pd.Series(rng.integers(0, 10**12, n), dtype="Int64")
    ids[np.arange(n) % 1000 == 999] = pd.NA
    arrow_ids = ids.astype(pd.ArrowDtype(pa.int64()))
    words = pd.Series(rng.choice(["alpha", "beta", "gamma"], n), dtype="str")
    texts = pd.DataFrame({"x": ids, "s": words})
    rows = [
        ("CONCAT(TEXT) Int64", texts, formula('CONCAT(TEXT(col[x]), "-", UPPER(col[s]))'),
         lambda: ids.astype(str) + "-" + words.str.upper()),
        ("custom fill Int64", pd.DataFrame({"x": ids}), custom_fill("5"), lambda: ids.fillna(5)),
        ("custom fill arrow int64", pd.DataFrame({"x": arrow_ids}), custom_fill("5"), lambda: arrow_ids.fillna(5)),
    ]
    print(f"{n:,} rows (best of {repeat})")
    print(f"{'step':26}{'ours ms':>10}{'pandas ms':>10}{'ratio':>8}")
    for name, data, step, direct in rows:
        ours = best_of(lambda: engine.run_step(data.copy(deep=False), step), repeat)
        theirs = best_of(direct, repeat)
        print(f"{name:26}{ours * 1e3:>10.1f}{theirs * 1e3:>10.1f}{ours / theirs:>8.2f}")


if __name__ == "__main__":
    main()
