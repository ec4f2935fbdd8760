"""Fixtures of the tunnel tests.

A real OpenSSH server on loopback (session-wide): sshd on a free port of
127.0.0.1 with its host key, the user key of the login "ubuntu" and its
configuration in a temporary folder. An `ssh` wrapper, first on PATH during a
test, adds that port, a temporary known-hosts file and no user configuration,
so the forwards' own argument lists reach it unchanged.

Behind forwards: a loopback HTTP server, a listener that closes every
connection at once, and a port where nothing listens.
"""
import logging
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from tunnel_support import (RawServer, free_port, ssh_children, sshd_unavailable, start_sshd,  # noqa: E402
                            wait_until, write_ssh_wrapper)


@pytest.fixture(scope="session")
def sshd():
    """(port, user key path, folder) of a loopback sshd accepting the login "ubuntu" with that key."""
    reason = sshd_unavailable()
    if reason:
        pytest.skip(reason)
    server = start_sshd()
    yield server
    server.stop()


@pytest.fixture
def ssh_path(sshd, tmp_path, monkeypatch):
    """PATH with the `ssh` wrapper of the test sshd first; returns the wrapper's folder."""
    folder = tmp_path / "bin"
    folder.mkdir()
    write_ssh_wrapper(folder, sshd.port, tmp_path / "known_hosts")
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
    return folder


class _Page(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, body: bytes):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        size = int(self.path.strip("/") or 0)
        self._answer(b"x" * size if size else b"hello through the tunnel")

    do_HEAD = do_GET


@pytest.fixture(scope="session")
def http_service():
    """Port of a loopback HTTP server: GET /<n> answers n bytes, / a greeting."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Page)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.fixture
def raw_server():
    """raw_server(reply) -> RawServer; all closed after the test."""
    made = []

    def make(reply: bytes) -> RawServer:
        made.append(RawServer(reply))
        return made[-1]

    yield make
    for s in made:
        s.close()


@pytest.fixture
def closed_port():
    return free_port()


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None):
        return [r.getMessage() for r in list(self.records) if level is None or r.levelname == level]


@pytest.fixture
def logs():
    """Every record of the core logger, from DEBUG up."""
    handler = _Collect()
    logger = logging.getLogger("korvanta.core")
    old = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old)


@pytest.fixture
def tunnels():
    """The tunnels a test makes through `make(...)`; every one is disconnected after the test."""
    from korvantacore.port_bridge import TCPTunnel

    made = []

    def make(**kw):
        kw.setdefault("svc_name", "svc")
        kw.setdefault("instance_id", "i-1")
        kw.setdefault("host_dns", "127.0.0.1")
        t = TCPTunnel(**kw)
        made.append(t)
        return t

    yield make
    for t in made:
        t.disconnect()
    wait_until(lambda: not ssh_children(), timeout=5)



# ---------------------------------------------------------------- a worker of a region (known services)

from fakes.console import console  # noqa: E402,F401

EMAIL = "ann@example.com"


from fakes.worker import tls, trusted_worker  # noqa: E402,F401


@pytest.fixture
def worker(tls, monkeypatch):
    """The fake worker service, trusted by the socket clients of the test."""
    with trusted_worker(tls, monkeypatch) as w:
        yield w


@pytest.fixture
def node(console, worker, monkeypatch):
    """A running Kubernetes worker node of a logged-in region, served by the fake worker."""
    from fakes.console_api import ConsoleAPI
    from korvantacore import endpoint_broker, port_bridge
    from korvantacore.base_runtime import base_runtime_glbl
    from korvantacore.base_terms import CoreDef
    from korvantacore.cluster_types import K8sConfig
    from korvantacore.fleet_model import K8sRegion
    from korvantacore.fleet_node import CloudManager
    from korvantacore.grant_keeper import K8sTokenManager
    from korvantacore.plane_rest import K8sConsoleClient

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    monkeypatch.setattr(base_runtime_glbl, "is_stateless", False)
    monkeypatch.setattr(CoreDef, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0)
    broker = endpoint_broker.APIManager()
    broker.cloud_manager = CloudManager()
    monkeypatch.setattr(port_bridge, "endpoint_broker_glbl", broker)
    api = ConsoleAPI(console)
    api.add_user(EMAIL, "S3cret-pass!")
    pod = api.add_pod(EMAIL, state="RUNNING")
    region = K8sRegion(k8s_config=K8sConfig(host_url=console.url, email=EMAIL,
                                            access_token=console.issue_token("access", EMAIL)))
    nodes, result = K8sConsoleClient(region).get_fleet_nodes()
    n = next(x for x in nodes if x.instance_id == pod["instance_id"])
    n.dns_address, n.port = "127.0.0.1", worker.port
    return n


class _Ingress(BaseHTTPRequestHandler):
    """The region's ingress as an HTTP proxy: answers each absolute address with the status of `statuses`."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        server.seen.append((self.path, dict(self.headers)))
        status = server.statuses.pop(0) if len(server.statuses) > 1 else server.statuses[0]
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()


@pytest.fixture
def ingress(monkeypatch):
    """Worker service addresses reach this server (the settings name it as the HTTP proxy).

    `statuses`: the statuses of the next requests, the last one staying; `seen`: (address, headers).
    """
    from korvantacore import port_bridge

    server = ThreadingHTTPServer(("127.0.0.1", 0), _Ingress)
    server.daemon_threads = True
    server.seen, server.statuses = [], [200]
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    proxy = f"http://127.0.0.1:{server.server_address[1]}"
    monkeypatch.setattr(port_bridge.base_settings_glbl, "get_requests_proxy_settings",
                        lambda: ({"http": proxy, "https": proxy}, True))
    yield server
    server.shutdown()
    server.server_close()
