"""One executor of a distributed job, run as a process of its own by the tests.

Usage: executor_process.py JOB_DIR WORLD MODE SCRIPT
Its identity comes from KVT_JOB_ID, KVT_JOB_RANK and K8S_WORKER_NODE_INSTANCE_ID.
The coordinator lists the executors; agents take them from its configuration file.
MODE "run": prepare, validate and run SCRIPT; "fail": the coordinator records failed once prepared;
"python": a job of the "python" kind (JOB_DIR/job.py; SCRIPT is not used).
Prints "prepared <rank> <monotonic time>" and "state <rank> <state>".
"""
import signal
import sys
import time

from korvantacore.cluster_run import (DistJobAdaptor, DistJobConfig, DistJobExecutor, DistJobExecutorState,
                                      PythonAdaptor)
from korvantacore.base_runtime import base_runtime_glbl


class ScriptAdaptor(DistJobAdaptor):
    def get_job_script(self):
        return sys.argv[4]


def main():
    # Python's own SIGINT handler, as a pod's process has it: a run started in
    # the background by a shell inherits SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    job_dir, world, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rank = base_runtime_glbl.job_rank
    conf = DistJobConfig(job_dir=job_dir, measure_utilization=False)
    if rank == 0:
        conf.executors = [DistJobExecutor(rank=r, instance_id=f"wn-{r}") for r in range(world)]
    a = (PythonAdaptor if mode == "python" else ScriptAdaptor)(conf)
    deadline = time.monotonic() + 60
    try:
        while not a.prepare():
            if time.monotonic() > deadline:
                raise TimeoutError("preparation did not end")
            time.sleep(0.02)
    except SystemError as e:
        print("error", rank, e, flush=True)
        return
    print("prepared", rank, time.monotonic(), flush=True)
    a.validate()
    if mode == "fail" and a.is_coordinator:
        a.state = DistJobExecutorState.failed
    else:
        a.run()
    print("state", rank, a.state.value, flush=True)


main()
