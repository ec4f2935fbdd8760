"""Creating workers and workspaces through the fake console."""
import base64
import json
import re

import pytest

from fakes.worker import Reply
from korvantacore.wire_base import DistJobConfig, WorkerConfig
from worker_support import COUNTER, TEMPLATES, TYPES, WORKERS

DEFAULT_IMAGE = "registry.example.com:5000/kvt/worker:2.1"


def launches(console):
    return [r.form_dict for r in console.calls("POST", WORKERS)]


def pings(service):
    return [r for r in service.requests if r.name == "Ping"]


def encoded(value):
    return base64.b64encode(json.dumps(value).encode()).decode()


@pytest.fixture
def workspace_image(api):
    api.add_worker_template("kvt/workspace:3", service_type="workspace", order=2)
    return "kvt/workspace:3"


def test_create_worker_with_defaults(region, console, api, worker_service, logs):
    w = region.create_worker()
    reads = [r.path for r in console.requests if r.path in (TYPES, TEMPLATES)]
    assert reads == [TEMPLATES, TYPES]
    [form] = launches(console)
    assert form == {"container_image": DEFAULT_IMAGE, "display_name": w.name, "worker_node_type": "small",
                    "service_type": "cloud_worker"}
    assert re.fullmatch(r"Worker-\d+", w.name) and w.name == api.pods[w.instance_id]["display_name"]
    assert w.region is region and w in region._Region__worker_list and w.ready is True
    assert len(pings(worker_service)) == 2
    info = logs.messages("INFO", "korvanta.core.region")
    assert info[0] == f"Using the default worker size 'small' and image '{DEFAULT_IMAGE}'."
    assert info[1] == f"Starting {w.name} on region {region._get_k8s_region()}"
    assert info[2] == f"Started {w.name} (instance_id: {w.instance_id}) on region: {region._get_k8s_region()}."
    assert re.fullmatch(rf"{w.name} got ready in 0\.0 seconds\. Ping time: \d+\.\d+\.", info[3])


def test_worker_config_of_a_workspace_is_refused(region, console, workspace_image):
    with pytest.raises(ValueError, match="^Incorrect workspace must be cloud_worker$"):
        region.create_worker(WorkerConfig(service_type="workspace", worker_image="x", worker_size="small"))
    assert console.requests == []
    w = region.create_worker({"service_type": "workspace", "worker_size": "small"}, wait_until_ready=False)
    assert w.service_type == "workspace" and launches(console)[0]["container_image"] == workspace_image


def test_worker_config_without_service_type_receives_it(region, console):
    config = WorkerConfig(worker_size="small", worker_image="img:1")
    region.create_worker(config, wait_until_ready=False, unrelated=1)
    assert config.service_type == "cloud_worker"
    assert launches(console)[0]["container_image"] == "img:1"


def test_create_workspace_never_waits(region, console, worker_service, workspace_image):
    w = region.create_workspace(ignored=True)
    [form] = launches(console)
    assert re.fullmatch(r"Workspace-\d+", form["display_name"]) and form["service_type"] == "workspace"
    assert form["container_image"] == workspace_image and w.service_type == "workspace"
    assert pings(worker_service) == []


def test_create_workspace_forms(region, console, tmp_path, workspace_image):
    given = {"worker_size": "small"}
    region.create_workspace(given)
    assert given == {"worker_size": "small", "service_type": "workspace", "worker_image": workspace_image}
    region.create_workspace('{"worker_size": "large", "service_type": "cloud_worker"}')
    region.create_workspace(WorkerConfig(service_type="workspace"))
    assert [f["worker_node_type"] for f in launches(console)] == ["small", "large", "small"]
    with pytest.raises(AssertionError, match="^Service type cloud_worker is not compatible with workspace$"):
        region.create_workspace(WorkerConfig(service_type="cloud_worker"))
    path = tmp_path / "conf.json"
    path.write_text('{"worker_size": "large", "worker_image": "from-file:1"}')
    with pytest.raises(json.JSONDecodeError):
        region.create_workspace(str(path))
    region.create_worker(str(path), wait_until_ready=False)
    assert launches(console)[-1]["container_image"] == "from-file:1"


def test_cloud_keys_win_and_name_a_size_and_image_without_defaults(region, console):
    # The region cannot list its sizes or images: a configuration naming both still launches.
    console.inject("GET", TYPES, 500, {"msg": "down"}, times=None)
    console.inject("GET", TEMPLATES, 500, {"msg": "down"}, times=None)
    config = {"worker_size": "small", "cloud_worker_size": "large", "worker_image": "a:1", "cloud_worker_image": "b:2"}
    region.create_worker(config, wait_until_ready=False)
    only_cloud = {"cloud_worker_size": "large", "cloud_worker_image": "c:3"}
    region._create_worker(only_cloud, wait_until_ready=False)
    assert only_cloud == {"cloud_worker_size": "large", "cloud_worker_image": "c:3"}
    assert [(f["worker_node_type"], f["container_image"]) for f in launches(console)] == [("large", "b:2"),
                                                                                          ("large", "c:3")]
    assert console.count("GET", TYPES) == console.count("GET", TEMPLATES) == 0


def test_other_service_type_is_named_worker(region, console, logs):
    region.create_worker({"service_type": "gpu-box", "worker_image": "g:1"}, wait_until_ready=False)
    [form] = launches(console)
    assert re.fullmatch(r"Worker-\d+", form["display_name"]) and form["service_type"] == "gpu-box"
    assert "No worker name prefix defined for service type gpu-box. Will use default" in logs.messages("WARNING")


def test_network_protocol_and_additional_params(region, api, console, logs, monkeypatch):
    import types

    from korvantacore import fleet_model

    local = types.SimpleNamespace(get_default_log_level=lambda: "DEBUG", get_modules_log_level=lambda: None)
    monkeypatch.setattr(fleet_model, "LogManager", local)
    params = {"KVT_LOG_LEVEL": "WARNING", "api_secret": "s3cr3t-value"}
    w = region.create_worker({"worker_size": "small", "worker_image": "i:1", "network_protocol": "grpc",
                              "additional_params": encoded(params)}, wait_until_ready=False)
    assert launches(console)[0]["network_protocol"] == "grpc"
    assert api.pods[w.instance_id]["additional_params_dict"] == params
    assert "New worker additional params:\n['KVT_LOG_LEVEL', 'api_secret']" in logs.messages("DEBUG")
    assert not any("s3cr3t-value" in m for m in logs.messages())
    # The local configuration fills only what the parameters lack.
    other = region.create_worker({"worker_size": "small", "worker_image": "i:1",
                                  "additional_params": encoded({"team": "a"})}, wait_until_ready=False)
    assert api.pods[other.instance_id]["additional_params_dict"] == {"team": "a", "KVT_LOG_LEVEL": "DEBUG"}
    assert "network_protocol" not in launches(console)[1]


@pytest.mark.parametrize("params, error", [
    ("not base64!", Exception),
    (base64.b64encode(b"\xff\xfe").decode(), UnicodeDecodeError),
    (base64.b64encode(b"{not json").decode(), json.JSONDecodeError),
    (encoded([1, 2]), TypeError),
])
def test_bad_additional_params(region, console, params, error):
    with pytest.raises(error) as e:
        region.create_worker({"worker_size": "small", "worker_image": "i:1", "additional_params": params})
    if error is TypeError:
        assert "initial_dict" in str(e.value)
    assert launches(console) == []


def test_distributed_member_with_a_script_is_not_awaited(region, api, console, worker_service, dist_jobs, logs):
    api.launch_fields = {"job_id": "j-1"}
    config = WorkerConfig(worker_size="small", worker_image="i:1",
                          distributed_config=DistJobConfig(job_type="torch", py_file="train.py", job_dir="/jobs/a"))
    w = region.create_worker(config)
    assert pings(worker_service) == []
    [prepared] = dist_jobs.calls
    assert (prepared.coordinator_port, prepared.additional_ports) == (29500, None)
    assert config.distributed_config.coordinator_port is None
    assert logs.messages("INFO", "korvanta.core.region")[-1] == (
        f"Starting distributed cluster. Job id: j-1 coordinator (master) name: {w.name} instance_id: {w.instance_id} "
        "\nYou can view job logs using the observability service or /jobs/a/run/j-1/logs")


@pytest.mark.parametrize("distributed, wait, waited", [
    ({"job_type": "torch", "py_file": "train.py"}, True, True),
    ({"py_file": "train.py", "auto_distributed": True}, None, True),
    ({"job_type": "dask"}, None, True),
])
def test_distributed_wait_rule(region, api, worker_service, dist_jobs, logs, distributed, wait, waited):
    api.launch_fields = {"job_id": "j-2"}
    w = region.create_worker({"worker_size": "small", "worker_image": "i:1", "distributed_config": distributed},
                             wait_until_ready=wait)
    assert bool(pings(worker_service)) is waited
    assert logs.messages("INFO", "korvanta.core.region")[-1] == (
        f"Distributed cluster started running. Job id: j-2 coordinator (master) name: {w.name} instance_id: "
        f"{w.instance_id} ")


def test_worker_without_job_reports_nothing(region, api, logs):
    api.launch_fields = {"job_id": ""}
    region.create_worker({"worker_size": "small", "worker_image": "i:1"}, wait_until_ready=False)
    assert not any("istributed cluster" in m for m in logs.messages())


def test_failing_job_report_is_only_logged(region, api, dist_jobs, logs, monkeypatch):
    from korvantacore.pod_control import Worker

    monkeypatch.setattr(Worker, "job_id", property(lambda self: 1 / 0))
    w = region.create_worker({"worker_size": "small", "worker_image": "i:1"}, wait_until_ready=False)
    assert w in region._Region__worker_list
    [warning] = [r for r in logs.records if r.levelname == "WARNING"]
    assert warning.getMessage() == ("Could not infer job info, if there is one. Will continue 'business as usual'. "
                                    "division by zero") and warning.exc_info


@pytest.mark.parametrize("config, error, text", [
    ({"service_type": 5}, ValueError, "Could not re-validate worker configuration. "),
    ("[1, 2]", TypeError, None),
    ({"distributed_config": {"coordinator_port": "many"}}, ValueError, "Could not re-validate worker configuration. "),
    ({"distributed_config": {"py_file": "x.py"}}, ValueError,
     "Could not re-validate worker configuration. Default ports for Job Type: not-known is not implemented."),
])
def test_configurations_refused_before_launch(region, console, config, error, text):
    with pytest.raises(error) as e:
        region.create_worker(config)
    if text:
        assert str(e.value).startswith(text) and e.value.__cause__ is not None
    assert launches(console) == []


def test_failed_launch(region, console):
    region.worker_list
    console.inject("POST", WORKERS, 400, {"msg": "Quota exceeded", "details": "3 workers at most"})
    with pytest.raises(SystemError) as e:
        region.create_worker({"worker_size": "small", "worker_image": "i:1"})
    assert str(e.value) == ("Could not launch kubernetes Worker 'Worker-1': Could not start a new Worker.\n"
                            "Quota exceeded - 3 workers at most")
    assert region._Region__worker_list == []


def test_wait_that_times_out_keeps_the_worker_cached(region, worker_service):
    worker_service.handlers["Ping"] = lambda ctx: Reply(op_result="error", msg="pulling image")
    with pytest.raises(TimeoutError, match="pulling image$"):
        region.create_worker({"worker_size": "small", "worker_image": "i:1"})
    [w] = region._Region__worker_list
    assert w.ready is False


def test_private_steps_check_their_arguments(region, console):
    with pytest.raises(TypeError):
        region._create_worker({"worker_size": "small"}, True, other=1)
    with pytest.raises(TypeError):
        region._create_worker(None)
    with pytest.raises(TypeError):
        region._launch_new_k8s_node([])
    with pytest.raises(AssertionError, match="^No worker_size located in Worker config$"):
        region._launch_new_k8s_node({"worker_image": "i"})
    with pytest.raises(AssertionError, match="^No worker_image located in Worker config$"):
        region._launch_new_k8s_node({"worker_size": "small"})
    assert console.count("GET", COUNTER) == 0


def test_no_default_image_launches_nothing(region, api, console):
    api.worker_templates = []
    with pytest.raises(SystemError, match="could not retrieve default worker images"):
        region.create_worker()
    assert launches(console) == []
