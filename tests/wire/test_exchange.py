"""Request and reply exchange: frame layouts, compression, reply reading, logging."""
import json

import lz4.frame
import pytest

from wire_support import K8sNode, Node
from fakes.worker import CLOSE, DROP, Reply
from korvantacore.wire_base import KVTRequest
from korvantacore.wire_types import PingRequest

TAG = b"<)(>"


class EchoRequest(KVTRequest):
    text: str = ""


class HeartBeatRequest(KVTRequest):
    pass


@pytest.fixture(autouse=True)
def echo(worker):
    worker.handlers["Echo"] = lambda ctx: Reply(body=ctx.request["text"])
    worker.handlers["HeartBeat"] = lambda ctx: Reply(body="beat" * 5000, op_result="success")


def sized(n):
    """An EchoRequest whose JSON text has exactly n characters."""
    base = len(EchoRequest(text="").model_dump_json(exclude_none=True))
    req = EchoRequest(text="é" + "x" * (n - base - 1))
    assert len(req.model_dump_json(exclude_none=True)) == n
    return req


@pytest.mark.parametrize("n, compress, binary", [(10240, None, False), (10241, None, True), (50000, False, False),
                                                 (80, True, True)])
def test_request_frames(worker, client, n, compress, binary):
    req = sized(n)
    body, custom, result = client._api_primitive(req, compress=compress)
    assert body == req.text and custom is None and result.success
    frame = worker.sent("in")[-1]
    text = req.model_dump_json(exclude_none=True)
    if not binary:
        assert frame.opcode == 1 and frame.text == text
    else:
        footer = b'<)(>{"IS_STR_BEFORE_COMPRESSION": true, "COMPRESSION": "lz4"}<)(>'
        assert frame.opcode == 2 and frame.payload.endswith(footer)
        assert lz4.frame.decompress(frame.payload[: -len(footer)]) == text.encode()


def test_send_message_layouts(worker, client):
    client.connect()
    before = client.last_request_time
    mine, empty = {"NODE_PATH": "/a"}, {}
    client._send_message(b"abc", mine)
    client._send_message(b"x" * 10241, mine)
    client._send_message(b"abc", empty)
    client._send_message("text")
    frames = worker.wait_frames(4)
    assert [(f.opcode, f.payload[:3]) for f in frames] == [(2, b"abc"), (2, b"\x04\x22\x4d"), (2, b"abc"),
                                                           (1, b"tex")]
    assert frames[0].payload == b'abc<)(>{"NODE_PATH": "/a"}<)(>'
    assert frames[1].payload.endswith(b'<)(>{"NODE_PATH": "/a", "COMPRESSION": "lz4"}<)(>')
    assert mine == {"NODE_PATH": "/a", "COMPRESSION": "lz4"} and empty == {}
    assert frames[2].payload == b"abc" and frames[3].payload == b"text"
    assert client.last_request_time > before
    with pytest.raises(TypeError, match="footer_dict"):
        client._send_message("x", ["not", "a", "dict"])


def test_send_message_needs_a_connection(client):
    with pytest.raises(AssertionError):
        client._send_message("x")


@pytest.mark.parametrize("size", [0, 1, 125, 126, 65535, 65536, 200_000])
def test_frame_lengths_round_trip(worker, client, size):
    worker.script("Echo", Reply(body="y" * size, compress=False))
    worker.script("Echo", Reply(body=b"\x00\xff" * (size // 2), footer={"OP_RESULT": "warning"}, compress=False))
    req = EchoRequest(text="z" * size)
    assert client._api_primitive(req, compress=False)[0] == "y" * size
    assert worker.sent("in")[-1].text == req.model_dump_json(exclude_none=True)
    body, _, result = client._api_primitive(req)
    assert body == b"\x00\xff" * (size // 2) and result.warning


@pytest.mark.parametrize(
    "reply, body, status, msg",
    [
        (Reply(body="plain"), "plain", "success", None),
        (Reply(body=None, op_result="error", msg="it broke"), "", "error", "it broke"),
        (Reply(body="x", op_result="warning", msg="m", details="d"), "x", "warning", "m"),
        (Reply(body="é" * 20000, op_result="success"), "é" * 20000, "success", None),
        (Reply(body=b"\x01" * 20000), b"\x01" * 20000, "success", None),
        (Reply(body=b"tiny", compress=True), b"tiny", "success", None),
        (Reply(body="ab", footer={}), "ab", "success", None),
        (Reply(body="ab", footer={"any": 1}), "ab", "success", None),
    ],
)
def test_replies(worker, client, reply, body, status, msg):
    worker.script("Echo", reply)
    got, custom, result = client._api_primitive(EchoRequest())
    assert got == body and custom is None
    assert (result.status, result.msg) == (status, msg)


def test_empty_json_footer_is_kept_in_the_body(worker, client):
    worker.script("Echo", "ab<)(>{}<)(>")
    assert client._api_primitive(EchoRequest())[0] == "ab<)(>{}<)(>"


def test_custom_dict_and_compression_errors(worker, client):
    worker.script("Echo", Reply(body="x", custom={"a": [1]}), Reply(body="x", custom=[1]),
                  b"zz" + TAG + b'{"COMPRESSION": "zip"}' + TAG)
    assert client._api_primitive(EchoRequest())[1] == {"a": [1]}
    with pytest.raises(TypeError):
        client._api_primitive(EchoRequest())
    with pytest.raises(AssertionError):
        client._api_primitive(EchoRequest())


def test_reuse_or_reconnect(worker, client):
    client._api_primitive(EchoRequest(), reconnect=False)
    client._api_primitive(EchoRequest(), reconnect=False)
    assert len(worker.handshakes) == 1
    client._api_primitive(EchoRequest())
    assert len(worker.handshakes) == 2
    client.disconnect()
    client._api_primitive(EchoRequest(), reconnect=False)
    assert len(worker.handshakes) == 3


def test_guards_come_before_connecting(worker, make_client):
    client = make_client()
    with pytest.raises(AssertionError, match="^Cannot start a multi-part send and receive in the same communication$"):
        client._api_primitive(EchoRequest(), start_multi_part_app_to_node=True, start_multi_part_node_to_app=True)
    client = make_client(Node(port=worker.port, service_type="workspace"))
    with pytest.raises(AssertionError, match="^Websocket call can only be made to Korvanta AI Worker$"):
        client._api_primitive(EchoRequest())
    assert worker.handshakes == [] and client.multi_part_app_to_node is False


def test_k8s_token_per_frame(worker, make_client):
    node = K8sNode(port=worker.port)
    client = make_client(node)
    client._api_primitive(EchoRequest(), reconnect=False)
    client._send_message("extra")
    assert node.token_requests == 3  # handshake, request, extra frame
    assert client.webs.headers["Authorization"] == "Bearer tok-123"
    node.token = AssertionError("k8s Worker manager does not have a token manager but was asked for a token")
    with pytest.raises(AssertionError, match="token manager"):
        client._send_message("x")


def test_worker_closing_or_dropping_the_connection(worker, client):
    # websocket-client reads a closing handshake as an empty message: an empty reply
    worker.script("Echo", CLOSE, DROP)
    body, result = client.api_get_str(EchoRequest())
    assert body == "" and result.success
    body, result = client.api_get_str(EchoRequest())
    assert body is None and result.error
    assert result.msg == "Could not run Echo API to receive string. Error: Connection to remote host was lost."


def test_log_lines(worker, client, ws_log):
    worker.script("Echo", Reply(body="é" * 20000, op_result="success", custom={"k": 1}))
    client._api_primitive(sized(20000))
    assert ws_log == [
        "Sending request: Echo (will compress).",
        f"Received for Echo, message of {len(worker.sent('out')[-1].payload)} bytes.",
        "Decompressed to 20000 bytes.",
        "Received for Echo, message: \n{'k': 1}",
    ]
    ws_log.clear()
    client._api_primitive(EchoRequest(text="hi"))
    assert ws_log == ["Sending request: Echo.", "Received for Echo, message of 2 bytes."]


@pytest.mark.parametrize("req", [PingRequest(), HeartBeatRequest()])
def test_ping_and_heartbeat_write_no_lines(worker, client, ws_log, req):
    worker.script(req.name, Reply(body="x" * 20000, op_result="error", msg="bad", custom={"k": 1}))
    result = client.api_get_op_result(req, compress=True)
    assert result.error and ws_log == []
    assert json.loads(lz4.frame.decompress(worker.sent("in")[-1].payload.split(TAG)[0]))["meta"]["meta_name"] == req.name
