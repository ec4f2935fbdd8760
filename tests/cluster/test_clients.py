"""Cluster clients: the Ray paths through a stand-in `ray` module, the Spark refusal, the count failures."""
import sys
import types

import pytest

from cluster_support import LOGGER


def lines(logs, level=None):
    return [r.getMessage() for r in logs.records if r.name == LOGGER and (level is None or r.levelname == level)]


@pytest.fixture
def ray(monkeypatch):
    """A stand-in of the `ray` library that records its initialisation."""
    mod = types.ModuleType("ray")
    mod.initialized = False
    mod.inits = []
    mod.listing = [{"Alive": True}, {"Alive": True}]
    mod.is_initialized = lambda: mod.initialized
    mod.nodes = lambda: mod.listing

    def init(*args, **kwargs):
        mod.inits.append((args, kwargs))
        mod.initialized = True

    mod.init = init
    monkeypatch.setitem(sys.modules, "ray", mod)
    return mod


def test_ray_client_connects_once(cr, ray, logs):
    assert cr.DistJobHelper._get_ray_client("abc", {"namespace": "n", "token": "s3cret"}) is ray
    assert ray.inits == [(("ray://kvt-svc-wn-abc:10001",), {"namespace": "n", "token": "s3cret"})]
    assert lines(logs) == ["Connecting to Ray Cluster.", "Connecting to Ray head node at 'ray://kvt-svc-wn-abc:10001'.",
                           "Using additional configuration: ['namespace', 'token']", "Ray is initialized.",
                           "Connected to Ray cluster with 2 worker nodes."]
    logs.records.clear()
    ray.listing = None  # the count fails: logged, the module still returned
    assert cr.DistJobHelper._get_ray_client(coordinator_instance_id="abc", config_dict={}) is ray
    assert len(ray.inits) == 1
    assert lines(logs, "INFO")[1] == ("Ray is already initialized, skipping. \n"
                                      "If you would like to re-initialize, call ray.shutdown() first.")
    errors = [r for r in logs.records if r.levelname == "ERROR"]
    assert errors[0].getMessage().startswith("Connected to Ray cluster, but could not check active workers count. ")
    assert errors[0].exc_info is not None


def test_ray_client_without_configuration(cr, ray, logs):
    cr.DistJobHelper._get_ray_client("abc", {})
    assert ray.inits == [(("ray://kvt-svc-wn-abc:10001",), {})]
    assert not any(m.startswith("Using additional") for m in lines(logs))


def test_spark_client_only_on_the_coordinator(cr, identity, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyspark", None)  # an import would fail
    identity(1, instance_id="agent")
    with pytest.raises(SystemError, match="^Korvanta AI Spark requires to run the actual processing code on the "
                                          "coordinator .* if you \\*must\\* connect from a remote client.$"):
        cr.DistJobHelper._get_spark_client("coord", 7077)
    identity(0, instance_id="coord")
    with pytest.raises(AssertionError, match="^No coordinator port detected$"):
        cr.DistJobHelper._get_spark_client("coord", 0)
    with pytest.raises(TypeError, match="argument 'coordinator_port' must be int"):
        cr.DistJobHelper._get_spark_client("coord", "7077")


def test_dask_client_refuses_port_zero(cr):
    pytest.importorskip("distributed")
    with pytest.raises(AssertionError, match="^No coordinator port detected$"):
        cr.DistJobHelper._get_dask_client("abc", 0, None)
