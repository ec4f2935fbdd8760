"""The console script korvanta-mcp-server as an MCP client starts it: over
standard input and output, with its configuration at the user's default
location, calling the fake console's app API."""
import asyncio
import contextlib
import functools
import json
import os
import socket
import subprocess
import sys
import threading
from pathlib import Path

# Imported here, not first by the stdio client deep in a test's event loop:
# pytest rewrites the asserts of anyio (a plugin) as it imports it, and this
# Python's parser can fail there with "AST constructor recursion depth mismatch".
import anyio._core._subprocesses  # noqa: F401
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from fakes.console import Reply, add_app_api, demo_openapi
from fakes.shop_app import REDIRECTS, AppServer
from fakes.console_api import ConsoleAPI

SCRIPT = str(Path(sys.executable).parent / "korvanta-mcp-server")
ROOT = Path(__file__).resolve().parents[2]
CLIENT = Path(__file__).with_name("stdio_client.py")


def server_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
    env.update(HOME=str(home), KVT_LOG_LEVEL="DEBUG")
    return env


def config_path(home):
    return home / "korvanta" / "mcp" / "config.json"


def write_config(home, tools):
    path = config_path(home)
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps({"api_tools": tools}))


def log_text(home):
    return (home / ".korvanta" / "logs" / "korvanta.log").read_text()


async def session(home, work):
    params = StdioServerParameters(command=SCRIPT, args=[], env=server_env(home), cwd=str(home))
    with open(home / "stderr.txt", "w") as errlog:
        async with stdio_client(params, errlog=errlog) as (read, write):
            async with ClientSession(read, write) as s:
                init = await s.initialize()
                return init, await work(s)


def texts(result):
    return result.isError, [c.text for c in result.content]


def test_tools_over_stdio(console, tmp_path):
    api = add_app_api(console, slow_seconds=6.0)
    schema = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}
    write_config(tmp_path, [
        {"url": api + "echo/", "token": "first-token-AAAA"},
        {"url": api + "text/", "include_resp_schema": "TRUE"},
        {"url": api + "missing/", "token": "abc", "name": "gone", "description": "Override",
         "additional_instructions": "Careful"},
        {"url": api + "moved/", "token": "t"},
        {"url": api + "slow/", "token": "t"},
        {"url": api + "list", "token": "t", "req_schema": schema},
        {"url": api + "echo/", "token": "second-token-BBBB", "additional_instructions": "Second"},
        {"url": api + "echo/", "token": "t", "name": "bad", "req_schema": "not an object"},
        {"url": "http://127.0.0.1:1/apps/none/api/x/", "token": "t"},
        {"url": ""},
    ])

    async def work(s):
        listed = (await s.list_tools()).tools
        calls = {}
        for name, args in [("echo_back", {"text": "hi", "n": "é"}), ("plain_text", None), ("gone", {}),
                           ("moved", {}), ("nope", {}), ("list_items", {"n": 1}), ("list_items", {}),
                           ("slow", {})]:
            calls[(name, json.dumps(args))] = texts(await s.call_tool(name, args))
        return listed, calls

    init, (listed, calls) = asyncio.run(session(tmp_path, work))
    assert (init.serverInfo.name, init.serverInfo.version) == ("Korvanta AI", "25.5.2")
    assert [t.name for t in listed] == ["echo_back", "plain_text", "gone", "moved", "slow", "list_items"]
    tools = {t.name: t for t in listed}
    echo = tools["echo_back"]
    assert echo.description == "Sends the payload back.\n\nAdditional Instructions:\nSecond"
    assert echo.inputSchema["properties"]["mood"]["enum"] == ["calm", "loud"]
    meta = echo.model_extra["kvt_meta"]
    assert list(meta) == ["url", "token", "api_spec", "app_meta"]
    assert meta["token"] == "..BBBB" and meta["api_spec"]["read_only"] is True
    assert meta["app_meta"] == {"app_id": 7, "app_title": "Demo app", "version": "1"}
    plain = tools["plain_text"].model_extra["kvt_meta"]
    assert plain["requires_auth"] is False and "token" not in plain
    assert tools["gone"].description == "Override\nAdditional Instructions: Careful"
    assert tools["gone"].model_extra["kvt_meta"]["token"] == ".."
    assert tools["list_items"].inputSchema == {"type": "object", "properties": {"n": {"type": "integer"}},
                                               "required": ["n"]}

    assert calls[("echo_back", '{"text": "hi", "n": "\\u00e9"}')] == (False, [json.dumps(
        {"received": {"text": "hi", "n": "é"}, "auth": "Bearer second-token-BBBB"}, indent=2)])
    assert calls[("plain_text", "null")] == (False, ["plain answer"])
    assert console.last("POST", "/apps/demo/api/text/").json == {}
    assert calls[("gone", "{}")] == (True, [f"Failed to call API '{api}missing/': 404: no such thing"])
    assert calls[("moved", "{}")] == (True, [
        f"Failed to call API '{api}moved/': 302 redirect to '/apps/demo/api/echo/', not followed: the app did not "
        "run the call. Write the tool's url as the app serves it (with a trailing slash only where its route has "
        "one)."])
    assert console.count("POST", "/apps/demo/api/echo/") == 1  # the redirect was not followed
    assert calls[("nope", "{}")] == (True, ["Error: Unknown tool: nope"])
    assert calls[("list_items", '{"n": 1}')] == (False, ["[1, 2]"])
    error, text = calls[("list_items", "{}")]
    assert error and "'n' is a required property" in text[0]
    error, text = calls[("slow", "{}")]
    assert error and text[0].startswith(f"Failed to call API '{api}slow/': ")

    log = log_text(tmp_path)
    for line in ["Registering a total of 6 API tools.", "Starting Korvanta AI MCP Server 'Korvanta AI'.",
                 "Shutting down Korvanta AI MCP Server 'Korvanta AI'",
                 "Skipping API tool entry due to missing or empty 'url'",
                 f"Failed to register tool for API: '{api}echo/': ",
                 "Failed to register tool for API: 'http://127.0.0.1:1/apps/none/api/x/': ",
                 "Overriding API tool name to 'gone' instead of 'missing'",
                 "Response schema will be included in description due to user request."]:
        assert line in log
    # configured tokens show only masked; the one occurrence is the echo endpoint's reply
    assert "first-token-AAAA" not in log and log.count("second-token-BBBB") == 1


def exchange(home, args, requests):
    """The replies of the command run with `args` to `requests` (method,
    params), sent one at a time as raw JSON-RPC lines after the handshake;
    it must end with its input and write nothing else on standard output."""
    messages = [
        {"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
            "protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
    ] + [{"jsonrpc": "2.0", "id": i, "method": m, "params": p} for i, (m, p) in enumerate(requests, 1)]
    proc = subprocess.Popen([SCRIPT, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=server_env(home), cwd=home, text=True)
    watchdog = threading.Timer(120, proc.kill)  # a server that stops answering fails the test, not hangs it
    watchdog.start()
    try:
        replies = []
        for message in messages:
            proc.stdin.write(json.dumps(message) + "\n")
            proc.stdin.flush()
            if "id" in message:
                line = proc.stdout.readline()
                assert line, proc.stderr.read()
                replies.append(json.loads(line))
        proc.stdin.close()
        rest = proc.stdout.read()
        assert proc.wait(timeout=30) == 0
    finally:
        watchdog.cancel()
    assert rest == "" and [r["id"] for r in replies] == list(range(len(requests) + 1))
    return [r["result"] for r in replies[1:]]


def test_stdout_holds_only_protocol_messages(console, tmp_path):
    """The configuration named on the command line, none at the default places."""
    api = add_app_api(console)
    config = tmp_path / "tools.json"
    config.write_text(json.dumps({"api_tools": [{"url": api + "echo/", "token": "t"}, {"url": ""},
                                                {"url": "http://127.0.0.1:1/apps/none/api/x/", "token": "t"}]}))
    listed, called = exchange(tmp_path, [str(config)], [
        ("tools/list", {}), ("tools/call", {"name": "echo_back", "arguments": {"text": "x"}})])
    assert [t["name"] for t in listed["tools"]] == ["echo_back"]
    assert json.loads(called["content"][0]["text"])["received"] == {"text": "x"}
    log = log_text(tmp_path)
    for level in ["DEBUG", "INFO", "WARNING", "ERROR"]:
        assert f"{level}: korvanta.core.mcp_server" in log
    assert "Calling API" in log


def test_the_protocol_carries_any_text(console, tmp_path):
    """A lone surrogate in what the server answers (an entry's name and
    description, a reply of the app) goes out as its escape: the protocol's
    encoder refuses it, which would end the server."""
    api = add_app_api(console)
    write_config(tmp_path, [{"url": api + "echo/", "token": "t", "name": "echo\ud800", "description": "d\ud800"},
                            {"url": api + "gone\ud800/", "token": "t", "name": "gone"}])
    console.inject("POST", "/apps/demo/api/echo/", 200, '"r\\ud800"', "application/json")
    listed, called, failed = exchange(tmp_path, [], [
        ("tools/list", {}), ("tools/call", {"name": "echo\\ud800", "arguments": {"text": "x"}}),
        ("tools/call", {"name": "gone", "arguments": {}})])
    assert [(t["name"], t["description"]) for t in listed["tools"]][0] == ("echo\\ud800", "d\\ud800")
    assert listed["tools"][1]["kvt_meta"]["url"] == api + "gone\\ud800/"
    assert called == {"content": [{"type": "text", "text": "r\\ud800"}], "isError": False}
    assert failed["isError"] and failed["content"][0]["text"].startswith(f"Failed to call API '{api}gone\\ud800/': ")


def run_command(home, *args):
    return subprocess.run([SCRIPT, *args], env=server_env(home), cwd=home, capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


def make_special(held, path, kind):
    """A folder, a named pipe or a listening socket at `path` (kept until `held` closes)."""
    if kind == "<dir>":
        path.mkdir()
    elif kind == "<fifo>":
        os.mkfifo(path)
    elif kind == "<socket>":
        sock = held.enter_context(socket.socket(socket.AF_UNIX))
        sock.bind(str(path))
        sock.listen()


def test_help(tmp_path):
    proc = run_command(tmp_path, "--help")
    assert proc.returncode == 0 and proc.stdout == ""
    assert proc.stderr.startswith("usage: korvanta-mcp-server [-h] [CONFIG_FILE]\n")


@pytest.mark.parametrize("name, content, message", [
    (None, None, "Could not configure MCP Server. Either the config-file parameter must be provided, or the "
                 "default locations for config file must exist, e.g. '{home}/korvanta/mcp/config.json' for "
                 "end-user computers and '/home/ubuntu/my/mcp/config.json' for workers."),
    ("missing.json", None, "Configuration file path '{path}' could not be located."),
    ("cut.json", '{"api_tools": [', "Error reading API tools list: could not decode JSON from {path}: "
                                    "Expecting value: line 1 column 16 (char 15)"),
    ("folder", "<dir>", "Error reading API tools list: could not read file {path}: [Errno 21] Is a directory: "
                        "'{path}'"),
    ("/dev/zero", None, "Error reading API tools list: could not read file {path}: not a regular file but a "
                        "character device"),
    ("pipe", "<fifo>", "Error reading API tools list: could not read file {path}: not a regular file but a named pipe"),
    ("sock", "<socket>", "Error reading API tools list: could not read file {path}: not a regular file but a socket"),
    ("url.json", '{"api_tools": [{"url": 5}]}',
     "could not build the server of {path}: argument 'url' must be str or None, not int"),
    ("entry.json", '{"api_tools": [{"url": "http://127.0.0.1:1/apps/a/api/x/"}, {"url": [1]}]}',
     "could not build the server of {path}: argument 'url' must be str or None, not list"),
])
def test_unusable_configuration_ends_the_command(tmp_path, name, content, message):
    """Before the protocol starts: one line on standard error, a failure
    status, nothing on standard output. What is not a regular file is refused
    before it is read (/dev/zero has no end) and opened without waiting
    (opening a named pipe waits for a writer)."""
    path = tmp_path / name if name else None
    with contextlib.ExitStack() as held:
        if content is not None and content.startswith("<"):
            make_special(held, path, content)
        elif content is not None:
            path.write_text(content)
        proc = run_command(tmp_path, *([str(path)] if path else []))
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr == "korvanta-mcp-server: " + message.format(home=tmp_path, path=path) + "\n"


@pytest.mark.parametrize("content, message", [
    ("{}", "{path} has no \"api_tools\" list: the server offers no tools"),
    ('{"api_tools": "abc"}', "\"api_tools\" in {path} is not a list but a str: the server offers no tools"),
    ('{"api_tools": {"url": "x"}}', "\"api_tools\" in {path} is not a list but a dict: the server offers no tools"),
    ('{"api_tools": 3}', "\"api_tools\" in {path} is not a list but a int: the server offers no tools"),
    ('[{"url": "x"}]', "{path} has no \"api_tools\" list: the server offers no tools"),
    ("null", "{path} has no \"api_tools\" list: the server offers no tools"),
])
def test_a_configuration_without_a_tool_list_is_told(tmp_path, content, message):
    """The server starts all the same (and ends with its client, here at once)."""
    path = tmp_path / "tools.json"
    path.write_text(content)
    proc = run_command(tmp_path, str(path))
    assert proc.returncode == 0 and proc.stdout == ""
    assert proc.stderr == "korvanta-mcp-server: " + message.format(path=path) + "\n"
    assert "Registering a total of 0 API tools." in log_text(tmp_path)


def test_each_entry_left_out_is_told(console, tmp_path):
    """One line on standard error for each entry the server leaves out, with
    what to do; the others are served. Nobody is logged in here: an endpoint
    without a token is served, and told to need a log-in."""
    api = add_app_api(console)
    locked = add_app_api(console, app_path="/apps/locked")
    console.inject("GET", "/apps/locked/api/openapi.json", 401, {"detail": "no"}, times=None)
    unreachable = "http://127.0.0.1:1/apps/none/api/x/"
    write_config(tmp_path, [{"url": api + "echo/", "token": "t"}, {"url": ""}, "text",
                            {"url": unreachable, "token": "t"}, {"url": api + "echo/", "name": "mine"},
                            {"url": api + "echo/", "token": 5}, {"url": locked + "echo/"},
                            {"url": locked + "echo/", "token": "t"}, {"url": api + "text/"},
                            {"url": api + "text/", "name": "mine"}])
    proc = run_command(tmp_path)
    assert proc.returncode == 0 and proc.stdout == ""
    locked_doc = f"Client error '401 Unauthorized' for url '{console.url}/apps/locked/api/openapi.json'"
    assert proc.stderr.splitlines() == [f"korvanta-mcp-server: {line}" for line in [
        "left out an entry without a \"url\": {'url': ''}; give it the address of its endpoint",
        "left out an entry without a \"url\": text; give it the address of its endpoint",
        f"left out the tool of '{unreachable}': All connection attempts failed; check the address and that its "
        "app is running",
        f"the tool of '{api}echo/' needs a session token and nobody is logged in yet; its calls fail until you log "
        "in (kvt.auth.login()) or give this endpoint a token",
        f"left out the tool of '{api}echo/': argument 'token' must be str or None, not int; correct this entry",
        f"left out the tool of '{locked}echo/': {locked_doc}; give this endpoint a token",
        f"left out the tool of '{locked}echo/': {locked_doc}; check this endpoint's token",
        f"left out the tool of '{api}echo/': the entry of '{api}text/' after it has the same tool name, and the "
        "later entry wins; give one of them a \"name\" of its own",
    ]]
    log = log_text(tmp_path)
    assert "Registering a total of 3 API tools." in log
    assert (f"Tool 'mine' of '{api}echo/' is left out: the entry of '{api}text/' after it has the same tool name, "
            "and the later entry wins") in log
    assert (f"No session token can be had for '{api}echo/' until someone logs in: there is no default region "
            "(nobody is logged in). Unable to retrieve the default Korvanta AI region.") in log


def test_any_text_is_told_and_logged(tmp_path):
    """A lone surrogate (a JSON "\\ud800" escape in an entry, a path the file
    system cannot decode) is told and logged as its escape, never as the
    logging module's report of a line it could not write."""
    write_config(tmp_path, [{"url": "http://127.0.0.1:1/apps/a/api/x\ud800/", "token": "t"}, "\ud800",
                            {"url": "", "name": "\ud800"}])
    # standard error refusing what it cannot encode, rather than escaping it as it does by default
    proc = subprocess.run([SCRIPT], env={**server_env(tmp_path), "PYTHONIOENCODING": "utf-8:strict"},
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0 and proc.stdout == ""
    assert proc.stderr.splitlines() == [f"korvanta-mcp-server: {line}" for line in [
        "left out an entry without a \"url\": \\ud800; give it the address of its endpoint",
        "left out an entry without a \"url\": {'url': '', 'name': '\\ud800'}; give it the address of its endpoint",
        "left out the tool of 'http://127.0.0.1:1/apps/a/api/x\\ud800/': All connection attempts failed; check the "
        "address and that its app is running"]]
    log = log_text(tmp_path)
    assert "Failed to register tool for API: 'http://127.0.0.1:1/apps/a/api/x\\ud800/': All connection" in log
    assert f"Skipping API tool entry due to missing or empty 'url' or invalid format in {config_path(tmp_path)}: " \
           "\\ud800\n" in log

    missing = os.fsencode(tmp_path) + b"/\xff.json"
    proc = subprocess.run([SCRIPT, missing], env=server_env(tmp_path), capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 1
    assert proc.stderr == \
        f"korvanta-mcp-server: Configuration file path '{tmp_path}/\\udcff.json' could not be located.\n"


@pytest.fixture(scope="module")
def mcp2_python():
    """The python of the 2.x client's own environment (made once per machine)."""
    done = subprocess.run([str(ROOT / "scripts" / "mcp2-venv")], capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def client_run(python, home, calls, *args, env=()):
    """What the official client of `python`'s generation got from the command
    run with `args` (and the variables `env` on top of the test's own): its
    version, the tools listed and the calls' results."""
    asked = {"command": [SCRIPT, *args], "env": {**server_env(home), **dict(env)}, "cwd": str(home),
             "errlog": str(home / "stderr.txt"), "calls": calls}
    done = subprocess.run([python, str(CLIENT), json.dumps(asked)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("generation", ["1", "2"])
def test_both_client_generations_are_told_what_is_left_out(console, tmp_path, generation, request):
    """A configuration that is a JSON list serves no tools; entries left out
    are told on standard error, the others listed."""
    python = sys.executable if generation == "1" else request.getfixturevalue("mcp2_python")
    listed = tmp_path / "listed.json"
    listed.write_text(json.dumps([{"url": "x"}]))
    answer = client_run(python, tmp_path, [], str(listed))
    assert answer["mcp"].split(".")[0] == generation and answer["tools"] == []
    assert (tmp_path / "stderr.txt").read_text() == \
        f'korvanta-mcp-server: {listed} has no "api_tools" list: the server offers no tools\n'

    api = add_app_api(console)
    write_config(tmp_path, [{"url": api + "echo/", "name": "tokenless"}, {"url": api + "text/"}, {"url": ""},
                            {"url": "http://127.0.0.1:1/apps/none/api/x/", "token": "t"}])
    answer = client_run(python, tmp_path, [["plain_text", {}]])
    assert [t["name"] for t in answer["tools"]] == ["tokenless", "plain_text"]
    assert answer["calls"][0]["content"][0]["text"] == "plain answer"
    assert (tmp_path / "stderr.txt").read_text().splitlines() == [  # the file's reading, then the registration
        "korvanta-mcp-server: left out an entry without a \"url\": {'url': ''}; give it the address of its endpoint",
        f"korvanta-mcp-server: the tool of '{api}echo/' needs a session token and nobody is logged in yet; its "
        "calls fail until you log in (kvt.auth.login()) or give this endpoint a token",
        "korvanta-mcp-server: left out the tool of 'http://127.0.0.1:1/apps/none/api/x/': All connection attempts "
        "failed; check the address and that its app is running"]


WRAPPED = {"type": "object", "properties": {"body": None}, "required": ["body"]}


@pytest.mark.parametrize("generation", ["1", "2"])
def test_both_client_generations_list_and_call(console, tmp_path, generation, request):
    """The 2.x client refuses a whole list whose input schemas are not object
    schemas. An endpoint without a request body (or one the app's document
    lacks) has the empty schema; a body of another kind, from the document or
    the entry's "req_schema", is the argument "body", posted as it is."""
    python = sys.executable if generation == "1" else request.getfixturevalue("mcp2_python")
    doc = demo_openapi()
    numbers = {"type": "array", "items": {"type": "integer"}}
    doc["paths"]["/list"]["post"]["requestBody"] = {"content": {"application/json": {"schema": numbers}}}
    api = add_app_api(console, document=doc)
    kinds = {"echo_text": {"type": "string"}, "echo_choice": {"anyOf": [{"type": "integer"}, {"type": "object"}]},
             "echo_nullable": {"type": ["object", "null"]}, "echo_parts": {"allOf": [{"type": "object"}]},
             "echo_fields": {"properties": {"a": {"type": "integer"}}}}
    write_config(tmp_path, [{"url": api + "echo/", "token": "t"}, {"url": api + "text/"},
                            {"url": api + "missing/", "token": "t"}, {"url": api + "list", "token": "t"}]
                 + [{"url": api + "echo/", "token": "t", "name": n, "req_schema": k} for n, k in kinds.items()])
    answer = client_run(python, tmp_path, [
        ["echo_back", {"text": "x"}], ["plain_text", {}], ["nope", {"a": 1}], ["list_items", {"body": [3, 4]}],
        ["list_items", {}], ["echo_text", {"body": "hi"}], ["echo_choice", {"body": 5}],
        ["echo_nullable", {"body": {"b": 1}}], ["echo_parts", {"c": 2}], ["echo_fields", {"a": 1}]])
    assert answer["mcp"].split(".")[0] == generation
    schemas = {t["name"]: t["inputSchema"] for t in answer["tools"]}
    assert list(schemas) == ["echo_back", "plain_text", "missing", "list_items", *kinds]
    assert schemas["plain_text"] == schemas["missing"] == {"type": "object"}
    assert schemas["echo_back"]["type"] == "object" and "mood" in schemas["echo_back"]["properties"]
    for name, body in [("list_items", numbers), ("echo_text", kinds["echo_text"]),
                       ("echo_choice", kinds["echo_choice"]), ("echo_nullable", kinds["echo_nullable"])]:
        assert schemas[name] == {**WRAPPED, "properties": {"body": body}}
    assert schemas["echo_parts"] == {"type": "object", **kinds["echo_parts"]}
    assert schemas["echo_fields"] == {"type": "object", **kinds["echo_fields"]}
    calls = [(c.get("isError", False), [part["text"] for part in c["content"]]) for c in answer["calls"]]
    assert calls[0][0] is False and json.loads(calls[0][1][0])["received"] == {"text": "x"}
    assert calls[1:4] == [(False, ["plain answer"]), (True, ["Error: Unknown tool: nope"]), (False, ["[1, 2]"])]
    assert calls[4][0] is True and "'body'" in calls[4][1][0]
    received = [json.loads(text[0])["received"] for error, text in calls[5:]]
    assert received == ["hi", 5, {"b": 1}, {"c": 2}, {"a": 1}]
    assert [r.json for r in console.requests if r.path == "/apps/demo/api/list"] == [[3, 4]]


@pytest.mark.parametrize("generation", ["1", "2"])
def test_both_client_generations_are_told_of_a_redirect(tmp_path, generation, request):
    """An app that redirects the call (Starlette's answer to a slash its route
    lacks, or a redirect of its own) did not run it: an error result naming the
    status and the Location; the token never goes there. A 303 See Other
    answers a call the app ran: a result that says so, no error."""
    python = sys.executable if generation == "1" else request.getfixturevalue("mcp2_python")
    with AppServer() as app:
        write_config(tmp_path, [{"url": app.api + "orders/", "token": "secret-token", "name": "slash"},
                                {"url": app.api + "orders", "token": "secret-token", "name": "served"}]
                     + [{"url": f"{app.api}moved-{code}/", "token": "secret-token", "name": f"moved_{code}"}
                        for code in REDIRECTS]
                     + [{"url": app.api + "placed/", "token": "secret-token", "name": "placed"}])
        names = ["slash", "served", *[f"moved_{code}" for code in REDIRECTS], "placed"]
        answer = client_run(python, tmp_path, [[name, {"item": "tea"}] for name in names])
    assert answer["mcp"].split(".")[0] == generation
    results = {name: (c.get("isError", False), [part["text"] for part in c["content"]])
               for name, c in zip(names, answer["calls"])}
    tail = ", not followed: the app did not run the call. Write the tool's url as the app serves it (with a " \
           "trailing slash only where its route has one)."
    assert results.pop("slash") == (True, [
        f"Failed to call API '{app.api}orders/': 307 redirect to '{app.api}orders'" + tail])
    assert results.pop("served") == (False, [json.dumps({"placed": {"item": "tea"}}, indent=2)])
    assert results.pop("placed") == (False, [
        f"303 See Other: the app ran the call and answered with a redirect to '{app.url}/elsewhere', not followed."])
    assert app.placed == [{"item": "tea"}]
    assert results == {f"moved_{code}": (True, [
        f"Failed to call API '{app.api}moved-{code}/': {code} redirect to '{app.url}/elsewhere'" + tail])
        for code in REDIRECTS}
    assert app.to("/elsewhere") == []
    posts = [r for r in app.requests if r[0] == "POST"]
    assert len(posts) == 7 and all(auth == "Bearer secret-token" for _, _, auth in posts)


def echo_route(console, path):
    """POST `path` on the fake console answers the JSON body it got."""
    console.route("POST", path)(lambda req: Reply(200, {"received": req.json}, "application/json"))


PERSON = {"type": "object", "properties": {"name": {"type": "string"}, "tag": {"$ref": "#/components/schemas/Tag"}},
          "required": ["name"]}
TAG = {"type": "string", "enum": ["a", "b"]}
NODE = {"type": "object", "properties": {"name": {"type": "string"},
                                         "children": {"type": "array", "items": {"$ref": "#/components/schemas/Node"}}},
        "required": ["name"]}
POINT = {"type": "object", "properties": {"x": {"type": "integer"}}, "required": ["x"]}

# tool name -> (the request body's schema, as the app documents it, else as the entry's "req_schema"; a good
# call's arguments; a call's arguments its references refuse)
REFERENCE_FORMS = {
    "doc_array": ({"type": "array", "items": {"$ref": "#/components/schemas/Person"}},
                  {"body": [{"name": "n", "tag": "a"}]}, {"body": [{"name": "n", "tag": "c"}]}),
    "doc_nested": ({"type": "object", "properties": {"owner": {"$ref": "#/components/schemas/Person"}},
                    "required": ["owner"]}, {"owner": {"name": "n"}}, {"owner": {"tag": "a"}}),
    "doc_recursive": ({"$ref": "#/components/schemas/Node"},
                      {"name": "r", "children": [{"name": "c", "children": [{"name": "g"}]}]},
                      {"name": "r", "children": [{"children": []}]}),
    "doc_nullable": ({"type": ["object", "null"], "properties": {"owner": {"$ref": "#/components/schemas/Person"}}},
                     {"body": {"owner": {"name": "n"}}}, {"body": {"owner": {"name": 5}}}),
    "own_defs": ({"type": "array", "items": {"$ref": "#/$defs/Point"}, "$defs": {"Point": POINT}},
                 {"body": [{"x": 1}]}, {"body": [{"x": "one"}]}),
    "own_self": ({"type": "array", "items": {"anyOf": [{"type": "integer"}, {"$ref": "#"}]}},
                 {"body": [1, [2, [3]]]}, {"body": [1, ["two"]]}),
    "own_object": ({"type": "object", "properties": {"next": {"$ref": "#"}, "p": {"$ref": "#/$defs/P"}},
                    "$defs": {"P": {"type": "string"}}}, {"next": {"p": "x"}, "p": "y"}, {"next": {"p": 1}}),
    "own_untyped": ({"properties": {"child": {"$ref": "#"}, "n": {"type": "integer"}}},
                    {"child": 5, "n": 1}, {"child": {"n": "x"}}),
    "own_nullable": ({"type": ["object", "null"], "properties": {"at": {"$ref": "#/definitions/Point"}},
                      "definitions": {"Point": POINT}}, {"body": {"at": {"x": 1}}}, {"body": {"at": {}}}),
    "own_names": ({"type": "array", "items": {"$ref": "#/$defs/a~1b%25c"}, "$defs": {"a/b%c": {"type": "integer"}}},
                  {"body": [1]}, {"body": ["x"]}),
    "own_anchor": ({"type": "array", "items": {"$ref": "#pt"}, "$defs": {"P": {"$anchor": "pt", "type": "integer"}}},
                   {"body": [1]}, {"body": ["x"]}),
    "own_dynamic_anchor": ({"type": "array", "items": {"$dynamicRef": "#item"},
                            "$defs": {"I": {"$dynamicAnchor": "item", "type": "integer"}}}, {"body": [1]}, {"body": ["x"]}),
    # "#" of a wrapped body is the body, not the wrapper; a "$ref" beside it still holds
    "own_recursive": ({"$schema": "https://json-schema.org/draft/2019-09/schema", "type": "array",
                       "items": {"anyOf": [{"type": "integer"}, {"$recursiveRef": "#", "$ref": "#/$defs/Short"}]},
                       "$defs": {"Short": {"maxItems": 2}}},
                      {"body": [1, [2, [3]]]}, {"body": [1, [2, 3, 4]]}),
    # a reference that names nothing is left out; its siblings still hold
    "own_missing": ({"type": "object", "properties": {"a": {"$ref": "#/$defs/Nope", "type": "integer"}}},
                    {"a": 1}, {"a": "x"}),
    # a reference to the schema's own "$id", with or without a fragment, or relative to it, leads inside it
    "own_id": ({"$id": "https://schemas.example.com/point.json", "type": "object", "properties": {
        "a": {"$ref": "https://schemas.example.com/point.json#/$defs/Natural"},
        "b": {"$ref": "point.json#/$defs/Natural"}, "next": {"$ref": "https://schemas.example.com/point.json"}},
        "$defs": {"Natural": {"type": "integer", "minimum": 0}}},
        {"a": 1, "b": 2, "next": {"a": 3}}, {"a": -1}),
    "own_id_next": ({"$id": "urn:example:point", "type": "object", "properties": {
        "a": {"type": "integer", "minimum": 0}, "next": {"$ref": "urn:example:point"}}},
        {"next": {"a": 3}}, {"next": {"a": -1}}),
    # one naming the "$id" of a subschema (relative to its parent's), with a fragment inside it, leads to it
    "nested_id": ({"$id": "https://schemas.example.com/root.json", "type": "object", "properties": {
        "a": {"$ref": "natural.json"}, "b": {"$ref": "https://schemas.example.com/defs/even.json#/$defs/Even"},
        "c": {"$ref": "urn:example:short"}},
        "$defs": {"N": {"$id": "natural.json", "type": "integer", "minimum": 0},
                  "D": {"$id": "defs/even.json", "$defs": {"Even": {"type": "integer", "multipleOf": 2}}},
                  "S": {"$id": "urn:example:short", "type": "string", "maxLength": 2}}},
        {"a": 1, "b": 4, "c": "ab"}, {"a": -1}),
    "nested_id_no_root_id": ({"type": "object", "properties": {"a": {"$ref": "urn:example:n"}},
                              "$defs": {"N": {"$id": "urn:example:n", "type": "integer", "minimum": 0}}},
                             {"a": 1}, {"a": -1}),
    "own_id_draft4": ({"$schema": "http://json-schema.org/draft-04/schema#", "id": "https://schemas.example.com/d4#",
                       "type": "array", "items": {"$ref": "https://schemas.example.com/d4#/definitions/N"},
                       "definitions": {"N": {"type": "integer", "minimum": 0}}}, {"body": [1]}, {"body": [-1]}),
    # two components of one name, carried under two names
    "doc_alike": ({"type": "object", "properties": {"a": {"$ref": "#/components/schemas/Person"},
                                                     "b": {"$ref": "#/x-legacy/Person"}}},
                  {"a": {"name": "n"}, "b": 1}, {"a": {"name": "n"}, "b": "x"}),
}


@pytest.mark.parametrize("generation", ["1", "2"])
def test_referencing_schemas_are_listed_and_called(console, tmp_path, generation, request):
    """A schema's references resolve inside the listed schema, whatever its
    form: the app's components (also components that refer to others, and
    recursion), a wrapped body's own definitions and "#" itself. Calls that
    the references admit reach the app with the body as it was given; those
    they refuse are refused before the app is called."""
    python = sys.executable if generation == "1" else request.getfixturevalue("mcp2_python")
    doc = demo_openapi()
    doc["components"]["schemas"].update(Person=PERSON, Tag=TAG, Node=NODE)
    doc["x-legacy"] = {"Person": {"type": "integer"}}
    entries = []
    for name, (schema, good, bad) in REFERENCE_FORMS.items():
        echo_route(console, f"/apps/demo/api/{name}/")
        entry = {"url": f"{console.url}/apps/demo/api/{name}/", "token": "t"}
        if name.startswith("doc_"):
            doc["paths"][f"/{name}/"] = {"post": {"summary": name, "requestBody": {
                "content": {"application/json": {"schema": schema}}}}}
        else:
            entry.update(name=name, req_schema=schema)
        entries.append(entry)
    add_app_api(console, document=doc)
    write_config(tmp_path, entries)
    calls = [[name, args] for name, (_, good, bad) in REFERENCE_FORMS.items() for args in (good, bad)]
    answer = client_run(python, tmp_path, calls)

    assert answer["mcp"].split(".")[0] == generation
    schemas = {t["name"]: t["inputSchema"] for t in answer["tools"]}
    assert list(schemas) == list(REFERENCE_FORMS)
    assert schemas["doc_array"] == {
        "type": "object", "properties": {"body": {"type": "array", "items": {"$ref": "#/$defs/Person"}}},
        "required": ["body"], "$defs": {"Person": {**PERSON, "properties": {
            "name": {"type": "string"}, "tag": {"$ref": "#/$defs/Tag"}}}, "Tag": TAG}}
    assert schemas["doc_recursive"]["properties"]["children"]["items"] == {"$ref": "#/$defs/Node"}
    assert schemas["own_self"]["properties"]["body"]["items"]["anyOf"][1] == {"$ref": "#/properties/body"}
    assert schemas["own_object"] == REFERENCE_FORMS["own_object"][0]  # already whole: listed as it is
    assert schemas["own_missing"]["properties"]["a"] == {"type": "integer"}
    assert schemas["own_recursive"]["$schema"] == "https://json-schema.org/draft/2019-09/schema"
    assert schemas["own_recursive"]["properties"]["body"]["items"]["anyOf"][1] == {
        "$ref": "#/properties/body/$defs/Short", "allOf": [{"$ref": "#/properties/body"}]}
    assert schemas["doc_alike"]["$defs"]["Person_2"] == {"type": "integer"}
    assert schemas["own_id"]["properties"] == {"a": {"$ref": "#/$defs/Natural"}, "b": {"$ref": "#/$defs/Natural"},
                                               "next": {"$ref": "#"}}
    assert schemas["nested_id"]["properties"] == {"a": {"$ref": "#/$defs/N"}, "b": {"$ref": "#/$defs/D/$defs/Even"},
                                                  "c": {"$ref": "#/$defs/S"}}
    results = iter(answer["calls"])
    for name, (schema, good, bad) in REFERENCE_FORMS.items():
        passed, refused = next(results), next(results)
        assert not passed.get("isError"), (name, passed)
        posted = good["body"] if list(good) == ["body"] else good
        assert json.loads(passed["content"][0]["text"])["received"] == posted, name
        assert refused.get("isError") and "Input validation error" in refused["content"][0]["text"], (name, refused)
    assert console.count("POST", "/apps/demo/api/doc_array/") == 1  # a refused call never reaches the app
    assert len([r for r in console.requests if r.method == "POST"]) == len(REFERENCE_FORMS)
    assert ("References that name nothing in the input schema of 'own_missing' are left out of its listing: "
            "['#/$defs/Nope']") in log_text(tmp_path)


def resource(draft, ids="$id", defs="$defs"):
    """An object whose "x" is a resource of its own (an "$id") whose "#/$defs/S" is an integer, where the root's
    "#/$defs/S" is a text."""
    inner = {ids: "https://schemas.example.com/inner.json", "type": "object", "properties": {
        "a": {"$ref": f"#/{defs}/S"}, "next": {"$ref": "#"}}, defs: {"S": {"type": "integer"}}}
    return {**({"$schema": draft} if draft else {}), "type": "object", "properties": {"x": inner},
            defs: {"S": {"type": "string"}}}


RESOURCE_CALLS = [{"x": {"a": "x"}}, {"x": {"a": 1}}, {"x": {"next": {"a": "x"}}}, {"x": {"next": {"a": 2}}}]
DRAFT7 = "http://json-schema.org/draft-07/schema#"
# The bound on a call's check (KVT_MCP_CHECK_TIMEOUT_SEC) of the servers these tests start.
BOUND = 2.0
# Checking the padded schemas against their dialect takes longer than PADDED_BOUND on any machine (some
# 0.1 ms a property where jsonschema runs fastest, 0.5 ms on a busy one), so their rows meet the bound
# everywhere; the server checking them runs with that bound alone, the other rows' server with BOUND.
PADDED = {f"p{i}": {"type": "string"} for i in range(5_000)}
PADDED_BOUND = 0.2

# tool name -> its "req_schema" and the calls' arguments; each call's verdict is jsonschema's
VERDICT_FORMS = {
    "resource_2020": (resource(None), RESOURCE_CALLS),
    "resource_2019": (resource("https://json-schema.org/draft/2019-09/schema"), RESOURCE_CALLS),
    "resource_draft4": (resource("http://json-schema.org/draft-04/schema#", ids="id", defs="definitions"),
                        RESOURCE_CALLS),
    "resource_draft7": (resource(DRAFT7, defs="definitions"), RESOURCE_CALLS),
    # reached by its URI from the root, which has one of its own
    "resource_by_uri": ({"$id": "https://schemas.example.com/root.json", "type": "object",
                         "properties": {"x": {"$ref": "inner.json"}},
                         "$defs": {"S": {"type": "string"}, "I": resource(None)["properties"]["x"]}}, RESOURCE_CALLS),
    # in draft 7 an "$id" beside "$ref" is nothing: the reference is read in the root
    "ref_beside_id_draft7": ({"$schema": DRAFT7, "type": "object", "properties": {"x": {
        "$id": "https://schemas.example.com/inner.json", "$ref": "#/definitions/S",
        "definitions": {"S": {"type": "integer"}}}}, "definitions": {"S": {"type": "string"}}},
        [{"x": "s"}, {"x": 1}]),
    # an anchor belongs to the resource it is written in
    "anchor_in_resource": ({"type": "object", "properties": {
        "x": {"$id": "https://schemas.example.com/inner.json", "$ref": "#n", "$defs": {
            "N": {"$anchor": "n", "type": "integer"}}},
        "y": {"$ref": "#n"}}, "$defs": {"T": {"$anchor": "n", "type": "string"}}},
        [{"x": 1, "y": "s"}, {"x": "s"}, {"y": 1}]),
    "ref_beside_id_2020": ({"type": "object", "properties": {"x": {
        "$id": "https://schemas.example.com/inner.json", "$ref": "#/$defs/S", "$defs": {"S": {"type": "integer"}}}},
        "$defs": {"S": {"type": "string"}}}, [{"x": "s"}, {"x": 1}]),
    # drafts 3 to 7 name a subschema by an id that is only a fragment (not beside "$ref"), in its own resource
    **{f"plain_name_{draft}": ({"$schema": uri, "type": "object", "properties": {"a": {"$ref": "#foo"}},
                                "definitions": {"F": {ids: "#foo", "type": "integer"}}}, [{"a": 1}, {"a": "s"}])
       for draft, uri, ids in [("draft4", "http://json-schema.org/draft-04/schema#", "id"),
                               ("draft6", "http://json-schema.org/draft-06/schema#", "$id"),
                               ("draft7", DRAFT7, "$id")]},
    "plain_name_in_resource_draft7": ({"$schema": DRAFT7, "type": "object", "properties": {
        "x": {"$id": "https://schemas.example.com/inner.json", "type": "object", "properties": {"a": {"$ref": "#n"}},
              "definitions": {"N": {"$id": "#n", "type": "integer"}}},
        "y": {"$ref": "#n"}}, "definitions": {"T": {"$id": "#n", "type": "string"}}},
        [{"x": {"a": 1}, "y": "s"}, {"x": {"a": "s"}}, {"y": 1}]),
    # a dynamic reference whose anchor only one resource has leads where it is written to
    "dynamic_one_scope": ({"$dynamicAnchor": "node", "type": "object", "properties": {
        "children": {"type": "array", "items": {"$dynamicRef": "#node"}}, "n": {"type": "integer"}}},
        [{"children": [{"n": 1, "children": []}]}, {"children": [{"n": "x"}]}]),
    # a pattern Python's re cannot read: the dialect refuses the schema, small or too large to be checked in time
    "unreadable_pattern": ({"type": "object", "properties": {"s": {"type": "string", "pattern": "\\p{Lu}"}}},
                           [{"s": "A"}, {"s": "a"}]),
    "unreadable_pattern_padded": ({"type": "object", "properties": {
        **PADDED, "s": {"type": "string", "pattern": "\\p{Lu}"}}}, [{"s": "A"}, {"s": "a"}]),
    "unreadable_pattern_key_padded": ({"type": "object", "properties": PADDED,
                                       "patternProperties": {"\\p{Lu}": {"type": "integer"}}}, [{"A": "x"}, {}]),
}


# tool name -> its "req_schema" and the calls' arguments: a dynamic reference that the value's dynamic scope may
# take to another resource's anchor (a strict tree whose children are strict trees too) cannot be followed by the
# listing's fixed references, so every call is refused
SCOPE_FORMS = {
    "dynamic_strict_tree": ({"$id": "https://schemas.example.com/strict-tree", "$dynamicAnchor": "node",
                             "$ref": "tree", "unevaluatedProperties": False, "$defs": {"tree": {
                                 "$id": "tree", "$dynamicAnchor": "node", "type": "object", "properties": {
                                     "data": True, "children": {"type": "array", "items": {"$dynamicRef": "#node"}}}}}},
                            [{"children": [{"data": 1}]}, {"children": [{"daat": 1}]}]),
    # the same in 2019-09's words: a recursive reference to a root that a second resource's root may take over
    "recursive_strict_tree": ({"$schema": "https://json-schema.org/draft/2019-09/schema",
                               "$id": "https://schemas.example.com/strict-tree", "$recursiveAnchor": True,
                               "$ref": "tree", "unevaluatedProperties": False, "$defs": {"tree": {
                                   "$id": "tree", "$recursiveAnchor": True, "type": "object", "properties": {
                                       "data": True, "children": {"type": "array", "items": {"$recursiveRef": "#"}}}}}},
                              [{"children": [{"data": 1}]}, {"children": [{"daat": 1}]}]),
}
SCOPE_REFERENCES = {"dynamic_strict_tree": "'#node'", "recursive_strict_tree": "'#'"}


@functools.cache
def jsonschema_admits_schema(name):
    """jsonschema's own check of the schema of VERDICT_FORMS[name] (once: a padded one takes seconds)."""
    from jsonschema import exceptions, validators

    schema = VERDICT_FORMS[name][0]
    try:
        validators.validator_for(schema, default=validators.Draft202012Validator).check_schema(schema)
    except exceptions.SchemaError:
        return False
    return True


def jsonschema_admits(name, arguments):
    """jsonschema's own verdict on a call of VERDICT_FORMS[name], with nothing retrieved: its check of the
    schema, then of the arguments."""
    import referencing
    from jsonschema import validators

    schema = VERDICT_FORMS[name][0]
    cls = validators.validator_for(schema, default=validators.Draft202012Validator)
    return jsonschema_admits_schema(name) and cls(schema, registry=referencing.Registry()).is_valid(arguments)


@pytest.mark.parametrize("generation", ["1", "2"])
def test_each_calls_verdict_is_jsonschemas(console, tmp_path, generation, request):
    """References in a subschema that is a resource of its own are read in
    it, as its dialect reads an "$id" (draft 7 not beside "$ref"); a schema
    its dialect refuses fails every call, also one too large to be checked
    within the time bound."""
    python = sys.executable if generation == "1" else request.getfixturevalue("mcp2_python")
    add_app_api(console)
    calls, answers = [], []
    for padded, bound in [(False, BOUND), (True, PADDED_BOUND)]:
        forms = [name for name in VERDICT_FORMS if name.endswith("_padded") is padded]
        forms += [] if padded else list(SCOPE_FORMS)
        home = tmp_path / ("padded" if padded else "plain")
        entries = []
        for name in forms:
            echo_route(console, f"/apps/demo/api/{name}/")
            entries.append({"url": f"{console.url}/apps/demo/api/{name}/", "token": "t", "name": name,
                            "req_schema": {**VERDICT_FORMS, **SCOPE_FORMS}[name][0]})
        write_config(home, entries)
        asked = [[name, args] for name in forms for args in {**VERDICT_FORMS, **SCOPE_FORMS}[name][1]]
        answer = client_run(python, home, asked, env={"KVT_MCP_CHECK_TIMEOUT_SEC": str(bound)})
        assert [t["name"] for t in answer["tools"]] == forms
        calls += asked
        answers += answer["calls"]

    assert len(answers) == len(calls)
    for (name, args), result in zip(calls, answers):
        text = result["content"][0]["text"]
        if name in SCOPE_FORMS:
            assert result.get("isError") and text == (
                f"Input validation error: the tool's input schema has dynamic references ({SCOPE_REFERENCES[name]}) "
                "that other resources of it may take elsewhere, which its listing cannot follow; the tool's calls "
                "are not made"), (name, text)
            continue
        expected = jsonschema_admits(name, args)
        assert (not result.get("isError")) is expected, (name, args, text)
        if expected:
            assert json.loads(text)["received"] == args, name
        else:
            assert text.startswith("Input validation error: "), (name, text)
    assert [r.json for r in console.requests if r.method == "POST"] == [
        args for name, args in calls if name not in SCOPE_FORMS and jsonschema_admits(name, args)]
    log = log_text(tmp_path / "plain")
    assert ("Dynamic references in the input schema of 'dynamic_strict_tree' may lead, by a call's value, "
            "elsewhere than the fixed references of its listing; its calls are refused: ['#node']") in log
    assert "input schema of 'plain_name_draft7'" not in log  # resolved, and nothing left out


@pytest.mark.parametrize("generation", ["1", "2"])
def test_a_log_in_after_the_start_makes_calls_work(console, tmp_path, generation, request):
    """A tool that needs session tokens is served while nobody is logged in:
    its calls say how to log in, and once the user has logged in (another
    process saves the log-in) they carry the app's session token, without a
    restart."""
    python = sys.executable if generation == "1" else request.getfixturevalue("mcp2_python")
    ConsoleAPI(console).add_user("ann@example.com", "S3cret-pass")
    api = add_app_api(console)
    console.route("GET", "/apps/demo/api/echo/")(lambda req: Reply(200, {"app_id": 7}, "application/json"))
    write_config(tmp_path, [{"url": api + "echo/"}])
    log_in = [sys.executable, "-c", "from korvantacore.site_control import auth; "
              f"auth.login(url={console.url!r}, email='ann@example.com', password='S3cret-pass')"]
    answer = client_run(python, tmp_path, [["echo_back", {"text": "before"}], {"run": log_in},
                                           ["echo_back", {"text": "after"}]])
    assert [t["name"] for t in answer["tools"]] == ["echo_back"]
    before, after = answer["calls"]
    assert before.get("isError")
    assert before["content"][0]["text"].startswith(
        f"Failed to call API '{api}echo/': Unable to retrieve the default Korvanta AI region.")
    assert "Please explicitly log in using 'kvt.auth.login()'" in before["content"][0]["text"]
    assert not after.get("isError"), after
    reply = json.loads(after["content"][0]["text"])
    assert reply["received"] == {"text": "after"} and reply["auth"].startswith("Bearer app_id-7-")
    assert [r.json for r in console.calls("POST", "/apps/demo/api/echo/")] == [{"text": "after"}]


SECRET = "s3cret-token-value"


class WatchedFile:
    """A named pipe at `path` that counts the times anything opens it to read,
    handing each reader a schema holding SECRET: a read cannot go unseen."""

    def __init__(self, path):
        self.path, self.opened = path, 0
        os.mkfifo(path)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.wait(0.02):
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)  # ENXIO until a reader has it open
            except OSError:
                continue
            self.opened += 1
            with contextlib.suppress(OSError):
                os.write(fd, json.dumps({"const": SECRET}).encode())
            os.close(fd)

    def close(self):
        self._stop.set()
        self._thread.join(5)


@pytest.fixture
def outside(tmp_path):
    """A host on loopback that counts every request (answering each with a
    schema holding SECRET), and a watched local file."""
    from fakes.console import FakeConsole

    with FakeConsole() as host:
        for path in ["/schema.json", "/other.json", "/vocab"]:
            host.route("GET", path)(lambda req: Reply(200, {"const": SECRET}, "application/json"))
        watched = WatchedFile(tmp_path / "secret.json")
        try:
            yield host, watched
        finally:
            watched.close()


def uri_schemas(http, file):
    """Request bodies with keywords that name a URI outside them; each admits {"a": "x"}."""
    draft4 = "http://json-schema.org/draft-04/schema#"
    draft3 = "http://json-schema.org/draft-03/schema#"
    return {
        "dyn_http": {"type": "object", "properties": {"a": {"$dynamicRef": http}}},
        "dyn_file": {"type": "object", "properties": {"a": {"$dynamicRef": file, "type": "string"}}},
        "rec_http": {"type": "object", "properties": {"a": {"$recursiveRef": http}}},
        "ref_file": {"type": "object", "properties": {"a": {"$ref": file}}},
        "schema_http": {"$schema": http, "type": "object", "properties": {"a": {"type": "string"}}},
        "id_relative": {"$id": http, "type": "object", "properties": {"a": {"$ref": "other.json"}}},
        "vocabulary": {"$vocabulary": {http: True}, "type": "object"},
        # draft 4 names a schema with "id": the reference would resolve against the host
        "draft4_id": {"$schema": draft4, "id": http, "type": "object",
                      "properties": {"a": {"id": http, "$ref": "#/definitions/s"}}, "definitions": {"s": {"type": "string"}}},
        # draft 3 applies the schemas in "extends" and "type" too
        "draft3_extends": {"$schema": draft3, "type": "object", "extends": [{"$ref": http}],
                           "properties": {"a": {"type": [{"$ref": file}, "string"]}}},
    }


@pytest.mark.parametrize("generation", ["1", "2"])
def test_nothing_a_schema_names_by_uri_is_retrieved(console, tmp_path, outside, generation, request):
    """Neither the listing nor the check of a call's arguments retrieves what
    a schema names by URI, from an app's OpenAPI document or an entry's own
    "req_schema": the keywords are left out with a warning, and the
    arguments they would have checked are checked by what remains."""
    python = sys.executable if generation == "1" else request.getfixturevalue("mcp2_python")
    host, watched = outside
    schemas = uri_schemas(host.url + "/schema.json", watched.path.as_uri())
    doc = demo_openapi()
    entries = []
    for name, schema in schemas.items():
        doc["paths"][f"/{name}/"] = {"post": {"summary": f"doc {name}", "requestBody": {
            "content": {"application/json": {"schema": schema}}}}}
        echo_route(console, f"/apps/demo/api/{name}/")
        entries += [{"url": f"{console.url}/apps/demo/api/{name}/", "token": "t"},
                    {"url": f"{console.url}/apps/demo/api/{name}/", "token": "t", "name": f"own_{name}",
                     "req_schema": schema}]
    add_app_api(console, document=doc)
    write_config(tmp_path, entries)
    names = [n for name in schemas for n in (f"doc_{name}", f"own_{name}")]
    answer = client_run(python, tmp_path, [[n, {"a": "x"}] for n in names] + [["own_draft4_id", {"a": 1}]])

    assert answer["mcp"].split(".")[0] == generation
    assert [t["name"] for t in answer["tools"]] == names
    assert host.requests == [] and watched.opened == 0
    assert SECRET not in json.dumps(answer) and SECRET not in log_text(tmp_path)
    *passed, refused = answer["calls"]
    for name, call in zip(names, passed):
        assert not call.get("isError"), (name, call)
        assert json.loads(call["content"][0]["text"])["received"] == {"a": "x"}, name
    assert refused.get("isError") and "Input validation error: 1 is not of type 'string'" in refused["content"][0]["text"]
    listed = {t["name"]: t["inputSchema"] for t in answer["tools"]}
    assert listed["own_draft4_id"] == {"$schema": "http://json-schema.org/draft-04/schema#", "type": "object",
                                       "properties": {"a": {"$ref": "#/definitions/s"}},
                                       "definitions": {"s": {"type": "string"}}}
    for where in ["doc", "own"]:
        listed_text = json.dumps({n: s for n, s in listed.items() if n.startswith(where)})
        assert host.url not in listed_text and "secret.json" not in listed_text
    log = log_text(tmp_path)
    assert (f"References outside the input schema of 'own_dyn_file' are left out of its listing; nothing is "
            f"retrieved: ['{watched.path.as_uri()}']") in log
    assert (f"Keywords that name a URI in the input schema of 'own_schema_http' are left out of its listing; "
            f"nothing is retrieved: [('$schema', '{host.url}/schema.json')]") in log


def nested(n):
    """{"a": {"a": ... {}}}, `n` deep."""
    value = {}
    for _ in range(n):
        value = {"a": value}
    return value


def chain(n, end):
    """An object whose property "x" is a chain of `n` references ending in `end`."""
    defs = {f"d{i}": {"$ref": f"#/$defs/d{i + 1}"} for i in range(n)}
    defs[f"d{n}"] = end
    return {"type": "object", "properties": {"x": {"$ref": "#/$defs/d0"}}, "$defs": defs}


HUGE = str(2 ** 64)


def one_of_lists(n):
    """A body that is one of `n` kinds of list, the i-th of objects whose "k" is i."""
    return {"oneOf": [{"type": "array", "items": {"type": "object", "required": ["k"], "properties": {
        "k": {"const": i}, "v": {"type": "string"}}}} for i in range(n)]}


def good_list(k, n):
    return [{"k": k, "v": "x"}] * n

# tool name -> the entry's own "req_schema" (None: from the app's document), and the calls' arguments
# (passed, refused); no arguments: the tool is left out
CHECKED_FORMS = {
    "own_cycle": ({"type": "object", "properties": {"x": {"$ref": "#/$defs/a"}},
                   "$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}}}, None),
    "own_long_chain": (chain(10_000, {"type": "integer"}), None),
    "doc_cycle": (None, None),
    "own_chain": (chain(50, {"type": "integer"}), ({"x": 1}, {"x": "one"})),
    # recursion through a value's members ends with the value
    "own_dynamic": ({"$dynamicAnchor": "node", "type": "object", "properties": {"x": {"$dynamicRef": "#node"}}},
                    ({"x": {"x": {}}}, {"x": {"x": 5}})),
    # an index past every list drops only its own reference
    "own_index": ({"type": "object", "properties": {
        "a": {"$ref": f"#/$defs/L/prefixItems/{HUGE}", "type": "integer"}, "b": {"$ref": "#/$defs/L/prefixItems/0"},
        "c": {"$ref": "#/$defs/L/prefixItems/" + "9" * 5000, "type": "integer"},
        "d": {"$ref": "#/$defs/L/prefixItems/٠"}},
        "$defs": {"L": {"prefixItems": [{"type": "string"}]}}}, ({"a": 1, "b": "s", "c": 2, "d": 3}, {"b": 1})),
    # two references to the next of 40 definitions: 2^40 schemas applied to one value
    "own_paths": ({"type": "object", "properties": {"x": {"$ref": "#/$defs/d0"}}, "$defs": {
        **{f"d{i}": {"anyOf": [{"$ref": f"#/$defs/d{i + 1}"}, {"$ref": f"#/$defs/d{i + 1}"}]} for i in range(40)},
        "d40": {"type": "string"}}}, None),
    # work that takes a while, but is checked within the time bound
    "own_wide_choice": (one_of_lists(200), ({"body": good_list(199, 50)}, {"body": 5})),
    "own_long_choice": (one_of_lists(100), ({"body": good_list(99, 200)}, {"body": [{}]})),
    # patterns that backtrack for as long as the text is long, in time linear in the text
    "own_backtracking": ({"type": "object", "properties": {"s": {"type": "string", "pattern": "^(a|a)*$"}}},
                         ({"s": "a" * 40}, {"s": "a" * 40 + "b"})),
    "own_backtracking_keys": ({"type": "object", "patternProperties": {"^(a|a)*$": {"type": "integer"}},
                               "additionalProperties": False}, ({"a" * 40: 1}, {"a" * 40 + "b": 1})),
    # a check that fails on a value is a refusal like any other
    "own_huge_multiple": ({"type": "object", "properties": {"a": {"multipleOf": 0.1}}}, ({"a": 3}, {"a": 10 ** 400})),
    # nested past what the clients read: the whole tool list would go with it
    "own_deep": ({"type": "object", "x-example": nested(150)}, None),
    "own_anchors": ({"type": "object", "properties": {
        **{f"p{i}": {"$ref": "#nowhere", "type": "integer"} for i in range(2000)},
        "here": {"$ref": "#here"}}, "$defs": {"H": {"$anchor": "here", "type": "string"}}},
        ({"p0": 1, "here": "h"}, {"here": 1})),
}


@pytest.mark.parametrize("generation", ["1", "2"])
def test_schemas_whose_check_would_not_end_are_refused(console, tmp_path, generation, request):
    """A schema whose references lead back to themselves on the same value,
    nest too deep for the check's stack, apply too many schemas to one value
    or nest deeper than the clients read leaves its tool out with a warning
    naming it; work a call's check does within its time bound is done, and
    any failure of the check refuses the call; references that name nothing
    (an anchor nobody has, an index past a list's end) are left out, and their
    tool is served."""
    python = sys.executable if generation == "1" else request.getfixturevalue("mcp2_python")
    doc = demo_openapi()
    doc["components"]["schemas"].update(A={"allOf": [{"$ref": "#/components/schemas/B"}]},
                                        B={"anyOf": [{"type": "string"}, {"$ref": "#/components/schemas/A"}]})
    doc["paths"]["/doc_cycle/"] = {"post": {"summary": "doc cycle", "requestBody": {"content": {"application/json": {
        "schema": {"type": "object", "properties": {"x": {"$ref": "#/components/schemas/A"}}}}}}}}
    add_app_api(console, document=doc)
    entries = []
    for name, (schema, _) in CHECKED_FORMS.items():
        echo_route(console, f"/apps/demo/api/{name}/")
        entry = {"url": f"{console.url}/apps/demo/api/{name}/", "token": "t"}
        entries.append(entry if schema is None else {**entry, "name": name, "req_schema": schema})
    write_config(tmp_path, entries)
    served = {name: args for name, (_, args) in CHECKED_FORMS.items() if args}
    answer = client_run(python, tmp_path, [[n, a] for n, args in served.items() for a in args] + [["own_cycle", {}]])

    assert [t["name"] for t in answer["tools"]] == list(served)
    *calls, unknown = answer["calls"]
    for name, passed, refused in zip(served, calls[::2], calls[1::2]):
        assert not passed.get("isError"), (name, passed)
        good = served[name][0]
        assert json.loads(passed["content"][0]["text"])["received"] == good.get("body", good), name
        assert refused.get("isError") and refused["content"][0]["text"].startswith("Input validation error: ")
        assert "takes too long" not in refused["content"][0]["text"], name
    assert "does not match '^(a|a)*$'" in dict(zip(served, calls[1::2]))["own_backtracking"]["content"][0]["text"]
    assert unknown["content"][0]["text"] == "Error: Unknown tool: own_cycle"
    log = log_text(tmp_path)
    assert "maximum recursion" not in json.dumps(answer) + log
    url = f"{console.url}/apps/demo/api/"
    for name, reason in [("own_cycle", "its references lead back to '#/$defs/a' on the same value"),
                         ("doc_cycle", "its references lead back to "),
                         ("own_long_chain", "its references and subschemas from '#/properties/x' apply more "
                                            "than 100 schemas one inside the other to the same value"),
                         ("own_paths", "its references and subschemas from '#/$defs/d22' apply more than 1000000 "
                                       "schemas to the same value"),
                         ("own_deep", "its input schema nests deeper than 128 levels, more than MCP clients read")]:
        assert f"Tool '{name}' of '{url}{name}/' is left out: {reason}" in log, name
    stderr = (tmp_path / "stderr.txt").read_text()
    assert f"left out the tool of '{url}own_cycle/': its references lead back to '#/$defs/a'" in stderr
    assert ("References that name nothing in the input schema of 'own_index' are left out of its listing: "
            f"['#/$defs/L/prefixItems/{HUGE}', '#/$defs/L/prefixItems/{'9' * 5000}', '#/$defs/L/prefixItems/٠']") in log
    assert "References that name nothing in the input schema of 'own_anchors' are left out of its listing: " \
           "['#nowhere', '#nowhere'," in log


# each member's schema applied twice to the member's own member: 2^depth checks
FANOUT = {"type": "object", "properties": {"a": {"$ref": "#/$defs/S"}}, "$defs": {
    "S": {"allOf": [{"$ref": "#/$defs/T"}, {"$ref": "#/$defs/T"}]},
    "T": {"type": "object", "properties": {"a": {"$ref": "#/$defs/S"}}}}}

# tool name -> the entry's "req_schema", arguments whose check takes for ever, arguments checked at once
SLOW_FORMS = {
    "fanout": (FANOUT, {"a": nested(40)}, {"a": nested(4)}),
    # a back reference, which RE2 does not have: Python's re backtracks, in one step of the check
    "back_reference": ({"type": "object", "properties": {"s": {"type": "string", "pattern": "^(a|a)*\\1$"}}},
                       {"s": "a" * 40 + "b"}, {"s": "aa"}),
}
# tool name -> the entry's "req_schema" and arguments that compare many values with many
QUICK_FORMS = {
    "distinct_objects": ({"type": "object", "properties": {"u": {"uniqueItems": True}}},
                         {"u": [{"i": i, "of": [i]} for i in range(3000)]}),
    "many_values": ({"type": "object", "properties": {"e": {"type": "array", "items": {"enum": list(range(10_000))}}}},
                    {"e": list(range(9000, 10_000))}),
    # the dialect's own check of the schema: its "enum" has unique items
    "draft4_objects": ({"$schema": "http://json-schema.org/draft-04/schema#", "type": "object",
                        "properties": {"e": {"enum": [{"i": i} for i in range(3000)]}}}, {"e": {"i": 2999}}),
}


@pytest.mark.parametrize("generation", ["1", "2"])
def test_a_check_past_its_bound_fails_while_pings_are_answered(console, tmp_path, generation, request):
    """A call whose check would run for ever fails once its time bound is
    up, whether the check is stopped between its steps or in one (a pattern
    that backtracks); the server answers pings all the while, and checks the
    next calls as before. Comparisons of many values take no time."""
    python = sys.executable if generation == "1" else request.getfixturevalue("mcp2_python")
    forms = {**{n: f[0] for n, f in SLOW_FORMS.items()}, **{n: f[0] for n, f in QUICK_FORMS.items()}}
    entries = []
    for name, schema in forms.items():
        echo_route(console, f"/apps/demo/api/{name}/")
        entries.append({"url": f"{console.url}/apps/demo/api/{name}/", "token": "t", "name": name, "req_schema": schema})
    add_app_api(console)
    write_config(tmp_path, entries)
    answer = client_run(python, tmp_path, [{"ping_during": [n, f[1]]} for n, f in SLOW_FORMS.items()]
                        + [[n, f[2]] for n, f in SLOW_FORMS.items()] + [[n, f[1]] for n, f in QUICK_FORMS.items()],
                        env={"KVT_MCP_CHECK_TIMEOUT_SEC": str(BOUND)})

    assert answer["mcp"].split(".")[0] == generation
    slow, after = answer["calls"][:len(SLOW_FORMS)], answer["calls"][len(SLOW_FORMS):]
    for name, call in zip(SLOW_FORMS, slow):
        assert call.get("isError") and call["content"][0]["text"] == (
            "Input validation error: checking these arguments against the tool's input schema takes too long "
            "(more than 2 seconds); the call is not made"), (name, call)
        assert BOUND * 0.95 <= call["seconds"] < BOUND + 30, (name, call["seconds"])
        waiting = [seconds for pending, seconds in call["pings"] if pending]
        assert len(waiting) >= 3 and max(waiting) < BOUND + 5, (name, call["pings"])
    for name, call in zip([*SLOW_FORMS, *QUICK_FORMS], after):
        assert not call.get("isError"), (name, call)
    assert [r.json for r in console.requests if r.method == "POST"] == [
        *(f[2] for f in SLOW_FORMS.values()), *(f[1] for f in QUICK_FORMS.values())]


@pytest.mark.parametrize("value", ["soon", "0", "inf"])
def test_a_check_bound_that_is_no_time_ends_the_command(tmp_path, value):
    write_config(tmp_path, [])
    proc = subprocess.run([SCRIPT], env={**server_env(tmp_path), "KVT_MCP_CHECK_TIMEOUT_SEC": value}, cwd=tmp_path,
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr == (f"korvanta-mcp-server: could not build the server of {config_path(tmp_path)}: "
                           f"KVT_MCP_CHECK_TIMEOUT_SEC must be a number of seconds above 0, not {value!r}\n")
