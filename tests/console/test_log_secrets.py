"""No log record of a console operation holds a token, a password or a form carrying one."""

import pytest

EMAIL = "ann@example.com"
PASSWORD = "S3cret-pass!"
NEW_PASSWORD = "N3w-secret-pass"
PROXY_PASSWORD = "p4ss-word"
WORKSPACE_PASSWORD = "ws-secret-77"
PARAM_SECRET = "maps-key-0000"
API = "/console/api/"



def launch(client):
    from korvantacore.fleet_model import AdditionalParams, CloudInstanceConfig

    types, _ = client.list_instance_types()
    templates, _ = client.list_instance_templates()
    config = CloudInstanceConfig(instance_template=templates[0])
    config.name = "w"
    return client.launch_node(types[0], config, additional_params=AdditionalParams({"maps_key": PARAM_SECRET}))


def sign_in_refused(client, console):
    console.inject("POST", "/authx/accounts/login/", 403, "<h1>Forbidden</h1>")
    return client.get_console_browser_session_cookies()


def push(client, tmp_path):
    f = tmp_path / "secret.txt"
    f.write_text(PASSWORD)
    return client.push_files_to_git("repo", "dags", [str(f)])


OPERATIONS = {
    "launch through an authenticating proxy": lambda c, con, tmp, proxy: launch(c),
    "change password": lambda c, con, tmp, proxy: c.change_password(PASSWORD, NEW_PASSWORD),
    "change password refused": lambda c, con, tmp, proxy: c.change_password(NEW_PASSWORD, PASSWORD),
    "reset password": lambda c, con, tmp, proxy: c.reset_password(EMAIL, "000000", NEW_PASSWORD),
    "groups refused": lambda c, con, tmp, proxy: (con.inject("GET", API + "auth/groups/", 401, {}), c.get_groups()),
    "workspace credentials": lambda c, con, tmp, proxy: c.get_workspace_credentials("w-1"),
    "browser session": lambda c, con, tmp, proxy: c.get_console_browser_session_cookies(),
    "browser session refused": lambda c, con, tmp, proxy: sign_in_refused(c, con),
    "git push": lambda c, con, tmp, proxy: push(c, tmp),
    "worker counter": lambda c, con, tmp, proxy: c.get_new_worker_counter(),
    "listing and termination": lambda c, con, tmp, proxy: (c.get_fleet_nodes(), c.terminate_node("nope", "x")),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_operation_logs_no_secret(name, console, api, client_for, logs, tmp_path, proxy, network_settings):
    api.workspace_credentials["w-1"] = {"username": "u", "password": WORKSPACE_PASSWORD}
    network_settings.network__proxy_host = "127.0.0.1"
    network_settings.network__proxy_port = str(proxy.port)
    network_settings.network__proxy_user = "pxuser"
    network_settings.network__proxy_pwd = PROXY_PASSWORD
    token = console.issue_token("access", EMAIL)
    client = client_for(console.url, access_token=token)
    try:
        OPERATIONS[name](client, console, tmp_path, proxy)
    except Exception:
        pass
    secrets = [token, PASSWORD, NEW_PASSWORD, PROXY_PASSWORD, WORKSPACE_PASSWORD, PARAM_SECRET]
    secrets += [r.form_dict["additional_params"] for r in console.requests if "additional_params" in r.form_dict]
    texts = logs.texts()
    assert texts, "the operation logged nothing to check"
    leaked = [(s, t) for s in secrets for t in texts if s in t]
    assert leaked == []


def test_launch_log_line_shows_proxy_without_credentials(client, proxy, network_settings, logs):
    network_settings.network__proxy_host = "127.0.0.1"
    network_settings.network__proxy_port = str(proxy.port)
    network_settings.network__proxy_user = "pxuser"
    network_settings.network__proxy_pwd = PROXY_PASSWORD
    node, result = launch(client)
    assert result.success
    line = [m for m in logs.messages("DEBUG") if m.startswith("Starting new worker using ")][0]
    assert f"'http://127.0.0.1:{proxy.port}'" in line and "pxuser" not in line
    assert "'additional_params': '***'" in line and line.endswith(" verify: True")


@pytest.mark.parametrize("refresh_token", ["rt-not-valid-9f8e"])
def test_refused_refresh_token_is_not_logged(console, api, logs, refresh_token):
    from korvantacore.plane_rest import K8sConsoleClientFactory

    client = K8sConsoleClientFactory.create(console.url, refresh_token=refresh_token, email=EMAIL)
    assert 10000 <= client.get_new_worker_counter() <= 100000
    assert not [t for t in logs.texts() if refresh_token in t]
