"""The registry's pool of idle socket clients: add, take oldest first per node, flush."""
import types

import pytest


def client(uuid, process_id):
    return types.SimpleNamespace(node=types.SimpleNamespace(uuid=uuid), process_id=process_id)


def pool_ids(registry):
    return [(c.node.uuid, c.process_id) for c in registry.socket_caller_pool]


def test_take_oldest_first_per_node(registry):
    assert registry.get_from_socket_caller_pool("a") is None and registry.socket_caller_pool == []
    a1, b1, a2 = client("a", 1), client("b", 2), client("a", 3)
    for c in (a1, b1, a2, a1):
        registry.add_to_socket_caller_pool(c)
    assert registry.get_from_socket_caller_pool("x") is None
    assert pool_ids(registry) == [("a", 1), ("b", 2), ("a", 3), ("a", 1)]
    assert registry.get_from_socket_caller_pool("a") is a1
    assert pool_ids(registry) == [("b", 2), ("a", 3), ("a", 1)]
    assert registry.get_from_socket_caller_pool("a") is a2
    assert registry.get_from_socket_caller_pool("a") is a1  # added twice, taken twice
    assert registry.get_from_socket_caller_pool("a") is None
    assert pool_ids(registry) == [("b", 2)]


@pytest.mark.parametrize("node_uuid, flush_all, returned, left", [
    ("a", False, [1, 3], [("b", 2)]),
    ("x", False, [], [("a", 1), ("b", 2), ("a", 3)]),
    ("a", True, [], []),
    (None, True, [], []),
])
def test_flush(registry, node_uuid, flush_all, returned, left):
    for c in (client("a", 1), client("b", 2), client("a", 3)):
        registry.add_to_socket_caller_pool(c)
    assert registry.flush_socket_caller_pool(node_uuid, flush_all=flush_all) == returned
    assert pool_ids(registry) == left


def test_flush_needs_a_node_or_all(registry):
    registry.add_to_socket_caller_pool(client("a", 1))
    with pytest.raises(AssertionError, match="^If no node_uuid is provided flush_all=True must be explicitly set$"):
        registry.flush_socket_caller_pool(None)
    assert registry.flush_socket_caller_pool("a") == [1] and registry.socket_caller_pool == []


def test_a_broken_client_leaves_the_pool(registry):
    registry.add_to_socket_caller_pool(client("a", 1))
    registry.add_to_socket_caller_pool(types.SimpleNamespace(node=None, process_id=2))
    for call in (lambda: registry.get_from_socket_caller_pool("b"), lambda: registry.flush_socket_caller_pool("b")):
        with pytest.raises(AttributeError):
            call()
        assert len(registry.socket_caller_pool) == 2
    assert registry.get_from_socket_caller_pool("a").process_id == 1  # the lock was released


@pytest.mark.parametrize("call", [
    lambda r: r.add_to_socket_caller_pool(client("b", 9)),
    lambda r: r.get_from_socket_caller_pool("a"),
    lambda r: r.flush_socket_caller_pool("a"),
    lambda r: r.flush_socket_caller_pool(None, flush_all=True),
])
def test_a_held_pool_lock_times_out(registry, hold, call):
    registry.add_to_socket_caller_pool(client("a", 1))
    hold(registry.socket_caller_pool_lock)
    with pytest.raises(TimeoutError) as info:
        call(registry)
    assert str(info.value) == "" and pool_ids(registry) == [("a", 1)]
