"""Spark, Dask and Ray adaptors: addresses, variables, cluster commands and worker counts."""
import http.server
import json
import threading

import pytest

from cluster_support import LOGGER


def kind(cr, adaptor, name, rank=0, world=2, **conf):
    conf.setdefault("coordinator_port", {"spark": 7077, "dask": 8786, "ray": 6379}[name])
    cls = {"spark": cr.SparkAdaptor, "dask": cr.DaskAdaptor, "ray": cr.RayAdaptor}[name]
    return adaptor(rank=rank, world=world, cls=cls, **conf)


@pytest.mark.parametrize("name, conf, member, command", [
    ("spark", dict(additional_ports=[4040, 7078, 7079]), "_run_cluster_coordinator_command",
     "spark-class org.apache.spark.deploy.master.Master --host kvt-svc-wn-wn-0 --port 7077  --webui-port 4040 "),
    ("spark", dict(additional_ports=[7078]), "_run_cluster_coordinator_command",
     "spark-class org.apache.spark.deploy.master.Master --host kvt-svc-wn-wn-0 --port 7077 "),
    ("spark", dict(memory_gb=4, processes=2), "_run_cluster_agent_command",
     "spark-class org.apache.spark.deploy.worker.Worker spark://kvt-svc-wn-wn-0:7077 --webui-port 0 --memory 4g "
     "--cores 2 "),
    ("spark", dict(memory_gb=0), "_run_cluster_agent_command",
     "spark-class org.apache.spark.deploy.worker.Worker spark://kvt-svc-wn-wn-0:7077 --webui-port 0 --memory 0g "),
    ("spark", dict(), "_run_cluster_agent_command",
     "spark-class org.apache.spark.deploy.worker.Worker spark://kvt-svc-wn-wn-0:7077 --webui-port 0 "),
    ("dask", dict(additional_ports=[8787]), "_run_cluster_coordinator_command",
     "dask scheduler --host kvt-svc-wn-wn-0 --port 8786 --no-show  --dashboard-address 8787 "),
    ("dask", dict(additional_ports=None), "_run_cluster_coordinator_command",
     "dask scheduler --host kvt-svc-wn-wn-0 --port 8786 --no-show "),
    ("dask", dict(processes=2, threads=4), "_run_cluster_agent_command",
     "dask worker tcp://kvt-svc-wn-wn-0:8786 --no-dashboard --host kvt-svc-wn-wn-1 --name kvt-dask-1 --nworkers 2 "
     "--nthreads 4 "),
    ("dask", dict(threads=0, memory_gb=1.5), "_run_cluster_agent_command",
     "dask worker tcp://kvt-svc-wn-wn-0:8786 --no-dashboard --host kvt-svc-wn-wn-1 --name kvt-dask-1 --nthreads 0 "
     "--memory-limit '1.5GB' "),
    ("ray", dict(), "_run_cluster_coordinator_command",
     "ray start  --head  --port=6379  --ray-client-server-port=10001  --dashboard-host=0.0.0.0  --dashboard-port=8265"
     "  --disable-usage-stats  --log-style=record "),
    ("ray", dict(processes=0), "_run_cluster_agent_command",
     "ray start  --address kvt-svc-wn-wn-0:6379  --disable-usage-stats  --log-style=record  --num-cpus=0 "),
])
def test_cluster_commands(cr, adaptor, name, conf, member, command):
    rank = 1 if member == "_run_cluster_agent_command" else 0
    assert getattr(kind(cr, adaptor, name, rank=rank, **conf), member) == command


@pytest.mark.parametrize("level, verbose", [("debug", True), ("DEBUG", True), ("INFO", False), ("WARNING", False)])
def test_ray_verbose_at_debug(cr, adaptor, monkeypatch, logs, level, verbose):
    monkeypatch.setenv("KVT_LOG_LEVEL", level)
    a = kind(cr, adaptor, "ray", processes=4)
    for command in (a._run_cluster_coordinator_command, a._run_cluster_agent_command):
        assert command.endswith("--log-style=record  --num-cpus=4  --verbose " if verbose else "--num-cpus=4 ")
    lines = [r.getMessage() for r in logs.records if r.name == LOGGER and r.levelname == "INFO"]
    assert lines == ["Current global log level is DEBUG, using Ray verbose logging"] * (2 if verbose else 0)


def test_commands_keep_values_one_argument(cr, adaptor, identity):
    a = kind(cr, adaptor, "dask", rank=1)
    a.cluster_run_conf.executors[0].instance_id = "x; touch y"
    assert a._run_cluster_agent_command.startswith("dask worker 'tcp://kvt-svc-wn-x; touch y:8786' --no-dashboard")
    a.cluster_run_conf.processes = "2; rm -rf /"
    with pytest.raises(TypeError, match="processes"):
        a._run_cluster_agent_command


def test_variables(cr, adaptor):
    base = {"RANK": "0", "WORLD_SIZE": "2", "MASTER_ADDR": "kvt-svc-wn-wn-0"}
    assert kind(cr, adaptor, "spark").get_os_env_variables() == dict(
        base, MASTER_PORT="7077", SPARK_MASTER="spark://kvt-svc-wn-wn-0:7077")
    assert kind(cr, adaptor, "dask").get_os_env_variables() == dict(
        base, MASTER_PORT="8786", SCHEDULER_ADDR="kvt-svc-wn-wn-0", SCHEDULER_PORT="8786")
    ray = kind(cr, adaptor, "ray")
    assert ray.get_os_env_variables() == dict(base, MASTER_PORT="6379", RAY_ADDRESS="kvt-svc-wn-wn-0:6379",
                                              RAY_HEAD_IP="kvt-svc-wn-wn-0", RAY_HEAD_PORT="6379")
    assert ray.coordinator_needs_to_run_agent_command_if_also_an_agent is False


class Nodes:
    def __init__(self, nodes):
        self._nodes = nodes

    def nodes(self):
        return self._nodes


def test_ray_count_uses_the_jobs_client(cr, adaptor, monkeypatch):
    made = []

    def get_client():
        made.append(Nodes([{"Alive": True}, {"Alive": False}, {}]))
        return made[-1]

    monkeypatch.setattr(cr.DistJobHelper, "get_client", staticmethod(get_client))
    a = kind(cr, adaptor, "ray")
    client, count = a._get_active_agent_count(client=None)
    assert client is made[0] and count == 1
    assert a._get_active_agent_count(client=client) == (client, 1) and len(made) == 1
    assert a._get_active_agent_count(client=Nodes([]))[1] == 0


def test_dask_count_counts_hosts(cr, adaptor):
    class Client:
        def scheduler_info(self):
            return {"workers": {f"w{i}": {"host": h} for i, h in enumerate(["a", "a", "a", "b", "b", "b"])}}

    c = Client()
    assert kind(cr, adaptor, "dask")._get_active_agent_count(client=c) == (c, 2)


@pytest.fixture
def status_page():
    """A loopback Spark master status page: set .status and .body."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            server.paths.append(self.path)
            self.send_response(server.status)
            self.end_headers()
            self.wfile.write(server.body.encode())

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.paths, server.status, server.body = [], 200, "{}"
    t = threading.Thread(target=server.serve_forever, args=(0.02,), daemon=True)
    t.start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("status, body, count, line", [
    (200, {"workers": [{"state": "ALIVE"}, {"state": "DEAD"}, {"state": "ALIVE"}]}, 2, None),
    (200, {}, 0, None),
    (404, {}, 0, "DEBUG Could not get active Spark worker count. response status code: 404"),
    (200, "not json", 0, "WARNING Could not get active Spark worker count. "),
])
def test_spark_count_through_the_status_page(cr, adaptor, status_page, monkeypatch, logs, status, body, count, line):
    monkeypatch.setattr(cr.DistJobAdaptor, "coordinator_address", property(lambda self: "127.0.0.1"))
    status_page.status = status
    status_page.body = body if isinstance(body, str) else json.dumps(body)
    a = kind(cr, adaptor, "spark", additional_ports=[status_page.server_address[1]])
    marker = object()
    assert a._get_active_agent_count(client=marker) == (marker, count)
    assert status_page.paths == ["/json"]
    lines = [f"{r.levelname} {r.getMessage()}" for r in logs.records if r.name == LOGGER]
    assert (lines == []) if line is None else lines[0].startswith(line)


def test_spark_count_without_ports_is_zero(cr, adaptor, logs):
    a = kind(cr, adaptor, "spark", additional_ports=None)
    assert a._get_active_agent_count(client=None) == (None, 0)
    assert [r.levelname for r in logs.records if r.name == LOGGER] == ["WARNING"]
