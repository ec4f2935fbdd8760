"""The node registry: one node manager per region key, forwarding, termination, stateless mode."""
import threading

import pytest

from korvantacore.base_terms import OPResult
from korvantacore.cluster_types import K8sConfig
from korvantacore.fleet_model import CloudRegion, K8sRegion, LocalRegion, NodeState
from korvantacore.fleet_node import CloudManager, K8sNodeManager, cloud_manager_glbl

from node_support import EMAIL, WORKERS


def k8s_region(email="a@b.c", host="http://127.0.0.1:9"):
    return K8sRegion(k8s_config=K8sConfig(host_url=host, email=email))


class Recorder:
    """A node manager that records the calls forwarded to it."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return OPResult(success=True) if name in ("terminate_node", "refresh_node_list") else ([], None)

        return record


def test_global_registry():
    assert type(cloud_manager_glbl) is CloudManager
    fields = vars(CloudManager())
    assert list(fields) == ["_node_manager_hashset", "_node_manager_hashset_lock", "socket_caller_pool",
                            "socket_caller_pool_lock"]
    assert fields["_node_manager_hashset"] == {} and fields["socket_caller_pool"] == []
    assert type(fields["socket_caller_pool_lock"]) is type(threading.Lock())


def test_one_node_manager_per_region_key(registry):
    first = registry.get_node_manager(k8s_region())
    assert type(first) is K8sNodeManager
    assert registry.get_node_manager(k8s_region()) is first
    other = registry.get_node_manager(k8s_region(email="b@b.c"))
    assert other is not first
    assert registry._node_manager_hashset == {k8s_region().hash_key: first, k8s_region("b@b.c").hash_key: other}


@pytest.mark.parametrize("region, error, message", [
    (LocalRegion(), NotImplementedError, "Korvanta AI Region local is not supported"),
    (CloudRegion("k8s", "eu", "Europe", "EU"), AssertionError, ""),
])
def test_regions_without_node_manager(registry, region, error, message):
    with pytest.raises(error) as info:
        registry.get_node_list(region)
    assert str(info.value) == message and registry._node_manager_hashset == {}


@pytest.mark.parametrize("call", [
    lambda r: r.find_node_by_instance_id("i-1", None),
    lambda r: r.get_ready_node_next_in_line(None),
])
def test_operations_that_need_a_region(registry, call):
    with pytest.raises(AssertionError):
        call(registry)
    assert registry._node_manager_hashset == {}


def test_forwarded_defaults(registry):
    region = k8s_region()
    recorder = Recorder()
    registry._cache_node_manager(region, recorder)
    registry.refresh_node_list(region)
    registry.get_node_list(region)
    registry.list_current_instance_templates(region)
    registry.list_instances(region)
    registry.list_instance_types(region)
    registry.launch_node(region, "size", "config")
    registry.terminate_node(region, "i-1", "why", "more", force=True)
    assert recorder.calls == [
        ("refresh_node_list", ("cloud_worker",), {}),
        ("get_node_list", (None,), {}),
        ("list_instance_templates", (None,), {}),
        ("list_instances", (), {}),
        ("list_instance_types", (), {}),
        ("launch_node", (), {"instance_type_def": "size", "instance_config": "config", "auto_shut_down_minutes": None,
                             "service_type": "cloud_worker", "network_protocol": None, "additional_params": None}),
        ("terminate_node", (), {"instance_id": "i-1", "stop_reason": "why"}),
        ("change_node_state", ("i-1", NodeState.SHUTTING_DOWN), {}),
    ]


@pytest.mark.parametrize("call, param", [
    (lambda r, g: r.launch_node(g, "size", "config", service_type=None), "service_type"),
    (lambda r, g: r.launch_node(g, "size", "config", auto_shut_down_minutes="5"), "auto_shut_down_minutes"),
    (lambda r, g: r.launch_node(g, "size", "config", network_protocol=1), "network_protocol"),
    (lambda r, g: r.get_node_list(g, 1), "service_type"),
    (lambda r, g: r.terminate_node(g, 1), "instance_id"),
    (lambda r, g: r.terminate_node(g, "i-1", stop_reason=1), "stop_reason"),
    (lambda r, g: r.find_node_by_uuid(None, g), "uuid"),
])
def test_argument_types(registry, call, param):
    recorder = Recorder()
    region = k8s_region()
    registry._cache_node_manager(region, recorder)
    with pytest.raises(TypeError, match=param):
        call(registry, region)
    assert recorder.calls == []


def test_terminate_marks_the_node_shutting_down(registry, region, api, console, worker):
    kept, ended = api.add_pod(EMAIL, state="RUNNING"), api.add_pod(EMAIL, state="RUNNING")
    registry.refresh_node_list(region)
    assert registry.find_node_by_instance_id(ended["instance_id"], region).ready

    result = registry.terminate_node(region, ended["instance_id"], "done", "extra", force=True)
    assert result.success
    node = registry.find_node_by_instance_id(ended["instance_id"], region)
    assert (node.state, node.ready) == (NodeState.SHUTTING_DOWN, False)

    console.inject("DELETE", f"{WORKERS}{kept['instance_id']}/", 500, {"msg": "busy"})
    result = registry.terminate_node(region, kept["instance_id"])
    assert result.error and result.msg.startswith("Could not terminate Worker.")
    node = registry.find_node_by_instance_id(kept["instance_id"], region)
    assert (node.state, node.ready) == (NodeState.RUNNING, True)


def test_stateless_mode_keeps_no_node_list(registry, region, api, worker, monkeypatch):
    from korvantacore.base_runtime import base_runtime_glbl

    api.add_pod(EMAIL, state="RUNNING")
    monkeypatch.setattr(base_runtime_glbl, "is_stateless", True)
    assert registry.refresh_node_list(region).success
    assert registry.get_node_list(region) == []
    assert registry.get_node_manager(region) is not registry.get_node_manager(region)


def test_held_mapping_lock_times_out(registry, hold):
    registry.get_node_manager(k8s_region())
    hold(registry._node_manager_hashset_lock)
    for region in (k8s_region(), k8s_region(email="new@b.c")):
        with pytest.raises(TimeoutError) as info:
            registry.get_node_manager(region)
        assert str(info.value) == ""
    assert len(registry._node_manager_hashset) == 1


def test_first_use_from_two_threads_shares_one_manager(registry):
    region = k8s_region()
    start = threading.Barrier(2)
    got = []

    def use():
        start.wait(5)
        got.append(registry.get_node_manager(region))

    threads = [threading.Thread(target=use) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert got[0] is got[1] is registry._node_manager_hashset[region.hash_key]
