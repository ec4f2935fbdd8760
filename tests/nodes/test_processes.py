"""Worker processes: creation, the background refill of the pool, kills now and in the background."""
import threading

import pytest

from fakes.worker import Reply, response


def requests_named(worker, name):
    return [(ctx.path, ctx.request) for ctx in worker.requests if ctx.name == name]


def test_first_call_fresh_then_from_the_pool(broker, registry, node_of, worker, threads, logs):
    node = node_of()
    client, process_id, result = broker.create_process(node)
    assert (process_id, client.process_id, client.os_pid, client.webs, result.success) == (1, 1, 4001, None, True)
    assert client.node is node and "Client is returning process: 1 (fresh)" in logs.messages("DEBUG")
    threads.join()
    assert len(threads.started) == 1 and not threads.started[0].daemon
    [pooled] = registry.socket_caller_pool
    assert (pooled.process_id, pooled.os_pid, pooled.webs) == (2, 4002, None) and pooled.node is node
    assert node.process_id_list == [1, 2]

    client, process_id, result = broker.create_process(node)
    assert client is pooled and process_id == 2 and result.success and result.msg is None
    assert "Client is returning process: 2 (from client pool)" in logs.messages("DEBUG")
    threads.join()
    assert [c.process_id for c in registry.socket_caller_pool] == [3] and node.process_id_list == [1, 2, 3]
    assert [path for path, _ in requests_named(worker, "CreateProcess")] == [f"/wn/{node.instance_id}/w0/"] * 3
    assert registry.find_node_by_instance_id(node.instance_id, node.region).process_id_list == []


def test_without_the_pool(broker, registry, node_of, threads):
    node = node_of()
    parked = broker.api_get_socket_caller(node, 40)
    registry.add_to_socket_caller_pool(parked)
    client, process_id, result = broker.create_process(node, pool=False)
    assert process_id == 1 and result.success and threads.started == []
    assert registry.socket_caller_pool == [parked]


def test_refused_creation(broker, registry, node_of, worker, threads, logs):
    node = node_of()
    worker.script("CreateProcess", Reply(op_result="error", msg="full", details="no room"),
                  Reply(op_result="error", msg="still full"))
    client, process_id, result = broker.create_process(node)
    assert (client, process_id, result.status, result.msg, result.details) == (None, None, "error", "full", "no room")
    assert "Client is returning process: None (fresh)" in logs.messages("DEBUG")
    threads.join()
    assert logs.messages("ERROR") == ["Could not create process for process pool. still full\nNone"]
    assert registry.socket_caller_pool == [] and node.process_id_list == []


@pytest.mark.parametrize("fields", [{}, {"os_pid": None}])
def test_reply_without_os_pid(broker, node_of, worker, fields):
    worker.script("CreateProcess", Reply(body=response("CreateProcess", process_id=7, **fields), op_result="success"))
    client, process_id, result = broker.create_process(node_of(), pool=False)
    assert (process_id, client.os_pid, result.success) == (7, -1, True)


def test_creation_errors(broker, registry, node_of, worker, threads, hold):
    node = node_of()
    worker.script("CreateProcess", Reply(op_result="success"))  # a success without the new process
    with pytest.raises(SystemError) as info:
        broker.create_process(node)
    assert str(info.value) == "Could not create worker. 'EmptyResponse' object has no attribute 'process_id'"
    assert type(info.value.__cause__) is AttributeError
    hold(registry.socket_caller_pool_lock)
    with pytest.raises(TimeoutError):
        broker.create_process(node)
    assert threads.started == [] and node.process_id_list == []


def test_refill_errors_are_logged(broker, node_of, worker, threads, logs, hold, registry):
    node = node_of()
    broker.create_process(node, pool=False)
    hold(registry.socket_caller_pool_lock)
    broker._add_to_process_pool(node)
    threads.join()
    [record] = [r for r in logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == "Could not create process" and record.exc_info[0] is TimeoutError


def test_kill_one_process(broker, registry, node_of, worker, threads):
    node = node_of()
    for _ in range(2):
        broker.create_process(node, pool=False)
    result = broker.kill_process(node, 1, kill_async=False)
    assert result.success and node.process_id_list == [2] and sorted(worker.processes) == [2]
    assert registry.find_node_by_instance_id(node.instance_id, node.region).process_id_list == [2]
    assert requests_named(worker, "KillProcess") == [
        (f"/wn/{node.instance_id}/w1/", {"process_id": 1, "meta": {"meta_type": "Request", "meta_name": "KillProcess"}})]

    node.name = "changed here only"
    worker.processes[50] = 4050
    assert broker.kill_process(node, 50, kill_async=False, process_uuid="p-50").success  # not in the node's list
    assert requests_named(worker, "KillProcess")[-1][1]["process_uuid"] == "p-50"
    assert broker.kill_process(node, 9, kill_async=False).error  # the worker does not know it
    assert registry.find_node_by_instance_id(node.instance_id, node.region).name != "changed here only"
    assert node.process_id_list == [2] and threads.started == []

    assert broker.kill_process(node, 9).success  # in the background nobody hears of the failure
    assert broker.kill_process(node, 2).success
    threads.join()
    assert len(threads.started) == 2 and node.process_id_list == [] and worker.processes == {}


@pytest.mark.parametrize("kill_async", [False, True])
def test_kill_several_processes(broker, registry, node_of, worker, threads, kill_async):
    node = node_of()
    for _ in range(3):
        broker.create_process(node, pool=False)
    node.process_id_list = [1, 1, 2, 3]
    node.name = "stored after every kill"
    assert broker.kill_processes(node, [1, 1, 2, 8], kill_async=kill_async).success
    threads.join()
    assert node.process_id_list == [3] and sorted(worker.processes) == [3]
    assert broker.kill_processes(node, [], kill_async=kill_async).success
    threads.join()
    stored = registry.find_node_by_instance_id(node.instance_id, node.region)
    assert (stored.name, stored.process_id_list) == ("stored after every kill", [3])
    assert {path for path, _ in requests_named(worker, "KillProcesses")} == {f"/wn/{node.instance_id}/w0/"}


@pytest.mark.parametrize("kill_async", [False, True])
@pytest.mark.parametrize("call, param", [
    (lambda b, n, a: b.kill_process(n, "1", kill_async=a), "process_id"),
    (lambda b, n, a: b.kill_process(n, None, kill_async=a), "process_id"),
    (lambda b, n, a: b.kill_process(n, 1, kill_async=a, process_uuid=5), "process_uuid"),
    (lambda b, n, a: b.kill_processes(n, (1,), kill_async=a), "process_id_list"),
])
def test_kill_argument_types(broker, node_of, worker, threads, call, param, kill_async):
    node = node_of()
    with pytest.raises(TypeError, match=param):
        call(broker, node, kill_async)
    assert threads.started == [] and not any(ctx.name.startswith("Kill") for ctx in worker.requests)


def test_background_threads_are_not_daemons(broker, node_of, threads):
    node = node_of()
    caller = threading.Thread(target=broker.kill_process, args=(node, 9), daemon=True)
    caller.start()
    caller.join(5)
    threads.join()
    assert [t.daemon for t in threads.started] == [False]
