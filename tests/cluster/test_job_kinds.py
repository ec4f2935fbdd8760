"""Job kinds: default ports, the adaptor factory and custom adaptors, job folder names."""
import sys

import pytest

from cluster_support import LOGGER


def info_lines(logs):
    return [r.getMessage() for r in logs.records if r.name == LOGGER and r.levelname == "INFO"]


PORTS = [
    ("python", 52000, None), ("custom", 52000, None), ("spark", 7077, [4040, 7078, 7079]), ("dask", 8786, [8787]),
    ("ray", 6379, [8265, 10001]), ("torch", 29500, None), ("deepspeed", 29500, None), ("fairscale", 29500, None),
    ("horovod", 12355, [29501]),
]


@pytest.mark.parametrize("kind, port, extra", PORTS)
def test_default_ports(cr, kind, port, extra):
    jt = cr.DistJobType[kind]
    assert cr.DistJobHelper.get_default_ports(jt) == (port, extra)
    assert cr.DistJobHelper.get_default_ports(job_type=jt) == (port, extra)
    if extra is not None:
        first = cr.DistJobHelper.get_default_ports(jt)[1]
        first.append(1)
        assert cr.DistJobHelper.get_default_ports(jt)[1] == extra


def test_default_ports_read_the_defaults_at_the_call(cr, monkeypatch):
    monkeypatch.setattr(cr.DistJobDefaults, "DASK_WEB_UI_PORT", 9999)
    assert cr.DistJobHelper.get_default_ports(cr.DistJobType.dask) == (8786, [9999])


@pytest.mark.parametrize("kind, text", [(None, "not-known"), ("other", "other")])
def test_default_ports_unknown_kind(cr, kind, text):
    with pytest.raises(NotImplementedError) as e:
        cr.DistJobHelper.get_default_ports(kind)
    assert str(e.value) == (f"Default ports for Job Type: {text} is not implemented. "
                            "Please select the port your job needs explicitly.")


@pytest.mark.parametrize("conf, port, extra, lines", [
    (dict(job_type="spark"), 7077, [4040, 7078, 7079],
     ["Coordinator port not defined, defaulting to: 7077 for spark",
      "Additional ports are not defined, defaulting to: [4040, 7078, 7079] for spark"]),
    (dict(job_type="spark", coordinator_port=9000), 9000, [4040, 7078, 7079],
     ["Additional ports are not defined, defaulting to: [4040, 7078, 7079] for spark"]),
    (dict(job_type="ray", additional_ports=[1]), 6379, [1],
     ["Coordinator port not defined, defaulting to: 6379 for ray"]),
    (dict(job_type="torch"), 29500, None, ["Coordinator port not defined, defaulting to: 29500 for torch"]),
    (dict(job_type="python", coordinator_port=5), 5, None, []),
])
def test_prepare_fills_missing_ports_in_place(cr, logs, conf, port, extra, lines):
    c = cr.DistJobConfig(**conf)
    assert cr.DistJobHelper.prepare_cluster_run_config_or_get_none(cluster_run_conf=c) is c
    assert (c.coordinator_port, c.additional_ports) == (port, extra)
    assert info_lines(logs) == lines


@pytest.mark.parametrize("conf", [
    dict(job_type="spark", coordinator_port=1, additional_ports=[2]),
    dict(job_type=None, coordinator_port=1, additional_ports=[]),
    dict(job_type=None, auto_distributed=True),
])
def test_prepare_gives_none_when_nothing_is_missing(cr, logs, conf):
    c = cr.DistJobConfig(**conf)
    before = c.model_dump()
    assert cr.DistJobHelper.prepare_cluster_run_config_or_get_none(c) is None
    assert c.model_dump() == before and info_lines(logs) == []


def test_prepare_unknown_kind_leaves_the_configuration(cr):
    c = cr.DistJobConfig(additional_ports=[3])
    with pytest.raises(NotImplementedError, match="Job Type: not-known is"):
        cr.DistJobHelper.prepare_cluster_run_config_or_get_none(c)
    assert c.coordinator_port is None and c.additional_ports == [3]


# ---------------------------------------------------------------- the factory

@pytest.mark.parametrize("kind, cls", [
    ("python", "PythonAdaptor"), ("dask", "DaskAdaptor"), ("ray", "RayAdaptor"), ("spark", "SparkAdaptor"),
    ("torch", "DistributedTorchAdaptor"), ("deepspeed", "DeepSpeedAdaptor"), ("fairscale", "FairScaleAdaptor"),
    ("horovod", "HorovodAdaptor"),
])
def test_factory_kind_table(cr, identity, job_dir, kind, cls):
    identity(0)
    c = cr.DistJobConfig(job_type=kind, job_dir=str(job_dir))
    a = cr.DistJobHelper.job_adaptor_factory(c)
    assert type(a) is getattr(cr, cls) and a.cluster_run_conf is c
    assert cr.DistJobHelper.job_adaptor_factory(cluster_run_conf=c) is not a
    if kind == "deepspeed":
        assert a.ds_config_file_name == "ds_config.json"


def test_factory_none_kind_and_no_job(cr, identity):
    with pytest.raises(NotImplementedError) as e:
        cr.DistJobHelper.job_adaptor_factory(cr.DistJobConfig())
    assert str(e.value) == "Distributed job adaptor for type None is not implemented yet."
    with pytest.raises(ModuleNotFoundError) as e:  # not a job member: the base constructor refuses
        cr.DistJobHelper.job_adaptor_factory(cr.DistJobConfig(job_type="python", job_dir="/x"))
    assert str(e.value) == ("Could not instantiate distributed job adaptor class. "
                            "PythonAdaptor class cannot be instantiated if no job id defined.")
    assert isinstance(e.value.__cause__, AssertionError)


ADAPTOR_FILE = """
from korvantacore.cluster_run import PythonAdaptor, DistJobAdaptor
LOADS.append(1)
class Mine(PythonAdaptor):
    pass
class Plain:
    pass
def func():
    pass
"""


@pytest.fixture
def custom(cr, identity, job_dir, monkeypatch):
    """custom(reference, text=ADAPTOR_FILE, file="mine.py"): a custom job whose adaptor file is in the job folder."""
    identity(0)
    loads = []
    monkeypatch.setattr("builtins.LOADS", loads, raising=False)

    def make(reference, text=ADAPTOR_FILE, file="mine.py"):
        if file:
            (job_dir / file).write_text(text)
        return cr.DistJobConfig(job_type="custom", job_dir=str(job_dir), custom_adaptor=reference)

    make.loads = loads
    return make


def test_custom_adaptor_loaded_afresh(cr, custom, logs):
    c = custom("mine.Mine")
    modules = set(sys.modules)
    first = cr.DistJobHelper._load_custom_adaptor_class(c)
    second = cr.DistJobHelper._load_custom_adaptor_class(cluster_run_conf=c)
    assert first is not second and first.__name__ == "Mine" and first.__module__ == "mine"
    assert custom.loads == [1, 1] and set(sys.modules) == modules
    a = cr.DistJobHelper.job_adaptor_factory(c)
    assert type(a).__name__ == "Mine" and a.cluster_run_conf is c
    assert info_lines(logs)[0] == f"Loaded distributed job custom adaptor: {first}"


@pytest.mark.parametrize("reference, file, text, kind, message", [
    (None, None, None, ValueError, 'Distributed job "job_type": "custom" requires a custom job adaptor in job config. '
     'Please provide using the following format "custom_adaptor": "my_adaptor_python_file.MyAdaptor". If you need to '
     'run custom python code, simply use "job_type": "distributed_python".'),
    ("", None, None, ValueError, 'Distributed job "job_type": "custom" requires'),
    ("mine", None, None, ValueError, "Custom adaptor: mine must use py_file_name.ClassName format"),
    ("gone.Mine", None, None, FileNotFoundError, "Distributed job custom adaptor file '{dir}/gone.py' not found."),
    ("mine.py.Mine", "mine.py", ADAPTOR_FILE, FileNotFoundError,
     "Distributed job custom adaptor file '{dir}/mine.py.py' not found."),
    ("mine.", "mine.py", ADAPTOR_FILE, AttributeError, "Class '' not found in '{dir}/mine.py'."),
    ("mine.Other", "mine.py", ADAPTOR_FILE, AttributeError, "Class 'Other' not found in '{dir}/mine.py'."),
    ("mine.func", "mine.py", ADAPTOR_FILE, TypeError, "'func' is not a class."),
    ("mine.Plain", "mine.py", ADAPTOR_FILE, TypeError,
     "'Plain' is not a subclass of <class 'korvantacore.cluster_run.DistJobAdaptor'>."),
    ("pkg.sub.Mine", "pkg.sub.py", "import no_such_module_here\n", ModuleNotFoundError, "No module named"),
    ("mine.Mine", "mine.py", "def broken(:\n", SyntaxError, ""),
])
def test_custom_adaptor_failures(cr, custom, job_dir, reference, file, text, kind, message):
    c = custom(reference, text, file)
    message = message.replace("{dir}", str(job_dir))
    with pytest.raises(SystemError) as e:
        cr.DistJobHelper._load_custom_adaptor_class(c)
    assert type(e.value.__cause__) is kind
    assert str(e.value).startswith("Could not load distributed job custom adaptor module. " + message)
    with pytest.raises(ModuleNotFoundError) as f:
        cr.DistJobHelper.job_adaptor_factory(c)
    assert str(f.value) == "Could not instantiate distributed job adaptor class. " + str(e.value)
    assert type(f.value.__cause__) is SystemError and type(f.value.__cause__.__cause__) is kind


def test_custom_adaptor_edges(cr, custom, tmp_path):
    elsewhere = tmp_path / "abs_adaptor.py"
    elsewhere.write_text(ADAPTOR_FILE)
    assert cr.DistJobHelper._load_custom_adaptor_class(custom(f"{tmp_path}/abs_adaptor.Mine", file=None)).__name__ \
        == "Mine"
    c = custom("mine.Bad", ADAPTOR_FILE + "class Bad(DistJobAdaptor):\n    def __init__(self):\n        pass\n")
    with pytest.raises(ModuleNotFoundError, match="^Could not instantiate distributed job adaptor class. .*"
                                                  "unexpected keyword argument 'cluster_run_conf'"):
        cr.DistJobHelper.job_adaptor_factory(c)
    c = custom("mine.Mine", "raise KeyboardInterrupt\n")
    with pytest.raises(KeyboardInterrupt):
        cr.DistJobHelper.job_adaptor_factory(c)


# ---------------------------------------------------------------- job folder names

@pytest.mark.parametrize("path, short", [
    ("{h}/jobs/a", "~/jobs/a"), ("{h}", "~"), ("{h}2/x", "{h}2/x"), ("/data/jobs", "/data/jobs"), ("", ""),
])
def test_to_user_friendly_dir(cr, isolated, path, short):
    h = str(isolated)
    assert cr.DistJobHelper.to_user_friendly_dir(path.replace("{h}", h)) == short.replace("{h}", h)


@pytest.mark.parametrize("path, full", [
    ("~/jobs/a", "{h}/jobs/a"), ("~", "{h}"), ("/data/x~y", "/data/x~y"), ("~/x~y", "{h}/x~y"),
])
def test_from_user_friendly_dir(cr, isolated, path, full):
    assert cr.DistJobHelper.from_user_friendly_dir(path=path) == full.replace("{h}", str(isolated))


def test_folder_names_follow_home(cr, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path / "other"))
    assert cr.DistJobHelper.to_user_friendly_dir(f"{tmp_path}/other/j") == "~/j"
    with pytest.raises(TypeError, match="argument 'path' must be str"):
        cr.DistJobHelper.from_user_friendly_dir(None)
