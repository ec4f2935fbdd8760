"""Region model and app deployments through a front door shared by the fake console and a fake host."""
import pytest

from fakes.console_api import API
from fakes.front_door import FrontDoor

EMAIL = "ann@example.com"
PREFIXES, MODELS, VERSIONS = (API + "modelhost/" + p for p in ("model-prefixes/", "models/", "model-versions/"))
MODEL_AUTH = API + "modelhost/model-auth/"
APP_PREFIXES, APPS, APP_VERSIONS = (API + "apphost/" + p for p in ("app-prefixes/", "apps/", "app-versions/"))
USER_URL = "https://models.example.com"  # Region.url, apart from the console client's host address


@pytest.fixture
def hosting(hosting):
    h = hosting
    h.add_model_prefix("mk", "models")
    h.add_model_deployment("md")
    h.add_app_prefix("ak", "apps")
    h.add_app_deployment("ad")
    return h


@pytest.fixture
def front(console):
    with FrontDoor(console.url, console.url) as door:
        yield door


@pytest.fixture
def hosted(console, api, front):
    """A region whose console and hosts answer at one front door."""
    from korvantacore.site_control import Region

    return Region(front.url, EMAIL, "ann", console.issue_token("refresh", EMAIL), console.issue_token("access", EMAIL))


@pytest.fixture
def model_dir(tmp_path):
    folder = tmp_path / "model"
    folder.mkdir()
    (folder / "model.pkl").write_bytes(b"weights")
    return folder


@pytest.fixture(autouse=True)
def quick_hosts(monkeypatch):
    """The host clients' waits do not sleep."""
    import korvantacore.applet_uplink as applet_uplink
    import korvantacore.serving_link as serving_link

    class Instant:
        @staticmethod
        def sleep(seconds):
            pass

        monotonic = time = staticmethod(__import__("time").monotonic)

    monkeypatch.setattr(serving_link, "time", Instant)
    monkeypatch.setattr(applet_uplink, "time", Instant)


# ---------------------------------------------------------------- models


def completion_line(dynamic, version, meta):
    return (f"Model deployment completed. Model URLs are: \nDynamic version routing: {dynamic} "
            f"\nThis version           : {version} \nMetadata               : {meta} \n")


@pytest.mark.parametrize("existing", [True, False])
def test_deploy_model(hosted, hosting, console, front, model_host, model_dir, logs, existing):
    front.host = model_host.url
    known = hosting.add_model("churn", "mk") if existing else None
    hosted.url = USER_URL
    result = hosted.deploy_model("md", "models", "churn", str(model_dir))

    host = front.url
    expected = (f"{USER_URL}/models/churn/", f"{host}/models/churn/v1.0/", f"{host}/models/churn/v1.0/?get_meta=true")
    assert result == expected
    assert completion_line(*expected) in logs.messages("INFO")
    assert console.count("GET", PREFIXES) == (0 if existing else 1)
    assert console.count("POST", MODELS) == (0 if existing else 1)
    model = known or hosting.models[-1]
    assert console.last("POST", VERSIONS).form_dict == {"model_meta_id": str(model["id"]), "deployment_key": "md"}
    assert console.last("GET", MODEL_AUTH).form_dict == {"model_id": str(model["id"]), "upload": "True"}
    assert "model.pkl" in [p.filename for p in model_host.of_kind("upload")[0].parts]
    assert model["model_versions"][-1]["stage"] == "published"
    assert [m.name for m in hosted._Region__model_list] == ["churn"]  # reloaded


def test_deploy_model_from_the_working_folder(hosted, hosting, front, model_host, model_dir, monkeypatch):
    front.host = model_host.url
    monkeypatch.chdir(model_dir)
    hosted.deploy_model("md", "models", "churn")
    assert "model.pkl" in [p.filename for p in model_host.of_kind("upload")[0].parts]


def test_unknown_model_prefix(hosted, hosting, console):
    with pytest.raises(SystemError) as e:
        hosted.deploy_model("md", "nope", "churn", ".")
    assert str(e.value) == "Could not upload model files: \nModelPrefix not found with prefix: nope"
    assert console.count("POST", MODELS) == console.count("POST", VERSIONS) == console.count("GET", MODEL_AUTH) == 0


def test_a_failed_model_lookup_creates_nothing(hosted, hosting, console):
    console.inject("GET", MODELS, 500, {"msg": "down"})
    with pytest.raises(SystemError) as e:
        hosted.deploy_model("md", "models", "churn", ".")
    assert str(e.value).startswith("Could not upload model files: \nCould not get model list.")
    assert console.count("GET", PREFIXES) == console.count("POST", MODELS) == 0


def refuse_publish(hosting, monkeypatch):
    monkeypatch.setattr(hosting, "_publish", lambda version: (500, {"msg": "not now", "details": "locked"}))


@pytest.mark.parametrize("breaks, head", [
    (lambda h, c, m, mp: c.inject("POST", MODELS, 201, {}),
     "Could not upload model files: \nCouldn't create model with prefix_key: mk \n"),
    (lambda h, c, m, mp: c.inject("POST", VERSIONS, 500, {"msg": "no"}),
     "Could not create model version for model upload. \nCould not create model version"),
    (lambda h, c, m, mp: c.inject("GET", MODEL_AUTH, 403, {"msg": "no"}),
     "Could not get token for model upload. \nCould not get model auth token"),
    (lambda h, c, m, mp: m.script("upload", 500), "Could not upload model files. \n"),
    (lambda h, c, m, mp: refuse_publish(h, mp), "Could not publish model as new version. \nCould not publish model"),
])
def test_failing_model_steps(hosted, hosting, console, front, model_host, model_dir, logs, monkeypatch, breaks, head):
    front.host = model_host.url
    breaks(hosting, console, model_host, monkeypatch)
    with pytest.raises(SystemError) as e:
        hosted.deploy_model("md", "models", "churn", str(model_dir))
    assert str(e.value).startswith(head)
    assert console.count("GET", MODELS) == 1  # the lookup only: the list was not reloaded
    assert not any(m.startswith("Model deployment completed.") for m in logs.messages("INFO"))


def test_a_failed_list_reload_still_returns_the_addresses(hosted, hosting, console, front, model_host, model_dir,
                                                         monkeypatch, logs):
    front.host = model_host.url
    hosting.add_model("churn", "mk")
    publish = hosted._console_client.publish_model_meta_version

    def publish_then_fail_the_listing(version_id):
        console.inject("GET", MODELS, 500, {"msg": "down"})
        return publish(version_id)

    monkeypatch.setattr(hosted._console_client, "publish_model_meta_version", publish_then_fail_the_listing)
    assert len(hosted.deploy_model("md", "models", "churn", str(model_dir))) == 3
    assert any(m.startswith("Could not load models: ") for m in logs.messages("ERROR"))


def test_model_argument_types(hosted, console):
    for args, param in [((None, "p", "m"), "deployment_key"), (("d", 1, "m"), "prefix"),
                        (("d", "p", b"m"), "model_name"), (("d", "p", "m", 0), "model_dir")]:
        with pytest.raises(TypeError, match=param):
            hosted.deploy_model(*args)
    with pytest.raises(TypeError, match="model_deployment_key"):
        hosted.recreate_model_deployment(None)
    assert console.requests == []


def test_recreate_model_deployment(hosted, hosting, console, logs):
    assert hosted.recreate_model_deployment("md") is None
    assert hosting.recreated == ["md"]
    with pytest.raises(SystemError, match="^Could not re-create model deployment with key nope."):
        hosted.recreate_model_deployment("nope")


# ---------------------------------------------------------------- apps


@pytest.fixture
def app_dir(tmp_path):
    folder = tmp_path / "app"
    folder.mkdir()
    (folder / "main.py").write_text("print('hi')\n")
    return folder


def test_deploy_app(hosted, hosting, console, front, app_host, app_dir, logs):
    front.host = app_host.url
    ui, api_url = hosted.deploy_app("ad", "apps", "my-app", str(app_dir), visible_name="My app",
                                    env_variables={}, personal_secrets=[])
    host = front.url
    assert (ui, api_url) == (f"{host}/apps/my-app/v1.0/", f"{host}/apps/my-app/api/v1.0/")
    app = hosting.apps[0]
    assert console.last("POST", APPS).json == {"name": "my-app", "prefix_key": "ak", "deployment_setting_key": "ad",
                                                "visible_name": "My app"}
    assert app["app_versions"][0]["stage"] == "published"
    assert [p.filename for p in app_host.of_kind("upload")[0].parts if p.filename] == ["main.py"]
    info = logs.messages("INFO")
    assert f"Creating apps/my-app/v1.0/ (app id: {app['id']})" in info
    assert info[-1] == f"App version deployment is completed. \nBooting endpoints: \n  UI: {ui} \n API: {api_url} \n"
    assert [a.name for a in hosted._Region__app_list] == ["my-app"]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"app_dir": None}, AssertionError, "No app_dir provided"),
    ({"app_dir": ""}, AssertionError, "No app_dir provided"),
    ({"deployment_setting_key": ""}, AssertionError, "deployment_setting_key not provided"),
    ({"prefix": ""}, AssertionError, "prefix not provided"),
    ({"app_name": ""}, AssertionError, "app_name not provided"),
    ({"deployment_setting_key": None}, TypeError, "deployment_setting_key"),
    ({"env_variables": []}, TypeError, "env_variables"),
    ({"shared_secrets": ("a",)}, TypeError, "shared_secrets"),
    ({"icon": 1}, TypeError, "icon"),
])
def test_app_checks_come_before_any_request(hosted, console, kwargs, error, text):
    args = {"deployment_setting_key": "ad", "prefix": "apps", "app_name": "my-app", "app_dir": ".", **kwargs}
    with pytest.raises(error, match=text):
        hosted.deploy_app(**args)
    assert console.requests == []


def test_unknown_app_prefix(hosted, hosting, console):
    with pytest.raises(SystemError) as e:
        hosted.deploy_app("ad", "nope", "my-app", ".")
    assert str(e.value) == "Could not upload app files: \nAppPrefix not found with prefix: nope"
    assert console.count("POST", APPS) == 0


def test_a_failed_version_result_with_a_record(hosted, hosting, logs, monkeypatch):
    from korvantacore.base_terms import OPResult
    from korvantacore.cluster_types import AppDeploymentSetting, AppMetaVersion

    record = AppMetaVersion(version_id=9, version="4", app_deployment_setting=AppDeploymentSetting(key="ad", name="A"))
    monkeypatch.setattr(hosted._console_client, "create_app_meta_version",
                        lambda **kw: (record, OPResult(success=False, msg="Quota", details="full")))
    with pytest.raises(SystemError) as e:
        hosted.deploy_app("ad", "apps", "my-app", ".")
    assert str(e.value) == "Could not create app version. \nQuota full"
    assert logs.messages("INFO")[-1] == f"Creating apps/my-app/v4/ (app id: {hosting.apps[0]['id']})"


def test_a_failed_app_upload(hosted, hosting, console, front, app_host, app_dir):
    front.host = app_host.url
    app_host.script("upload", (500, b"disk full"))
    with pytest.raises(SystemError) as e:
        hosted.deploy_app("ad", "apps", "my-app", str(app_dir))
    assert str(e.value).startswith("Could not upload app files. \n")
    assert hosting.apps[0]["app_versions"][0]["stage"] is None
    assert console.count("GET", APPS) == 0
