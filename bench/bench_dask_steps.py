"""The main job's recorded steps on Dask beside the same steps on pandas.

Each run is a fresh process that loads the orders file (not timed), runs the
ten recorded steps one by one (each step's time) and then makes their result
(on Dask: kept on the workers and counted, as the main job's stage does);
the replay is the main job's: its steps run again on the rows loaded again,
from a fresh worksheet, and its result computed. Dask runs on a local
cluster of --workers processes (as scripts/example.sh's run starts it) with
the rows in --partitions partitions. The runs are interleaved; before any
time is printed, both routes' results are compared equal (the group-by's
rows in the order of their keys, values and kinds). Prints each step's
median time on each route, then min and median of the steps and of the
replay, and the ratio of Dask to pandas.

Run: python bench/bench_dask_steps.py [ROWS] [--workers N] [--partitions N] [--repeat N]
(the figures asked: 1000000 and 10000000, 2 workers, 8 partitions, 5 runs)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = Path(__file__).resolve().parent / "out" / "dask_steps"

CHILD = r"""
import json, logging, pickle, sys, time, warnings
warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)
sys.path.insert(0, {examples!r})
import local_prep
from korvantacore.foliodesk import WorksheetManager

engine, source, rows, workers, partitions, result_path = {args!r}


class Options:
    sample, workers, partitions, memory_limit = rows, workers, partitions, None


steps = local_prep.recorded_steps()
client = None
conf = local_prep.sample_conf(source, Options)
if engine == "dask":
    client, parts = local_prep.start_cluster(Options)
    load = lambda m: m.load(conf, node_eng_conf=local_prep.dask_engine(parts))
else:
    load = lambda m: m.load(conf)


def run_steps(manager):
    times = []
    for step in steps:
        started = time.perf_counter()
        (result,) = manager.run_step_list([step])
        times.append(time.perf_counter() - started)
        assert result.success, result.msg
    started = time.perf_counter()
    if engine == "dask":  # the main job's stage: the result kept on the workers, its rows counted
        manager.folio.df = manager.folio.df.persist()
    len(manager.folio.df)
    times.append(time.perf_counter() - started)
    return times


manager = WorksheetManager()
assert load(manager).success
times = run_steps(manager)
result = manager.folio.df.compute() if engine == "dask" else manager.folio.df
again = WorksheetManager()
assert load(again).success
started = time.perf_counter()
run_steps(again)
replayed = again.folio.df.compute() if engine == "dask" else again.folio.df
replay = time.perf_counter() - started
import pandas as pd
pd.testing.assert_frame_equal(replayed, result)
with open(result_path, "wb") as out:
    pickle.dump(result, out)
print(json.dumps({{"steps": times, "replay": replay}}))
if client is not None:
    cluster = client.cluster
    client.close()
    cluster.close()
"""

NAMES = ["type change (date)", "type change (units)", "filter", "formula revenue", "formula customer_name",
         "formula order_month", "rename", "delete", "sort", "group-by", "result made"]


def run(engine, source, args):
    result = OUT / f"result_{engine}.pkl"
    code = CHILD.format(examples=str(ROOT / "examples"),
                        args=(engine, str(source), args.rows, args.workers, args.partitions, str(result)))
    env = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if out.returncode:
        sys.exit(f"{engine} run failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1]), result


def same_results(pandas_path, dask_path):
    import pandas as pd

    keys = ["region", "order_month"]

    def ordered(path):
        return pd.read_pickle(path).sort_values(keys, kind="stable").reset_index(drop=True)

    pd.testing.assert_frame_equal(ordered(dask_path), ordered(pandas_path), check_exact=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", type=int, nargs="?", default=1_000_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    OUT.mkdir(parents=True, exist_ok=True)
    sys.path.insert(0, str(ROOT / "examples"))
    from local_prep import make_orders

    source = OUT / f"orders_{args.rows}.csv"
    if not source.exists():
        make_orders(source, args.rows)
    runs = {"pandas": [], "dask": []}
    for i in range(args.repeat):
        for engine in runs:
            figures, path = run(engine, source, args)
            runs[engine].append(figures)
        if i == 0:
            same_results(OUT / "result_pandas.pkl", OUT / "result_dask.pkl")
            print(f"{args.rows:,} rows, {args.workers} Dask workers, {args.partitions} partitions: "
                  "the results are equal (values and kinds)")
    print(f"{'step (median s)':24} {'pandas':>8} {'dask':>8}")
    for k, name in enumerate(NAMES):
        p = statistics.median(r["steps"][k] for r in runs["pandas"])
        d = statistics.median(r["steps"][k] for r in runs["dask"])
        print(f"{name:24} {p:8.3f} {d:8.3f}")
    for what in ("steps", "replay"):
        totals = {e: [sum(r["steps"]) if what == "steps" else r["replay"] for r in rs] for e, rs in runs.items()}
        p, d = totals["pandas"], totals["dask"]
        print(f"{what:7} min/median: pandas {min(p):6.2f} / {statistics.median(p):6.2f} s, dask {min(d):6.2f} / "
              f"{statistics.median(d):6.2f} s: dask / pandas = {min(d) / min(p):.2f} / "
              f"{statistics.median(d) / statistics.median(p):.2f}")
    load = os.getloadavg()
    print(f"machine: {os.cpu_count()} cores, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")


if __name__ == "__main__":
    main()
