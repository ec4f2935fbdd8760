"""A worker's readiness wait, ping and termination, against the fake worker and console."""
import pytest

from fakes.worker import Reply
from korvantacore.fleet_model import NodeState
from korvantacore.pod_control import Worker
from worker_support import EMAIL, WORKERS

REASONS = (" seconds. Common reasons are: \n- There is no available capacity. \n- A large container image is being "
           "pulled, which can take 20+ minutes. \n- A new Kubernetes node is being auto-provisioned. \nPlease try "
           "again later. ")


def pings(service):
    return [r for r in service.requests if r.name == "Ping"]


@pytest.fixture
def silent(worker_service):
    """The worker's pings fail with "not yet"."""
    worker_service.handlers["Ping"] = lambda ctx: Reply(op_result="error", msg="not yet")
    return worker_service


def test_answering_worker_is_ready_after_two_pings(pod, worker_service, clock, logs):
    w = pod()
    elapsed = w.wait_until_ready()
    assert isinstance(elapsed, float) and elapsed >= 0
    assert len(pings(worker_service)) == 2 and clock.sleeps == []
    assert w.ready is True and w._node.ready is True
    assert logs.messages("INFO", "korvanta.core.worker") == [f"Waiting until {w.name} gets ready."]


def test_one_answer_is_not_enough(pod, worker_service, clock):
    worker_service.script("Ping", Reply(op_result="success"), Reply(op_result="error", msg="busy"))
    pod().wait_until_ready()
    assert len(pings(worker_service)) == 4 and clock.sleeps == [1]


@pytest.mark.parametrize("timeout, attempts, note", [
    (0, 1, None),
    (20, 21, None),
    (60, 61, "Have been waiting 20 seconds for the worker to be ready. Will timeout in 40 seconds."),
    (90.5, 92, "Have been waiting 20 seconds for the worker to be ready. Will timeout in 70.5 seconds."),
])
def test_wait_times_out(pod, silent, clock, logs, timeout, attempts, note):
    w = pod()
    with pytest.raises(TimeoutError) as e:
        w.wait_until_ready(timeout)
    assert str(e.value) == f"Worker did not get ready in {timeout}{REASONS}not yet"
    assert len(pings(silent)) == attempts and clock.sleeps == [1] * (attempts - 1)
    notes = [m for m in logs.messages("INFO") if m.startswith("Have been waiting")]
    assert notes == ([note] if note else [])
    assert w.ready is False


def test_wait_keeps_the_text_of_the_last_error(pod, process_state, monkeypatch):
    calls = []

    def failing(**kwargs):
        calls.append(kwargs)
        raise RuntimeError(f"boom {len(calls)}")

    monkeypatch.setattr(process_state, "ping", failing)
    with pytest.raises(TimeoutError) as e:
        pod().wait_until_ready(timeout=2)
    assert str(e.value).endswith("Please try again later. boom 3")
    assert calls[0]["retry_connecting"] is False and calls[0]["socket_caller"] is calls[2]["socket_caller"]
    assert (calls[0]["socket_caller"].process_id, calls[0]["socket_caller"].client_timeout_sec) == (0, 1)


def test_wait_passes_interruptions_at_once(pod, process_state, monkeypatch, clock):
    def interrupted(**kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(process_state, "ping", interrupted)
    w = pod()
    with pytest.raises(KeyboardInterrupt):
        w.wait_until_ready()
    assert clock.sleeps == [] and w.ready is False and w._node.ready is False


def test_ping(pod, worker_service, silent):
    w = pod()
    with pytest.raises(ConnectionError, match="^Could not ping. not yet$"):
        w.ping()
    assert w.ping(raise_on_error=False) == 0.0
    silent.handlers["Ping"] = lambda ctx: Reply(op_result="success")
    assert isinstance(w.ping(), float)


@pytest.mark.parametrize("operation", ["wait_until_ready", "ping", "terminate"])
def test_unbound_worker(operation):
    with pytest.raises(AssertionError, match="^No Worker internal object located$"):
        getattr(Worker(None), operation)()


# ---------------------------------------------------------------- termination


def test_terminate(region, api, console, logs):
    api.add_pod(EMAIL, state="RUNNING", display_name="x-3")
    api.add_pod(EMAIL, state="RUNNING", display_name="x-13")
    w = region.get_worker("x-3")
    w.terminate("done for today")
    pod = api.pods[w.instance_id]
    assert pod["state"] == "TERMINATING" and pod["_stop_reason"] == "done for today"
    assert w.terminating is True and w._Worker__terminated is True
    assert [x.name for x in region._Region__worker_list] == ["x-13"]
    assert logs.messages("INFO", "korvanta.core.worker") == [
        f"Terminating x-3 (instance_id: {w.instance_id}).", f"x-3 (instance_id: {w.instance_id}) is terminated."]
    w.terminate()
    assert logs.messages("INFO", "korvanta.core.worker")[-1] == "Already terminated x-3."
    assert console.count("DELETE", f"{WORKERS}{w.instance_id}/") == 1


def test_terminate_a_node_that_is_shutting_down_sends_nothing(pod, console):
    w = pod(state="TERMINATING")
    assert w._node.state == NodeState.SHUTTING_DOWN
    w.terminate()
    assert console.count("DELETE", f"{WORKERS}{w.instance_id}/") == 0


def test_failed_termination_leaves_the_worker_usable(region, api, console, logs):
    api.add_pod(EMAIL, state="RUNNING", display_name="Worker-1")
    w = region.get_worker("Worker-1")
    console.inject("DELETE", f"{WORKERS}{w.instance_id}/", 500, {"msg": "try later"})
    w.terminate()
    [error] = logs.messages("ERROR", "korvanta.core.worker")
    assert error.startswith("Could not terminate worker: ")
    assert w.terminating is False and [x.name for x in region._Region__worker_list] == ["Worker-1"]
    w.terminate()
    assert w.terminating is True and api.pods[w.instance_id]["_stop_reason"] == "sdk requested"


def test_terminate_without_instance_id(pod, logs):
    w = pod()
    w._node.instance_id = None
    with pytest.raises(AssertionError, match="^Could not locate instance_id$"):
        w.terminate()
    assert logs.messages("INFO")[-1] == f"Terminating {w.name} (instance_id: None)."
    assert w._Worker__terminated is False


def test_terminate_checks(pod):
    w = pod()
    with pytest.raises(TypeError):
        w.terminate(1)
    w._node.name = ""
    with pytest.raises(AssertionError, match="^Could not locate worker name$"):
        w.terminate()


def test_context_manager_terminates(pod, console):
    w = pod()
    with w as entered:
        assert entered is w
    assert w.terminating is True
    other = pod()
    with pytest.raises(KeyError, match="inside"):
        with other:
            raise KeyError("inside")
    assert other.terminating is True
    assert console.count("DELETE", f"{WORKERS}{other.instance_id}/") == 1
    # Terminated inside the block: leaving it only notes that.
    third = pod()
    with third:
        third.terminate()
    assert console.count("DELETE", f"{WORKERS}{third.instance_id}/") == 1
