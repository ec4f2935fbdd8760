import hashlib
import uuid

import pytest

from korvantacore.cluster_types import K8sConfig
from korvantacore.fleet_model import (
    AppsConnection,
    CloudNode,
    CloudRegion,
    CloudRegions,
    DefinedConnection,
    ExperimentConnection,
    K8sRegion,
    LocalFileConnection,
    LocalRegion,
    ModelsConnection,
    NodeState,
    ObservabilityConnection,
    WorkerFileConnection,
    WorkflowsConnection,
)
from korvantacore.settings_model import DefinedConnectionConfiguration
from korvantacore.wire_base import ConnConf, WorkerFileConnConf

PREDICATES = ["is_model_connection", "is_app_connection", "is_workflow_connection", "is_experiment_connection",
              "is_observability_connection", "is_worker_node", "is_host_files"]


def derived(text):
    return str(uuid.UUID(hashlib.md5(text.encode("utf-8")).hexdigest()))


def k8s_region(host="console.one", user="ann", name="k8s"):
    return K8sRegion(K8sConfig(host_url=f"https://{host}", username=user), name)


def worker(ready=True, instance_id="i-7", state=NodeState.PENDING):
    return CloudNode(k8s_region(), instance_id, None, "node-uuid", "w-7", "10.0.0.7", state=state, ready=ready)


@pytest.fixture
def region_list(monkeypatch):
    def install(regions):
        monkeypatch.setattr(CloudRegions, "_region_list", regions)
        return regions

    return install


# ---------------------------------------------------------------- the base record


def test_defaults():
    region = LocalRegion()
    c = DefinedConnection("u", "a/b", region)
    assert list(vars(c)) == ["uuid", "conn_conf", "key", "region", "node_instance_id", "can_write", "editable",
                             "ready", "owner_email"]
    assert (c.conn_conf, c.node_instance_id, c.can_write, c.editable, c.ready, c.owner_email) == (
        None, None, True, False, True, "?@?.?")
    assert c.region is region and c.has_conn_conf is False
    assert [getattr(c, p) for p in PREDICATES] == [False] * 7


def test_everything_passes_by_position_and_unchecked_values_are_kept():
    conf = ConnConf()
    c = DefinedConnection("u", "k", LocalRegion(), conf, "i-1", 0, "no", "x", "o@x.y")
    assert (c.conn_conf, c.node_instance_id, c.can_write, c.editable, c.ready, c.owner_email) == (
        conf, "i-1", 0, "no", "x", "o@x.y")

    class Falsy:
        def __bool__(self):
            return False

    assert DefinedConnection("u", "k", LocalRegion(), conn_conf=Falsy()).has_conn_conf is True


class SubStr(str):
    pass


@pytest.mark.parametrize(
    "kwargs, bad",
    [({"uuid": uuid.uuid4()}, "uuid"), ({"uuid": 1}, "uuid"), ({"uuid": None}, "uuid"), ({"key": None}, "key"),
     ({"key": SubStr("k")}, "key"), ({"owner_email": None}, "owner_email"),
     ({"node_instance_id": 5}, "node_instance_id")],
)
def test_type_refusals(kwargs, bad):
    args = {"uuid": "u", "key": "k", "region": LocalRegion(), **kwargs}
    with pytest.raises(TypeError, match=f"'{bad}'"):
        DefinedConnection(**args)


def test_binding_refusals():
    with pytest.raises(TypeError):
        DefinedConnection("u", "k", LocalRegion(), None, None, True, False, True, "o", "extra")
    with pytest.raises(TypeError):
        DefinedConnection("u", "k", LocalRegion(), colour="red")
    with pytest.raises(TypeError):
        DefinedConnection("u", "k")


def test_region_is_required():
    with pytest.raises(AssertionError) as err:
        DefinedConnection("u", "k", None)
    assert str(err.value) == "You must provide region for DefinedConnection"


class WorkerLike(DefinedConnection):
    @property
    def is_worker_node(self):
        return True


def test_a_subclass_answer_is_read_while_the_base_constructs():
    with pytest.raises(AssertionError) as err:
        WorkerLike("u", "k", LocalRegion())
    assert str(err.value) == "Worker Node Connections must have node_instance_id"
    assert WorkerLike("u", "k", LocalRegion(), node_instance_id="i-1").node_instance_id == "i-1"


def test_checks_are_skipped_under_optimisation(run_py):
    ran = run_py(
        """
        from korvantacore.fleet_model import DefinedConnection, WorkerFileConnection, CloudNode, LocalRegion

        class WorkerLike(DefinedConnection):
            reads = 0
            @property
            def is_worker_node(self):
                WorkerLike.reads += 1
                return True

        print(DefinedConnection("u", "k", None).region)
        print(WorkerLike("u", "k", None).node_instance_id, WorkerLike.reads)
        try:
            WorkerFileConnection(None, None)
        except AttributeError:
            print("AttributeError")
        """,
        flags=("-O",),
    )
    assert ran.out.split() == ["None", "None", "1", "AttributeError"], ran.err


@pytest.mark.parametrize(
    "key, name, tree_path",
    [("a/b/c", "c", "a/b/"), ("c", "c", None), ("a/b/", "", "a/b/"), ("", "", None), ("/x", "x", "/")],
)
def test_name_and_tree_path(key, name, tree_path):
    c = DefinedConnection("u", key, CloudRegion("c", "n", "L", "S"))
    assert (c.name, c.tree_path) == (name, tree_path)
    assert c.friendly_desc == f"L / {key}"


# ---------------------------------------------------------------- kinds


def test_each_kind_answers_its_own_predicate():
    region = k8s_region()
    kinds = [
        (ModelsConnection(region), "is_model_connection"),
        (AppsConnection(region), "is_app_connection"),
        (WorkflowsConnection(region, "wf", "svc", "https://wf"), "is_workflow_connection"),
        (ExperimentConnection(region, "ex", "svc", "https://ex"), "is_experiment_connection"),
        (ObservabilityConnection(region, "ob", "svc", "https://ob"), "is_observability_connection"),
        (WorkerFileConnection(WorkerFileConnConf(), worker()), "is_worker_node"),
        (LocalFileConnection(None), "is_host_files"),
    ]
    for connection, own in kinds:
        assert [p for p in PREDICATES if getattr(connection, p)] == [own]
        assert type(connection).__bases__ == (DefinedConnection,)


def test_service_kind_uuids_are_digests_of_region_and_key():
    region = k8s_region()
    base = region.hash_text
    models, apps = ModelsConnection(region), AppsConnection(region)
    assert models.uuid == derived(base + "-models") == ModelsConnection._create_uuid(region)
    assert apps.uuid == derived(base + "-apps")
    assert (models.key, apps.key, models.name, models.tree_path, models.conn_conf) == ("Models", "Apps", "Models",
                                                                                       None, None)
    assert ModelsConnection(k8s_region()).uuid == models.uuid
    assert ModelsConnection(k8s_region(host="console.two")).uuid != models.uuid

    wf = WorkflowsConnection(region=region, key="Flows/a", workflow_svc_key="svc-1", url="https://a")
    assert wf.uuid == derived(base + "-workflow-Flows/a")
    assert (wf.workflow_svc_key, wf.url) == ("svc-1", "https://a")
    assert list(vars(wf))[-2:] == ["workflow_svc_key", "url"]
    assert WorkflowsConnection(region, "Flows/a", "svc-2", "https://b").uuid == wf.uuid
    assert WorkflowsConnection(region, "flows/a", "svc-1", "https://a").uuid != wf.uuid
    assert ExperimentConnection(region, "Flows/a", "s", "u").uuid == derived(base + "-experiment-Flows/a")
    assert ObservabilityConnection(region, "Flows/a", "s", "u").uuid == derived(base + "-observability-Flows/a")
    assert ExperimentConnection._create_uuid(region, "k") != WorkflowsConnection._create_uuid(region, "k")


@pytest.mark.parametrize(
    "kind, service_key",
    [(WorkflowsConnection, "workflow_svc_key"), (ExperimentConnection, "experiment_svc_key"),
     (ObservabilityConnection, "observability_svc_key")],
)
def test_service_kinds_refuse_non_texts(kind, service_key):
    good = {"region": k8s_region(), "key": "k", service_key: "svc", "url": "https://x"}
    for param in ("key", service_key, "url"):
        for value in (None, SubStr("x")):
            with pytest.raises(TypeError, match=f"'{param}'"):
                kind(**{**good, param: value})
    with pytest.raises(TypeError, match="'key'"):
        kind._create_uuid(good["region"], None)


def test_service_kinds_need_a_region():
    with pytest.raises(AttributeError):
        ModelsConnection(None)
    with pytest.raises(AttributeError):
        WorkflowsConnection(None, "k", "s", "u")


@pytest.mark.parametrize("ready, key", [(True, "w-7 Files"), (False, "w-7 - Pending"), (None, "w-7 - Pending")])
def test_worker_files(ready, key):
    node = worker(ready=ready)
    conf = WorkerFileConnConf()
    c = WorkerFileConnection(conf, node)
    assert (c.key, c.uuid, c.region, c.node_instance_id, c.can_write, c.ready, c.conn_conf) == (
        key, "node-uuid", node.region, "i-7", True, ready, conf)
    assert WorkerFileConnection(conf, worker(False, state=NodeState.SHUTTING_DOWN)).key == "w-7 - Shutting Down"


def test_worker_files_from_node():
    c = DefinedConnection.from_node(worker())
    assert type(c) is WorkerFileConnection and type(c.conn_conf) is WorkerFileConnConf and c.key == "w-7 Files"


def test_worker_files_failures():
    with pytest.raises(AssertionError) as err:
        WorkerFileConnection(None, None)
    assert str(err.value) == "Node can not be None for a WorkerFileConnection"
    node = worker()
    node.instance_id = None
    with pytest.raises(AssertionError) as err:
        DefinedConnection.from_node(node)
    assert str(err.value) == "Worker Node Connections must have node_instance_id"
    node.instance_id, node.uuid = "i-7", 7
    with pytest.raises(TypeError, match="'uuid'"):
        DefinedConnection.from_node(node)


def test_local_files():
    conf = ConnConf()
    a, b = LocalFileConnection(conf), LocalFileConnection(conn_conf=None)
    assert (a.uuid, a.key, a.name, a.tree_path, a.conn_conf) == ("11111111-1111-1111-1111-111111111111",
                                                                  "Local Files", "Local Files", None, conf)
    assert b.uuid == a.uuid and b.conn_conf is None
    assert type(a.region) is LocalRegion and a.region is not b.region
    assert a.friendly_desc == "Local File System / Local Files"


# ---------------------------------------------------------------- saved form


def test_saved_round_trip(region_list):
    region = region_list([k8s_region(name="eu-west")])[0]
    conf = WorkerFileConnConf()
    c = DefinedConnection("u-1", "data/sales", region, conf, "i-1", can_write=False, editable=False, ready=False,
                          owner_email="ann@x.y")
    saved = c.to_saved_conn_conf()
    assert (saved.uuid, saved.key, saved.cloud, saved.region_name, saved.can_write, saved.owner_email) == (
        "u-1", "data/sales", "k8s", "eu-west", False, "ann@x.y")
    back = DefinedConnection.from_saved_conn_conf(saved)
    assert type(back) is DefinedConnection and back.region is region
    assert (back.uuid, back.key, back.can_write, back.owner_email) == ("u-1", "data/sales", False, "ann@x.y")
    assert (back.editable, back.node_instance_id, back.ready) == (True, None, True)
    assert back.conn_conf == conf and type(back.conn_conf) is WorkerFileConnConf


def test_saved_kinds_come_back_as_plain_connections(region_list):
    region_list([k8s_region()])
    local = LocalFileConnection(WorkerFileConnConf())
    region_list([local.region])
    back = DefinedConnection.from_saved_conn_conf(local.to_saved_conn_conf())
    assert type(back) is DefinedConnection and back.is_host_files is False
    with pytest.raises(AssertionError):
        ModelsConnection(k8s_region()).to_saved_conn_conf()


def test_connections_come_back_on_the_installation_they_were_saved_from(region_list):
    one, two = region_list([k8s_region(host="one.example"), k8s_region(host="two.example")])
    assert one == two
    saved = [DefinedConnection(f"u-{i}", "k", r, ConnConf()).to_saved_conn_conf() for i, r in enumerate((one, two))]
    assert [DefinedConnection.from_saved_conn_conf(s).region for s in saved] == [one, two]
    assert DefinedConnection.from_saved_conn_conf(saved[1]).region is two


def test_records_saved_without_the_installation_are_found_by_cloud_and_name(region_list):
    first, second = region_list([k8s_region(host="one.example", name="EU"), k8s_region(host="two.example",
                                                                                       name="eu")])
    old = DefinedConnectionConfiguration.model_validate_json(
        '{"uuid": "u", "conn_conf": {"conn_type": ""}, "key": "k", "cloud": "K8S", "region_name": "eu", '
        '"can_write": true, "owner_email": "?@?.?"}')
    assert DefinedConnection.from_saved_conn_conf(old).region is first


def test_saved_region_must_exist(region_list):
    region = k8s_region(host="gone.example", name="eu")
    saved = DefinedConnection("u", "k", region, ConnConf()).to_saved_conn_conf()
    region_list([k8s_region(host="other.example", name="eu")])
    with pytest.raises(SystemError) as err:
        DefinedConnection.from_saved_conn_conf(saved)
    assert str(err.value) == "Could not find k8s eu"
    region_list([])
    old = saved.model_copy(update={"region_hash_key": None})
    with pytest.raises(SystemError, match="^Could not find k8s eu$"):
        DefinedConnection.from_saved_conn_conf(old)
