"""Fixtures of the node registry and worker API manager tests.

A fake console lists, launches and terminates the nodes of one region, and a
TLS fake worker answers for them: the nodes the console lists are pointed at
the worker (as a region's ingress would route them), each node by default,
or elsewhere through `routes` {instance id: port}.
"""
import logging
import socket
import sys
import threading
import types
from pathlib import Path

import pytest

from fakes.console import console  # noqa: F401
from fakes.console_api import ConsoleAPI
from fakes.worker import tls, trusted_worker  # noqa: F401

sys.path.insert(0, str(Path(__file__).parent))
from node_support import EMAIL  # noqa: E402


@pytest.fixture(autouse=True)
def process_state(monkeypatch):
    """An empty token cache, outside stateless mode, and the registry's waits shrunk."""
    from korvantacore import endpoint_broker, fleet_node
    from korvantacore.base_runtime import base_runtime_glbl
    from korvantacore.base_terms import CoreDef
    from korvantacore.grant_keeper import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    monkeypatch.setattr(base_runtime_glbl, "is_stateless", False)
    monkeypatch.setattr(CoreDef, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0)
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_PING_SLEEP_SEC", 0)
    monkeypatch.setattr(endpoint_broker, "_STATUS_CHECK_SLEEP_SEC", 0)
    monkeypatch.setattr(fleet_node, "_LOCK_TIMEOUT_SEC", 0.2)


@pytest.fixture
def worker(tls, monkeypatch):
    """The fake worker service, trusted by every socket client made during the test
    (outside a pod the socket clients trust certifi's bundle)."""
    with trusted_worker(tls, monkeypatch) as w:
        yield w


@pytest.fixture
def api(console):
    a = ConsoleAPI(console)
    a.add_user(EMAIL, "S3cret-pass!")
    return a


@pytest.fixture
def routes(worker, monkeypatch):
    """{instance id: port} of nodes served elsewhere than by `worker`."""
    from korvantacore.plane_rest import K8sResponseConverter

    table = {}
    convert = K8sResponseConverter.convert_pod_dict_to_fleet_node

    def routed(self, *args, **kwargs):
        node = convert(self, *args, **kwargs)
        node.dns_address = "127.0.0.1"
        node.port = table.get(node.instance_id, worker.port)
        return node

    monkeypatch.setattr(K8sResponseConverter, "convert_pod_dict_to_fleet_node", routed)
    return table


@pytest.fixture
def region(console, api, routes):
    """The fake console's region, logged in, its nodes routed to the fake worker."""
    from korvantacore.cluster_types import K8sConfig
    from korvantacore.fleet_model import K8sRegion

    token = console.issue_token("access", EMAIL)
    return K8sRegion(k8s_config=K8sConfig(host_url=console.url, email=EMAIL, access_token=token))


@pytest.fixture
def registry():
    from korvantacore.fleet_node import CloudManager

    return CloudManager()


@pytest.fixture
def broker(registry):
    """A worker API manager on the test's own registry."""
    from korvantacore.endpoint_broker import APIManager

    b = APIManager()
    b.cloud_manager = registry
    return b


@pytest.fixture
def node_of(api, region, registry):
    """node_of(state="RUNNING", **pod fields) -> the registry's copy of a new pod of the region."""

    def make(state="RUNNING", **fields):
        pod = api.add_pod(EMAIL, state=state, **fields)
        registry.refresh_node_list(region, service_type=None)
        return registry.find_node_by_instance_id(pod["instance_id"], region)

    return make


@pytest.fixture
def threads(monkeypatch):
    """The threads the worker API manager starts; `join()` waits for all of them."""
    from korvantacore import endpoint_broker

    started = []

    class Recorded(threading.Thread):
        def start(self):
            started.append(self)
            super().start()

    def join():
        for t in list(started):
            t.join(10)
            assert not t.is_alive()

    monkeypatch.setattr(endpoint_broker, "threading", types.SimpleNamespace(Thread=Recorded))
    return types.SimpleNamespace(started=started, join=join)


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelname == level]


@pytest.fixture
def logs():
    """The records of the core logger, from DEBUG up."""
    handler = _Collect()
    logger = logging.getLogger("korvanta.core")
    old = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old)


@pytest.fixture
def closed_port():
    """A port of 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def hold():
    """hold(lock): holds `lock` on another thread until the test ends."""
    holders = []

    def take(lock):
        taken, release = threading.Event(), threading.Event()

        def run():
            with lock:
                taken.set()
                release.wait(10)

        t = threading.Thread(target=run)
        t.start()
        assert taken.wait(5)
        holders.append((release, t))

    yield take
    for release, t in holders:
        release.set()
        t.join(5)


@pytest.fixture
def plain_node(worker):
    """A node without region, served by `worker`."""
    from korvantacore.fleet_model import CloudNode, NodeState

    return CloudNode(region=None, instance_id="i-plain", instance_type_def=None, uuid="u-plain", name="plain",
                     dns_address="127.0.0.1", port=worker.port, state=NodeState.RUNNING)
