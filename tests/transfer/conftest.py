"""Fixtures of the transfer tests: a TLS fake worker, an S3 server (moto's
server mode), a worker node, socket clients, transfer settings and the worker
API manager."""
import logging
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from fakes.worker import FakeWorker, self_signed, tls  # noqa: E402,F401
from transfer_support import BrokerRecorder, MiB, Storage, make_node  # noqa: E402


# ------------------------------------------------------------------ the worker API manager


@pytest.fixture
def broker(monkeypatch):
    """The worker API manager, wrapped to record the processes of the transfers."""
    import korvantacore.endpoint_broker as endpoint_broker

    recorder = BrokerRecorder(endpoint_broker.endpoint_broker_glbl)
    monkeypatch.setattr(endpoint_broker, "endpoint_broker_glbl", recorder)
    return recorder


# ------------------------------------------------------------------ worker, node, clients


@pytest.fixture
def settings(monkeypatch):
    """The process settings the transfers read: 1 MiB upload chunks, no proxy."""
    import korvantacore.base_settings as base_settings

    values = types.SimpleNamespace(network__bypass_ssl_verification=False, proxy_enabled=False,
                                   network__proxy_host="", network__proxy_port="", network__proxy_user="",
                                   network__proxy_pwd="", cloud__upload_chunk_mb=1,
                                   get_proxy_conf_tuple=lambda: (None, None))
    monkeypatch.setattr(base_settings, "base_settings_glbl", values)
    return values


@pytest.fixture
def worker(tls, settings, monkeypatch):
    """A fake worker; socket clients made while it runs trust its certificate."""
    import certifi

    monkeypatch.setattr(certifi, "where", lambda: tls[1])
    with FakeWorker(ssl_context=tls[0]) as w:
        w.download_chunk_size = MiB
        yield w


@pytest.fixture
def node(worker):
    return make_node(worker.port)


@pytest.fixture
def client(node):
    from korvantacore.socket_caller import WebSocketClient

    c = WebSocketClient(node, process_id=1, client_timeout_sec=5)
    yield c
    try:
        c.disconnect()
    except Exception:  # noqa: BLE001
        pass


# ------------------------------------------------------------------ object storage


@pytest.fixture
def storage(s3_server, monkeypatch):
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    return Storage(s3_server)


# ------------------------------------------------------------------ logs and progress


@pytest.fixture
def core_log():
    """The lines written to the core logger at debug level and above: (level, text)."""
    lines = []

    class Keep(logging.Handler):
        def emit(self, record):
            lines.append((record.levelname, record.getMessage()))

    logger = logging.getLogger("korvanta.core")
    handler = Keep(level=logging.DEBUG)
    old = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield lines
    logger.removeHandler(handler)
    logger.setLevel(old)


@pytest.fixture
def progress():
    """A progress callback that records (path, byte count) in call order."""

    class Progress(list):
        def __call__(self, path, length):
            self.append((path, length))

        def __bool__(self):  # a callback is called when it is truthy, even with nothing recorded yet
            return True

    return Progress()
