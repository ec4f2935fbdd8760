"""Real Dask and Spark clusters on loopback, started by the adaptors' own commands on several service hosts."""
import os
import shutil
import threading
import time

import pytest

from cluster_hosts import HOSTS, ensure_service_hosts, free_port, stop_tree

# The Spark client stays bound to the process's one JVM, which the engine tests
# need afterwards: these run in a pytest run of their own (scripts/test.sh):
#   python -m pytest -m own_process tests/cluster
pytestmark = pytest.mark.own_process


@pytest.fixture
def cluster(cr, job_dir, monkeypatch):
    """cluster(kind_cls, rank, instance_id, start, **conf): an executor of one job whose cluster command runs on a
    thread; each is stopped (with what it started) at the end."""
    ensure_service_hosts()
    from cluster_support import executors  # noqa: F401

    from korvantacore.wire_base import DistJobExecutor

    started = []
    ids = list(HOSTS)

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
        deadline = time.time() + 10
        while getattr(a, field) is None and time.time() < deadline:  # the command has been read and started
            time.sleep(0.01)
        started.append((a, field, t))
        a.result = result
        return a

    yield start
    for a, field, t in reversed(started):
        stop_tree(getattr(a, field))
        t.join(10)


def wait_until(check, timeout=60):
    deadline = time.time() + timeout
    while True:
        value = check()
        if value or time.time() > deadline:
            return value
        time.sleep(0.3)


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
    client = wait_until(lambda: _connect(Client, address))
    assert client is not None, "the scheduler did not come up"
    try:
        assert wait_until(lambda: cr.DistJobHelper.get_dask_worker_info(client) == (2, 3)) is True
        assert cr.DistJobHelper.get_dask_worker_info(client) == (2, 3)
        got, count = coordinator._get_active_agent_count(client=None)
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
    monkeypatch.setenv("SPARK_MASTER_OPTS", "-Dspark.worker.timeout=3")  # a stopped worker is dropped soon
    port, ui = free_port(), free_port()
    monkeypatch.setattr(cr.DistJobDefaults, "SPARK_WEB_UI_PORT", ui)
    conf = dict(job_type="spark", coordinator_port=port, additional_ports=[ui, free_port(), free_port()],
                memory_gb=1, processes=1)  # captured: a failing start shows Spark's own lines in the report
    master = cluster(cr.SparkAdaptor, 0, "run_cluster_coordinator", **conf)
    cluster(cr.SparkAdaptor, 1, "run_cluster_agent", **conf)
    second = cluster(cr.SparkAdaptor, 2, "run_cluster_agent", **conf)
    assert wait_until(lambda: master._get_active_agent_count(client=None)[1] == 2, timeout=150) is True
    stop_tree(second.cluster_agent_process)
    assert wait_until(lambda: master._get_active_agent_count(client=None)[1] == 1, timeout=150) is True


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
    assert wait_until(lambda: _count(coordinator) == 1) is True
    assert wait_until(lambda: _workers(cr, coordinator) == (1, 2)) is True  # both processes of the agent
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


def _workers(cr, adaptor):
    client, _ = adaptor._get_active_agent_count(client=None)
    try:
        return cr.DistJobHelper.get_dask_worker_info(client)
    finally:
        client.close()


def _count(adaptor):
    try:
        client, count = adaptor._get_active_agent_count(client=None)
        client.close()
        return count
    except OSError:
        return None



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
    assert wait_until(lambda: master._get_active_agent_count(client=None)[1] == 1, timeout=150) is True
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
