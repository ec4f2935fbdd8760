import enum
import sys
import types
from datetime import datetime

import pytest

from korvantacore.base_terms import KvtDeserializer, KVTEng

NEWER = "\nAre you using a newer version of the App to load .kvt file?"
OLDER = "\nAre you using an older App version to load a newer .kvt file?"


class Recorder:
    """Stands in for trace_hub: the logger of Log.CORE records each report."""

    def __init__(self):
        self.lines = []

    def __call__(self, log):
        assert log.value == "korvanta.core"
        return self

    def _log(self, level, msg, exc_info):
        handled = sys.exc_info()[1] if exc_info else None
        self.lines.append((level, msg, handled))

    def error(self, msg, exc_info=False):
        self._log("ERROR", msg, exc_info)

    def warning(self, msg, exc_info=False):
        self._log("WARNING", msg, exc_info)


@pytest.fixture
def logged(monkeypatch):
    rec = Recorder()
    hub = types.ModuleType("korvantacore.trace_hub")
    hub.get_logger = rec
    hub.Log = enum.Enum("Log", {"CORE": "korvanta.core"})
    monkeypatch.setitem(sys.modules, "korvantacore.trace_hub", hub)
    return rec.lines


class Child:
    def __init__(self, n=None):
        self.n = n

    @classmethod
    def create_from_dict(cls, d):
        if d.get("fail"):
            raise ValueError("bad child")
        return cls(d["n"])


class Saved:
    def __init__(self):
        self.name = "default"
        self.items = ["default"]
        self.engine = KVTEng.AUTO
        self.when = None
        self.child = None


def restore(saved, prop, **kwargs):
    obj = Saved()
    KvtDeserializer.deserialize(obj, saved, prop, **kwargs)
    return obj


@pytest.mark.parametrize(
    "saved, prop, line",
    [
        (None, "name", ("WARNING", "Potential deserialization issue: serialized_dict is none", None)),
        ({}, "name", ("WARNING", "Potential deserialization issue: name is not in serialized_dict" + NEWER, None)),
        ({"name": None}, "name", None),
        ({"gone": None}, "gone", None),
        ({"gone": 1}, "gone", ("WARNING", "Potential deserialization issue: Cannot find gone in Saved" + OLDER, None)),
    ],
)
def test_mismatches_keep_the_default(logged, saved, prop, line):
    obj = restore(saved, prop)
    assert obj.name == "default" and not hasattr(obj, "gone")
    assert logged == ([line] if line else [])


def test_plain_values_are_set_unchanged(logged):
    value = ["a", "b"]
    obj = restore({"name": value}, "name")
    assert obj.name is value
    obj = restore({"items": ("x", "y")}, "items", is_list=True)
    assert obj.items == ["x", "y"]
    same = object()
    assert restore({"items": [same]}, "items", is_list=1).items[0] is same
    assert restore({"items": {"k1": 1, "k2": 2}}, "items", is_list=True).items == ["k1", "k2"]
    assert restore({"items": "ab"}, "items", is_list=True).items == ["a", "b"]
    assert restore({"items": []}, "items", is_list=True, child_class=Child).items == []
    assert logged == []


def test_children(logged):
    obj = restore({"items": [{"n": 1}, {"n": 2}, {"n": 3}]}, "items", is_list=True, child_class=Child)
    assert [c.n for c in obj.items] == [1, 2, 3]
    obj = restore({"child": {"n": 7}}, "child", child_class=Child)
    assert obj.child.n == 7
    assert restore({"items": [{"n": 1}], "x": 0}, "items", child_class=Child, is_list=True, is_date=True).items[0].n == 1
    assert logged == []


def test_failed_child_leaves_the_list_unchanged(logged):
    obj = restore({"items": [{"n": 1}, {"fail": True}, {"n": 3}]}, "items", is_list=True, child_class=Child)
    assert obj.items == ["default"]
    [(level, msg, handled)] = logged
    assert (level, msg) == ("ERROR", "Could not deserialize items")
    assert isinstance(handled, ValueError) and str(handled) == "bad child"


def test_enum_values(logged):
    assert restore({"engine": "dask"}, "engine", enum_class=KVTEng).engine is KVTEng.DASK
    assert restore({"engine": "spark2"}, "engine", enum_class=KVTEng).engine is KVTEng.AUTO
    [(level, msg, handled)] = logged
    assert (level, msg) == ("ERROR", "Could not deserialize engine")
    assert str(handled) == "spark2 is not a valid <enum 'KVTEng'>"


@pytest.mark.parametrize(
    "kwargs, msg",
    [
        ({"child_class": int}, "Deserialization failed for int since it did not implement create_from_dict"),
        ({"child_class": object()}, "Deserialization failed for Unknown since it did not implement create_from_dict"),
        ({"enum_class": dict}, "Deserialization failed for dict enum since it did not implement from_value"),
        ({"enum_class": dict, "is_list": True}, "Enum lists are not implemented"),
        ({"enum_class": KVTEng, "is_list": True}, "Enum lists are not implemented"),
    ],
)
def test_refusals(logged, kwargs, msg):
    assert restore({"name": "x"}, "name", **kwargs).name == "default"
    assert logged == [("ERROR", msg, None)]


def test_child_and_enum_together(logged, run_py):
    assert restore({"child": {"n": 1}}, "child", child_class=Child, enum_class=KVTEng).child is None
    [(level, msg, handled)] = logged
    assert msg == "Could not deserialize child"
    assert isinstance(handled, AssertionError) and str(handled) == "Cannot use both child_class and enum_class"

    ran = run_py(
        """
        from korvantacore.base_terms import KvtDeserializer, KVTEng
        class Child:
            @classmethod
            def create_from_dict(cls, d):
                return "built"
        class O:
            child = None
        o = O()
        KvtDeserializer.deserialize(o, {"child": {}}, "child", Child, False, KVTEng)
        print(o.child)
        """,
        flags=("-O",),
    )
    assert ran.out.strip() == "built", ran.err


@pytest.mark.parametrize(
    "value, restored, msg",
    [
        ("2024-03-01 12:30:00", datetime(2024, 3, 1, 12, 30), None),
        (datetime(2020, 1, 2), datetime(2020, 1, 2), None),
        ("not a date", None, "Couldn't convert date value : not a date"),
        (12, datetime.fromtimestamp(12), None),
        (True, None, "Couldn't convert date value : True"),
    ],
)
def test_dates(logged, value, restored, msg):
    assert restore({"when": value}, "when", is_date=True).when == restored
    assert logged == ([("ERROR", msg, None)] if msg else [])


def test_date_parser_missing_ends_in_the_catch_all(logged, monkeypatch):
    monkeypatch.setitem(sys.modules, "korvantacore.toolbox", None)
    assert restore({"when": "2024-01-01"}, "when", is_date=True).when is None
    [(level, msg, handled)] = logged
    assert msg == "Could not deserialize when" and isinstance(handled, ImportError)


def test_uniterable_list_ends_in_the_catch_all(logged):
    assert restore({"items": 5}, "items", is_list=True).items == ["default"]
    assert logged[0][1] == "Could not deserialize items" and isinstance(logged[0][2], TypeError)


def test_extra_arguments_are_ignored(logged):
    obj = Saved()
    KvtDeserializer.deserialize(obj, {"name": "n"}, "name", None, False, None, False, "extra", 1, unknown=True)
    assert obj.name == "n" and logged == []


class MyDict(dict):
    pass


@pytest.mark.parametrize(
    "args",
    [(Saved(), {"a": 1}, 5), (Saved(), [("a", 1)], "a"), (Saved(), MyDict(a=1), "a"), (Saved(), {"a": 1})],
)
def test_argument_errors_raise(logged, args):
    with pytest.raises(TypeError):
        KvtDeserializer.deserialize(*args)
    assert logged == []


@pytest.mark.parametrize("call", [lambda: KvtDeserializer.report_error(5), lambda: KvtDeserializer.report_warning()])
def test_report_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_reports_pass_exc_info(logged):
    try:
        raise KeyError("k")
    except KeyError:
        KvtDeserializer.report_error("e1")
        KvtDeserializer.report_warning("w1")
        KvtDeserializer.report_warning("w2", exc_info=True)
        KvtDeserializer.report_error("e2", False)
    assert [(lvl, msg, type(h).__name__) for lvl, msg, h in logged] == [
        ("ERROR", "e1", "KeyError"), ("WARNING", "w1", "NoneType"),
        ("WARNING", "w2", "KeyError"), ("ERROR", "e2", "NoneType"),
    ]


def test_failing_logger_falls_back_to_standard_error(monkeypatch, capsys):
    hub = types.ModuleType("korvantacore.trace_hub")

    def get_logger(log):
        raise RuntimeError("not configured")

    hub.get_logger = get_logger
    hub.Log = enum.Enum("Log", {"CORE": "korvanta.core"})
    monkeypatch.setitem(sys.modules, "korvantacore.trace_hub", hub)
    KvtDeserializer.report_error("lost?", exc_info=True)
    assert capsys.readouterr() == ("", "lost?\n")


def test_without_logging_module_reports_go_to_standard_error(run_py):
    ran = run_py(
        """
        import sys
        sys.modules["korvantacore.trace_hub"] = None
        from korvantacore.base_terms import KvtDeserializer
        class O:
            x = 1
        KvtDeserializer.deserialize(O(), None, "x")
        KvtDeserializer.deserialize(O(), {"y": 1}, "y")
        try:
            raise ValueError("v")
        except ValueError:
            KvtDeserializer.report_error("plain error")
        print("done")
        """
    )
    assert ran.rc == 0 and ran.out == "done\n"
    assert ran.err == (
        "Potential deserialization issue: serialized_dict is none\n"
        "Potential deserialization issue: Cannot find y in O" + OLDER + "\n"
        "plain error\n"
    )


def test_real_logging_module(monkeypatch):
    hub = pytest.importorskip("korvantacore.trace_hub")
    import logging

    logger = hub.get_logger(hub.Log.CORE)
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = records.append
    logger.addHandler(handler)
    monkeypatch.setattr(logger, "disabled", False)
    try:
        KvtDeserializer.deserialize(Saved(), {}, "name")
    finally:
        logger.removeHandler(handler)
    assert [(r.name, r.levelname, r.getMessage()) for r in records] == [
        ("korvanta.core", "WARNING", "Potential deserialization issue: name is not in serialized_dict" + NEWER)
    ]
