"""SORT of the local preparation run's frame beside pandas' sort_values.

The frame has the columns the run holds when it sorts (ids, dates, Arrow
texts, numbers, a month), with the filter's gaps in its index; it is sorted by
region ascending and revenue descending, as the run sorts it. The two runs
alternate; each reports its shortest and median time, and the machine's load.
The results must be equal.

Run: python bench/bench_sort_rows.py [ROWS] [REPEAT]
"""
import os
import statistics
import sys
import time

import numpy as np
import pandas as pd

from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC

REGIONS = ["north", "south", "east", "west"]


def prepared(rows, seed=7):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "order_id": np.arange(1, rows + 1),
        "order_date": np.datetime64("2024-01-01") + rng.integers(0, 365, rows).astype("timedelta64[D]"),
        "region": pd.Series(rng.choice(REGIONS, rows), dtype="str"),
        "item": pd.Series(rng.choice(["lamp", "desk", "chair", "shelf", "rug"], rows), dtype="str"),
        "units": rng.integers(-1, 20, rows).astype(float),
        "unit_price": rng.integers(100, 50000, rows) / 100,
        "discount": rng.choice([0.0, 0.05, 0.1, 0.25, 0.6], rows),
    })
    df = df[(df["units"] > 0) & (df["discount"] < 0.5)]
    df = df.assign(revenue=np.round(df["units"] * df["unit_price"] * (1 - df["discount"]), 2))
    names = pd.Series(rng.choice(["Ana lima", "Ben okafor", "Chloé martin", "Dev patel"], len(df)), dtype="str")
    return df.assign(customer_name=names.to_numpy(), order_month=df["order_date"].dt.month)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    df = prepared(rows)
    by, ascending = ["region", "revenue"], [True, False]
    step = Step(StepType.SORT, step_params={StepParam.COLUMN_LIST: by, StepParam.ASCENDING_LIST: ascending})
    engine = WrangleC()
    ours, theirs, loads = [], [], []
    for _ in range(repeat):
        loads.append(os.getloadavg()[0])
        t = time.perf_counter()
        got = engine.run_step(df, step)
        ours.append(time.perf_counter() - t)
        t = time.perf_counter()
        want = df.sort_values(by, ascending=ascending)
        theirs.append(time.perf_counter() - t)
        pd.testing.assert_frame_equal(got, want)
        del got, want
    print(f"SORT of {len(df):,} rows x {df.shape[1]} columns by {by} {ascending}; "
          f"{os.cpu_count()} cores, load {min(loads):.1f}-{max(loads):.1f}")
    print(f"{'':<22}{'min':>9}{'median':>9}")
    for name, times in [("korvantacore SORT", ours), ("pandas sort_values", theirs)]:
        print(f"{name:<22}{min(times):>8.3f}s{statistics.median(times):>8.3f}s")
    print(f"{'ratio':<22}{min(ours) / min(theirs):>9.2f}{statistics.median(ours) / statistics.median(theirs):>9.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
