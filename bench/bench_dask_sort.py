"""SORT of a Dask frame beside Dask's own sort_values and the pandas route.

The frame is the local preparation run's frame when it sorts (bench_sort_rows'
columns and key: region, four values, ascending, then revenue descending),
in PARTITIONS partitions kept on a local cluster of WORKERS processes of one
thread. Each run: the SORT step and the computation of its partitions, kept
(the step's wall time includes its boundaries' sample); Dask's sort_values of
the same keys likewise; the pandas route's SORT of the whole frame in this
process. Printed: best and median time of each, the largest partition beside
the even share, and the machine's load. The step's rows must be the pandas
route's, in its order.

Run: python bench/bench_dask_sort.py [ROWS] [--partitions N] [--workers N] [--repeat N]
"""
import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_sort_rows import prepared  # noqa: E402

from korvantacore.steps import Step, StepParam, StepType  # noqa: E402
from korvantacore.wrangle import WrangleC  # noqa: E402

KEYS, ASCENDING = ["region", "revenue"], [True, False]


def timed(fn):
    started = time.perf_counter()
    value = fn()
    return value, time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", type=int, nargs="?", default=4_000_000)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    import dask.dataframe as dd
    from distributed import Client, LocalCluster, wait

    frame = prepared(args.rows)
    sort = Step(StepType.SORT, step_params={StepParam.COLUMN_LIST: KEYS, StepParam.ASCENDING_LIST: ASCENDING})
    times = {"step": [], "sort_values": [], "pandas": []}
    largest = {}
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster):
        parts = dd.from_pandas(frame, npartitions=args.partitions).persist()
        wait(parts)
        routes = {
            "step": lambda: WrangleC._step_sort(parts, sort).persist(),
            "sort_values": lambda: parts.sort_values(KEYS, ascending=ASCENDING).persist(),
        }
        for _ in range(args.repeat):
            for name, route in routes.items():
                def run():
                    out = route()
                    wait(out)
                    return out
                out, took = timed(run)
                times[name].append(took)
                largest[name] = max(out.map_partitions(len).compute().tolist())
                if name == "step":
                    got = out.compute()
                del out
            want, took = timed(lambda: WrangleC._step_sort(frame, sort))
            times["pandas"].append(took)
        pd.testing.assert_frame_equal(got, want, check_dtype=False)
    share = len(frame) / args.partitions
    load = os.getloadavg()
    print(f"{len(frame):,} rows (of {args.rows:,} before the filter), {args.partitions} partitions, "
          f"{args.workers} workers; load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    for name, label in (("step", "SORT step on Dask"), ("sort_values", "Dask sort_values"),
                        ("pandas", "SORT step on pandas")):
        ts = times[name]
        parts_note = f"  largest partition {largest[name] / share:.2f}x the even share" if name in largest else ""
        print(f"{label:20} best {min(ts):6.2f} s  median {statistics.median(ts):6.2f} s{parts_note}")
    print(f"SORT step on Dask / Dask sort_values = {statistics.median(times['step']) / statistics.median(times['sort_values']):.2f}; "
          f"/ pandas = {statistics.median(times['step']) / statistics.median(times['pandas']):.2f}")


if __name__ == "__main__":
    main()
