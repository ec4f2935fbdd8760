"""Distributed job runtime: job output capture and preparation of a large job.

1. A job script prints 100,000 short lines on standard output and 100,000 on
   standard error. `run` with capture on (every line through log_stdout /
   log_stderr into rank_0.log, one append per line), with capture off (the
   output goes to /dev/null), and beside it a plain Python reader: two
   threads reading the pipes line by line and appending each line to a file.
   The logger is set to WARNING, so the figures are the reading and the file
   appends, not a console handler.
2. `prepare` of the coordinator of a 512-executor job whose 511 agents have
   written their state files, beside a Python loop reading and parsing the
   511 state files.

Run: python bench/bench_cluster_run.py
"""
import logging
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

LINES = 100_000
SCRIPT = (f"python3 -c \"import sys\nfor i in range({LINES}):\n    print('out line', i)\n"
          f"    print('err line', i, file=sys.stderr)\"")


def identity(rank, job_id):
    os.environ.update(KVT_JOB_ID=job_id, KVT_JOB_RANK=str(rank), K8S_WORKER_NODE_INSTANCE_ID=f"wn-{rank}")


def timed(fn):
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def run_job(root, capture):
    from korvantacore.cluster_run import DistJobAdaptor, DistJobConfig, DistJobExecutor

    class Scripted(DistJobAdaptor):
        def get_job_script(self):
            return SCRIPT

    job_id = f"capture-{capture}"
    identity(0, job_id)
    devnull = open(os.devnull, "w")
    saved = os.dup(1), os.dup(2)
    a = Scripted(DistJobConfig(job_dir=str(root), executors=[DistJobExecutor(rank=0, instance_id="wn-0")],
                               capture_script_output=capture))
    assert a.prepare()
    try:
        if not capture:  # uncaptured output goes where the executor's own goes
            os.dup2(devnull.fileno(), 1)
            os.dup2(devnull.fileno(), 2)
        seconds = timed(a.run)
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
    assert a.state.value == "completed"
    if capture:
        assert sum(1 for _ in open(Path(a.run_dir, "logs", "rank_0.log"))) >= 2 * LINES
    return seconds


def plain_reader(root):
    log = root / "plain.log"

    def drain(stream, prefix):
        for line in stream:
            with open(log, "a") as f:
                f.write(prefix + line.strip() + "\n")

    def job():
        p = subprocess.Popen(["/bin/sh", "-c", SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             bufsize=1)
        threads = [threading.Thread(target=drain, args=(p.stdout, "")),
                   threading.Thread(target=drain, args=(p.stderr, "E>: "))]
        for t in threads:
            t.start()
        p.wait()
        for t in threads:
            t.join()

    return timed(job)


def prepare_large(root, world=512):
    from korvantacore.cluster_run import DistJobAdaptor, DistJobConfig, DistJobExecutor

    identity(0, "large")
    execs = [DistJobExecutor(rank=r, instance_id=f"wn-{r}") for r in range(world)]
    a = DistJobAdaptor(DistJobConfig(job_dir=str(root), executors=execs))
    assert a.prepare() is False  # lays out the run folder; no agent is ready yet
    run_dir = Path(a.run_dir)
    for r in range(1, world):
        (run_dir / f"rank_{r}.json").write_text(
            DistJobExecutor(rank=r, instance_id=f"wn-{r}", state="ready", gpus=0, used_ram=0, peak_ram=0,
                            total_ram=0, used_vram=0, peak_vram=0, reserved_vram=0, total_vram=0)
            .model_dump_json(exclude_none=True))
    ours = timed(lambda: a.prepare())
    assert a.state.value == "ready"

    def python_loop():
        records = [DistJobExecutor.model_validate_json((run_dir / f"rank_{r}.json").read_text())
                   for r in range(1, world)]
        assert all(rec.state.value == "ready" for rec in records)

    return ours, timed(python_loop)


def main():
    import korvantacore.cluster_run  # noqa: F401  (configures the package's logging first)

    logging.getLogger("korvanta.core.distributed").setLevel(logging.WARNING)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        on = run_job(root, True)
        off = run_job(root, False)
        plain = plain_reader(root)
        print(f"job output, {2 * LINES} lines on two pipes:")
        print(f"  run, capture on            {on:7.3f} s")
        print(f"  run, capture off           {off:7.3f} s")
        print(f"  plain Python reader        {plain:7.3f} s   (capture on / plain: {on / plain:.2f})")
        ours, loop = prepare_large(root)
        print("coordinator of a 512-executor job, 511 agents ready:")
        print(f"  prepare                    {ours * 1000:7.1f} ms")
        print(f"  Python loop over 511 files {loop * 1000:7.1f} ms   (prepare / loop: {ours / loop:.2f})")


if __name__ == "__main__":
    main()
