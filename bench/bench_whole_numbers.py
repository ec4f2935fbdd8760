"""Whole numbers beside a blank (Int64 and Arrow ints), beside pandas doing
the same job on the same values, in one run.

TEXT(col[x]) of 1,000,000 int64 ids, and of the same as Int64 with one blank
in 1,000, beside pandas' `astype(str)`; CONCAT(TEXT(col[x]), "-",
UPPER(col[s])) of the Int64 ids beside `astype(str)` (its blanks as the
empty text, as CONCAT joins them) joined with the upper texts; the custom
fill of "5" into the same ids (Int64 and Arrow int64) beside pandas'
`fillna(5)`. The two ways alternate; each line gives the
shortest and the median time of each and their ratios, the results compared
equal first.

Run: python bench/bench_whole_numbers.py [ROWS] [REPEAT]
"""
import sys

import numpy as np
import pandas as pd
import pyarrow as pa

from _timing import interleaved, ratio_line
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
    ints = ids.fillna(0).astype("int64")
    rows = [
        ("TEXT int64", pd.DataFrame({"x": ints}), formula("TEXT(col[x])"), lambda: ints.astype(str)),
        ("TEXT Int64", pd.DataFrame({"x": ids}), formula("TEXT(col[x])"), lambda: ids.astype(str)),
        ("CONCAT(TEXT) Int64", texts, formula('CONCAT(TEXT(col[x]), "-", UPPER(col[s]))'),
         lambda: ids.astype(str).fillna("") + "-" + words.str.upper()),  # CONCAT joins a blank as ""
        ("custom fill Int64", pd.DataFrame({"x": ids}), custom_fill("5"), lambda: ids.fillna(5)),
        ("custom fill arrow int64", pd.DataFrame({"x": arrow_ids}), custom_fill("5"), lambda: arrow_ids.fillna(5)),
    ]
    print(f"{n:,} rows ({repeat} interleaved runs)")
    print(f"{'step':26}{'ours min':>10}{'median':>8}{'pandas min':>12}{'median':>8}{'ratio min':>11}{'median':>8}")
    for name, data, step, direct in rows:
        got = engine.run_step(data.copy(deep=False), step)
        got = got["f"] if "f" in got else got["x"]
        pd.testing.assert_series_equal(got, direct(), check_names=False)
        ours, theirs = interleaved(lambda: engine.run_step(data.copy(deep=False), step), direct, repeat)
        print(ratio_line(name, 26, ours, theirs))

if __name__ == "__main__":
    main()
