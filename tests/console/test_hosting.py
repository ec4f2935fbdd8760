"""The console client's model and app registry operations against the fake console."""
import logging

import pytest
import requests

from korvantacore.base_terms import OPResultErrorCode
from korvantacore.cluster_types import AppMetaVersion, ModelMetaVersion

API = "/console/api/"
HTML = "<html><body><h1>Bad Gateway</h1></body></html>"


@pytest.fixture
def hosting(api):
    h = api.hosting
    h.add_model_prefix("k1", "p1")
    h.add_model_prefix("k2", "p1/x", writable=False)
    h.add_app_prefix("ak", "apps")
    h.add_model_deployment("d1")
    h.add_app_deployment("s1")
    return h


def last(console, verb, path):
    return console.last(verb, API + path)


# ---------------------------------------------------------------- listings, queries and failures


@pytest.mark.parametrize("call, path, query", [
    (lambda c: c.get_model_prefixes(), "modelhost/model-prefixes/", ""),
    (lambda c: c.get_app_prefixes(with_write_access=True), "apphost/app-prefixes/", "with_write_access=True"),
    (lambda c: c.get_model_prefixes(1, "p1", "k1"), "modelhost/model-prefixes/",
     "with_write_access=True&prefix_key=k1&prefix=p1"),
    (lambda c: c.get_model_prefixes(False, None, ""), "modelhost/model-prefixes/", ""),
    (lambda c: c.get_model_prefixes(prefix="a/b c"), "modelhost/model-prefixes/", "prefix=a%2Fb+c"),
    (lambda c: c.get_models(), "modelhost/models/", ""),
    (lambda c: c.get_models("", "p"), "modelhost/models/", "prefix=p"),
    (lambda c: c.get_apps("k", "p", "my app"), "apphost/apps/", "prefix_key=k&prefix=p&app_name=my+app"),
    (lambda c: c.get_model_deployments(), "modelhost/model-deployments/", ""),
    (lambda c: c.get_app_deployment_settings(), "apphost/app-deployments/", ""),
])
def test_listing_queries(client, console, hosting, call, path, query):
    records, result = call(client)
    assert result.success
    req = console.requests[-1]
    assert (req.method, req.path, req.raw_query, req.body) == ("GET", API + path, query, b"")
    assert req.header("Authorization").startswith("Bearer ")


def test_listing_records(client, hosting):
    hosting.add_model("m1", "k1", versions=[{"version": "1"}, {"version": "2", "draft": "true"}])
    prefixes, _ = client.get_model_prefixes()
    assert [(p.key, p.prefix) for p in prefixes] == [("k1", "p1"), ("k2", "p1/x")]
    assert [p.key for p in client.get_model_prefixes(with_write_access=True)[0]] == ["k1"]
    (model,), result = client.get_models()
    assert result.success and model.name == "m1" and [v.version for v in model.model_versions] == ["1"]
    assert client.get_apps()[0] == [] and client.get_app_deployment_settings()[0][0].db_enabled is True
    assert client.get_model_deployments()[0][0].key == "d1"


@pytest.mark.parametrize("call, path, msg", [
    (lambda c: c.get_model_prefixes(), "modelhost/model-prefixes/", "Could not get model prefix list."),
    (lambda c: c.get_app_prefixes(), "apphost/app-prefixes/", "Could not get app prefix list."),
    (lambda c: c.get_models(), "modelhost/models/", "Could not get model list."),
    (lambda c: c.get_apps(), "apphost/apps/", "Could not get app list."),
    (lambda c: c.get_model_deployments(), "modelhost/model-deployments/", "Could not get model deployment list."),
    (lambda c: c.get_app_deployment_settings(), "apphost/app-deployments/",
     "Could not get app deployment setting list."),
])
def test_listing_failures(client, console, hosting, call, path, msg):
    console.inject("GET", API + path, 404, {"msg": "gone", "details": "no such list"})
    records, result = call(client)
    assert records == [] and not result.success and result.msg == msg + "\ngone"
    assert result.details == "no such list" and result.error_code == OPResultErrorCode.UNKNOWN
    console.inject("GET", API + path, 502, HTML)
    records, result = call(client)
    assert (records, result.msg, result.details) == ([], "Connection error 502", HTML)
    console.inject("GET", API + path, 401, {"msg": "Not authenticated"})
    assert call(client)[1].error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION


def test_listing_of_the_wrong_shape_raises(client, console, hosting):
    console.inject("GET", API + "modelhost/models/", 200, [{"name": "no id"}])
    with pytest.raises(KeyError):
        client.get_models()
    console.inject("GET", API + "modelhost/models/", 200, "<html>not json</html>")
    with pytest.raises(requests.exceptions.JSONDecodeError):
        client.get_models()


# ---------------------------------------------------------------- picks and lookups


def test_prefix_picks(client, console, hosting):
    assert client.get_model_prefix(prefix_key="k1").key == "k1"
    assert last(console, "GET", "modelhost/model-prefixes/").raw_query == "prefix_key=k1"
    assert client.get_model_prefix(prefix="p1").key == "k1"
    assert client.get_app_prefix(prefix="nope") is None
    console.inject("GET", API + "apphost/app-prefixes/", 500, {"msg": "x"})
    assert client.get_app_prefix(prefix="apps") is None


def test_prefix_pick_takes_an_exact_match_only(client, console, hosting):
    # a console that matches partially: the client still takes the prefix asked for
    console.inject("GET", API + "modelhost/model-prefixes/", 200,
                   [{"key": "k9", "prefix": "p1-other"}, {"key": "k1", "prefix": "p1"}])
    assert client.get_model_prefix(prefix="p1").key == "k1"
    console.inject("GET", API + "modelhost/model-prefixes/", 200, [{"key": "k9", "prefix": "p1-other"}])
    assert client.get_model_prefix(prefix="p1") is None


@pytest.mark.parametrize("prefix, prefix_key", [(None, None), ("", None), ("", "")])
def test_prefix_pick_needs_a_filter(client, console, hosting, prefix, prefix_key):
    before = len(console.requests)
    with pytest.raises(AssertionError, match="^You must either provide prefix or prefix_key. prefix: "):
        client.get_model_prefix(prefix=prefix, prefix_key=prefix_key)
    with pytest.raises(AssertionError, match=f" , prefix_key :{prefix_key}$"):
        client.get_app_prefix(prefix=prefix, prefix_key=prefix_key)
    assert len(console.requests) == before


def test_prefix_pick_without_filter_under_O(run_py):
    r = run_py("""
        from korvantacore.cluster_types import K8sConfig
        from korvantacore.fleet_model import K8sRegion
        from korvantacore.plane_rest import K8sConsoleClient
        c = K8sConsoleClient(K8sRegion(k8s_config=K8sConfig(host_url="http://127.0.0.1:1", access_token="t")))
        print(c.get_model_prefix(prefix=""), c.get_app_prefix())
    """, flags=("-O",))
    assert r.rc == 0 and r.out.split() == ["None", "None"], r.err


def test_lookups(client, console, hosting):
    m = hosting.add_model("m1", "k1")
    hosting.add_app("foobar", "ak")
    app = hosting.add_app("foo", "ak")
    model, result = client.get_model_by_prefix_and_name(prefix="p1", model_name="m1")
    assert result.success and model.model_id == m["id"]
    assert last(console, "GET", "modelhost/models/").raw_query == "prefix=p1&model_name=m1"
    assert client.get_model_by_prefix_and_name("p1", "m2")[0] is None
    # a console that matches names partially: "foo" never reaches "foobar"
    console.inject("GET", API + "apphost/apps/", 200, [hosting.apps[0], app])
    assert client.get_app_by_prefix_and_name("apps", "foo")[0].app_id == app["id"]
    console.inject("GET", API + "apphost/apps/", 200, [hosting.apps[0]])
    assert client.get_app_by_prefix_and_name("apps", "foo")[0] is None
    console.inject("GET", API + "apphost/apps/", 500, {"msg": "down"})
    found, result = client.get_app_by_prefix_and_name("apps", "foo")
    assert found is None and result.msg == "Could not get app list.\ndown"


def test_lookup_checks(client, console, hosting):
    with pytest.raises(AssertionError, match="^prefix must not be None$"):
        client.get_model_by_prefix_and_name("", "")
    with pytest.raises(AssertionError, match="^app_name must not be None$"):
        client.get_app_by_prefix_and_name("p", "")
    with pytest.raises(TypeError, match="prefix"):
        client.get_model_by_prefix_and_name(None, "m")
    assert console.requests == []


def test_model_by_id(client, console, hosting):
    m = hosting.add_model("m1", "k1")
    model, result = client.get_model_by_id(m["id"])
    assert result.success and model.name == "m1"
    model, result = client.get_model_by_id(7)
    assert model is None and result.msg.startswith("Could not get model. model_id 7")
    assert console.requests[-1].path == API + "modelhost/models/7/"
    with pytest.raises(TypeError, match="model_id"):
        client.get_model_by_id(True)


# ---------------------------------------------------------------- creating and deleting


def test_create_model(client, console, hosting):
    model_id, result = client.create_model(name="m new", prefix_key="k1")
    assert result.success and model_id == hosting.models[-1]["id"]
    assert last(console, "POST", "modelhost/models/").form == [("name", "m new"), ("prefix_key", "k1")]
    model_id, result = client.create_model(name="m", prefix_key="nope")
    assert model_id is None and result.msg == "Could not create model\nUnknown model prefix"
    console.inject("POST", API + "modelhost/models/", 201, {"id": "42"})
    assert client.create_model("m", "k1")[0] == 42
    console.inject("POST", API + "modelhost/models/", 201, {"name": "m"})
    model_id, result = client.create_model("m", "k1")
    assert model_id is None and result.success
    console.inject("POST", API + "modelhost/models/", 401, {"msg": "no"})
    assert client.create_model("m", "k1")[1].error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION


def test_get_or_create_app_bodies(client, console, hosting):
    app_id, result = client.get_or_create_app("a", "ak", "s1", visible_name="", description=None,
                                              env_variables={}, personal_secrets=[])
    req = last(console, "POST", "apphost/apps/")
    assert list(req.json) == ["name", "prefix_key", "deployment_setting_key"]
    assert req.header("Content-Type") == "application/json" and req.header("Authorization").startswith("Bearer ")
    assert result.success and app_id == hosting.apps[-1]["id"]
    again, _ = client.get_or_create_app("a", "ak", "s1")
    assert again == app_id
    client.get_or_create_app("b", "ak", "s1", "B", "about b", "run.sh", {"X": "1"}, ["p"], ["s"], "icon.png")
    assert last(console, "POST", "apphost/apps/").json == {
        "name": "b", "prefix_key": "ak", "deployment_setting_key": "s1", "visible_name": "B",
        "description": "about b", "startup_script": "run.sh", "env_variables": {"X": "1"},
        "personal_secrets": ["p"], "shared_secrets": ["s"], "icon": "icon.png"}
    assert client.get_or_create_app("c", "zz", "s1")[1].msg == "Could not create app\nUnknown app prefix"


def test_delete_app(client, console, hosting):
    app = hosting.add_app("a", "ak")
    assert client.delete_app(app["id"]) == "True" and hosting.apps == []
    path = API + f"apphost/apps/{app['id']}/"
    console.inject("DELETE", path, 404, "missing")
    with pytest.raises(SystemError) as e:
        client.delete_app(app["id"])
    assert str(e.value) == f"Could not delete app with id: {app['id']}. \nError: 404 missing"
    console.inject("DELETE", path, 200, {"deleted": 1})
    assert client.delete_app(app["id"]) == "{'deleted': 1}"
    console.inject("DELETE", path, 200, {"ok": False})
    with pytest.raises(SystemError, match="^Could not delete app with id: .*\nError: 200 "):
        client.delete_app(app["id"])


def test_deletes_time_out_after_3_seconds_creates_wait_longer(client, console, hosting):
    app = hosting.add_app("a", "ak")
    console.inject("DELETE", API + f"apphost/apps/{app['id']}/", 200, {"ok": True}, delay=3.5)
    with pytest.raises(requests.exceptions.Timeout):
        client.delete_app(app["id"])
    console.inject("POST", API + "modelhost/models/", 201, {"id": 3}, delay=3.5)
    assert client.create_model("m", "k1")[0] == 3


# ---------------------------------------------------------------- versions


def test_versions(client, console, hosting):
    m = hosting.add_model("m1", "k1")
    version, result = client.create_model_meta_version(model_id=m["id"], deployment_key="d1")
    assert result.success and type(version) is ModelMetaVersion and version.version == "1.0"
    assert last(console, "POST", "modelhost/model-versions/").form == [
        ("model_meta_id", str(m["id"])), ("deployment_key", "d1")]
    client.create_model_meta_version(m["id"], "d1", version="")
    assert last(console, "POST", "modelhost/model-versions/").form[-1] == ("version", "")
    assert client.publish_model_meta_version(version.id).success
    req = console.requests[-1]
    assert (req.method, req.path, req.body) == ("PATCH", API + f"modelhost/model-versions/{version.id}/publish/", b"")
    app = hosting.add_app("a", "ak")
    v, result = client.create_app_meta_version(app_id=app["id"], deployment_setting_key="s1", version="7")
    assert type(v) is AppMetaVersion and v.version == "7"
    assert client.publish_app_meta_version(v.id).success


def test_version_failures(client, console, hosting):
    console.inject("POST", API + "modelhost/model-versions/", 400, {"msg": "exists", "details": "duplicate"})
    version, result = client.create_model_meta_version(5, "d1")
    assert version is None and (result.msg, result.details) == ("Could not create model version\nexists", "duplicate")
    console.inject("POST", API + "apphost/app-versions/", 401, {"msg": "no"})
    assert client.create_app_meta_version(5, "s1")[1].error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION
    result = client.publish_app_meta_version(15)
    assert result.msg.startswith("Could not publish app meta version")
    with pytest.raises(TypeError, match="model_meta_version_id"):
        client.publish_model_meta_version(None)


def test_delete_app_version(client, console, hosting):
    app = hosting.add_app("a", "ak", versions=[{"version": "3"}, {"version": "a b"}])
    assert client.delete_app_version(app_id=app["id"], version=3) == "True"
    req = console.requests[-1]
    assert (req.method, req.path, req.raw_query) == ("DELETE", API + "apphost/app-versions/0/",
                                                     f"app_id={app['id']}&version=3")
    assert client.delete_app_version(app["id"], "a b") == "True"
    assert console.requests[-1].raw_query.endswith("version=a%20b")
    with pytest.raises(SystemError) as e:
        client.delete_app_version(app_id=12, version=3)
    assert str(e.value) == 'Could not delete app version with app_id: 12 version: 3. \nError: 404 ' \
                           '{"msg": "App version not found"}'


# ---------------------------------------------------------------- deployments


def test_recreate_model_deployment(client, console, hosting, caplog):
    with caplog.at_level(logging.INFO, "korvanta.core"):
        assert client.recreate_model_deployment("d1") is None
    assert hosting.recreated == ["d1"] and console.requests[-1].body == b""
    assert "Model deployment with key: d1 is being recreated." in caplog.messages
    text = "Could not re-create model deployment with key d1."
    console.inject("POST", API + "modelhost/model-deployments/d1/recreate/", 403, "denied")
    with pytest.raises(SystemError) as e:
        client.recreate_model_deployment("d1")
    assert str(e.value) == f"{text}. {text}. denied" and isinstance(e.value.__cause__, SystemError)
    with pytest.raises(TypeError, match="model_deployment_key"):
        client.recreate_model_deployment(None)


def test_recreate_without_connection(unreachable_client):
    with pytest.raises(SystemError, match=r"^Could not re-create model deployment with key d1\.\. ") as e:
        unreachable_client.recreate_model_deployment("d1")
    assert isinstance(e.value.__cause__, requests.exceptions.ConnectionError)


def test_recreate_key_is_one_path_segment(client, console, hosting):
    with pytest.raises(SystemError):
        client.recreate_model_deployment("../models")
    assert console.requests[-1].path == API + "modelhost/model-deployments/..%2Fmodels/recreate/"


# ---------------------------------------------------------------- tokens and app databases


def test_tokens(client, console, hosting):
    token, result = client.get_model_token(42, True)
    req = console.requests[-1]
    assert (req.method, req.path, req.raw_query, req.form) == (
        "GET", API + "modelhost/model-auth/", "", [("model_id", "42"), ("upload", "True")])
    assert result.success and token == hosting.tokens[-1]["token"]
    client.get_app_token(app_id=7, upload=False)
    assert console.requests[-1].form == [("app_id", "7"), ("upload", "False")]
    console.inject("GET", API + "apphost/app-auth/", 403, {"msg": "no"})
    token, result = client.get_app_token(7, False)
    assert token is None and result.msg.startswith("Could not get app auth token.")
    console.inject("GET", API + "modelhost/model-auth/", 200, {"nothing": 1})
    with pytest.raises(KeyError):
        client.get_model_token(1, True)
    with pytest.raises(TypeError, match="model_id"):
        client.get_model_token("42", True)


def test_app_databases(client, console, hosting):
    assert client.prepare_app_db(app_id=5, deployment_setting_key="s1") == ("app_5_s1", "postgresql://app:pw@db/app_5_s1")
    assert last(console, "POST", "apphost/app-dbs/").form == [("app_id", "5"), ("deployment_setting_key", "s1")]
    assert client.remove_app_db(prefix_key="ak", app_name="a", deployment_setting_key="s1") is None
    assert hosting.removed_dbs == [{"prefix_key": "ak", "app_name": "a", "deployment_setting_key": "s1"}]
    console.inject("POST", API + "apphost/app-dbs/", 200, {"db_schema": 5, "db_conn_str": "c"})
    assert client.prepare_app_db(1, "s1") == ("5", "c")


@pytest.mark.parametrize("reply, error, match", [
    ((500, "boom"), SystemError, "^Could not create application db schema: 500: boom$"),
    ((200, {}), ValueError, "^db_schema not found in response$"),
    ((200, {"db_schema": "s"}), ValueError, "^db_conn_str not found in response$"),
])
def test_prepare_app_db_failures(client, console, hosting, reply, error, match):
    console.inject("POST", API + "apphost/app-dbs/", *reply)
    with pytest.raises(error, match=match):
        client.prepare_app_db(1, "s1")


def test_remove_app_db_refused(client, console, hosting):
    console.inject("POST", API + "apphost/app-dbs/remove/", 401, "nope")
    with pytest.raises(SystemError, match="^Could not remove application db schema: 401: nope$"):
        client.remove_app_db("ak", "a", "s1")


@pytest.mark.parametrize("call, name", [
    (lambda c: c.get_model_prefixes(prefix=5), "prefix"),
    (lambda c: c.get_apps(app_name=b"x"), "app_name"),
    (lambda c: c.create_model(None, "k"), "name"),
    (lambda c: c.get_or_create_app("a", "k", "s", env_variables=[]), "env_variables"),
    (lambda c: c.get_or_create_app("a", "k", "s", shared_secrets=("s",)), "shared_secrets"),
    (lambda c: c.delete_app("7"), "app_id"),
    (lambda c: c.delete_app_version(1, 2, app_version_id=None), "app_version_id"),
    (lambda c: c.create_app_meta_version(True, "s"), "app_id"),
    (lambda c: c.prepare_app_db("5", "s"), "app_id"),
    (lambda c: c.remove_app_db("k", None, "s"), "app_name"),
])
def test_type_refusals_send_nothing(client, console, hosting, call, name):
    with pytest.raises(TypeError, match=name):
        call(client)
    assert console.requests == []
