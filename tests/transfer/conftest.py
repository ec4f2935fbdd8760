"""Fixtures of the transfer tests: a TLS fake worker, an S3 server (moto's
server mode), a worker node, socket clients, transfer settings and the worker
API manager."""
import importlib
import logging
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from fakes.worker import FakeWorker, self_signed  # noqa: E402

MiB = 1024 * 1024


# ------------------------------------------------------------------ the worker API manager


class BrokerDouble:
    """Stands in for endpoint_broker_glbl while that module is not there: each
    process it creates is a socket client to the node (process ids 1, 2, ...);
    kills are recorded."""

    def __init__(self):
        self.created = []  # (node, process_id)
        self.killed = []  # (node, process_id, kill_async)
        self.next_result = None  # a triple to return once instead of a new client
        self._ids = iter(range(1, 1_000_000))

    def create_process(self, node, pool=True):
        from korvantacore.base_terms import OPResult
        from korvantacore.socket_caller import WebSocketClient

        if self.next_result is not None:
            result, self.next_result = self.next_result, None
            return result
        pid = next(self._ids)
        self.created.append((node, pid))
        return WebSocketClient(node, process_id=pid, client_timeout_sec=5), pid, OPResult(success=True)

    def kill_process(self, node, process_id, kill_async=True, process_uuid=None):
        from korvantacore.base_terms import OPResult

        self.killed.append((node, process_id, kill_async))
        return OPResult(success=True)


def _broker_module():
    try:
        return importlib.import_module("korvantacore.endpoint_broker"), False
    except ImportError:
        mod = types.ModuleType("korvantacore.endpoint_broker")
        sys.modules[mod.__name__] = mod
        return mod, True


@pytest.fixture
def broker(monkeypatch):
    mod, _ = _broker_module()
    double = BrokerDouble()
    monkeypatch.setattr(mod, "endpoint_broker_glbl", double, raising=False)
    return double


# ------------------------------------------------------------------ worker, node, clients


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    """(server SSL context, CA file) of a certificate for localhost and 127.0.0.1."""
    import ssl

    cert, key = self_signed(tmp_path_factory.mktemp("tls"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx, str(cert)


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


def make_node(port, instance_id="i-1", dns_address="localhost"):
    from korvantacore.fleet_model import CloudNode

    return CloudNode(region=None, instance_id=instance_id, instance_type_def=None, uuid=f"u-{instance_id}",
                     name=f"worker-{instance_id}", dns_address=dns_address, port=port)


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


@pytest.fixture(scope="session")
def s3_server():
    """moto's S3 server on 127.0.0.1; its address."""
    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    yield f"http://{host}:{port}"
    server.stop()


class Storage:
    """One empty bucket ("data") on the S3 server, a boto3 client and configurations."""

    def __init__(self, endpoint):
        import boto3
        import requests

        requests.post(f"{endpoint}/moto-api/reset", timeout=10)
        self.endpoint = endpoint
        self.client = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="AK", aws_secret_access_key="SK",
                                   region_name="us-east-1")
        self.client.create_bucket(Bucket="data")

    def conf(self, bucket="data", key="AK", secret="SK", endpoint=None):
        from korvantacore.wire_base import S3ConnConf

        return S3ConnConf(endpoint_url=endpoint or self.endpoint, aws_access_key_id=key, aws_secret_access_key=secret,
                          s3_bucket=bucket)

    def put(self, key, data, mtime=None, bucket="data"):
        meta = {"mtime": repr(float(mtime))} if mtime else {}
        self.client.put_object(Bucket=bucket, Key=key, Body=data, Metadata=meta)

    def get(self, key, bucket="data"):
        return self.client.get_object(Bucket=bucket, Key=key)["Body"].read()

    def keys(self, bucket="data"):
        return sorted(o["Key"] for o in self.client.list_objects_v2(Bucket=bucket).get("Contents", []))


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
