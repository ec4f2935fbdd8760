import asyncio
import datetime
import json
import urllib.parse

import httpx
import pytest

from korvantacore.query_kit import SupersetHelper, sql


def run(coro):
    return asyncio.run(coro)


def find(ss, name):
    return run(sql.find_analytics_database_id_async(ss.url, ss.username, ss.password, name))


def create(ss, statement="SELECT a FROM t", name="Orders", **kwargs):
    return run(sql.create_analytics_dataset_async(ss.url, ss.username, ss.password, 7, statement, name, **kwargs))


@pytest.fixture
def closed_clients(monkeypatch):
    """Every AsyncClient the module opens, checked closed by the test."""
    made = []
    real = httpx.AsyncClient

    class Tracked(real):
        def __init__(self, *a, **kw):
            self.urls = []

            async def record(request):
                self.urls.append(str(request.url))

            super().__init__(*a, event_hooks={"request": [record]}, **kw)
            made.append(self)

    import korvantacore.query_kit as qk

    monkeypatch.setattr(qk.httpx, "AsyncClient", Tracked)
    yield made
    assert made and all(c.is_closed for c in made)


# ---------------------------------------------------------------- login and lookup

@pytest.mark.parametrize("name, expected", [("analytics", 7), ("it's a 'db'!", 9), ("Ünïcode db", 11), ("nope", None)])
def test_lookup_by_name(superset, logs, closed_clients, name, expected):
    assert find(superset, name) == expected
    methods = [(m, p.split("?")[0]) for m, p, _, _ in superset.requests]
    assert methods == [("POST", "/api/v1/security/login"), ("GET", "/api/v1/security/csrf_token/"),
                       ("GET", "/api/v1/database/")]
    login = json.loads(superset.requests[0][3])
    assert list(login) == ["username", "password", "provider"] and login["provider"] == "db"
    csrf_headers = superset.requests[1][2]
    assert csrf_headers["Authorization"] == "Bearer " + superset.access_token
    assert csrf_headers["Referer"] == superset.url + "/"
    query_path, query_headers = superset.requests[2][1], superset.requests[2][2]
    assert query_headers["Authorization"] == "Bearer " + superset.access_token
    assert "X-CSRFToken" not in query_headers and "Referer" not in query_headers
    encoded = query_path.split("?q=", 1)[1]
    assert all(c.isalnum() or c in "_.-~/%" for c in encoded)
    assert urllib.parse.unquote(encoded).startswith("(filters:!((col:database_name,opr:eq,value:'")
    if expected is None:
        assert logs.messages("ERROR") == [f"Superset Database '{name}' not found."]
    else:
        assert logs.messages("INFO") == [f"Found superset database '{name}' with ID: {expected}"]
    assert logs.messages("DEBUG")[0] == f"Finding superset database id for '{name}'"


@pytest.mark.parametrize(
    "route, status, body, line",
    [("/api/v1/security/login", 401, b'{"message": "Not authorized"}',
      'Superset authentication failed: 401 - {"message": "Not authorized"}'),
     ("/api/v1/security/csrf_token/", 403, b"forbidden", "Superset authentication failed: 403 - forbidden"),
     ("/api/v1/database/", 500, b"boom", "Superset HTTP Error finding database ID: 500 - boom"),
     ("/api/v1/database/", 200, b'{"count": 0, "result": []}', "Superset Database 'analytics' not found."),
     ("/api/v1/database/", 200, b'{"result": []}', "Superset Database 'analytics' not found."),
     ("/api/v1/database/", 200, b'{"count": 1, "result": []}',
      "Superset: an unexpected error occurred while finding database ID: list index out of range"),
     ("/api/v1/database/", 200, b'{"count": 2, "result": [{"id": 3}, {"id": 4}]}', None),
     ("/api/v1/database/", 200, b"not json", "Superset: an unexpected error occurred while finding database ID: ")],
)
def test_lookup_failures(superset, logs, closed_clients, route, status, body, line):
    superset.script(route, status, body)
    result = find(superset, "analytics")
    if line is None:
        assert result == 3
    else:
        assert result is None
        assert logs.messages("ERROR")[-1].startswith(line)
    if route != "/api/v1/database/":
        assert len(logs.messages("ERROR")) == 1  # the login's own line, nothing after it


def test_lookup_id_as_text(superset, logs, closed_clients):
    superset.script("/api/v1/database/", 200, b'{"count": 1, "result": [{"id": "7"}]}')
    assert find(superset, "analytics") is None
    assert logs.messages("INFO") == ["Found superset database 'analytics' with ID: 7"]
    assert logs.messages("ERROR")[0].startswith("Superset: an unexpected error occurred while finding database ID: ")


@pytest.mark.parametrize("route, body", [("/api/v1/security/login", b"{}"), ("/api/v1/security/login", b"no json")])
def test_login_errors_reach_the_caller(superset, logs, closed_clients, route, body):
    superset.script(route, 200, body)
    with pytest.raises(Exception):
        find(superset, "analytics")
    assert logs.messages("ERROR") == []


def test_unreachable_server(closed_clients, logs):
    with pytest.raises(httpx.ConnectError):
        run(sql.find_analytics_database_id_async("http://127.0.0.1:9", "u", "p", "x"))
    assert logs.messages("ERROR") == []


def test_cancellation_closes_the_client(superset, closed_clients):
    superset.script("/api/v1/security/login", 200, b"{}", delay=5)

    async def main():
        task = asyncio.create_task(sql.find_analytics_database_id_async(superset.url, "u", "p", "x"))
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())


@pytest.mark.parametrize(
    "args, param",
    [((None, "u", "p", "d"), "base_url"), (("b", 1, "p", "d"), "username"), (("b", "u", b"p", "d"), "password"),
     (("b", "u", "p", None), "db_name")],
)
def test_lookup_type_errors(args, param, logs):
    with pytest.raises(TypeError, match=param):
        sql.find_analytics_database_id_async(*args)
    assert logs.records == []


def test_base_url_with_slash_is_joined_as_given(superset, closed_clients):
    run(sql.find_analytics_database_id_async(superset.url + "/", superset.username, superset.password, "analytics"))
    assert closed_clients[0].urls[0] == superset.url + "//api/v1/security/login"


# ---------------------------------------------------------------- dataset creation

def test_dataset_created(superset, logs, closed_clients):
    url = create(superset, owner_id=7, requesting_username="ann")
    dataset = superset.datasets[-1]
    assert list(dataset) == ["database", "table_name", "sql", "owners"]
    assert dataset == {"database": 7, "table_name": "Orders (ann)", "sql": "SELECT a FROM t LIMIT 1000;",
                       "owners": [7]}
    assert url == f"{superset.url}/explore/?datasource_type=table&datasource_id=42"
    headers = superset.requests[-1][2]
    assert headers["X-CSRFToken"] == superset.csrf_token and headers["Referer"] == superset.url + "/"
    assert headers["Content-Type"] == "application/json"
    assert logs.messages("INFO") == ["Adding LIMIT of 1000 to SQL.", "Creating superset dataset 'Orders (ann)'",
                                     "Successfully created superset dataset 'Orders (ann)' with ID: 42"]
    assert logs.messages("DEBUG")[-1] == "Superset: assigning dataset to owner with ID: 7"


class FixedClock(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return datetime.datetime(2026, 3, 4, 5, 6, 7, tzinfo=tz)


@pytest.mark.parametrize(
    "name, user, stamp, final",
    [("x" * 30, None, False, "x" * 25),
     ("  " + "y" * 30, None, False, "y" * 23),
     ("a" * 24 + " b", None, False, "a" * 24),
     ("", None, True, " (2026-03-04 05:06)"),
     ("Sales", "", True, "Sales (2026-03-04 05:06)"),
     ("Sales", "bob", True, "Sales (bob 2026-03-04 05:06)"),
     ("Sales", "bob", False, "Sales (bob)")],
)
def test_dataset_names(superset, closed_clients, monkeypatch, name, user, stamp, final):
    import korvantacore.query_kit as qk

    monkeypatch.setattr(qk, "datetime", FixedClock)
    create(superset, name=name, requesting_username=user, add_timestamp=stamp)
    assert superset.datasets[-1]["table_name"] == final


@pytest.mark.parametrize(
    "statement, kwargs, sent",
    [("SELECT a FROM t LIMIT 1000", {}, "SELECT a FROM t LIMIT 1000"),
     ("SELECT a FROM t LIMIT 0", {}, "SELECT a FROM t LIMIT 0"),
     ("not sql at all ((", {"limit": None}, "not sql at all (("),
     ("SELECT a FROM t", {"limit": 0}, "SELECT a FROM t"),
     ("SELECT a FROM t", {"limit": 5}, "SELECT a FROM t LIMIT 5;")],
)
def test_dataset_row_limit(superset, closed_clients, statement, kwargs, sent):
    create(superset, statement, **kwargs)
    assert superset.datasets[-1]["sql"] == sent


@pytest.mark.parametrize(
    "statement, kwargs, text",
    [("SELECT a FROM t LIMIT 1001", {}, "SQL LIMIT 1001 must be <= 1000"),
     ("SELECT a FROM t", {"auto_add_limit": False}, "SQL does not have LIMIT. Please add LIMIT which is <= 1000")],
)
def test_dataset_limit_refusals(superset, statement, kwargs, text):
    with pytest.raises(ValueError, match=text):
        create(superset, statement, **kwargs)
    assert superset.requests == []


@pytest.mark.parametrize("owner, owners, logged", [(None, [], False), (0, [0], False), (7, [7], True)])
def test_dataset_owners(superset, logs, closed_clients, owner, owners, logged):
    create(superset, owner_id=owner)
    assert superset.datasets[-1]["owners"] == owners
    assert any("assigning dataset to owner" in m for m in logs.messages("DEBUG")) == logged


@pytest.mark.parametrize(
    "status, body, text",
    [(500, b"bad sql", "Could not create analytics dataset 'Orders'. 500 - bad sql. Please make sure SQL is correct "
                       "by executing it before creating a dataset."),
     (400, b"no such db", "Could not create analytics dataset 'Orders'. 400 - no such db. ")],
)
def test_dataset_failures(superset, logs, closed_clients, status, body, text):
    superset.script("/api/v1/dataset/", status, body)
    with pytest.raises(SystemError) as err:
        create(superset)
    assert str(err.value) == text
    assert logs.messages("ERROR") == [f"Error creating superset dataset 'Orders': {body.decode()}"]


@pytest.mark.parametrize("body, result", [(b'{"id": 0}', None), (b'{"id": ""}', None)])
def test_dataset_false_id(superset, closed_clients, body, result):
    superset.script("/api/v1/dataset/", 201, body)
    assert create(superset) is result


def test_dataset_201_without_id(superset, logs, closed_clients):
    superset.script("/api/v1/dataset/", 201, b"{}")
    with pytest.raises(KeyError):
        create(superset)
    assert not any("Successfully" in m for m in logs.messages("INFO"))


def test_dataset_failed_login_posts_nothing(superset, logs, closed_clients):
    superset.script("/api/v1/security/login", 401, b"no")
    assert create(superset) is None
    assert superset.datasets == [] and len(superset.requests) == 1


@pytest.mark.parametrize(
    "kwargs, param",
    [({"db_id": True}, "db_id"), ({"limit": True}, "limit"), ({"owner_id": "7"}, "owner_id"),
     ({"requesting_username": 1}, "requesting_username"), ({"dataset_name": None}, "dataset_name")],
)
def test_dataset_type_errors(superset, kwargs, param):
    args = dict(base_url=superset.url, username="u", password="p", db_id=7, sql="SELECT 1", dataset_name="d")
    args.update(kwargs)
    with pytest.raises(TypeError, match=param):
        sql.create_analytics_dataset_async(**args)
    assert superset.requests == []


def test_bound_to_their_class():
    assert sql.create_analytics_dataset_async.__self__ is SupersetHelper
    assert sql.find_analytics_database_id_async.__self__ is SupersetHelper
    assert SupersetHelper.create_analytics_dataset_async.__doc__.startswith(
        "Creates a virtual dataset in Superset and returns a URL to explore it.")
