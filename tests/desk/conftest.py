"""Fixtures of the worksheet manager tests: managers, small frames and files,
and a TLS fake worker that runs the worksheet service."""
import pandas as pd
import pytest

from core_log import core_log  # noqa: F401
from korvantacore.foliodesk import WorksheetManager

# The fake worker speaks WebSocket (the test extra's websockets): without it,
# as in the run on the package's own dependencies, the tests that talk to one skip.
try:
    from fakes.worker import tls, trusted_worker  # noqa: F401
    from fakes.worksheet_service import WorksheetService
except ModuleNotFoundError as missing:
    _without_worker = missing

    @pytest.fixture(scope="session")
    def tls():
        pytest.skip(f"the fake worker needs {_without_worker.name}, which the test extra brings")


@pytest.fixture
def debug_log(core_log):
    """core_log with the core logger at debug level."""
    import logging

    logger = logging.getLogger("korvanta.core")
    old = logger.level
    logger.setLevel(logging.DEBUG)
    yield core_log
    logger.setLevel(old)


@pytest.fixture
def manager():
    return WorksheetManager()


@pytest.fixture
def sales():
    return pd.DataFrame(
        {
            "region": ["north", "south", "north", "east", "south", "east"],
            "units": [3, 5, 2, 7, 1, 4],
            "price": [2.5, 1.0, 4.0, 3.5, 10.0, 2.0],
            "paid": [True, False, True, True, False, True],
        }
    )


@pytest.fixture
def loaded(manager, sales):
    """A manager holding `sales` (in-memory load)."""
    from korvantacore.wire_base import InMemoryConnConf

    assert manager.load(InMemoryConnConf(df=sales)).success
    return manager


@pytest.fixture
def worker(tls, monkeypatch):
    """A fake worker with the worksheet service; socket clients trust its certificate."""
    with trusted_worker(tls, monkeypatch, via="runtime") as w:
        w.service = WorksheetService(w)
        yield w


@pytest.fixture
def broker(worker, monkeypatch):
    """The process-wide worker API manager on a registry of this test's own,
    with no waits; the threads it starts (the process pool's refill) are
    joined before the fake worker stops."""
    import threading
    import types

    from korvantacore import endpoint_broker
    from korvantacore.base_terms import CoreDef
    from korvantacore.fleet_node import CloudManager

    started = []

    class Recorded(threading.Thread):
        def start(self):
            started.append(self)
            super().start()

    monkeypatch.setattr(CoreDef, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0)
    monkeypatch.setattr(endpoint_broker, "threading", types.SimpleNamespace(Thread=Recorded))
    monkeypatch.setattr(endpoint_broker.endpoint_broker_glbl, "cloud_manager", CloudManager())
    yield endpoint_broker.endpoint_broker_glbl
    for t in started:
        t.join(10)


@pytest.fixture
def node(worker, broker):
    """A worker node of a Kubernetes region, answered by `worker`."""
    from korvantacore.cluster_types import K8sConfig
    from korvantacore.fleet_model import CloudNode, K8sRegion

    region = K8sRegion(k8s_config=K8sConfig(host_url="https://console.invalid", email="ana@example.com"))
    return CloudNode(region, "i-7", None, "u-7", "w7", "127.0.0.1", port=worker.port)


@pytest.fixture
def remote(node):
    """A manager whose data lives on the fake worker."""
    made = WorksheetManager(node=node)
    yield made
    if made.socket_caller is not None:
        made.socket_caller.disconnect()
