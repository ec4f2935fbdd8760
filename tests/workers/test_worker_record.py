"""The worker record, worker sizes and images, and their text forms."""
import types
from datetime import datetime, timedelta, timezone

import pytest

from korvantacore.fleet_model import NodeState
from korvantacore.pod_control import Worker, WorkerImage, WorkerSize
from worker_support import make_node

PROPERTIES = ["service_type", "instance_id", "server_name", "server_addr", "server_addr_fqdn", "image", "image_id",
              "creation_time", "name", "size", "total_mem_gb", "cpu", "gpu", "status", "ready", "job_id"]
WORKER_HEADER = ("name,service_type,size,total_mem_gb,cpu,gpu,instance_id,job_id,image_id,image,creation_time,status,"
                 "ready")
SIZE_HEADER = "name,cpu_cores,memory_gb,gpu_cores,default,auto_distributed"
IMAGE_HEADER = "url,name,image_id,service_type,order,version,min_client_v,recommended_client_v,description"


def bound(node):
    w = Worker(region=None)
    w.assign_node(node)
    return w


def image_record(**fields):
    record = dict(instance_template_id="registry/team/image:1.2", name="Standard", description="Plain worker",
                  order=3, version="1.2", min_app_version="1.0", rec_app_version="1.1", service_type="cloud_worker")
    record.update(fields)
    return types.SimpleNamespace(**record)


def size_record(**fields):
    record = dict(instance_type="Large", cpu_cores=8, memory_gb=4.0, gpu_cores=0, default=True, distributed=False)
    record.update(fields)
    return types.SimpleNamespace(**record)


# ---------------------------------------------------------------- the record


def test_new_worker_fields():
    region = object()
    w = Worker(region)
    assert list(vars(w)) == ["region", "_node", "_Worker__proc_list", "create_model_response", "async_op_issue_list",
                             "async_op_issue_history_list", "_Worker__terminated"]
    assert w.region is region and w._node is None and w._Worker__proc_list == [] and w._Worker__terminated is False
    assert type(w._Worker__proc_list).__name__ == "KvtList"
    assert Worker.logger.name == "korvanta.core.worker"
    assert WorkerSize.logger.name == WorkerImage.logger.name == "korvanta.core.sdk"


def test_unbound_worker():
    w = Worker(None)
    assert {p: getattr(w, p) for p in PROPERTIES} == dict.fromkeys(PROPERTIES)
    with pytest.raises(AssertionError, match="^No Worker internal object located$"):
        w.terminating
    assert str(w) == ",".join(["None"] * 13)
    assert repr(w).split("\n") == [f"{name}: None" for name in WORKER_HEADER.split(",")]
    assert w.get_csv_header() == WORKER_HEADER
    # Leaving the block terminates, which needs the node: that error replaces the block's.
    with pytest.raises(AssertionError, match="No Worker internal object located"):
        with w:
            raise KeyError("inside")


def test_bound_worker_reads_its_node(monkeypatch):
    created = datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=timezone.utc)
    node = make_node(creation_time=created, job_id="j-1", ready=True)
    w = bound(node)
    assert {p: getattr(w, p) for p in PROPERTIES} == {
        "service_type": "cloud_worker", "instance_id": "ab12cd", "server_name": "kvt-pod-wn-ab12cd",
        "server_addr": "kvt-svc-wn-ab12cd", "server_addr_fqdn": "kvt-svc-wn-ab12cd.kvt-ns.svc.cluster.local",
        "image": "repo/team/worker-gpu:25.5.1", "image_id": "worker-gpu", "creation_time": created,
        "name": "Worker-7", "size": "Large", "total_mem_gb": 32.0, "cpu": 8.0, "gpu": 1.0, "status": "Running",
        "ready": True, "job_id": "j-1"}
    assert w.terminating is False
    assert str(w) == ("Worker-7,cloud_worker,Large,32.0,8.0,1.0,ab12cd,j-1,worker-gpu,repo/team/worker-gpu:25.5.1,"
                      "2024-01-02 03:04:05.000006+00:00,Running,True")
    monkeypatch.setenv("KVT_NAMESPACE", "team-a")
    assert w.server_addr_fqdn == "kvt-svc-wn-ab12cd.team-a.svc.cluster.local"
    # The cluster's domain is the runtime context's, as for the console and the hosts.
    from korvantacore.base_runtime import base_runtime_glbl

    monkeypatch.setattr(base_runtime_glbl, "k8s_cluster_domain", "corp.internal", raising=False)
    assert w.server_addr_fqdn == "kvt-svc-wn-ab12cd.team-a.svc.corp.internal"
    # Nothing is copied: the record's changes and a new record show at once.
    node.state, node.name = NodeState.STOPPED, "renamed"
    assert (w.status, w.name) == ("Stopped", "renamed")
    w.assign_node(make_node(instance_id="zz9", image=None, size=("Small", 1.0, 2.0, 0.0)))
    assert (w.instance_id, w.server_name, w.image, w.image_id, w.size, w.total_mem_gb) == (
        "zz9", "kvt-pod-wn-zz9", None, None, "Small", 2.0)
    w.assign_node(None)
    assert {p: getattr(w, p) for p in PROPERTIES} == dict.fromkeys(PROPERTIES)


def test_empty_instance_id_gives_no_service_names():
    w = bound(make_node(instance_id=""))
    assert (w.server_name, w.server_addr, w.server_addr_fqdn) == (None, None, None)


def test_launch_settings_without_template():
    node = make_node()
    node.instance_config.instance_template = None
    assert (bound(node).image, bound(node).image_id) == (None, None)


@pytest.mark.parametrize("url, expected", [
    ("repo/team/worker-gpu:25.5.1", "worker-gpu"),
    ("worker", "worker"),
    ("reg:5000/team/worker:2", "reg"),
    ("", ""),
    ("team/worker/:1", ""),
    (None, None),
])
def test_image_id(url, expected, logs):
    assert WorkerImage(image_record(instance_template_id=url)).image_id == expected
    node = make_node(image="x")
    node.instance_config.instance_template.instance_template_id = url
    assert bound(node).image_id == expected
    assert logs.records == []


def test_image_id_that_cannot_be_parsed_is_logged(logs):
    node = make_node(image="x")
    node.instance_config.instance_template.instance_template_id = 5
    assert bound(node).image_id is None
    [record] = logs.records
    assert (record.name, record.levelname, record.getMessage()) == (
        "korvanta.core.worker", "ERROR", "Could not parse image id from 5")
    assert record.exc_info
    # An image view refuses the value already when its address is read.
    with pytest.raises(TypeError, match="WorkerImage.url must be str or None, not int"):
        WorkerImage(image_record(instance_template_id=5)).image_id


@pytest.mark.parametrize("state, title", [
    (NodeState.SHUTTING_DOWN, "Shutting-down"), (NodeState.CAPACITY_NOT_AVAILABLE, "Provisioning"),
    (NodeState.RUNNING, "Running"),
])
def test_status_is_the_state_title(state, title):
    assert bound(make_node(state=state)).status == title


@pytest.mark.parametrize("state, flag, expected", [
    (NodeState.RUNNING, True, True),
    (NodeState.TERMINATED, False, True),
    (NodeState.SHUTTING_DOWN, False, True),
    (NodeState.FAILED, False, False),
    (NodeState.STOPPED, False, False),
    (NodeState.CAPACITY_NOT_AVAILABLE, False, False),
    (NodeState.RUNNING, False, False),
])
def test_terminating(state, flag, expected):
    w = bound(make_node(state=state))
    w._Worker__terminated = flag
    assert w.terminating is expected


def test_records_are_identities():
    node = make_node()
    assert bound(node) != bound(node)
    record = size_record()
    assert WorkerSize(record) != WorkerSize(record)


# ---------------------------------------------------------------- sizes and images


def test_size_view():
    record = size_record()
    s = WorkerSize(record)
    assert vars(s) == {"_instance_type": record}
    assert (s.name, s.cpu_cores, s.memory_gb, s.gpu_cores, s.default, s.auto_distributed) == (
        "Large", 8, 4.0, 0, True, False)
    assert str(s) == "Large,8,4.0,0,True,False"
    assert repr(s) == "name: Large\ncpu_cores: 8\nmemory_gb: 4.0\ngpu_cores: 0\ndefault: True\nauto_distributed: False"
    record.distributed = True
    assert s.auto_distributed is True
    assert s.get_csv_header() == WorkerSize(None).get_csv_header() == SIZE_HEADER


def test_image_view():
    record = image_record()
    i = WorkerImage(record)
    assert vars(i) == {"_instance_template": record}
    assert [getattr(i, p) for p in IMAGE_HEADER.split(",")] == [
        "registry/team/image:1.2", "Standard", "image", "cloud_worker", 3, "1.2", "1.0", "1.1", "Plain worker"]
    assert str(i) == "registry/team/image:1.2,Standard,image,cloud_worker,3,1.2,1.0,1.1,Plain worker"
    assert i.get_csv_header() == IMAGE_HEADER


@pytest.mark.parametrize("field, value", [("name", 1), ("description", b"x"), ("version", 1.0),
                                          ("min_app_version", 2), ("rec_app_version", []), ("service_type", 3),
                                          ("order", "5"), ("order", 2.5)])
def test_image_fields_of_another_type_are_refused(field, value):
    prop = {"min_app_version": "min_client_v", "rec_app_version": "recommended_client_v"}.get(field, field)
    with pytest.raises(TypeError, match=f"WorkerImage.{prop} must be"):
        getattr(WorkerImage(image_record(**{field: value})), prop)


def test_views_over_no_record_fail_at_read():
    with pytest.raises(AttributeError):
        WorkerSize(None).name
    with pytest.raises(AttributeError):
        WorkerImage(types.SimpleNamespace()).order


# ---------------------------------------------------------------- text forms


def test_image_row_blanks_commas_of_name_and_description_only(logs):
    i = WorkerImage(image_record(name="A, B", description="one,two"))
    assert str(i) == "registry/team/image:1.2,A  B,image,cloud_worker,3,1.2,1.0,1.1,one two"
    assert len(repr(i).split("\n")) == 9
    plain = WorkerImage(image_record(description=""))
    assert str(plain).endswith(",1.1,") and repr(plain).split("\n")[-1] == "description: "
    assert WorkerImage(image_record(description=None)).__str__().endswith(",1.1,")
    # A comma anywhere else shifts the columns: the listing falls back to the row.
    shifted = WorkerImage(image_record(version="1,2"))
    assert repr(shifted) == str(shifted)
    assert logs.messages("WARNING") == [
        "Header items do not match string items for WorkerImage. Will return a simpler representation."]


def test_size_with_comma_in_its_name_lists_as_its_row(logs):
    s = WorkerSize(size_record(instance_type="Large, fast"))
    assert len(str(s).split(",")) == 7 and repr(s) == str(s)
    [record] = logs.records
    assert (record.name, record.getMessage()) == (
        "korvanta.core.sdk", "Header items do not match string items for WorkerSize. Will return a simpler "
                             "representation.")


def test_line_breaks_become_blanks():
    s = WorkerSize(size_record(instance_type="two\r\nlines"))
    assert str(s).startswith("two  lines,") and repr(s).startswith("name: two  lines\ncpu_cores: 8\n")
    w = bound(make_node(name="a\nb", creation_time=datetime(2024, 1, 2, 3, 4, 5,
                                                             tzinfo=timezone(timedelta(hours=-5, minutes=-30)))))
    assert str(w).startswith("a b,") and ",2024-01-02 03:04:05-05:30," in str(w)


def test_guards_are_assertions(run_py):
    ran = run_py("""
        from korvantacore.pod_control import Worker
        from korvantacore.site_control import Region
        w = Worker(None)
        region = Region("http://127.0.0.1:9")
        for op in (lambda: w.terminating, lambda: w.run_task("x"), lambda: region._launch_new_k8s_node({})):
            try:
                op()
            except Exception as e:
                print(type(e).__name__)
    """, flags=("-O",))
    assert ran.out.split() == ["AttributeError", "AttributeError", "KeyError"], ran.err
