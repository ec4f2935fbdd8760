"""A real Ray head started by the Ray adaptor's own command, reached through the Ray client ("ray://")."""
import base64
import json
import os
import secrets
import shutil
import tempfile
from pathlib import Path

import pytest

from cluster_hosts import (TEST_LIMIT, accepts, ensure_service_hosts, free_port, one_head_at_a_time, ray_variables,
                           showing, stop_head, wait_for)
from cluster_support import LOGGER

# The client stays connected through the process's Ray module: a run of its own.
# It must pass on two busy cores too: see test_real_clusters.py for how to repeat that.
pytestmark = [pytest.mark.own_process, pytest.mark.timeout(TEST_LIMIT)]

# Ray's client server listens on 127.0.0.1 and the machine's own address only,
# so the head's service name maps to 127.0.0.1.
HEAD = "kvt-r"


@pytest.fixture(scope="module")
def ray_head(tmp_path_factory):
    """One head for the module (starting one takes seconds): the job's identity and pod configuration, the
    head's ports; stopped with everything it started at the end."""
    if shutil.which("ray") is None:
        pytest.skip("the ray command is not installed")
    pytest.importorskip("ray")
    ensure_service_hosts({HEAD: "127.0.0.1"})
    from korvantacore import cluster_run as cr

    with one_head_at_a_time():
        mp = pytest.MonkeyPatch()
        mark = secrets.token_hex(8)
        temp = tempfile.mkdtemp(prefix="kvt-ray-", dir="/tmp")  # Ray's socket paths must stay short
        for name, value in ray_variables(temp, mark, secrets.token_hex(16)).items():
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
        output = lambda: head_logs(temp)  # noqa: E731
        try:
            assert head.run_cluster_coordinator() == 0, f"ray start failed\n{output()}"
            # `ray start` returns once the head's core runs; its client server comes up after.
            wait_for(lambda: accepts("127.0.0.1", cr.DistJobDefaults.RAY_CLIENT_SERVER_PORT),
                     "the Ray client server listening", output=output)
            yield cr, head, identity, output
        finally:
            stop_head(mark, temp)
            mp.undo()
            shutil.rmtree(temp, ignore_errors=True)


def head_logs(temp, lines=40):
    """The ends of the head's log files that tell why a start or a client failed: the error logs, the raylet's
    (without its periodic state dumps), and both logs of each per-client server, named even when empty (a
    server killed before it wrote anything shows so)."""
    logs = Path(temp, "ray", "session_latest", "logs")
    if not logs.is_dir():
        return f"(no logs under {logs})"
    specific = sorted(f for f in logs.glob("ray_client_server_*") if f.suffix in (".out", ".err"))
    others = [f for f in sorted(logs.glob("*.err")) if f not in specific] + [logs / "raylet.out"]
    parts = []
    for f in others + specific:
        if f in specific or f.is_file() and f.stat().st_size:
            text = [t for t in f.read_text(errors="replace").splitlines() if not t.startswith("[state-dump]")]
            parts.append(f"--- {f.name}\n" + ("\n".join(text[-lines:]) or "(empty)"))
    return "\n".join(parts)


def test_ray_client_of_the_job(ray_head, monkeypatch, logs):
    cr, head, identity, output = ray_head
    for name, value in identity.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(cr.base_runtime_glbl, "_distributed_conf_dict", None)
    import ray

    try:
        with showing(output):
            client = cr.DistJobHelper._get_ray_client(HEAD, {"namespace": "kvt-test"})
            doubled = ray.get(ray.remote(lambda x: x * 2).remote(21))
        assert client is ray
        assert doubled == 42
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
