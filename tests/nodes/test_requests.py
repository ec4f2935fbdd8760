"""Typed requests through a given socket client or one built for a node and process id."""
import pandas as pd
import pytest

from fakes.worker import Reply
from korvantacore.base_terms import OPResult
from korvantacore.endpoint_broker import APIManager, endpoint_broker_glbl
from korvantacore.fleet_node import cloud_manager_glbl
from korvantacore.socket_caller import WebSocketClient
from korvantacore.wire_base import KVTRequest
from korvantacore.wire_types import GetSystemStatRequest, GetSystemStatResponse, PingRequest

NO_WORKER = "^If no socket_caller is provided Worker must be provided$"


class FrameRequest(KVTRequest):
    pass


class StreamRequest(KVTRequest):
    pass


def test_global_manager():
    assert type(endpoint_broker_glbl) is APIManager and endpoint_broker_glbl.cloud_manager is cloud_manager_glbl
    assert list(vars(endpoint_broker_glbl)) == ["cloud_manager"] and APIManager.logger.name == "korvanta.core"


def test_replies_of_each_kind(broker, worker, plain_node):
    worker.handlers["Frame"] = lambda ctx: Reply(body="a,b\n1,x\n", op_result="success",
                                                 custom={"DF_META": {"DF_DTYPE": {"a": "int64", "b": "object"}}})
    reply = broker.get_response(GetSystemStatRequest(), node=plain_node, process_id=3)
    assert type(reply) is GetSystemStatResponse and reply.op_result.success
    assert broker.get_op_result(FrameRequest(), node=plain_node).success
    df, meta, result = broker.get_df(FrameRequest(), node=plain_node, process_id=2)
    assert result.success and meta == {"DF_DTYPE": {"a": "int64", "b": "object"}}
    assert df.equals(pd.DataFrame({"a": [1], "b": pd.Series(["x"], dtype=object)}))
    text, result = broker.get_str(FrameRequest(), node=plain_node)
    assert (text, result.success) == ("a,b\n1,x\n", True)
    assert [h.path for h in worker.handshakes] == ["/w3/", "/w0/", "/w2/", "/w0/"]


def test_get_str_failure_gives_empty_text(broker, plain_node, closed_port):
    plain_node.port = closed_port
    text, result = broker.get_str(FrameRequest(), node=plain_node)
    assert text == "" and result.error and result.msg.startswith("Could not run Frame API to receive string.")


@pytest.mark.parametrize("call", [
    lambda b: b.get_response(FrameRequest()),
    lambda b: b.get_op_result(FrameRequest()),
    lambda b: b.get_df(FrameRequest()),
    lambda b: b.get_str(FrameRequest()),
    lambda b: b.start_multipart_node_to_app(FrameRequest(), print),
])
def test_a_client_or_a_node_is_needed(broker, worker, call):
    with pytest.raises(AssertionError, match=NO_WORKER):
        call(broker)
    assert worker.handshakes == []


def test_the_given_client_wins(broker, worker, plain_node, closed_port):
    client = WebSocketClient(plain_node, process_id=4)
    elsewhere = type(plain_node)(region=None, instance_id="i-x", instance_type_def=None, uuid="u", name="x",
                                 dns_address="127.0.0.1", port=closed_port)
    assert broker.get_op_result(PingRequest(), node=elsewhere, process_id=9, socket_caller=client).success
    assert broker.get_op_result(PingRequest(), socket_caller=client).success
    # every request ran on a connection of its own, closed after the reply
    assert [h.path for h in worker.handshakes] == ["/w4/", "/w4/"] and not client.webs.connected


@pytest.mark.parametrize("process_id", ["3", True, 1.0])
def test_process_id_type(broker, worker, plain_node, process_id):
    client = WebSocketClient(plain_node)
    for call in (broker.get_response, broker.get_op_result, broker.get_df, broker.get_str):
        with pytest.raises(TypeError, match="process_id"):
            call(FrameRequest(), process_id=process_id, socket_caller=client)
    assert worker.handshakes == []


def test_api_get_socket_caller(plain_node):
    client = APIManager.api_get_socket_caller(plain_node)
    assert (client.node, client.process_id, client.client_timeout_sec, client.os_pid, client.webs) == (
        plain_node, 0, None, -1, None)
    client = APIManager.api_get_socket_caller(plain_node, 5, 30, 77)
    assert (client.process_id, client.client_timeout_sec, client.os_pid) == (5, 30, 77)
    for kwargs, param in [({"os_pid": None}, "os_pid"), ({"client_timeout_sec": "1"}, "client_timeout_sec"),
                          ({"process_id": False}, "process_id")]:
        with pytest.raises(TypeError, match=param):
            APIManager.api_get_socket_caller(plain_node, **kwargs)


@pytest.mark.parametrize("result, expected", [
    (OPResult(error=True, msg="x", details="WebSocket connection closed"), True),
    (OPResult(error=True, msg="x", details="websocket"), True),
    (OPResult(error=True, msg="x", details="the WEBSOCKET is gone"), True),
    (OPResult(warning=True, msg="x", details="WebSocket"), True),
    (OPResult(success=True, msg="x", details="WebSocket"), False),
    (OPResult(error=True, msg="WebSocket"), False),
    (OPResult(error=True, msg="x", details="timed out"), False),
])
def test_is_webs_error(result, expected):
    assert APIManager.is_webs_error(result) is expected


def test_stream_from_the_worker(broker, worker, plain_node):
    worker.handlers["Stream"] = lambda ctx: [
        Reply(body="one", footer={"n": 1}),
        Reply(body=b"two", op_result="warning", msg="w"),
        Reply(body=None, op_result="success", msg="done", footer={"STOP_MULTI_PART_NODE_TO_APP": True}),
    ]
    got = []
    client = WebSocketClient(plain_node, process_id=6)
    client.multi_part_node_to_app_receive_handler = print
    result = broker.start_multipart_node_to_app(StreamRequest(), lambda m, r, f: got.append((m, r and r.status, f)),
                                                socket_caller=client)
    assert result.success and result.msg == "done"
    assert [g[:2] for g in got] == [("one", None), (b"two", "warning")] and got[0][2] == {"n": 1}
    assert client.multi_part_node_to_app_receive_handler is None
    assert worker.handshakes[0].path == "/w6/"

