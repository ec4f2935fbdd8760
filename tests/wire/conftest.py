"""Fixtures of the worker wire tests: a TLS fake worker, node doubles, clients."""
import logging
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import _neighbours  # noqa: E402

_neighbours.install()

from fakes.worker import FakeWorker, self_signed  # noqa: E402
from korvantacore.socket_caller import WebSocketClient  # noqa: E402

LOCAL_PREFIXES = ("local", "127.0", "10.0", "172.16", "192.168")


class Node:
    """A worker node record as the socket client reads it."""

    is_k8s = False

    def __init__(self, port=443, dns_address="localhost", instance_id="i-1", service_type="cloud_worker",
                 name="worker-1"):
        self.port = port
        self.dns_address = dns_address
        self.instance_id = instance_id
        self.service_type = service_type
        self.name = name
        self.system_stat = None
        self.version = None
        self.token_requests = 0

    def has_local_dns(self):
        return self.dns_address.startswith(LOCAL_PREFIXES)

    def get_jwt_access_token(self, token_validity_sec=None):
        return None


class K8sNode(Node):
    is_k8s = True

    def __init__(self, token="tok-123", **kw):
        super().__init__(**kw)
        self.token = token

    def get_jwt_access_token(self, token_validity_sec=None):
        self.token_requests += 1
        if isinstance(self.token, Exception):
            raise self.token
        return self.token


def settings(**kw):
    values = dict(network__bypass_ssl_verification=False, proxy_enabled=False, network__proxy_host="",
                  network__proxy_port="", network__proxy_user="", network__proxy_pwd="", cloud__upload_chunk_mb=1)
    values.update(kw)
    return types.SimpleNamespace(**values)


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    """(server SSL context, CA file) of a certificate for localhost, worker.test and 127.0.0.1."""
    import ssl

    cert, key = self_signed(tmp_path_factory.mktemp("tls"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx, str(cert)


@pytest.fixture
def worker(tls):
    with FakeWorker(ssl_context=tls[0]) as w:
        yield w


@pytest.fixture
def make_client(worker, tls):
    """make_client(node=None, process_id=None, client_timeout_sec=5, **settings) -> a client of `worker`."""
    made = []

    def make(node=None, process_id=None, client_timeout_sec=5, **kw):
        node = node or Node(port=worker.port)
        client = WebSocketClient(node, process_id=process_id, client_timeout_sec=client_timeout_sec)
        client._certificates_location = tls[1]
        client.base_settings = settings(**kw)
        made.append(client)
        return client

    yield make
    for client in made:  # a connection left open would hold up the worker's shutdown
        try:
            client.disconnect()
        except Exception:  # noqa: BLE001
            pass


@pytest.fixture
def client(make_client):
    return make_client()


@pytest.fixture
def ws_log():
    """The debug lines of the socket client's logger."""
    lines = []

    class Keep(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    logger = WebSocketClient.logger
    handler = Keep(level=logging.DEBUG)
    old = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield lines
    logger.removeHandler(handler)
    logger.setLevel(old)
