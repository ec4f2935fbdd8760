"""Typed, data-frame, result and text replies, and the system statistics refresh."""
import json
import threading

import pandas as pd
import pytest

from fakes.worker import Reply, response
from korvantacore import wire_types
from korvantacore.base_terms import CoreDef
from korvantacore.socket_caller import WebSocketClient
from korvantacore.wire_base import EmptyResponse, KVTRequest
from korvantacore.wire_types import GetFileStatusRequest, GetFileStatusResponse, PingRequest


class QueryRequest(KVTRequest):
    sql: str = "select 1"


class LoadRequest(KVTRequest):
    pass


def script(worker, name, *replies):
    worker.script(name, *replies)


def test_typed_reply(worker, client, ws_log):
    worker.put("/data/a.csv", b"abc", mtime=12.5)
    resp = client.api_get_response(GetFileStatusRequest(node_path_list=["/data/a.csv", "/nope"]))
    assert isinstance(resp, GetFileStatusResponse) and resp.op_result.success
    assert [(s.file_path, s.file_size, s.file_epoch) for s in resp.file_status_list] == [
        ("/data/a.csv", 3, 12.5), ("/nope", -1, -1.0)]
    assert "Returning GetFileStatusResponse" in ws_log
    assert not client.webs.connected  # auto_shutdown


@pytest.mark.parametrize(
    "reply, ending",
    [
        (Reply(body=json.dumps({"no_meta": 1})), "'meta'"),
        (Reply(body=json.dumps({"meta": {"meta_type": "Request", "meta_name": "GetFileStatus"}})),
         "Did not receive an KVT response json"),
        (Reply(body=response("")), "Could not locate Response name"),
        (Reply(body=response("NoSuch")), "has no attribute 'NoSuchResponse'"),
        (Reply(body=b"binary", compress=False), "Expecting none or a string response object"),
        (Reply(body="not json"), "Expecting value: line 1 column 1 (char 0)"),
        # the worker names the record class: only reply records may be built
        (Reply(body=response("File")), "FileResponse is not a worker response record"),
        (Reply(body=response("Ping")), "has no attribute 'PingResponse'"),
        (Reply(body=response("GetFileStatus", file_status_list="oops")), "validation error"),
    ],
)
def test_typed_reply_failures(worker, client, ws_log, monkeypatch, reply, ending):
    monkeypatch.setattr(wire_types, "FileResponse", dict, raising=False)
    script(worker, "Query", reply)
    resp = client.api_get_response(QueryRequest())
    assert type(resp) is EmptyResponse and resp.op_result.error
    assert resp.op_result.msg.startswith("Could not run Query API to get response. Error: ")
    assert ending in resp.op_result.msg and resp.op_result.details.count("\n") >= 1
    assert not any(line.startswith("Returning") for line in ws_log)
    assert any(line.startswith("Connection error: Could not run Query") for line in ws_log)


@pytest.mark.parametrize("body", [None, ""])
def test_typed_reply_without_body(worker, client, body):
    script(worker, "Query", Reply(body=body, op_result="warning", msg="careful") if body is None else Reply(body=""))
    resp = client.api_get_response(QueryRequest(), auto_shutdown=False)
    assert type(resp) is EmptyResponse
    assert resp.op_result.status == ("warning" if body is None else "success")
    assert client.webs.connected


def test_create_response_obj_checks():
    assert type(WebSocketClient._create_response_obj("GetSystemStat", {"node_version": "2"})).__name__ == (
        "GetSystemStatResponse")
    with pytest.raises(TypeError, match="kvt_response_name"):
        WebSocketClient._create_response_obj(1, {})
    with pytest.raises(TypeError, match="kvt_response_dict"):
        WebSocketClient._create_response_obj("X", [])


@pytest.mark.parametrize("name", ["Ping", "HeartBeat"])
def test_typed_reply_skips_logging(worker, client, ws_log, name):
    req = PingRequest() if name == "Ping" else type("HeartBeatRequest", (KVTRequest,), {})()
    script(worker, name, Reply(body=response("GetSystemStat"), op_result="error", msg="no"))
    resp = client.api_get_response(req)
    assert resp.op_result.error and ws_log == []


CSV = "a,b,when\n1,x,2024-01-02\n2,y,2024-03-04\n"


@pytest.mark.parametrize(
    "dtypes, date_cols",
    [
        ({"a": "int64", "b": "object", "when": "datetime64[ns]"}, ["when"]),
        ({"when": "datetime64[ns]"}, ["when"]),
        ({"a": "float64", "b": "object", "when": "object"}, []),
        (None, []),
    ],
)
def test_data_frame_reply(worker, client, dtypes, date_cols):
    meta = {"DF_WORKER_ROWS": 2, "DF_TOTAL_ROWS": 10}
    if dtypes is not None:
        meta["DF_DTYPE"] = dtypes
    script(worker, "Load", Reply(body=CSV, op_result="success", custom={"DF_META": meta}))
    df, got_meta, result = client.api_get_df(LoadRequest())
    assert result.success and got_meta == meta
    assert list(df.columns) == ["a", "b", "when"] and len(df) == 2
    assert pd.api.types.is_datetime64_any_dtype(df["when"]) == bool(date_cols)
    if dtypes and dtypes.get("a") == "float64":
        assert df["a"].dtype == "float64"


@pytest.mark.parametrize("dtypes", [None, {"n": "int64"}], ids=["no dtypes", "other columns' dtypes"])
def test_data_frame_reply_reads_ids_with_a_blank_exactly(worker, client, dtypes):
    meta = {"DF_TOTAL_ROWS": 3} | ({"DF_DTYPE": dtypes} if dtypes else {})
    body = "n,id,dec\n1,9007199254740993,1.5\n2,,2.5\n3,9007199254740995,\n"
    script(worker, "Load", Reply(body=body, op_result="success", custom={"DF_META": meta}))
    df, _, result = client.api_get_df(LoadRequest())
    assert result.success and df["id"].dtype == "Int64" and df["dec"].dtype == "float64"
    assert df["id"].tolist()[::2] == [9007199254740993, 9007199254740995] and pd.isna(df["id"][1])


@pytest.mark.parametrize(
    "reply, df_none, meta, ending",
    [
        (Reply(body=CSV), False, None, None),
        (Reply(body=CSV, custom={"other": 1}), False, None, None),
        (Reply(body="", custom={"DF_META": {"DF_TOTAL_ROWS": 0}}), True, {"DF_TOTAL_ROWS": 0}, None),
        (Reply(body=CSV, custom={"DF_META": None}, has_custom=True), True, None, "Error: "),
        (Reply(body=CSV, custom={"DF_META": [1]}), True, None, "list"),
        (Reply(body=CSV, custom={"DF_META": {"DF_DTYPE": {"a": 5}}}), True, {"DF_DTYPE": {"a": 5}}, ""),
        (Reply(body=CSV, custom={"DF_META": {"DF_DTYPE": {"a": "int64", "b": "int64"}}}), True,
         {"DF_DTYPE": {"a": "int64", "b": "int64"}}, "x"),
        (Reply(body=b"a,b\n1,2\n", compress=False, custom={"DF_META": {}}), True, {},
         "Expecting none, or a csv string response object"),
    ],
)
def test_data_frame_reply_edges(worker, client, reply, df_none, meta, ending):
    script(worker, "Load", reply)
    df, got_meta, result = client.api_get_df(LoadRequest())
    assert (df is None) == df_none and got_meta == meta
    if ending is None:
        assert result.success
    else:
        assert result.error and result.msg.startswith("Could not run Load API to receive df. Error: ")
        assert (result.msg.endswith(ending) if ending == "Error: " else ending in result.msg)


def test_result_and_text_replies(worker, client, ws_log):
    script(worker, "Query", Reply(body="rows", op_result="warning", msg="slow", details="d"))
    body, result = client.api_get_str(QueryRequest())
    assert body == "rows" and result.warning and result.msg == "slow"
    assert ws_log[-1] == "Connection warning: slow\nDetails: d"
    script(worker, "Query", Reply(op_result="error", msg="failed on worker"))
    result = client.api_get_op_result(QueryRequest(), auto_shutdown=False)
    assert result.error and result.msg == "failed on worker" and client.webs.connected
    with pytest.raises(TypeError, match="retry_connecting"):
        client.api_get_str(QueryRequest(), retry_connecting=False)


def test_result_and_text_reply_errors(client, monkeypatch):
    monkeypatch.setattr(CoreDef, "RETRY_AFTER_CONNECTION_REFUSED", 0)
    client.node.port = 1  # nothing listens there
    result = client.api_get_op_result(QueryRequest())
    assert result.error and result.msg == "Could not run Query API (ConnectionRefusedError)"
    assert result.details.startswith("ConnectionRefusedError: [Errno 111] Connection refused\n")
    body, result = client.api_get_str(QueryRequest())
    assert body is None
    assert result.msg == "Could not run Query API to receive string. Error: [Errno 111] Connection refused"


def test_errors_outside_exception_pass_through(worker, client):
    script(worker, "Query", Reply(body="x"))
    client.multi_part_node_to_app = True

    def stop(*_):
        raise KeyboardInterrupt

    client.multi_part_node_to_app_receive_handler = stop
    with pytest.raises(KeyboardInterrupt):
        client.api_get_op_result(QueryRequest())


def test_refresh_system_stat(worker, client, ws_log):
    node = client.node
    result = client.refresh_system_stat()
    assert result.success and node.system_stat == worker.system_stat and node.version == "1.0.0"
    assert ws_log[-1] == f"Refreshed Worker system stat. Worker : worker-1 system_stat : {worker.system_stat}"

    script(worker, "GetSystemStat", Reply(op_result="error", msg="down"))
    ws_log.clear()
    result = client.refresh_system_stat()
    assert result.error and node.system_stat is None and node.version == "1.0.0"
    assert not any(line.startswith("Refreshed") for line in ws_log)

    node.system_stat = {"old": 1}
    script(worker, "GetSystemStat", Reply(body=response("GetFileStatus"), op_result="success"))
    assert client.refresh_system_stat().success and node.system_stat == {"old": 1}


def test_refresh_system_stat_lock_timeout(worker, client, monkeypatch):
    monkeypatch.setattr(CoreDef, "LOCK_DEFAULT_TIMEOUT_SEC", 0.05)
    node = client.node
    node.system_stat, node.version = {"old": 1}, "0.9"
    held = threading.Event()
    release = threading.Event()

    def hold():
        with client.refresh_system_stat_lock:
            held.set()
            release.wait(5)

    t = threading.Thread(target=hold)
    t.start()
    held.wait(5)
    try:
        with pytest.raises(TimeoutError):
            client.refresh_system_stat()
        assert (node.system_stat, node.version) == ({"old": 1}, "0.9")
        script(worker, "GetSystemStat", Reply(op_result="error"))
        assert client.refresh_system_stat().error and node.system_stat is None  # no lock for a failure
    finally:
        release.set()
        t.join()


def test_refresh_system_stat_unreachable(client, monkeypatch):
    monkeypatch.setattr(CoreDef, "RETRY_AFTER_CONNECTION_REFUSED", 0)
    client.node.port = 1
    client.node.system_stat = {"old": 1}
    result = client.refresh_system_stat()
    assert result.error and result.msg.startswith("Could not run GetSystemStat API to get response. Error: ")
    assert client.node.system_stat is None


class TellingLock:
    """A client's request lock that tells when a thread starts waiting for it."""

    def __init__(self, lock):
        self.lock, self.asked = lock, threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        self.asked.set()
        return self.lock.acquire(blocking, timeout)

    def release(self):
        self.lock.release()


def test_requests_on_one_client_take_turns(worker, client):
    """A request from a second thread waits for the reply the first one waits for: one exchange at a time."""
    gate, entered = threading.Event(), threading.Event()

    def slow(ctx):
        entered.set()
        gate.wait(5)
        return Reply(op_result="success", msg="slow one")

    worker.handlers["Ping"] = slow
    results = {}
    first = threading.Thread(target=lambda: results.update(ping=client.api_get_op_result(PingRequest())))
    first.start()
    assert entered.wait(5)
    client.request_lock = TellingLock(client.request_lock)
    request = GetFileStatusRequest(node_path_list=["/x"])
    second = threading.Thread(target=lambda: results.update(status=client.api_get_response(request)))
    second.start()
    assert client.request_lock.asked.wait(5)
    assert [c.name for c in worker.requests] == ["Ping"]
    gate.set()
    first.join(5)
    second.join(5)
    assert results["ping"].msg == "slow one" and results["status"].op_result.success
    assert [c.name for c in worker.requests] == ["Ping", "GetFileStatus"]


def test_a_reply_after_the_time_out_is_no_later_answer(worker, make_client):
    """The worker answers a request after the client has given up on it: the next request on the
    client, even one that would reuse the connection, gets its own answer."""
    client = make_client(client_timeout_sec=1)
    given_up = threading.Event()
    worker.script("Ping", lambda ctx: (given_up.wait(10), Reply(op_result="error", msg="late"))[1])
    first = client.api_get_op_result(PingRequest(), auto_shutdown=False)
    assert first.msg == "Could not run Ping API (WebSocketTimeoutException)"
    given_up.set()  # the late answer goes out before the worker reads the next request
    assert client.api_get_op_result(PingRequest(), reconnect=False).success
