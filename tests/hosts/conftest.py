import json

import pytest
import requests
from log_capture import collect_logs

from fakes.app_host import AppHost
from fakes.model_host import ModelHost


class Clock:
    """Stands in for the client modules' `time`: sleeps are recorded and move
    a virtual clock (plus `real` seconds of real sleep each, when set);
    `interrupt_at` makes the n-th sleep (1-based) raise KeyboardInterrupt."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []
        self.real = 0.0
        self.interrupt_at = None

    def monotonic(self):
        return self.now

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.interrupt_at == len(self.sleeps):
            raise KeyboardInterrupt
        self.now += seconds
        if self.real:
            import time

            time.sleep(self.real)


@pytest.fixture
def clock(monkeypatch):
    import korvantacore.applet_uplink as applet_uplink
    import korvantacore.serving_link as serving_link

    c = Clock()
    monkeypatch.setattr(serving_link, "time", c)
    monkeypatch.setattr(applet_uplink, "time", c)
    return c


class Network:
    """What the settings tell the host clients: proxies and TLS verification."""

    def __init__(self):
        self.proxies, self.verify = None, True
        self.reads = 0

    def get_requests_proxy_settings(self):
        self.reads += 1
        return self.proxies, self.verify


@pytest.fixture
def network(monkeypatch):
    import korvantacore.applet_uplink as applet_uplink
    import korvantacore.serving_link as serving_link

    net = Network()
    monkeypatch.setattr(serving_link, "base_settings_glbl", net)
    monkeypatch.setattr(applet_uplink, "base_settings_glbl", net)
    return net


@pytest.fixture
def logs():
    with collect_logs("korvanta.core") as handler:
        yield handler


@pytest.fixture
def model_host():
    with ModelHost() as host:
        yield host


@pytest.fixture
def app_host():
    with AppHost() as host:
        yield host


def reply(status, body=b"", headers=None):
    """A requests reply as the HTTP client delivers it."""
    r = requests.models.Response()
    r.status_code = status
    r._content = body if isinstance(body, bytes) else json.dumps(body).encode()
    r.encoding = "utf-8"
    r.headers.update(headers or {})
    return r


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def runtime(monkeypatch):
    """runtime(k8s, hosts=None, namespace=None): a runtime context built from
    these variables, bound to both resolvers."""
    from korvantacore.applet_uplink import AppHostUrlResolver
    from korvantacore.base_runtime import CoreContext
    from korvantacore.serving_link import ModelHostUrlResolver

    def make(k8s, hosts=None, namespace=None):
        for name, value in (("KUBERNETES_SERVICE_HOST", "10.0.0.1" if k8s else None), ("KVT_K8S_HOSTS", hosts),
                            ("KVT_NAMESPACE", namespace)):
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
        ctx = CoreContext()
        monkeypatch.setattr(ModelHostUrlResolver, "base_runtime", ctx)
        monkeypatch.setattr(AppHostUrlResolver, "base_runtime", ctx)
        return ctx

    return make


@pytest.fixture(name="reply")
def reply_fixture():
    return reply


@pytest.fixture
def unused_port():
    return free_port()
