"""Watching a job from user code: waits, log view, coordinator information, counts, dashboards, the facade."""
import base64
import json

import pytest

from cluster_support import LOGGER


def infos(logs):
    return [r.getMessage() for r in logs.records if r.name == LOGGER and r.levelname == "INFO"]


class Clock:
    """A clock for the module's `time`: sleeping moves it on."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(cr, monkeypatch):
    c = Clock()
    monkeypatch.setattr(cr, "time", c)
    return c


@pytest.fixture
def job(isolated):
    """A job folder ~/jobs/a with run folder run/j1; job(states...) writes the configuration and state files."""
    run = isolated / "jobs" / "a" / "run" / "j1"

    def make(*states, executors=None, conf=True):
        run.mkdir(parents=True, exist_ok=True)
        if conf:
            n = len(states) if executors is None else executors
            (run / "kvt_cluster_run.json").write_text(json.dumps(
                {"job_dir": "~/jobs/a", "executors": [{"rank": r, "instance_id": f"i{r}"} for r in range(n)]}))
        for rank, state in enumerate(states):
            (run / f"rank_{rank}.json").write_text(
                "" if state is None else json.dumps({"rank": rank, "instance_id": f"i{rank}", "state": state}))
        return run

    make.run = run
    return make


def conf_env(conf):
    return base64.b64encode(json.dumps(conf).encode()).decode()


@pytest.fixture
def coordinator_info(cr, monkeypatch):
    """The calling pod belongs to the job of ~/jobs/a (its configuration comes from the environment); the job
    lookups are recorded and answered by the real resolution."""
    monkeypatch.setattr(cr.base_runtime_glbl, "_distributed_conf_dict", None)
    monkeypatch.setenv("KVT_DISTRIBUTED_CONF", conf_env({"job_dir": "~/jobs/a",
                                                         "executors": [{"rank": 0, "instance_id": "i0"}]}))
    calls = []
    real = cr.DistJobHelper._generate_coordinator_info

    def recorded(job_dir=None, job_id=None, if_on_a_cluster_must_be_coordinator=True):
        calls.append((job_dir, job_id, if_on_a_cluster_must_be_coordinator))
        return real(job_dir, job_id, if_on_a_cluster_must_be_coordinator)

    monkeypatch.setattr(cr.DistJobHelper, "_generate_coordinator_info", staticmethod(recorded))
    return calls


# ---------------------------------------------------------------- waits

def test_wait_for_start_when_started(cr, job, logs, clock):
    job("running")
    assert cr.DistJobHelper.wait_for_start("~/jobs/a", "j1") is None
    cr.distributed.wait_for_start("~/jobs/a", "j1", log_state=False)
    assert infos(logs) == ["Job has started."] and clock.sleeps == []


def test_wait_for_start_errors(cr, job, clock):
    with pytest.raises(TimeoutError) as e:
        cr.DistJobHelper.wait_for_start("~/jobs/a", "j1", timeout=0)
    assert str(e.value) == "Distributed job cluster did not start in 0 seconds. ~/jobs/a/run/j1 is missing"
    assert isinstance(e.value.__context__, FileNotFoundError) and clock.sleeps == []
    with pytest.raises(AssertionError, match="^sleep_between_refresh must be >= 1$"):
        cr.DistJobHelper.wait_for_start(sleep_between_refresh=0)
    job(conf=False)
    with pytest.raises(AssertionError, match=f"^Invalid job run directory. {job.run}/kvt_cluster_run.json is missing.$"):
        cr.DistJobHelper.wait_for_start("~/jobs/a", "j1", timeout=100)


def test_wait_for_start_messages_follow_a_mark_of_ten(cr, isolated, logs, clock):
    with pytest.raises(TimeoutError):
        cr.DistJobHelper.wait_for_start(f"{isolated}/jobs/a", "j1", timeout=40, sleep_between_refresh=15)
    assert infos(logs) == [
        f"Still waiting for job in {isolated}/jobs/a with id j1 to start for {t} seconds. Will timeout in {40 - t} "
        "seconds." for t in (15, 30)]
    assert clock.sleeps == [15, 15, 15]


def test_wait_for_running(cr, job, logs, clock, isolated):
    job("running", "running", None)
    with pytest.raises(TimeoutError) as e:
        cr.DistJobHelper.wait_for_running("~/jobs/a", "j1", timeout=12, sleep_between_refresh=11)
    assert str(e.value) == ("Distributed job cluster did not start after 12 seconds. Only 2 of 3 executors started "
                            f"running. You can view details in {job.run}.")
    assert infos(logs) == [f"Still waiting for job in {isolated}/jobs/a with id j1 to be running for 11 seconds. "
                           "Will timeout in 1 seconds. Only 2 of 3 executors started running."]
    job("running", "running", "running")
    cr.distributed.wait_for_running("~/jobs/a", "j1")
    assert infos(logs)[-1] == "All 3 executors of job id: j1 are running."


def test_wait_for_running_shares_one_budget(cr, job, clock, monkeypatch):
    run = job.run

    def late_start(seconds):
        clock.now += seconds
        if clock.now >= 1004:
            job("running", "pending")

    monkeypatch.setattr(clock, "sleep", late_start)
    with pytest.raises(TimeoutError, match="did not start after 6 seconds. Only 1 of 2"):
        cr.DistJobHelper.wait_for_running("~/jobs/a", "j1", timeout=6, sleep_between_refresh=2)
    assert clock.now == 1006 and run.exists()


@pytest.mark.parametrize("conf, error, text", [
    ("", FileNotFoundError, "kvt_cluster_run.json is not complete"),
    ("{}", AssertionError, "executors missing in "),
    ('{"executors": []}', AssertionError, "Could not locate executors in "),
])
def test_wait_for_running_bad_configuration(cr, job, clock, conf, error, text):
    (job("running") / "kvt_cluster_run.json").write_text(conf)
    with pytest.raises(error, match=text):
        cr.DistJobHelper.wait_for_running("~/jobs/a", "j1")


@pytest.mark.parametrize("record, key", [
    ({"state": "running"}, "instance_id"),
    ({"instance_id": "i1"}, "state"),
])
def test_wait_for_running_ends_on_a_state_file_missing_a_key(cr, job, logs, clock, record, key):
    (job("running", "running") / "rank_1.json").write_text(json.dumps(record))
    with pytest.raises(KeyError, match=key):
        cr.DistJobHelper.wait_for_running("~/jobs/a", "j1", timeout=0)
    assert infos(logs) == [] and clock.sleeps == []


def test_waits_find_the_current_job(cr, job, identity, coordinator_info, logs, clock):
    identity(1, job_id="j1")
    job("running", "running")
    cr.DistJobHelper.wait_for_running("/elsewhere", "")
    assert coordinator_info == [("/elsewhere", "", False)]
    assert infos(logs) == ["All 2 executors of job id: j1 are running."]


# ---------------------------------------------------------------- log view

@pytest.mark.parametrize("rank, role, hyphens, content", [
    (0, "Coordinator", 59, "line one\nline two\n"), (12, "Agent", 53, ""),
])
def test_view_log(cr, job, identity, capsys, rank, role, hyphens, content):
    identity(5)
    logs_dir = job("running") / "logs"
    logs_dir.mkdir()
    (logs_dir / f"rank_{rank}.log").write_text(content)
    cr.distributed.view_log("~/jobs/a", "j1", rank=rank)
    assert capsys.readouterr().out == (
        f"Viewing {role} Worker (Rank: {rank}) distributed job logs.\n{'-' * hyphens}\n\n{content}\n{'-' * 63}\n"
        "You can view more details using your observability system.\n"
        "Or you can view the live logs using the below terminal command.\n"
        f">  ! tail -f ~/jobs/a/run/j1/logs/rank_{rank}.log\n")


def test_view_log_errors(cr, job, identity, isolated, coordinator_info, monkeypatch, capsys):
    with pytest.raises(SystemError, match="^This code must run on a Korvanta AI worker.$"):
        cr.DistJobHelper.view_log("~/jobs/a", "j1", 0)
    identity(1, job_id="j1")
    with pytest.raises(FileNotFoundError, match=f"^Job directory {isolated}/jobs/a is missing.$"):
        cr.DistJobHelper.view_log(job_id="other")
    assert coordinator_info == [(None, "other", False)]
    job("running")
    with pytest.raises(FileNotFoundError, match=f"^Job agent rank 1 log file {job.run}/logs/rank_1.log is missing.$"):
        cr.DistJobHelper.view_log()
    monkeypatch.delenv("KVT_JOB_RANK")
    with pytest.raises(ValueError, match="^No rank provided. This code must run"):
        cr.DistJobHelper.view_log("~/jobs/a", "j1")
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- coordinator information, counts, dashboards

def test_read_coordinator_info_from_disk(cr, job):
    with pytest.raises(FileNotFoundError, match="^~/jobs/a/run/j1/kvt_cluster_run.json is missing$"):
        cr.DistJobHelper._read_coordinator_info_from_disk(job_dir="~/jobs/a", job_id="j1")
    job(conf=False)
    with pytest.raises(FileNotFoundError):
        cr.DistJobHelper._read_coordinator_info_from_disk(job_dir="~/jobs/a", job_id="j1")
    job("running", "ready")
    conf = cr.DistJobHelper._read_coordinator_info_from_disk(job_dir="~/jobs/a", job_id="j1")
    assert isinstance(conf, cr.DistJobConfig) and [e.instance_id for e in conf.executors] == ["i0", "i1"]
    with pytest.raises(TypeError, match="argument 'job_id' must be str"):
        cr.DistJobHelper._read_coordinator_info_from_disk(job_dir="~/jobs/a", job_id=None)


class RayClient:
    def __init__(self, nodes):
        self._nodes = nodes

    def nodes(self):
        return self._nodes


class DaskClient:
    def __init__(self, hosts):
        self.hosts = hosts

    def scheduler_info(self):
        return {"workers": {f"tcp://{h}:{i}": {"host": h} for i, h in enumerate(self.hosts)}}


@pytest.mark.parametrize("nodes, count, warned", [
    ([{"Alive": True}, {"Alive": True}, {}], 2, True), ([], 0, False), ([{"Alive": True}], 1, False),
])
def test_ray_worker_info(cr, logs, nodes, count, warned):
    assert cr.DistJobHelper.get_ray_worker_info(RayClient(nodes)) == count
    warnings = [r.getMessage() for r in logs.records if r.levelname == "WARNING"]
    assert warnings == ([f"Total number of Ray cluster nodes {len(nodes)} does not match alive nodes {count}. "
                         "Please verify Ray cluster health."] if warned else [])


@pytest.mark.parametrize("hosts, counts", [(["a", "a", "b"], (2, 3)), ([], (0, 0))])
def test_dask_worker_info(cr, hosts, counts):
    assert cr.DistJobHelper.get_dask_worker_info(client=DaskClient(hosts)) == counts


@pytest.mark.parametrize("protocol, hosts, method, url", [
    (None, ["h.example"], "_get_ray_dashboard_url", "https://rayui-wn-AbC.h.example/"),
    ("http", ["h1", "h2"], "_get_dask_dashboard_url", "http://daskui-wn-AbC.h1/"),
    (None, ["h"], "_get_spark_dashboard_url", "https://sparkui-wn-AbC.h/"),
])
def test_dashboard_urls(cr, monkeypatch, protocol, hosts, method, url):
    if protocol:
        monkeypatch.setenv("KVT_PRIMARY_PROTOCOL", protocol)
    else:
        monkeypatch.delenv("KVT_PRIMARY_PROTOCOL", raising=False)
    monkeypatch.setattr(cr.base_runtime_glbl, "k8s_host_list", hosts)
    assert getattr(cr.DistJobHelper, method)("AbC") == url
    monkeypatch.setattr(cr.base_runtime_glbl, "k8s_host_list", [])
    with pytest.raises(AssertionError, match="^Could not detect host url$"):
        getattr(cr.DistJobHelper, method)("AbC")
    with pytest.raises(TypeError, match="argument 'coordinator_instance_id' must be str"):
        getattr(cr.DistJobHelper, method)(1)


# ---------------------------------------------------------------- the facade

@pytest.mark.parametrize("env, job_id, rank, on_cluster, coordinator, agent", [
    ({}, None, None, False, False, False),
    ({"KVT_JOB_ID": "j1", "KVT_JOB_RANK": "0"}, "j1", 0, True, True, False),
    ({"KVT_JOB_ID": "", "KVT_JOB_RANK": "3"}, "", 3, True, False, True),
    ({"KVT_DISTRIBUTED_CONF": conf_env({"auto_distributed": True})}, None, None, False, True, False),
    ({"KVT_DISTRIBUTED_CONF": conf_env({"auto_distributed": False})}, None, None, False, False, False),
])
def test_facade_questions(cr, monkeypatch, env, job_id, rank, on_cluster, coordinator, agent):
    monkeypatch.setattr(cr.base_runtime_glbl, "_distributed_conf_dict", None)
    monkeypatch.delenv("KVT_DISTRIBUTED_CONF", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    d = cr.distributed
    assert (d.get_job_id(), d.get_job_rank(), d.running_on_a_cluster(), d.is_coordinator(), d.is_agent()) == \
        (job_id, rank, on_cluster, coordinator, agent)


def test_facade_refused_configuration_and_job_dir(cr, monkeypatch, isolated, capsys):
    monkeypatch.setattr(cr.base_runtime_glbl, "_distributed_conf_dict", None)
    monkeypatch.setenv("KVT_DISTRIBUTED_CONF", conf_env({"executors": "no"}))
    monkeypatch.setenv("KVT_GPU_COUNT", "2")
    assert cr.distributed.is_coordinator() is False and cr.distributed.get_gpu_count() == 2
    out = capsys.readouterr().out
    assert out.startswith("ERROR: Could not get dist job info ") and out.count("\n") >= 1
    (isolated / "jobs").mkdir()
    assert cr.distributed.validate_job_dir("~/jobs") is None
    with pytest.raises(FileNotFoundError) as e:
        cr.distributed.validate_job_dir(job_dir="~/gone")
    assert str(e.value) == ("Invalid distributed job directory. ~/gone not found, or not accessible by this worker.")
    with pytest.raises(TypeError, match="argument 'job_dir' must be str"):
        cr.distributed.validate_job_dir(None)
