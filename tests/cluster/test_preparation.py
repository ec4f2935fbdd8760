"""Job preparation: the run folder, the job configuration file and the release of the executors."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from cluster_support import LOGGER, executors

HERE = Path(__file__).parent
README = (
    "This folder is used by Korvanta AI to store interactive distributed cluster settings and logs.\n\n"
    "It is only used if you do not explicitly set a job_dir and you can use the contents of it to troubleshoot "
    "issues while the cluster is still up and running.\n\n"
    "Unlike job_dir's that you manually set, the contents of the run directories are cleaned-up after the job is "
    "terminated. \n\n")


def debug(logs):
    return [r.getMessage() for r in logs.records if r.name == LOGGER and r.levelname == "DEBUG"
            and not r.getMessage().startswith("Persisting")]


def test_single_executor_job(cr, adaptor, logs):
    a = adaptor(retries=4)
    assert a.prepare() is True
    folder = Path(a.run_dir)
    assert sorted(p.name for p in folder.iterdir()) == ["kvt_cluster_run.json", "logs", "rank_0.json"]
    conf = json.loads((folder / "kvt_cluster_run.json").read_text())
    assert set(conf) == {"job_dir", "executors", "retries"}  # only the fields that were set
    assert json.loads((folder / "rank_0.json").read_text())["state"] == "ready"
    assert debug(logs) == ["Preparing distributed job run directory", f"Creating distributed job run dir: {folder}"]
    a.validate()


def test_coordinator_waits_for_its_agents(cr, adaptor, logs):
    a = adaptor(world=3)
    folder = Path(a.run_dir)
    assert a.prepare() is False
    assert not (folder / "rank_0.json").exists()
    conf_text = (folder / "kvt_cluster_run.json").read_text()
    (folder / "rank_1.json").write_text('{"rank":1,"instance_id":"wn-1","state":"ready"}')
    assert a.prepare() is False
    (folder / "rank_2.json").write_text('{"rank":2,"instance_id":"wn-2","state":"ready"}')
    assert a.prepare() is True
    assert (folder / "kvt_cluster_run.json").read_text() == conf_text
    assert debug(logs).count("Coordinator preparation waiting: agents are not ready yet.") == 2
    assert debug(logs).count("Preparing distributed job run directory") == 1


def test_existing_configuration_file_is_used_unchanged(cr, adaptor):
    a = adaptor()
    folder = Path(a.run_dir)
    folder.mkdir(parents=True)
    (folder / "kvt_cluster_run.json").write_text("kept")
    assert a.prepare() is True
    assert (folder / "kvt_cluster_run.json").read_text() == "kept" and not (folder / "logs").exists()


def test_leftover_run_folder(cr, adaptor):
    a = adaptor()
    Path(a.run_dir).mkdir(parents=True)
    for _ in range(2):
        with pytest.raises(SystemError) as e:
            a.prepare()
        assert str(e.value) == (f"Distributed job run directory {a.run_dir} already exists and each job must start "
                                "with a fresh run directory. Please restart a fresh job.")


@pytest.mark.parametrize("coordinator, released", [
    (None, False), ("ready", False), ("killed", False), ("pending", False), ("running", True), ("completed", True),
])
def test_agent_release(cr, adaptor, logs, coordinator, released):
    a = adaptor(rank=1, world=None)
    assert a.prepare() is False  # no configuration file yet: nothing written
    assert debug(logs) == ["Agent preparation waiting: job run directory is not ready yet."]
    folder = Path(a.run_dir)
    folder.mkdir(parents=True)
    (folder / "kvt_cluster_run.json").write_text(
        cr.DistJobConfig(job_dir=a.job_dir, executors=executors(2)).model_dump_json(exclude_unset=True))
    if coordinator:
        (folder / "rank_0.json").write_text(json.dumps({"rank": 0, "instance_id": "wn-0", "state": coordinator}))
    assert a.prepare() is released
    assert json.loads((folder / "rank_1.json").read_text())["state"] == "ready"
    if not released:
        assert debug(logs)[-1] == "Agent preparation waiting: coordinator is not running yet."


def test_agent_raises_when_the_coordinator_failed(cr, adaptor):
    a = adaptor(rank=1, world=2)
    folder = Path(a.run_dir)
    folder.mkdir(parents=True)
    (folder / "kvt_cluster_run.json").write_text("{}")
    assert a.prepare() is False
    (folder / "rank_0.json").write_text('{"rank":0,"instance_id":"wn-0","state":"failed"}')
    with pytest.raises(SystemError, match="^Agent preparation failed since coordinator failed$"):
        a.prepare()


def test_missing_job_folder(cr, adaptor, tmp_path):
    from korvantacore.base_terms import CoreDef

    for missing in (str(tmp_path / "nowhere"), CoreDef.AUTO_CREATED_CLUSTER_RUN_DIR + "/"):
        with pytest.raises(FileNotFoundError) as e:
            adaptor(job_dir=missing).prepare()
        assert str(e.value) == f"Distributed job directory {missing} cannot be located."
    assert not os.path.exists(CoreDef.AUTO_CREATED_CLUSTER_RUN_DIR)


def test_auto_created_job_folder(cr, adaptor):
    from korvantacore.base_terms import CoreDef

    auto = Path(CoreDef.AUTO_CREATED_CLUSTER_RUN_DIR)
    assert adaptor(job_dir=str(auto)).prepare() is True
    assert (auto / "readme.txt").read_bytes() == README.encode()
    (auto / "readme.txt").write_text("mine")
    adaptor(job_dir=str(auto), world=1).prepare()  # folder exists: no new readme
    assert (auto / "readme.txt").read_text() == "mine"


def test_auto_created_folder_needs_the_my_drive(cr, adaptor, monkeypatch, tmp_path):
    from korvantacore.base_terms import CoreDef

    monkeypatch.setattr(CoreDef, "MY_DRIVE", str(tmp_path / "no-drive"))
    with pytest.raises(FileNotFoundError) as e:
        adaptor(job_dir=CoreDef.AUTO_CREATED_CLUSTER_RUN_DIR).prepare()
    assert str(e.value) == ("You need access to Korvanta AI 'my' drives to use this type of distributed job "
                            "clusters. Please request from your admin")


def test_auto_created_folder_that_cannot_be_made(cr, adaptor, monkeypatch, tmp_path):
    from korvantacore.base_terms import CoreDef

    (tmp_path / "my" / "file").write_text("")
    monkeypatch.setattr(CoreDef, "AUTO_CREATED_CLUSTER_RUN_DIR", str(tmp_path / "my" / "file" / ".distributed"))
    with pytest.raises(SystemError) as e:
        adaptor(job_dir=CoreDef.AUTO_CREATED_CLUSTER_RUN_DIR).prepare()
    assert str(e.value) == f"Could not create {CoreDef.AUTO_CREATED_CLUSTER_RUN_DIR} please try again later."


def test_validate(cr, adaptor):
    with pytest.raises(ValueError, match=r"^Could not calculate world size\.$"):
        adaptor(world=None).validate()
    assert adaptor(world=1).validate() is None


def start_executors(job_dir, world, mode, script):
    procs = {}
    for rank in reversed(range(world)):  # agents first: they wait for the coordinator's files
        env = dict(os.environ, KVT_JOB_ID="j7", KVT_JOB_RANK=str(rank), K8S_WORKER_NODE_INSTANCE_ID=f"wn-{rank}")
        procs[rank] = subprocess.Popen([sys.executable, str(HERE / "executor_process.py"), str(job_dir), str(world),
                                        mode, script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True)
    out = {}
    for rank, p in procs.items():
        stdout, stderr = p.communicate(timeout=90)
        assert p.returncode == 0, stderr
        out[rank] = [line.split(" ", 2) for line in stdout.splitlines()]
    return out


def test_one_coordinator_and_three_agent_processes(job_dir):
    out = start_executors(job_dir, 4, "run", 'sleep 0.2; echo "rank $RANK of $WORLD_SIZE"')
    prepared = {rank: float(lines[0][2]) for rank, lines in out.items()}
    assert all(lines[0][0] == "prepared" for lines in out.values())
    assert all(prepared[r] >= prepared[0] for r in (1, 2, 3))  # agents are released after the coordinator
    assert {rank: lines[-1] for rank, lines in out.items()} == {r: ["state", str(r), "completed"] for r in range(4)}
    folder = job_dir / "run" / "j7"
    for rank in range(4):
        assert f"rank {rank} of 4\n" in (folder / "logs" / f"rank_{rank}.log").read_text()
        assert json.loads((folder / f"rank_{rank}.json").read_text())["state"] == "completed"


def test_a_failed_coordinator_fails_its_agents(job_dir):
    out = start_executors(job_dir, 3, "fail", "true")
    assert out[0][-1] == ["state", "0", "failed"]
    for rank in (1, 2):
        assert out[rank] == [["error", str(rank), "Agent preparation failed since coordinator failed"]]
