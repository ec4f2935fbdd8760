"""Fixtures of the distributed job runtime.

An executor is one adaptor in one process; its identity comes from the
KVT_JOB_ID, KVT_JOB_RANK, K8S_WORKER_NODE_INSTANCE_ID and KVT_GPU_COUNT
variables. The "my" drive and its auto-created job folder point into a
temporary folder, and the home folder is a temporary one too.
"""
import logging
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parents[1]))
sys.path.insert(0, str(Path(__file__).parent))
from cluster_support import LOGGER, executors  # noqa: E402
from log_capture import collect_logs  # noqa: E402


@pytest.fixture
def cr():
    from korvantacore import cluster_run

    return cluster_run


@pytest.fixture(autouse=True)
def isolated(tmp_path, monkeypatch):
    """A temporary home folder and "my" drive; no job identity."""
    from korvantacore.base_terms import CoreDef

    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    my = tmp_path / "my"
    my.mkdir()
    monkeypatch.setattr(CoreDef, "MY_DRIVE", str(my))
    monkeypatch.setattr(CoreDef, "AUTO_CREATED_CLUSTER_RUN_DIR", str(my / ".distributed"))
    for name in ("KVT_JOB_ID", "KVT_JOB_RANK", "K8S_WORKER_NODE_INSTANCE_ID", "KVT_GPU_COUNT", "KVT_NAMESPACE"):
        monkeypatch.delenv(name, raising=False)
    return home


@pytest.fixture
def logs():
    with collect_logs(LOGGER) as handler:
        yield handler


@pytest.fixture
def job_dir(tmp_path):
    d = tmp_path / "jobs"
    d.mkdir()
    return d


@pytest.fixture
def identity(monkeypatch):
    """identity(rank, instance_id=None, job_id="42", gpus=None): this process's executor identity."""

    def set_identity(rank, instance_id=None, job_id="42", gpus=None):
        monkeypatch.setenv("KVT_JOB_ID", job_id)
        monkeypatch.setenv("KVT_JOB_RANK", str(rank))
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", instance_id or f"wn-{rank}")
        if gpus is None:
            monkeypatch.delenv("KVT_GPU_COUNT", raising=False)
        else:
            monkeypatch.setenv("KVT_GPU_COUNT", str(gpus))

    return set_identity


@pytest.fixture
def adaptor(cr, identity, job_dir):
    """adaptor(rank=0, world=1, cls=DistJobAdaptor, **conf): an executor of a job in `job_dir`."""

    def make(rank=0, world=1, cls=None, gpus=None, **conf):
        identity(rank, gpus=gpus)
        conf.setdefault("job_dir", str(job_dir))
        if world is not None:
            conf.setdefault("executors", executors(world))
        return (cls or cr.DistJobAdaptor)(cluster_run_conf=cr.DistJobConfig(**conf))

    return make


@pytest.fixture
def prepared(adaptor):
    """A prepared coordinator of a one-executor job (run folder laid out, state ready)."""

    def make(**conf):
        a = adaptor(**conf)
        assert a.prepare() is True
        return a

    return make


logging.getLogger(LOGGER).setLevel(logging.DEBUG)
