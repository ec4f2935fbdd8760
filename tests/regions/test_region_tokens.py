"""Region session tokens of model APIs, app APIs and add-ons: reuse of a held token, attempts and refusals."""
import pytest

from fakes.console_api import API

EMAIL = "ann@example.com"
MODEL_AUTH, APP_AUTH = API + "modelhost/model-auth/", API + "apphost/app-auth/"
ADD_ON_AUTH = API + "externalservice/externalservices/auth/"
REUSE_MODEL = "Reusing existing token .. since it will not expire in the next 30 seconds."
REUSE_OTHER = "Reusing existing token .. since it is not expired."
PARSE_ERROR = "Error parsing existing JWT token: ... Will get a new one."


@pytest.fixture
def model_host(model_host):
    model_host.meta_headers["x-kvt-model-id"] = "17"
    return model_host


@pytest.fixture
def access_calls(region, monkeypatch):
    """Counts the region's access-token requests."""
    calls = []
    real = region.get_access_token
    monkeypatch.setattr(region, "get_access_token", lambda: calls.append(1) or real())
    return calls


def model_api(host):
    return f"{host.url}/models/churn/v3/?get_meta=true"


def token_requests(console, path):
    return console.count("GET", path)


# ---------------------------------------------------------------- reuse of a held token


@pytest.mark.parametrize("operation, line", [
    (lambda r, t: r.get_model_api_session_token("http://nowhere.invalid/m/", token=t), REUSE_MODEL),
    (lambda r, t: r.get_app_api_session_token(token=t), REUSE_OTHER),
    (lambda r, t: r.get_addon_session_token(token=t), REUSE_OTHER),
])
def test_a_valid_held_token_comes_back_without_a_request(region, console, logs, operation, line):
    region.refresh_token = None
    held = console.issue_token("access", EMAIL, lifetime=31)
    assert operation(region, held) == held
    assert console.requests == []
    assert logs.messages("DEBUG")[-1] == line
    assert not any(held in text for text in logs.texts())


@pytest.mark.parametrize("held, error_lines", [("", 0), ("expiring", 0), ("not-a-token", 1)])
def test_other_held_tokens_are_replaced(region, console, api, logs, held, error_lines):
    api.services.tokens["grafana"] = "fresh-token"
    if held == "expiring":
        held = console.issue_token("access", EMAIL, lifetime=29)
    assert region.get_addon_session_token(key="grafana", token=held) == "fresh-token"
    assert logs.messages("ERROR") == [PARSE_ERROR] * error_lines
    assert REUSE_OTHER not in logs.messages("DEBUG")
    assert not any(held and held in text for text in logs.texts())


# ---------------------------------------------------------------- model tokens


def test_model_token(region, hosting, model_host, console, access_calls, sleeps, logs):
    token = region.get_model_api_session_token(model_api(model_host), for_upload=True)
    assert not any(token in text for text in logs.texts())
    assert token.startswith("model_id-17-")
    assert console.last("GET", MODEL_AUTH).form_dict == {"model_id": "17", "upload": "True"}
    meta = model_host.of_kind("meta")
    assert len(meta) == 1 and meta[0].headers["authorization"].startswith("Bearer ")
    assert access_calls == [1] and sleeps.calls == []


@pytest.mark.parametrize("retry, attempts", [(3, 4), (0, 1)])
def test_a_refusing_console_is_asked_retry_plus_one_times(region, hosting, model_host, console, access_calls, sleeps,
                                                          retry, attempts):
    console.inject("GET", MODEL_AUTH, 403, {"msg": "No access"}, times=None)
    with pytest.raises(ConnectionError) as e:
        region.get_model_api_session_token(model_api(model_host), retry=retry)
    assert str(e.value).startswith("Could not get model api session token.\nCould not get model auth token")
    assert len(model_host.of_kind("meta")) == attempts and len(access_calls) == attempts
    assert token_requests(console, MODEL_AUTH) == attempts
    assert sleeps.calls == [1] * (attempts - 1)


def test_a_refusal_then_a_token(region, hosting, model_host, console, sleeps, logs):
    console.inject("GET", MODEL_AUTH, 500, {"msg": "busy"})
    assert region.get_model_api_session_token(model_api(model_host)).startswith("model_id-17-")
    assert sleeps.calls == [1]


def test_no_model_id_from_the_host(region, hosting, model_host, console, sleeps):
    del model_host.meta_headers["x-kvt-model-id"]
    with pytest.raises(ValueError) as e:
        region.get_model_api_session_token(model_api(model_host))
    assert str(e.value) == ("Could not locate model id to get API session token using API URL "
                            f"'{model_api(model_host)}'.")
    assert len(model_host.of_kind("meta")) == 4 and token_requests(console, MODEL_AUTH) == 0


def test_model_token_needs_a_refresh_token(region, model_host, console):
    region.refresh_token = ""
    with pytest.raises(AssertionError, match="^Could not get refresh token$"):
        region.get_model_api_session_token(model_api(model_host))
    assert console.requests == [] and model_host.requests == []


# ---------------------------------------------------------------- app tokens


def test_app_token_by_id_skips_the_host(region, hosting, app_host, console, logs):
    token = region.get_app_api_session_token(api_url=f"{app_host.url}/apps/my-app/", app_id=5)
    assert token.startswith("app_id-5-") and app_host.requests == []
    assert logs.messages("WARNING") == []


def test_app_id_from_the_metadata_is_kept_for_the_retry(region, hosting, app_host, console, logs, sleeps):
    app_host.app_meta = {"app_id": "42"}
    console.inject("GET", APP_AUTH, 500, {"msg": "busy"})
    api_url = f"{app_host.url}/apps/my-app/v1/"  # lacks /api/
    token = region.get_app_api_session_token(api_url=api_url, for_upload=True)
    assert token.startswith("app_id-42-")
    assert len(app_host.of_kind("meta")) == 1 and sleeps.calls == [1]
    assert [r.form_dict for r in console.requests if r.path == APP_AUTH] == [{"app_id": "42", "upload": "True"}] * 2
    assert logs.messages("WARNING") == [f"Getting a token might fail since api_url: {api_url} is missing /api/  "
                                        "Please use the url of api and not just the app."]


@pytest.mark.parametrize("meta, error, text", [
    (None, AssertionError, "app meta is none"),
    ({"name": "x"}, AssertionError, "Could not get app_id part of app meta"),
])
def test_unusable_app_metadata(region, app_host, sleeps, meta, error, text):
    app_host.meta_body = b"null" if meta is None else None
    app_host.app_meta = meta
    with pytest.raises(error, match=f"^{text}$"):
        region.get_app_api_session_token(api_url=f"{app_host.url}/apps/a/api/v1/", retry=1)
    assert len(app_host.of_kind("meta")) == 2 and sleeps.calls == [1]


def test_app_metadata_refused(region, app_host, sleeps):
    app_host.script("meta", 404, 404)
    api_url = f"{app_host.url}/apps/a/api/v1/"
    with pytest.raises(ConnectionError) as e:
        region.get_app_api_session_token(api_url=api_url, retry=1)
    assert str(e.value).startswith(f"Could not locate app metadata for '{api_url}' ")


def test_app_token_arguments(region, console, sleeps):
    with pytest.raises(AssertionError, match="^One of app_id or api_url must be provided$"):
        region.get_app_api_session_token()
    with pytest.raises(AssertionError, match="^Could not locate app_id$"):
        region.get_app_api_session_token(api_url="")
    assert sleeps.calls == [1, 1, 1] and console.requests == []
    for kwargs, param in [({"app_id": "5"}, "app_id"), ({"app_id": True}, "app_id"), ({"api_url": 1}, "api_url"),
                          ({"app_id": 5, "token": b"t"}, "token")]:
        with pytest.raises(TypeError, match=param):
            region.get_app_api_session_token(**kwargs)


# ---------------------------------------------------------------- add-on tokens


def test_add_on_key_given_wins(region, api, console, logs):
    from korvantacore.cluster_types import AddOn, WorkflowService

    api.services.tokens["grafana"] = "g-token"
    other = AddOn(external_service=WorkflowService(key="other", name="o"))
    assert region.get_addon_session_token(url="https://x.example.com", key="grafana", addon=other) == "g-token"
    assert console.last("GET", ADD_ON_AUTH).form_dict == {"ext_svc_key": "grafana"}
    assert not any("Add-on key" in m for m in logs.messages())


def test_add_on_key_of_an_add_on(region, api, logs):
    from korvantacore.cluster_types import AddOn, WorkflowService

    api.services.tokens["airflow"] = "a-token"
    add_on = AddOn(external_service=WorkflowService(key="airflow", name="Airflow"))
    assert region.get_addon_session_token(url="https://x.example.com", addon=add_on) == "a-token"
    assert "Add-on key 'airflow' will be used, defined in addon instance." in logs.messages("DEBUG")

    keyless = AddOn(external_service=None)
    with pytest.raises(ValueError, match="^One of url, key or addon must be provided.$"):
        region.get_addon_session_token(addon=keyless)
    assert "Add-on key 'None' will be used, defined in addon instance." in logs.messages("DEBUG")


def test_add_on_key_from_the_url(region, api, console, logs):
    api.services.tokens["my-addon"] = "m-token"
    assert region.get_addon_session_token(url="https://user@My-Addon.Sub.Example.COM:8443/x") == "m-token"
    assert "Add-on key 'my-addon' is extracted from Add-on URL." in logs.messages("DEBUG")

    with pytest.raises(ValueError) as e:
        region.get_addon_session_token(url="my-addon.example.com/x")
    assert str(e.value) == ("Could not parse url='my-addon.example.com/x' Please use "
                            "url='http(s)://add-on-key.example.com/..' format.")
    with pytest.raises(ValueError, match="^One of url, key or addon must be provided.$"):
        region.get_addon_session_token()
    assert console.count("GET", ADD_ON_AUTH) == 1


def test_add_on_token_refused(region, console, sleeps):
    with pytest.raises(SystemError) as e:
        region.get_addon_session_token(key="nope")
    assert str(e.value).startswith("Could not get session token for Add-on with key 'nope'. Could not get add-on token.")
    assert console.count("GET", ADD_ON_AUTH) == 1 and sleeps.calls == []
