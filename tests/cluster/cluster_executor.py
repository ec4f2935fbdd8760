"""One executor of an interactive cluster job, run as a process of its own by the tests.

Usage: cluster_executor.py KIND METHOD JOB_DIR PORT UI_PORT
KIND "dask", "spark" or "ray"; METHOD "run_cluster_coordinator" or "run_cluster_agent", run on the main thread as the
executor's runner runs it. Its identity comes from KVT_JOB_ID, KVT_JOB_RANK and K8S_WORKER_NODE_INSTANCE_ID; the
job's executors are kvt-a, kvt-b and kvt-c. Prints "started <pid>" once the cluster command runs, then
"ended <status>" when the method returns. A Ray head's client server listens on KVT_TEST_RAY_CLIENT_PORT, its
dashboard on UI_PORT; `ray start` returns once the node's daemons run, and the executor goes on as a job's would.
"""
import os
import signal
import sys
import threading
import time

from korvantacore import cluster_run as cr
from korvantacore.wire_base import DistJobExecutor


def main():
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as a pod's process has it
    kind, method, job_dir, port, ui = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    cls = {"dask": cr.DaskAdaptor, "spark": cr.SparkAdaptor, "ray": cr.RayAdaptor}[kind]
    setattr(cr.DistJobDefaults, {"dask": "DASK_WEB_UI_PORT", "spark": "SPARK_WEB_UI_PORT",
                                 "ray": "RAY_DASHBOARD_PORT"}[kind], ui)
    if kind == "ray":
        cr.DistJobDefaults.RAY_CLIENT_SERVER_PORT = int(os.environ["KVT_TEST_RAY_CLIENT_PORT"])
    conf = cr.DistJobConfig(job_type=kind, job_dir=job_dir, coordinator_port=port, additional_ports=[ui],
                            capture_script_output=False, memory_gb=1, processes=2 if kind == "dask" else 1,
                            executors=[DistJobExecutor(rank=r, instance_id=i)
                                       for r, i in enumerate(("kvt-a", "kvt-b", "kvt-c"))])
    a = cls(cluster_run_conf=conf)
    field = "cluster_coordinator_process" if method == "run_cluster_coordinator" else "cluster_agent_process"

    def tell():
        while getattr(a, field) is None:
            time.sleep(0.05)
        print("started", getattr(a, field).pid, flush=True)

    threading.Thread(target=tell, daemon=True).start()
    code = getattr(a, method)()
    print("ended", code, flush=True)
    if kind == "ray" and code == 0:
        time.sleep(600)


main()
