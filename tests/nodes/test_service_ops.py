"""Node service operations: ping, certificate advice, logs, service restart, termination."""
import base64
import datetime as dt
import types

import pytest

from fakes.worker import Reply, response
from korvantacore import endpoint_broker
from korvantacore.base_terms import OPResult
from korvantacore.fleet_model import LocalRegion
from korvantacore.socket_caller import WebSocketClient

from node_support import EMAIL, WORKERS

ADVICE = "SSL certificate failure. You computer does not have up to date ssl certificates.\n\nYu can install Python and then "


def test_ping(broker, worker, plain_node, monkeypatch):
    ticks = iter([dt.datetime(2024, 1, 1, 0, 0, 0), dt.datetime(2024, 1, 1, 0, 0, 0, 12346)])
    monkeypatch.setattr(endpoint_broker, "datetime", types.SimpleNamespace(now=lambda: next(ticks)))
    worker.script("Ping", Reply(op_result="success", msg="pong", details="fine"))
    seconds, result = broker.ping(plain_node, process_id=2)
    assert seconds == 0.0123 and (result.status, result.msg, result.details) == ("success", None, None)
    assert worker.handshakes[-1].path == "/w2/"


def test_failed_ping(broker, worker, plain_node, closed_port):
    worker.script("Ping", Reply(op_result="warning", msg="busy"))
    seconds, result = broker.ping(socket_caller=WebSocketClient(plain_node))
    assert seconds is None and (result.status, result.msg) == ("warning", "busy")
    plain_node.port = closed_port
    seconds, result = broker.ping(plain_node, retry_connecting=False)
    assert seconds is None and result.error and result.msg.startswith("Could not run Ping API (")
    with pytest.raises(AssertionError, match="^If no socket_caller is provided Worker must be provided$"):
        broker.ping()


@pytest.mark.parametrize("result, mac, raised", [
    (OPResult(error=True, msg="x", details="SSL: CERTIFICATE_VERIFY_FAILED] certificate"), False,
     ADVICE + "Install SSL certificates"),
    (OPResult(error=True, msg="CERTIFICATE_VERIFY_FAILED"), True, ADVICE + "run Install Certificates.command"),
    (OPResult(error=True, msg="x", details="certificate_verify_failed"), False, None),
    (OPResult(error=True, msg="refused"), True, None),
])
def test_ping_error_check(monkeypatch, result, mac, raised):
    monkeypatch.setattr(endpoint_broker.OSHelper, "is_mac", staticmethod(lambda: mac))
    if raised is None:
        assert endpoint_broker.APIManager._check_for_ping_err(result) is None
    else:
        with pytest.raises(ConnectionError) as info:
            endpoint_broker.APIManager._check_for_ping_err(result)
        assert str(info.value) == raised


@pytest.mark.parametrize("log_text, expected", [
    ("line one\\nline two\nthree é", "line one\nline two\nthree é"),
    ("plain", "plain"),
    ("", None),
])
def test_view_logs(broker, worker, plain_node, log_text, expected):
    worker.log_text = log_text
    text, result = broker.view_logs(node=plain_node, process_id=1)
    assert text == expected and result.success
    assert worker.requests[-1].request["log_size_mb"] == 1 and worker.handshakes[-1].path == "/w1/"


def test_view_logs_failures(broker, worker, plain_node):
    worker.script("ViewLogs", Reply(op_result="error", msg="no logs"), Reply(op_result="success"),
                  Reply(body=response("ViewLogs", korvanta_log="abc"), op_result="success"))
    text, result = broker.view_logs(5, plain_node)
    assert text is None and result.msg == "no logs" and worker.requests[-1].request["log_size_mb"] == 5
    assert broker.view_logs(node=plain_node)[0] is None  # a success without a body
    with pytest.raises(ValueError):  # an incomplete base64 group
        broker.view_logs(node=plain_node)
    with pytest.raises(TypeError, match="log_size_mb"):
        broker.view_logs(None, plain_node)


def test_clone_logs(broker, worker, plain_node):
    assert endpoint_broker.APIManager.clone_logs(node=plain_node, process_id=3) is None
    assert worker.log_clones == 1 and worker.handshakes[-1].path == "/w3/"
    worker.script("CloneLogs", Reply(op_result="error", msg="disk full"))
    assert broker.clone_logs(WebSocketClient(plain_node)) == "disk full"
    with pytest.raises(AssertionError, match="^If no socket_caller is provided Worker must be provided$"):
        broker.clone_logs()


def test_restart_node_service(broker, registry, worker, node_of, threads):
    node = node_of()
    assert broker.restart_node_svc(node, "stuck").success
    assert worker.restarts == ["stuck"]
    assert [ctx.path for ctx in worker.requests if ctx.name == "RestartNodeSvc"] == [f"/wn/{node.instance_id}/w1/"]
    threads.join()
    assert registry.flush_socket_caller_pool(node.uuid) == [2]  # the refill's process

    worker.script("CreateProcess", Reply(op_result="error", msg="full"), Reply(op_result="error", msg="full"))
    with pytest.raises(AssertionError):
        broker.restart_node_svc(node)
    with pytest.raises(TypeError, match="restart_reason_to_log"):
        broker.restart_node_svc(node, 1)
    threads.join()
    assert worker.restarts == ["stuck"]


def test_terminate_node(broker, registry, region, api, console, logs):
    pod = api.add_pod(EMAIL, state="RUNNING")
    result = broker.terminate_node(region, pod["instance_id"], "done", "more", force=True)
    assert result.success and api.pods[pod["instance_id"]]["_stop_reason"] == "done"
    assert f"Started terminating worker (instance_id: {pod['instance_id']})." in logs.messages("DEBUG")
    with pytest.raises(NotImplementedError, match="Korvanta AI Region local is not supported"):
        broker.terminate_node(LocalRegion(), "i-1")
    assert console.count("DELETE", f"{WORKERS}{pod['instance_id']}/") == 1


def test_terminate_node_outside_kubernetes(broker, logs):
    calls = []

    class Registry:
        def find_node_by_instance_id(self, instance_id, region):
            calls.append(("find", instance_id))
            return None if instance_id == "gone" else object()

        def terminate_node(self, **kwargs):
            calls.append(("terminate", kwargs))
            return OPResult(success=True)

    broker.cloud_manager = Registry()
    region = types.SimpleNamespace(is_k8s=False)
    result = broker.terminate_node(region, "gone")
    assert (result.status, result.msg) == ("warning", "Could not find Worker with instance gone to terminate")
    assert logs.messages("WARNING") == [result.msg]
    assert broker.terminate_node(region, "here", stop_reason="x").success
    assert calls == [("find", "gone"), ("find", "here"),
                     ("terminate", {"region": region, "instance_id": "here", "stop_reason": "x"})]
    for bad in ({"instance_id": 1}, {"instance_id": "a", "stop_reason": 1}):
        with pytest.raises(TypeError):
            broker.terminate_node(region, **bad)
