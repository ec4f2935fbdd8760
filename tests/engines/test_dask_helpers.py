"""Dask clients on a local cluster (real `distributed`), and CUDA Dask clients
on a stand-in `dask_cuda` (no GPU here)."""
import multiprocessing
import sys
import types

import pytest

distributed = pytest.importorskip("distributed")


class RecordingClient:
    made = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        RecordingClient.made.append(self)


@pytest.fixture
def recording_client(monkeypatch):
    RecordingClient.made = []
    monkeypatch.setattr(distributed, "Client", RecordingClient)
    return RecordingClient


@pytest.mark.parametrize("cpus, workers", [(1, 1), (2, 1), (3, 2), (10, 8), (64, 51)])
def test_worker_count(cb, recording_client, monkeypatch, cpus, workers):
    monkeypatch.setattr(multiprocessing, "cpu_count", lambda: cpus)
    client = cb.DaskHelper.get_or_create_session(conn_conf={"conn_type": "S3"}, user_conf_dict={"ignored": 1})
    assert client.args == () and client.kwargs == {"n_workers": workers}
    assert cb.DaskHelper._singleton_client is client


def test_a_real_local_cluster(cb, monkeypatch):
    from distributed import deploy

    class LoopbackCluster(deploy.LocalCluster):
        # The client's own cluster, with its dashboard kept on loopback too.
        def __init__(self, *args, **kwargs):
            kwargs["dashboard_address"] = "127.0.0.1:0"
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(deploy, "LocalCluster", LoopbackCluster)
    monkeypatch.setattr(multiprocessing, "cpu_count", lambda: 2)
    first = cb.DaskHelper.get_or_create_session()
    try:
        second = cb.DaskHelper.get_or_create_session()
        try:
            assert first is not second and cb.DaskHelper._singleton_client is second
            assert len(first.scheduler_info()["workers"]) == 1
            assert first.submit(sum, [1, 2, 3]).result() == 6
            import dask.dataframe as dd
            import pandas as pd

            frame = dd.from_pandas(pd.DataFrame({"x": range(10)}), npartitions=2)
            assert second.compute(frame.x.sum()).result() == 45
        finally:
            second.close()
    finally:
        first.close()


@pytest.mark.parametrize("helper", ["DaskHelper", "RapidsDaskHelper"])
@pytest.mark.parametrize("kwargs, named", [
    ({"extra_conf_dict": "spark.x=1"}, "extra_conf_dict"),
    ({"user_conf_dict": [("a", 1)]}, "user_conf_dict"),
    ({"extra_conf_dict": 1, "user_conf_dict": 2}, "extra_conf_dict"),
])
def test_settings_must_be_dictionaries(cb, recording_client, monkeypatch, helper, kwargs, named):
    monkeypatch.setitem(sys.modules, "dask_cuda", None)  # nothing is bound before the check
    cls = getattr(cb, helper)
    before = object()
    monkeypatch.setattr(cls, "_singleton_client", before)
    with pytest.raises(TypeError, match=named):
        cls.get_or_create_session(**kwargs)
    assert recording_client.made == [] and cls._singleton_client is before


@pytest.fixture
def dask_cuda(monkeypatch):
    module = types.ModuleType("dask_cuda")
    module.clusters = []

    class LocalCUDACluster:
        def __init__(self, *args, **kwargs):
            assert args == () and kwargs == {}
            self.closed = False
            module.clusters.append(self)

        def close(self):
            self.closed = True

    module.LocalCUDACluster = LocalCUDACluster
    monkeypatch.setitem(sys.modules, "dask_cuda", module)
    return module


def test_rapids_client_gets_the_cuda_cluster(cb, dask_cuda, recording_client, monkeypatch):
    dask_client = object()
    monkeypatch.setattr(cb.DaskHelper, "_singleton_client", dask_client)
    client = cb.RapidsDaskHelper.get_or_create_session()
    assert client.args == (dask_cuda.clusters[0],) and client.kwargs == {}
    assert cb.RapidsDaskHelper._singleton_client is client and cb.DaskHelper._singleton_client is dask_client
    again = cb.RapidsDaskHelper.get_or_create_session()
    assert again is not client and len(dask_cuda.clusters) == 2


def test_rapids_binds_dask_cuda_first(cb, recording_client, monkeypatch):
    monkeypatch.setitem(sys.modules, "dask_cuda", None)
    with pytest.raises(ImportError):
        cb.RapidsDaskHelper.get_or_create_session()
    assert recording_client.made == [] and cb.RapidsDaskHelper._singleton_client is None


def test_rapids_releases_the_cluster_of_a_failing_client(cb, dask_cuda, monkeypatch):
    def no_gpu(cluster):
        raise RuntimeError("no usable GPU")

    monkeypatch.setattr(distributed, "Client", no_gpu)
    with pytest.raises(RuntimeError, match="no usable GPU"):
        cb.RapidsDaskHelper.get_or_create_session()
    assert dask_cuda.clusters[0].closed and cb.RapidsDaskHelper._singleton_client is None


@pytest.mark.parametrize("helper", ["DaskHelper", "RapidsDaskHelper"])
def test_job_descriptions_are_checked_and_dropped(cb, helper):
    cls = getattr(cb, helper)
    assert cls.update_dist_engine_job_description("nightly") is None
    with pytest.raises(TypeError, match="desc"):
        cls.update_dist_engine_job_description(None)
