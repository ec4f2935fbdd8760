"""Assistant addresses, tokens and model lists."""
import pytest
import requests

from assistant_support import ConsoleClient, Region, make_token
from fakes.llm_api import Reply

NEEDS_CONSOLE = "If a custom API is not used, region or console_client must be provided."
UNKNOWN = "Unknown AI Assistant configuration. Not a Korvanta AI Model, App or Custom API?"


@pytest.fixture
def h(lt):
    return lt.AIAssistantHelper


@pytest.fixture
def client():
    return ConsoleClient("https://region.example.com")


@pytest.mark.parametrize("config, endpoint, expected", [
    ({"custom_api": "https://x.ai/v1"}, "chat", "https://x.ai/v1/chat/completions"),
    ({"custom_api": "https://x.ai/v1/"}, "models", "https://x.ai/v1/models"),
    ({"custom_api": "https://x.ai/v1"}, "base", "https://x.ai/v1"),
    ({"custom_api": "https://x.ai/chat/completions"}, "chat", "https://x.ai/chat/completions/"),
    ({"custom_api": "https://x.ai/v1", "api_interface": "LangChain"}, "models", "https://x.ai/v1"),
    ({"custom_api": "https://x.ai/v1"}, "completions", "https://x.ai/v1/"),
    ({"api_suffix": "/model/12"}, "chat", "https://region.example.com/model/12/chat/completions"),
    ({"api_suffix": "model/12/", "custom_api": ""}, "base", "https://region.example.com/model/12/"),
])
def test_endpoint_table(h, client, logs, config, endpoint, expected):
    assert h.get_api_endpoint(config, console_client=client, endpoint=endpoint) == expected
    unknown = ["Unknown endpoint 'completions' for AIAssistantHelper.get_api_endpoint()"]
    assert logs.messages("ERROR") == (unknown if endpoint == "completions" else [])


def test_endpoint_needs_console_or_suffix(h, client):
    other = ConsoleClient("https://other.example.com")
    expected = "https://region.example.com/m/chat/completions"
    assert h.get_api_endpoint({"api_suffix": "m"}, Region(client), other) == expected
    with pytest.raises(AssertionError, match=NEEDS_CONSOLE):
        h.get_api_endpoint({"api_suffix": "m"})
    with pytest.raises(AssertionError, match="No custom_api or api_suffix located in AI assistant configuration"):
        h.get_api_endpoint({}, console_client=client)
    with pytest.raises(TypeError, match="assistant_config"):
        h.get_api_endpoint(None)


def test_held_token_reused_while_valid(h, client, logs):
    valid, short = make_token(3600), make_token(10)
    config = {"custom_token": "custom", "model_api": 3}
    assert h.get_api_token(config, console_client=client, token=valid) == valid
    assert h.get_api_token(config, console_client=client, token=short) == "custom"
    assert h.get_api_token(config, console_client=client, token="not-a-jwt") == "custom"
    assert client.calls == []
    errors = logs.messages("ERROR")
    assert len(errors) == 1 and "not-a-jwt" not in errors[0]
    assert not any(valid in m or short in m for m in logs.messages())


@pytest.mark.parametrize("config, call", [
    ({"model_api": "12"}, ("model", 12, False)), ({"model_api": 0}, ("model", 0, False)),
    ({"model_api": 5, "app_api": 7}, ("model", 5, False)), ({"app_api": " 7 "}, ("app", 7, False)),
])
def test_console_tokens(h, client, config, call):
    client.model_tokens = {12: "m12", 0: "m0", 5: "m5"}
    client.app_tokens = {7: "a7"}
    assert h.get_api_token(config, Region(client)) == {"model": "m", "app": "a"}[call[0]] + str(call[1])
    assert client.calls == [call]


def test_console_token_refusals(h, client):
    with pytest.raises(ConnectionError) as e:
        h.get_api_token({"model_api": 5, "app_api": 7}, console_client=client)
    assert str(e.value) == "Could not get model API token for model id 5. Could not get model auth token"
    assert [c[0] for c in client.calls] == ["model"]
    with pytest.raises(ConnectionError, match=r"^Could not get App API token for app id 7\. Could not get app auth"):
        h.get_api_token({"app_api": 7}, console_client=client)
    with pytest.raises(ValueError):
        h.get_api_token({"model_api": ""}, console_client=client)
    for app in (0, "", None):
        with pytest.raises(AssertionError, match=UNKNOWN.replace("?", r"\?")):
            h.get_api_token({"app_api": app}, console_client=client)
    with pytest.raises(AssertionError, match=NEEDS_CONSOLE):
        h.get_api_token({"model_api": 1})
    with pytest.raises(TypeError):
        h.get_api_token({"custom_token": 5})


def test_get_models(h, llm_api, logs):
    llm_api.tokens = {"key"}
    config = {"custom_api": llm_api.url, "custom_token": "key"}
    assert h.get_models(config) == ["gpt-4o", "llama-3"]
    req = llm_api.requests[-1]
    assert (req.method, req.path, req.header("Authorization")) == ("GET", "/v1/models", "Bearer key")
    assert logs.messages("DEBUG")[-1] == f"Found models in '{llm_api.url}models': ['gpt-4o', 'llama-3']"


@pytest.mark.parametrize("reply, models, errors", [
    ({"object": "list"}, [], 1), ({"data": []}, [], 1), ({"data": [{"x": 1}, {"id": ""}]}, [], 2),
    ({"data": [{"id": "a"}, {"id": "a"}]}, ["a", "a"], 0),
])
def test_model_list_replies(h, llm_api, logs, reply, models, errors):
    llm_api.script(Reply(200, reply))
    assert h.get_models({"custom_api": llm_api.url, "custom_token": "k"}) == models
    assert len(logs.messages("ERROR")) == errors


def test_model_list_refused(h, llm_api, logs):
    llm_api.script(Reply(401, "no"), Reply(200, {"data": [{"id": 3}]}))
    config = {"custom_api": llm_api.url, "custom_token": "k"}
    with pytest.raises(requests.HTTPError):
        h.get_models(config)
    assert logs.messages("DEBUG") == [f"Retrieving models from '{llm_api.url}models'"]
    assert logs.messages("ERROR") == []
    with pytest.raises(TypeError):
        h.get_models(config)


def test_get_models_honours_a_derived_class(h, llm_api):
    class Derived(h):
        @staticmethod
        def get_api_token(assistant_config, region=None, console_client=None, token=None):
            return "derived"

    llm_api.tokens = {"derived"}
    assert Derived.get_models({"custom_api": llm_api.url}) == ["gpt-4o", "llama-3"]


@pytest.fixture
def real_region(console):
    """A Region logged in to the fake console, with its model and app registry."""
    from fakes.console_api import ConsoleAPI
    from korvantacore.site_control import Region

    api = ConsoleAPI(console)
    api.add_user("ann@example.com", "pw")
    return Region(console.url, "ann@example.com", "ann", console.issue_token("refresh", "ann@example.com"),
                  console.issue_token("access", "ann@example.com")), api


@pytest.mark.parametrize("config, kind, form", [({"model_api": "12"}, "model", ("model_id", "12")),
                                                ({"app_api": 7}, "app", ("app_id", "7"))])
def test_console_tokens_of_a_real_region(h, console, real_region, logs, config, kind, form):
    region, api = real_region
    token = h.get_api_token(config, region)
    assert token == api.hosting.tokens[-1]["token"]
    assert api.hosting.tokens[-1]["form"][0] == form
    assert not any(token in text for text in logs.texts())
    path = "/console/api/modelhost/model-auth/" if kind == "model" else "/console/api/apphost/app-auth/"
    console.inject("GET", path, 500, {"msg": "down"})
    prefix = "Could not get model API token for model id 12. " if kind == "model" else \
        "Could not get App API token for app id 7. "
    with pytest.raises(ConnectionError) as e:
        h.get_api_token(config, region)
    assert str(e.value).startswith(prefix)


def test_model_list_waits_the_assistant_time_out(h, llm_api, monkeypatch):
    from fakes.llm_api import Slow

    monkeypatch.setattr(h, "AI_ASSISTANT_API_TIMEOUT", 1)
    llm_api.script(Slow(3))
    with pytest.raises(requests.Timeout):
        h.get_models({"custom_api": llm_api.url, "custom_token": "k"})
