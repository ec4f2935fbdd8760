"""Reusing a running or the local worker, and terminating workers by name, number or instance id."""
import pytest

from worker_support import EMAIL, WORKERS


def running(api, name, memory_gb=4, service_type="cloud_worker", state="RUNNING"):
    size = {"name": "small", "cpu_cores": 2, "memory_gb": memory_gb, "gpus": 0, "default": True}
    return api.add_pod(EMAIL, state=state, display_name=name, wn_type=size, service_type=service_type)


def deleted(console, api):
    """Names of the workers the console was asked to terminate."""
    ids = {f"{WORKERS}{i}/": p["display_name"] for i, p in api.pods.items()}
    return [ids[r.path] for r in console.requests if r.method == "DELETE"]


@pytest.fixture
def created(region, monkeypatch):
    """create_worker records its arguments instead of launching."""
    calls = []

    def create(self, worker_config=None, wait_until_ready=None, **kwargs):
        calls.append((worker_config, wait_until_ready, kwargs))
        return "new worker"

    monkeypatch.setattr(type(region), "create_worker", create)
    return calls


# ---------------------------------------------------------------- reuse


def test_configuration_always_creates(region, api, created, logs, monkeypatch):
    running(api, "Worker-1")
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-0001")
    assert region.get_or_create_worker({"worker_size": "small"}, "workspace", 1, x=2) == "new worker"
    assert created == [({"worker_size": "small"}, None, {})]
    assert logs.messages("INFO", "korvanta.core.region") == ["No workers found, creating a new one."]


def test_on_a_worker_pod_the_pod_itself_is_returned(region, api, created, logs, monkeypatch):
    pod = running(api, "Workspace-4", service_type="workspace")
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", pod["instance_id"])
    w = region.get_or_create_worker(service_type="cloud_worker")
    assert w.name == "Workspace-4" and created == []
    assert logs.messages("INFO", "korvanta.core.region")[0] == "Code running on a worker, returning self."
    assert region.get_local_worker(1, x=2) is not None


@pytest.mark.parametrize("workers, chosen, suffix", [
    ([("a", 8, "cloud_worker"), ("ws", 64, "workspace")], "a", ""),
    ([("a", 16, "cloud_worker"), ("b", 32, "cloud_worker"), ("c", 32, "cloud_worker")], "b",
     " (has the largest memory of running)"),
    ([("a", 32, "cloud_worker"), ("b", 16, "cloud_worker")], "a", ""),
    ([("a", 0, "cloud_worker"), ("b", 64, "cloud_worker")], "a", ""),
])
def test_reuse_prefers_the_largest_memory(region, api, created, logs, workers, chosen, suffix):
    for name, memory, service_type in workers:
        running(api, name, memory, service_type)
    assert region.get_or_create_worker().name == chosen
    assert logs.messages("INFO", "korvanta.core.region")[-1] == f"Re-using existing {chosen}{suffix}."
    assert created == []


def test_terminating_workers_are_not_reused(region, api, created, logs):
    running(api, "gone", 64, state="TERMINATING")
    running(api, "ws", 8, service_type="workspace")
    assert region.get_or_create_worker() == "new worker"
    assert created == [(None, None, {})]
    assert region.get_or_create_worker(service_type="workspace").name == "ws"
    with pytest.raises(TypeError):
        region.get_or_create_worker(None, 1)


def test_local_worker(region, api, console, monkeypatch):
    with pytest.raises(SystemError, match="^This code is not running on a Korvanta AI Worker$"):
        region.get_local_worker()
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-elsewhere")
    region.worker_list
    with pytest.raises(SystemError, match="^Could not locate worker \\(self\\) in workers list. Please try again$"):
        region.get_local_worker()
    assert console.count("GET", WORKERS) == 1
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "")
    with pytest.raises(AssertionError):
        region.get_local_worker()


# ---------------------------------------------------------------- termination


def test_terminate_by_number_matches_the_number_exactly(region, api, console, logs):
    running(api, "Worker-13")
    assert region.terminate_worker(3) is False
    assert logs.messages("WARNING") == ["Could not locate worker: 3"]
    running(api, "Worker-3")
    region.reload_worker_list()
    assert region.terminate_worker(3) is True
    assert region.terminate_worker("13", stop_reason="numbered") is True
    assert deleted(console, api) == ["Worker-3", "Worker-13"]


def test_ambiguous_number_terminates_nothing(region, api, console, logs):
    running(api, "Worker-3")
    running(api, "Workspace-3", service_type="workspace")
    assert region.terminate_worker(3) is False
    assert logs.messages("WARNING") == [
        "More than one worker is numbered 3: Worker-3, Workspace-3. Please name the worker to terminate."]
    assert deleted(console, api) == []
    assert region.terminate_worker("workspace-3") is True
    assert deleted(console, api) == ["Workspace-3"]


def test_terminate_by_name_matches_the_whole_name(region, api, console, logs, clock):
    running(api, "team-worker-3")
    running(api, "Worker-3")
    running(api, "my-box")
    assert region.terminate_worker("WORKER-3", instance_id="ignored") is True
    assert region.terminate_worker("box") is False
    # Worker-3 has left the cached list: its name still designates no other worker.
    assert region.terminate_worker("worker-3") is False
    assert deleted(console, api) == ["Worker-3"]
    assert logs.messages("WARNING") == ["Could not locate worker: box", "Could not locate worker: worker-3"]
    clock.advance(16)
    assert region.terminate_worker("Worker-3") is True  # listed again, as shutting down
    assert deleted(console, api) == ["Worker-3"]


def test_terminate_returns_false_when_the_request_fails(region, api, console):
    pod = running(api, "Worker-1")
    console.inject("DELETE", f"{WORKERS}{pod['instance_id']}/", 500, {"msg": "busy"})
    assert region.terminate_worker("Worker-1") is False
    assert region.terminate_worker("Worker-1") is True


@pytest.mark.parametrize("given", [0, "", None])
def test_terminate_by_instance_id(region, api, console, logs, given):
    pod = running(api, "Worker-1")
    with pytest.raises(ValueError, match="^Could not terminate worker. If no worker name is provided, worker "
                                         "instance id must be provided.$"):
        region.terminate_worker(given)
    assert region.terminate_worker(given, instance_id=pod["instance_id"], stop_reason="cleanup") is True
    assert api.pods[pod["instance_id"]]["_stop_reason"] == "cleanup"
    assert region.terminate_worker(given, False, "wn-unknown") is False
    [error] = logs.messages("ERROR", "korvanta.core.region")
    assert error.startswith("Could not terminate worker wn-unknown: ")
    assert region._Region__worker_list_last_loaded is None


def test_terminate_all(region, api, console, logs):
    assert region.terminate_worker(all_workers=True) is False
    assert logs.messages("INFO", "korvanta.core.region")[-1] == "No worker found."
    running(api, "Worker-1")
    running(api, "Worker-2")
    running(api, "done", state="TERMINATING")
    region.reload_worker_list()
    assert region.terminate_worker("Worker-1", all_workers=True) is True
    assert deleted(console, api) == ["Worker-1", "Worker-2"]
    assert logs.messages("INFO", "korvanta.core.region")[-1] == "Terminated all workers."
    assert [w.name for w in region._Region__worker_list] == ["done"]
    region.reload_worker_list()
    assert region.terminate_all_workers() is True  # every one already terminated


def test_terminate_all_reports_a_failed_request(region, api, console, logs):
    first = running(api, "Worker-1")
    running(api, "Worker-2")
    console.inject("DELETE", f"{WORKERS}{first['instance_id']}/", 500, {"msg": "busy"})
    assert region.terminate_all_workers() is False
    assert deleted(console, api) == ["Worker-1", "Worker-2"]
    assert logs.messages("WARNING", "korvanta.core.region") == ["Could not terminate every worker."]


@pytest.mark.parametrize("args, kwargs", [
    ((1.5,), {}), ((True,), {}), (("w",), {"instance_id": 1}), (("w",), {"stop_reason": None}),
    (("w", False, None, "r", "extra"), {}), ((), {"other": 1}),
])
def test_terminate_argument_types(region, console, args, kwargs):
    with pytest.raises(TypeError):
        region.terminate_worker(*args, **kwargs)
    assert console.requests == []
    with pytest.raises(TypeError):
        region.terminate_all_workers(1)
