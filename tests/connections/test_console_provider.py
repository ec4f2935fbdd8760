"""Connection kinds, the provider interface, the console provider on the fake
console with nodes in the real node registry, and the provider factory."""
import enum

import pytest
import requests

from korvantacore.fleet_model import (AppsConnection, CloudRegion, LocalRegion, ModelsConnection,
                                      WorkerFileConnection, WorkflowsConnection)
from korvantacore.fleet_node import cloud_manager_glbl
from korvantacore.plane_rest import K8sConsoleClient
from korvantacore.saved_conn import (DefinedConnectionLocalReaderWriter, DefinedConnectionProvider,
                                     DefinedConnectionProviderFactory, DefinedConnectionType,
                                     K8sDefinedConnectionProvider)
from korvantacore.wire_base import S3ConnConf

from fakes.console_api import API

EMAIL = "ann@example.com"
CONNS = API + "conn/connection/"
ADD_ONS = API + "externalservice/externalservices/"
T = DefinedConnectionType


@pytest.fixture
def provider(k8s_region):
    return DefinedConnectionProviderFactory.get_saved_conn_provider(k8s_region)


@pytest.fixture
def filled(services, k8s_region, seed_nodes):
    """Nodes n and b (ready), a, c and a terminated d; one add-on of each service kind; two saved connections."""
    seed_nodes(k8s_region, [("n", True, "RUNNING"), ("a", False, "RUNNING"), ("b", True, "RUNNING"),
                            ("c", False, "PENDING"), ("d", False, "TERMINATED")])
    for key, kind in [("wf", "AIRFLOW"), ("ex", "MLFLOW"), ("ob", "GRAFANA"), ("bi", "SUPERSET")]:
        services.add_add_on(key, service_type=kind, name=f"{key} service")
    services.add_connection(EMAIL, "lake", uuid="c-1")
    services.add_connection(EMAIL, "river", uuid="c-2", tree_path="team")


def keys(conns):
    return [c.key for c in conns]


def test_kinds_are_a_plain_enumeration():
    assert [(m.name, m.value) for m in T] == [
        ("DATA_CONNECTION", 1), ("WN_FILE", 2), ("MODEL", 3), ("WORKFLOW", 4), ("EXPERIMENT", 5),
        ("OBSERVABILITY", 6), ("APP", 7)]
    assert T.WN_FILE != 2 and not isinstance(T.APP, int) and issubclass(T, enum.Enum)


def test_factory_makes_a_console_provider(provider, k8s_region, console):
    assert type(provider) is K8sDefinedConnectionProvider and isinstance(provider, DefinedConnectionProvider)
    assert provider.region is k8s_region and provider.cloud_manager is cloud_manager_glbl
    assert provider.logger.name == "korvanta.core"
    assert type(provider._client) is K8sConsoleClient and provider._client.region is k8s_region
    other = K8sDefinedConnectionProvider(k8s_region)
    assert type(other.conn_reader_writer) is DefinedConnectionLocalReaderWriter
    assert other.conn_reader_writer is not provider.conn_reader_writer and other._client is not provider._client
    assert console.requests == []


@pytest.mark.parametrize("region", [LocalRegion(), CloudRegion("k8s", "eu", "Europe", "EU")])
def test_factory_refuses_other_regions(region):
    with pytest.raises(NotImplementedError) as e:
        DefinedConnectionProviderFactory.get_saved_conn_provider(region)
    assert str(e.value) == f"Unable to create DefinedConnectionProvider for region type: {type(region)}"
    with pytest.raises(AssertionError):
        K8sDefinedConnectionProvider(region)


def test_the_interface_is_abstract(k8s_region):
    with pytest.raises(TypeError, match="abstract"):
        DefinedConnectionProvider(k8s_region)


def test_unfiltered_listing_order_and_requests(provider, filled, console):
    conns = provider.get_conn_list()
    assert keys(conns) == [
        "b Files", "n Files", "a - Running", "c - Pending", "d - Terminated",
        "Models", "Apps", "Workflow Services/wf service", "Experiment Services/ex service",
        "Observability Services/ob service", "Connections/lake", "Connections/team/river"]
    assert type(conns[0]) is WorkerFileConnection
    assert conns[5].uuid == ModelsConnection(provider.region).uuid and type(conns[6]) is AppsConnection
    wf = conns[7]
    assert type(wf) is WorkflowsConnection and (wf.workflow_svc_key, wf.url) == ("wf", "https://wf.example.com")
    assert [c.uuid for c in conns[-2:]] == ["c-1", "c-2"]
    assert (console.count("GET", ADD_ONS), console.count("GET", CONNS)) == (3, 1)


@pytest.mark.parametrize("kind, expected, requests_made", [
    (T.MODEL, ["Models"], 0),
    (T.APP, ["Apps"], 0),
    (T.WN_FILE, ["b Files", "n Files", "a - Running", "c - Pending", "d - Terminated"], 0),
    (T.EXPERIMENT, ["Experiment Services/ex service"], 1),
    (T.DATA_CONNECTION, ["Connections/lake", "Connections/team/river"], 1),
    (2, [], 0),
])
def test_a_filter_does_only_its_kinds_work(provider, filled, console, kind, expected, requests_made):
    assert keys(provider.get_conn_list(kind)) == expected
    assert len(console.requests) == requests_made


def test_no_worker_files_before_the_registry_knows_the_region(provider):
    assert keys(provider.get_conn_list(T.WN_FILE)) == []


@pytest.mark.parametrize("path, left_out", [(ADD_ONS, ["WORKFLOW", "EXPERIMENT", "OBSERVABILITY"]),
                                            (CONNS, ["DATA_CONNECTION"])])
def test_console_refusals_leave_their_kinds_out_with_a_warning(provider, filled, console, logs, path, left_out):
    console.inject("GET", path, 403, {"msg": "Denied"}, times=None)
    listed = keys(provider.get_conn_list())
    assert ("Models" in listed, "Apps" in listed, "b Files" in listed) == (True, True, True)
    assert any(k.startswith("Connections/") for k in listed) is (path != CONNS)
    assert any(k.startswith("Workflow") for k in listed) is (path != ADD_ONS)
    warnings = [m for m in logs.messages("WARNING") if m.startswith("Could not list ")]
    assert [w.split(" connections: ")[0] for w in warnings] == [f"Could not list {k}" for k in left_out]
    assert all("Could not get" in w for w in warnings)


def test_a_transport_failure_raises(provider, filled, console):
    console.inject("GET", CONNS, close=True)
    with pytest.raises(requests.ConnectionError):
        provider.get_conn_list()


def test_a_service_without_url_fails_the_whole_listing(provider, services):
    services.add_add_on("wf", service_type="AIRFLOW", url="")
    with pytest.raises(AssertionError):
        provider.get_conn_list()


def test_single_connection_operations_go_to_the_console(provider, services, console):
    uuid, result = provider.create("lake", S3ConnConf(bucket="b"))
    assert result.success and services.connections[uuid]["can_write"] is True
    assert "tree_path" not in console.last("POST", CONNS).form_dict

    conn, result = provider.get_conn(uuid)
    assert result.success and (conn.uuid, conn.key) == (uuid, "Connections/lake")
    assert provider.update(uuid, "lake2", S3ConnConf(bucket="c"), "team", False).success
    assert services.connections[uuid]["tree_path"] == "team" and services.connections[uuid]["can_write"] is False
    assert provider.delete_conn(uuid).success and uuid not in services.connections

    conn, result = provider.get_conn(ModelsConnection(provider.region).uuid)  # the listing is not consulted
    assert conn is None and not result.success and "Could not get defined connection." in result.msg
    assert console.count("GET", CONNS) == 0


def test_create_without_uuid_in_the_reply(provider, console):
    console.inject("POST", CONNS, 201, {})
    uuid, result = provider.create("lake", S3ConnConf())
    assert uuid is None and result.success


def test_update_needs_a_uuid(provider, console):
    with pytest.raises(AssertionError, match="^conn_uuid must be provided to update$"):
        provider.update("", "lake", S3ConnConf())
    assert console.requests == []


@pytest.mark.parametrize("call, param", [
    (lambda p: p.create(None, S3ConnConf()), "name"),
    (lambda p: p.create("n", S3ConnConf(), tree_path=3), "tree_path"),
    (lambda p: p.update(None, "n", S3ConnConf()), "conn_uuid"),
    (lambda p: p.update("u", 1, S3ConnConf()), "name"),
    (lambda p: p.get_conn(None), "conn_uuid"),
    (lambda p: p.delete_conn(5), "conn_uuid"),
])
def test_text_arguments_are_checked_before_the_console(provider, console, call, param):
    with pytest.raises(TypeError, match=param):
        call(provider)
    assert console.requests == []
