"""Cluster definition, worker launch, numbering, listing, termination, types and templates."""
import base64
import json
import warnings
from datetime import datetime, timedelta, timezone

import pytest

EMAIL = "ann@example.com"
API = "/console/api/"
WORKERS = API + "workernode/workernode/"
COUNTER = API + "workernode/worker-counter/"
CLUSTER = API + "central/clusterdefinition/"



# ---------------------------------------------------------------- cluster definition

@pytest.mark.parametrize("body,name,region_name", [
    ({"NAME": "prod", "REGION_NAME": "eu-1", "OTHER": 1}, "prod", "eu-1"),
    ({}, None, None),
    ({"NAME": "prod"}, "prod", None),
    ({"name": "prod", "region_name": "eu-1"}, None, None),
])
def test_cluster_definition(client, console, body, name, region_name):
    console.inject("GET", CLUSTER, 200, body)
    definition, result = client.get_cluster_definition()
    assert result.success and (result.msg, result.details, result.error_code) == (None, None, None)
    assert (definition.name, definition.region_name) == (name, region_name)


def test_cluster_definition_unauthorised(client, console):
    console.inject("GET", CLUSTER, 401, {"msg": "Token expired"})
    definition, result = client.get_cluster_definition()
    assert definition is None and result.error_code.value == "UNAUTHORIZED_OPERATION"
    assert result.msg == "Could not get control plane cluster metadata.\nToken expired"


@pytest.mark.parametrize("broken", ["not json", "unreachable"])
def test_cluster_definition_guards_itself(client, unreachable_client, console, logs, broken):
    if broken == "not json":
        console.inject("GET", CLUSTER, 200, "<html>maintenance</html>")
        exc_name = "JSONDecodeError"
    else:
        client = unreachable_client
        exc_name = "ConnectionError"
    host = client.region.k8s_config.host_dns
    definition, result = client.get_cluster_definition()
    assert definition is None and result.status == "error"
    assert result.msg == "Could not load Korvanta AI service information for " + host
    assert result.details.startswith(f"{exc_name} occurred: ") and "Traceback" in result.details
    assert (result.error_code, result.user_error) == (None, False)
    record = [r for r in logs.records if r.levelname == "ERROR"][0]
    assert record.getMessage() == "Could not load k8s details for " + host and record.exc_info


# ---------------------------------------------------------------- termination

@pytest.mark.parametrize("reason,sent", [
    (None, "api_requested"),
    ("", "api_requested"),
    ("   ", "   "),
    ("x" * 31, "x" * 30),
    ("y" * 30, "y" * 30),
    ("é" * 31, "é" * 30),
    ("café au lait & co", "café au lait & co"),
])
def test_terminate_stop_reason(client, api, console, reason, sent):
    pod = api.add_pod(EMAIL)
    result = client.terminate_node(pod["instance_id"], reason, "extra", force=True)
    assert result.success
    req = console.last("DELETE", f"{WORKERS}{pod['instance_id']}/")
    assert req.query == {"stop_reason": [sent]} and req.body == b""
    assert api.pods[pod["instance_id"]]["state"] == "TERMINATING"


def test_terminate_unknown_worker(client, api, console):
    api.add_pod("bob@example.com", instance_id="wn-other")
    result = client.terminate_node("wn-other", stop_reason="done")
    assert (result.status, result.msg, result.error_code.value) == (
        "error", "Could not terminate Worker.\nWorker not found", "UNKNOWN")


@pytest.mark.parametrize("instance_id,path", [
    ("a/b?c=1&d#e", "a%2Fb%3Fc%3D1%26d%23e"),
    ("../worker-counter", "..%2Fworker-counter"),
    ("wn 1", "wn%201"),
])
def test_terminate_instance_id_stays_one_path_segment(client, api, console, instance_id, path):
    result = client.terminate_node(instance_id)
    assert [(r.method, r.path) for r in console.requests] == [("DELETE", f"{WORKERS}{path}/")]
    assert result.status == "error" and api.counter == 0


@pytest.mark.parametrize("args,error", [((None,), TypeError), ((1,), TypeError), (("wn-1", 5), TypeError),
                                        ((".",), ValueError), (("..",), ValueError)])
def test_terminate_refuses_wrong_arguments(client, console, args, error):
    with pytest.raises(error):
        client.terminate_node(*args)
    assert console.requests == []


# ---------------------------------------------------------------- launch

@pytest.fixture
def launch_args(client):
    from korvantacore.fleet_model import CloudInstanceConfig

    def make(name=None):
        types, _ = client.list_instance_types()
        templates, _ = client.list_instance_templates()
        config = CloudInstanceConfig(instance_template=templates[0])
        config.name = name
        return types[0], config

    return make


def test_launch_unnamed_worker(client, api, console, launch_args):
    api.counter = 6
    type_def, config = launch_args()
    node, result = client.launch_node(type_def, config)
    assert result.success and config.name == "Worker-7"
    req = console.last("POST", WORKERS)
    assert req.form == [("container_image", "registry.example.com:5000/kvt/worker:2.1"),
                        ("display_name", "Worker-7"), ("worker_node_type", "small"),
                        ("service_type", "cloud_worker")]
    assert node.instance_config is config and node.additional_params is None
    assert (node.name, node.state.name, node.port, node.service_type) == ("Worker-7", "PENDING", 80, "cloud_worker")
    assert node.instance_id in api.pods


def test_launch_fields(client, api, console, launch_args):
    from korvantacore.fleet_model import AdditionalParams

    type_def, config = launch_args(name="mine")
    node, result = client.launch_node(type_def, config, auto_shut_down_minutes=30, service_type="workspace",
                                      network_protocol="http2", additional_params=AdditionalParams())
    assert console.count("GET", COUNTER) == 0
    req = console.last("POST", WORKERS)
    assert req.form_names == ["container_image", "display_name", "worker_node_type", "service_type",
                              "network_protocol", "auto_shut_down_minutes", "additional_params"]
    assert req.form_dict["display_name"] == "mine" and req.form_dict["auto_shut_down_minutes"] == "30"
    assert req.form_dict["additional_params"] == "e30="
    assert result.success and node.additional_params.to_dict() == {}


@pytest.mark.parametrize("minutes,protocol", [(0, ""), (None, None)])
def test_launch_leaves_out_empty_fields(client, console, launch_args, minutes, protocol):
    type_def, config = launch_args(name="w")
    client.launch_node(type_def, config, auto_shut_down_minutes=minutes, network_protocol=protocol)
    assert console.last("POST", WORKERS).form_names == [
        "container_image", "display_name", "worker_node_type", "service_type"]


def test_launch_additional_params_round_trip(client, api, console, launch_args):
    from korvantacore.fleet_model import AdditionalParams

    params = AdditionalParams({"image_pull_policy": "Always", "gpus": [0, 1]})
    type_def, config = launch_args(name="w")
    node, _ = client.launch_node(type_def, config, additional_params=params)
    sent = console.last("POST", WORKERS).form_dict["additional_params"]
    assert json.loads(base64.b64decode(sent, validate=True)) == params.to_dict()
    assert node.additional_params is params


def test_launch_refused_by_console(client, console, launch_args):
    type_def, config = launch_args(name="w")
    type_def.instance_type = "no-such-type"
    node, result = client.launch_node(type_def, config)
    assert node is None and result.msg.startswith("Could not start a new Worker.\nUnknown worker type")


def test_launch_without_template_sends_nothing(client, console, launch_args):
    type_def, config = launch_args(name="w")
    config.instance_template = None
    console.clear()
    with pytest.raises(AssertionError):
        client.launch_node(type_def, config)
    assert console.requests == []


@pytest.mark.parametrize("kwargs", [{"auto_shut_down_minutes": "30"}, {"service_type": None},
                                    {"network_protocol": 1}, {"auto_shut_down_minutes": True}])
def test_launch_refuses_wrong_kinds(client, console, launch_args, kwargs):
    type_def, config = launch_args()
    console.clear()
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        client.launch_node(type_def, config, **kwargs)
    assert console.requests == [] and config.name is None


def test_launch_over_tls_gives_port_443(tls_console, network_settings, client_for):
    from fakes.console_api import ConsoleAPI
    from korvantacore.fleet_model import CloudInstanceConfig, InstanceTemplate

    api = ConsoleAPI(tls_console)
    api.add_user(EMAIL, "pw")
    network_settings.network__bypass_ssl_verification = True
    client = client_for(tls_console.url, access_token=tls_console.issue_token("access", EMAIL))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        types, _ = client.list_instance_types()
        config = CloudInstanceConfig(instance_template=InstanceTemplate("img:1", client.region))
        config.name = "w"
        node, result = client.launch_node(types[0], config)
        nodes, _ = client.get_fleet_nodes()
    assert result.success and node.port == 443 and [n.port for n in nodes] == [443]


# ---------------------------------------------------------------- worker numbers

@pytest.mark.parametrize("value,expected", [(7, 7), ("12", 12), (7.9, 7), (-2.5, -2)])
def test_worker_counter(client, console, value, expected):
    console.inject("GET", COUNTER, 200, {"new_counter": value})
    assert client.get_new_worker_counter() == expected
    assert console.last("GET", COUNTER).header("Authorization").startswith("Bearer ")


@pytest.mark.parametrize("status,body,warning,traced", [
    (200, {}, "new_counter not found in response while getting new worker counter", False),
    (500, "counter service down", "Issue getting new worker counter: counter service down", False),
    (200, "not json", "Issue getting new worker counter", True),
    (200, {"new_counter": "twelve"}, "Issue getting new worker counter", True),
    (None, None, "Issue getting new worker counter", True),
])
def test_worker_counter_fallback(client, unreachable_client, console, logs, status, body, warning, traced):
    if status is None:
        client = unreachable_client
    else:
        console.inject("GET", COUNTER, status, body, times=None)
    numbers = {client.get_new_worker_counter() for _ in range(20)}
    assert all(type(n) is int and 10000 <= n <= 100000 for n in numbers) and len(numbers) > 1
    records = [r for r in logs.records if r.levelname == "WARNING"]
    assert {r.getMessage() for r in records} == {warning}
    assert all(bool(r.exc_info) == traced for r in records)


# ---------------------------------------------------------------- listing and pod conversion

def test_listing(client, api):
    api.add_pod(EMAIL, service_type="cloud_worker", ready="True", state="RUNNING")
    api.add_pod(EMAIL, service_type="workspace", name="kvt-wn-x", display_name="Second")
    api.add_pod("bob@example.com", service_type="cloud_worker")
    nodes, result = client.get_fleet_nodes()
    assert result.success and [n.service_type for n in nodes] == ["cloud_worker", "workspace"]
    first, second = nodes
    assert (first.ready, first.state.name, first.port, first.dns_address) == (
        True, "RUNNING", 80, client.region.k8s_config.host_dns)
    assert first.uuid == first.instance_id and first.grant_keeper is client.k8s_token_manager
    assert first.instance_config.instance_template.instance_template_id == "registry.example.com:5000/kvt/worker:2.1"
    assert second.name == "Second"
    assert second.instance_config.instance_template.service_type == "workspace"
    only, _ = client.get_fleet_nodes("workspace")
    assert [n.instance_id for n in only] == [second.instance_id]
    for empty in ("", None):
        assert len(client.get_fleet_nodes(empty)[0]) == 2


def test_listing_empty_and_failed(client, console):
    nodes, result = client.get_fleet_nodes()
    assert nodes == [] and result.success
    console.inject("GET", WORKERS, 403, {"msg": "Forbidden"})
    nodes, result = client.get_fleet_nodes()
    assert nodes == [] and result.msg == "Could not list Workers\nForbidden"
    with pytest.raises(TypeError, match="service_type"):
        client.get_fleet_nodes(3)


def test_listing_additional_params(client, api):
    api.add_pod(EMAIL, instance_id="p-none")
    api.add_pod(EMAIL, instance_id="p-null", additional_params_dict=None)
    api.add_pod(EMAIL, instance_id="p-dict", additional_params_dict={"image_pull_policy": "Always"})
    nodes = {n.instance_id: n for n in client.get_fleet_nodes()[0]}
    assert nodes["p-none"].additional_params is None
    assert nodes["p-null"].additional_params.to_dict() == {}
    assert nodes["p-dict"].additional_params.to_dict()["image_pull_policy"] == "Always"
    api.add_pod(EMAIL, instance_id="p-bad", additional_params_dict="oops")
    with pytest.raises(TypeError):
        client.get_fleet_nodes()


def test_listing_fails_whole_on_a_bad_pod(client, api):
    api.add_pod(EMAIL)
    api.add_pod(EMAIL, state="STOPPED")
    with pytest.raises(ValueError, match="K8s state STOPPED is not a valid Worker state"):
        client.get_fleet_nodes()


@pytest.fixture
def convert(client):
    def run(pod, **kw):
        return client.response_converter.convert_pod_dict_to_fleet_node(
            pod, 80, client.region, client.k8s_token_manager, **kw)

    return run


def pod_of(**fields):
    pod = {"name": "kvt-wn-1", "wn_type": {"name": "small", "cpu_cores": 2, "memory_gb": 4},
           "container_image": "img:1", "instance_id": "wn-1", "state": "RUNNING", "service_type": "cloud_worker"}
    pod.update(fields)
    return {k: v for k, v in pod.items() if v is not ...}


@pytest.mark.parametrize("state,member", [
    ("UNKNOWN", "UNKNOWN"), ("PENDING", "PENDING"), ("RUNNING", "RUNNING"), ("TERMINATING", "SHUTTING_DOWN"),
    ("CAPACITY_NOT_AVAILABLE", "CAPACITY_NOT_AVAILABLE"), ("FAILED", "FAILED"),
])
def test_pod_state_table(convert, state, member):
    from korvantacore.plane_rest import K8sResponseConverter

    assert K8sResponseConverter.convert_pod_state_to_node_state(state).name == member
    assert convert(pod_of(state=state)).state.name == member


@pytest.mark.parametrize("state,error", [("running", ValueError), ("STOPPED", ValueError), ("SHUTTING_DOWN", ValueError),
                                         (1, TypeError)])
def test_pod_state_outside_the_table(convert, state, error):
    with pytest.raises(error):
        convert(pod_of(state=state))


@pytest.mark.parametrize("ready,expected", [
    (True, True), ("true", True), ("TRUE", True), ("True", True), (False, False), ("yes", False), (1, False),
    (None, False), (..., None),
])
def test_pod_readiness(convert, ready, expected):
    assert convert(pod_of(ready=ready)).ready is expected


def test_pod_conversion_fields(convert, client, logs):
    wn_type = {"name": "small", "cpu_cores": 2, "memory_gb": 4}
    pod = pod_of(instance_id=42, service_type=..., wn_type=wn_type, job_id="job-9", display_name="Mine",
                 creation_time="2024-05-06T07:08:09Z")
    node = convert(pod)
    assert wn_type["default"] is False  # added to the caller's pod
    assert (node.instance_id, node.uuid, node.name, node.job_id, node.service_type) == (
        "42", "42", "Mine", "job-9", "cloud_worker")
    assert node.creation_time == datetime(2024, 5, 6, 7, 8, 9, tzinfo=timezone.utc)
    assert node.instance_config.instance_template.instance_template_id == "img:1"
    assert "Unknown service_type for pod Mine. Defaulting to cloud_worker" in logs.messages("WARNING")


def test_pod_conversion_keeps_given_configuration(convert):
    from korvantacore.fleet_model import AdditionalParams, CloudInstanceConfig

    config, params = CloudInstanceConfig(instance_template=None), AdditionalParams()
    node = convert(pod_of(container_image=...), instance_config=config, additional_params=params)
    assert node.instance_config is config and node.additional_params is params


@pytest.mark.parametrize("when,expected", [
    ("2024-05-06 07:08:09", datetime(2024, 5, 6, 7, 8, 9)),
    ("2024-05-06T07:08:09+02:00", datetime(2024, 5, 6, 7, 8, 9, tzinfo=timezone(timedelta(hours=2)))),
    ("soon", None),
])
def test_pod_creation_time(convert, logs, when, expected):
    assert convert(pod_of(creation_time=when)).creation_time == expected
    assert ("Could not parse creation_time: soon" in logs.messages("ERROR")) == (expected is None)


@pytest.mark.parametrize("missing", ["name", "wn_type", "state", "instance_id", "container_image"])
def test_pod_required_keys(convert, missing):
    with pytest.raises(KeyError, match=missing):
        convert(pod_of(**{missing: ...}))


@pytest.mark.parametrize("pod,port", [("not a dict", 80), (pod_of(), "80"), (pod_of(job_id=5), 80)])
def test_pod_conversion_refuses_wrong_kinds(client, pod, port):
    with pytest.raises(TypeError):
        client.response_converter.convert_pod_dict_to_fleet_node(pod, port, client.region, None)


# ---------------------------------------------------------------- worker types and templates

def test_listing_types_and_templates(client, console):
    types, result = client.list_instance_types()
    assert result.success
    small, large = types
    assert (small.cloud, small.instance_type, small.cpu_cores, small.memory_gb, small.gpu_cores) == (
        "k8s", "small", 2.0, 4.0, 0.0)
    assert (small.default, small.distributed, large.default, large.distributed) == (True, False, False, True)
    assert (large.cpu_cores, large.memory_gb, large.gpu_cores) == (8.0, 32.0, 1.0)
    templates, result = client.list_instance_templates()
    assert result.success and [t.name for t in templates] == ["registry.example.com", "GPU worker"]
    assert templates[0].startup_script == "echo ready\n" and templates[0].region is client.region
    assert templates[1].is_gpu and not templates[0].is_gpu


@pytest.mark.parametrize("path,op,message", [
    ("workernode/workernodetype/", "list_instance_types", "Could not get Worker types."),
    ("workernode/workernodetemplate/", "list_instance_templates", "Could not get current available Worker versions. "),
])
def test_listing_types_and_templates_failures(client, console, path, op, message):
    console.inject("GET", API + path, 500, "boom")
    records, result = getattr(client, op)()
    assert records == [] and result.status == "error" and result.msg == "Connection error 500"
    console.inject("GET", API + path, 200, [])
    assert getattr(client, op)()[0] == []
    console.inject("GET", API + path, 401, {"msg": "expired"})
    records, result = getattr(client, op)()
    assert result.msg == message + "\nexpired" and result.error_code.value == "UNAUTHORIZED_OPERATION"


@pytest.mark.parametrize("fields,expected", [
    ({}, (0.0, False, False)),
    ({"gpus": "2", "default": "TrUe", "distributed": True}, (2.0, True, True)),
    ({"gpus": 1.5, "default": 1, "distributed": "yes"}, (1.5, False, False)),
    ({"gpus": True, "default": None, "distributed": "false"}, (1.0, False, False)),
])
def test_worker_type_converter(fields, expected):
    from korvantacore.plane_rest import K8sResponseConverter

    d = {"name": "t", "cpu_cores": 4, "memory_gb": " 16.5 ", **fields}
    t = K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(d)
    assert (t.gpu_cores, t.default, t.distributed) == expected
    assert (t.cpu_cores, t.memory_gb, t.power, t.discount, t.local_ssd, t.network) == (4.0, 16.5, 0.0, 0.0, None, None)
    assert (t.instance_family_list, t.available_regions, t.development_instance) == ([], [], False)


@pytest.mark.parametrize("d,error", [
    ({"cpu_cores": 1, "memory_gb": 1}, KeyError),
    ({"name": "t", "cpu_cores": 1}, KeyError),
    ({"name": "t", "cpu_cores": "many", "memory_gb": 1}, ValueError),
    ({"name": "t", "cpu_cores": None, "memory_gb": 1}, TypeError),
    ({"name": 5, "cpu_cores": 1, "memory_gb": 1}, TypeError),
    ("not a dict", TypeError),
])
def test_worker_type_converter_failures(d, error):
    from korvantacore.plane_rest import K8sResponseConverter

    with pytest.raises(error):
        K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(d)


BASE_TEMPLATE = {"url": "reg.io:5000/kvt/worker:1.0", "version": "1.0", "min_app_version": None,
                 "rec_app_version": "1.0"}


@pytest.mark.parametrize("fields,expected", [
    ({}, {"name": "reg.io", "order": -1000000, "startup_script": "", "description": "",
          "service_type": "cloud_worker", "is_gpu": False}),
    ({"url": "kvt/worker-gpu:1.0", "name": None, "order": None, "startup_script_b64": ""},
     {"name": "None", "order": None, "startup_script": "", "is_gpu": True}),
    ({"url": "kvt/worker", "startup_script_b64": base64.b64encode("echo é\n".encode()).decode() + "\n"},
     {"name": "kvt/worker", "startup_script": "echo é\n"}),
    ({"url": "kvt/worker:1.0-GPU", "description": "", "service_type": "workspace", "order": 3},
     {"is_gpu": False, "description": "", "service_type": "workspace", "order": 3}),
    ({"url": 12345, "description": "Main image"}, {"instance_template_id": "12345", "name": "12345",
                                                     "description": "Main image"}),
])
def test_worker_template_converter(client, fields, expected):
    from korvantacore.plane_rest import K8sResponseConverter

    before = datetime.now()
    t = K8sResponseConverter.convert_worker_node_template_dict_to_instance_template(
        {**BASE_TEMPLATE, **fields}, client.region)
    for key, value in expected.items():
        assert getattr(t, key) == value, key
    assert before <= t.created_date <= datetime.now() and t.created_date.tzinfo is None
    assert (t.version, t.min_app_version, t.rec_app_version, t.region) == ("1.0", None, "1.0", client.region)


@pytest.mark.parametrize("fields,error", [
    ({"url": ...}, KeyError), ({"version": ...}, KeyError), ({"rec_app_version": ...}, KeyError),
    ({"startup_script_b64": base64.b64encode(b"\xff\xfe").decode()}, UnicodeDecodeError),
    ({"startup_script_b64": "abc"}, ValueError),
    ({"description": ["x"]}, TypeError), ({"service_type": 3}, TypeError), ({"service_type": None}, TypeError),
    ({"order": "1"}, TypeError), ({"version": 1}, TypeError),
])
def test_worker_template_converter_failures(client, fields, error):
    from korvantacore.plane_rest import K8sResponseConverter

    d = {k: v for k, v in {**BASE_TEMPLATE, **fields}.items() if v is not ...}
    with pytest.raises(error):
        K8sResponseConverter.convert_worker_node_template_dict_to_instance_template(d, client.region)
