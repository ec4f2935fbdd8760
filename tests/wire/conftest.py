"""Fixtures of the worker wire tests: a TLS fake worker, node doubles, clients."""
import logging
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import _neighbours  # noqa: E402

_neighbours.install()

from fakes.worker import FakeWorker, tls  # noqa: E402,F401
from korvantacore.socket_caller import WebSocketClient  # noqa: E402
from wire_support import Node, settings  # noqa: E402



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
