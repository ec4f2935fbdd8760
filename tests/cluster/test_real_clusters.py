"""Real Dask and Spark clusters on loopback, started by the adaptors' own commands on several service hosts."""
import contextlib
import logging
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

from cluster_hosts import (HOSTS, TEST_LIMIT, accepts, ensure_service_hosts, free_port, one_head_at_a_time,
                           ray_processes, ray_variables, stop_head, stop_tree, wait_for)
from cluster_support import LOGGER
from log_capture import Collect

# The Spark client stays bound to the process's one JVM, which the engine tests
# need afterwards: these run in a pytest run of their own (scripts/test.sh):
#   python -m pytest -m own_process tests/cluster
# They must pass on a slow machine too (CI may get two busy cores). To repeat
# that, pin the run to two cores beside two busy processes, five runs in a row:
#   for run in 1 2 3 4 5; do taskset -c 6,7 bash -c 'for i in 1 2; do
#     (timeout 900 sh -c "while :; do :; done") & done; python -m pytest
#     -m own_process -q tests/cluster; s=$?; kill %1 %2; exit $s' || break; done
# (Five busy processes instead of two bring out start-up faults of Ray's daemons within a run or two.)
pytestmark = [pytest.mark.own_process, pytest.mark.timeout(TEST_LIMIT)]


@pytest.fixture
def cluster(cr, job_dir, monkeypatch):
    """cluster(kind_cls, rank, method, **conf): an executor of one job whose cluster command runs on a thread;
    each is stopped (with what it started) at the end. cluster.output() gives the lines the executors captured
    of their commands' output (uncaptured output is in the test's captured stdout and stderr)."""
    ensure_service_hosts()
    from korvantacore.wire_base import DistJobExecutor

    started = []
    ids = list(HOSTS)
    captured = Collect()
    logging.getLogger(LOGGER).addHandler(captured)

    def start(cls, rank, method, **conf):
        monkeypatch.setenv("KVT_JOB_ID", "j1")
        monkeypatch.setenv("KVT_JOB_RANK", str(rank))
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", ids[rank])
        conf = dict(conf, job_dir=str(job_dir),
                    executors=[DistJobExecutor(rank=r, instance_id=i) for r, i in enumerate(ids)])
        a = cls(cluster_run_conf=cr.DistJobConfig(**conf))
        field = "cluster_coordinator_process" if method == "run_cluster_coordinator" else "cluster_agent_process"
        result = {}
        t = threading.Thread(target=lambda: result.setdefault("code", getattr(a, method)()), daemon=True)
        t.start()
        wait_for(lambda: getattr(a, field) is not None or not t.is_alive(), f"{cls.__name__}.{method} starting",
                 output=start.output)
        assert getattr(a, field) is not None, f"{cls.__name__}.{method} ended before starting its command"
        started.append((a, field, t))
        a.result = result
        return a

    start.output = lambda: "\n".join(captured.messages()[-200:]) or "(none captured)"
    yield start
    logging.getLogger(LOGGER).removeHandler(captured)
    for a, field, t in reversed(started):
        stop_tree(getattr(a, field))
        t.join(10)


@pytest.mark.skipif(shutil.which("dask") is None, reason="the dask command is not installed")
def test_dask_cluster_on_two_hosts(cr, cluster, monkeypatch, logs):
    pytest.importorskip("distributed")
    from distributed import Client

    port, dashboard = free_port(), free_port()
    monkeypatch.setattr(cr.DistJobDefaults, "DASK_WEB_UI_PORT", dashboard)
    conf = dict(job_type="dask", coordinator_port=port, additional_ports=[dashboard])
    coordinator = cluster(cr.DaskAdaptor, 0, "run_cluster_coordinator", capture_script_output=False, **conf)
    cluster(cr.DaskAdaptor, 1, "run_cluster_agent", capture_script_output=False, **conf)
    cluster(cr.DaskAdaptor, 2, "run_cluster_agent", capture_script_output=False, processes=2, **conf)
    address = f"tcp://kvt-svc-wn-kvt-a:{port}"
    client = wait_for(lambda: _connect(Client, address), "the Dask scheduler answering", output=cluster.output)
    try:
        wait_for(lambda: cr.DistJobHelper.get_dask_worker_info(client), "two worker hosts with three processes",
                 done=lambda info: info == (2, 3), output=cluster.output)
        got, count = wait_for(lambda: _asked(coordinator), "the coordinator counting", output=cluster.output)
        assert count == 2 and got is not None
        got.close()
        assert coordinator._get_active_agent_count(client=client) == (client, 2)
        hosts = {w["host"] for w in client.scheduler_info()["workers"].values()}
        assert hosts == {HOSTS["kvt-b"], HOSTS["kvt-c"]}
    finally:
        client.close()


def _connect(Client, address):
    try:
        return Client(address=address, timeout=3)
    except OSError:
        return None


@pytest.mark.skipif(shutil.which("spark-class") is None or shutil.which("java") is None,
                    reason="Spark or Java is not installed")
def test_spark_master_and_two_workers(cr, cluster, monkeypatch, tmp_path):
    monkeypatch.setenv("SPARK_LOG_DIR", str(tmp_path / "spark-logs"))
    monkeypatch.setenv("SPARK_WORKER_DIR", str(tmp_path / "spark-work"))
    # A stopped worker is dropped soon, and a live one starved of the processor for a while is not.
    monkeypatch.setenv("SPARK_MASTER_OPTS", "-Dspark.worker.timeout=20")
    port, ui = free_port(), free_port()
    monkeypatch.setattr(cr.DistJobDefaults, "SPARK_WEB_UI_PORT", ui)
    conf = dict(job_type="spark", coordinator_port=port, additional_ports=[ui, free_port(), free_port()],
                memory_gb=1, processes=1)  # captured: a failing start shows Spark's own lines in the report
    master = cluster(cr.SparkAdaptor, 0, "run_cluster_coordinator", **conf)
    cluster(cr.SparkAdaptor, 1, "run_cluster_agent", **conf)
    second = cluster(cr.SparkAdaptor, 2, "run_cluster_agent", **conf)
    wait_for(lambda: _spark_workers(master), "both Spark workers registered", done=lambda n: n == 2,
             output=cluster.output)
    stop_tree(second.cluster_agent_process)
    wait_for(lambda: _spark_workers(master), "the stopped Spark worker dropped", done=lambda n: n == 1,
             output=cluster.output)


def _spark_workers(master):
    return master._get_active_agent_count(client=None)[1]


@pytest.mark.skipif(shutil.which("dask") is None, reason="the dask command is not installed")
def test_dask_client_of_the_job(cr, cluster, monkeypatch, logs, job_dir):
    pytest.importorskip("distributed")
    from korvantacore.wire_base import DistJobExecutor

    monkeypatch.setattr(cr.base_runtime_glbl, "k8s_host_list", ["hub.example.net"])
    port = free_port()
    monkeypatch.setattr(cr.DistJobDefaults, "DASK_WEB_UI_PORT", free_port())
    conf = dict(job_type="dask", coordinator_port=port, additional_ports=[cr.DistJobDefaults.DASK_WEB_UI_PORT],
                capture_script_output=False)
    coordinator = cluster(cr.DaskAdaptor, 0, "run_cluster_coordinator", **conf)
    cluster(cr.DaskAdaptor, 1, "run_cluster_agent", processes=2, **conf)
    wait_for(lambda: _count(coordinator), "the Dask worker host joined", done=lambda n: n == 1,
             output=cluster.output)
    wait_for(lambda: _workers(cr, coordinator), "both processes of the Dask worker host",
             done=lambda info: info == (1, 2), output=cluster.output)
    client = cr.DistJobHelper._get_dask_client("kvt-a", port, {"timeout": 5})
    try:
        assert client.submit(sum, [1, 2, 3]).result(timeout=30) == 6
    finally:
        client.close()
    lines = [r.getMessage() for r in logs.records if r.name == "korvanta.core.distributed"]
    address = f"tcp://kvt-svc-wn-kvt-a:{port}"
    assert lines[-4:] == ["Connecting to Distributed Dask Cluster.", f"Connecting to Dask Scheduler at '{address}'.",
                          "Using additional configuration: ['timeout']",
                          "Connected to Dask cluster with 1 worker hosts and 2 worker processes."]
    # the job's client as a notebook on an agent asks for it, by the job folder and id
    run = job_dir / "run" / "j1"
    run.mkdir(parents=True)
    (run / "kvt_cluster_run.json").write_text(cr.DistJobConfig(
        job_type="dask", coordinator_port=port,
        executors=[DistJobExecutor(rank=0, instance_id="kvt-a"), DistJobExecutor(rank=1, instance_id="kvt-b")],
    ).model_dump_json())
    client = cr.distributed.get_client(str(job_dir), "j1", config_dict={"timeout": 5})
    try:
        assert client.submit(len, "abc").result(timeout=30) == 3
        assert cr.distributed.open_dashboard(str(job_dir), "j1", get_url_only=True).startswith("https://daskui-wn-kvt-a.")
    finally:
        client.close()


def _asked(adaptor):
    """The coordinator's own count with a client of its own, or None while the scheduler does not answer within
    the client's time-out."""
    try:
        return adaptor._get_active_agent_count(client=None)
    except OSError:
        return None


def _workers(cr, adaptor):
    asked = _asked(adaptor)
    if asked is None:
        return None
    try:
        return cr.DistJobHelper.get_dask_worker_info(asked[0])
    finally:
        asked[0].close()


def _count(adaptor):
    asked = _asked(adaptor)
    if asked is None:
        return None
    asked[0].close()
    return asked[1]


@pytest.mark.skipif(shutil.which("spark-class") is None or shutil.which("java") is None,
                    reason="Spark or Java is not installed")
def test_spark_client_runs_a_job_on_the_coordinator(cr, cluster, monkeypatch, tmp_path, logs):
    monkeypatch.setenv("SPARK_LOG_DIR", str(tmp_path / "spark-logs"))
    monkeypatch.setenv("SPARK_WORKER_DIR", str(tmp_path / "spark-work"))
    port = free_port()
    monkeypatch.setattr(cr.DistJobDefaults, "SPARK_WEB_UI_PORT", free_port())
    conf = dict(job_type="spark", coordinator_port=port, additional_ports=[cr.DistJobDefaults.SPARK_WEB_UI_PORT],
                memory_gb=1, processes=1)  # captured: a failing start shows Spark's own lines in the report
    master = cluster(cr.SparkAdaptor, 0, "run_cluster_coordinator", **conf)
    cluster(cr.SparkAdaptor, 1, "run_cluster_agent", **conf)
    wait_for(lambda: _spark_workers(master), "the Spark worker registered", done=lambda n: n == 1,
             output=cluster.output)
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "kvt-a")
    session = cr.DistJobHelper._get_spark_client("kvt-a", port, config_dict={
        "spark.executor.memory": "512m", "spark.driver.host": "127.0.0.1", "spark.driver.bindAddress": "127.0.0.1"})
    try:
        assert session.range(100).selectExpr("sum(id) as s").collect()[0]["s"] == 4950
        assert session.sparkContext.appName == "korvanta-spark-kvt-a"
        assert session.sparkContext.master == f"spark://kvt-svc-wn-kvt-a:{port}"
    finally:
        session.stop()
    lines = [r.getMessage() for r in logs.records
             if r.name == "korvanta.core.distributed" and r.getMessage().startswith("Connect")]
    assert lines[-3:] == ["Connecting to Spark cluster.",
                          f"Connecting to Spark ClusterMaster at 'spark://kvt-svc-wn-kvt-a:{port}'.",
                          "Connected to Spark cluster."]


# ---------------------------------------------------------------- an executor ended by a signal


def _group(pgid):
    """The processes still in a process group."""
    import psutil

    found = []
    for p in psutil.process_iter():
        try:
            if os.getpgid(p.pid) == pgid and p.status() != psutil.STATUS_ZOMBIE:
                found.append(p)
        except (ProcessLookupError, psutil.NoSuchProcess):
            pass
    return found


def _executor(kind, method, rank, job_dir, port, ui, out, variables=None):
    """An executor process; its output (and its cluster command's) goes to the file `out`."""
    env = dict(os.environ, KVT_JOB_ID="j1", KVT_JOB_RANK=str(rank), K8S_WORKER_NODE_INSTANCE_ID=list(HOSTS)[rank],
               **(variables or {}))
    with open(out, "w") as f:
        executor = subprocess.Popen([sys.executable, str(Path(__file__).parent / "cluster_executor.py"), kind,
                                     method, str(job_dir), str(port), str(ui)], env=env, stdout=f,
                                    stderr=subprocess.STDOUT, start_new_session=True)
    executor.out = out
    return executor


def _started(executor, what):
    """The pid of the executor's cluster command, once it told it."""
    def told():
        lines = [line for line in executor.out.read_text().splitlines() if line.startswith("started ")]
        return int(lines[0].split()[1]) if lines else None

    return wait_for(lambda: told() or executor.poll() is not None, f"{what} starting its command",
                    output=executor.out.read_text) and told()


def _ended(executor, what):
    """Waits until the executor's cluster command ended with status 0 (`ray start` does, leaving its daemons)."""
    told = lambda: [line for line in executor.out.read_text().splitlines() if line.startswith("ended ")]  # noqa
    assert wait_for(lambda: told() or executor.poll() is not None, f"{what}'s command ending",
                    output=executor.out.read_text) and told() == ["ended 0"], executor.out.read_text()


@contextlib.contextmanager
def _nodes(kind):
    """For Ray: the variables of each executor's node (a new call, a new node) and the check that none of the
    nodes' processes is left, with the nodes stopped at the end; nothing for the other kinds."""
    if kind != "ray":
        yield None
        return
    mark, token = secrets.token_hex(8), secrets.token_hex(16)
    temp = tempfile.mkdtemp(prefix="kvt-ray-", dir="/tmp")  # Ray's socket paths must stay short
    client = free_port()
    nodes = lambda: dict(ray_variables(temp, mark, token), KVT_TEST_RAY_CLIENT_PORT=str(client))  # noqa: E731
    nodes.left = lambda: ray_processes(mark, temp)
    with one_head_at_a_time():
        try:
            yield nodes
        finally:
            stop_head(mark, temp)
            shutil.rmtree(temp, ignore_errors=True)


_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGKILL)


@pytest.mark.parametrize("kind, sig", [(kind, sig) for kind in ("dask", "spark") for sig in _SIGNALS] +
                         [("ray", signal.SIGKILL)])
def test_a_signalled_executor_ends_the_cluster_it_started(kind, sig, job_dir, tmp_path, monkeypatch):
    """The coordinator and an agent, each an executor process of its own, are ended by a signal: each ends its
    cluster command's whole process group first (scheduler or master, workers and their processes), so no port
    of the cluster stays taken, then ends by that signal. An executor killed outright (SIGKILL) runs nothing
    more: its watcher ends the groups. Ray's `ray start` returns once it started its node's daemons, which stay
    in its group after it: the executor goes on, and its watcher ends them when it is killed."""
    if kind == "dask" and shutil.which("dask") is None:
        pytest.skip("the dask command is not installed")
    if kind == "spark" and (shutil.which("spark-class") is None or shutil.which("java") is None):
        pytest.skip("Spark or Java is not installed")
    if kind == "ray" and shutil.which("ray") is None:
        pytest.skip("the ray command is not installed")
    ensure_service_hosts()
    monkeypatch.setenv("SPARK_LOG_DIR", str(tmp_path / "spark-logs"))
    monkeypatch.setenv("SPARK_WORKER_DIR", str(tmp_path / "spark-work"))
    port, ui = free_port(), free_port()
    executors, groups = [], []
    with _nodes(kind) as nodes:
        try:
            coordinator = _executor(kind, "run_cluster_coordinator", 0, job_dir, port, ui,
                                    tmp_path / "coordinator.out", nodes and nodes())
            executors.append(coordinator)
            groups.append(_started(coordinator, "the coordinator"))
            wait_for(lambda: accepts(HOSTS["kvt-a"], port), f"the {kind} coordinator listening",
                     output=coordinator.out.read_text)
            if nodes:
                _ended(coordinator, "the coordinator")
            agent = _executor(kind, "run_cluster_agent", 1, job_dir, port, ui, tmp_path / "agent.out",
                              nodes and nodes())
            executors.append(agent)
            groups.append(_started(agent, "the agent"))
            if nodes:
                _ended(agent, "the agent")
            # the agent's worker processes have started (Dask: a nanny and its worker, twice; Ray: its daemons)
            wait_for(lambda: len(_group(groups[1])), "the agent's processes",
                     done=lambda n: n >= (3 if kind == "dask" else 1))
            for executor in executors:
                executor.send_signal(sig)
            for executor in executors:
                executor.wait(timeout=60)
                assert executor.returncode == -sig, executor.out.read_text()
            for pgid in groups:
                wait_for(lambda: _group(pgid), f"process group {pgid} ended", done=lambda left: not left,
                         timeout=30)
            if nodes:
                wait_for(nodes.left, "the Ray nodes' processes ended", done=lambda left: not left, timeout=30)
            wait_for(lambda: accepts(HOSTS["kvt-a"], port), "the coordinator's port free", done=lambda up: not up,
                     timeout=30)
        finally:
            for executor in executors:
                if executor.poll() is None:
                    executor.kill()
                    executor.wait()
            for pgid in groups:
                for p in _group(pgid):
                    p.kill()
