"""The node list refresh: listing through the console, readiness pings, statistics, process ids."""
import pytest

from korvantacore.base_terms import OPResult
from korvantacore.fleet_model import NodeState
from korvantacore.fleet_node import K8sNodeManager

from node_support import EMAIL, WORKERS


@pytest.fixture
def manager(region):
    return K8sNodeManager(region)


def pinged(worker):
    """The instance ids the worker got a request for, in order."""
    return [h.path.split("/")[2] for h in worker.handshakes]


def by_id(nodes):
    return {n.instance_id: n for n in nodes}


def test_refresh_pings_running_workers_and_carries_process_ids(manager, api, worker, closed_port, routes):
    answering = api.add_pod(EMAIL, state="RUNNING")["instance_id"]
    silent = api.add_pod(EMAIL, state="RUNNING", ready="true")["instance_id"]
    pending = api.add_pod(EMAIL, state="PENDING")["instance_id"]
    other = api.add_pod(EMAIL, state="RUNNING", service_type="workspace")["instance_id"]
    routes[silent] = closed_port
    worker.system_stat = {"FREE_MEMORY": 7, "MAX_PROCESS_COUNT": 4, "PROCESS_MEMORY_LIST": []}
    worker.version = "2.5"
    assert manager.refresh_node_list().success
    assert sorted(set(pinged(worker))) == [answering]  # the silent one was refused, the others not contacted
    worker.handshakes.clear()

    known = by_id(manager.get_node_list())
    known[answering].process_id_list = [3, 5]
    known[silent].process_id_list = []
    manager.set_node_list(list(known.values()))
    api.pods[pending]["state"] = "RUNNING"
    routes[pending] = closed_port
    del api.pods[other]

    result = manager.refresh_node_list()
    assert result.success and result.msg is None
    nodes = by_id(manager.get_node_list())
    assert set(nodes) == {answering, silent, pending}
    a, s, p = nodes[answering], nodes[silent], nodes[pending]
    assert (a.ready, a.system_stat, a.version, a.process_id_list) == (True, worker.system_stat, "2.5", [3, 5])
    assert (s.ready, s.system_stat, s.process_id_list) == (True, None, [])  # the listing's flag stays
    assert (p.ready, p.system_stat) == (False, None)
    assert [path for path in pinged(worker)] == [answering, answering]  # ping, then statistics


def test_refused_listing_keeps_the_known_list(manager, api, worker, console):
    instance_id = api.add_pod(EMAIL, state="RUNNING")["instance_id"]
    manager.refresh_node_list()
    node = manager.find_node_by_instance_id(instance_id)
    node.process_id_list = [4]
    manager.set_node(node)

    console.inject("GET", WORKERS, 500, {"msg": "down"})
    result = manager.refresh_node_list()
    assert result.error and result.msg.startswith("Could not list Workers")
    kept = manager.find_node_by_instance_id(instance_id)
    assert (kept.process_id_list, kept.ready) == ([4], True)


@pytest.mark.parametrize("listing, stored", [
    ((None, OPResult(error=True, msg="no list")), ["old"]),
    (([], OPResult(success=True)), []),
    ("warning", ["fresh"]),
])
def test_listing_results(manager, api, listing, stored):
    old = api.add_pod(EMAIL, state="PENDING", display_name="old")
    manager.refresh_node_list()
    if listing == "warning":
        fresh_nodes, _ = manager.console_client.get_fleet_nodes()
        fresh_nodes[0].name = "fresh"
        listing = (fresh_nodes, OPResult(warning=True, msg="partial"))
    manager.list_instances = lambda service_type=None: listing
    assert manager.refresh_node_list() is listing[1]
    assert [n.name for n in manager.get_node_list()] == stored
    assert old["instance_id"]


def broken_statistics(self):
    raise ValueError("bad statistics")


@pytest.mark.parametrize("broken, kind", [
    ("lock", "TimeoutError"), ("listing", "ZeroDivisionError"), ("statistics", "ValueError"), ("shape", "ValueError"),
])
def test_errors_become_an_error_result(manager, api, worker, hold, logs, monkeypatch, broken, kind):
    from korvantacore.socket_caller import WebSocketClient

    api.add_pod(EMAIL, state="RUNNING", display_name="known")
    manager.refresh_node_list()
    api.add_pod(EMAIL, state="RUNNING", display_name="new")
    if broken == "lock":
        hold(manager._NodeManager__node_list_lock)
    elif broken == "listing":
        manager.list_instances = lambda service_type=None: 1 / 0
    elif broken == "statistics":
        monkeypatch.setattr(WebSocketClient, "refresh_system_stat", broken_statistics)
    else:
        manager.list_instances = lambda service_type=None: ([], OPResult(success=True), "extra")
    result = manager.refresh_node_list()
    assert result.error and result.msg.startswith("Error occurred while refreshing Worker list\n\n" + kind)
    assert result.details.startswith(kind + " occurred: ")
    record = [r for r in logs.records if r.getMessage() == "Error occurred while refreshing Worker list"][0]
    assert record.levelname == "DEBUG" and record.exc_info[0].__name__ == kind
    if broken != "lock":
        assert [n.name for n in manager.get_node_list()] == ["known"]


def test_refresh_node(manager, api, worker, closed_port, routes):
    answering = api.add_pod(EMAIL, state="RUNNING")["instance_id"]
    silent = api.add_pod(EMAIL, state="RUNNING")["instance_id"]
    workspace = api.add_pod(EMAIL, state="RUNNING", service_type="workspace")["instance_id"]
    fresh, _ = manager.console_client.get_fleet_nodes()
    nodes = by_id(fresh)
    nodes[silent].port = closed_port
    manager.set_node_list([nodes[silent]])

    for instance_id in (answering, silent, workspace):
        given = nodes[instance_id]
        assert manager.refresh_node(given).success
        assert (given.ready, given.system_stat) == (False, None)  # the caller's node is not touched
    stored = by_id(manager._NodeManager__node_list)
    assert list(stored) == [silent, answering, workspace]  # unknown ones appended
    assert (stored[answering].ready, stored[answering].system_stat) == (True, worker.system_stat)
    assert stored[silent].ready is False and stored[workspace].ready is False
    assert sorted(set(pinged(worker))) == [answering]


def test_refresh_node_error(manager, logs):
    result = manager.refresh_node(object())
    assert result.error and result.msg.startswith("Error occurred while refreshing Worker\n\n")
    assert "Error occurred while refreshing Worker" in logs.messages("DEBUG")
