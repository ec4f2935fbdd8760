"""Endpoint discovery over app folders, payload analysis and local test calls."""
import sys
import textwrap

import pytest

from korvantacore.applet_kit import ApiModuleHelper, apps
from tests.log_capture import collect_logs

LOGGER = "korvanta.core.apps"
HEAD = "from __future__ import annotations\nfrom korvantacore.applet_kit import apps\nfrom pydantic import BaseModel\n"


def write(root, files):
    for rel, body in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(HEAD + textwrap.dedent(body))
    return str(root)


def endpoint(path, name="f", extra=""):
    return textwrap.dedent(f"""
    @apps.api("{path}")
    async def {name}(request, payload, requester):
        return {{"path": "{path}", "payload": payload, "requester": requester}}
    {extra}
    """)


@pytest.fixture(autouse=True)
def empty_registry():
    ApiModuleHelper.registry.clear()
    yield
    ApiModuleHelper.registry.clear()


def test_walk_order_and_skips(tmp_path):
    folder = write(tmp_path, {
        "b.py": endpoint("/b"), "a.py": endpoint("/a"), "sub/c.py": endpoint("/c"),
        "Home.py": endpoint("/home"), "pages/p.py": endpoint("/page"), "db/d.py": endpoint("/db"),
        ".hidden/h.py": endpoint("/hidden"), ".wip.py": endpoint("/wip"), "x.PY": endpoint("/upper"),
        "broken.py": "raise RuntimeError('bad file')\n", "json.py": "X = 1\n",
    })
    import json
    with collect_logs(LOGGER) as logs:
        reg = ApiModuleHelper.load_api_modules(folder, log_info=True)
    assert reg is ApiModuleHelper.registry
    assert list(reg) == ["/wip", "/a", "/b", "/c"]
    assert reg["/a"].module_path == str(tmp_path / "a.py")
    info = logs.messages("INFO")
    assert "Skipping 'db' to analyze for APIs." in info and "Skipping 'pages' to analyze for APIs." in info
    assert not any(".hidden" in m for m in info)
    assert f"Skipping directory '{tmp_path / 'Home.py'}' to analyze for APIs." in info
    assert any(m.startswith("API search: could not load module 'broken'") for m in logs.messages("ERROR"))
    assert sys.modules["json"] is json


def test_duplicates_and_plain_def(tmp_path):
    folder = write(tmp_path, {"a.py": endpoint("/x", "first"), "b.py": endpoint("/x", "second")})
    with pytest.raises(SystemError, match="API path '/x' in file '.*b.py' is a duplicate"):
        ApiModuleHelper.load_api_modules(folder)
    with collect_logs(LOGGER) as logs:
        ApiModuleHelper.load_api_modules(folder, strict=False)
    assert ApiModuleHelper.registry["/x"].api_function.__name__ == "second"
    assert logs.messages("WARNING")[0].endswith("collusion.  Overriding the previous binding. "
                                                "This can cause unexpected behavior.")
    folder = write(tmp_path / "s", {"a.py": '@apps.api("/s")\ndef sync(payload):\n    return 1\n'})
    with pytest.raises(SystemError, match="is not async. Please define function async, e.g. 'async def sync"):
        ApiModuleHelper.load_api_modules(folder)
    assert ApiModuleHelper.load_api_modules(folder, strict=False) == {}


MODELS = """
class MyModel(BaseModel):
    x: int = 0
class ModelB(BaseModel):
    y: int = 0
class Other:
    pass
import typing
"""


@pytest.mark.parametrize("signature,expected", [
    ("request", None),
    ("payload", None),
    ("payload: dict", None),
    ("payload: MyModel", "MyModel"),
    ("payload: MyModel | None", "MyModel"),
    ("payload: typing.Optional[MyModel]", None),
    ("payload: typing.Union[MyModel, ModelB]", None),
    ("payload: 'MyModel'", None),
    ("payload: Other", None),
    ("payload: Missing", None),
])
def test_payload_analysis(tmp_path, signature, expected):
    src = MODELS + f'\n@apps.api("/p")\nasync def f({signature}):\n    return 1\n'
    folder = write(tmp_path, {"m.py": src})
    with collect_logs(LOGGER) as logs:
        ApiModuleHelper.load_api_modules(folder)
    model = ApiModuleHelper.registry["/p"].payload_pydantic_type
    assert (model.__name__ if model else None) == expected
    if signature in ("payload: Other", "payload: Missing"):
        assert any("has an unknown type" in m for m in logs.messages("WARNING"))


@pytest.mark.parametrize("annotation,expected", [
    ("Optional[MyModel]", "MyModel"), ("Union[MyModel, ModelB]", "ModelB"), ("Union[None, MyModel]", "MyModel"),
])
def test_payload_subscript_forms(tmp_path, annotation, expected):
    src = MODELS + "from typing import Optional, Union\n" + \
        f'@apps.api("/p")\nasync def f(payload: {annotation}):\n    return 1\n'
    ApiModuleHelper.load_api_modules(write(tmp_path, {"m.py": src}))
    assert ApiModuleHelper.registry["/p"].payload_pydantic_type.__name__ == expected


def test_each_endpoint_read_from_its_own_definition(tmp_path):
    """One file, parsed once for all its endpoints: each endpoint gets the payload of its own definition."""
    src = MODELS + textwrap.dedent("""
    import functools

    def keep(fn):
        @functools.wraps(fn)
        async def inner(*a, **k):
            return await fn(*a, **k)
        return inner

    @apps.api(
        "/a",
    )
    async def a(payload: ModelB):
        return 1

    @apps.api("/b")
    @keep
    async def b(payload: MyModel):
        return 1

    @apps.api("/c")
    async def c(payload: ModelB):
        return 1

    @apps.api("/c2")
    async def c(payload: MyModel):
        return 1
    """)
    ApiModuleHelper.load_api_modules(write(tmp_path, {"m.py": src}))
    found = {p: m.payload_pydantic_type.__name__ for p, m in ApiModuleHelper.registry.items()}
    assert found == {"/a": "ModelB", "/b": "MyModel", "/c2": "MyModel"}
    fn = ApiModuleHelper.registry["/b"].api_function
    assert ApiModuleHelper.analyze_function("/b", fn, "m.py", fn.__globals__).__name__ == "MyModel"


class Folder(str):
    pass


@pytest.mark.parametrize("folder, given", [(None, "NoneType"), (3, "int"), (Folder, "Folder")])
def test_loader_refuses_a_folder_that_is_not_text_before_emptying_the_registry(tmp_path, folder, given):
    app = write(tmp_path, {"m.py": endpoint("/a")})
    ApiModuleHelper.load_api_modules(app)
    with pytest.raises(TypeError) as e:
        ApiModuleHelper.load_api_modules(folder(app) if folder is Folder else folder)
    assert str(e.value) == f"Argument 'folder' has incorrect type (expected str, got {given})"
    assert list(ApiModuleHelper.registry) == ["/a"]


def test_loader_refuses_a_path_object(tmp_path):
    with pytest.raises(TypeError, match="'folder'.*got PosixPath"):
        ApiModuleHelper.load_api_modules(tmp_path)


class Globals(dict):
    pass


@pytest.mark.parametrize("args, param", [
    (dict(path=1), "path"),
    (dict(path=None), "path"),
    (dict(module_path=b"m.py"), "module_path"),
    (dict(globals_dict=Globals()), "globals_dict"),
    (dict(globals_dict=None), "globals_dict"),
])
def test_payload_analysis_argument_types(args, param):
    async def f(payload: dict):
        return payload

    call = {"path": "/a", "func": f, "module_path": "m.py", "globals_dict": {}, **args}
    with pytest.raises(TypeError, match=f"^Argument '{param}' has incorrect type"):
        ApiModuleHelper.analyze_function(**call)


def test_analyze_carries_its_help_text():
    import inspect

    assert ApiModuleHelper.analyze is apps.analyze
    assert inspect.getdoc(apps.analyze) == (
        "Analyzes the app folder to report on APIs, Pages, MQ handlers and other artifacts.\n\n"
        "Args:\n    app_folder (str | None): Where to find APIs. If empty, uses current working dir.")


def test_test_api_paths_and_requester(tmp_path, monkeypatch):
    folder = write(tmp_path, {"a.py": endpoint("/echo") + "\n@apps.api('/fail')\nasync def fail(request, payload, "
                                                          "requester):\n    raise KeyError('inside')\n"})
    out = apps.test_api("/echo/", {"v": 1}, {"username": "x"}, folder)
    assert out == {"path": "/echo", "payload": {"v": 1}, "requester": {"username": "x"}}
    monkeypatch.setenv("KVT_USER_EMAIL", "ann@x.io")
    monkeypatch.chdir(tmp_path)
    assert apps.test_api("/echo", {})["requester"]["email"] == "ann@x.io"
    with pytest.raises(ValueError, match="^No API handler found for path: /nothing/$"):
        apps.test_api("/nothing//", {}, None, folder)
    with pytest.raises(KeyError, match="inside"):
        apps.test_api("/fail", {}, {}, folder)


def test_analyze_summary(tmp_path):
    folder = write(tmp_path, {
        "api.py": "from korvantacore.wire_base import APISpec\n"
                  "@apps.api('/tool', APISpec(interactive=True))\nasync def tool(request):\n    return 1\n"
                  "class In(BaseModel):\n    q: str = ''\n"
                  "@apps.api('/ask', APISpec(interactive=True))\nasync def ask(payload: In):\n    return 1\n",
        "Home.py": "", "pages/2_b.py": "", "pages/1_a.py": "", "pages/notes.txt": "",
    })
    with collect_logs(LOGGER) as logs:
        apps.analyze(folder)
    info = logs.messages("INFO")
    assert "App Summary:\n• API Endpoints: 2\n• Interactive  : 1\n• MQ Consumers : 0\n• UI Available : Yes" in info
    assert [m for m in info if m.startswith("App has a UI page")] == [
        "App has a UI page in '1_a.py'", "App has a UI page in '2_b.py'"]
    assert logs.messages("WARNING")[-1].startswith("1 API endpoint(s) marked as interactive, but do not have")


def test_analyze_errors(tmp_path, monkeypatch):
    with collect_logs(LOGGER) as logs, pytest.raises(FileNotFoundError, match=(
            f"^The specified App folder {tmp_path} does not have any recognized App element")):
        apps.analyze(str(tmp_path))
    assert "App Summary:\n• API Endpoints: 0\n• Interactive  : 0\n• MQ Consumers : 0\n• UI Available : No" in \
        logs.messages("INFO")
    write(tmp_path, {"Home.py": ""})

    def fails(*a, **k):
        raise RuntimeError("loader")

    monkeypatch.setattr(ApiModuleHelper, "load_api_modules", fails)
    with collect_logs(LOGGER) as logs:
        apps.analyze(str(tmp_path))
    assert "Could not analyze APIs. Please fix the issue and try again." in logs.messages("ERROR")

    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(ApiModuleHelper, "load_api_modules", interrupted)
    with pytest.raises(KeyboardInterrupt):
        apps.analyze(str(tmp_path))
