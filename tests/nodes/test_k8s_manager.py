"""The Kubernetes node manager: launch, listing, termination, templates and sizes through the console."""
import pytest

from korvantacore.fleet_model import CloudInstanceConfig, CloudInstanceTypeDef, InstanceTemplate
from korvantacore.fleet_node import K8sNodeManager, NodeManager
from korvantacore.plane_rest import K8sConsoleClient

from node_support import EMAIL, TEMPLATES, WORKERS


@pytest.fixture
def manager(region):
    return K8sNodeManager(region)


TEMPLATE_ROWS = [
    {"url": "img/a:1", "version": "1", "min_app_version": None, "rec_app_version": None, "service_type": "cloud_worker"},
    {"url": "img/b:1", "version": "1", "min_app_version": None, "rec_app_version": None, "service_type": "workspace"},
    {"url": "img/c:1", "version": "1", "min_app_version": None, "rec_app_version": None, "service_type": "Cloud_Worker"},
    {"url": "img/d:1", "version": "1", "min_app_version": None, "rec_app_version": None},
]


def test_manager_owns_a_console_client(manager, region):
    assert isinstance(manager, NodeManager) and type(manager.console_client) is K8sConsoleClient
    assert manager.console_client.region is region and manager.region is region


@pytest.mark.parametrize("call, expected", [
    (lambda m: m.list_instance_templates(), ["img/a:1", "img/b:1", "img/c:1", "img/d:1"]),
    (lambda m: m.list_instance_templates(""), ["img/a:1", "img/b:1", "img/c:1", "img/d:1"]),
    (lambda m: m.list_instance_templates("cloud_worker"), ["img/a:1", "img/d:1"]),
    (lambda m: m.list_instance_templates("none-such"), []),
])
def test_template_filter(manager, api, call, expected):
    api.worker_templates = TEMPLATE_ROWS
    templates, result = call(manager)
    assert result.success and [t.instance_template_id for t in templates] == expected


def test_refused_listings(manager, console):
    console.inject("GET", TEMPLATES, 500, {"msg": "down"})
    templates, result = manager.list_instance_templates("cloud_worker")
    assert templates == [] and result.msg.startswith("Could not get current available Worker versions. ")
    console.inject("GET", WORKERS, 500, {"msg": "down"})
    nodes, result = manager.list_instances()
    assert nodes == [] and result.msg.startswith("Could not list Workers")
    types, result = manager.list_instance_types()
    assert result.success and [t.instance_type for t in types] == ["small", "large"]


def test_terminate_passes_only_id_and_reason(manager, api, console):
    pod = api.add_pod(EMAIL, state="RUNNING")
    result = manager.terminate_node(pod["instance_id"], "done", "extra", force=True)
    assert result.success
    assert console.last("DELETE", f"{WORKERS}{pod['instance_id']}/").query == {"stop_reason": ["done"]}
    assert manager.terminate_node("wn-unknown").msg.startswith("Could not terminate Worker.")


def test_launch(manager, api, console):
    config = CloudInstanceConfig(instance_template=InstanceTemplate(instance_template_id="img/a:1", region=None))
    size = CloudInstanceTypeDef.get_empty_aws()
    size.instance_type = "small"
    node, result = manager.launch_node(size, config)
    assert result.success and node.instance_id in api.pods and manager.get_node_list() == []
    form = console.last("POST", WORKERS).form_dict
    assert form == {"container_image": "img/a:1", "display_name": config.name, "worker_node_type": "small",
                    "service_type": "cloud_worker"}
    assert config.name.startswith("Worker-")

    size.instance_type = "none-such"
    node, result = manager.launch_node(size, config, service_type="workspace")
    assert node is None and result.error and result.msg.startswith("Could not start a new Worker.")
    assert manager.get_node_list() == []
