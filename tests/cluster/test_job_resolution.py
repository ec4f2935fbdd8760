"""Which job a monitoring call means, and the clients and dashboards of its cluster, per job kind."""
import base64
import json
import sys
import types

import pytest

COORD = "This code must run on a distributed job 'coordinator' worker, or you must provide job_dir and job_id parameters."
WORKER = "This code must run on a distributed job worker, or you must provide job_dir and job_id parameters."
EXECUTORS = [{"rank": 0, "instance_id": "first"}, {"rank": 1, "instance_id": "second"}]


@pytest.fixture
def pod(cr, monkeypatch):
    """pod(conf=None, rank=None, instance_id="own"): the calling pod's job configuration, rank and instance id."""

    def set_pod(conf=None, rank=None, instance_id="own"):
        monkeypatch.setattr(cr.base_runtime_glbl, "_distributed_conf_dict", None)
        for name, value in (("KVT_DISTRIBUTED_CONF", None if conf is None else base64.b64encode(json.dumps(conf).encode()).decode()),
                            ("KVT_JOB_RANK", None if rank is None else str(rank)),
                            ("K8S_WORKER_NODE_INSTANCE_ID", instance_id)):
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)

    return set_pod


@pytest.fixture
def on_disk(isolated):
    """A job ~/jobs/a with id j1 whose configuration file lists `executors`."""
    def write(executors=EXECUTORS, **conf):
        run = isolated / "jobs" / "a" / "run" / "j1"
        run.mkdir(parents=True, exist_ok=True)
        (run / "kvt_cluster_run.json").write_text(json.dumps(dict(conf, job_dir="~/jobs/a", executors=executors)))

    return write


@pytest.mark.parametrize("conf, rank, instance_id, required, outcome", [
    (None, 0, "own", True, (SystemError, "This code must run on a distributed cluster or you must provide job_dir "
                                         "and job_id")),
    ({}, 0, "own", True, (SystemError, "This code must run on a distributed cluster")),
    ({"executors": EXECUTORS}, 0, None, True, (AssertionError, "Could ot locate worker instance id")),
    ({"auto_distributed": True}, None, "own", True, "own"),
    ({"auto_distributed": True, "executors": EXECUTORS}, 2, "own", False, "own"),
    ({"executors": EXECUTORS}, None, "own", True, (ValueError, COORD)),
    ({"executors": EXECUTORS}, None, "own", False, (ValueError, WORKER)),
    ({"executors": EXECUTORS}, 2, "own", True, (ValueError, COORD)),
    ({"executors": EXECUTORS}, 2, "own", False, "first"),
    ({"executors": []}, 0, "own", True, "own"),
    ({"executors": EXECUTORS}, 0, "own", False, "first"),
    ({"executors": []}, 0, "own", False, (AssertionError, "Could not locate executors in distributed configuration")),
    ({"executors": "none"}, 0, "own", True, (Exception, "validation error")),
])
def test_resolution_from_the_pod(cr, pod, conf, rank, instance_id, required, outcome):
    pod(conf, rank, instance_id)
    call = lambda: cr.DistJobHelper._generate_coordinator_info(  # noqa: E731
        job_dir="~/jobs/a", job_id="", if_on_a_cluster_must_be_coordinator=required)
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0]) as e:
            call()
        assert str(e.value).startswith(outcome[1]) if outcome[0] is not Exception else outcome[1] in str(e.value)
    else:
        coordinator, config = call()
        assert coordinator == outcome and isinstance(config, cr.DistJobConfig)


def test_resolution_from_the_job_folder(cr, pod, on_disk, isolated):
    pod(None, None, None)  # any process: no pod configuration needed
    on_disk(job_type="dask")
    for required in (True, False):
        coordinator, conf = cr.DistJobHelper._generate_coordinator_info("~/jobs/a", "j1", required)
        assert coordinator == "first" and conf.job_type == cr.DistJobType.dask
    on_disk(executors=[])
    with pytest.raises(AssertionError) as e:
        cr.DistJobHelper._generate_coordinator_info("~/jobs/a", "j1")
    assert str(e.value) == f"No executors found for job_dir:{isolated}/jobs/a job_id: j1"
    with pytest.raises(FileNotFoundError, match="^~/jobs/a/run/j2/kvt_cluster_run.json is missing$"):
        cr.DistJobHelper._generate_coordinator_info("~/jobs/a", "j2")
    for job_dir, job_id in (("~/jobs/a", ""), (None, "j1"), ("", "j1")):  # half a name: the pod's job is meant
        with pytest.raises(SystemError, match="^This code must run on a distributed cluster"):
            cr.DistJobHelper._generate_coordinator_info(job_dir, job_id)
    with pytest.raises(TypeError, match="argument 'job_id' must be str or None"):
        cr.DistJobHelper._generate_coordinator_info("~/jobs/a", 1)


# ---------------------------------------------------------------- clients and dashboards

@pytest.fixture
def helpers(cr, monkeypatch):
    """Records the calls of the kind helpers and of opening a URL; each returns a marker."""
    calls = []
    for name in ("_get_dask_client", "_get_ray_client", "_get_spark_client"):
        monkeypatch.setattr(cr.DistJobHelper, name, staticmethod(
            lambda _n=name, **kw: calls.append((_n, kw)) or _n))
    from korvantacore import compute_backends, toolbox

    monkeypatch.setattr(compute_backends.engines, "get_spark_session",
                        staticmethod(lambda **kw: calls.append(("session", kw)) or "session"))
    monkeypatch.setattr(toolbox.BrowserHelper, "smart_open",
                        staticmethod(lambda **kw: calls.append(("open", kw)) or "ignored"))
    return calls


@pytest.fixture
def host(cr, monkeypatch):
    monkeypatch.setenv("KVT_PRIMARY_PROTOCOL", "https")
    monkeypatch.setattr(cr.base_runtime_glbl, "k8s_host_list", ["hub.example.net"])


@pytest.mark.parametrize("kind, auto, client_call, url_part", [
    ("dask", False, ("_get_dask_client", {"coordinator_instance_id": "own", "coordinator_port": 8786,
                                          "config_dict": {"k": 1}}), "daskui"),
    ("ray", False, ("_get_ray_client", {"coordinator_instance_id": "own", "config_dict": {"k": 1}}), "rayui"),
    ("spark", False, ("_get_spark_client", {"coordinator_instance_id": "own", "coordinator_port": 8786,
                                            "conn_conf": "conn", "config_dict": {"k": 1}}), "sparkui"),
    ("spark", True, ("session", {"conn_conf": "conn", "extra_spark_conf": {"k": 1}}), "sparkui"),
])
def test_client_and_dashboard_per_kind(cr, pod, helpers, host, kind, auto, client_call, url_part):
    pod({"job_type": kind, "auto_distributed": auto, "coordinator_port": 8786, "executors": EXECUTORS}, rank=0)
    assert cr.distributed.get_client(conn_conf="conn", config_dict={"k": 1}) == client_call[0]
    assert helpers == [client_call]
    url = f"https://{url_part}-wn-{'own' if auto else 'first'}.hub.example.net/"
    helpers.clear()
    assert cr.distributed.open_dashboard() == url
    assert helpers == [("open", {"url": url})]
    helpers.clear()
    assert cr.distributed.open_dashboard(get_url_only=1) == url and helpers == []


def test_agent_pods(cr, pod, helpers, host, on_disk):
    pod({"job_type": "dask", "coordinator_port": 8786, "executors": EXECUTORS}, rank=1, instance_id="second")
    with pytest.raises(ValueError, match=f"^{COORD}$"):
        cr.distributed.get_client()
    assert cr.distributed.open_dashboard() == "https://daskui-wn-first.hub.example.net/"
    on_disk(job_type="dask", coordinator_port=9000)
    cr.distributed.get_client("~/jobs/a", "j1")
    assert helpers[-1] == ("_get_dask_client",
                           {"coordinator_instance_id": "first", "coordinator_port": 9000, "config_dict": None})


@pytest.mark.parametrize("kind, message", [
    ("torch", "You do not need to create a client for job type 'torch' since these are not 'interactive clusters' "
              "by nature."),
    ("horovod", "You do not need to create a client for job type 'horovod' since"),
    ("python", "Auto client creation for job type 'python' is not supported. Please create the client manually."),
    ("custom", "Auto client creation for job type 'custom' is not supported."),
])
def test_kinds_without_a_cluster(cr, pod, helpers, kind, message):
    pod({"job_type": kind, "executors": EXECUTORS}, rank=0)
    for call in (cr.distributed.get_client, cr.distributed.open_dashboard):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value).startswith(message)
    assert helpers == []


def test_off_a_worker_and_argument_types(cr, pod, on_disk):
    pod(instance_id=None)
    on_disk(job_type="dask")
    with pytest.raises(SystemError, match=r"^This code is intended to run on a Korvanta AI worker\.$"):
        cr.distributed.get_client("~/jobs/a", "j1")
    with pytest.raises(SystemError, match=r"^This code must run on a Korvanta AI worker\.$"):
        cr.distributed.open_dashboard("~/jobs/a", "j1")
    with pytest.raises(TypeError, match="argument 'config_dict' must be dict or None"):
        cr.distributed.get_client(config_dict=[("a", 1)])
    with pytest.raises(TypeError, match="argument 'job_dir' must be str or None"):
        cr.distributed.open_dashboard(job_dir=1)


def test_spark_client_elsewhere_refused_without_pyspark(cr, pod, on_disk, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyspark", None)  # importing it would fail
    pod(instance_id="second")
    on_disk(job_type="spark", coordinator_port=7077)
    with pytest.raises(SystemError, match="^Korvanta AI Spark requires to run the actual processing code on the "):
        cr.distributed.get_client("~/jobs/a", "j1")


def test_ray_count_through_the_jobs_client(cr, pod, monkeypatch, adaptor):
    """The Ray job kind counts the live nodes through the client of the calling pod's job."""
    ray = types.ModuleType("ray")
    ray.is_initialized = lambda: True
    ray.nodes = lambda: [{"Alive": True}, {"Alive": False}, {}]
    monkeypatch.setitem(sys.modules, "ray", ray)
    a = adaptor(rank=0, world=2, cls=cr.RayAdaptor, job_type="ray", coordinator_port=6379)
    pod({"job_type": "ray", "executors": EXECUTORS}, rank=0, instance_id="wn-0")
    client, count = a._get_active_agent_count(client=None)
    assert client is ray and count == 1
