"""Adaptor construction, identity, addresses, settings and folders."""
import pytest

from cluster_support import executors


def test_construction_fields(cr, identity):
    identity(3)
    conf = cr.DistJobConfig(job_dir="/j")
    a = cr.DistJobAdaptor(conf, unused=1)
    assert a.cluster_run_conf is conf and (a.job_id, a.rank) == ("42", 3)
    assert list(vars(a)) == ["cluster_run_conf", "job_id", "rank", "job_child_process", "stdout_thread",
                             "stderr_thread", "agents_awaited"]
    assert a.job_child_process is None and a.agents_awaited is False
    assert a.is_agent and not a.is_coordinator
    with pytest.raises(TypeError):
        cr.DistJobAdaptor(conf, 2)


@pytest.mark.parametrize("env, message", [
    ({"KVT_JOB_RANK": "0"}, "PythonAdaptor class cannot be instantiated if no job id defined."),
    ({"KVT_JOB_ID": "", "KVT_JOB_RANK": "0"}, "PythonAdaptor class cannot be instantiated if no job id defined."),
    ({"KVT_JOB_ID": "7"}, "PythonAdaptor class cannot be instantiated if no job rank defined."),
])
def test_construction_needs_a_job_identity(cr, monkeypatch, env, message):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(AssertionError) as e:
        cr.PythonAdaptor(cluster_run_conf=cr.DistJobConfig())
    assert str(e.value) == message


def test_a_rank_that_is_not_a_number_fails(cr, monkeypatch):
    monkeypatch.setenv("KVT_JOB_ID", "1")
    monkeypatch.setenv("KVT_JOB_RANK", "x")
    with pytest.raises(ValueError):
        cr.DistJobAdaptor(cr.DistJobConfig())


def test_identity_without_executors(cr, adaptor):
    a = adaptor(world=None)
    assert a.executors == [] and a.cluster_run_conf.executors is None
    assert a.world_size == 0 and a.coordinator_instance_id is None and a.coordinator_address is None
    assert a.is_coordinator and a.gpus == 0
    with pytest.raises(SystemError, match=r"^Could not locate executor info\. Is this worker part of a distributed job\?$"):
        a.executor


def test_identity_with_executors(cr, adaptor):
    a = adaptor(rank=1, world=3, coordinator_port=29500, gpus=2)
    assert a.executors is a.cluster_run_conf.executors and a.world_size == 3
    assert a.executor is a.cluster_run_conf.executors[1]
    assert (a.coordinator_instance_id, a.coordinator_address, a.coordinator_port) == ("wn-0", "kvt-svc-wn-wn-0", 29500)
    assert a.gpus == 2 and a.instance_id == "wn-1"


def test_first_rank_zero_is_the_coordinator(cr, adaptor):
    from korvantacore.wire_base import DistJobExecutor

    a = adaptor(executors=[DistJobExecutor(rank=1, instance_id="a"), DistJobExecutor(rank=0, instance_id=""),
                           DistJobExecutor(rank=0, instance_id="c")])
    assert a.coordinator_instance_id == "" and a.coordinator_address is None


def test_addresses(cr, adaptor, monkeypatch):
    a = adaptor()
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "123")
    assert a.host_address == "kvt-svc-wn-123"
    assert a.host_address_fqdn == "kvt-svc-wn-123.kvt-ns.svc.cluster.local"
    monkeypatch.setenv("KVT_NAMESPACE", "team")
    assert a.host_address_fqdn.startswith("kvt-svc-wn-123.team.")


@pytest.mark.parametrize("prop, conf, value", [
    ("retries", {}, 3), ("retries", {"retries": 0}, 0),
    ("sleep_between_retries", {}, 1), ("sleep_between_retries", {"sleep_between_retries": 0}, 0),
    ("job_start_timeout_seconds", {}, 600), ("job_start_timeout_seconds", {"job_start_timeout_seconds": 5}, 5),
    ("log_in_run_dir", {}, True), ("log_in_run_dir", {"log_in_run_dir": False}, False),
    ("capture_script_output", {}, True), ("capture_script_output", {"capture_script_output": False}, False),
    ("terminate_on_completion", {}, True), ("coordinator_is_worker", {}, True),
    ("coordinator_is_worker", {"coordinator_is_worker": False}, False),
    ("py_venv_name", {}, None), ("py_file", {"py_file": "a.py"}, "a.py"),
    ("job_type", {"job_type": "ray"}, "ray"),
])
def test_settings_fall_back_only_when_absent(cr, adaptor, prop, conf, value):
    assert getattr(adaptor(**conf), prop) == value


def test_defaults_are_read_at_use(cr, adaptor, monkeypatch):
    a = adaptor()
    monkeypatch.setattr(cr.DistJobDefaults, "retries", 9)
    monkeypatch.setattr(cr.DistJobDefaults, "JOB_RUN_DIR", "runs")
    assert a.retries == 9 and a.run_dir.endswith("/runs/42")


@pytest.mark.parametrize("configured, expected", [
    ("~/jobs", "{home}/jobs"), ("~/a~b", "{home}/a~b"), ("/data/~x", "/data/~x"), ("rel/", "rel/"),
])
def test_job_dir_home_expansion(cr, adaptor, isolated, configured, expected):
    assert adaptor(job_dir=configured).job_dir == expected.format(home=isolated)


@pytest.mark.parametrize("job_dir", [None, ""])
def test_job_dir_must_be_set(cr, adaptor, job_dir):
    a = adaptor(job_dir=job_dir)
    for prop in ("job_dir", "run_dir", "_run_config_file_path"):
        with pytest.raises(AssertionError, match=r"^Distributed job config job_dir param is not set\.$"):
            getattr(a, prop)


def test_run_folder_paths(cr, adaptor):
    a = adaptor(job_dir="/data/jobs/")
    assert a.run_dir == "/data/jobs/run/42"
    assert a._run_config_file_path == "/data/jobs/run/42/kvt_cluster_run.json"


def test_python_path(cr, adaptor, monkeypatch):
    import sys

    assert adaptor().python_path == sys.executable
    monkeypatch.setenv("KVT_VENVS_DIR", "/v")
    assert adaptor(py_venv_name="train").python_path == "/v/train/bin/python"


def test_properties_follow_a_replaced_configuration(cr, adaptor):
    a = adaptor(retries=5)
    a.cluster_run_conf = cr.DistJobConfig(job_dir="/x", executors=executors(2))
    assert a.retries == 3 and a.world_size == 2 and a.job_dir == "/x"
