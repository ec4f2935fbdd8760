"""Apps: the facade, page information, cookies and navigation, the endpoint
registry and the deployment fronts over the current region."""
import asyncio
import contextlib
import types

import pytest

from korvantacore import applet_kit as ak
from korvantacore.applet_kit import (
    ApiFuncMeta, ApiModuleHelper, AppDeploymentHelper, KvtStSession, StHelper, apps)
from korvantacore.wire_base import APISpec
from tests.log_capture import collect_logs

LOGGER = "korvanta.core.apps"
FACADE = ["api", "deploy", "get_session_token", "test_app", "delete", "delete_version", "get_list",
          "get_prefix_list", "get_deployment_setting_list", "test_api", "analyze", "prepare_db", "remove_db",
          "secure_page", "get_user_id", "get_username", "get_user_email", "get_user_groups", "user_is_admin",
          "get_app_id", "get_app_prefix", "get_app_name", "get_app_version", "development_mode", "set_cookie",
          "get_cookie", "delete_cookie"]
OWNER = {"api": ApiModuleHelper, "test_api": ApiModuleHelper, "analyze": ApiModuleHelper}


# ---------------------------------------------------------------- facade

def test_facade_binds_the_very_functions_in_order():
    names = [k for k in vars(apps) if not k.startswith("_")]
    assert names == FACADE
    for name in FACADE:
        owner = OWNER.get(name, StHelper if hasattr(StHelper, name) else AppDeploymentHelper)
        assert getattr(apps, name) is getattr(owner, name)
    assert not hasattr(apps, "get_access_token") and not hasattr(apps, "error_and_stop")
    assert apps.__doc__


@pytest.mark.parametrize("cls_name", ["apps", "MyApps"])
def test_facade_refuses_instances_under_its_own_name(cls_name):
    cls = apps if cls_name == "apps" else type(cls_name, (apps,), {})
    with pytest.raises(SystemError) as e:
        cls()
    assert str(e.value) == (f"{cls_name} class cannot be instantiated. Please call methods directly, "
                            f"e.g. {cls_name}.some_method()")


def test_class_attributes_and_one_registry():
    assert ApiModuleHelper.IGNORED_FOLDERS == ["pages", "db"]
    assert ApiModuleHelper.IGNORED_FILES == ["Home.py"]
    assert ApiModuleHelper.__annotations__["registry"] == "dict[str, ApiFuncMeta]"
    assert ak.apps_logger is StHelper.logger is ApiModuleHelper.logger
    assert ak.apps_logger.name == LOGGER


def test_module_loads_without_streamlit(run_py):
    out = run_py(
        "import sys; sys.modules['streamlit'] = None\n"
        "from korvantacore.applet_kit import apps\n"
        "print(repr(apps.get_app_name()), apps.development_mode())\n",
        env={"KVT_APP_NAME": "forecast"})
    assert out.out == "'forecast' True\n"


# ---------------------------------------------------------------- page information

class FakeStreamlit:
    """Streamlit's page facilities as one browser session sees them."""

    def __init__(self, headers=(), cookies=()):
        self.session_state = {}
        self.context = types.SimpleNamespace(headers=dict(headers), cookies=dict(cookies))
        self.html, self.shown = [], []
        self.stop_returns = True

    def error(self, text):
        self.shown.append(("error", text))

    def write(self, text, unsafe_allow_html=False):
        self.shown.append(("html" if unsafe_allow_html else "text", text))

    @contextlib.contextmanager
    def expander(self, label):
        self.shown.append(("expander", label))
        yield

    def stop(self):
        self.shown.append(("stop", None))


@pytest.fixture
def st(monkeypatch):
    import streamlit
    import streamlit.components.v1 as components

    fake = FakeStreamlit()
    for name in ("session_state", "context", "error", "write", "expander", "stop"):
        monkeypatch.setattr(streamlit, name, getattr(fake, name), raising=False)
    monkeypatch.setattr(components, "html", lambda text, width, height: fake.html.append((text, width, height)))
    return fake


def session(**kw):
    args = dict(user_id=7, username="ann", email="ann@x.io", access_token="tok", expiry_date=None)
    args.update(kw)
    return KvtStSession(**args)


def test_session_record():
    s = session(user_id=None, username=None, email=None)
    assert str(s) == "Korvanta AI session instance, do not remove from Streamlit session."
    assert s.is_admin is False and list(vars(s)) == ["user_id", "username", "email", "access_token",
                                                     "expiry_date", "is_admin"]
    with pytest.raises(TypeError, match="Argument 'access_token' has incorrect type"):
        session(access_token=None)
    with pytest.raises(TypeError, match=r"\(expected int, got bool\)$"):
        session(user_id=True)


def test_getters_on_an_app_host(st, monkeypatch):
    monkeypatch.setenv("KVT_APP_ID", "")
    assert not apps.development_mode()
    assert (apps.get_user_id(), apps.get_username(), apps.get_user_email(), StHelper.get_access_token(),
            apps.user_is_admin()) == (None, "", "", "", False)
    st.session_state["kvt_session"] = session(is_admin=True)
    assert (apps.get_user_id(), apps.get_username(), apps.get_user_email(), StHelper.get_access_token(),
            apps.user_is_admin()) == (7, "ann", "ann@x.io", "tok", True)


def test_getters_in_development_mode(st, monkeypatch):
    monkeypatch.setenv("KVT_USER_ID", "3")
    monkeypatch.setenv("KVT_USER_EMAIL", "bob@x.io")
    monkeypatch.setenv("KVT_APP_NAME", "forecast")
    st.session_state["kvt_session"] = session()
    assert apps.development_mode() and apps.get_app_name() == "forecast" and apps.get_app_id() is None
    assert (apps.get_user_id(), apps.get_user_email(), StHelper.get_access_token()) == (3, "bob@x.io", "tok")


class Context:
    """A runtime context whose app settings are whatever the test puts there."""
    apphost_app_id = None
    apphost_app_prefix = apphost_app_name = apphost_app_version = ""


@pytest.mark.parametrize("getter, attr, value", [
    ("get_app_prefix", "apphost_app_prefix", 5),
    ("get_app_name", "apphost_app_name", b"forecast"),
    ("get_app_version", "apphost_app_version", 3.0),
    ("get_app_id", "apphost_app_id", "5"),
])
def test_app_getters_refuse_a_value_of_another_kind(monkeypatch, getter, attr, value):
    context = Context()
    monkeypatch.setattr(ak, "base_runtime_glbl", context)
    assert getattr(apps, getter)() == getattr(Context, attr)
    setattr(context, attr, value)
    with pytest.raises(TypeError, match=type(value).__name__):
        getattr(apps, getter)()


class GroupRegion:
    calls = []
    reply = ["analysts"]

    def __init__(self, url, refresh_token):
        self.url, self.token = url, refresh_token

    def get_groups(self):
        GroupRegion.calls.append((self.url, self.token))
        if isinstance(GroupRegion.reply, Exception):
            raise GroupRegion.reply
        return GroupRegion.reply


@pytest.fixture
def groups_host(st, monkeypatch):
    monkeypatch.setenv("KVT_APP_ID", "5")
    monkeypatch.setattr(ak.base_runtime_glbl, "k8s_host_list", ["console.kvt.io"])
    monkeypatch.setattr(ak, "Region", GroupRegion)
    GroupRegion.calls, GroupRegion.reply = [], []
    return st


def test_user_groups_cached_by_presence(groups_host):
    st = groups_host
    st.context.headers = {"ORIGIN": "", "Origin": "https://CONSOLE.kvt.io:443", "origin": "https://other"}
    st.context.cookies = {"xrefresh_token": "no", " refresh_token_v2": "rt"}
    assert apps.get_user_groups() == [] and apps.get_user_groups() == []
    assert GroupRegion.calls == [("https://CONSOLE.kvt.io:443", "rt")]
    GroupRegion.reply = ConnectionError("down")
    with pytest.raises(ConnectionError):
        apps.get_user_groups(reload=True)
    assert st.session_state["kvt_user_groups"] == []


def test_cached_user_groups_must_be_a_list(groups_host):
    groups_host.session_state["kvt_user_groups"] = ("analysts",)
    with pytest.raises(TypeError, match="tuple"):
        apps.get_user_groups()
    assert GroupRegion.calls == []


@pytest.mark.parametrize("headers,cookies,message", [
    ({"origin": ""}, {"refresh_token": "rt"}, "Could not get origin"),
    ({"origin": "https://evil.example"}, {"refresh_token": "rt"}, "Could not get origin"),
    ({"origin": "https://console.kvt.io"}, {"token": "rt"}, "Must have refresh_token"),
])
def test_user_groups_refused_before_the_console(groups_host, headers, cookies, message):
    groups_host.context.headers, groups_host.context.cookies = headers, cookies
    with pytest.raises(AssertionError, match=message):
        apps.get_user_groups()
    assert GroupRegion.calls == [] and "kvt_user_groups" not in groups_host.session_state


# ---------------------------------------------------------------- cookies and navigation

def test_cookies_copy_wins_over_the_request(st):
    st.context.cookies = {" theme ": "dark", "Lang": "en"}
    assert apps.get_cookie("theme") == "dark" and apps.get_cookie("lang") is None
    with collect_logs(LOGGER) as logs:
        apps.set_cookie("theme", "secret-light")
    assert st.html[-1] == ('<script>document.cookie="theme=secret-light;max-age=2592000;path=/";</script>', 0, 0)
    assert apps.get_cookie("theme") == "secret-light"
    assert not any("secret-light" in m for m in logs.messages())
    apps.delete_cookie("theme")
    assert st.html[-1][0].endswith(';max-age=0;path=/";</script>') and apps.get_cookie("theme") is None


@pytest.mark.parametrize("value,max_age,path,script_part,copy", [
    ('a"b</script>\\', 60, "", 'x=a\\"b\\x3C/script>\\\\;max-age=60;path=/"', 'a"b</script>\\'),
    ("v", -1, None, "x=v;max-age=-1;path=/", None),
    ("v", None, "/app", "x=v;max-age=2592000;path=/app", "v"),
])
def test_set_cookie_forms(st, value, max_age, path, script_part, copy):
    StHelper.set_cookie("x", value, max_age, path)
    assert script_part in st.html[-1][0] and st.html[-1][0].count("</script>") == 1
    assert st.session_state["__kvt_cookie_x"] == copy


def test_error_and_stop_and_navigation(st):
    with pytest.raises(SystemError, match="circuit breaker"):
        StHelper.error_and_stop("Denied", "")
    assert st.shown == [("error", "Denied"), ("stop", None)]
    st.shown.clear()
    with pytest.raises(SystemError):
        StHelper.error_and_stop("Denied", "why")
    assert ("expander", "Error Details") in st.shown and ("error", "why") in st.shown
    st.shown.clear()
    StHelper._instant_navigate_to("https://c.io/login?next=/a/&x='1'")
    assert st.shown[0] == ("html", '<meta http-equiv="refresh" content="0; url=\'https://c.io/login?next=/a/'
                                   '&amp;x=&#x27;1&#x27;\'">')
    assert st.shown[1] == ("text", "Forwarding to login page..")
    with pytest.raises(TypeError, match="Argument 'url'"):
        StHelper._instant_navigate_to(None)


# ---------------------------------------------------------------- endpoint registry

@pytest.fixture
def registry():
    ApiModuleHelper.registry.clear()
    yield ApiModuleHelper.registry
    ApiModuleHelper.registry.clear()


@pytest.mark.parametrize("path,exc,text", [
    ("predict", ValueError, "API path 'predict' must start with forward slash (/) E.g. '/predict'"),
    ("", ValueError, "API path '' must start with forward slash (/) E.g. '/'"),
    ("/", ValueError, "API path '/' definition cannot end with forward slash."),
    ("/predict/", ValueError, "API path '/predict/' definition cannot end with forward slash. Please note"),
    (None, TypeError, "Argument 'path'"),
])
def test_api_path_rules(path, exc, text):
    with pytest.raises(exc) as e:
        apps.api(path)
    assert str(e.value).startswith(text)


def test_api_marks_and_keeps_the_function():
    async def f(request, payload, requester):
        return 1

    spec = APISpec(interactive=True)
    assert apps.api("/score//batch")(f) is f and f.__kvt_api_path__ == "/score//batch"
    assert not hasattr(f, "__kvt_api_spec__")
    apps.api("/b")(apps.api("/a", spec)(f))
    assert f.__kvt_api_path__ == "/b" and f.__kvt_api_spec__ is spec


def record(path, spec=None):
    async def predict(request, payload, requester):
        return payload

    return ApiFuncMeta("m.py", path, predict, spec)


def test_registry_queries(registry):
    assert (ApiModuleHelper.has_apis(), ApiModuleHelper.has_interactive_apis(),
            ApiModuleHelper.total_interactive_apis(), ApiModuleHelper.get_api_handler("/x")) == (False, False, 0, None)
    specs = [APISpec(interactive=True), APISpec(interactive=False), None, APISpec(interactive=True), None]
    for i, s in enumerate(specs):
        registry[f"/p{i}"] = record(f"/p{i}", s)
    assert ApiModuleHelper.has_interactive_apis() and ApiModuleHelper.total_interactive_apis() == 2
    assert ApiModuleHelper.get_api_handler("/p0") is registry["/p0"] and ApiModuleHelper.get_api_handler("/p0/") is None
    assert str(registry["/p0"]) == "predict() for API path /p0"


def test_registry_queries_with_a_faulty_spec(registry):
    registry["/a"] = record("/a", APISpec(interactive=True))
    registry["/b"] = record("/b", types.SimpleNamespace())
    with collect_logs(LOGGER) as logs:
        assert ApiModuleHelper.has_interactive_apis() is True
        assert ApiModuleHelper.total_interactive_apis() == 1
    assert logs.messages("ERROR") == ["Could not check if hosting interactive APIs"]


def test_requester_dict(monkeypatch):
    populate = ApiModuleHelper._ApiModuleHelper__populate_requester_dict
    with collect_logs(LOGGER) as logs:
        assert populate() == {}
    assert logs.messages("WARNING")[0].startswith("No requester param was provided")
    monkeypatch.setenv("KVT_USER_EMAIL", "ann@x.io")
    monkeypatch.setenv("KVT_USER_ID", "4")
    assert list(populate().items()) == [("username", "ann"), ("email", "ann@x.io"), ("user_id", 4), ("admin", True)]


def test_run_async_inside_a_loop_and_its_errors(monkeypatch):
    async def answer():
        await asyncio.sleep(0)
        return 42

    async def fails():
        raise KeyError("boom")

    assert ApiModuleHelper._run_async(answer()) == 42

    async def outer():
        return ApiModuleHelper._run_async(answer())

    assert asyncio.run(outer()) == 42
    with pytest.raises(KeyError, match="boom"):
        ApiModuleHelper._run_async(fails())
    import threading

    def cannot_start(self):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading.Thread, "start", cannot_start)
    coro = answer()
    with collect_logs(LOGGER) as logs:
        assert ApiModuleHelper._run_async(coro) is None
    coro.close()
    assert logs.messages("ERROR") == ["Could not run async method."]


# ---------------------------------------------------------------- deployment fronts

class StubRegion:
    """A region answering the app operations with what each test sets."""

    def __init__(self, reply=None):
        self.calls, self.reply = [], reply
        self.app_list = ["app"]
        self.app_prefix_list = ["prefix"]
        self.app_deployment_setting_list = ["setting"]

    def __getattr__(self, name):
        def op(**kw):
            self.calls.append((name, kw))
            return self.reply
        return op


@pytest.fixture
def region(monkeypatch):
    holder = types.SimpleNamespace(region=StubRegion())
    monkeypatch.setattr(ak, "regions", types.SimpleNamespace(current_region=lambda: holder.region))
    return holder


def test_no_region_refuses_every_front(region):
    region.region = None
    for call in (lambda: apps.deploy("k", "p", "n"), lambda: apps.get_session_token(), apps.get_list,
                 lambda: apps.delete(1), lambda: apps.prepare_db("p", "n", "k")):
        with pytest.raises(ConnectionError, match="^Could not connect to current region$"):
            call()


def test_deploy_defaults_and_extras(region, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    region.region.reply = ("ui", "api")
    assert apps.deploy("k", "p", "n", None, None, None, None, None, None, None, None, "extra", replicas=3) == ("ui", "api")
    name, kw = region.region.calls[-1]
    assert name == "deploy_app" and kw["app_dir"] == str(tmp_path) and list(kw) == [
        "deployment_setting_key", "prefix", "app_name", "app_dir", "visible_name", "description", "startup_script",
        "env_variables", "personal_secrets", "shared_secrets", "icon"]
    apps.deploy("k", "p", "n", app_dir="")
    assert region.region.calls[-1][1]["app_dir"] == ""
    region.region.reply = ["ui", "api"]
    with pytest.raises(TypeError):
        apps.deploy("k", "p", "n")


@pytest.mark.parametrize("call,param", [
    (lambda: apps.deploy("k", None, "n"), "prefix"),
    (lambda: apps.deploy("k", "p", "n", env_variables=[]), "env_variables"),
    (lambda: apps.deploy("k", "p", "n", personal_secrets=("a",)), "personal_secrets"),
    (lambda: apps.get_session_token(retry=None), "retry"),
    (lambda: apps.delete("1"), "app_id"),
])
def test_fronts_check_types_first(region, call, param):
    with pytest.raises(TypeError, match=f"Argument '{param}'"):
        call()
    assert region.region.calls == []


def test_session_token_and_other_fronts(region):
    region.region.reply = "tok"
    assert apps.get_session_token(None, None, False, None, 3, "x", y=1) == "tok"
    assert region.region.calls[-1] == ("get_app_api_session_token", dict(
        api_url=None, app_id=None, for_upload=False, token=None, retry=3))
    region.region.reply = ""
    with pytest.raises(AssertionError, match="Could not get token"):
        apps.get_session_token()
    region.region.reply = "ignored"
    assert apps.delete_version("3", prefix="p", app_name="n") is None
    assert region.region.calls[-1] == ("delete_app_version", dict(version="3", app_id=None, prefix="p", app_name="n"))
    assert apps.remove_db("p", "n", "k") is None
    region.region.reply = ("schema", "dsn")
    assert apps.prepare_db("p", "n", "k") == ("schema", "dsn")
    assert (apps.get_list(), apps.get_prefix_list(), apps.get_deployment_setting_list()) == (
        ["app"], ["prefix"], ["setting"])
