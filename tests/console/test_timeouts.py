"""Each time-out class against a console that holds its reply back.

Only the class under test is shrunk (on the client instance, which the
operations read it through); the fake console's reply comes later than that
but well before any other class would give up.
"""
import pytest
import requests

API = "/console/api/"
HELD = 3.0  # seconds the fake console holds the reply back


def test_quick_class(client, console):
    client.QUICK_APIS_TIMEOUT = 0.2
    console.inject("GET", API + "central/clusterdefinition/", 200, {"NAME": "x"}, delay=HELD)
    definition, result = client.get_cluster_definition()
    assert definition is None and result.details.startswith("ReadTimeout occurred: ")


def test_normal_class(client, api, console):
    client.NORMAL_APIS_TIMEOUT = 0.2
    console.inject("DELETE", API + "workernode/workernode/wn-1/", 204, None, delay=HELD)
    with pytest.raises(requests.exceptions.ReadTimeout):
        client.terminate_node("wn-1")


def test_slow_class(client, api, console):
    from korvantacore.fleet_model import CloudInstanceConfig, CloudInstanceTypeDef, InstanceTemplate

    client.SLOW_APIS_TIMEOUT = 0.2
    console.inject("POST", API + "workernode/workernode/", 201, {}, delay=HELD)
    config = CloudInstanceConfig(instance_template=InstanceTemplate("img:1", client.region))
    config.name = "w"
    type_def = CloudInstanceTypeDef("k8s", "small", 0.0, 2, 4, 0, None, None, [], [], 0.0)
    with pytest.raises(requests.exceptions.ReadTimeout):
        client.launch_node(type_def, config)


def test_git_push_time_out(client, console, monkeypatch):
    from korvantacore.base_terms import CoreDef

    monkeypatch.setattr(CoreDef, "GIT_PUSH_TIME_OUT_SECONDS", 0.2)
    console.inject("POST", API + "git/push/", 200, {}, delay=HELD)
    with pytest.raises(requests.exceptions.ReadTimeout):
        client.push_files_to_git("repo", "dags", [])


def test_browser_session_uses_the_normal_class(console, api, client_for, logs):
    client = client_for(console.url)
    client.NORMAL_APIS_TIMEOUT = 0.2
    console.inject("GET", "/authx/accounts/login/", 200, "<html></html>", delay=HELD)
    assert client.get_console_browser_session_cookies() is None
    assert "Could not generate session cookie for service" in logs.messages("ERROR")


def test_change_password_fixed_time_out(client, console):
    # Three seconds, a fixed value of its own (the one wait that cannot be
    # shrunk); a reply after four seconds would pass every class but that one.
    console.inject("POST", API + "auth/change/", 200, "changed", delay=4.0)
    result = client.change_password("old", "new")
    assert (result.status, result.msg) == ("error", "Could not change password")
    assert result.details.startswith("ReadTimeout occurred: ")
