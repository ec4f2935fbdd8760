"""Cheap steps on a wide frame beside the same steps in pandas.

500 columns (floats, whole numbers and texts, interleaved) at 10**4 and 10**2
rows: a rename, a delete, a filter, a formula adding a column and a type change
of one column, each run as a replay runs it (the worksheet manager's
run_step_list, with its column view list) beside pandas' own call, with the
frames compared equal. Also the blocks each step leaves (pandas warns of a
frame of more than 100 numpy blocks as "highly fragmented"; each column of
an extension kind is a block of its own, which it does not count).

Run: python bench/bench_wide_steps.py [COLUMNS] [--repeat N]
"""
import argparse
import statistics
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))

from korvantacore.foliodesk import WorksheetManager  # noqa: E402
from korvantacore.steps import Step, StepParam, StepType  # noqa: E402
from korvantacore.wire_base import InMemoryConnConf  # noqa: E402


def wide(rows, columns, seed=3):
    rng = np.random.default_rng(seed)
    data = {}
    for i in range(columns):
        kind = i % 5
        if kind == 3:
            data[f"c{i}"] = rng.integers(0, 1000, rows)
        elif kind == 4:
            data[f"c{i}"] = pd.array(rng.choice(["north", "south", "east"], rows), dtype="str")
        else:
            data[f"c{i}"] = rng.random(rows)
    return pd.DataFrame(data)


def step(kind, **params):
    return Step(StepType[kind], step_params={StepParam[k]: v for k, v in params.items()})


CASES = {
    "rename": (step("RENAME_COLUMN", FROM_COLUMN_NAME="c1", TO_COLUMN_NAME="one"),
               lambda df: df.rename(columns={"c1": "one"})),
    "delete": (step("DELETE_COLUMNS", COLUMN_LIST=["c2"]), lambda df: df.drop(columns=["c2"])),
    "filter": (step("RUN_FILTER", FILTER_EXPRESSION="c0 > 0.5"), lambda df: df[df["c0"] > 0.5]),
    "formula": (step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[c0] + 1"),
                lambda df: df.assign(f=df["c0"] + 1)),
    "type": (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="c3", COLUMN_TYPE="Decimal"),
             lambda df: df.assign(c3=df["c3"].astype("float64"))),
}


def numpy_blocks(df):
    return sum(not block.is_extension for block in df._mgr.blocks)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("columns", nargs="?", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    for rows in (10**4, 10**2):
        df = wide(rows, args.columns)
        manager = WorksheetManager()
        manager.load(InMemoryConnConf(df=df))
        print(f"{args.columns} columns x {rows:,} rows (min / median of {args.repeat}, interleaved)")
        for name, (one, twin) in CASES.items():
            ours, theirs = [], []
            for _ in range(args.repeat):
                manager.folio.df = df
                manager.reset_col_view_stat_list()
                started = time.perf_counter()
                result = manager.run_step_list([one], record_step=False)[0]
                ours.append(time.perf_counter() - started)
                started = time.perf_counter()
                want = twin(df)
                theirs.append(time.perf_counter() - started)
            assert result.success, result.msg
            got = manager.folio.df
            pd.testing.assert_frame_equal(got, want, check_dtype=name != "type")
            ratio = statistics.median(ours) / statistics.median(theirs)
            print(f"  {name:8s} step {min(ours) * 1e3:7.2f} / {statistics.median(ours) * 1e3:7.2f} ms   "
                  f"pandas {min(theirs) * 1e3:7.2f} / {statistics.median(theirs) * 1e3:7.2f} ms   "
                  f"ratio {ratio:5.2f}x   numpy blocks {numpy_blocks(got)} (pandas {numpy_blocks(want)})")


if __name__ == "__main__":
    main()
