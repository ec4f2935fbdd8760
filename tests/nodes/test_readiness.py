"""The wait until a new node runs and answers: status checks, pings, limits, the certificate error."""
import time
import types

import pytest

from fakes.worker import Reply
from korvantacore import endpoint_broker
from korvantacore.base_terms import CoreDef

from node_support import EMAIL, WORKERS


@pytest.fixture
def listings(console):
    return lambda: console.count("GET", WORKERS)


@pytest.fixture
def pod(api):
    return lambda state="RUNNING", **fields: api.add_pod(EMAIL, state=state, **fields)["instance_id"]


def pings_failing(worker, failures=None, msg="not yet"):
    """Pings fail (all of them, or the first `failures`), then succeed."""
    count = {"n": 0}

    def answer(ctx):
        count["n"] += 1
        if failures is None or count["n"] <= failures:
            return Reply(op_result="error", msg=msg)
        return Reply(op_result="success")

    worker.handlers["Ping"] = answer
    return count


def test_running_node_that_answers(broker, region, pod, worker, listings, logs):
    instance_id = pod()
    assert broker.wait_until_node_to_be_ready(region, instance_id) is True
    debug = logs.messages("DEBUG")
    steps = [m for m in debug if m.startswith(("New Worker", "Pinging", "Ping successful", "Waiting"))]
    assert steps[:2] == ["New Worker is running.", "Pinging new node #1"]
    assert steps[2].startswith("Ping successful, ping time: ") and float(steps[2].split(": ")[1]) >= 0
    assert len(steps) == 3 and listings() == 2  # the first status check and the closing refresh
    assert broker.cloud_manager.find_node_by_instance_id(instance_id, region).ready


@pytest.mark.parametrize("states", [
    ("PENDING", "CAPACITY_NOT_AVAILABLE", "RUNNING"),
    (None, "PENDING", "RUNNING"),
])
def test_waits_while_the_node_comes_up(broker, region, pod, api, worker, listings, states):
    instance_id = pod()
    api.script_states(instance_id, *states)
    assert broker.wait_until_node_to_be_ready(region, instance_id) is True
    assert listings() == 4


@pytest.mark.parametrize("state", ["FAILED", "UNKNOWN", "TERMINATING"])
def test_a_node_that_will_not_come_up(broker, region, pod, listings, logs, state):
    assert broker.wait_until_node_to_be_ready(region, pod(state)) is False
    assert listings() == 1
    assert logs.messages("DEBUG")[-1] == (
        "Worker not starting, running, pending or capacity provisioning. User probably terminated/stopped before it "
        "became available.")


def test_time_limit(broker, region, pod, logs, monkeypatch):
    monkeypatch.setattr(CoreDef, "TIMEOUT_NODE_CONNECTION_SECS", 0)
    monkeypatch.setattr(CoreDef, "START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS", 0)
    assert broker.wait_until_node_to_be_ready(region, pod("PENDING")) is False
    assert len([m for m in logs.messages("DEBUG") if m.startswith("Waiting for ")]) == 1
    [record] = [r for r in logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == "Could not reach node." and record.exc_info[0] is TimeoutError
    assert str(record.exc_info[1]) == "Waited for too long for the Worker to start. Timing out"


@pytest.mark.parametrize("stateless", [False, True])
def test_checks_run_out(broker, region, pod, listings, logs, monkeypatch, stateless):
    from korvantacore.base_runtime import base_runtime_glbl

    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 3)
    monkeypatch.setattr(base_runtime_glbl, "is_stateless", stateless)
    instance_id = pod("RUNNING", service_type="cloud_worker" if stateless else "workspace")
    assert broker.wait_until_node_to_be_ready(region, instance_id) is False
    assert listings() == 3 and logs.messages("ERROR") == ["Could not connect to Worker.\n"]
    assert not any(m.startswith("Waiting for ") for m in logs.messages("DEBUG"))


def test_certificate_failure_escapes(broker, region, pod, worker):
    pings_failing(worker, msg="[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed")
    with pytest.raises(ConnectionError, match="^SSL certificate failure"):
        broker.wait_until_node_to_be_ready(region, pod())


def test_pings_that_succeed_at_the_fifth_attempt(broker, region, pod, worker, listings, logs):
    pings_failing(worker, failures=5)  # the first is the registry's own during the status check
    assert broker.wait_until_node_to_be_ready(region, pod()) is True
    assert "Pinging new node #5" in logs.messages("DEBUG") and listings() == 2


def test_a_node_that_vanishes_while_pings_fail(broker, region, pod, api, worker, listings, logs):
    instance_id = pod()
    api.script_states(instance_id, "RUNNING", None)
    pings_failing(worker)
    assert broker.wait_until_node_to_be_ready(region, instance_id) is False
    assert "Pinging new node #5" in logs.messages("DEBUG") and "Pinging new node #6" not in logs.messages("DEBUG")
    assert logs.messages("INFO") == [
        "Worker not running. user probably terminated/stopped before it became available"]
    assert listings() == 2


def test_pings_run_out(broker, region, pod, worker, logs, monkeypatch):
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 3)
    pings_failing(worker)  # the registry's own pings too

    def ping(**kwargs):
        raise RuntimeError("no route")

    broker.ping = ping
    assert broker.wait_until_node_to_be_ready(region, pod()) is False
    errors = logs.messages("ERROR")
    assert errors[:3] == ["Could not ping."] * 3
    assert errors[3].startswith("Could not connect to Worker.\nRuntimeError occurred: no route\nDetails: ")


def test_initial_pause(broker, region, pod, logs, monkeypatch):
    slept = []
    monkeypatch.setattr(endpoint_broker, "time", types.SimpleNamespace(sleep=slept.append, monotonic=time.monotonic))
    assert broker.wait_until_node_to_be_ready(region, pod(), initial_wait_secs=5) is True
    assert slept == [5] and "Waiting 5 secs for new Worker to be running" in logs.messages("DEBUG")
    assert broker.wait_until_node_to_be_ready(region, pod()) is True
    assert slept == [5]

    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_INITIAL_SLEEP_SEC", 1.5)
    with pytest.raises(TypeError, match="initial_wait_secs"):
        broker.wait_until_node_to_be_ready(region, pod())
    for kwargs, param in [({"instance_id": 1}, "instance_id"),
                          ({"instance_id": "i", "initial_wait_secs": "5"}, "initial_wait_secs")]:
        with pytest.raises(TypeError, match=param):
            broker.wait_until_node_to_be_ready(region, **kwargs)
