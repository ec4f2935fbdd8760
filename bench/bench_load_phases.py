"""Where the main job's load (examples/local_prep.py: the worksheet manager's
TOP of as many rows as the orders file holds) spends its time beside pandas'
read_csv of the same file: the wall and CPU time of what runs before pandas'
parse starts, of the parse itself and of what runs after it ends, until the
load returns.

pandas.read_csv is wrapped in each process to mark when the parse starts and
ends (the load reaches it through pandas' module, so the wrapper sees its
read). Each run is a fresh process pinned to the cores (--cores, two by
default, as the stages' bench runs the job), with pandas' and Arrow's threads
and KVT_FORMULA_THREADS set to their count; the rounds take the load and
read_csv in turn. read_csv's frame is kept until its clock stops, as the load
keeps its own (letting it go costs ~0.05 s at 10^7 rows). CPU times are the
process's, all its threads'.

Run: python bench/bench_load_phases.py [--rows 1000000,10000000] [--cores 12,13] [--repeat 5]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

CHILD = r"""
import json, logging, sys, time, warnings
warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)
threads = int(sys.argv[4])
import pandas as pd
import pyarrow as pa
pa.set_cpu_count(threads)
pd.set_option("mode.max_threads", threads)
from korvantacore.foliodesk import WorksheetManager
from korvantacore.wire_base import LocalFileConnConf

route, path, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
marks = []
read_csv = pd.read_csv


def marked(*args, **kwargs):
    wall, cpu = time.perf_counter(), time.process_time()
    df = read_csv(*args, **kwargs)
    marks.append((wall, cpu, time.perf_counter(), time.process_time()))
    return df


pd.read_csv = marked
wall, cpu = time.perf_counter(), time.process_time()
if route == "load":
    manager = WorksheetManager()
    result = manager.load(LocalFileConnConf(file_path=path, sampling_method="TOP", sample_size=rows))
    if not result.success:
        raise SystemExit(result.msg)
    kept = manager.folio.df
else:
    kept = pd.read_csv(path)
wall_end, cpu_end = time.perf_counter(), time.process_time()
first, last = marks[0], marks[-1]
print(json.dumps({
    "total": wall_end - wall, "total_cpu": cpu_end - cpu,
    "before": first[0] - wall, "before_cpu": first[1] - cpu,
    "parse": last[2] - first[0], "parse_cpu": last[3] - first[1],
    "after": wall_end - last[2], "after_cpu": cpu_end - last[3],
    "reads": len(marks), "rows": len(kept),
}))
"""

PHASES = ["before", "parse", "after", "total"]


def one_run(route, path, rows, cores):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
    env.update(KVT_FORMULA_THREADS=str(len(cores)), OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, route, path, str(rows), str(len(cores))],
                          capture_output=True, text=True, env=env,
                          preexec_fn=lambda: os.sched_setaffinity(0, cores))
    if done.returncode:
        raise SystemExit(f"{route} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1000000,10000000")
    parser.add_argument("--cores", default=None, help="the cores of every run (default: the last two)")
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    cores = ({int(c) for c in options.cores.split(",")} if options.cores
             else {os.cpu_count() - 2, os.cpu_count() - 1})
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
    from local_prep import make_orders

    with tempfile.TemporaryDirectory() as tmp:
        for rows in (int(r) for r in options.rows.split(",")):
            path = os.path.join(tmp, f"orders_{rows}.csv")
            make_orders(path, rows)
            runs = {"load": [], "read_csv": []}
            for _ in range(options.repeat):
                for route in runs:
                    runs[route].append(one_run(route, path, rows, cores))
            got = {route: [r["rows"] for r in rs] for route, rs in runs.items()}
            if len({n for ns in got.values() for n in ns}) != 1:
                raise SystemExit(f"the routes' rows differ: {got}")
            print(f"orders, {rows:,} rows ({os.path.getsize(path) / 1e6:.0f} MB), cores {sorted(cores)}: "
                  f"seconds, min and median of {options.repeat} (load average {os.getloadavg()[0]:.1f})")
            print(f"  {'phase':<8}{'load wall':>18}{'load CPU':>18}{'read_csv wall':>18}{'read_csv CPU':>18}")
            for phase in PHASES:
                cells = []
                for route in runs:
                    for key in (phase, phase + "_cpu" if phase != "total" else "total_cpu"):
                        values = [r[key] for r in runs[route]]
                        cells.append(f"{min(values):9.3f}{statistics.median(values):9.3f}")
                print(f"  {phase:<8}" + "".join(cells))
            ours = [r["total"] for r in runs["load"]]
            theirs = [r["total"] for r in runs["read_csv"]]
            print(f"  the load / read_csv: {min(ours) / min(theirs):.2f}x (min), "
                  f"{statistics.median(ours) / statistics.median(theirs):.2f}x (median); "
                  f"the load's reads of the file by pandas: {runs['load'][0]['reads']}")
            os.remove(path)


if __name__ == "__main__":
    main()
