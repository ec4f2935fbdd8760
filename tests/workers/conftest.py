"""Fixtures of the region worker operations and worker tests.

A fake console lists, launches and terminates the workers of one region and a
TLS fake worker answers for every pod it lists (as the region's ingress would
route them). The process-wide worker API manager and node registry are fresh
for each test, waits run on a virtual clock, and the deliverables that these
operations reach but that may not be installed yet (data processes,
distributed jobs) are replaced by the small stand-ins of `worker_support`;
the tunnel classes are the real ones, with their address probe scripted.
"""
import logging
import sys
import threading
import types
from datetime import datetime, timedelta
from pathlib import Path

import pytest

from fakes.console import console  # noqa: F401
from fakes.console_api import ConsoleAPI
from fakes.worker import tls, trusted_worker  # noqa: F401

sys.path.insert(0, str(Path(__file__).parent))
from worker_support import EMAIL, PASSWORD, DistJobs, StandInProcess, Tunnels  # noqa: E402


class Clock:
    """Virtual wall clock and sleep of the workers and region modules."""

    def __init__(self):
        self.at = datetime(2024, 5, 6, 7, 8, 9)
        self.sleeps = []
        clock = self

        class VirtualDatetime(datetime):
            @classmethod
            def now(cls, tz=None):
                return clock.at if tz is None else clock.at.astimezone(tz)

        self.datetime = VirtualDatetime

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.advance(seconds)

    def advance(self, seconds):
        self.at += timedelta(seconds=seconds)


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    from korvantacore import pod_control, port_bridge, site_control

    c = Clock()
    for module in (pod_control, port_bridge):
        monkeypatch.setattr(module, "datetime", c.datetime)
        monkeypatch.setattr(module, "time", types.SimpleNamespace(sleep=c.sleep))
    monkeypatch.setattr(site_control, "datetime", c.datetime)
    return c


@pytest.fixture(autouse=True)
def process_state(monkeypatch):
    """No cached token, not stateless, not in a pod, and a fresh worker API manager and node registry."""
    from korvantacore import endpoint_broker, fleet_node, pod_control, port_bridge
    from korvantacore.base_runtime import base_runtime_glbl
    from korvantacore.base_terms import CoreDef
    from korvantacore.grant_keeper import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    monkeypatch.setattr(base_runtime_glbl, "is_stateless", False)
    monkeypatch.setattr(CoreDef, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0)
    for name in ("K8S_WORKER_NODE_INSTANCE_ID", "KVT_NAMESPACE"):
        monkeypatch.delenv(name, raising=False)
    registry = fleet_node.CloudManager()
    broker = endpoint_broker.APIManager()
    broker.cloud_manager = registry
    monkeypatch.setattr(fleet_node, "cloud_manager_glbl", registry)
    monkeypatch.setattr(endpoint_broker, "endpoint_broker_glbl", broker)
    monkeypatch.setattr(pod_control, "endpoint_broker_glbl", broker)
    monkeypatch.setattr(port_bridge, "endpoint_broker_glbl", broker)
    return broker


@pytest.fixture
def threads(monkeypatch):
    """The threads the worker API manager starts, joined when the test ends."""
    from korvantacore import endpoint_broker

    started = []

    class Recorded(threading.Thread):
        def start(self):
            started.append(self)
            super().start()

    monkeypatch.setattr(endpoint_broker, "threading", types.SimpleNamespace(Thread=Recorded))
    yield started
    for t in started:
        t.join(10)


@pytest.fixture
def worker_service(tls, monkeypatch, threads):
    """The fake worker service, trusted by every socket client made during the test."""
    with trusted_worker(tls, monkeypatch) as w:
        yield w


@pytest.fixture
def api(console, worker_service, monkeypatch):
    """The console's worker endpoints, with every listed or launched pod routed to the fake worker."""
    from korvantacore.plane_rest import K8sResponseConverter

    convert = K8sResponseConverter.convert_pod_dict_to_fleet_node

    def routed(self, *args, **kwargs):
        node = convert(self, *args, **kwargs)
        node.dns_address = "127.0.0.1"
        node.port = worker_service.port
        return node

    monkeypatch.setattr(K8sResponseConverter, "convert_pod_dict_to_fleet_node", routed)
    a = ConsoleAPI(console)
    a.add_user(EMAIL, PASSWORD)
    return a


@pytest.fixture
def region(console, api):
    """A logged-in region of the fake console."""
    from korvantacore.site_control import Region

    return Region(console.url, EMAIL, "ann", None, console.issue_token("access", EMAIL))


@pytest.fixture
def pod(api, region):
    """pod(**fields) -> a Worker of the region bound to a new pod of the console (RUNNING by default)."""
    from korvantacore.pod_control import Worker

    def make(state="RUNNING", **fields):
        record = api.add_pod(EMAIL, state=state, **fields)
        nodes, result = region.console_client.get_fleet_nodes()
        node = next(n for n in nodes if n.instance_id == record["instance_id"])
        w = Worker(region)
        w.assign_node(node)
        return w

    return make


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None, logger=None):
        return [r.getMessage() for r in self.records
                if (level is None or r.levelname == level) and (logger is None or r.name == logger)]


@pytest.fixture
def logs():
    """Every record of the core, region, worker and sdk loggers, from DEBUG up."""
    handler = _Collect()
    loggers = [logging.getLogger(name) for name in
               ("korvanta.core", "korvanta.core.region", "korvanta.core.worker", "korvanta.core.sdk")]
    saved = [lg.level for lg in loggers]
    for lg in loggers:
        lg.addHandler(handler)
        lg.setLevel(logging.DEBUG)
    yield handler
    for lg, level in zip(loggers, saved):
        lg.removeHandler(handler)
        lg.setLevel(level)


# ---------------------------------------------------------------- stand-ins


@pytest.fixture
def processes(monkeypatch):
    """Data processes of the workers module are StandInProcess objects."""
    from korvantacore import pod_control

    monkeypatch.setattr(pod_control, "Process", StandInProcess, raising=False)
    return StandInProcess


@pytest.fixture
def tunnels(worker_service, monkeypatch):
    from korvantacore.port_bridge import TCPTunnel

    t = Tunnels(worker_service)
    monkeypatch.setattr(TCPTunnel, "test_remote_http_connection", staticmethod(t.test_remote_http_connection))
    return t


@pytest.fixture
def dist_jobs(monkeypatch):
    return DistJobs(monkeypatch)


@pytest.fixture
def browser(monkeypatch):
    """The addresses opened in a browser, with their keyword arguments."""
    from korvantacore import toolbox

    opened = []

    def smart_open(*args, **kwargs):
        opened.append((args, kwargs))

    monkeypatch.setattr(toolbox.BrowserHelper, "smart_open", staticmethod(smart_open))
    return opened
