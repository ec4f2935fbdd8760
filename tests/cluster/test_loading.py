"""Loading of korvantacore.cluster_run: names, defaults, class tree and member shapes."""
import abc
import inspect

import pytest

DEFAULTS = {
    "JOB_RUN_DIR": "run", "JOB_CONF_FILE_NAME": "kvt_cluster_run.json", "EXECUTOR_LOGS_DIR": "logs",
    "HOME_DIR_ERROR_FILE": "distributed_job_error.log", "EXECUTOR_STATE_FILE_PREFIX": "rank_",
    "KILL_JOB_GRACE_SEC": 2, "job_start_timeout_seconds": 600, "retries": 3, "retries_for_interactive": 10,
    "sleep_between_retries": 1, "sleep_between_retries_for_interactive": 5, "log_in_run_dir": True,
    "measure_utilization_interval": 3, "SPARK_WEB_UI_PORT": 4040, "DASK_WEB_UI_PORT": 8787,
    "RAY_DASHBOARD_PORT": 8265, "RAY_CLIENT_SERVER_PORT": 10001,
}


def test_module_names_in_order(cr):
    names = [k for k in vars(cr) if not k.startswith("__")]
    assert names == [
        "json", "os", "subprocess", "ABC", "datetime", "time", "Thread", "get_logger", "Log", "LogManager",
        "DistJobType", "DistJobExecutorState", "DistJobConfig", "DistJobExecutor", "ConnConf", "base_runtime_glbl",
        "CoreDef", "VirtualEnvHelper", "Stats", "DistJobDefaults", "DistJobAdaptor", "PythonAdaptor",
        "InteractiveClusterAdaptor", "DaskAdaptor", "SparkAdaptor", "RayAdaptor", "DistributedTorchAdaptor",
        "FairScaleAdaptor", "HorovodAdaptor", "DeepSpeedAdaptor", "DistJobHelper", "distributed"]
    from datetime import datetime
    from threading import Thread
    assert cr.ABC is abc.ABC and cr.datetime is datetime and cr.Thread is Thread


def test_defaults(cr):
    values = {k: v for k, v in vars(cr.DistJobDefaults).items() if not k.startswith("__")}
    assert list(values) == list(DEFAULTS) and values == DEFAULTS
    assert cr.DistJobDefaults.__doc__ is None and cr.DistJobDefaults.__bases__ == (object,)


@pytest.mark.parametrize("name, bases, metaclass", [
    ("DistJobAdaptor", ("ABC",), abc.ABCMeta),
    ("PythonAdaptor", ("DistJobAdaptor",), abc.ABCMeta),
    ("InteractiveClusterAdaptor", ("DistJobAdaptor", "ABC"), abc.ABCMeta),
    ("DaskAdaptor", ("InteractiveClusterAdaptor",), abc.ABCMeta),
    ("SparkAdaptor", ("InteractiveClusterAdaptor",), abc.ABCMeta),
    ("RayAdaptor", ("InteractiveClusterAdaptor",), abc.ABCMeta),
    ("DistributedTorchAdaptor", ("PythonAdaptor",), abc.ABCMeta),
    ("FairScaleAdaptor", ("DistributedTorchAdaptor",), abc.ABCMeta),
    ("HorovodAdaptor", ("DistributedTorchAdaptor",), abc.ABCMeta),
    ("DeepSpeedAdaptor", ("DistributedTorchAdaptor",), abc.ABCMeta),
    ("DistJobHelper", ("object",), type),
    ("distributed", ("object",), type),
])
def test_class_tree(cr, name, bases, metaclass):
    cls = getattr(cr, name)
    assert [b.__name__ for b in cls.__bases__] == list(bases)
    assert type(cls) is metaclass and not getattr(cls, "__abstractmethods__", None)
    assert cls.__module__ == "korvantacore.cluster_run" and cls.__qualname__ == name


def test_resolution_orders(cr):
    assert [c.__name__ for c in cr.InteractiveClusterAdaptor.__mro__] == [
        "InteractiveClusterAdaptor", "DistJobAdaptor", "ABC", "object"]
    assert [c.__name__ for c in cr.FairScaleAdaptor.__mro__] == [
        "FairScaleAdaptor", "DistributedTorchAdaptor", "PythonAdaptor", "DistJobAdaptor", "ABC", "object"]
    assert [k for k in vars(cr.FairScaleAdaptor) if not k.startswith("_")] == []
    assert cr.FairScaleAdaptor.__doc__ is None and cr.InteractiveClusterAdaptor.__doc__


def kinds(cls):
    out = []
    for name, value in vars(cls).items():
        if name in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__abstractmethods__",
                    "_abc_impl"):
            continue
        kind = ("property" if isinstance(value, property) else "static" if isinstance(value, staticmethod)
                else "method" if callable(value) else "attribute")
        out.append((name, kind))
    return out


def test_adaptor_members_in_definition_order(cr):
    members = kinds(cr.DistJobAdaptor)
    assert len(members) == 66  # logger and 65 member names
    assert members[:8] == [
        ("logger", "attribute"), ("__init__", "method"), ("executors", "property"), ("executor", "property"),
        ("state", "property"), ("gpus", "property"), ("_DistJobAdaptor__persist_executor_file", "method"),
        ("_DistJobAdaptor__load_coordinator_cluster_run_conf", "method")]
    assert members[-4:] == [("wait_for_agents_to_join", "method"), ("run", "method"), ("kill_job", "method"),
                            ("cleanup", "method")]
    assert dict(members)["log_error_to_home_dir"] == "static"
    assert cr.DistJobAdaptor.state.fset is not None and cr.DistJobAdaptor.executor.fset is None


@pytest.mark.parametrize("member, signature, returns", [
    ("__init__", "(self, cluster_run_conf: 'DistJobConfig', **kwargs)", None),
    ("log_error_to_home_dir", "(log_text: 'str', exc_info: 'bool' = True)", None),
    ("log_to_run_dir", "(self, log_text: 'str', append_date: 'bool' = False)", None),
    ("log_info", "(self, log_text: 'str', append_date: 'bool' = True)", None),
    ("log_warning", "(self, log_text: 'str', exc_info: 'bool' = True, append_date: 'bool' = True)", None),
    ("_stream_task_output", "(self, stream, log_function)", None),
    ("_get_gpu_stats", "(self) -> 'list[list[str]]'", "list[list[str]]"),
    ("prepare", "(self) -> 'bool'", "bool"),
    ("run", "(self)", None),
])
def test_adaptor_method_shapes(cr, member, signature, returns):
    fn = getattr(cr.DistJobAdaptor, member)
    assert str(inspect.signature(fn)) == signature
    assert fn.__annotations__.get("return") == returns


@pytest.mark.parametrize("member, result", [
    ("executors", "list[DistJobExecutor]"), ("state", "DistJobExecutorState"), ("py_venv_name", "str | None"),
    ("coordinator_port", "int | None"), ("job_type", "DistJobType"), ("start_cluster_before_job", "bool"),
])
def test_adaptor_property_results(cr, member, result):
    assert getattr(cr.DistJobAdaptor, member).fget.__annotations__ == {"return": result}


def test_state_setter_shape(cr):
    assert cr.DistJobAdaptor.state.fset.__annotations__ == {"cluster_run_state": "DistJobExecutorState"}


def test_logger_is_shared(cr):
    assert cr.DistJobAdaptor.logger.name == "korvanta.core.distributed"
    assert cr.DistJobAdaptor.logger is cr.DistJobHelper.logger is cr.RayAdaptor.logger


@pytest.mark.parametrize("cls, member, kind, signature", [
    ("PythonAdaptor", "py_file_path", "property", "(self) -> 'str'"),
    ("InteractiveClusterAdaptor", "_get_active_agent_count", "method",
     "(self, client: 'object | None') -> 'tuple[object | None, int]'"),
    ("DeepSpeedAdaptor", "__init__", "method", "(self, ds_config_file_name: 'str' = 'ds_config.json', **kwargs)"),
    ("DistJobHelper", "get_default_ports", "static", "(job_type: 'DistJobType') -> 'tuple[int, list[int] | None]'"),
    ("DistJobHelper", "_get_dask_client", "static",
     "(coordinator_instance_id: 'str', coordinator_port: 'int', config_dict: 'dict | None')"),
    ("distributed", "get_job_id", "static", "() -> 'int | None'"),
])
def test_kind_member_shapes(cr, cls, member, kind, signature):
    c = getattr(cr, cls)
    assert dict(kinds(c))[member] == kind
    raw = vars(c)[member]
    fn = raw.fget if kind == "property" else getattr(c, member)
    assert str(inspect.signature(fn)) == signature


def test_kind_member_orders(cr):
    assert [n for n, _ in kinds(cr.RayAdaptor)] == [
        "get_os_env_variables", "_ray_head_address", "_run_cluster_coordinator_command",
        "coordinator_needs_to_run_agent_command_if_also_an_agent", "_run_cluster_agent_command",
        "_get_active_agent_count"]
    assert [n for n, _ in kinds(cr.distributed)][:8] == [
        "JobType", "JobConfig", "wait_for_start", "wait_for_running", "live_view", "view_log", "get_client",
        "open_dashboard"]
    assert kinds(cr.distributed)[-1] == ("__init__", "method")
    assert len(kinds(cr.DistJobHelper)) == 26


def test_fixed_answers_of_interactive_kinds(cr, adaptor):
    ray = object.__new__(cr.RayAdaptor)
    dask = object.__new__(cr.DaskAdaptor)
    assert dask.start_cluster_before_job is True and ray.start_cluster_before_job is True
    assert ray.coordinator_needs_to_run_agent_command_if_also_an_agent is False
    assert dask.coordinator_needs_to_run_agent_command_if_also_an_agent is True
    assert dask._sleep_between_commands_if_coordinator_is_also_agent == 3


@pytest.mark.parametrize("call, error", [
    (lambda cr: cr.DeepSpeedAdaptor(cr.DistJobConfig()), "argument 'ds_config_file_name' must be str"),
    (lambda cr: cr.DistJobHelper.view_log(rank=True), "argument 'rank' must be int or None"),
    (lambda cr: cr.DistJobHelper.to_user_friendly_dir(None), "argument 'path' must be str"),
    (lambda cr: cr.DistJobHelper._get_dask_client("a", 1), "missing a required argument: 'config_dict'"),
    (lambda cr: cr.DistJobHelper._live_view("a", "b", 1), "missing a required argument"),
    (lambda cr: cr.distributed.wait_for_start(timeout=1.5), "argument 'timeout' must be int"),
])
def test_arguments_are_checked_at_the_call(cr, call, error):
    with pytest.raises(TypeError, match=error.replace("(", r"\(")):
        call(cr)


def test_facade(cr):
    with pytest.raises(SystemError) as e:
        cr.distributed()
    assert str(e.value) == ("distributed class cannot be instantiated. Please call methods directly, "
                            "e.g. distributed.some_method()")

    class mine(cr.distributed):
        pass

    with pytest.raises(SystemError, match="^mine class cannot .* e.g. mine.some_method"):
        mine()
    with pytest.raises(TypeError):
        cr.distributed(1)
    assert cr.distributed.JobType is cr.DistJobType and cr.distributed.JobConfig is cr.DistJobConfig
    assert not hasattr(cr.distributed, "job_adaptor_factory")
    for alias in ("wait_for_start", "wait_for_running", "live_view", "view_log", "get_client", "open_dashboard"):
        assert getattr(cr.distributed, alias) is getattr(cr.DistJobHelper, alias)
    assert cr.distributed.wait_for_start.__defaults__ == (None, None, 120, 3, True)


def test_alias_keeps_its_callable_after_a_replacement(cr, monkeypatch):
    original = cr.DistJobHelper.view_log
    monkeypatch.setattr(cr.DistJobHelper, "view_log", staticmethod(lambda **kw: "new"))
    assert cr.distributed.view_log is original


def test_private_members_survive_a_same_named_member(cr, adaptor, job_dir):
    calls = []

    class Mine(cr.DistJobAdaptor):
        def __persist_executor_file(self):
            calls.append("mine")

    a = adaptor(cls=Mine)
    a.prepare()
    assert calls == [] and (job_dir / "run" / "42" / "rank_0.json").exists()


def test_site_control_is_not_loaded(run_py):
    ran = run_py("""
        import sys
        import korvantacore.cluster_run
        print('korvantacore.site_control' in sys.modules)
    """)
    assert ran.rc == 0 and ran.out.strip() == "False", ran.err


def test_a_missing_toolbox_fails_first(run_py):
    ran = run_py("""
        import sys
        sys.modules['korvantacore.toolbox'] = None
        try:
            import korvantacore.cluster_run
        except ImportError as e:
            print(type(e).__name__, 'DistJobDefaults' in repr(e))
        print('korvantacore.cluster_run' in sys.modules)
    """)
    assert ran.rc == 0 and ran.out.split() == ["ModuleNotFoundError", "False", "False"], ran.err


@pytest.mark.parametrize("name", [
    "DistJobAdaptor", "PythonAdaptor", "InteractiveClusterAdaptor", "DaskAdaptor", "SparkAdaptor", "RayAdaptor",
    "DistributedTorchAdaptor", "FairScaleAdaptor", "HorovodAdaptor", "DeepSpeedAdaptor"])
def test_every_adaptor_can_be_made(cr, identity, name):
    identity(0)
    conf = cr.DistJobConfig(job_dir="/jobs")
    a = getattr(cr, name)(cluster_run_conf=conf)
    assert a.cluster_run_conf is conf and a.rank == 0
    if name == "DeepSpeedAdaptor":
        assert (a.ds_config_file_name, a.ds_config_file_path, a.hostfile_path, a.created_hostfile) == (
            "ds_config.json", "/jobs/ds_config.json", "/jobs/run/42/hostfile", False)
    if name in ("InteractiveClusterAdaptor", "DaskAdaptor"):
        assert list(vars(a))[-6:] == [
            "cluster_coordinator_process", "cluster_coordinator_stdout_thread", "cluster_coordinator_stderr_thread",
            "cluster_agent_process", "cluster_agent_stdout_thread", "cluster_agent_stderr_thread"]
        assert cr.SparkAdaptor(conf).cluster_agent_process is None


def test_deepspeed_configuration_name_must_be_text(cr, identity):
    identity(0)
    with pytest.raises(TypeError, match="ds_config_file_name"):
        cr.DeepSpeedAdaptor(None, cluster_run_conf=cr.DistJobConfig(job_dir="/j"))
    assert cr.DeepSpeedAdaptor("ds.json", cluster_run_conf=cr.DistJobConfig(job_dir="/j")).ds_config_file_path == \
        "/j/ds.json"
