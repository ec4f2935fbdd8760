import abc
import enum

import pytest

import korvantacore.fleet_model as fm
from korvantacore.socket_frames import SysCmd

IMPORTED = [
    "base64", "datetime", "hashlib", "threading", "ABC", "Enum", "Optional", "cast", "Any", "uuid4", "UUID",
    "WorkerFileConnConf", "ConnConf", "ConnConfFactory", "K8sConfig", "DefinedConnectionConfiguration",
    "base_settings_glbl", "LogManager", "K8sTokenManager", "SysCmd",
]
CREATED = [
    "CloudRegion", "LocalRegion", "K8sRegion", "CloudRegions", "CloudInstanceFamily", "CloudInstanceTypeDef",
    "static_init", "CloudInstances", "CloudInstanceConfig", "NodeState", "AdditionalParams", "CloudNode",
    "K8sCloudNode", "InstanceTemplate", "DefinedConnection", "LocalFileConnection", "WorkerFileConnection",
    "ModelsConnection", "AppsConnection", "WorkflowsConnection", "ExperimentConnection", "ObservabilityConnection",
]


def test_namespace_holds_imports_then_classes_in_order():
    names = [n for n in vars(fm) if not (n.startswith("__") and n.endswith("__"))]
    assert names == IMPORTED + CREATED
    assert sorted(dir(fm)) == sorted(
        IMPORTED + CREATED + ["__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"]
    )
    assert fm.__doc__ is None


def test_imported_names_are_the_neighbours_objects():
    import datetime
    import hashlib

    from korvantacore import base_settings, grant_keeper, trace_hub

    assert fm.datetime is datetime.datetime
    assert fm.hashlib is hashlib
    assert fm.base_settings_glbl is base_settings.base_settings_glbl
    assert fm.LogManager is trace_hub.LogManager
    assert fm.K8sTokenManager is grant_keeper.K8sTokenManager
    assert fm.SysCmd is SysCmd


@pytest.mark.parametrize(
    "name, bases, meta",
    [
        ("CloudRegion", (object,), type),
        ("LocalRegion", ("CloudRegion",), type),
        ("K8sRegion", ("CloudRegion",), type),
        ("CloudRegions", (object,), type),
        ("CloudInstanceFamily", (str, enum.Enum), enum.EnumMeta),
        ("CloudInstanceTypeDef", (object,), type),
        ("CloudInstances", (object,), type),
        ("CloudInstanceConfig", (object,), type),
        ("NodeState", (str, enum.Enum), enum.EnumMeta),
        ("AdditionalParams", (object,), type),
        ("CloudNode", (abc.ABC,), abc.ABCMeta),
        ("K8sCloudNode", ("CloudNode",), abc.ABCMeta),
        ("InstanceTemplate", (object,), type),
        ("DefinedConnection", (object,), type),
    ]
    + [
        (kind, ("DefinedConnection",), type)
        for kind in CREATED[15:]
    ],
)
def test_class_tree(name, bases, meta):
    cls = getattr(fm, name)
    assert cls.__bases__ == tuple(getattr(fm, b) if isinstance(b, str) else b for b in bases)
    assert type(cls) is meta
    assert cls.__module__ == "korvantacore.fleet_model"
    assert cls.__qualname__ == name
    expected_doc = "\n    Local file system, the most primitive region\n    " if name == "LocalRegion" else None
    assert cls.__dict__.get("__doc__") == expected_doc


def test_abstract_base_without_abstract_operations():
    assert fm.CloudNode.__abstractmethods__ == frozenset()
    node = fm.K8sCloudNode(fm.LocalRegion(), "i", None, "u", "n", "d", None)
    assert isinstance(node, fm.CloudNode) and isinstance(node, abc.ABC)


def test_enumerations_are_texts():
    assert all(isinstance(m, str) and m == m.value for m in [*fm.CloudInstanceFamily, *fm.NodeState])


class _WithInit:
    calls = 0

    @classmethod
    def static_init(cls):
        cls.calls += 1


class _Raising:
    @classmethod
    def static_init(cls):
        raise RuntimeError("boom")


@pytest.mark.parametrize("value", [None, False, 0, ""])
def test_static_init_skips_false_or_missing(value):
    cls = type("C", (), {} if value is None else {"static_init": value})
    assert fm.static_init(cls) is cls
    assert fm.static_init(cls=cls) is cls


def test_static_init_runs_the_class_method_once_and_returns_the_class():
    cls = type("C", (_WithInit,), {"calls": 0})
    assert fm.static_init(cls) is cls
    assert cls.calls == 1
    with pytest.raises(RuntimeError, match="boom"):
        fm.static_init(_Raising)
    with pytest.raises(TypeError):
        fm.static_init()


def test_catalogue_is_built_while_loading_and_once(run_py):
    ran = run_py(
        """
        import korvantacore.fleet_model as a
        first = a.CloudInstances.instance_type_list
        import importlib, korvantacore.fleet_model as b
        assert b is a and b.CloudInstances.instance_type_list is first and len(first) == 69
        print("ok")
        """
    )
    assert ran.out.strip() == "ok", ran.err


def test_missing_neighbour_name_fails_the_load_and_a_later_import_loads_again(run_py):
    ran = run_py(
        """
        import sys
        import korvantacore.socket_frames as sf
        saved = sf.SysCmd
        del sf.SysCmd
        try:
            import korvantacore.fleet_model
        except ImportError as e:
            # The module entry reports load errors as ImportError caused by the original one.
            print("ImportError:", e.__cause__ or e)
        print("loaded" if "korvantacore.fleet_model" in sys.modules else "not loaded")
        sf.SysCmd = saved
        import korvantacore.fleet_model as fm
        print(len(fm.CloudInstances.instance_type_list), fm.SysCmd is saved)
        """
    )
    lines = ran.out.splitlines()
    assert lines[0].startswith("ImportError:") and "SysCmd" in lines[0], ran.err
    assert lines[1:] == ["not loaded", "69 True"]


SYS_CMD_TEXT_KEYS = [
    "PING_SYS", "ACK", "ERROR_MSG", "REQ_HANDLER_UUID", "CREATE_PROCESS", "NEW_PROCESS_ID", "NEW_PROCESS_OS_PID",
    "KILL_PROCESS", "PROCESS_ID_TO_KILL", "KILL_YOURSELF", "GET_SYSTEM_STAT", "TOTAL_MEMORY", "FREE_MEMORY",
    "PROCESS_MEMORY_LIST", "MAX_PROCESS_COUNT", "DISK_TOTAL", "DISK_FREE", "CPU_CORES", "CREATE_EXT_SVC",
    "CREATE_EXT_SVC_NAME", "EXT_SVC_PORT", "CREATE_EXT_SVC_DARK_MODE", "CREATE_EXT_SVC_AUTO_START_AFTER_FAILURE",
    "CREATE_EXT_SVC_SINGLETON_PER_NODE", "CREATE_EXT_SVC_OPTIONS", "CREATE_EXT_SVC_ERROR", "RESTART_NODE_SVC",
    "CREATE_PLOT_SVC", "PLOT_TOKEN",
]


def test_sys_cmd_keys():
    members = {k: v for k, v in vars(SysCmd).items() if not k.startswith("__")}
    assert list(members) == (
        ["SYS_PROCESS_COUNT"] + SYS_CMD_TEXT_KEYS + ["MAX_SYS_DICT_SIZE", "INTERNAL_PORT_RANGE_BEGIN", "BC_MSG",
                                                     "BC_MSG_VAL"]
    )
    assert (SysCmd.SYS_PROCESS_COUNT, SysCmd.MAX_SYS_DICT_SIZE, SysCmd.INTERNAL_PORT_RANGE_BEGIN) == (1, 10000, 50000)
    texts = {k: v for k, v in members.items() if isinstance(v, str)}
    assert {k for k, v in texts.items() if k != v} == {"CREATE_EXT_SVC_NAME"}
    assert SysCmd.CREATE_EXT_SVC_NAME == "EXT_SVC_NAME"
