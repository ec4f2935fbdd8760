"""Executor state files, the coordinator's configuration taken over by agents, and states."""
import json
from pathlib import Path

import pytest

from cluster_support import LOGGER, executors


def messages(logs, level):
    return [r.getMessage() for r in logs.records if r.name == LOGGER and r.levelname == level]


def run_folder(a):
    Path(a.run_dir).mkdir(parents=True)
    return Path(a.run_dir)


def test_state_file_is_one_compact_object(cr, adaptor):
    a = adaptor(rank=3, world=4, gpus=1)
    folder = run_folder(a)
    a._DistJobAdaptor__set_initial_executor_state()
    text = (folder / "rank_3.json").read_text()
    assert text == ('{"rank":3,"instance_id":"wn-3","state":"ready","gpus":1,"used_ram":0,"peak_ram":0,"total_ram":0,'
                    '"used_vram":0,"peak_vram":0,"reserved_vram":0,"total_vram":0}')
    assert cr.DistJobExecutor.model_validate_json(text) == a.executor
    assert sorted(p.name for p in folder.iterdir()) == ["rank_3.json"]  # no temporary file left behind


def test_state_setter_writes_only_changes(cr, adaptor, logs):
    a = adaptor()
    folder = run_folder(a)
    assert a.state == cr.DistJobExecutorState.pending and a.executor.state is None
    a.state = cr.DistJobExecutorState.pending
    assert json.loads((folder / "rank_0.json").read_text())["state"] == "pending"
    (folder / "rank_0.json").unlink()
    a.state = cr.DistJobExecutorState.pending
    assert not (folder / "rank_0.json").exists()
    a.state = cr.DistJobExecutorState.running
    assert json.loads((folder / "rank_0.json").read_text()) == {"rank": 0, "instance_id": "wn-0", "state": "running"}


def test_initial_state_rewrites_a_ready_record(cr, adaptor):
    a = adaptor(gpus=4)
    folder = run_folder(a)
    a.executor.state = cr.DistJobExecutorState.ready
    a.executor.used_ram = 77
    a._DistJobAdaptor__set_initial_executor_state()
    data = json.loads((folder / "rank_0.json").read_text())
    assert data["state"] == "ready" and data["used_ram"] == 0 and data["gpus"] == 4


def test_missing_run_folder_is_logged_with_an_empty_path(cr, adaptor, logs):
    a = adaptor()
    a.state = cr.DistJobExecutorState.ready  # returns normally
    assert messages(logs, "ERROR") == [
        f"Could not persist executor state file  'Dist job run dir {a.run_dir} does not exist'."]
    assert a.executor.state == cr.DistJobExecutorState.ready and not Path(a.run_dir).exists()


def test_failure_under_the_auto_created_folder_is_an_info_line(cr, adaptor, logs):
    from korvantacore.base_terms import CoreDef

    auto = Path(CoreDef.AUTO_CREATED_CLUSTER_RUN_DIR)
    a = adaptor(job_dir=str(auto))
    folder = run_folder(a)
    (folder / "rank_0.json").mkdir()  # the rename onto it fails after the run folder test
    a.state = cr.DistJobExecutorState.ready
    [line] = [m for m in messages(logs, "INFO") if m.startswith("Could not persist")]
    assert line.startswith(f"Could not persist executor state file {folder}/rank_0.json '")
    assert line.endswith(f"'. Note: This is common for temporary run folders in {auto}")
    assert messages(logs, "ERROR") == []


def test_unknown_own_record_propagates(cr, adaptor):
    a = adaptor(world=None)
    with pytest.raises(SystemError, match="Could not locate executor info"):
        a.state
    with pytest.raises(SystemError, match="Could not locate executor info"):
        a.state = cr.DistJobExecutorState.ready


def write_state(folder, rank, text):
    (folder / f"rank_{rank}.json").write_text(text)


def test_refresh_reads_the_others_and_skips_bad_files(cr, adaptor, logs):
    a = adaptor(rank=1, world=5)
    folder = run_folder(a)
    write_state(folder, 0, '{"rank":0,"instance_id":"wn-0","state":"running","used_ram":5}')
    write_state(folder, 1, '{"rank":1,"instance_id":"wn-1","state":"failed"}')  # own file: never read back
    write_state(folder, 2, "")
    write_state(folder, 3, '{"rank":3,"inst')
    before = list(a.executors)
    a._DistJobAdaptor__refresh_executors_state()
    assert a.executors[0].state == cr.DistJobExecutorState.running and a.executors[0].used_ram == 5
    assert a.executors[1:] == before[1:] and a.executors[1] is before[1]
    [warning] = messages(logs, "WARNING")
    assert warning.startswith(f"Could not read {folder}/rank_3.json. ") and "validation error" in warning
    assert a._coordinator_state == cr.DistJobExecutorState.running


def test_coordinator_needs_its_executor_list(cr, adaptor):
    a = adaptor(world=None)
    run_folder(a)
    with pytest.raises(AssertionError, match=r"^Coordinator must have executors state known at start\.$"):
        a._DistJobAdaptor__refresh_executors_state()
    a.cluster_run_conf.executors = []
    a._DistJobAdaptor__refresh_executors_state()


def test_agent_takes_over_the_coordinators_configuration(cr, adaptor):
    a = adaptor(rank=1, world=None, retries=7)
    folder = run_folder(a)
    with pytest.raises(AssertionError) as e:
        a._DistJobAdaptor__refresh_executors_state()
    assert str(e.value) == ""
    coordinator = cr.DistJobConfig(job_dir=a.job_dir, executors=executors(2), coordinator_port=99)
    (folder / "kvt_cluster_run.json").write_text(coordinator.model_dump_json(exclude_unset=True))
    a._DistJobAdaptor__refresh_executors_state()
    assert a.cluster_run_conf == coordinator and a.retries == 3 and a.coordinator_port == 99
    (folder / "kvt_cluster_run.json").write_text(cr.DistJobConfig(job_dir=a.job_dir).model_dump_json())
    a.cluster_run_conf.executors = None
    with pytest.raises(AssertionError, match="^Agent could not load distributed job config from coordinator$"):
        a._DistJobAdaptor__refresh_executors_state()


def test_agent_with_an_empty_list_keeps_its_configuration(cr, adaptor):
    a = adaptor(rank=1, executors=[])
    a._DistJobAdaptor__refresh_executors_state()
    assert a.cluster_run_conf.executors == []


def test_coordinator_state_without_a_coordinator(cr, adaptor):
    from korvantacore.wire_base import DistJobExecutor

    pending = cr.DistJobExecutorState.pending
    assert adaptor(world=None)._coordinator_state == pending
    assert adaptor(executors=[DistJobExecutor(rank=1, instance_id="x", state="running")])._coordinator_state == pending
    assert adaptor(world=2)._coordinator_state == pending
