"""OpenAPISpecHelper: documents, addresses, references, endpoint metadata,
x-kvt- extensions and tool records, against the fake console's app APIs."""
import ast
import copy
import os
import random
import re
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import korvantacore
from fakes.console import add_app_api, demo_openapi
from fakes.drip import DripServer
from korvantacore.llm_tools import OpenAPISpecHelper as H
from korvantacore.wire_base import APIRiskProfile, APIScope, APISpec


@pytest.fixture(autouse=True)
def empty_cache():
    H._cache.clear()
    yield
    H._cache.clear()


# ---------------------------------------------------------------- addresses

@pytest.mark.parametrize("path, prefix, app, version, name, spec_path, endpoint", [
    ("/apps/my-app/api/my-endpoint/", "apps", "my-app", "", "my-endpoint", "apps/my-app/api/openapi.json",
     "/my-endpoint/"),
    ("/apps/my-app/api/v1/orders/list", "apps", "my-app", "v1", "orders", "apps/my-app/api/v1/openapi.json",
     "/orders/list/"),
    ("/team/apps/my-app/api/V2/", "team/apps", "my-app", "V2", "", "team/apps/my-app/api/V2/openapi.json", "//"),
    ("/apps/my-app/api/v2beta/x", "apps", "my-app", "v2beta", "x", "apps/my-app/api/v2beta/openapi.json", "/x/"),
    ("/apps/my-app/api/version/x", "apps", "my-app", "", "version", "apps/my-app/api/openapi.json", "/version/x/"),
    ("/apps//my-app///api/x", "apps", "my-app", "", "x", "apps/my-app/api/openapi.json", "/x/"),
])
def test_address_table(console, path, prefix, app, version, name, spec_path, endpoint):
    console.route("GET", "/" + spec_path)(lambda req: (200, {"paths": {}}))
    url = console.url + path + "?q=1#f"
    structure = H.parse_api_structure(url)
    assert list(structure.items()) == [("base_url", console.url), ("prefix", prefix), ("app", app),
                                       ("api_version", version), ("api_name", name)]
    assert H.get_endpoint_from_url(url) == endpoint
    assert H.load_spec_online(url) == (structure, {"paths": {}})
    assert console.count("GET", "/" + spec_path) == 1


@pytest.mark.parametrize("path, message", [
    ("/my-app/api/x", "Could not detect app prefix for App URL '{}'"),
    ("/api/x", "Could not detect app prefix for App URL '{}'"),
    ("/apps/api/api/x", "Could not detect app prefix for App URL '{}'"),
    ("/apps/my-app/API/x", "The provided URL '{}' does not contain an 'api' segment. E.g. "),
    ("", "The provided URL '{}' does not contain an 'api' segment. E.g. "),
])
def test_address_failures(path, message):
    url = "https://h.example" + path
    with pytest.raises(ValueError) as e:
        H.parse_api_structure(url)
    assert str(e.value).startswith(message.format(url))


def test_endpoint_forms():
    assert H.get_endpoint_from_url("https://h/apps/my-app/API/x") == "/apps/my-app/API/x/"
    assert H.get_endpoint_from_url("https://h") == "//"
    for text in ["users", "/users", "users/", "  /users/ \n"]:
        assert H.normalize_endpoint(text) == "/users/"
    assert [H.normalize_endpoint(t) for t in ["", "/", "//", "a//b"]] == ["/", "/", "//", "/a//b/"]


@pytest.mark.parametrize("text, expected", [
    ('{"a": 1}', {"a": 1}), ("null", None), ("[1]", {}), ('"x"', {}), ("3", {}), ("", {}), ("{nope", {}),
])
def test_parse_spec(text, expected):
    assert H.parse_spec(text) == expected


def test_argument_types_refused():
    for call in [lambda: H.parse_spec(b"{}"), lambda: H.parse_api_structure(None),
                 lambda: H.load_spec_online("https://h/apps/a/api/x", 5), lambda: H.normalize_endpoint(1),
                 lambda: H.generate_tool_args_metadata([], "x"), lambda: H.extract_kvt_app_meta(None),
                 lambda: H.format_tool_description("x", "schema")]:
        with pytest.raises(TypeError):
            call()


# ---------------------------------------------------------------- the document cache

def test_cache_one_fetch_per_app_and_token(console, monkeypatch):
    api = add_app_api(console)
    spec_path = "/apps/demo/api/openapi.json"
    clock = types.SimpleNamespace(now=1000.0)
    monkeypatch.setattr("korvantacore.llm_tools.time", types.SimpleNamespace(time=lambda: clock.now))

    s1, doc1 = H.load_spec_online(api + "echo/")
    s2, doc2 = H.load_spec_online(api + "text/")
    assert doc1 is doc2 and s1["api_name"] == "echo" and s2["api_name"] == "text"
    assert console.count("GET", spec_path) == 1
    assert console.last("GET", spec_path).header("Authorization") is None

    H.load_spec_online(api + "echo/", "")  # an empty token is no token
    assert console.count("GET", spec_path) == 1
    H.load_spec_online(api + "echo/", "tok-a")  # another token: its own fetch, with the header
    assert console.count("GET", spec_path) == 2
    assert console.last("GET", spec_path).header("Authorization") == "Bearer tok-a"
    H.load_spec_online(api + "echo/", "tok-a")
    assert console.count("GET", spec_path) == 2
    assert not any("tok-a" in str(k) for k in H._cache)  # only a digest of the token is kept

    clock.now += 59.9
    H.load_spec_online(api + "echo/")
    assert console.count("GET", spec_path) == 2
    clock.now += 0.1
    H.load_spec_online(api + "echo/")
    assert console.count("GET", spec_path) == 3


@pytest.mark.parametrize("status, body, error", [
    (404, {"detail": "no"}, "HTTPError"), (500, "boom", "HTTPError"), (200, "not json", "JSONDecodeError"),
    (200, [1, 2], "TypeError"),
])
def test_failed_fetch_caches_nothing(console, status, body, error):
    api = add_app_api(console)
    console.inject("GET", "/apps/demo/api/openapi.json", status, body)
    with pytest.raises(Exception) as e:
        H.load_spec_online(api + "echo/")
    assert error in [t.__name__ for t in type(e.value).__mro__]
    assert H._cache == {}
    assert H.load_spec_online(api + "echo/")[1]["info"]["title"] == "Demo"


def test_null_document_and_address_without_host(console):
    api = add_app_api(console, document=None)
    console.inject("GET", "/apps/demo/api/openapi.json", 200, "null", "application/json")
    assert H.load_spec_online(api + "echo/")[1] is None
    with pytest.raises(Exception):
        H.load_spec_online("/apps/demo/api/echo/")


def test_document_fetch_bounded_as_a_whole(monkeypatch):
    """A reply trickled a byte every half second never trips a per-read
    time-out; the fetch still ends by its one deadline for the whole call."""
    monkeypatch.setattr("korvantacore.llm_tools._SPEC_TIMEOUT_SEC", 1.0)
    # a byte each half second: the whole reply takes a minute
    with DripServer(b'{"paths": {}, "info": {"title": "slow"}}', interval=0.5) as server:
        started = time.monotonic()
        with pytest.raises(TimeoutError) as e:
            H.load_spec_online(server.url + "/apps/demo/api/x/")
        elapsed = time.monotonic() - started
    assert str(e.value) == f"The OpenAPI document at '{server.url}/apps/demo/api/openapi.json' did not " \
                           "arrive within 1.0 seconds"
    assert elapsed < 15 and H._cache == {}


def test_document_fetch_bounded_during_name_resolution(monkeypatch):
    """A name resolution that hangs is not cancelled by the client; the call
    still ends at its deadline, while the resolver is held."""
    import socket

    entered, release, returned = threading.Event(), threading.Event(), threading.Event()

    def held_resolver(*args, **kwargs):
        entered.set()
        release.wait(30)
        returned.set()
        raise socket.gaierror(socket.EAI_NONAME, "released by the test")

    monkeypatch.setattr(socket, "getaddrinfo", held_resolver)
    monkeypatch.setattr("korvantacore.llm_tools._SPEC_TIMEOUT_SEC", 2.0)
    try:
        with pytest.raises(TimeoutError) as e:
            H.load_spec_online("http://slow-name.test/apps/demo/api/x/")
        assert not returned.is_set() and entered.wait(10)
    finally:
        release.set()
    assert str(e.value) == "The OpenAPI document at 'http://slow-name.test/apps/demo/api/openapi.json' did not " \
                           "arrive within 2.0 seconds"
    assert H._cache == {}


def test_abandoned_fetches_leave_one_daemon_thread_each(run_py):
    """Fetches stopped at their deadline during name lookups that never end
    leave one thread each, none that holds the interpreter: it exits with the
    lookups still hanging."""
    ran = run_py("""
        import socket, threading
        import korvantacore.llm_tools as lt
        from korvantacore.llm_tools import OpenAPISpecHelper as H

        entered = threading.Semaphore(0)

        def hung_resolver(*args, **kwargs):
            entered.release()
            threading.Event().wait()

        socket.getaddrinfo = hung_resolver
        lt._SPEC_TIMEOUT_SEC = 0.2
        for i in range(5):
            try:
                H.load_spec_online(f"http://hung-{i}.test/apps/demo/api/x/")
            except TimeoutError:
                pass
        assert all(entered.acquire(timeout=30) for _ in range(5))
        left = [t for t in threading.enumerate() if t is not threading.main_thread()]
        print(len(left), sum(not t.daemon for t in left))
    """)
    assert ran.rc == 0, ran.err
    assert ran.out.split() == ["5", "0"]


# ---------------------------------------------------------------- references

ROOT = {
    "defs": {
        "A": {"type": "object", "description": "target", "title": "A"},
        "Chain1": {"$ref": "#/defs/Chain2", "description": "middle"},
        "Chain2": {"type": "string", "description": "end", "format": "x"},
        "Node": {"type": "object", "properties": {"child": {"$ref": "#/defs/Node"}}},
        "List": [1], "Text": "x", "a~1b": {"tilde": True}, "": {"empty": True},
    },
}


@pytest.mark.parametrize("schema, expected", [
    ({"$ref": "#/defs/A", "description": "mine", "extra": 1},
     {"type": "object", "description": "mine", "title": "A", "extra": 1}),
    ({"$ref": "#/defs/missing"}, {}),
    ({"$ref": "#/defs/missing", "description": "kept"}, {"description": "kept"}),
    ({"$ref": "#/defs/List"}, {}),
    ({"$ref": "#/defs/Text", "x": 1}, {"x": 1}),
    ({"$ref": "https://elsewhere/x.json", "x": 1}, {"x": 1}),
    ({"$ref": "#//defs/A"}, ROOT["defs"]["A"]),
    ({"$ref": "#/defs/a~1b"}, {"tilde": True}),
    ({"$ref": "#/defs/A/"}, {}),
    ({"$ref": "#/defs/Chain1", "description": "outer"}, {"type": "string", "description": "outer", "format": "x"}),
    ({"$ref": "#/defs/Chain1"}, {"type": "string", "description": "middle", "format": "x"}),
    ({"items": [{"$ref": "#/defs/A"}, 3]}, {"items": [ROOT["defs"]["A"], 3]}),
])
def test_resolve_all_refs(schema, expected):
    before = copy.deepcopy(schema)
    out = H.resolve_all_refs(schema, ROOT)
    assert out == expected and list(out) == list(expected)
    assert schema == before


def test_resolve_all_refs_builds_new_values_and_bounds_cycles():
    plain = {"a": [{"b": 1}], "c": {"d": None}}
    out = H.resolve_all_refs(plain)
    assert out == plain and out is not plain and out["a"] is not plain["a"] and out["c"] is not plain["c"]
    # A reference met again inside its own expansion stays as it is.
    node = H.resolve_all_refs({"$ref": "#/defs/Node"}, ROOT)
    assert node == {"type": "object", "properties": {"child": {"$ref": "#/defs/Node"}}}
    # A list with no root: nothing resolves, siblings stay.
    assert H.resolve_all_refs([{"$ref": "#/x", "k": 1}]) == [{"k": 1}]


def test_resolve_all_refs_fan_out_bound():
    defs = {f"L{i}": {"a": {"$ref": f"#/d/L{i + 1}"}, "b": {"$ref": f"#/d/L{i + 1}"}} for i in range(30)}
    defs["L30"] = {"type": "string"}
    with pytest.raises(ValueError, match=r"Reference #/d/L\d+ expands to more than 100000 values"):
        H.resolve_all_refs({"$ref": "#/d/L0"}, {"d": defs})
    small = {f"L{i}": {"a": {"$ref": f"#/d/L{i + 1}"}, "b": {"$ref": f"#/d/L{i + 1}"}} for i in range(5)}
    small["L5"] = {"type": "string"}
    assert H.resolve_all_refs({"$ref": "#/d/L0"}, {"d": small})["a"]["b"]["a"]["b"]["a"] == {"type": "string"}


@pytest.mark.parametrize("schema, root, expected", [
    # a sibling pointing at the reference's own target is no cycle
    ({"$ref": "#/d", "extra": {"$ref": "#/d"}}, {"d": {"k": 1}}, {"k": 1, "extra": {"k": 1}}),
    # nor one pointing at a target further along the chain
    ({"$ref": "#/B", "items": {"$ref": "#/d"}}, {"B": {"$ref": "#/d", "description": "b"}, "d": {"k": 1}},
     {"k": 1, "description": "b", "items": {"k": 1}}),
    ({"$ref": "#/B", "items": {"$ref": "#/B"}}, {"B": {"$ref": "#/d", "description": "b"}, "d": {"k": 1}},
     {"k": 1, "description": "b", "items": {"k": 1, "description": "b"}}),
    # a target that leads back to itself through a chain is one
    ({"$ref": "#/N"}, {"N": {"$ref": "#/M", "next": {"$ref": "#/N"}}, "M": {"k": 1}},
     {"k": 1, "next": {"$ref": "#/N"}}),
    ({"$ref": "#/S"}, {"S": {"$ref": "#/S", "d": 1}}, {"$ref": "#/S", "d": 1}),
])
def test_resolve_all_refs_siblings_and_cycles(schema, root, expected):
    assert H.resolve_all_refs(schema, root) == expected


def test_expansion_and_metadata_survive_failed_allocations(tmp_path):
    """Every allocation in turn fails once: each call ends in its result or an
    exception, never in a crash, a wrong result or an error raised while
    another one is set."""
    pytest.importorskip("_testcapi")
    script = textwrap.dedent("""
        import _testcapi
        from korvantacore.llm_tools import OpenAPISpecHelper as H
        schemas = {"A": {"type": "object", "properties": {"x": {"$ref": "#/components/schemas/B"},
                                                         "y": {"items": [{"$ref": "#/components/schemas/B"}]}}},
                   "B": {"$ref": "#/components/schemas/C", "description": "b"},
                   "C": {"enum": [1, 2], "n": {"$ref": "#/components/schemas/A"}}}
        media = {"application/json": {"schema": {"$ref": "#/components/schemas/A"}, "examples": {"one": 1}}}
        doc = {"paths": {"/a/": {"post": {"summary": "Do a", "requestBody": {"content": media},
                                          "responses": {"200": {"content": media}}, "x-kvt-read-only": "true"}}},
               "info": {"version": "v1"}, "components": {"schemas": schemas}}
        # paths found through the listing's index: by normal form, by their end
        doc["paths"].update({" /a": {}, "/p/q/": doc["paths"]["/a/"], "/q/": {}})
        schema = {"$ref": "#/components/schemas/A", "extra": {"$ref": "#/components/schemas/C"}}
        H.load_spec_online = classmethod(lambda cls, api_url, api_token=None: ({"api_name": ""}, doc))

        def run():
            return (H.resolve_all_refs(schema, doc),
                    H.generate_agent_tool_metadata(structure={}, open_api_spec=doc, endpoint="a"),
                    H.generate_tools_meta_from_app_url("http://h/apps/demo"))

        expected = repr(run())
        seen = set()
        for start in range(1500):
            _testcapi.set_nomemory(start, start + 1)
            try:
                out = repr(run())
                _testcapi.remove_mem_hooks()
                seen.add("same" if out == expected else "different")
            except BaseException as e:
                _testcapi.remove_mem_hooks()
                seen.add(type(e).__name__)
        print(sorted(seen))
    """)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
    env["HOME"] = str(tmp_path)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    seen = set(ast.literal_eval(run.stdout.strip().splitlines()[-1]))
    # nanobind reports a text it could not make as a RuntimeError
    assert "same" in seen and seen <= {"same", "MemoryError", "RuntimeError"}


def schema_values(value):
    if isinstance(value, dict):
        return 1 + sum(schema_values(v) for v in value.values())
    if isinstance(value, list):
        return 1 + sum(schema_values(v) for v in value)
    return 1


def wide_document(paths, width, depth=0):
    """`paths` operations whose request and response share one schema of
    `width` properties, reached through `depth` references that each fan out
    twice."""
    schemas = {"Wide": {"type": "object", "properties": {f"p{i}": {"type": "string"} for i in range(width)}}}
    top = "Wide"
    for level in range(depth):
        schemas[f"L{level}"] = {"type": "object", "properties": {
            "a": {"$ref": f"#/components/schemas/{top}"}, "b": {"$ref": f"#/components/schemas/{top}"}}}
        top = f"L{level}"
    media = {"application/json": {"schema": {"$ref": f"#/components/schemas/{top}"}}}
    operation = {"summary": "op", "requestBody": {"content": media}, "responses": {"200": {"content": media}}}
    return {"paths": {f"/op{i}/": {"post": operation} for i in range(paths)}, "components": {"schemas": schemas}}


DOCUMENT_LIMIT = "The document's references expand to more than 1000000 values over all its paths"


def test_tool_listing_bounds_expansion_over_all_paths(console):
    # each expansion stays under its own limit, the sum over 12 paths does not
    add_app_api(console, app_path="/apps/wide", document=wide_document(12, 30000))
    with pytest.raises(ValueError, match=DOCUMENT_LIMIT):
        H.generate_tools_meta_from_app_url(console.url + "/apps/wide/")
    H._cache.clear()
    add_app_api(console, app_path="/apps/narrow", document=wide_document(12, 300))
    tools = H.generate_tools_meta_from_app_url(console.url + "/apps/narrow/")
    assert len(tools) == 12 and len(tools["op11"]["req_schema"]["properties"]) == 300


def test_tool_listing_expansion_bound_fuzz(console):
    """Random documents whose paths share fanned-out schemas: a listing either
    fails with one of the two limits or holds no more values than the
    document's bound."""
    rng = random.Random(5301)
    outcomes = set()
    for case in range(14):
        paths, width, depth = rng.randint(1, 30), rng.choice([10, 500, 5000, 20000, 45000]), rng.randint(0, 4)
        add_app_api(console, app_path=f"/apps/f{case}", document=wide_document(paths, width, depth))
        try:
            tools = H.generate_tools_meta_from_app_url(console.url + f"/apps/f{case}/")
        except ValueError as e:
            assert re.fullmatch(r"Reference #/\S+ expands to more than 100000 values|" + DOCUMENT_LIMIT, str(e))
            outcomes.add("refused")
            continue
        made = sum(schema_values(t["req_schema"]) + schema_values(t["resp_schema"]) for t in tools.values())
        assert made <= 1_000_000 and len(tools) == paths
        outcomes.add("listed")
    assert outcomes == {"refused", "listed"}


# ---------------------------------------------------------------- bounds of what a document makes

BOUNDS = re.compile(
    r"Reference \S+ expands to more than (100000 values|10000000 characters)"
    r"|The document's references expand to more than (1000000 values|50000000 characters) over all its paths"
    r"|The document's tool records copy more than 1000000 values over all its paths"
    r"|The schema nests deeper than 500 levels"
    r"|The response schema's text is longer than 1000000 characters")

APP = "http://apps.test/apps/demo/"
API = APP + "api/op0/"


@pytest.fixture
def serve(monkeypatch):
    """Hands the helper a document without a server: a listing's document
    here may be too large to send quickly."""
    def serve(doc):
        monkeypatch.setattr(H, "load_spec_online", classmethod(
            lambda cls, api_url, api_token=None: (H.parse_api_structure(api_url), doc)))

    saved = H.logger.level
    H.logger.setLevel("ERROR")  # a warning per undescribed path is noise here
    yield serve
    H.logger.setLevel(saved)


def document(schemas, top, paths=1, extra_paths=None, info=None):
    media = {"application/json": {"schema": {"$ref": f"#/components/schemas/{top}"}}}
    op = {"summary": "op", "requestBody": {"content": media}, "responses": {"200": {"content": media}}}
    doc = {"paths": {f"/op{i}/": {"post": op} for i in range(paths)}, "components": {"schemas": schemas},
           "info": info or {"version": "v1"}}
    doc["paths"].update(extra_paths or {})
    return doc


def shared_text(refs, chars, key="Big"):
    """`refs` properties that all name one schema holding `chars` characters."""
    return {key: {"type": "string", "description": "x" * chars},
            "Top": {"type": "object",
                    "properties": {f"p{i}": {"$ref": f"#/components/schemas/{key}"} for i in range(refs)}}}


def nested_refs(levels):
    return {f"L{i}": {"type": "object", "properties": {"next": {"$ref": f"#/components/schemas/L{i + 1}"}}}
            for i in range(levels)}


LONG_KEY = "k" * 50_000


@pytest.mark.parametrize("doc, listing, include, message", [
    # one long text named many times: few values, much text
    (document(shared_text(6000, 100_000), "Top"), False, False,
     r"Reference #/components/schemas/Big expands to more than 10000000 characters"),
    # under the expansion's bound, but past what a description embeds
    (document(shared_text(30, 100_000), "Top"), False, True,
     r"The response schema's text is longer than 1000000 characters"),
    # each path under the expansion's bound, all of them past the listing's
    (document(shared_text(8, 1_000_000), "Top", paths=4), True, False,
     r"The document's references expand to more than 50000000 characters over all its paths"),
    # a long reference in a message is cut short
    (document(shared_text(6000, 100_000, key=LONG_KEY), "Top"), False, False,
     r"Reference #/components/schemas/k{179}\.\.\. expands to more than 10000000 characters"),
    # nesting through references, and app metadata copied into every record
    (document(nested_refs(2000), "L0"), False, False, r"The schema nests deeper than 500 levels"),
    (document({"A": {"type": "string"}}, "A", paths=600, info={f"x-kvt-m{i}": i for i in range(2000)}), True,
     False, r"The document's tool records copy more than 1000000 values over all its paths"),
])
def test_documents_that_would_make_too_much_are_refused(serve, doc, listing, include, message):
    serve(doc)
    with pytest.raises(ValueError) as e:
        if listing:
            H.generate_tools_meta_from_app_url(APP)
        else:
            H.generate_agent_tool_metadata_from_url(API, include_resp_schema_in_description=include)
    assert re.fullmatch(message, str(e.value))


def test_shared_text_within_bounds(serve):
    serve(document(shared_text(30, 100_000), "Top"))
    record = H.generate_agent_tool_metadata_from_url(API)
    assert len(record["req_schema"]["properties"]) == 30 and record["description"] == "op"
    small = document(shared_text(3, 1000), "Top")
    serve(small)
    record = H.generate_agent_tool_metadata_from_url(API, include_resp_schema_in_description=True)
    assert record["description"] == "op\n\nResponse JSON Schema:\n" + str(record["resp_schema"])


def test_each_reference_text_is_looked_up_once():
    """A reference of many keys reached many times: its walk counts once, not
    once per place it is reached from."""
    root, at = {}, None
    at = root
    for _ in range(3000):
        at["k"] = {}
        at = at["k"]
    at["type"] = "string"
    deep = "#/" + "/".join(["k"] * 3000)
    root["defs"] = {f"F{i}": {"a": {"$ref": f"#/defs/F{i + 1}"}, "b": {"$ref": f"#/defs/F{i + 1}"}} for i in range(6)}
    root["defs"]["F6"] = {"$ref": deep}
    out = H.resolve_all_refs({"$ref": "#/defs/F0"}, root)
    assert out["a"]["b"]["a"]["b"]["a"]["b"] == {"type": "string"}


def test_depth_bound_independent_of_the_recursion_limit(run_py):
    """With the interpreter's recursion limit raised, deep schemas end in the
    bound's error, not in a crash."""
    ran = run_py("""
        import sys
        from korvantacore.llm_tools import OpenAPISpecHelper as H
        sys.setrecursionlimit(200_000)
        deep = leaf = {}
        for _ in range(12_500):
            leaf["x"] = {}
            leaf = leaf["x"]
        chain = {f"L{i}": {"x": {"$ref": f"#/d/L{i + 1}"}} for i in range(12_500)}
        for call in (lambda: H.resolve_all_refs(deep),
                     lambda: H.resolve_all_refs({"x": [{"$ref": "#/d/L0"}]}, {"d": chain}),
                     lambda: H.format_tool_description("d", deep, True)):
            try:
                call()
            except ValueError as e:
                print(e)
    """)
    assert ran.rc == 0, ran.err[-2000:]
    lines = ran.out.splitlines()
    assert lines[0] == lines[2] == "The schema nests deeper than 500 levels"
    assert re.fullmatch(r"Reference #/d/L\d+ expands to more than 100000 values|"
                        r"The schema nests deeper than 500 levels", lines[1])


def path_key(rng):
    """A path key from few segments, with stray slashes and white space, so
    that keys share normal forms and ends."""
    segments = [rng.choice(["a", "b", "c", ""]) for _ in range(rng.randint(0, 3))]
    key = "/".join(segments)
    return rng.choice(["", "/", " ", "\t/"]) + key + rng.choice(["", "/", " ", "//"])


def test_listing_finds_the_operations_single_lookups_find(serve):
    """A listing looks its paths up through an index; each record names the
    operation a lookup of that path alone finds (exact key, then a key of the
    same normal form with an item, then the first key ending like it)."""
    rng = random.Random(6003)
    for case in range(60):
        paths = {}
        for i in range(rng.randint(1, 25)):
            paths[path_key(rng)] = rng.choice([{}, {"post": {"summary": f"op {i}"}}, {"get": {}}])
        doc = {"paths": paths, "info": {"version": "1"}}
        serve(doc)
        listed = H.generate_tools_meta_from_app_url(APP)
        structure = H.parse_api_structure(APP + "api/")
        expected = {}
        for key in paths:
            name = H.generate_agent_tool_metadata(structure=structure, open_api_spec=doc, endpoint=key)[0]
            expected[key.replace("/", "")] = name.lower()
        assert {k: r["api_name"] for k, r in listed.items()} == expected, paths


def test_many_empty_paths_listed(serve):
    op = {"post": {"summary": "real one", "x-kvt-read-only": "true"}}
    paths = {f"/e{i}/": {} for i in range(3000)}
    paths["/real/"] = op
    serve({"paths": paths, "info": {"version": "1"}})
    tools = H.generate_tools_meta_from_app_url(APP)
    assert len(tools) == 3001 and tools["real"]["api_name"] == "real_one"
    assert tools["real"]["kvt_api_spec"].read_only and tools["e7"]["kvt_api_spec"] is None
    assert tools["e1"]["app_meta_dict"] == {"version": "1"}
    assert tools["e1"]["app_meta_dict"] is not tools["e2"]["app_meta_dict"]


def fuzz_document(rng):
    schemas, extra, info = {}, {}, {"version": "v1"}
    kind = rng.choice(["shared", "long_ref", "deep", "deep_refs", "empty", "info"])
    top = "Top"
    if kind == "shared":
        schemas = shared_text(rng.choice([3, 50, 3000]), rng.choice([10, 50_000, 2_000_000]))
    elif kind == "long_ref":
        key = rng.choice(["k" * rng.choice([10, 100_000]), "/".join(["k"] * rng.randint(1, 4000))])
        target = {"type": "string", "description": "d" * rng.choice([1, 300_000])}
        holder = schemas
        for part in key.split("/")[:-1]:
            holder = holder.setdefault(part, {})
        holder[key.split("/")[-1]] = target
        ref = {"$ref": "#/components/schemas/" + key}
        schemas["Top"] = {"properties": {f"p{i}": ref for i in range(rng.choice([1, 40, 400]))}}
    elif kind == "deep":
        schemas["Top"] = leaf = {}
        for _ in range(rng.choice([10, 499, 501, 3000])):
            leaf["x"] = {}
            leaf = leaf["x"]
    elif kind == "deep_refs":
        schemas = nested_refs(rng.choice([5, 200, 3000]))
        top = "L0"
    elif kind == "empty":
        schemas = {"Top": {"type": "string"}}
        for i in range(rng.choice([10, 2000])):
            extra[path_key(rng) + str(i)] = {}
    else:
        schemas = {"Top": {"type": "string"}}
        info.update({f"x-kvt-m{i}": i for i in range(rng.choice([5, 5000]))})
    return document(schemas, top, paths=rng.choice([1, 3, 200]), extra_paths=extra, info=info)


def test_generated_documents_return_or_meet_a_bound(serve, monkeypatch):
    """Shared texts, long references, deep nesting, empty paths and wide app
    information: every call returns a bounded result or raises the error of
    one of the bounds, also with the recursion limit raised."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(50_000)
    rng = random.Random(6001)
    outcomes = set()
    try:
        for case in range(40):
            doc = fuzz_document(rng)
            serve(doc)
            for call in (lambda: H.generate_tools_meta_from_app_url(APP),
                         lambda: [H.generate_agent_tool_metadata_from_url(API, include_resp_schema_in_description=True)],
                         lambda: [{"description": str(H.resolve_all_refs(doc["paths"]["/op0/"], doc))[:10]}]):
                try:
                    records = call()
                except ValueError as e:
                    assert BOUNDS.fullmatch(str(e)), str(e)[:500]
                    outcomes.add("refused")
                    continue
                records = records.values() if isinstance(records, dict) else records
                assert all(len(r["description"]) <= 1_000_100 for r in records)
                outcomes.add("made")
    finally:
        sys.setrecursionlimit(limit)
    assert outcomes == {"refused", "made"}


@pytest.mark.parametrize("ref, error, text", [
    ("defs/A", ValueError, "Only local refs are supported"),
    ("#/defs/missing", ValueError, "Reference #/defs/missing could not be resolved"),
    ("#/defs/List", TypeError, None), ("#/defs/List/0", TypeError, None), ("#/", ValueError, None),
])
def test_resolve_ref_failures(ref, error, text):
    with pytest.raises(error) as e:
        H.resolve_ref(ref, {**ROOT, "n": None})
    if text:
        assert str(e.value) == text
    assert H.resolve_ref("#/defs/A", ROOT) is ROOT["defs"]["A"]


# ---------------------------------------------------------------- endpoint metadata

def doc_with(paths, **extra):
    return {"paths": paths, **extra}


def test_endpoint_lookup_order():
    op = lambda s: {"post": {"summary": s}}  # noqa: E731
    doc = doc_with({"/apps/x/api/say-hello/": op("Long"), "/other/say-hello/": op("Other"), "/say-hello/": op("Exact"),
                    "/add": op("Add"), "/apps/x/api/sub": op("Sub")})
    summary = lambda e: H.generate_tool_args_metadata(doc, e).get("summary")  # noqa: E731
    assert summary("say-hello") == "Exact"
    del doc["paths"]["/say-hello/"]
    assert summary("say-hello") == "Long"
    assert summary("/add") == "Add" and summary("add/") == "Add" and summary("sub") == "Sub"
    assert summary("nothing") is None


def test_request_and_response_metadata():
    doc = demo_openapi()
    op = doc["paths"]["/echo/"]["post"]
    op["requestBody"]["content"]["application/json"]["examples"] = {"one": {"value": {"text": "hi"}}}
    req = H.generate_tool_args_metadata(doc, "echo", "POST")
    assert list(req) == ["schema", "summary", "description", "examples"]
    assert req["schema"]["properties"]["mood"]["enum"] == ["calm", "loud"] and "$ref" not in req["schema"]
    assert req["summary"] == "Echo-Back" and req["description"] == "Sends the payload back."
    assert req["examples"] == [{"value": {"text": "hi"}}]
    resp = H.generate_api_return_meta(doc, "echo")
    assert resp == {"schema": {"type": "object"}, "description": "The payload", "examples": []}
    assert resp["schema"] is op["responses"]["200"]["content"]["application/json"]["schema"]
    # a method the path lacks, a path the document lacks, a "201"-only response
    assert H.generate_tool_args_metadata(doc, "echo", "get") == {"schema": {}, "summary": "", "description": "",
                                                                  "examples": []}
    assert H.generate_tool_args_metadata(doc, "nowhere") == {"schema": {}, "description": "", "examples": []}
    created = doc_with({"/c/": {"post": {"responses": {"201": {"description": "made"}}}}})
    assert H.generate_api_return_meta(created, "c") == {"schema": {}, "description": "", "examples": []}


@pytest.mark.parametrize("media, schema, expected", [
    ({"examples": [1, 2]}, {"examples": [3]}, [1, 2]),
    ({}, {"examples": [3]}, [3]),
    ({}, {"examples": {"a": 4}}, [4]),
    ({"examples": "odd"}, {"examples": [3]}, []),
])
def test_request_examples(media, schema, expected):
    doc = doc_with({"/e/": {"post": {"requestBody": {"content": {"application/json": {"schema": schema, **media}}}}}})
    assert H.generate_tool_args_metadata(doc, "e")["examples"] == expected


@pytest.mark.parametrize("summary, expected", [
    ("Say Hello / World!", "Say-Hello--World"), ("!!!", ""), ("snake_case-ok 1", "snake_case-ok-1"), ("Ünï", "n"),
])
def test_name_like_summary(summary, expected):
    doc = doc_with({"/s/": {"post": {"summary": summary}}})
    assert H.generate_tool_args_metadata(doc, "s")["summary"] == expected
    assert H.generate_tool_args_metadata(doc, "s")["description"] == expected


def test_property_metadata_and_summary():
    schema = {"properties": {
        "color": {"enum": ["red", "green"], "examples": ["red"]},
        "size": {"examples": [1, 2]},
        "flag": {"$ref": "#/defs/Flag", "enum": ["ignored"]},
        "lost": {"$ref": "#/defs/None"},
        "plain": {"type": "string"},
    }}
    root = {"defs": {"Flag": {"enum": [True, False, None]}}}
    meta = H.extract_additional_metadata(schema, root)
    assert meta == {"properties": {"color": {"enum": ["red", "green"], "examples": ["red"]},
                                   "size": {"examples": [1, 2]}, "flag": {"enum": [True, False, None]}}}
    assert H.metadata_summary_to_str(meta) == (
        "Property metadata:\n- color:\n    enum: red; green\n    examples: red\n- size:\n    examples: 1; 2\n"
        "- flag:\n    enum: True; False; None")
    assert H.extract_additional_metadata({"properties": {"a": {"$ref": "#/d"}}, "d": {"enum": [1]}}) == {
        "properties": {"a": {"enum": [1]}}}
    assert H.metadata_summary_to_str({}) == "" and H.metadata_summary_to_str({"properties": {}}) == "Property metadata:"


def test_full_metadata_and_tool_quadruple(caplog):
    doc = demo_openapi()
    full = H.generate_full_api_metadata(doc, "/echo/")
    assert list(full) == ["request", "response", "additional_metadata_summary"]
    assert full["additional_metadata_summary"] == "Property metadata:\n- mood:\n    enum: calm; loud"
    name, desc, req, resp = H.generate_agent_tool_metadata({"api_name": "x"}, doc, "echo")
    assert (name, desc, resp) == ("Echo_Back", "Sends the payload back.", {"type": "object"})
    assert req["required"] == ["text"]
    missing = H.generate_full_api_metadata(doc, "nowhere")
    assert missing["request"]["summary"] == "" and missing["additional_metadata_summary"] == ""
    with caplog.at_level("WARNING", "korvanta.core.llm_tools"):
        quad = H.generate_agent_tool_metadata({"api_name": "a / b/c"}, doc, " nowhere ")
    assert quad == ("a__b__c", "", {}, {})
    assert [r.getMessage() for r in caplog.records] == [
        "Could not receive summary information of API endpoint ' nowhere '\n"
        "Please make sure that the endpoint is correct and it is documented in OpenAPI (Swagger) spec."]


# ---------------------------------------------------------------- extensions

def ext_doc(**members):
    return doc_with({"/say-hello/": {"post": {"summary": "Hi", **members}}})


@pytest.mark.parametrize("members, field, value", [
    ({"x-kvt-read-only": "false"}, "read_only", False),
    ({"x-kvt-read-only": " TRUE "}, "read_only", True),
    ({"x-kvt-read-only": "yes"}, "read_only", True),
    ({"x-kvt-read-only": 0}, "read_only", False),
    ({"x-kvt-read-only": None}, "read_only", False),
    ({"x-kvt-disable-authentication": "False"}, "disable_authentication", False),
    ({"x-kvt-human-gated": [1]}, "human_gated", True),
    ({"x-kvt-maturity-level": "3"}, "maturity_level", 3),
    ({"x-kvt-maturity-level": 2.9}, "maturity_level", 2),
    ({"x-kvt-maturity-level": -2.9}, "maturity_level", -2),
    ({"x-kvt-maturity-level": True}, "maturity_level", 1),
    ({"x-kvt-scope": "write"}, "scope", APIScope.WRITE),
    ({"x-kvt-risk-profile": "high"}, "risk_profile", APIRiskProfile.HIGH),
    ({"x-kvt-cost-center": "ops", "x-kvt-Read-Only": 1, "x-kvt-read_only": 2}, "custom_attributes",
     {"cost-center": "ops", "Read-Only": 1, "read_only": 2}),
])
def test_operation_extensions(members, field, value):
    spec = H.extract_kvt_api_spec_from_open_api_spec(ext_doc(**members), "say-hello", "POST")
    assert isinstance(spec, APISpec) and getattr(spec, field) == value


def test_extension_warnings_and_failures(caplog):
    with caplog.at_level("WARNING", "korvanta.core.llm_tools"):
        spec = H.extract_kvt_api_spec_from_open_api_spec(
            ext_doc(**{"x-kvt-scope": "nope", "x-kvt-execution-target": ["a", 'it\'s'], "x-kvt-risk-profile": None}),
            "say-hello")
    assert spec == APISpec()
    assert [r.getMessage() for r in caplog.records] == [
        "Invalid scope value: nope", "Invalid execution_target value: ['a', \"it's\"]",
        "Invalid risk_profile value: None"]
    with pytest.raises(ValueError):
        H.extract_kvt_api_spec_from_open_api_spec(ext_doc(**{"x-kvt-maturity-level": "high"}), "say-hello")
    with pytest.raises(TypeError):
        H.extract_kvt_api_spec_from_open_api_spec(ext_doc(**{"x-kvt-maturity-level": None}), "say-hello")
    for doc, endpoint in [(ext_doc(), "say-hello"), (ext_doc(**{"X-KVT-read-only": 1}), "say-hello"),
                          (ext_doc(**{"x-kvt-read-only": 1}), "other"), (doc_with({"/say-hello/": {"get": {}}}),
                                                                          "say-hello")]:
        assert H.extract_kvt_api_spec_from_open_api_spec(doc, endpoint) is None
    with pytest.raises(TypeError):
        H.extract_kvt_api_spec_from_open_api_spec({"paths": None}, "x")


@pytest.mark.parametrize("info, expected", [
    ({"title": "Orders", "version": "v1", "x-kvt-app-id": 18, "x-kvt-app-title": "Orders app"},
     [("app_id", 18), ("app_title", "Orders app"), ("version", "1")]),
    ({"x-kvt-version": "x", "x-kvt-a": 1, "version": "1.2"}, [("version", "1.2"), ("a", 1)]),
    ({"version": "V1"}, [("version", "V1")]), ({"version": "vv1"}, [("version", "v1")]),
    ({"version": "v"}, [("version", "")]), (None, [("version", "")]),
])
def test_app_meta(info, expected):
    doc = {} if info is None else {"info": info}
    assert list(H.extract_kvt_app_meta(doc).items()) == expected


def test_app_meta_version_must_be_text():
    with pytest.raises(TypeError):
        H.extract_kvt_app_meta({"info": {"version": 1}})


# ---------------------------------------------------------------- descriptions and tool records

@pytest.mark.parametrize("args, expected", [
    (("\n\n  x **API Spec Notes** y\n**API Spec Notes**\n\n", None), "x API Spec Notes: y\nAPI Spec Notes:"),
    (("d", {}, True), "d"),
    (("d", {"type": "object"}, False), "d"),
    (("d", {"type": "object"}, True), "d\n\nResponse JSON Schema:\n{'type': 'object'}"),
    (("d", [], True, ""), "d"),
    (("d", None, False, " do it "), "d\n\nAdditional Instructions:\n do it "),
])
def test_format_tool_description(args, expected):
    assert H.format_tool_description(*args) == expected


@pytest.fixture
def region(monkeypatch):
    """The default region as the package root gives it: its url settable, or failing."""
    state = types.SimpleNamespace(url=None, error=None)

    def get_default_region():
        if state.error:
            raise state.error
        return types.SimpleNamespace(url=state.url)

    monkeypatch.setattr(korvantacore, "get_default_region", get_default_region)
    return state


def test_tool_record_from_url(console, region):
    api = add_app_api(console)
    record = H.generate_agent_tool_metadata_from_url(api + "echo/", additional_instructions="Be brief.",
                                                     include_resp_schema_in_description=1)
    assert list(record) == ["api_name", "api_desc", "req_schema", "resp_schema", "kvt_api_spec", "description",
                            "app_meta_dict"]
    assert record["api_name"] == "echo_back" and record["api_desc"] == "Sends the payload back."
    assert record["description"] == ("Sends the payload back.\n\nResponse JSON Schema:\n{'type': 'object'}"
                                     "\n\nAdditional Instructions:\nBe brief.")
    assert record["kvt_api_spec"].read_only and record["kvt_api_spec"].custom_attributes == {"cost-center": "ops"}
    assert record["app_meta_dict"] == {"app_id": 7, "app_title": "Demo app", "version": "1"}
    # a path key without a trailing "/" finds its own operation
    assert H.generate_agent_tool_metadata_from_url(api + "list")["api_name"] == "list_items"


def test_partial_addresses(console, region, caplog):
    add_app_api(console)
    region.url = console.url
    with caplog.at_level("DEBUG", "korvanta.core.llm_tools"):
        record = H.generate_agent_tool_metadata_from_url("apps/demo/api/text/")
    assert record["api_name"] == "plain_text" and record["kvt_api_spec"].disable_authentication
    assert f"Partial API tool URL '/apps/demo/api/text/' is provided, and converted into '{console.url}" \
           "/apps/demo/api/text/'" in caplog.messages
    tools = H.generate_tools_meta_from_app_url("/apps/demo")
    assert list(tools) == ["echo", "text", "missing", "moved", "slow", "list"]
    assert tools["echo"]["description"] == "Sends the payload back."
    assert tools["echo"]["app_meta_dict"] is not tools["text"]["app_meta_dict"]
    assert console.count("GET", "/apps/demo/api/openapi.json") == 1

    region.url = console.url + "/"
    with pytest.raises(AssertionError, match="cannot end with /"):
        H.generate_tools_meta_from_app_url("/apps/demo")
    region.error = RuntimeError("no region")
    with pytest.raises(ConnectionError) as e:
        H.generate_agent_tool_metadata_from_url("apps/demo/api/x/")
    assert str(e.value).startswith("A partial API URL '/apps/demo/api/x/' is provided, but the current Korvanta AI")
    assert str(e.value).endswith("/apps/demo/api/x/") and isinstance(e.value.__cause__, RuntimeError)
    with pytest.raises(ConnectionError, match="^A partial App URL '/my-app'"):
        H.generate_tools_meta_from_app_url("my-app")
    # "http..." is a full address, whatever follows; "HTTPS" is partial
    with pytest.raises(ValueError, match="Could not detect app prefix"):
        H.generate_tools_meta_from_app_url("http-demo/api")
    with pytest.raises(ConnectionError):
        H.generate_tools_meta_from_app_url("HTTPS://h/apps/demo")


def test_app_map_later_path_wins_in_first_place(console, region):
    doc = {"paths": {"/orders/list/": {"post": {"summary": "First"}}, "/b/": {"post": {"summary": "B"}},
                     "/orderslist/": {"post": {"summary": "Second"}}}}
    add_app_api(console, app_path="/apps/shop", document=doc)
    tools = H.generate_tools_meta_from_app_url(console.url + "/apps/shop/")
    assert list(tools) == ["orderslist", "b"] and tools["orderslist"]["api_name"] == "second"
