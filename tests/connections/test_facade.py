"""The `connections` facade and ConnectionsHelper: the very types and functions
they offer, the current region asked at each call, arguments checked first."""
import pytest

import korvantacore
import korvantacore.wire_base as wire_base
from korvantacore.source_link import Connection, ConnectionsHelper, S3Uploader, connections
from korvantacore.wire_base import S3ConnConf

EMAIL = "ann@example.com"
from fakes.console_api import API

CONNS = API + "conn/connection/"
TYPES = ["UploadS3Conf", "ConnConfFactory", "ConnConf", "S3ConnConf", "SqLiteConnConf", "MYSQLConnConf",
         "PostgreSQLConnConf", "RedshiftConnConf", "SnowflakeConnConf", "MSSQLConnConf", "OracleConnConf",
         "HiveConnConf", "ClouderaConnConf", "AthenaConnConf", "ElasticSearchConnConf", "OpenSearchConnConf",
         "TrinoConnConf", "DremioConnConf", "HanaConnConf", "TeradataConnConf", "Db2ConnConf", "DynamoDBConnConf",
         "CockroachDBConnConf", "CustomDBConnConf"]


class Current:
    """The entry module's current_region(): the region given, each call counted."""

    def __init__(self, region):
        self.region, self.calls = region, 0

    def __call__(self):
        self.calls += 1
        if isinstance(self.region, BaseException):
            raise self.region
        return self.region


@pytest.fixture
def current(monkeypatch):
    def use(region):
        c = Current(region)
        monkeypatch.setattr(korvantacore, "current_region", c)
        return c

    return use


@pytest.fixture
def region(console, api):
    """A Region logged in on the fake console."""
    from korvantacore.site_control import Region

    return Region(console.url, EMAIL, "ann", console.issue_token("refresh", EMAIL), console.issue_token("access", EMAIL))


def test_aliases_and_operations_are_the_very_objects():
    members = [n for n in vars(connections) if not n.startswith("__")]
    assert members == TYPES + ["upload_to_s3", "get_all", "get", "create", "update"]
    for name in TYPES:
        assert getattr(connections, name) is getattr(wire_base, name)
    for name in ("get_all", "get", "create", "update"):
        assert getattr(connections, name) is getattr(ConnectionsHelper, name)
    assert connections.upload_to_s3 is S3Uploader.upload
    assert korvantacore.connections is connections
    conf = connections.S3ConnConf(bucket="b")
    assert isinstance(conf, S3ConnConf) and isinstance(conf, connections.ConnConf)
    assert [t for t in TYPES[3:] if not issubclass(getattr(connections, t), connections.ConnConf)] == []


def test_listing_and_lookups_through_the_current_region(region, services, current):
    for name, uuid in [("Lake", "u-1"), ("lake", "u-2"), ("river", "u-3")]:
        services.add_connection(EMAIL, name, uuid=uuid, tree_path="team")
    calls = current(region)
    listed = connections.get_all()
    assert listed is ConnectionsHelper.get_all() is region.connection_list
    assert [(type(c), c.name) for c in listed] == [(Connection, "team/Lake"), (Connection, "team/lake"),
                                                   (Connection, "team/river")]
    assert connections.get("U-3").name == "team/river"
    assert connections.get("nothing") is None
    with pytest.raises(NameError, match="^2 connections have the same name 'team/lake'"):
        connections.get("TEAM/LAKE")
    assert connections.get("u-2").uuid == "u-2"
    assert calls.calls == 6


def test_create_and_update_on_the_console(region, services, console, current):
    current(region)
    cached = connections.get_all()
    uuid = connections.create("sales", S3ConnConf(bucket="s"), "team", False)
    assert services.connections[uuid]["tree_path"] == "team" and services.connections[uuid]["can_write"] is False
    assert connections.get_all() is cached and cached == []  # the region's list is left as it was

    connections.update(uuid, "sales2", S3ConnConf(bucket="t"))  # tree path and write flag back to the defaults
    form = console.last("PUT", f"{CONNS}{uuid}/").form_dict
    assert (form["name"], form["can_write"], "tree_path" in form) == ("sales2", "True", False)
    assert services.connections[uuid]["conn_conf"]["bucket"] == "t"


class Recorder:
    """A region that records the keyword arguments of its connection operations."""

    def __init__(self):
        self.calls = []

    def create_connection(self, *, name, conn_conf, tree_path, can_write):
        self.calls.append(("create", name, conn_conf, tree_path, can_write))
        return "new-uuid"

    def update_connection(self, *, conn_uuid, name, conn_conf, tree_path, can_write):
        self.calls.append(("update", conn_uuid, name, conn_conf, tree_path, can_write))


def test_keywords_and_defaults_reach_the_region(current):
    r = Recorder()
    current(r)
    assert connections.create("a", "conf") == "new-uuid"
    assert connections.update("u", "a", "conf") is None
    connections.update(conn_uuid="u", name="b", conn_conf="c", tree_path="t/p", can_write=False)
    assert r.calls == [("create", "a", "conf", None, True), ("update", "u", "a", "conf", None, True),
                       ("update", "u", "b", "c", "t/p", False)]


def test_each_call_asks_for_the_current_region_anew(current, monkeypatch):
    first, second = Recorder(), Recorder()
    current(first)
    connections.create("a", "conf")
    current(second)
    connections.create("b", "conf")
    assert [c[1] for c in first.calls] == ["a"] and [c[1] for c in second.calls] == ["b"]


@pytest.mark.parametrize("call, param", [
    (lambda: connections.get(None), "uuid_or_name"),
    (lambda: connections.get(b"x"), "uuid_or_name"),
    (lambda: connections.create(None, S3ConnConf()), "name"),
    (lambda: connections.create("n", S3ConnConf(), 5), "tree_path"),
    (lambda: connections.update(1, "n", S3ConnConf()), "conn_uuid"),
    (lambda: connections.update("u", None, S3ConnConf()), "name"),
])
def test_text_arguments_are_refused_before_the_region_is_asked(current, call, param):
    calls = current(Recorder())
    with pytest.raises(TypeError, match=param):
        call()
    assert calls.calls == 0


@pytest.mark.parametrize("call", [lambda: connections.create("a"), lambda: connections.get("a", "b"),
                                  lambda: connections.update("u", "n", "c", None, True, 1),
                                  lambda: connections.get(uuid="x")])
def test_wrong_argument_counts_name_the_operation(current, call):
    calls = current(Recorder())
    with pytest.raises(TypeError):
        call()
    assert calls.calls == 0


def test_failures_of_the_current_region_reach_the_caller(current):
    current(ConnectionError("Not logged in"))
    with pytest.raises(ConnectionError, match="^Not logged in$"):
        connections.get_all()


def test_entry_module_reaches_the_region_session_only_when_called(run_py):
    ran = run_py(
        "import sys, korvantacore\n"
        "print('korvantacore.site_control' in sys.modules, 'korvantacore.source_link' in sys.modules)\n"
        "from korvantacore.site_control import regions\n"
        "regions.current_region = staticmethod(lambda: 'the region')\n"
        "print(korvantacore.current_region())\n"
        "korvantacore.connections\n"
        "print('korvantacore.source_link' in sys.modules)\n")
    assert ran.rc == 0, ran.err
    assert ran.out.split("\n")[:3] == ["False False", "the region", "True"]
