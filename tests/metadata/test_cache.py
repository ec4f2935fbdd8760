import pytest


@pytest.fixture
def cache(lk, clock):
    return lk._MetadataCache(60, 2)


def test_entry_lives_until_ttl(cache, clock):
    cache.set("a", "A")
    clock.t += 59.999
    assert cache.get("a") == "A"
    clock.t += 0.001
    assert cache.get("a") is None
    assert "a" not in cache._cache  # the read at expiry removed it


@pytest.mark.parametrize(
    "steps, kept",
    [
        (["set a", "set b", "set c"], ["b", "c"]),
        (["set a", "set b", "set a", "set c"], ["b", "c"]),  # re-storing keeps its place
        (["set a", "set b", "get a", "set c"], ["b", "c"]),  # a read is no use
        (["set a", "tick", "set b", "set c"], ["b", "c"]),  # a expired: first stored anyway
        (["set b", "tick", "set a", "set c"], ["a", "c"]),  # b expired, a valid: b goes
    ],
)
def test_fifo_eviction(cache, clock, steps, kept):
    for step in steps:
        op, _, key = step.partition(" ")
        if op == "tick":
            clock.t += 30
        elif op == "set":
            cache.set(key, key.upper())
        else:
            cache.get(key)
    assert list(cache._cache) == kept


def test_expired_entry_stays_until_read_or_evicted(cache, clock):
    cache.set("a", 1)
    cache.set("b", 2)
    clock.t += 61
    assert list(cache._cache) == ["a", "b"]
    cache.set("c", 3)
    assert list(cache._cache) == ["b", "c"]


@pytest.mark.parametrize("value", [0, "", [], False])
def test_falsy_values_are_cached(cache, value):
    cache.set("k", value)
    assert cache.get("k") is value


def test_none_reads_as_miss(cache):
    cache.set("k", None)
    assert cache.get("k") is None


@pytest.mark.parametrize("ttl, size", [(0, 10), (-1, 10), (60, 0), (60, -5)])
def test_off_at_or_below_zero(lk, clock, ttl, size):
    c = lk._MetadataCache(ttl, size)
    c.set("a", 1)
    assert c.get("a") is None and c._cache == {}
    c.configure(10, 5)
    c.set("a", 1)
    assert c.get("a") == 1


def test_configure_empties_and_sets_limits(cache):
    cache.set("a", 1)
    cache.set("b", 2)
    cache.configure(ttl_seconds=10, max_size=5)
    assert (cache.ttl, cache.max_size, cache._cache) == (10, 5, {})


def test_huge_limits_mean_no_limit(lk, clock):
    c = lk._MetadataCache(10**30, 10**30)
    c.set("a", 1)
    clock.t += 1e9
    assert c.get("a") == 1


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda lk, c: lk._MetadataCache(60.0, 1000), "ttl_seconds"),
        (lambda lk, c: lk._MetadataCache(60, True), "max_size"),
        (lambda lk, c: c.configure(True, 5), "ttl_seconds"),
        (lambda lk, c: c.get(5), "key"),
        (lambda lk, c: c.set(None, "x"), "key"),
        (lambda lk, c: c.set(type("S", (str,), {})("k"), "x"), "key"),
    ],
)
def test_type_errors(lk, cache, call, param):
    cache.set("a", 1)
    with pytest.raises(TypeError, match=param):
        call(lk, cache)
    assert (cache.ttl, cache.max_size, list(cache._cache)) == (60, 2, ["a"])
