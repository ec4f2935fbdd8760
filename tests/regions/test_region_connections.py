"""Region connections: the cached list sorted by name, lookups by uuid or name, creation and update."""
import pytest
import requests

EMAIL, OTHER_EMAIL = "ann@example.com", "bob@example.com"
from fakes.console_api import API

CONNS = API + "conn/connection/"


@pytest.fixture
def services(api):
    return api.services


def s3_conf(**fields):
    from korvantacore.wire_base import S3ConnConf

    return S3ConnConf(bucket="sales", **fields)


def names(connections):
    return [c.name for c in connections]


def test_first_read_sorts_by_lower_case_name_keeping_the_console_order_of_equals(region, services, console, clock):
    for name in ["b", "Same", "A", "same", "c"]:
        services.add_connection(EMAIL, name, conn_conf={"bucket": name})
    first = region.connection_list
    assert names(first) == ["A", "b", "c", "Same", "same"]
    assert type(first).__name__ == "KvtList" and first.read_only is True
    clock.advance(30)
    second = region.connection_list
    assert second is first and console.count("GET", CONNS) == 1


@pytest.mark.parametrize("age, requests", [(29.9, 1), (30, 1), (30.001, 2)])
def test_reload_age(region, services, console, clock, age, requests):
    region.connection_list
    clock.advance(age)
    region.connection_list
    assert console.count("GET", CONNS) == requests


def test_failed_reloads_keep_the_list(region, services, console, clock, logs):
    services.add_connection(EMAIL, "kept")
    kept = region.connection_list
    region_lines = len([r for r in logs.records if r.name == "korvanta.core.region"])
    clock.advance(31)
    console.inject("GET", CONNS, 500, {"msg": "down"})
    assert region.connection_list is kept and names(kept) == ["kept"]
    # the console client logged the failure; the region adds no line of its own but its debug line
    own = [r.getMessage() for r in logs.records if r.name == "korvanta.core.region"][region_lines:]
    assert own == ["Reloading connections..."]

    clock.advance(31)
    console.inject("GET", CONNS, close=True)
    with pytest.raises(requests.ConnectionError):
        region.connection_list
    assert region.connection_list is kept  # stamped before the request: no new request, no error
    assert console.count("GET", CONNS) == 3


def test_lookup_by_uuid_or_name(region, services, console):
    services.add_connection(EMAIL, "abc", uuid="u-1")
    later = services.add_connection(EMAIL, "zed", uuid="ABC")
    services.add_connection(OTHER_EMAIL, "lake", tree_path="team/raw", shared=True, uuid="u-3")
    # a uuid match wins over a name match seen before it in name order
    assert region.get_connection("abc").uuid == later["uuid"]
    assert region.get_connection("U-1").name == "abc"
    assert region.get_connection("team/raw/lake").uuid == "u-3"
    assert region.get_connection("lake") is None


def test_duplicate_names(region, services):
    services.add_connection(EMAIL, "Lake", uuid="u-1")
    services.add_connection(EMAIL, "lake", uuid="u-2")
    with pytest.raises(NameError) as e:
        region.get_connection("LAKE")
    assert str(e.value) == ("2 connections have the same name 'lake'. Please rename connections to avoid duplicates, "
                            "or get the connection using the uuid instead of name.")
    assert region.get_connection("u-2").name == "lake"


@pytest.mark.parametrize("age, requests, found", [(3, 1, False), (3.5, 2, True)])
def test_a_miss_reloads_only_a_list_older_than_three_seconds(region, services, console, clock, age, requests, found):
    region.connection_list
    services.add_connection(OTHER_EMAIL, "new", shared=True)  # made by another client after the load
    clock.advance(age)
    got = region.get_connection("new")
    assert console.count("GET", CONNS) == requests
    assert (got is not None) is found


def test_a_miss_on_a_never_loaded_list_loads_it_once(region, console):
    assert region.get_connection("nothing") is None
    assert console.count("GET", CONNS) == 1


def test_create_and_update(region, services, console, logs):
    region.connection_list
    uuid = region.create_connection("lake", s3_conf(), tree_path="raw", can_write=False)
    assert uuid in services.connections and services.connections[uuid]["can_write"] is False
    assert region.connection_list == [] and console.count("GET", CONNS) == 1  # the cache is left alone
    assert f"Created new connection with uuid: {uuid}" in logs.messages("INFO")

    assert region.update_connection(uuid, "lake2", s3_conf(), tree_path="raw") is None
    assert services.connections[uuid]["name"] == "lake2"
    assert f"Updated connection with uuid: {uuid}" in logs.messages("INFO")
    assert f"Updating connection with uuid: {uuid}" in logs.messages("DEBUG")


def test_console_refusals(region, services, console):
    console.inject("POST", CONNS, 400, {"msg": "bad", "details": "no bucket"})
    with pytest.raises(ConnectionError) as e:
        region.create_connection("lake", s3_conf())
    assert str(e.value).startswith("Could not create new connection: Could not create connection")
    assert str(e.value).endswith("\nDetails: no bucket")

    other = services.add_connection(OTHER_EMAIL, "theirs", shared=True)
    with pytest.raises(ConnectionError, match="^Could not update connection: Could not update connection"):
        region.update_connection(other["uuid"], "mine", s3_conf())


def test_create_without_uuid_in_the_reply(region, console):
    console.inject("POST", CONNS, 201, {})
    with pytest.raises(AssertionError):
        region.create_connection("lake", s3_conf())


@pytest.mark.parametrize("call, param", [
    (lambda r: r.get_connection(None), "uuid_or_name"),
    (lambda r: r.create_connection(1, s3_conf()), "name"),
    (lambda r: r.create_connection("x", s3_conf(), tree_path=b"t"), "tree_path"),
    (lambda r: r.update_connection(None, "x", s3_conf()), "conn_uuid"),
])
def test_argument_types(region, console, call, param):
    with pytest.raises(TypeError, match=param):
        call(region)
    assert console.requests == []
