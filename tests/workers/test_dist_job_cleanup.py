"""A distributed job's coordinator ends its own worker at clean-up, through the fake console."""
import pytest

from worker_support import EMAIL, WORKERS


@pytest.fixture
def coordinator(region, api, monkeypatch, tmp_path):
    """The adaptor of rank 0 on a running pod of the console, with the region as the current one."""
    from korvantacore import cluster_run, site_control
    from korvantacore.wire_base import DistJobConfig, DistJobExecutor

    pod = api.add_pod(EMAIL, state="RUNNING", display_name="Worker-7")
    monkeypatch.setattr(site_control.regions, "_regions__last_region", region)
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", pod["instance_id"])
    monkeypatch.setenv("KVT_JOB_ID", "j-1")
    monkeypatch.setenv("KVT_JOB_RANK", "0")

    def make(**conf):
        executors = [DistJobExecutor(rank=0, instance_id=pod["instance_id"])]
        return cluster_run.DistJobAdaptor(
            cluster_run_conf=DistJobConfig(job_dir=str(tmp_path), executors=executors, **conf))

    return make, pod


def deletions(console):
    return [r.path for r in console.requests if r.method == "DELETE"]


def test_coordinator_terminates_its_worker(coordinator, console, api):
    make, pod = coordinator
    make().cleanup()
    assert deletions(console) == [f"{WORKERS}{pod['instance_id']}/"]
    stored = api.pods[pod["instance_id"]]
    assert stored["state"] == "TERMINATING" and stored["_stop_reason"] == "Job completed"


def test_coordinator_that_keeps_its_worker(coordinator, console):
    make, _ = coordinator
    make(terminate_on_completion=False).cleanup()
    assert deletions(console) == []


def test_off_a_worker_cleanup_fails(coordinator, monkeypatch):
    make, _ = coordinator
    adaptor = make()
    monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID")
    with pytest.raises(SystemError, match="^This code is not running on a Korvanta AI Worker$"):
        adaptor.cleanup()
