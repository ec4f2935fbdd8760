"""The job kinds whose executors run the job file: Python, torch, FairScale, Horovod and DeepSpeed."""
import os
import stat
import subprocess
import sys

import pytest

from cluster_support import LOGGER

TRICKY = "a b'c\"d$(touch PWNED)`touch PWNED2`\\e"


@pytest.fixture
def interpreter(cr, monkeypatch):
    """interpreter(path): the job's Python interpreter for every adaptor."""

    class Venv:
        path = "/venv/bin/python"

        @staticmethod
        def get_python_path(name):
            return Venv.path

    monkeypatch.setattr(cr, "VirtualEnvHelper", Venv)

    def set_path(path):
        Venv.path = str(path)

    return set_path


@pytest.fixture
def launcher(tmp_path, monkeypatch):
    """An executable that prints each of its arguments on a line of its own; also on PATH as "deepspeed"."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("launcher", "deepspeed"):
        p = bin_dir / name
        p.write_text("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n")
        p.chmod(p.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return bin_dir / "launcher"


def run_script(a, cwd):
    env = dict(os.environ, **a.get_os_env_variables())
    out = subprocess.run(a.get_job_script().strip(), shell=True, cwd=cwd, env=env, capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


@pytest.mark.parametrize("cls, default", [
    ("PythonAdaptor", "job.py"), ("DistributedTorchAdaptor", "train.py"), ("FairScaleAdaptor", "train.py"),
    ("HorovodAdaptor", "train.py"), ("DeepSpeedAdaptor", "train.py"),
])
@pytest.mark.parametrize("py_file", [None, ""])
def test_default_job_file(cr, adaptor, job_dir, cls, default, py_file):
    a = adaptor(cls=getattr(cr, cls), py_file=py_file)
    assert a.py_file == default and a.py_file_path == os.path.join(str(job_dir), default)


def test_job_file_paths(cr, adaptor, job_dir):
    assert adaptor(cls=cr.PythonAdaptor, py_file="src/main.py").py_file_path == f"{job_dir}/src/main.py"
    assert adaptor(cls=cr.PythonAdaptor, py_file="/abs/x.py").py_file_path == "/abs/x.py"


def test_measure_utilization(cr, adaptor, job_dir, logs):
    (job_dir / "job.py").write_text("")
    assert adaptor(cls=cr.PythonAdaptor, measure_utilization=False).measure_utilization is False
    assert adaptor(cls=cr.PythonAdaptor).measure_utilization is True
    assert adaptor(cls=cr.PythonAdaptor, py_file="gone.py").measure_utilization is False
    assert logs.records == []
    a = adaptor(cls=cr.PythonAdaptor)
    a.cluster_run_conf.job_dir = None
    assert a.measure_utilization is False
    errors = [r for r in logs.records if r.name == LOGGER and r.levelname == "ERROR"]
    assert errors[0].getMessage() == "Could not check py_file_path" and errors[0].exc_info[0] is AssertionError


JD = "/data/job"


@pytest.mark.parametrize("cls, gpus, world, script", [
    ("PythonAdaptor", None, 1, "/venv/bin/python /data/job/job.py"),
    ("DistributedTorchAdaptor", None, 3,
     " /venv/bin/python -m torch.distributed.launch  --nproc_per_node=1  --nnodes=3  --node_rank=$RANK  "
     "--master_addr=\"$MASTER_ADDR\" --master_port=$MASTER_PORT  \"/data/job/train.py\" "),
    ("FairScaleAdaptor", 0, 2, " /venv/bin/python -m torch.distributed.launch  --nproc_per_node=1  --nnodes=2  "
     "--node_rank=$RANK  --master_addr=\"$MASTER_ADDR\" --master_port=$MASTER_PORT  \"/data/job/train.py\" "),
    ("DistributedTorchAdaptor", 4, 1, " /venv/bin/python -m torch.distributed.launch  --nproc_per_node=4  --nnodes=1"
     "  --node_rank=$RANK  --master_addr=\"$MASTER_ADDR\" --master_port=$MASTER_PORT  \"/data/job/train.py\" "),
    ("HorovodAdaptor", 2, 2, " /venv/bin/python \"/data/job/train.py\" "),
    ("DeepSpeedAdaptor", 2, 2, " deepspeed --hostfile=\"/data/job/run/42/hostfile\"  --no_ssh --node_rank=$RANK  "
     "--master_addr=\"$MASTER_ADDR\" --master_port=$MASTER_PORT  \"/data/job/train.py\"  --deepspeed "
     "--deepspeed_config \"/data/job/ds_config.json\" "),
])
def test_job_script_texts(cr, adaptor, interpreter, cls, gpus, world, script):
    a = adaptor(cls=getattr(cr, cls), gpus=gpus, world=world, job_dir=JD)
    assert a.get_job_script() == script


def test_torch_variables_and_validation(cr, adaptor, job_dir):
    a = adaptor(rank=1, world=2, cls=cr.DistributedTorchAdaptor, coordinator_port=0)
    assert a.get_os_env_variables() == {"RANK": "1", "WORLD_SIZE": "2", "MASTER_ADDR": "kvt-svc-wn-wn-0",
                                        "MASTER_PORT": "0"}
    with pytest.raises(FileNotFoundError, match=f"^Could not locate {job_dir}/train.py$"):
        a.validate()
    (job_dir / "train.py").write_text("")
    with pytest.raises(ValueError, match=r"^Could not locate coordinator \(master\) port\.$"):
        a.validate()
    a.cluster_run_conf.coordinator_port = 29500
    assert a.validate() is None
    a.cluster_run_conf.executors[0].instance_id = ""
    with pytest.raises(ValueError, match=r"^Could not locate coordinator \(master\) address\.$"):
        a.validate()
    with pytest.raises(SystemError, match="^Could not locate MASTER_ADDR in OS env variables$"):
        a.get_os_env_variables()
    a.cluster_run_conf.executors[0].instance_id = "x"
    a.cluster_run_conf.coordinator_port = None
    with pytest.raises(SystemError, match="^Could not locate MASTER_PORT in OS env variables$"):
        a.get_os_env_variables()
    with pytest.raises(ValueError, match="^Could not calculate world size.$"):
        adaptor(cls=cr.FairScaleAdaptor, world=0).validate()


@pytest.mark.parametrize("gpus, slots", [(4, "4"), (0, "1"), (None, "1")])
def test_deepspeed_hostfile(cr, adaptor, job_dir, gpus, slots):
    a = adaptor(cls=cr.DeepSpeedAdaptor, world=3, gpus=gpus)
    os.makedirs(a.run_dir)
    assert a._prepare_for_deepspeed() is True and a.created_hostfile is True
    lines = "".join(f"kvt-svc-wn-wn-{r} slots={slots}\n" for r in range(3))
    assert open(a.hostfile_path).read() == "# List of Korvanta AI distributed training job workers. \n\n" + lines
    assert a._prepare_for_deepspeed() is True  # its own file is written again
    other = adaptor(cls=cr.DeepSpeedAdaptor, world=3, gpus=gpus)
    with pytest.raises(SystemError, match=r"^Deepspeed hostfile .*/hostfile already exists. Is the job already"):
        other._prepare_for_deepspeed()


def test_deepspeed_prepare_and_validate(cr, adaptor, job_dir):
    a = adaptor(cls=cr.DeepSpeedAdaptor, world=1, coordinator_port=29500)
    assert a.prepare() is True and a.prepare() is True
    executors = a.cluster_run_conf.executors
    a.cluster_run_conf.executors = []
    a._create_deepspeed_hostfile()
    assert open(a.hostfile_path).read() == "# List of Korvanta AI distributed training job workers. \n\n"
    os.remove(a.hostfile_path)
    a.cluster_run_conf.executors = executors
    (job_dir / "train.py").write_text("")
    with pytest.raises(FileNotFoundError, match="^Could not locate DeepSpeed config file: .*/ds_config.json$"):
        a.validate()
    (job_dir / "ds_config.json").write_text("{}")
    with pytest.raises(FileNotFoundError, match=r"^Cannot locate DeepSpeed hostfile: .*/hostfile\.$"):
        a.validate()
    agent = adaptor(rank=1, world=2, cls=cr.DeepSpeedAdaptor, coordinator_port=29500)
    assert agent._prepare_for_deepspeed() is True and not os.path.exists(agent.hostfile_path)
    with pytest.raises(SystemError, match=r"^Coordinator \(master\) failed. Could not create .*/hostfile\.$"):
        agent.validate()
    a._create_deepspeed_hostfile()
    assert a.validate() is None and agent.validate() is None


def test_scripts_keep_each_value_one_argument(cr, adaptor, interpreter, launcher, tmp_path):
    jd = tmp_path / TRICKY
    jd.mkdir()
    (jd / "job.py").write_text("import sys\nprint('ran', sys.argv[0])\n")
    interpreter(sys.executable)
    a = adaptor(cls=cr.PythonAdaptor, job_dir=str(jd))
    assert run_script(a, jd) == [f"ran {jd}/job.py"]
    interpreter(launcher)
    t = adaptor(rank=1, world=2, cls=cr.DistributedTorchAdaptor, gpus=2, job_dir=str(jd), coordinator_port=29500)
    assert run_script(t, jd) == ["-m", "torch.distributed.launch", "--nproc_per_node=2", "--nnodes=2",
                                 "--node_rank=1", "--master_addr=kvt-svc-wn-wn-0", "--master_port=29500",
                                 f"{jd}/train.py"]
    h = adaptor(cls=cr.HorovodAdaptor, job_dir=str(jd), coordinator_port=12355)
    assert run_script(h, jd) == [f"{jd}/train.py"]
    d = adaptor(cls=cr.DeepSpeedAdaptor, world=1, job_dir=str(jd), coordinator_port=29500)
    assert run_script(d, jd) == [f"--hostfile={jd}/run/42/hostfile", "--no_ssh", "--node_rank=0",
                                 "--master_addr=kvt-svc-wn-wn-0", "--master_port=29500", f"{jd}/train.py",
                                 "--deepspeed", "--deepspeed_config", f"{jd}/ds_config.json"]
    assert not any(p.name.startswith("PWNED") for p in tmp_path.rglob("*"))
