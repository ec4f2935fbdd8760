"""Known services on a worker: start through the worker API manager, health at the browser address, start on demand."""
from datetime import datetime, timedelta
from types import SimpleNamespace

import pytest

from fakes.worker import Reply
from korvantacore import port_bridge
from korvantacore.port_bridge import TCPTunnelManager

SKIP = "Skipping to start service {} on Worker since we expect it running already"


def starts(worker):
    return [ctx.request for ctx in worker.requests if ctx.request.get("meta", {}).get("meta_name") == "StartExtSvc"]


def test_start_request_and_reply(node, worker):
    m = TCPTunnelManager(dark_mode=False)
    assert m.start_known_service("jupyter_lab", node) == (9000, {"token": "svc-token"})
    (req,) = starts(worker)
    assert {k: req[k] for k in ("svc_name", "port", "dark_mode", "auto_start_after_failure",
                                "singleton_service_per_node")} == {
        "svc_name": "jupyter_lab", "port": 9000, "dark_mode": False, "auto_start_after_failure": False,
        "singleton_service_per_node": True}
    assert worker.handshakes[-1].path == f"/wn/{node.instance_id}/w0/"
    worker.ext_svc_options = None
    assert m.start_known_service("vscode", node, True, False) == (8080, None)
    assert starts(worker)[-1]["auto_start_after_failure"] is True


def test_start_refused_by_the_worker(node, worker):
    worker.script("StartExtSvc", Reply(op_result="error", msg="m", details="d"))
    with pytest.raises(ConnectionError) as e:
        TCPTunnelManager().start_known_service("vscode", node)
    assert str(e.value) == "Could not connect Worker vscode endpoint.\nm\nd"


def test_start_on_an_unreachable_worker(node, worker, closed_port):
    node.port = closed_port
    with pytest.raises(ConnectionError, match="^Could not connect Worker vscode endpoint.\nCould not run StartExtSvc"):
        TCPTunnelManager().start_known_service("vscode", node)


def test_self_starting_and_other_nodes(logs, worker):
    from korvantacore.fleet_model import CloudNode

    plain = CloudNode(region=None, instance_id="i", instance_type_def=None, uuid="u", name="n", dns_address="h")
    m = TCPTunnelManager()
    assert m.start_known_service("streamlit", plain) == (-1, None)
    assert logs.messages("INFO") == [SKIP.format("streamlit")]
    with pytest.raises(NotImplementedError, match="^Using service on this type of Worker is not supported yet$"):
        m.start_known_service("jupyter_lab", plain)
    assert worker.requests == []


def test_unknown_service_is_refused_before_sending(node, worker):
    with pytest.raises(KeyError, match="SparkUI"):
        TCPTunnelManager().start_known_service("SparkUI", node)
    assert starts(worker) == []


def test_reply_without_result(node, monkeypatch):
    monkeypatch.setattr(port_bridge, "endpoint_broker_glbl",
                        SimpleNamespace(get_response=lambda **kw: SimpleNamespace(op_result=None)))
    with pytest.raises(AssertionError):
        TCPTunnelManager().start_known_service("vscode", node)


def test_health_probes(node, ingress):
    m = TCPTunnelManager()
    token = node.get_jwt_access_token()
    assert token
    assert m.is_svc_connection_healthy("jupyter_lab", node) == (True, node.port)
    assert m.is_svc_connection_healthy("mlflow", node, url_suffix="api") == (True, node.port)
    (jupyter, h1), (mlflow, h2) = ingress.seen
    assert jupyter == f"http://127.0.0.1/wn/{node.instance_id}/jupyter/" and "Authorization" not in h1
    assert mlflow == f"http://mlflow-wn-{node.instance_id}.127.0.0.1/api" and h2["Authorization"] == f"Bearer {token}"
    ingress.statuses = [403]
    assert m.is_svc_connection_healthy("vscode", node) == (False, node.port)
    assert m.is_svc_connection_healthy("Dashboard", node) == (False, -1)


@pytest.mark.parametrize("token", [None, ""])
def test_health_without_token(node, ingress, monkeypatch, token):
    monkeypatch.setattr(type(node), "get_jwt_access_token", lambda self, token_validity_sec=None: token)
    assert TCPTunnelManager().is_svc_connection_healthy("vscode", node) == (True, node.port)
    assert "Authorization" not in ingress.seen[0][1]


def test_health_check_turns_errors_into_false(node, monkeypatch):
    def no_token(self, token_validity_sec=None):
        raise AssertionError("k8s Worker manager does not have a token manager but was asked for a token")

    monkeypatch.setattr(type(node), "get_jwt_access_token", no_token)
    assert TCPTunnelManager().is_svc_connection_healthy("mlflow", node) == (False, -1)
    with pytest.raises(TypeError, match="url_suffix"):
        TCPTunnelManager().is_svc_connection_healthy("mlflow", node, url_suffix=None)


@pytest.fixture
def clock(monkeypatch):
    """The start-on-demand wait on a virtual clock: `sleeps` lists its pauses."""
    state = SimpleNamespace(at=datetime(2024, 1, 1), sleeps=[])

    class Clock(datetime):
        @classmethod
        def now(cls, tz=None):
            return state.at

    def sleep(seconds):
        state.sleeps.append(seconds)
        state.at += timedelta(seconds=seconds)

    monkeypatch.setattr(port_bridge, "datetime", Clock)
    monkeypatch.setattr(port_bridge, "time", SimpleNamespace(sleep=sleep))
    return state


def test_answering_service_is_not_started(node, worker, ingress, clock):
    assert TCPTunnelManager().get_or_start_known_service("mlflow", node) == (True, node.port, None)
    ingress.statuses = [401]
    assert TCPTunnelManager().get_or_start_known_service("streamlit", node) == (True, node.port, None)
    assert starts(worker) == [] and clock.sleeps == []


@pytest.mark.parametrize("svc", ["jupyter_lab", "vscode"])
def test_token_services_are_always_started(node, worker, ingress, clock, svc):
    assert TCPTunnelManager().get_or_start_known_service(svc, node) == (True, node.port, {"token": "svc-token"})
    assert [r["svc_name"] for r in starts(worker)] == [svc] and len(ingress.seen) == 1


def test_wait_until_the_started_service_answers(node, worker, ingress, clock):
    ingress.statuses = [404, 502, 502, 200]
    assert TCPTunnelManager().get_or_start_known_service("mlflow", node) == (True, node.port, {"token": "svc-token"})
    assert clock.sleeps == [3, 3] and len(ingress.seen) == 4 and len(starts(worker)) == 1


def test_started_service_never_answering(node, worker, ingress, clock):
    ingress.statuses = [500]
    assert TCPTunnelManager().get_or_start_known_service("vscode", node) == (False, node.port, {"token": "svc-token"})
    assert clock.sleeps == [3] * 21 and len(ingress.seen) == 21


def test_self_starting_service_not_answering(node, worker, ingress, clock, logs):
    ingress.statuses = [404]
    assert TCPTunnelManager().get_or_start_known_service("streamlit", node) == (False, -1, None)
    assert logs.messages("INFO") == [SKIP.format("streamlit")] and starts(worker) == []


def test_start_errors_reach_the_caller(node, worker, ingress, clock):
    ingress.statuses = [404]
    with pytest.raises(KeyError):
        TCPTunnelManager().get_or_start_known_service("SparkUI", node)
    worker.script("StartExtSvc", Reply(op_result="error", msg="m", details="d"))
    with pytest.raises(ConnectionError):
        TCPTunnelManager().get_or_start_known_service("vscode", node)
    assert clock.sleeps == []
