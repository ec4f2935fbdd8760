"""Distributed job monitoring: one poll of the running wait over a large job.

A job of 2,000 executors whose run folder holds the job configuration and
2,000 state files, all in the running state: `DistJobHelper.wait_for_running`
returns in its first poll (which reads the configuration, lists the run
folder and reads and parses every state file). Beside it a plain Python loop
doing the same reads. The poll must stay well under the 1 s minimum interval
between polls.

Run: python bench/bench_job_monitoring.py
"""
import json
import logging
import tempfile
import time
from pathlib import Path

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


def best_of(fn, n=5):
    best = float("inf")
    for _ in range(n):
        started = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - started)
    return best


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


if __name__ == "__main__":
    main()
