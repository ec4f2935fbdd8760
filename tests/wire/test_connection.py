"""Socket connection: fields, address rule, TLS, proxy, bearer header, retries."""
import base64
import socket
import ssl
import threading
import time

import pytest
import websocket

from wire_support import K8sNode, Node, settings
from fakes.proxy import ConnectProxy
from fakes.worker import FakeWorker
from korvantacore.base_terms import CoreDef
from korvantacore.socket_caller import WebSocketClient
from korvantacore.wire_types import PingRequest


def test_fields_at_construction():
    node = Node()
    c = WebSocketClient(node)
    assert len(c.uuid) == 36 and c.uuid != WebSocketClient(node).uuid
    assert c.node is node and c.process_id == 0 and c.os_pid == -1 and c.client_timeout_sec is None
    assert c.ping_last_result_sec == -1.0 and c.webs is None
    assert (c.multi_part_app_to_node, c.multi_part_node_to_app, c.multi_part_node_to_app_receive_handler) == (
        False, False, None)
    assert c._local_dir_to_download_files is None and c._node_path_to_cut_for_download is None
    assert c.refresh_system_stat_lock.acquire(blocking=False)
    assert WebSocketClient.logger.name == "korvanta.core.websocket"
    c = WebSocketClient(node, 4, 2, 77)
    assert (c.process_id, c.client_timeout_sec, c.os_pid) == (4, 2, 77)
    c.disconnect()  # nothing held: nothing happens


@pytest.mark.parametrize(
    "kwargs, param",
    [({"os_pid": None}, "os_pid"), ({"process_id": "1"}, "process_id"), ({"client_timeout_sec": 1.5},
                                                                          "client_timeout_sec"),
     ({"process_id": True}, "process_id")],
)
def test_constructor_refuses_wrong_types(kwargs, param):
    with pytest.raises(TypeError, match=f"'{param}'"):
        WebSocketClient(Node(), **kwargs)


@pytest.mark.parametrize(
    "node_kind, process_id, path, header",
    [
        ("k8s", 3, "/wn/i-9/w3/", "Bearer tok-123"),
        ("k8s-no-token", 0, "/wn/i-9/w0/", None),
        ("plain", 7, "/w7/", None),
        ("plain", None, "/w0/", None),
    ],
)
def test_tls_addresses_and_bearer_header(worker, make_client, node_kind, process_id, path, header):
    node = Node(port=worker.port, instance_id="i-9") if node_kind == "plain" else K8sNode(
        port=worker.port, instance_id="i-9", token=None if node_kind == "k8s-no-token" else "tok-123")
    client = make_client(node, process_id=process_id)
    assert client.api_get_op_result(PingRequest()).success
    shake = worker.handshakes[-1]
    assert shake.path == path
    assert shake.headers.get("Authorization") == header
    assert node.token_requests == (0 if node_kind == "plain" else 2)  # the handshake and the request frame


def _plain_worker(port):
    try:
        return FakeWorker(port=port).start()
    except OSError:
        pytest.skip(f"port {port} is not free here")


@pytest.mark.parametrize(
    "node_port, process_id, listen_port, path",
    [(50000, 2, 50002, "/wn/i-1/w2/"), (50000, None, 50000, "/wn/i-1/w0/"), (80, 7, 80, "/w7/")],
)
def test_plain_ws_ports(node_port, process_id, listen_port, path):
    worker = _plain_worker(listen_port)
    try:
        node = (K8sNode if node_port == 50000 else Node)(port=node_port, dns_address="127.0.0.1")
        client = WebSocketClient(node, process_id=process_id, client_timeout_sec=5)
        client.base_settings = settings(network__bypass_ssl_verification=True)
        assert client.api_get_op_result(PingRequest()).success
        assert worker.handshakes[-1].path == path
    finally:
        worker.stop()


def test_certificate_verification_and_bypass(make_client):
    import certifi

    client = make_client()
    client._certificates_location = certifi.where()  # does not hold the worker's self-made CA
    result = client.api_get_op_result(PingRequest())
    assert result.error and result.msg == "Could not run Ping API (SSLCertVerificationError)"
    client.base_settings = settings(network__bypass_ssl_verification=True)
    assert client.api_get_op_result(PingRequest()).success


@pytest.mark.parametrize("timeout, expected", [(None, 7200), (0, 7200), (2, 2)])
def test_socket_timeout(make_client, timeout, expected):
    client = make_client(client_timeout_sec=timeout)
    client.connect()
    assert client.webs.gettimeout() == expected
    client.disconnect()


def test_connect_disconnect_cycle(client):
    client.connect()
    first = client.webs
    client.connect()
    assert client.webs is not first and first.connected  # dropped, not closed
    client.disconnect()
    assert client.webs is not None and not client.webs.connected
    client.disconnect()  # closing twice is harmless
    first.close()


@pytest.mark.parametrize(
    "dns, user, through_proxy, auth",
    [
        ("worker.test", "alice", True, "Basic " + base64.b64encode(b"alice:s3cret").decode()),
        ("worker.test", "", True, None),
        ("localhost", "alice", False, None),
        ("127.0.0.1", "alice", False, None),
    ],
)
def test_proxy(worker, make_client, dns, user, through_proxy, auth):
    with ConnectProxy(target_port=worker.port) as proxy:
        client = make_client(Node(port=worker.port, dns_address=dns), proxy_enabled=True,
                             network__proxy_host="127.0.0.1", network__proxy_port=str(proxy.port),
                             network__proxy_user=user, network__proxy_pwd="s3cret")
        assert client.api_get_op_result(PingRequest()).success
        if through_proxy:
            assert [(c.target, c.authorization) for c in proxy.connects] == [(f"{dns}:{worker.port}", auth)]
        else:
            assert proxy.connects == []


@pytest.fixture
def pauses(monkeypatch):
    """The test thread's sleeps, recorded instead of slept; other threads (a
    Dask or Spark helper thread left from an earlier test) sleep as usual."""
    slept, real_sleep, me = [], time.sleep, threading.get_ident()

    def sleep(seconds):
        if threading.get_ident() == me:
            slept.append(seconds)
        else:
            real_sleep(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    return slept


@pytest.mark.parametrize("refusals, succeeds", [(6, False), (5, True)])
def test_refused_handshakes_are_retried_five_times(worker, client, pauses, ws_log, refusals, succeeds):
    worker.refuse(refusals)
    result = client.api_get_op_result(PingRequest())
    assert len(worker.handshakes) == 6 and pauses == [CoreDef.RETRY_SEC_AFTER_CONNECTION_REFUSED] * 5
    assert result.success is succeeds
    if not succeeds:
        assert result.msg == "Could not run Ping API (WebSocketBadStatusException)"
        assert "Traceback" in result.details
    assert not any("Connection error details" in line for line in ws_log)  # Ping is never logged


def test_refused_connections_and_retries_off(client, pauses, ws_log):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free_port = s.getsockname()[1]
    client.node.port = free_port
    with pytest.raises(ConnectionRefusedError):
        client._api_primitive(_Named("Status"))
    assert len(pauses) == 5
    assert ws_log.count("Connection error details:") == 1
    pauses.clear()
    result = client.api_get_op_result(_Named("Status"), retry_connecting=False)
    assert pauses == [] and result.msg == "Could not run Status API (ConnectionRefusedError)"


def test_connect_timeout_is_not_retried(make_client, pauses, monkeypatch):
    with socket.socket() as silent:  # accepts the connection, never answers the handshake
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        monkeypatch.setattr(CoreDef, "API_DEFAULT_TIMEOUT_SEC", 0.2)
        client = make_client(Node(port=silent.getsockname()[1]), client_timeout_sec=None)
        with pytest.raises((websocket.WebSocketTimeoutException, TimeoutError)):
            client._api_primitive(PingRequest())
    assert pauses == []


class _Named(PingRequest):
    """A request whose name is given (and not in the skip list)."""

    def __init__(self, name, **kw):
        super().__init__(**kw)
        object.__setattr__(self, "_name", name)

    @property
    def name(self):
        return self._name


@pytest.mark.parametrize(
    "instance_id, path",
    [("../../admin", "/wn/..%2F..%2Fadmin/w3/"), ("a/b?c#d", "/wn/a%2Fb%3Fc%23d/w3/"), ("i 9", "/wn/i%209/w3/"),
     ("..x", "/wn/..x/w3/")],
)
def test_instance_id_is_one_path_segment(worker, make_client, instance_id, path):
    client = make_client(K8sNode(port=worker.port, instance_id=instance_id), process_id=3)
    client.connect()
    client.disconnect()
    assert worker.handshakes[-1].path == path


@pytest.mark.parametrize("instance_id", [".", ".."])
def test_dot_segments_are_refused_before_the_handshake(worker, make_client, instance_id):
    node = K8sNode(port=worker.port, instance_id=instance_id)
    client = make_client(node, process_id=3)
    shakes = len(worker.handshakes)
    with pytest.raises(ValueError, match="Invalid identifier"):
        client.connect()
    assert len(worker.handshakes) == shakes and node.token_requests == 0
