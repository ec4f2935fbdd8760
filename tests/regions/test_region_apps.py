"""Region app databases and app removal."""
import pytest

from fakes.console_api import API

APP_PREFIXES, APPS, APP_DBS = API + "apphost/app-prefixes/", API + "apphost/apps/", API + "apphost/app-dbs/"
REMOVE_DB = APP_DBS + "remove/"
NEED_NAME = "If app id is not provided, prefix and app name must be provided"


@pytest.fixture
def hosting(hosting):
    h = hosting
    h.add_app_prefix("ak", "apps")
    h.add_app_deployment("ad")
    return h


# ---------------------------------------------------------------- app databases


def test_prepare_app_db(region, hosting, console, logs):
    schema, conn_str = region.prepare_app_db("apps", "my-app", "ad")
    app = hosting.apps[0]
    assert (schema, conn_str) == (f"app_{app['id']}_ad", f"postgresql://app:pw@db/app_{app['id']}_ad")
    assert console.last("POST", APPS).json == {"name": "my-app", "prefix_key": "ak", "deployment_setting_key": "ad"}
    assert ("Preparing application database schema for prefix: 'apps' app_name: 'my-app' deployment_setting_key: "
            "'ad'") in logs.messages("DEBUG")
    assert region.prepare_app_db("apps", "my-app", "ad") == (schema, conn_str) and len(hosting.apps) == 1


@pytest.mark.parametrize("args, error, text", [
    (("apps", "my-app"), ValueError, "deployment_setting_key"),
    (("apps", "my-app", ""), ValueError, "deployment_setting_key"),
    (("", "my-app", "ad"), AssertionError, "prefix not provided"),
    (("apps", "", "ad"), AssertionError, "app_name not provided"),
    ((None, "my-app", "ad"), TypeError, "prefix"),
    (("apps", "my-app", 3), TypeError, "deployment_setting_key"),
])
def test_prepare_checks_before_any_request(region, console, args, error, text):
    with pytest.raises(error, match=text):
        region.prepare_app_db(*args)
    assert console.requests == []


def test_prepare_with_an_unknown_prefix(region, hosting, console):
    with pytest.raises(SystemError) as e:
        region.prepare_app_db("nope", "my-app", "ad")
    assert str(e.value) == "Could not create app db schema: \nAppPrefix not found with prefix: nope"
    assert console.count("POST", APPS) == 0


def test_prepare_when_the_registry_refuses(region, hosting, console):
    console.inject("POST", APPS, 500, {"msg": "registry down", "details": "try later"})
    with pytest.raises(SystemError) as e:
        region.prepare_app_db("apps", "my-app", "ad")
    assert str(e.value) == "Could not create app db schema. Failed to get existing app or create a new one."
    cause = e.value.__cause__
    assert type(cause) is SystemError
    assert str(cause).startswith("Could not create app db schema: \nCould not create app with prefix key: ak \n")
    assert console.count("POST", APP_DBS) == 0


@pytest.fixture
def versions(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "db" / "migrations" / "versions"
    (folder / "__pycache__").mkdir(parents=True)
    (folder / "__pycache__" / "a.pyc").write_bytes(b"c")
    for name in ("001_first.py", "002_second.py", ".keep"):
        (folder / name).write_text("# revision\n")
    return folder


def test_remove_app_db_deletes_the_version_files(region, hosting, console, versions, logs):
    assert region.remove_app_db("apps", "my-app", "ad") is None
    assert console.last("POST", REMOVE_DB).form_dict == {"prefix_key": "ak", "app_name": "my-app",
                                                         "deployment_setting_key": "ad"}
    assert sorted(p.name for p in versions.iterdir()) == ["__pycache__"]
    assert (versions / "__pycache__" / "a.pyc").exists()
    info = logs.messages("INFO")
    assert sorted(info[:-1]) == [f"Removing old db version file: {versions / n}"
                                 for n in (".keep", "001_first.py", "002_second.py")]
    assert info[-1] == "Completing removing application db."


def test_remove_app_db_without_a_versions_folder(region, hosting, console, tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    region.remove_app_db("apps", "my-app", "ad")
    assert console.count("POST", REMOVE_DB) == 1
    assert logs.messages("INFO") == ["Completing removing application db."]
    assert ("Removing application db schema for prefix: 'apps' app_name: 'my-app' deployment_setting_key: 'ad'"
            in logs.messages("DEBUG"))


def test_a_refused_removal_deletes_nothing(region, hosting, console, versions):
    console.inject("POST", REMOVE_DB, 403, "no")
    with pytest.raises(SystemError, match="^Could not remove application db schema: 403"):
        region.remove_app_db("apps", "my-app", "ad")
    assert len(list(versions.iterdir())) == 4


@pytest.mark.parametrize("args, error", [(("", "my-app", "ad"), AssertionError), (("apps", "my-app", None), TypeError)])
def test_remove_checks_before_any_request(region, console, versions, args, error):
    with pytest.raises(error):
        region.remove_app_db(*args)
    assert console.requests == [] and len(list(versions.iterdir())) == 4


# ---------------------------------------------------------------- app removal


def test_delete_app_by_name_when_the_id_is_zero(region, hosting, console, logs):
    app = hosting.add_app("my-app", "ak")
    assert region.delete_app(app_id=0, prefix="apps", app_name="my-app") is None
    assert hosting.apps == []
    assert logs.messages("INFO") == [f"Located app_id: {app['id']} using prefix: apps and name: my-app", "True"]
    assert f"Deleting app_id: {app['id']}" in logs.messages("DEBUG")


def test_delete_app_by_id_makes_no_lookup(region, hosting, console, logs):
    app = hosting.add_app("my-app", "ak")
    region.delete_app(app["id"], prefix="other", app_name="x")
    assert console.count("GET", APPS) == 0 and hosting.apps == []
    assert logs.messages("INFO") == ["True"]


@pytest.mark.parametrize("kwargs", [{"prefix": "apps"}, {"prefix": "", "app_name": "my-app"}, {}])
def test_delete_needs_an_id_or_a_name(region, console, kwargs):
    for call in (lambda: region.delete_app(**kwargs), lambda: region.delete_app_version(2, **kwargs)):
        with pytest.raises(AssertionError, match=f"^{NEED_NAME}$"):
            call()
    assert console.requests == []


def test_delete_an_app_that_is_not_there(region, hosting):
    with pytest.raises(SystemError) as e:
        region.delete_app_version(1, prefix="apps", app_name="gone")
    # the lookup succeeded without a record: its msg and details are both None
    assert str(e.value) == "Could not delete app: \nCould not find app with prefix: apps and name: gone \nNone None"


@pytest.mark.parametrize("version", [2, "2"])
def test_delete_app_version(region, hosting, console, logs, version):
    app = hosting.add_app("my-app", "ak", versions=[{"version": "1"}, {"version": "2"}])
    region.delete_app_version(version, prefix="apps", app_name="my-app")
    request = console.last("DELETE", API + "apphost/app-versions/0/")
    assert request.query == {"app_id": [str(app["id"])], "version": ["2"]}
    assert [v["version"] for v in app["app_versions"]] == ["1"]
    assert f"Deleting App version: app_id: {app['id']} version: 2" in logs.messages("DEBUG")


def test_a_reply_without_ok_is_logged_whole(region, hosting, console, logs):
    app = hosting.add_app("my-app", "ak")
    console.inject("DELETE", f"{APPS}{app['id']}/", 200, {"deleted": 1})
    region.delete_app(app["id"])
    assert logs.messages("INFO") == ["{'deleted': 1}"]


def test_a_refused_deletion(region, hosting, console):
    console.inject("DELETE", APPS + "12/", 404, {"msg": "no"})
    with pytest.raises(SystemError, match="^Could not delete app with id: 12"):
        region.delete_app(12)


@pytest.mark.parametrize("kwargs, param", [({"app_id": True}, "app_id"), ({"app_id": "5"}, "app_id"),
                                           ({"prefix": 1, "app_name": "a"}, "prefix")])
def test_delete_argument_types(region, console, kwargs, param):
    with pytest.raises(TypeError, match=param):
        region.delete_app(**kwargs)
    assert console.requests == []
