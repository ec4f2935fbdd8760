"""The MCP tool server's parts in this process: the configuration loader,
APIMeta, run_mcp_server's configuration choice, the token step and the tool
calls against the fake console's app API."""
import asyncio
import functools
import json
import logging
import os
import threading
import time
import types

import httpx
import pytest

import korvantacore
from fakes.console import add_app_api
from fakes.shop_app import REDIRECTS, AppServer
from fakes.drip import DripServer
from korvantacore.base_terms import CoreDef
from log_capture import collect_logger

LOGGER = "korvanta.core.mcp_server"


@pytest.fixture
def logs():
    """The records of the MCP server's logger only."""
    with collect_logger(LOGGER) as handler:
        yield handler


# ---------------------------------------------------------------- module

def test_module_load(tk):
    assert os.environ["KVT_DISABLE_STDIO_LOGGING"] == "True"
    assert tk.mcp_logger.name == LOGGER and tk.APIMeta.logger is tk.mcp_logger and tk.MCPHelper.logger is tk.mcp_logger
    assert tk.APIMeta.__doc__.startswith("Holds configuration and metadata for API tool endpoints")
    assert [n for n in vars(tk.MCPHelper) if not n.startswith("_") and n != "logger"] == [
        "get_or_update_token", "call_api", "load_api_tools_from_file", "create_mcp_server", "run_mcp_server"]


@pytest.mark.parametrize("token, requires_auth, generate", [
    (None, True, True), ("", True, True), ("t", True, False), (None, False, False), ("t", 0, False),
])
def test_api_meta(tk, token, requires_auth, generate):
    meta = tk.APIMeta("https://h/x", token, requires_auth)
    assert list(vars(meta).items()) == [("url", "https://h/x"), ("token", token), ("requires_auth", requires_auth),
                                        ("generate_token", generate)]
    meta.token = "later"
    assert meta.generate_token is generate


def test_api_meta_types(tk):
    with pytest.raises(TypeError, match="url"):
        tk.APIMeta(5)
    with pytest.raises(TypeError, match="token"):
        tk.APIMeta("u", 5)


# ---------------------------------------------------------------- configuration file

ENTRY = {"url": "https://h/apps/a/api/x/", "extra": [1]}


@pytest.mark.parametrize("content, expected, warnings, error", [
    ({"other": 1}, [], [], None),
    ({"api_tools": [{"url": ""}, {"url": None, "token": "abcdefgh"}, "text", ENTRY, {"url": 5}]},
     [ENTRY, {"url": 5}], ["{'url': ''}", "{'url': None, 'token': '..efgh'}", "text"], None),
    ({"api_tools": [{"token": "abc"}]}, [], ["{'token': '..'}"], None),
    ({"api_tools": "ab"}, [], ["a", "b"], None),
    ({"api_tools": {"k1": 1}}, [], ["k1"], None),
    ({"api_tools": 3}, [], [], "Unexpected error loading API tools from "),
    ([ENTRY], [], [], "Unexpected error loading API tools from "),
    ("", [], [], "could not decode JSON from "),
    (b"\xef\xbb\xbf{}", [], [], "could not decode JSON from "),
    (b"\xff{}", [], [], "Unexpected error loading API tools from "),
])
def test_loader(tk, tmp_path, logs, content, expected, warnings, error):
    path = tmp_path / "config.json"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    tools = tk.MCPHelper.load_api_tools_from_file(str(path))
    assert tools == expected
    prefix = f"Skipping API tool entry due to missing or empty 'url' or invalid format in {path}: "
    assert logs.messages("WARNING") == [prefix + w for w in warnings]
    errors = logs.texts("ERROR")
    if error:
        assert len(errors) == 1 and errors[0].startswith(f"Error reading API tools list: {error}{path}: ")
        assert len(errors[0].splitlines()) > 1  # the error's trace follows
    else:
        assert errors == []
    assert "abcdefgh" not in str(logs.texts())


def test_loader_copies_and_unreadable_paths(tk, tmp_path, logs):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"api_tools": [ENTRY]}))
    tools = tk.MCPHelper.load_api_tools_from_file(str(path))
    tools[0]["url"] = "changed"
    assert tk.MCPHelper.load_api_tools_from_file(str(path)) == [ENTRY]
    assert tk.MCPHelper.load_api_tools_from_file(str(tmp_path / "none.json")) == []
    assert tk.MCPHelper.load_api_tools_from_file(str(tmp_path)) == []
    assert logs.messages("ERROR")[0] == f"Configuration file path '{tmp_path / 'none.json'}' could not be located."
    assert logs.messages("ERROR")[1].startswith(f"Error reading API tools list: could not read file {tmp_path}: ")
    # a named pipe is refused without waiting for a writer (one comes after a while, should the read wait)
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    valve = threading.Timer(30, lambda: os.close(os.open(pipe, os.O_WRONLY)))
    valve.start()
    try:
        assert tk.MCPHelper.load_api_tools_from_file(str(pipe)) == []
    finally:
        valve.cancel()
    assert logs.messages("ERROR")[2] == (f"Error reading API tools list: could not read file {pipe}: not a regular "
                                         "file but a named pipe")
    with pytest.raises(TypeError, match="file_path"):
        tk.MCPHelper.load_api_tools_from_file(None)


# ---------------------------------------------------------------- configuration choice

@pytest.fixture
def built(tk, monkeypatch, tmp_path):
    """run_mcp_server with create_mcp_server recorded (its runner does nothing)
    and the two default locations under tmp_path."""
    calls = []

    def create(server_name, tool_config_list):
        calls.append((server_name, tool_config_list))
        return lambda: None

    monkeypatch.setattr(tk.MCPHelper, "create_mcp_server", staticmethod(create))
    monkeypatch.setattr(CoreDef, "MY_DRIVE", str(tmp_path / "my"))
    monkeypatch.setattr(CoreDef, "WORKING_DIR", str(tmp_path / "korvanta"))
    return calls


def write_config(folder, url):
    path = folder / "mcp" / "config.json"
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps({"api_tools": [{"url": url}]}))
    return path


def test_default_locations(tk, built, tmp_path):
    with pytest.raises(ValueError) as e:
        tk.MCPHelper.run_mcp_server()
    assert str(e.value) == (
        "Could not configure MCP Server. Either the config-file parameter must be provided, or the default "
        f"locations for config file must exist, e.g. '{tmp_path}/korvanta/mcp/config.json' for end-user computers "
        f"and '{tmp_path}/my/mcp/config.json' for workers.")
    assert built == []
    write_config(tmp_path / "korvanta", "user")
    tk.MCPHelper.run_mcp_server("")
    write_config(tmp_path / "my", "worker")
    tk.MCPHelper.run_mcp_server(None, "", [])
    assert built == [("Korvanta AI", [{"url": "user"}]), ("Korvanta AI", [{"url": "worker"}])]


def test_given_list_and_path(tk, built, tmp_path):
    tk.MCPHelper.run_mcp_server("S", str(tmp_path / "absent.json"), [{"no": "url"}])
    tk.MCPHelper.run_mcp_server("S", str(tmp_path / "absent.json"))
    assert built == [("S", [{"no": "url"}]), ("S", [])]
    for kwargs, name in [({"server_name": 1}, "server_name"), ({"config_file_path": 1}, "config_file_path"),
                         ({"tool_config_list": {}}, "tool_config_list")]:
        with pytest.raises(TypeError, match=name):
            tk.MCPHelper.run_mcp_server(**kwargs)


# ---------------------------------------------------------------- calls and tokens

@pytest.fixture
def api(console):
    return add_app_api(console, slow_seconds=2.0)


def call(tk, meta, payload):
    return asyncio.run(tk.MCPHelper.call_api(meta, payload))


@pytest.mark.parametrize("endpoint, expected", [
    ("echo/", {"received": {"a": [1, "é"]}, "auth": "Bearer conf"}),
    ("text/", "plain answer"),
    ("list", [1, 2]),
])
def test_call_results(tk, api, logs, endpoint, expected):
    meta = tk.APIMeta(api + endpoint, "conf")
    assert call(tk, meta, {"a": [1, "é"]}) == expected
    debug = logs.messages("DEBUG")
    assert debug[0] == f"Calling API '{api + endpoint}' with payload:\n{{'a': [1, 'é']}}"
    assert debug[1].startswith(f"Returning response for API '{api + endpoint}' Response: \n")
    assert debug[1].endswith("** Response was not application/json. **") == isinstance(expected, str)


@pytest.mark.parametrize("content_type, body, expected", [
    ("application/json", "null", None),
    ("Application/JSON", '{"a": 1}', '{"a": 1}'),
    ("text/plain", '{"a": 1}', '{"a": 1}'),
])
def test_content_types(tk, api, console, content_type, body, expected):
    console.inject("POST", "/apps/demo/api/echo/", 200, body, content_type)
    assert call(tk, tk.APIMeta(api + "echo/", "t"), {}) == expected


def test_call_failures(tk, api, console, logs, monkeypatch):
    url = api + "missing/"
    with pytest.raises(Exception) as e:
        call(tk, tk.APIMeta(url, "t"), {})
    assert type(e.value) is Exception and str(e.value) == f"Failed to call API '{url}': 404: no such thing"
    assert logs.texts("ERROR") == [str(e.value)]  # no traceback for a status

    console.inject("POST", "/apps/demo/api/echo/", 200, "{bad", "application/json")
    with pytest.raises(Exception, match="^Failed to call API '.*echo/': Expecting"):
        call(tk, tk.APIMeta(api + "echo/", "t"), {})
    # a short time-out in place of the client's default 5 seconds
    monkeypatch.setattr(tk, "httpx", types.SimpleNamespace(
        AsyncClient=functools.partial(httpx.AsyncClient, timeout=0.2)))
    with pytest.raises(Exception, match=f"^Failed to call API '{api}slow/': "):
        call(tk, tk.APIMeta(api + "slow/", "t"), {})
    assert "Timeout" in logs.texts("ERROR")[-1].splitlines()[-1]
    with pytest.raises(TypeError, match="payload"):
        tk.MCPHelper.call_api(tk.APIMeta(url), [1])


def redirect_text(status, location):
    return (f"{status} redirect to '{location}', not followed: the app did not run the call. Write the tool's url "
            "as the app serves it (with a trailing slash only where its route has one).")


@pytest.fixture
def app_server():
    with AppServer() as server:
        yield server


@pytest.mark.parametrize("endpoint, status, location", [
    ("orders/", 307, "/apps/shop/api/orders"),  # the app's own answer to a slash its route lacks
    *[(f"moved-{code}/", code, "/elsewhere") for code in REDIRECTS],
])
def test_redirects_are_failed_calls_the_token_never_follows(tk, app_server, logs, endpoint, status, location):
    url = app_server.api + endpoint
    with pytest.raises(Exception) as e:
        call(tk, tk.APIMeta(url, "secret-token"), {"item": "tea"})
    assert type(e.value) is Exception
    assert str(e.value) == f"Failed to call API '{url}': " + redirect_text(status, app_server.url + location)
    assert logs.texts("ERROR") == [str(e.value)]  # no traceback for a status
    assert app_server.requests == [("POST", "/apps/shop/api/" + endpoint, "Bearer secret-token")]
    # the url as the app serves it
    assert call(tk, tk.APIMeta(app_server.api + "orders", "secret-token"), {"item": "tea"}) == {
        "placed": {"item": "tea"}}


def test_see_other_is_the_answer_of_a_call_the_app_ran(tk, app_server, logs):
    url = app_server.api + "placed/"
    assert call(tk, tk.APIMeta(url, "secret-token"), {"item": "tea"}) == (
        f"303 See Other: the app ran the call and answered with a redirect to '{app_server.url}/elsewhere', "
        "not followed.")
    assert app_server.placed == [{"item": "tea"}]
    assert app_server.requests == [("POST", "/apps/shop/api/placed/", "Bearer secret-token")]
    assert logs.texts("ERROR") == []


def test_redirect_without_a_location(tk, api, console):
    console.inject("POST", "/apps/demo/api/echo/", 304, "", "text/plain")
    with pytest.raises(Exception, match="^Failed to call API '.*echo/': 304 redirect without a Location, not "
                                        "followed: the app did not run the call"):
        call(tk, tk.APIMeta(api + "echo/", "t"), {})
    console.inject("POST", "/apps/demo/api/echo/", 303, "", "text/plain")
    assert call(tk, tk.APIMeta(api + "echo/", "t"), {}) == (
        "303 See Other: the app ran the call and answered with a redirect without a Location, not followed.")


def test_call_bounded_as_a_whole(tk, logs, monkeypatch):
    """A reply trickled a byte every half second never trips the client's
    per-read time-out; the client's time-out still ends the whole call, and the
    message says why."""
    monkeypatch.setattr(tk, "httpx", types.SimpleNamespace(
        AsyncClient=functools.partial(httpx.AsyncClient, timeout=1.0)))
    # a byte each half second: the whole reply takes a minute
    with DripServer(b'{"answer": "late"}', interval=0.5) as server:
        url = server.url + "/apps/demo/api/echo/"
        started = time.monotonic()
        with pytest.raises(Exception) as e:
            call(tk, tk.APIMeta(url, "t"), {})
        elapsed = time.monotonic() - started
    assert str(e.value) == f"Failed to call API '{url}': no complete reply within 1.0 seconds"
    assert elapsed < 15 and logs.texts("ERROR")[-1].startswith(str(e.value))


@pytest.fixture
def apps(monkeypatch, console):
    """A counting apps facade and the fake console as the default region."""
    fake = types.SimpleNamespace(calls=[], region_url=console.url)

    def get_session_token(api_url=None, token=None):
        fake.calls.append((api_url, token))
        return f"session-{len(fake.calls)}"

    fake.get_session_token = get_session_token
    monkeypatch.setattr(korvantacore, "apps", fake, raising=False)
    monkeypatch.setattr(korvantacore, "get_default_region", lambda: types.SimpleNamespace(url=fake.region_url))
    return fake


def test_session_tokens_before_each_call(tk, api, apps):
    meta = tk.APIMeta(api + "echo/")
    assert call(tk, meta, {})["auth"] == "Bearer session-1"
    assert call(tk, meta, {})["auth"] == "Bearer session-2"
    assert apps.calls == [(api + "echo/", None), (api + "echo/", "session-1")]
    assert meta.token == "session-2" and meta.generate_token

    # no token step for an endpoint without authentication, even with a configured token
    assert call(tk, tk.APIMeta(api + "echo/", "conf", requires_auth=False), {})["auth"] is None
    assert call(tk, tk.APIMeta(api + "echo/", "conf"), {})["auth"] == "Bearer conf"
    assert len(apps.calls) == 2


def test_session_token_only_for_region_hosts(tk, api, apps, console):
    # the region names the same server by another host name: a foreign host for the token
    apps.region_url = console.url.replace("127.0.0.1", "localhost")
    before = len(console.requests)
    meta = tk.APIMeta(api + "echo/")
    with pytest.raises(Exception, match=f"^Failed to call API '{api}echo/': A session token is only sent"):
        call(tk, meta, {})
    assert apps.calls == [] and meta.token is None and len(console.requests) == before
    # a sub-domain of the region is the region's own
    apps.region_url = "http://region.test"
    sub = tk.APIMeta("http://apps.region.test/apps/demo/api/echo/")
    tk.MCPHelper.get_or_update_token(sub)
    assert sub.token == "session-1"
    for other in ["https://apps.region.test/x", "http://region.test:81/x", "http://evilregion.test/x"]:
        with pytest.raises(PermissionError):
            tk.MCPHelper.get_or_update_token(tk.APIMeta(other))


def test_failed_session_token(tk, api, apps, monkeypatch):
    def refuse(**kw):
        raise ConnectionError("Could not connect to current region")

    monkeypatch.setattr(apps, "get_session_token", refuse)
    with pytest.raises(Exception, match="': Could not connect to current region$"):
        call(tk, tk.APIMeta(api + "echo/"), {})


# ---------------------------------------------------------------- construction

def test_construction_checks(tk, logs, api, console):
    runner = tk.MCPHelper.create_mcp_server("S", [{"url": None, "token": "secret-1234"}, {"url": ""}, {}])
    assert callable(runner)
    assert logs.messages("ERROR") == [
        "Ignoring configuration. No 'url' found in API tool configuration: {'url': None, 'token': '..1234'}",
        "Ignoring configuration. No 'url' found in API tool configuration: {'url': ''}",
        "Ignoring configuration. No 'url' found in API tool configuration: {}"]
    assert logs.messages("INFO") == ["Registering a total of 0 API tools."]
    for entries in [[{"url": 5}], ["text"], [{"url": False}], [{"url": api + "echo/", "token": "t"}, {"url": [1]}]]:
        with pytest.raises(TypeError):
            tk.MCPHelper.create_mcp_server("S", entries)
    assert console.requests == []  # every entry is checked before a document is fetched
    with pytest.raises(TypeError, match="server_name"):
        tk.MCPHelper.create_mcp_server(None, [])
    with pytest.raises(TypeError, match="tool_config_list"):
        tk.MCPHelper.create_mcp_server("S", ())


def test_tools_without_a_session_token_to_be_had_are_left_out(tk, api, apps, console, logs, monkeypatch):
    """A tool that needs session tokens and has no token of its own is
    registered only for an address on the default region's own hosts, and,
    while nobody is logged in, until someone is."""
    entries = [{"url": api + "echo/"}, {"url": api + "echo/", "token": "t", "name": "configured"},
               {"url": api + "text/", "name": "open"}]
    tk.MCPHelper.create_mcp_server("S", entries)
    assert logs.messages("INFO")[-1] == "Registering a total of 3 API tools."
    apps.region_url = console.url.replace("127.0.0.1", "localhost")
    tk.MCPHelper.create_mcp_server("S", entries)
    assert logs.messages("INFO")[-1] == "Registering a total of 2 API tools."
    assert logs.messages("ERROR") == [
        f"Failed to register tool for API: '{api}echo/': A session token is only sent to the region's own hosts; "
        f"'{api}echo/' is not on '{apps.region_url}'"]

    def nobody():
        raise ConnectionError("Unable to retrieve the default Korvanta AI region.")

    monkeypatch.setattr(korvantacore, "get_default_region", nobody)
    tk.MCPHelper.create_mcp_server("S", entries)
    assert logs.messages("INFO")[-1] == "Registering a total of 3 API tools."
    assert logs.messages("WARNING") == [
        f"No session token can be had for '{api}echo/' until someone logs in: there is no default region (nobody is "
        "logged in). Unable to retrieve the default Korvanta AI region."]
    assert apps.calls == []


@pytest.mark.parametrize("value, on", [
    (True, True), ("true", True), ("True", True), ("TRUE", True),
    ("yes", False), (1, False), (False, False), (None, False), ("absent", False),
])
def test_include_resp_schema_flag(tk, api, logs, value, on):
    entry = {"url": api + "echo/", "token": "t"}
    if value != "absent":
        entry["include_resp_schema"] = value
    tk.MCPHelper.create_mcp_server("S", [entry])
    line = "Response schema will be included in description due to user request."
    assert (line in logs.messages("DEBUG")) is on
    registered = [m for m in logs.messages("DEBUG") if m.startswith("Registering tool for API.")]
    assert ("Response JSON Schema:" in registered[0]) is on


class Shown(dict):
    """A schema that counts how often its text is made."""
    made = 0

    def __repr__(self):
        Shown.made += 1
        return dict.__repr__(self)


@pytest.mark.parametrize("level, shown", [(logging.INFO, False), (logging.DEBUG, True)])
def test_debug_texts_made_only_when_logged(tk, api, monkeypatch, level, shown):
    record = {"api_name": "t", "req_schema": Shown(type="object"), "kvt_api_spec": None, "description": "d",
              "app_meta_dict": {}}
    monkeypatch.setattr(tk, "OpenAPISpecHelper", types.SimpleNamespace(
        generate_agent_tool_metadata_from_url=lambda **kw: record))
    monkeypatch.setattr(Shown, "made", 0)
    saved = tk.mcp_logger.level
    tk.mcp_logger.setLevel(level)  # setLevel, not the attribute: the logger caches its answers
    try:
        tk.MCPHelper.create_mcp_server("S", [{"url": api + "echo/", "req_schema": Shown(type="object")}])
        call(tk, tk.APIMeta(api + "echo/", "t"), Shown(a=1))
    finally:
        tk.mcp_logger.setLevel(saved)
    assert (Shown.made > 0) is shown


def test_package_root_offers_apps_and_default_region(monkeypatch):
    from korvantacore.applet_kit import apps
    from korvantacore.site_control import regions

    assert korvantacore.apps is apps
    monkeypatch.setattr(regions, "get_default_region", lambda: "the region")
    assert korvantacore.get_default_region() == "the region"
