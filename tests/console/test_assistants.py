"""AI assistant configurations: the listing with hidden tokens and one configuration by key."""
import copy
import json

import pytest
import requests

API = "/console/api/"
ASSISTANTS = API + "ml/ai-assistants/"

CONFIGS = [
    {"key": "text", "custom_token": "tok-1", "model": "m"},
    {"key": "empty", "custom_token": ""},
    {"key": "null", "custom_token": None},
    {"key": "false", "custom_token": False},
    {"key": "nested", "settings": {"custom_token": "tok-2"}},
    {"key": "absent", "model": "m"},
    {"key": "number", "custom_token": 7},
    {"key": "list", "custom_token": []},
]
HIDDEN = ["removed", "", None, False, None, None, "removed", []]


@pytest.fixture
def services(api):
    for config in copy.deepcopy(CONFIGS):
        api.services.add_assistant(**config)
    return api.services


def test_tokens_kept_by_default(client, services):
    configs, result = client.get_ai_assistants()
    assert result.success and configs == CONFIGS


def test_tokens_hidden_on_request(client, services):
    configs, result = client.get_ai_assistants(include_custom_tokens=False)
    assert result.success
    assert [c["key"] for c in configs] == [c["key"] for c in CONFIGS]
    assert [c.get("custom_token") for c in configs] == HIDDEN
    assert configs[4]["settings"] == {"custom_token": "tok-2"}
    assert configs[0] == {"key": "text", "custom_token": "removed", "model": "m"}
    assert "custom_token" not in configs[5]


@pytest.mark.parametrize("flag", [True, False])
@pytest.mark.parametrize("body", [[], {}, ""])
def test_empty_replies_pass_through(client, console, flag, body):
    console.inject("GET", ASSISTANTS, 200, body if body != "" else '""', content_type="application/json")
    value, result = client.get_ai_assistants(flag)
    assert value == body and type(value) is type(body) and result.success


def test_non_array_only_refused_when_hiding(client, console):
    console.inject("GET", ASSISTANTS, 200, {"key": "a", "custom_token": "t"}, times=2)
    assert client.get_ai_assistants()[0] == {"key": "a", "custom_token": "t"}
    with pytest.raises(TypeError):
        client.get_ai_assistants(False)
    for body in (["a"], None, 0):
        console.inject("GET", ASSISTANTS, 200, json.dumps(body), content_type="application/json")
        with pytest.raises(TypeError):
            client.get_ai_assistants(False)


def test_config_by_key_keeps_its_token(client, services, console):
    config, result = client.get_ai_assistant_config("text")
    assert result.success and config == CONFIGS[0]


def test_unknown_key_names_it(client, services, logs):
    config, result = client.get_ai_assistant_config("nope")
    assert config is None and result.msg == "Could not get AI Assistant with key nope"
    assert result.error_code == "UNKNOWN"
    assert [m for m in logs.messages("ERROR") if m.startswith("API returned an error.")]


def test_key_is_one_path_segment(client, console):
    client.get_ai_assistant_config("../secret/delete")
    assert console.requests[-1].path == ASSISTANTS + "..%2Fsecret%2Fdelete/"
    with pytest.raises(ValueError):
        client.get_ai_assistant_config("..")
    with pytest.raises(TypeError, match="key"):
        client.get_ai_assistant_config(None)
    assert len(console.requests) == 1


@pytest.mark.parametrize("call, path", [
    (lambda c: c.get_ai_assistants(), ASSISTANTS),
    (lambda c: c.get_ai_assistant_config("text"), ASSISTANTS + "text/"),
])
def test_unauthorised(client, services, console, call, path):
    console.inject("GET", path, 401, {"msg": "Not authenticated"})
    value, result = call(client)
    assert value is None and result.error_code == "UNAUTHORIZED_OPERATION"
    assert result.msg.endswith("\nNot authenticated")


@pytest.mark.parametrize("call, path", [
    (lambda c: c.get_ai_assistants(), ASSISTANTS),
    (lambda c: c.get_ai_assistant_config("text"), ASSISTANTS + "text/"),
])
def test_quick_time_out(client, services, console, call, path):
    # Only the quick class is shrunk: a reply within the normal class's wait
    # must still time out.
    client.QUICK_APIS_TIMEOUT = 0.2
    console.inject("GET", path, 200, [], delay=2.0)
    with pytest.raises(requests.exceptions.ReadTimeout):
        call(client)
