"""A real Ray head started by the Ray adaptor's own command, reached through the Ray client ("ray://")."""
import base64
import json
import os
import secrets
import shutil
import tempfile

import pytest

from cluster_hosts import ensure_service_hosts, free_port
from cluster_support import LOGGER

# The client stays connected through the process's Ray module: a run of its own.
pytestmark = pytest.mark.own_process

# Ray's client server listens on 127.0.0.1 and the machine's own address only,
# so the head's service name maps to 127.0.0.1.
HEAD = "kvt-r"
MARK = "KVT_TEST_RAY_HEAD"


def stop_head(mark, temp):
    """Ends the processes of the head: `ray start` leaves daemons that carry the variable MARK in their
    environment, and agents (started with an environment of their own) that keep log files in `temp` open."""
    import psutil

    def ours(p):
        try:
            return p.environ().get(MARK) == mark or any(f.path.startswith(temp + "/") for f in p.open_files())
        except (psutil.AccessDenied, psutil.NoSuchProcess, psutil.ZombieProcess):
            return False

    for _ in range(2):  # a second sweep for what the first one's daemons started while stopping
        procs = [p for p in psutil.process_iter() if p.pid != os.getpid() and ours(p)]
        for p in procs:
            try:
                p.terminate()
            except psutil.NoSuchProcess:
                pass
        _, alive = psutil.wait_procs(procs, timeout=5)
        for p in alive:
            p.kill()


@pytest.fixture(scope="module")
def ray_head(tmp_path_factory):
    """One head for the module (starting one takes seconds): the job's identity and pod configuration, the
    head's ports; stopped with everything it started at the end."""
    if shutil.which("ray") is None:
        pytest.skip("the ray command is not installed")
    pytest.importorskip("ray")
    ensure_service_hosts({HEAD: "127.0.0.1"})
    from korvantacore import cluster_run as cr

    mp = pytest.MonkeyPatch()
    mark = secrets.token_hex(8)
    temp = tempfile.mkdtemp(prefix="kvt-ray-", dir="/tmp")  # Ray's socket paths must stay short
    for name, value in {
        "RAY_TMPDIR": temp, MARK: mark,
        # Ray asks for a shared token on every node and client; the test makes one.
        "RAY_AUTH_MODE": "token", "RAY_AUTH_TOKEN": secrets.token_hex(16),
    }.items():
        mp.setenv(name, value)
    mp.setattr(cr.DistJobDefaults, "RAY_CLIENT_SERVER_PORT", free_port())
    mp.setattr(cr.DistJobDefaults, "RAY_DASHBOARD_PORT", free_port())
    port = free_port()
    pod = {"job_type": "ray", "coordinator_port": port, "executors": [{"rank": 0, "instance_id": HEAD}]}
    identity = {"KVT_JOB_ID": "j1", "KVT_JOB_RANK": "0", "K8S_WORKER_NODE_INSTANCE_ID": HEAD,
                "KVT_DISTRIBUTED_CONF": base64.b64encode(json.dumps(pod).encode()).decode()}
    for name, value in identity.items():
        mp.setenv(name, value)
    mp.setattr(cr.base_runtime_glbl, "_distributed_conf_dict", None)
    conf = cr.DistJobConfig(job_dir=str(tmp_path_factory.mktemp("ray-job")), processes=1,
                            capture_script_output=False, **pod)  # the daemons keep a captured pipe open
    head = cr.RayAdaptor(cluster_run_conf=conf)
    try:
        assert head.run_cluster_coordinator() == 0, "ray start failed"
        yield cr, head, identity
    finally:
        stop_head(mark, temp)
        mp.undo()
        shutil.rmtree(temp, ignore_errors=True)


def test_ray_client_of_the_job(ray_head, monkeypatch, logs):
    cr, head, identity = ray_head
    for name, value in identity.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(cr.base_runtime_glbl, "_distributed_conf_dict", None)
    import ray

    try:
        assert cr.DistJobHelper._get_ray_client(HEAD, {"namespace": "kvt-test"}) is ray
        assert ray.get(ray.remote(lambda x: x * 2).remote(21)) == 42
        address = f"ray://kvt-svc-wn-{HEAD}:{cr.DistJobDefaults.RAY_CLIENT_SERVER_PORT}"
        messages = [r.getMessage() for r in logs.records if r.name == LOGGER]
        assert messages == ["Connecting to Ray Cluster.", f"Connecting to Ray head node at '{address}'.",
                            "Using additional configuration: ['namespace']", "Ray is initialized.",
                            "Connected to Ray cluster with 1 worker nodes."]
        # the job's own client, as the Ray job kind counts the nodes that joined: already initialised
        client, count = head._get_active_agent_count(client=None)
        assert client is ray and count == 1
        assert cr.distributed.get_client() is ray
        assert "Ray is already initialized, skipping. \nIf you would like to re-initialize, call ray.shutdown() " \
               "first." in [r.getMessage() for r in logs.records]
    finally:
        ray.shutdown()
