"""One socket client per node: reused while idle, replaced otherwise, its process killed on request."""
import pytest

from fakes.worker import Reply
from korvantacore import endpoint_broker
from korvantacore.endpoint_broker import SocketCallerManager
from korvantacore.wire_types import PingRequest

DETAILS = ("One of the following can help: \n- Close unused worksheets\n- Cancel active connections in Explore tab\n"
           "- Restart the app\n- Create a new Worker\n- Use larger Workers with more capacity")


@pytest.fixture(autouse=True)
def own_broker(broker, monkeypatch):
    monkeypatch.setattr(endpoint_broker, "endpoint_broker_glbl", broker)


@pytest.fixture
def node(node_of, worker):
    n = node_of()
    worker.requests.clear()
    return n


def named(worker, name):
    return [ctx.path.rsplit("/", 2)[-2] for ctx in worker.requests if ctx.name == name]


def test_node_is_required():
    with pytest.raises(AssertionError, match="^Worker must be provided to create socket_caller$"):
        SocketCallerManager(None)


def test_first_client_then_reuse_and_replacement(node, worker, threads, registry, logs):
    manager = SocketCallerManager(node)
    assert list(vars(manager)) == ["node", "logger", "_socket_caller"] and manager._socket_caller is None
    first, result = manager.get_socket_caller()
    assert result.success and first.process_id == 1 and manager._socket_caller is first
    assert f"New process for Worker: {node.instance_id} - process id: 1 - class: SocketCallerManager" in (
        logs.messages("DEBUG"))
    threads.join()

    # never connected: killed in the background and replaced (from the pool)
    second, result = manager.get_socket_caller()
    threads.join()
    assert result.success and second.process_id == 2 and named(worker, "KillProcess") == ["w1"]

    # connected once, closed now: handed out again
    assert second.api_get_op_result(PingRequest()).success
    again, result = manager.get_socket_caller()
    assert again is second and result.success
    assert f"Using existing process for Worker: {node.instance_id} - process id: 2 - class: SocketCallerManager" in (
        logs.messages("DEBUG"))

    # open at this moment: replaced
    second.connect()
    third, result = manager.get_socket_caller()
    second.disconnect()
    threads.join()
    assert third.process_id == 3 and named(worker, "KillProcess") == ["w1", "w2"]


def test_no_free_capacity(node, worker, threads):
    node.system_stat = {"MAX_PROCESS_COUNT": 4, "PROCESS_MEMORY_LIST": [{}, {}, {}, {}]}
    manager = SocketCallerManager(node)
    manager._socket_caller = held = object()
    client, result = manager.get_socket_caller()
    assert client is None and (result.status, result.details) == ("error", DETAILS)
    assert result.msg == (f"Worker {node.name} (instance_id: {node.instance_id}) does not have any free process "
                          "capacity left. Please view details for more info.")
    assert manager._socket_caller is held and worker.requests == []

    manager._socket_caller = None
    node.system_stat = {"MAX_PROCESS_COUNT": 4}  # no current count: the check is skipped
    client, result = manager.get_socket_caller()
    threads.join()
    assert result.success and client.process_id == 1


def test_creation_failures(node, worker, threads, logs, monkeypatch, broker):
    manager = SocketCallerManager(node)
    first, _ = manager.get_socket_caller()
    threads.join()
    broker.cloud_manager.flush_socket_caller_pool(node.uuid)
    worker.script("CreateProcess", Reply(op_result="error", msg="full", details="no room"),
                  Reply(op_result="error", msg="full"))
    client, result = manager.get_socket_caller()
    assert client is None and (result.msg, result.details) == ("full", "no room")
    assert manager._socket_caller is first
    threads.join()

    def broken(node, pool=True):
        raise ValueError("creation broke")

    monkeypatch.setattr(broker, "create_process", broken)
    client, result = manager.get_socket_caller()
    assert client is None and result.error and manager._socket_caller is first
    # only the capacity check speaks of capacity
    assert result.msg == (f"Could not get a process for Worker {node.name} (instance_id: {node.instance_id})"
                          "\n\nValueError occurred: creation broke")
    assert "capacity" not in result.msgs


def test_a_failing_capacity_check_is_logged(node, worker, threads, logs):
    node.system_stat = {"MAX_PROCESS_COUNT": "many", "PROCESS_MEMORY_LIST": []}
    client, result = SocketCallerManager(node).get_socket_caller()
    threads.join()
    assert result.success and client.process_id == 1
    [record] = [r for r in logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == "Could not check for free processes" and record.exc_info


@pytest.mark.parametrize("delete, wording", [("delete", "sync"), ("delete_async", "async")])
def test_delete(node, worker, threads, logs, monkeypatch, broker, delete, wording):
    manager = SocketCallerManager(node)
    getattr(manager, delete)()
    assert logs.records == [] and worker.requests == []

    held, _ = manager.get_socket_caller()
    getattr(manager, delete)()
    assert threads.started[-1].name.endswith("(_kill_process_sync)") == (wording == "async")
    threads.join()
    assert named(worker, "KillProcess") == ["w1"] and manager._socket_caller is held
    assert f"Killing process id {wording}: 1 @ worker.uuid: {node.uuid}" in logs.messages("DEBUG")

    def broken(**kwargs):
        raise RuntimeError("no kill")

    monkeypatch.setattr(broker, "kill_process", broken)
    getattr(manager, delete)()
    [record] = [r for r in logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == "Couldn't kill process." and record.exc_info[0] is RuntimeError
