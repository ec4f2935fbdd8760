"""Distributed job monitoring: the running wait and the live view over large jobs.

1. A job of 2,000 executors whose run folder holds the job configuration and
   2,000 state files, all in the running state: `DistJobHelper.wait_for_running`
   returns in its first poll (which reads the configuration, lists the run
   folder and reads and parses every state file). Beside it a plain Python loop
   doing the same reads. The poll must stay well under the 1 s minimum interval
   between polls.
2. The live view of a job of 1,000 executors (state files with memory
   figures), 20 of them rewritten before each pass: the idle pass (nothing
   new: a listing and one modification time per file), the redraw after 20
   changed files and the first redraw (all 1,000 read), beside a plain loop
   that rebuilds the table from every file each pass (scandir, stat,
   json.load, DataFrame). The notebook display functions are no-ops, so the
   figures are the view's own work.

Run: python bench/bench_job_monitoring.py
"""
import json
import logging
import os
import tempfile
import time
from pathlib import Path
from _timing import best_of

EXECUTORS = 2_000


def make_job(root):
    run = root / "jobs" / "run" / "j1"
    run.mkdir(parents=True)
    conf = {"job_dir": str(root / "jobs"), "executors": [{"rank": r, "instance_id": f"i{r}"} for r in range(EXECUTORS)]}
    (run / "kvt_cluster_run.json").write_text(json.dumps(conf))
    for r in range(EXECUTORS):
        (run / f"rank_{r}.json").write_text(json.dumps(
            {"rank": r, "instance_id": f"i{r}", "state": "running", "ram_gb": 1.5, "vram_gb": 0.0}))
    return run


def plain_poll(run):
    conf = json.loads((run / "kvt_cluster_run.json").read_text())
    running = 0
    for name in sorted(p.name for p in run.iterdir()):
        if name.startswith("rank_") and name.endswith(".json"):
            record = json.loads((run / name).read_text())
            running += record["state"] == "running"
    assert running == len(conf["executors"])


VIEW_EXECUTORS = 1_000
CHANGED = 20
PASSES = 15


def make_view_job(root):
    run = root / "view" / "run" / "j1"
    run.mkdir(parents=True)
    (run / "kvt_cluster_run.json").write_text(json.dumps({"executors": [{"rank": r} for r in range(VIEW_EXECUTORS)]}))
    for r in range(VIEW_EXECUTORS):
        write_state(run, r, 1_000_000_000)
    return run


def write_state(run, rank, at):
    path = run / f"rank_{rank}.json"
    path.write_text(json.dumps({"rank": rank, "instance_id": f"i{rank}", "state": "running", "gpus": 0,
                                "used_ram": 500 + rank % 7, "total_ram": 2048, "used_vram": 0, "total_vram": 0,
                                "reserved_vram": 0}))
    os.utime(path, (at, at))


def plain_table(run):
    import pandas as pd

    records = []
    with os.scandir(run) as entries:
        for e in entries:
            if e.name.startswith("rank_") and e.name.endswith(".json"):
                e.stat()
                with open(e.path) as f:
                    records.append(json.load(f))
    return pd.DataFrame(records).sort_values("rank").reset_index(drop=True)


class Passes:
    """The module's `time` for the view: each pause ends a pass; `change` files are rewritten before the next."""

    def __init__(self, run, change):
        self.run, self.change, self.marks, self.at = run, change, [time.perf_counter()], 1_000_000_000

    def time(self):
        return time.time()

    def sleep(self, seconds):
        self.marks.append(time.perf_counter())
        if len(self.marks) > PASSES:
            raise KeyboardInterrupt
        self.at += 1
        for r in range(self.change):
            write_state(self.run, (len(self.marks) * self.change + r) % VIEW_EXECUTORS, self.at)
        self.marks.append(time.perf_counter())  # the rewriting is not the view's

    def pass_times(self):
        return [b - a for a, b in zip(self.marks[::2], self.marks[1::2])]


def live_view_passes(root, run):
    import IPython.display as d
    import pandas  # noqa: F401  (loaded before the first pass is timed)
    from korvantacore import cluster_run

    for name in ("clear_output", "display", "display_html"):
        setattr(d, name, lambda *a, **k: None)
    os.environ.update(K8S_WORKER_NODE_INSTANCE_ID="bench", KVT_JOB_ID="j1")
    saved = cluster_run.time
    results = {}
    try:
        for change in (0, CHANGED):
            cluster_run.time = p = Passes(run, change)
            cluster_run.DistJobHelper.live_view(str(root / "view"), "j1", max_rows=10, sleep_between_refresh=1)
            results[change] = p.pass_times()
    finally:
        cluster_run.time = saved
    return results


def main():
    from korvantacore.cluster_run import DistJobHelper

    logging.getLogger("korvanta.core.distributed").setLevel(logging.WARNING)
    with tempfile.TemporaryDirectory() as tmp:
        run = make_job(Path(tmp))
        job_dir = str(Path(tmp) / "jobs")
        ours = best_of(lambda: DistJobHelper.wait_for_running(job_dir, "j1", timeout=5, sleep_between_refresh=1))
        plain = best_of(lambda: plain_poll(run))
        print(f"running wait, one poll over {EXECUTORS} state files:")
        print(f"  wait_for_running           {ours * 1000:7.1f} ms")
        print(f"  plain Python loop          {plain * 1000:7.1f} ms   (wait / loop: {ours / plain:.2f})")
        run = make_view_job(Path(tmp))
        passes = live_view_passes(Path(tmp), run)
        first = passes[0][0]
        idle = min(passes[0][1:])
        redraw = min(passes[CHANGED][1:]) - idle  # a redraw pass and the idle pass after it
        loop = best_of(lambda: plain_table(run))
        print(f"live view, {VIEW_EXECUTORS} state files:")
        print(f"  first redraw (all read)    {first * 1000:7.1f} ms")
        print(f"  redraw, {CHANGED} files changed   {redraw * 1000:7.1f} ms")
        print(f"  idle pass                  {idle * 1000:7.1f} ms")
        print(f"  plain table of all files   {loop * 1000:7.1f} ms   (redraw / plain: {redraw / loop:.2f}, "
              f"idle / plain: {idle / loop:.2f})")


if __name__ == "__main__":
    main()
