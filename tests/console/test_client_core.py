"""The console client's layout, addresses, Bearer header, per-request settings and factory."""
import warnings

import pytest
import requests

EMAIL = "ann@example.com"
PASSWORD = "S3cret-pass!"

GROUPS = "/console/api/auth/groups/"

CLIENT_OPERATIONS = [
    "__init__", "_get_auth_header", "get_full_url", "_get_console_api_url", "get_fleet_nodes", "launch_node",
    "terminate_node", "get_cluster_definition", "change_password", "get_groups", "reset_password",
    "list_instance_types", "list_instance_templates", "get_new_worker_counter", "get_workspace_credentials",
    "recreate_model_deployment", "create_connection", "update_connection", "get_connections",
    "get_connection_by_uuid", "delete_connection", "create_or_update_secret", "get_secret", "delete_secret",
    "get_ai_assistants", "get_ai_assistant_config", "get_model_prefix", "get_app_prefix", "get_model_prefixes",
    "get_app_prefixes", "get_model_by_prefix_and_name", "get_app_by_prefix_and_name", "delete_app",
    "delete_app_version", "prepare_app_db", "remove_app_db", "get_models", "get_apps", "get_model_deployments",
    "get_app_deployment_settings", "create_model", "get_or_create_app", "create_model_meta_version",
    "create_app_meta_version", "get_model_token", "get_model_by_id", "publish_model_meta_version",
    "publish_app_meta_version", "get_app_token", "get_workflow_service_by_key", "get_experiment_service",
    "get_workflow_services", "get_experiment_services", "get_observability_services", "get_external_services",
    "get_external_service_token", "get_external_service_deployment_meta", "push_files_to_git",
    "get_console_browser_session_cookies",
]

CONVERTER_OPERATIONS = [
    ("convert_pod_dict_to_fleet_node", "instance"), ("convert_pod_state_to_node_state", "static"),
    ("convert_worker_node_type_dict_to_instance_type", "static"),
    ("convert_worker_node_template_dict_to_instance_template", "static"),
    ("convert_conn_dict_to_saved_connection", "static"), ("_get_conn_conf_class", "static"),
    ("get_response_err_details", "static"), ("get_exception_op_result", "instance"),
    ("convert_model_prefix_dict_to_model_prefix", "static"), ("convert_app_prefix_dict_to_app_prefix", "static"),
    ("convert_model_dict_to_model_meta", "instance"), ("convert_app_dict_to_app_meta", "instance"),
    ("convert_app_version_dict_to_app_version", "instance"),
    ("convert_model_version_dict_to_model_version", "instance"),
    ("convert_model_deployment_dict_to_model_deployment", "static"),
    ("convert_app_deployment_setting_dict_to_app_deployment_setting", "static"),
    ("convert_ext_svc_dict_to_external_svc", "instance"),
]


def test_module_layout():
    import korvantacore.plane_rest as pr

    client_cls, converter_cls = pr.K8sConsoleClient, pr.K8sResponseConverter
    for cls in (client_cls, converter_cls, pr.K8sConsoleClientFactory):
        assert cls.__bases__ == (object,) and cls.__module__ == "korvantacore.plane_rest"
    names = list(vars(client_cls))
    assert names[names.index("logger"):names.index("logger") + 4] == [
        "logger", "QUICK_APIS_TIMEOUT", "NORMAL_APIS_TIMEOUT", "SLOW_APIS_TIMEOUT"]
    assert [client_cls.QUICK_APIS_TIMEOUT, client_cls.NORMAL_APIS_TIMEOUT, client_cls.SLOW_APIS_TIMEOUT] == [5, 10, 300]
    assert all(type(getattr(client_cls, n)) is int for n in ("QUICK_APIS_TIMEOUT", "NORMAL_APIS_TIMEOUT"))
    assert client_cls.logger.name == converter_cls.logger.name == "korvanta.core"
    assert [n for n in names if callable(getattr(client_cls, n)) and n != "logger"] == CLIENT_OPERATIONS
    kinds = [(n, "static" if isinstance(v, staticmethod) else "instance")
             for n, v in vars(converter_cls).items() if n != "logger" and not n.startswith("__")]
    assert kinds == CONVERTER_OPERATIONS
    assert [n for n in vars(pr.K8sConsoleClientFactory) if not n.startswith("__")] == [
        "create", "create_with_region", "create_default"]


def test_operations_refuse_unknown_keywords(client):
    with pytest.raises(TypeError):
        client.get_or_create_app("app", "pk", "ds", colour="red")


def test_constructor_builds_token_manager_and_converter(client_for, logs):
    from korvantacore.plane_rest import K8sResponseConverter

    client = client_for("https://console.example.com/", access_token=None, password="pw")
    tm = client.k8s_token_manager
    assert (tm.host_url, tm.email, tm.password, tm.refresh_token, tm.one_time_password) == (
        "https://console.example.com", EMAIL, "pw", None, None)
    assert type(client.response_converter) is K8sResponseConverter
    assert list(vars(client)) == ["region", "k8s_token_manager", "response_converter"]
    assert "Creating Control Plane (console) client." in logs.messages("DEBUG")


def test_constructor_refuses_what_is_not_a_region():
    from korvantacore.plane_rest import K8sConsoleClient

    with pytest.raises(AssertionError):
        K8sConsoleClient({"host_url": "http://x"})


@pytest.mark.parametrize("host,part,expected", [
    ("http://h", "authx/accounts/login/", "http://h/authx/accounts/login/"),
    ("http://h", "/x", "http://h/x/"),
    ("http://h", "x", "http://h/x/"),
    ("http://h", "x/", "http://h/x/"),
    ("http://h", "//x", "http://h//x/"),
    ("http://h", "", "http://h//"),
    ("http://h/", "x", "http://h//x/"),
])
def test_full_url(client_for, host, part, expected):
    assert client_for(host).get_full_url(part) == expected


@pytest.mark.parametrize("host,path,expected", [
    ("http://h:8000", "auth/groups/", "http://h:8000/console/api/auth/groups/"),
    ("http://h:8000", "auth/groups", "http://h:8000/console/api/auth/groups"),
    ("https://h/", "auth/groups/", "https://h//console/api/auth/groups/"),
])
def test_console_api_url(client_for, host, path, expected):
    assert client_for(host)._get_console_api_url(path) == expected


@pytest.mark.parametrize("op,arg", [("get_full_url", "url_part"), ("_get_console_api_url", "api_name")])
@pytest.mark.parametrize("value", [None, b"x", type("S", (str,), {})("x")])
def test_address_rules_refuse_other_than_text(client_for, op, arg, value):
    with pytest.raises(TypeError, match=arg):
        getattr(client_for("http://h"), op)(value)


def test_one_bearer_header_per_request(client, console, token):
    client.get_groups()
    client.get_groups()
    for req in console.calls("GET", GROUPS):
        auth = [(k, v) for k, v in req.headers.items() if k.lower() == "authorization"]
        assert auth == [("Authorization", f"Bearer {token}")]
    assert client._get_auth_header() == {"Authorization": f"Bearer {token}"}


def test_empty_token_sends_nothing(client, console, logs, monkeypatch):
    monkeypatch.setattr(client.k8s_token_manager, "get_access_token", lambda *a: "")
    with pytest.raises(AssertionError, match="No access token obtained"):
        client.list_instance_types()
    assert console.requests == []
    errors = [r for r in logs.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["Could not get access token"] and errors[0].exc_info


def test_token_manager_failure_is_logged_and_passed_on(console, api, client_for, logs):
    from korvantacore.toolbox import UnauthorizedError

    client = client_for(console.url, password=None)  # neither token nor password
    with pytest.raises(UnauthorizedError):
        client.terminate_node("wn-1")
    assert console.count("DELETE", "/console/api/workernode/workernode/wn-1/") == 0
    assert "Could not get access token" in logs.messages("ERROR")


def test_clients_of_one_identity_share_the_cached_token(console, api, token):
    from korvantacore.plane_rest import K8sConsoleClientFactory

    K8sConsoleClientFactory.create(host_url=console.url, email=EMAIL, access_token=token)
    second = K8sConsoleClientFactory.create(host_url=console.url, email=EMAIL)
    assert second.get_groups() == ["data-science", "admins"]
    assert console.last("GET", GROUPS).header("Authorization") == f"Bearer {token}"


def test_token_renewed_with_password(console, api, client_for):
    client = client_for(console.url)  # e-mail and password, no token yet
    assert client.get_groups() == ["data-science", "admins"]
    assert console.count("POST", "/console/api/auth/") == 1


def test_verification_read_for_each_request(tls_console, network_settings, client_for):
    from fakes.console_api import ConsoleAPI

    api = ConsoleAPI(tls_console)
    api.add_user(EMAIL, PASSWORD)
    client = client_for(tls_console.url, access_token=tls_console.issue_token("access", EMAIL))
    with pytest.raises(requests.exceptions.SSLError):
        client.list_instance_types()
    network_settings.network__bypass_ssl_verification = True
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        types, result = client.list_instance_types()
    assert result.success and len(types) == 2
    network_settings.network__bypass_ssl_verification = False
    with pytest.raises(requests.exceptions.SSLError):
        client.list_instance_types()


def test_proxies_read_for_each_request(client, console, proxy, network_settings, logs):
    path = "/console/api/workernode/workernodetype/"
    client.list_instance_types()
    assert console.last("GET", path).header("Via") is None

    network_settings.network__proxy_host = "127.0.0.1"
    network_settings.network__proxy_port = str(proxy.port)
    network_settings.network__proxy_user = "pxuser"
    network_settings.network__proxy_pwd = "p4ss-word"
    types, result = client.list_instance_types()
    assert result.success and len(types) == 2
    assert "tinyproxy" in console.last("GET", path).header("Via")

    network_settings.network__proxy_pwd = "wrong-password"
    types, result = client.list_instance_types()
    assert types == [] and not result.success  # the proxy refuses (407) and the reply is converted

    network_settings.network__proxy_host = ""
    client.list_instance_types()
    assert console.last("GET", path).header("Via") is None
    assert len(console.calls("GET", path)) == 3  # the refused request never reached the console


def test_factory_create(console):
    from korvantacore.plane_rest import K8sConsoleClient, K8sConsoleClientFactory

    client = K8sConsoleClientFactory.create("https://c.example.com", refresh_token="rt", email="e@x.org")
    assert type(client) is K8sConsoleClient
    config = client.region.k8s_config
    assert (config.host_url, config.refresh_token, config.email, config.access_token) == (
        "https://c.example.com", "rt", "e@x.org", None)
    assert config.password_in_plain_text is None
    bare = K8sConsoleClientFactory.create(console.url)
    assert (bare.k8s_token_manager.refresh_token, bare.k8s_token_manager.email) == (None, None)


@pytest.mark.parametrize("kwargs,name", [
    ({"host_url": None}, "host_url"),
    ({"host_url": "http://h", "refresh_token": 1}, "refresh_token"),
    ({"host_url": "http://h", "email": b"e"}, "email"),
    ({"host_url": "http://h", "access_token": ["t"]}, "access_token"),
])
def test_factory_create_refuses_wrong_kinds(kwargs, name):
    from korvantacore.plane_rest import K8sConsoleClientFactory

    with pytest.raises(TypeError, match=name):
        K8sConsoleClientFactory.create(**kwargs)


def test_factory_with_region(client_for):
    from korvantacore.plane_rest import K8sConsoleClientFactory

    region = client_for("http://h").region
    assert K8sConsoleClientFactory.create_with_region(region).region is region
    with pytest.raises(AssertionError):
        K8sConsoleClientFactory.create_with_region(None)


@pytest.fixture
def pod_runtime(monkeypatch):
    from korvantacore.base_runtime import base_runtime_glbl as rt

    def set_up(on_k8s=True, hosts=("console.example.com",), refresh_token="rt-1", email="pod@example.com"):
        monkeypatch.setattr(rt, "is_k8s", on_k8s)
        monkeypatch.setattr(rt, "k8s_host_list", list(hosts))
        monkeypatch.setattr(rt, "refresh_token", refresh_token)
        if email is None:
            monkeypatch.delenv("KVT_USER_EMAIL", raising=False)
        else:
            monkeypatch.setenv("KVT_USER_EMAIL", email)
        monkeypatch.setenv("KVT_NAMESPACE", "team-a")

    return set_up


@pytest.mark.parametrize("hosts,expected", [
    (["console.example.com", "other"], "https://console.example.com"),
    (["localhost.kvt.dev"], "http://kvt-svc-console.team-a.svc.cluster.local:8000"),
])
def test_factory_default(pod_runtime, hosts, expected):
    from korvantacore.plane_rest import K8sConsoleClientFactory

    pod_runtime(hosts=hosts)
    config = K8sConsoleClientFactory.create_default().region.k8s_config
    assert (config.host_url, config.refresh_token, config.email, config.access_token) == (
        expected, "rt-1", "pod@example.com", None)


@pytest.mark.parametrize("setup,error,text", [
    ({"on_k8s": False}, AssertionError, ""),  # the address is checked before the token
    ({"refresh_token": None, "email": None}, SystemError, "Couldn't get refresh_token."),
    ({"email": None}, AssertionError, "No user_email found"),
])
def test_factory_default_failures(pod_runtime, setup, error, text):
    from korvantacore.plane_rest import K8sConsoleClientFactory

    pod_runtime(**setup)
    with pytest.raises(error) as caught:
        K8sConsoleClientFactory.create_default()
    assert text in str(caught.value)
