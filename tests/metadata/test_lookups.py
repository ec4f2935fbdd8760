import asyncio
import logging
import socket

import pytest


FQN = "pg.sales.public.orders"
TABLE = {"name": "orders", "fullyQualifiedName": FQN, "columns": [{"name": "stale"}]}
run = asyncio.run
TABLE_PATH = "/api/v1/tables/name/pg.sales.public.orders?fields=tags,certification"
COLUMNS_PATH = "/api/v1/tables/name/pg.sales.public.orders/columns?fields=tags"


@pytest.fixture
def orders(om):
    om.tables[FQN] = dict(TABLE)
    om.columns[FQN] = [{"name": "id"}, {"name": "total"}]
    return om


def test_table_with_catalog_map(lk, orders, caplog):
    caplog.set_level(logging.DEBUG, "korvanta.core.metadata")
    meta = run(lk.metadata.get_table_async("sales.public.orders"))
    assert isinstance(meta, lk.TableMeta)
    assert meta.columns == [{"name": "id"}, {"name": "total"}]
    assert sorted(p for _, p, _ in orders.requests) == sorted([TABLE_PATH, COLUMNS_PATH])
    assert all(h["Authorization"] == "Bearer om-secret" for _, _, h in orders.requests)
    # three dots: the same cache entry, no request
    assert run(lk.metadata.get_table_async(FQN)) is meta
    assert len(orders.requests) == 2
    assert caplog.messages == [
        "Getting table metadata of 'sales.public.orders'. ",
        f"Retrieved table metadata for '{FQN}'",
        f"Getting table metadata of '{FQN}'. ",
        f"Using cached table meta for '{FQN}'",
    ]


def test_without_columns_keeps_the_table_reply(lk, orders, caplog):
    caplog.set_level(logging.DEBUG, "korvanta.core.metadata")
    meta = run(lk.metadata.get_table_async(FQN, get_column_meta=0))
    assert meta.columns == [{"name": "stale"}]
    assert [r for r, _, _ in orders.requests] == ["table"]
    assert caplog.messages[0] == f"Getting table metadata of '{FQN}'. Not loading columns"


def test_columns_reply_without_data(lk, orders):
    orders.columns[FQN] = None
    assert run(lk.metadata.get_table_async(FQN)).columns == []


def test_four_dots_used_unchanged_without_map(lk, om):
    lk._MetadataHelper.catalog_service_map = {}
    om.tables["svc.a.b.c.d"] = {"name": "d"}
    om.columns["svc.a.b.c.d"] = []
    assert run(lk.metadata.get_table_async("svc.a.b.c.d")).name == "d"


@pytest.mark.parametrize(
    "name, mapping, error, text",
    [
        ("orders", {"sales": "pg"}, ValueError, "Invalid table name format: 'orders'. Must be"),
        ("public.orders", {"sales": "pg"}, ValueError, "Invalid table name format: 'public.orders'"),
        ("sales.public.orders", {"hr": "x"}, "ConfigurationError", "Catalog 'sales' is not mapped"),
        ("sales.public.orders", {"sales": ""}, "ConfigurationError", "KVT_OM_CATALOG_SERVICE_MAP"),
    ],
)
def test_name_errors_send_nothing(lk, om, name, mapping, error, text):
    lk._MetadataHelper.catalog_service_map = mapping
    error = getattr(lk, error) if isinstance(error, str) else error
    with pytest.raises(error, match=text.replace(".", r"\.").replace("(", r"\(")):
        run(lk.metadata.get_table_async(name))
    assert om.requests == [] and lk._MetadataHelper.client is None


@pytest.mark.parametrize("call", [lambda m: m.get_user_async(None), lambda m: m.get_table_async(42),
                                  lambda m: m.get_table_async(table_name=b"a.b.c")])
def test_argument_types_checked_at_the_call(lk, call):
    with pytest.raises(TypeError):
        call(lk.metadata)


def test_requests_overlap(lk, orders):
    # A busy machine may take seconds to open the second connection: the
    # client waits longer than the server holds the first answer.
    lk.metadata.initialize(host=orders.url, token=orders.token, catalog_service_map={"sales": "pg"}, timeout=60)
    orders.meet = 2
    meta = run(lk.metadata.get_table_async(FQN))
    assert orders.most_in_flight == 2 and meta.columns == [{"name": "id"}, {"name": "total"}]


def test_user_lookup_and_cache_without_client(lk, om):
    om.users["bob"] = {"name": "bob", "email": "bob@x.org"}
    user = run(lk.metadata.get_user_async("bob"))
    assert isinstance(user, lk.UserMeta) and user.email == "bob@x.org"
    assert om.requests[0][1] == "/api/v1/users/name/bob?fields=teams,roles,inheritedRoles,personas,defaultPersona,domains"
    h = lk._MetadataHelper
    h.client, h.token = None, ""
    assert run(lk.metadata.get_user_async(username="bob")) is user
    assert h.client is None
    with pytest.raises(lk.ConfigurationError, match="KVT_OM_HOST and KVT_OM_AUTH_TOKEN"):
        run(lk.metadata.get_user_async("ann"))


@pytest.mark.parametrize("name", ["a/b?c#d", "50%off", "x y"])
def test_names_stay_one_segment(lk, om, name):
    om.users[name] = {"name": name}
    assert run(lk.metadata.get_user_async(name)).name == name
    om.tables[f"s.c.d.{name}"] = {"name": name}
    om.columns[f"s.c.d.{name}"] = []
    assert run(lk.metadata.get_table_async(f"s.c.d.{name}")).name == name


def test_errors(lk, orders):
    with pytest.raises(lk.ResourceNotFound, match=r"^Table 'pg\.sales\.x\.y' not found\.$"):
        run(lk.metadata.get_table_async("pg.sales.x.y", False))
    with pytest.raises(lk.ResourceNotFound, match=r"^User 'nobody' not found\.$"):
        run(lk.metadata.get_user_async("nobody"))
    orders.status["user"] = (403, b"denied")
    with pytest.raises(lk.APIError, match=r"^API request for user 'bob' failed: 403\. denied$") as e:
        run(lk.metadata.get_user_async("bob"))
    assert type(e.value.__cause__).__name__ == "HTTPStatusError"
    orders.status["table"] = (403, b"denied")
    with pytest.raises(lk.APIError, match=r"^API request for table 'pg\.sales\.public\.orders' failed: 403$"):
        run(lk.metadata.get_table_async(FQN, False))
    # the columns reply decides first, whatever the table reply says
    orders.status.clear()
    orders.status["columns"] = (500, b"boom")
    with pytest.raises(lk.APIError, match=r"failed: 500$"):
        run(lk.metadata.get_table_async(FQN))
    assert lk._MetadataHelper._table_cache._cache == {}


def test_non_json_reply_passes_unchanged(lk, orders):
    orders.raw["table"] = b"<html>not json</html>"
    with pytest.raises(ValueError) as e:
        run(lk.metadata.get_table_async(FQN))
    assert not isinstance(e.value, lk.MetadataError)
    assert lk._MetadataHelper._table_cache._cache == {}


def test_refused_connection(lk, om):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    lk.metadata.initialize(host=f"http://127.0.0.1:{port}")
    with pytest.raises(lk.APIError, match=r"^Network error for user 'bob': ") as e:
        run(lk.metadata.get_user_async("bob"))
    assert type(e.value.__cause__).__name__ == "ConnectError"
    assert str(e.value).endswith(str(e.value.__cause__))


def test_timeout_is_a_network_error(lk, om):
    om.users["bob"] = {"name": "bob"}
    om.delay["user"] = 0.5
    lk.metadata.initialize(timeout=0.1)
    with pytest.raises(lk.APIError, match=r"^Network error for user 'bob'"):
        run(lk.metadata.get_user_async("bob"))


def test_client_per_loop_and_initialize_switches_host(lk, om):
    om.users["bob"] = {"name": "bob"}
    h = lk._MetadataHelper
    assert h._get_client() is h._get_client()
    run(lk.metadata.get_user_async("bob"))
    first = h.client
    lk.metadata.configure_cache("user", 60, 10)
    run(lk.metadata.get_user_async("bob"))  # a second asyncio.run: a client of its own
    assert h.client is not first
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    lk.metadata.initialize(host=f"http://127.0.0.1:{port}")
    with pytest.raises(lk.APIError, match="Network error"):
        run(lk.metadata.get_user_async("bob"))


def test_initialize_on_the_loop_closes_the_dropped_client(lk, om):
    om.users["bob"] = {"name": "bob"}

    async def main():
        await lk.metadata.get_user_async("bob")
        old = lk._MetadataHelper.client
        lk.metadata.initialize()
        # the close runs as a task of this loop: wait for it, with a limit
        deadline = asyncio.get_running_loop().time() + 30
        while not old.is_closed and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.01)
        return old

    assert run(main()).is_closed


def test_concurrent_lookups_share_one_client(lk, om):
    for n in range(20):
        om.users[f"u{n}"] = {"name": f"u{n}"}

    async def main():
        return await asyncio.gather(*(lk.metadata.get_user_async(f"u{n}") for n in range(20)))

    assert [u.name for u in run(main())] == [f"u{n}" for n in range(20)]


def test_https_server_verified(lk, tmp_path):
    trustme = pytest.importorskip("trustme")
    from fakes.openmetadata import OpenMetadata

    ca = trustme.CA()
    with OpenMetadata(token="tk", cert=ca.issue_cert("127.0.0.1")) as server:
        server.users["bob"] = {"name": "bob"}
        h = lk._MetadataHelper
        saved = (h.host, h.token)
        try:
            lk.metadata.initialize(host=server.url, token="tk")
            with pytest.raises(lk.APIError, match="Network error"):  # unknown CA: refused
                run(lk.metadata.get_user_async("bob"))
        finally:
            lk.metadata.initialize()
            h.host, h.token = saved
