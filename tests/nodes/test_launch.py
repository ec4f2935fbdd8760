"""Node launch: the default worker image, the launch through the registry, the optional wait."""
import pytest

from fakes.worker import Reply
from korvantacore.base_terms import CoreDef
from korvantacore.fleet_model import CloudInstanceConfig, CloudInstanceTypeDef, InstanceTemplate

from node_support import TEMPLATES, WORKERS


def row(url, order=None, service_type="cloud_worker"):
    r = {"url": url, "version": "1", "min_app_version": None, "rec_app_version": None, "service_type": service_type}
    if order is not None:
        r["order"] = order
    return r


ROWS = [row("img/cpu-low:1", 1), row("img/cpu-a:1", 5), row("img/cpu-b:1", 5), row("img/x-gpu:1", 9),
        row("img/ws:1", 20, "workspace"), row("img/ws-gpu:1", 30, "workspace"), row("img/y-gpu:1")]


def size(gpu_cores=0, name="small"):
    s = CloudInstanceTypeDef.get_empty_aws()
    s.instance_type, s.gpu_cores = name, gpu_cores
    return s


@pytest.fixture
def launch(broker, region):
    def run(config=None, **kwargs):
        config = config or CloudInstanceConfig()
        kwargs.setdefault("instance_type_def", size())
        return (*broker.launch_node(region, instance_config=config, **kwargs), config)

    return run


def posted(console, key="container_image"):
    return [req.form_dict[key] for req in console.calls("POST", WORKERS)]


@pytest.mark.parametrize("rows, gpu_cores, chosen", [
    (ROWS, 0, "img/cpu-a:1"),  # highest order; the first listed of a tie
    (ROWS, 1, "img/x-gpu:1"),
    (ROWS, 4, "img/x-gpu:1"),
    ([row("img/y-gpu:1"), row("img/cpu:1", 50)], 1, "img/y-gpu:1"),  # without order, when nothing beats it
    ([row("img/z-gpu:1", -5), row("img/y-gpu:1")], 1, "img/z-gpu:1"),
])
def test_default_template(launch, api, console, rows, gpu_cores, chosen):
    api.worker_templates = rows
    node, result, config = launch(instance_type_def=size(gpu_cores))
    assert result.success and result.msg == "Started new Worker" and node.instance_id in api.pods
    assert config.instance_template.instance_template_id == chosen and posted(console) == [chosen]


def test_named_template_and_service_type(launch, api, console):
    api.worker_templates = ROWS
    config = CloudInstanceConfig(instance_template=InstanceTemplate(instance_template_id="img/own:2", region=None))
    node, result, _ = launch(config)
    assert result.success and posted(console) == ["img/own:2"] and console.count("GET", TEMPLATES) == 0

    node, result, config = launch(service_type="workspace")  # the image is still a cloud worker's
    assert result.success and config.instance_template.instance_template_id == "img/cpu-a:1"
    assert posted(console, "service_type") == ["cloud_worker", "workspace"] and node.service_type == "workspace"
    assert console.count("GET", WORKERS) == 0  # no wait, no refresh


@pytest.mark.parametrize("templates", ["none matching", "listing refused"])
def test_no_default_template(launch, api, console, logs, templates):
    if templates == "none matching":
        api.worker_templates = [row("img/ws:1", 20, "workspace"), row("img/x-gpu:1", 9)]
    else:
        console.inject("GET", TEMPLATES, 500, {"msg": "down"})
    node, result, config = launch()
    assert node is None and result.error
    assert result.msg == ("Could not start new Worker\n\nSystemError occurred: No Default Instance template found. "
                          "Please select an instance template.")
    assert logs.messages("ERROR")[-1] == "Could not start new Worker"
    assert posted(console) == [] and config.instance_template is None


def test_console_refusal_passes_through(launch, api, logs):
    api.worker_templates = ROWS
    node, result, config = launch(instance_type_def=size(name="none-such"))
    assert node is None and result.error and result.msg.startswith("Could not start a new Worker.")
    assert "Could not start new Worker" not in logs.messages("ERROR")  # the console client logged its own
    assert config.instance_template.instance_template_id == "img/cpu-a:1"


@pytest.mark.parametrize("kwargs, param", [
    ({"service_type": None}, "service_type"),
    ({"auto_shut_down_minutes": "5"}, "auto_shut_down_minutes"),
    ({"network_protocol": 1}, "network_protocol"),
])
def test_argument_types(launch, console, kwargs, param):
    with pytest.raises(TypeError, match=param):
        launch(**kwargs)
    assert console.requests == []


def test_wait_for_a_node_that_answers(launch, api, worker, registry, region):
    api.worker_templates = ROWS
    api.launch_fields = {"state": "RUNNING"}
    node, result, _ = launch(wait_until_ready=True)
    assert result.success and result.msg == "Started new Worker"
    assert node.ready and node == registry.find_node_by_instance_id(node.instance_id, region)


def test_wait_for_a_node_that_never_answers(launch, api, worker, monkeypatch):
    api.worker_templates = ROWS
    api.launch_fields = {"state": "RUNNING"}
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 2)
    worker.handlers["Ping"] = lambda ctx: Reply(op_result="error", msg="not yet")
    node, result, _ = launch(wait_until_ready=True)
    assert node is not None and node.ready is False
    assert (result.status, result.msg) == ("warning", f"New Worker (instance_id: {node.instance_id}) did not become "
                                                      "ready.")


def test_wait_for_a_node_that_vanishes(launch, api, worker, monkeypatch):
    api.worker_templates = ROWS
    api.launch_states = [None]
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 2)
    node, result, _ = launch(wait_until_ready=True)
    instance_id = next(iter(api.pods))
    assert node is None and (result.status, result.msg) == (
        "error", f"New Worker (instance_id: {instance_id}) is no longer listed.")


def test_wait_with_a_certificate_failure(launch, api, worker, logs):
    api.worker_templates = ROWS
    api.launch_fields = {"state": "RUNNING"}
    worker.handlers["Ping"] = lambda ctx: Reply(op_result="error", msg="CERTIFICATE_VERIFY_FAILED")
    node, result, _ = launch(wait_until_ready=True)
    assert node is None and result.msg.startswith("Could not start new Worker\n\nConnectionError occurred: SSL ")
    assert logs.messages("ERROR") == ["Could not start new Worker"]
