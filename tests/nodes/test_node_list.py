"""A node manager's node list: copies in and out, filter and order, lookups, the lock."""
import pytest

from korvantacore.cluster_types import K8sConfig
from korvantacore.fleet_model import CloudNode, K8sRegion, NodeState
from korvantacore.fleet_node import K8sNodeManager, NodeManager


def make_node(instance_id, name=None, service_type="cloud_worker", ready=False, uuid=None, region=None):
    node = CloudNode(region=region, instance_id=instance_id, instance_type_def=None, uuid=uuid or "u-" + instance_id,
                     name=name or instance_id, dns_address="127.0.0.1", state=NodeState.RUNNING,
                     service_type=service_type)
    node.ready = ready
    return node


@pytest.fixture
def manager():
    return K8sNodeManager(K8sRegion(k8s_config=K8sConfig(host_url="http://127.0.0.1:9", email="a@b.c")))


def names(nodes):
    return [n.name for n in nodes]


def test_abstract_manager_is_refused(manager):
    with pytest.raises(TypeError, match="abstract"):
        NodeManager(manager.region)
    assert manager.get_node_list() == [] and manager.logger.name == "korvanta.core"


@pytest.mark.parametrize("service_type, expected", [
    (None, ["Zed", "alpha", "beta", "beta"]),
    ("", ["Zed", "alpha", "beta", "beta"]),
    ("cloud_worker", ["Zed", "beta"]),
    ("Cloud_Worker", []),
    ("none-such", []),
])
def test_get_node_list_filters_and_orders_by_code_point(manager, service_type, expected):
    manager.set_node_list([
        make_node("i1", "beta", "workspace"), make_node("i2", "alpha", "workspace"),
        make_node("i3", "beta"), make_node("i4", "Zed"),
    ])
    nodes = manager.get_node_list(service_type)
    assert names(nodes) == expected
    if service_type is None:  # equal names keep their stored order
        assert [n.instance_id for n in nodes if n.name == "beta"] == ["i1", "i3"]


def test_nodes_cross_the_list_as_copies(manager):
    mine = [make_node("i1", "one"), make_node("i2", "two")]
    manager.set_node_list(mine)
    mine[0].name = "changed"
    mine[0].process_id_list.append(9)
    mine.append(make_node("i3"))

    for got in (manager.get_node_list()[0], manager.find_node_by_instance_id("i1"), manager.find_node_by_uuid("u-i1")):
        assert (got.name, got.process_id_list) == ("one", [])
        got.name = "mutated"
        got.process_id_list.append(1)
        got.state = NodeState.FAILED
    again = manager.find_node_by_instance_id("i1")
    assert (again.name, again.process_id_list, again.state) == ("one", [], NodeState.RUNNING)
    assert names(manager.get_node_list()) == ["one", "two"]

    node = make_node("i2", "new two")
    manager.set_node(node)
    node.name = "after"
    assert names(manager.get_node_list()) == ["new two", "one"]


def test_set_node_replaces_the_first_match_or_appends(manager):
    manager.set_node_list([make_node("a", "1"), make_node("x", "2"), make_node("b", "3"), make_node("x", "4")])
    manager.set_node(make_node("x", "5"))
    manager.set_node(make_node("new", "6"))
    listed = sorted((n.name, n.instance_id) for n in manager.get_node_list())
    assert listed == [("1", "a"), ("3", "b"), ("4", "x"), ("5", "x"), ("6", "new")]
    assert manager.find_node_by_instance_id("x").name == "5"
    assert manager.find_node_by_instance_id("new").name == "6"


def test_lookups(manager):
    manager.set_node_list([make_node("a", ready=False), make_node("b", ready=True), make_node("c", ready=True)])
    assert manager.find_node_by_uuid("nope") is None and manager.find_node_by_instance_id("nope") is None
    manager.change_node_state("b", NodeState.STOPPED, ready=True)
    assert manager.get_ready_node_next_in_line().instance_id == "b"  # readiness alone decides
    for bad in (1, None):
        with pytest.raises(TypeError, match="instance_id"):
            manager.find_node_by_instance_id(bad)
    with pytest.raises(TypeError, match="uuid"):
        manager.find_node_by_uuid(b"u-a")


def test_change_node_state_clears_ready(manager):
    manager.set_node_list([make_node("a", ready=True), make_node("b", ready=False)])
    manager.change_node_state("a", NodeState.SHUTTING_DOWN)
    manager.change_node_state("unknown", NodeState.FAILED)
    a = manager.find_node_by_instance_id("a")
    assert (a.state, a.ready) == (NodeState.SHUTTING_DOWN, False)
    assert manager.get_ready_node_next_in_line() is None
    assert manager.find_node_by_instance_id("b").state == NodeState.RUNNING


@pytest.mark.parametrize("bad_call, param", [
    (lambda m: m.get_node_list(1), "service_type"),
    (lambda m: m.set_node_list((make_node("a"),)), "node_list"),
    (lambda m: m.change_node_state(None, NodeState.RUNNING), "instance_id"),
])
def test_wrong_argument_types_are_refused_before_the_lock(manager, hold, bad_call, param):
    hold(manager._NodeManager__node_list_lock)
    with pytest.raises(TypeError, match=param):
        bad_call(manager)


@pytest.mark.parametrize("call", [
    lambda m: m.get_node_list(),
    lambda m: m.set_node_list([]),
    lambda m: m.set_node(make_node("z")),
    lambda m: m.find_node_by_instance_id("a"),
    lambda m: m.find_node_by_uuid("u-a"),
    lambda m: m.get_ready_node_next_in_line(),
    lambda m: m.change_node_state("a", NodeState.FAILED),
])
def test_a_held_list_lock_times_out(manager, hold, call):
    manager.set_node_list([make_node("a", ready=True)])
    hold(manager._NodeManager__node_list_lock)
    with pytest.raises(TimeoutError) as info:
        call(manager)
    assert str(info.value) == ""
    stored = manager._NodeManager__node_list
    assert [(n.instance_id, n.state, n.ready) for n in stored] == [("a", NodeState.RUNNING, True)]


def test_copy_failure_leaves_the_list(manager):
    class Uncopyable:
        instance_id = "bad"

        def __deepcopy__(self, memo):
            raise RuntimeError("no copies")

    manager.set_node_list([make_node("a")])
    for call in (lambda: manager.set_node_list([make_node("b"), Uncopyable()]), lambda: manager.set_node(Uncopyable())):
        with pytest.raises(RuntimeError, match="no copies"):
            call()
    assert [n.instance_id for n in manager.get_node_list()] == ["a"]
    manager.set_node(make_node("c"))  # the lock was released
