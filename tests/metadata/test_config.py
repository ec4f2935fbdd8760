import json

import pytest

LOAD = (
    "import korvantacore.lineage_kit as lk\n"
    "print(repr(lk._MetadataHelper.catalog_service_map))\n"
    "h = lk._MetadataHelper\n"
    "print(repr((h.host, h.token, h.timeout, h.client, lk.metadata.initialized)))\n"
)


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "{}"),
        ("", "{}"),
        ("{}", "{}"),
        ('{"sales": "pg", "hr": "mysql"}', "{'sales': 'pg', 'hr': 'mysql'}"),
    ],
)
def test_catalog_map_at_load(run_py, value, expected):
    r = run_py(LOAD, env={"KVT_OM_CATALOG_SERVICE_MAP": value, "KVT_OM_HOST": "http://om", "KVT_OM_AUTH_TOKEN": "t"})
    assert r.rc == 0, r.err
    assert r.out.splitlines() == [expected, "('http://om', 't', 5.0, None, False)"]


@pytest.mark.parametrize(
    "value, message",
    [
        ('{"sales": 5}', "ValueError: Failed to parse os env KVT_OM_CATALOG_SERVICE_MAP. Invalid dict format: "
                         "keys and values must be strings"),
        ('["sales"]', "ValueError: Failed to parse os env KVT_OM_CATALOG_SERVICE_MAP. Invalid dict format"),
        ("sales=pg", "ValueError: Failed to parse os env var KVT_OM_CATALOG_SERVICE_MAP: Expecting value: line 1"),
    ],
)
def test_bad_catalog_map_fails_the_import(run_py, value, message):
    r = run_py(LOAD, env={"KVT_OM_CATALOG_SERVICE_MAP": value})
    assert r.rc != 0 and message in r.err


def test_unset_host_and_token_are_none(run_py):
    r = run_py(LOAD, env={"KVT_OM_HOST": None, "KVT_OM_AUTH_TOKEN": ""})
    assert r.out.splitlines()[1] == "(None, '', 5.0, None, False)"


@pytest.fixture
def configured(lk):
    h = lk._MetadataHelper
    saved = (h.host, h.token, h.catalog_service_map, h.timeout)
    mapping = {"sales": "pg"}
    lk.metadata.initialize(host="http://a", token="tok", catalog_service_map=mapping, timeout=2.5,
                           table_cache_ttl_seconds=30, table_cache_max_size=7)
    h._table_cache.set("x", 1)
    h._user_cache.set("y", 2)
    h.client = object()
    yield h, mapping
    h.client = None
    lk.metadata.initialize()
    h.host, h.token, h.catalog_service_map, h.timeout = saved
    lk.metadata.initialized = False


def test_initialize_without_arguments_keeps_settings_and_resets(lk, configured):
    h, mapping = configured
    lk.metadata.initialize(host="", token=None, catalog_service_map={})
    assert (h.host, h.token, h.catalog_service_map, h.timeout, h.client) == ("http://a", "tok", mapping, 5.0, None)
    for cache in (h._table_cache, h._user_cache):
        assert (cache.ttl, cache.max_size, cache._cache) == (60, 1000, {})
    assert lk.metadata.initialized is True


def test_initialize_sets_values(lk, configured):
    h, _ = configured
    new_map = {"hr": "mysql"}
    lk.metadata.initialize("http://b", "tok2", new_map, 3, 0, 10, 5, 6)
    assert (h.host, h.token, h.timeout) == ("http://b", "tok2", 3.0)
    assert type(h.timeout) is float
    assert h.catalog_service_map is new_map  # the caller's own dict
    h._table_cache.set("a", 1)
    assert h._table_cache.get("a") is None  # ttl 0: off
    assert (h._user_cache.ttl, h._user_cache.max_size) == (5, 6)


@pytest.mark.parametrize(
    "kwargs, param",
    [
        ({"timeout": "3"}, "timeout"),
        ({"timeout": True}, "timeout"),
        ({"timeout": None}, "timeout"),
        ({"host": 5}, "host"),
        ({"token": b"x"}, "token"),
        ({"catalog_service_map": [("a", "b")]}, "catalog_service_map"),
        ({"table_cache_max_size": True}, "table_cache_max_size"),
        ({"user_cache_ttl_seconds": 1.0}, "user_cache_ttl_seconds"),
    ],
)
def test_initialize_type_errors_change_nothing(lk, configured, kwargs, param):
    h, mapping = configured
    client = h.client
    with pytest.raises(TypeError, match=param):
        lk.metadata.initialize(**kwargs)
    assert (h.host, h.timeout, h.client, h.catalog_service_map) == ("http://a", 2.5, client, mapping)
    assert h._table_cache.get("x") == 1


def test_configure_cache_touches_one_cache(lk, configured):
    h, _ = configured
    lk.metadata.configure_cache("user", 10, 5)
    assert (h._user_cache.ttl, h._user_cache.max_size, h._user_cache._cache) == (10, 5, {})
    assert h._table_cache.get("x") == 1


@pytest.mark.parametrize("target", ["Table", "tables", ""])
def test_configure_cache_unknown_target(lk, configured, target):
    with pytest.raises(ValueError, match=r"^Cache target must be 'table' or 'user'\.$"):
        lk.metadata.configure_cache(target, 10, 5)


def test_facade(lk):
    with pytest.raises(TypeError, match=r"^metadata cannot be instantiated\.$"):
        lk.metadata()

    class Mine(lk.metadata):
        pass

    with pytest.raises(TypeError, match=r"^Mine cannot be instantiated\.$"):
        Mine()
    assert lk.metadata.get_table_async.__self__ is lk._MetadataHelper
    assert lk.metadata.get_user_async.__func__ is lk._MetadataHelper.get_user_async.__func__
    assert issubclass(lk.ConfigurationError, lk.MetadataError) and lk.metadata.logger.name == "korvanta.core.metadata"
