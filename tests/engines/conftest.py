"""Compute engines: a worker environment, the helpers' class state, stand-ins
for the Spark session builder and one real local Spark session per run."""
import base64
import json
import sys
import types
from pathlib import Path

import pytest

from log_capture import collect_logs

sys.path.insert(0, str(Path(__file__).parent))
from engine_support import INSTANCE_ID, FakeConf, FakeSpark, free_port  # noqa: E402


@pytest.fixture
def cb():
    import korvantacore.compute_backends as module

    return module


@pytest.fixture(autouse=True)
def engine_state(cb, monkeypatch):
    """Class-level state of the helpers is put back after each test (a held
    real Spark session stays held: it is the run's shared one)."""
    monkeypatch.setattr(cb.SparkHelper, "_executing_in_user_session", True)
    monkeypatch.setattr(cb.EngineHelper, "_worker_singleton_dist_eng_conf", None)
    monkeypatch.setattr(cb.DaskHelper, "_singleton_client", None)
    monkeypatch.setattr(cb.RapidsDaskHelper, "_singleton_client", None)


@pytest.fixture
def logs():
    with collect_logs("korvanta.core.engines", "korvanta.core") as handler:
        yield handler


def set_distributed(monkeypatch, conf):
    from korvantacore.base_runtime import base_runtime_glbl

    if conf is None:
        monkeypatch.delenv("KVT_DISTRIBUTED_CONF", raising=False)
    else:
        monkeypatch.setenv("KVT_DISTRIBUTED_CONF", base64.b64encode(json.dumps(conf).encode()).decode())
    monkeypatch.setattr(base_runtime_glbl, "_distributed_conf_dict", None)


@pytest.fixture
def on_worker(monkeypatch):
    """A Kubernetes worker pod without a distributed executor configuration."""
    from korvantacore.base_runtime import base_runtime_glbl

    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", INSTANCE_ID)
    monkeypatch.setattr(base_runtime_glbl, "is_k8s", True)
    set_distributed(monkeypatch, None)
    return lambda conf: set_distributed(monkeypatch, conf)


@pytest.fixture
def fake_spark(cb, monkeypatch):
    """The builder and configuration are stand-ins; the class state starts empty."""
    pyspark = pytest.importorskip("pyspark")
    import pyspark.sql

    fake = FakeSpark()
    monkeypatch.setattr(pyspark.sql, "SparkSession", fake.session_type)
    monkeypatch.setattr(pyspark, "SparkConf", FakeConf)
    config = types.ModuleType("pyspark.pandas.config")
    config.set_option = lambda key, value: fake.options.append((key, value))
    monkeypatch.setitem(sys.modules, "pyspark.pandas.config", config)
    monkeypatch.setattr(cb.SparkHelper, "_singleton_session", None)
    # Nothing listens on the UI port unless a test opens it.
    from korvantacore.base_terms import CoreDef

    monkeypatch.setattr(CoreDef, "SPARKUI_PORT", free_port())
    return fake


# ---------------------------------------------------------------- the real session


@pytest.fixture(scope="session")
def spark_ui_port():
    """A free port stands in for the Spark UI port, so that runs beside this
    one (other test runs, other Spark processes) never meet this one."""
    from korvantacore.base_terms import CoreDef

    saved = CoreDef.SPARKUI_PORT
    CoreDef.SPARKUI_PORT = free_port()
    yield CoreDef.SPARKUI_PORT
    CoreDef.SPARKUI_PORT = saved


@pytest.fixture(scope="session")
def _spark_jvm(spark_ui_port):
    """Starts Spark's JVM once for the run; later sessions in it are quick."""
    pytest.importorskip("pyspark")
    import shutil

    if not shutil.which("java"):
        pytest.skip("Spark needs Java (default-jre-headless)")
    import korvantacore.compute_backends as cb

    with pytest.MonkeyPatch.context() as mp:
        from korvantacore.base_runtime import base_runtime_glbl

        mp.setenv("K8S_WORKER_NODE_INSTANCE_ID", INSTANCE_ID)
        mp.setattr(base_runtime_glbl, "is_k8s", True)
        cb.SparkHelper.get_or_create_session()
    yield
    cb.SparkHelper.delete_session()


@pytest.fixture
def real_spark(_spark_jvm, cb, on_worker):
    """A worker with the real Spark library; `new(...)` deletes the held
    session and makes one with the given arguments."""

    def new(**kwargs):
        cb.SparkHelper.delete_session()
        return cb.SparkHelper.get_or_create_session(**kwargs)

    yield new
    if cb.SparkHelper._singleton_session is None:
        cb.SparkHelper.get_or_create_session()
