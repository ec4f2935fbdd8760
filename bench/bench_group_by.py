"""The main job's GROUP_BY step (keys region and order_month; revenue summed
and averaged, units summed) beside pandas' groupby of the same frame and,
where installed, Polars eager's group_by and DuckDB's GROUP BY, in one run.

The frame is the one the main job groups: region texts kept in Arrow, months
as int32, revenue money as float64, units as int64. The ways alternate; each
gives its shortest and median time and the ratio to pandas and Polars. The
step's result is compared equal to pandas' (every float to the bit) first,
and the other libraries' sums and counts to pandas'.

Two more lines group the same frame with the region held as a category: the step (which reads the key's
categories once each and takes their values by the codes) beside pandas' groupby of that frame; its results
compared equal to pandas' first.

Run: python bench/bench_group_by.py [ROWS] [REPEAT]   (2 threads: KVT_FORMULA_THREADS=2, POLARS_MAX_THREADS=2)
"""
import os
import statistics
import sys
import time

import numpy as np
import pandas as pd

from korvantacore.steps import Step, StepParam, StepType
from korvantacore.wrangle import WrangleC

KEYS = ["region", "order_month"]
AGGREGATIONS = {"revenue": ["sum", "mean"], "units": ["sum"]}


def frame(rows):
    rng = np.random.default_rng(7)
    return pd.DataFrame({
        "region": pd.Series(rng.choice(["north", "south", "east", "west"], rows), dtype="str"),
        "order_month": rng.integers(1, 13, rows).astype("int32"),
        "revenue": np.round(rng.integers(100, 50000, rows) / 100 * rng.integers(1, 20, rows), 2),
        "units": rng.integers(1, 20, rows),
    })


def pandas_group_by(df):
    out = df.groupby(KEYS, dropna=False).agg(AGGREGATIONS)
    out.columns = [f"{label}_{agg}" for label, agg in out.columns]
    return out.reset_index()


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    df = frame(rows)
    engine = WrangleC()
    step = Step(StepType.GROUP_BY, {StepParam.COLUMN_LIST: KEYS, StepParam.GROUP_BY_AGG_DICT: AGGREGATIONS})
    ours = engine.run_step(df, step)
    ref = pandas_group_by(df)
    for label in ["revenue_sum", "revenue_mean", "units_sum"]:
        assert np.array_equal(ours[label].to_numpy(), ref[label].to_numpy()), label
    assert ours[KEYS].astype(str).equals(ref[KEYS].astype(str))
    ways = {"GROUP_BY step": lambda: engine.run_step(df, step), "pandas groupby": lambda: pandas_group_by(df)}
    try:
        import polars as pl

        pf = pl.from_pandas(df)
        aggs = [pl.col("revenue").sum().alias("revenue_sum"), pl.col("revenue").mean().alias("revenue_mean"),
                pl.col("units").sum().alias("units_sum")]
        got = pf.group_by(KEYS).agg(aggs).sort(KEYS)
        assert got["units_sum"].to_list() == ref["units_sum"].tolist()
        ways["polars eager"] = lambda: pf.group_by(KEYS).agg(aggs).sort(KEYS)
    except ImportError:
        pass
    try:
        import duckdb

        con = duckdb.connect()
        con.execute(f"SET threads TO {os.environ.get('KVT_FORMULA_THREADS', 2)}")
        con.register("orders", df)
        sql = ("SELECT region, order_month, sum(revenue) AS revenue_sum, avg(revenue) AS revenue_mean, "
               "sum(units) AS units_sum FROM orders GROUP BY ALL ORDER BY ALL")
        assert con.execute(sql).df()["units_sum"].tolist() == ref["units_sum"].tolist()
        ways["duckdb"] = lambda: con.execute(sql).df()
    except ImportError:
        pass
    # the same step over the region held as a category, beside pandas' groupby of that frame (its groups in the
    # categories' order, observed ones only, as pandas' default): the same groups, keys and summaries
    kept = df.assign(region=df["region"].astype("category"))
    on_codes = engine.run_step(kept, step)
    theirs = pandas_group_by(kept).astype({"region": "str"}).sort_values(KEYS, ignore_index=True)
    pd.testing.assert_frame_equal(on_codes.sort_values(KEYS, ignore_index=True), theirs, check_exact=True,
                                  check_dtype=False)
    ways["step, category"] = lambda: engine.run_step(kept, step)
    ways["pandas, category"] = lambda: pandas_group_by(kept)
    times = {name: [] for name in ways}
    for _ in range(repeat):
        for name, fn in ways.items():
            started = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - started)
    base = {k: (min(v), statistics.median(v)) for k, v in times.items()}
    print(f"{rows:,} rows, {len(ref)} groups, {repeat} interleaved runs; threads KVT_FORMULA_THREADS="
          f"{os.environ.get('KVT_FORMULA_THREADS', 'all')}; load {os.getloadavg()[0]:.1f}")
    print(f"{'':16}{'min s':>8}{'median s':>10}{'/pandas min':>13}{'median':>8}", end="")
    print(f"{'/polars min':>13}{'median':>8}" if "polars eager" in base else "")
    for name, (best, med) in base.items():
        p = base["pandas groupby"]
        line = f"{name:16}{best:8.3f}{med:10.3f}{best / p[0]:13.2f}{med / p[1]:8.2f}"
        if "polars eager" in base:
            q = base["polars eager"]
            line += f"{best / q[0]:13.2f}{med / q[1]:8.2f}"
        print(line)


if __name__ == "__main__":
    main()
