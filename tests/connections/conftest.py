"""Fixtures of the connection tests: a fresh settings object over a temporary
HOME, the fake console with a user, a Kubernetes region of it known to the
process, nodes seeded in the real node registry, and the current region."""
import pytest
from fresh_settings import fresh_settings
from log_capture import collect_logs

from fakes.console import console  # noqa: F401
from fakes.console_api import ConsoleAPI

EMAIL = "ann@example.com"
PASSWORD = "S3cret-pass!"


@pytest.fixture(autouse=True)
def settings(monkeypatch, tmp_path):
    """A fresh settings object over a temporary HOME, in every module that holds the process-wide one."""
    return fresh_settings(monkeypatch, tmp_path, "fleet_model", "plane_rest", "saved_conn", "site_control")


@pytest.fixture(autouse=True)
def fresh_process(monkeypatch):
    """An empty token cache and node registry, no known regions, outside stateless mode."""
    from korvantacore.base_runtime import base_runtime_glbl
    from korvantacore.fleet_model import CloudRegions
    from korvantacore.fleet_node import cloud_manager_glbl
    from korvantacore.grant_keeper import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    monkeypatch.setattr(base_runtime_glbl, "is_stateless", False)
    monkeypatch.setattr(cloud_manager_glbl, "_node_manager_hashset", {})
    monkeypatch.setattr(CloudRegions, "_region_list", [])


@pytest.fixture
def api(console):
    a = ConsoleAPI(console)
    a.add_user(EMAIL, PASSWORD)
    return a


@pytest.fixture
def services(api):
    return api.services


def make_k8s_region(url, email=EMAIL, name=None, token=None):
    from korvantacore.cluster_types import K8sConfig
    from korvantacore.fleet_model import K8sRegion

    config = K8sConfig(host_url=url, email=email, access_token=token)
    config.set_password(PASSWORD)
    return K8sRegion(k8s_config=config, name=name)


@pytest.fixture
def k8s_region(console, api, monkeypatch):
    """A Kubernetes region of the fake console, known to the process (its saved connections resolve)."""
    from korvantacore.fleet_model import CloudRegions

    region = make_k8s_region(console.url, token=console.issue_token("access", EMAIL))
    monkeypatch.setattr(CloudRegions, "_region_list", [region])
    return region


@pytest.fixture
def seed_nodes():
    """seed_nodes(region, [(name, ready, state)]): nodes added to the real node registry for the region."""
    from korvantacore.fleet_model import CloudNode, NodeState
    from korvantacore.fleet_node import cloud_manager_glbl

    def seed(region, specs, service_type="cloud_worker"):
        nodes = []
        for name, ready, state in specs:
            node = CloudNode(region=region, instance_id="i-" + name, instance_type_def=None, uuid="u-" + name,
                             name=name, dns_address="127.0.0.1", state=getattr(NodeState, state),
                             service_type=service_type)
            node.ready = ready
            nodes.append(node)
        manager = cloud_manager_glbl.get_node_manager(region)
        manager.set_node_list(manager.get_node_list() + nodes)
        return nodes

    return seed


@pytest.fixture
def logs():
    """Every log record of the test (the SDK and core loggers included)."""
    with collect_logs("korvanta.core.sdk", "korvanta.core") as handler:
        yield handler
