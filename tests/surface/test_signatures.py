"""The package as Python tools see it: inspect.signature, help() and pydoc on
every compiled module's callables."""

import importlib
import inspect
import pydoc

import pytest

from korvantacore._stubgen import compiled_modules

MODULES = compiled_modules()


def public_callables(module):
    """(qualified name, callable) of a module's own public functions, classes and
    their members (a property stands for its getter)."""
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module.__name__:
            continue
        if isinstance(value, type):
            yield name, value
            for member, raw in vars(value).items():
                if member.startswith("_") and member != "__init__":
                    continue
                if isinstance(raw, property):
                    yield f"{name}.{member}", raw.fget
                elif callable(raw) or isinstance(raw, (staticmethod, classmethod)):
                    yield f"{name}.{member}", getattr(value, member)
        elif callable(value):
            yield name, value


def own_init(cls):
    return any("__init__" in vars(k) or "__new__" in vars(k) for k in cls.__mro__ if k is not object)


def python_like_failure(obj):
    """inspect cannot tell the signature of a Python class that only inherits a
    built-in exception's constructor either."""
    return isinstance(obj, type) and issubclass(obj, BaseException) and not any(
        "__init__" in vars(k) for k in obj.__mro__ if k.__module__ != "builtins"
    )


@pytest.mark.parametrize("short", MODULES)
def test_every_public_callable_has_a_signature_with_named_parameters(short):
    module = importlib.import_module(f"korvantacore.{short}")
    failures = []
    for qualname, obj in public_callables(module):
        try:
            sig = inspect.signature(obj)
        except (TypeError, ValueError) as exc:
            if not python_like_failure(obj):
                failures.append(f"{qualname}: {exc}")
            continue
        # A parameter the binding left unnamed reads "arg" / "arg0".
        unnamed = [p for p in sig.parameters if p in ("arg", "arg0", "arg1")]
        if unnamed:
            failures.append(f"{qualname}{sig}: unnamed parameter")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("short", MODULES)
def test_functions_carry_their_names_and_module(short):
    module = importlib.import_module(f"korvantacore.{short}")
    for qualname, obj in public_callables(module):
        if isinstance(obj, type) or inspect.ismethod(obj):
            continue
        assert getattr(obj, "__module__", None) == module.__name__, qualname
        # A facade may offer another class's function under a name of its own.
        assert obj.__qualname__.rsplit(".", 1)[-1] == obj.__name__, qualname
        assert ("." in obj.__qualname__) == ("." in qualname), (qualname, obj.__qualname__)


def expected(text):
    """The signature written as a Python definition would write it."""
    scope = {}
    exec(f"from __future__ import annotations\ndef f{text}: pass", scope)
    return inspect.signature(scope["f"])


def target(path):
    module, _, rest = path.partition(":")
    obj = importlib.import_module(f"korvantacore.{module}")
    for part in rest.split("."):
        obj = getattr(obj, part)
    return obj.fget if isinstance(obj, property) else obj


def text_of(annotation):
    return annotation if isinstance(annotation, str) else inspect.formatannotation(annotation)


def same_shape(actual, wanted):
    """Names, kinds and defaults as wanted; annotations where the wanted one has them."""
    a = list(actual.parameters.values())
    w = list(wanted.parameters.values())
    assert [(p.name, p.kind) for p in a] == [(p.name, p.kind) for p in w]
    for pa, pw in zip(a, w):
        assert pa.default == pw.default, pa.name
        if pw.annotation is not inspect.Parameter.empty:
            assert text_of(pa.annotation) == pw.annotation, pa.name
    if wanted.return_annotation is not inspect.Signature.empty:
        assert text_of(actual.return_annotation) == wanted.return_annotation


# A few operations of each kind per module, as their descriptions fix them:
# parameter names and order, defaults, variable parts, declared types.
TABLE = [
    ("base_terms:OPResult",
     "(unknown: bool | None = None, success: bool | None = None, warning=None, error=None, still_working=None,"
     " status: str | None = None, msg: str | None = None, details: str | None = None, exc_info=None,"
     " exc_msg_in_details_only=False, error_code: OPResultErrorCode | None = None, process_uuid=None,"
     " user_error=False) -> None"),
    ("base_terms:OPResult.from_json", "(json_str: str) -> OPResult"),
    ("base_terms:OPResult.success", "(self) -> bool"),
    ("base_terms:KVTEng.from_value", "(value)"),
    ("trace_hub:get_logger", "(log)"),
    ("trace_hub:set_logging_level", "(log_level=None, modules_log_level='') -> None"),
    ("grant_keeper:JWTInfo", "(token, jwt_public_key=None, min_token_validity_sec=30)"),
    ("steps:Step", "(step_type: StepType | None = None, step_params: dict[StepParam, Any] | None = None,"
                   " run_on_node=None, *args, **kwargs)"),
    ("steps:Step.rename_col_for_spark", "(col_name: str) -> str"),
    ("folio:Worksheet.create_from_dict", "(folio_dict)"),
    ("foliodesk:WorksheetManager", "(folio: Worksheet | None = None, node: CloudNode | None = None,"
                                   " running_on_node: bool = False, sampling_settings=None) -> None"),
    ("foliodesk:WorksheetManager.load",
     "(self, conn_conf: ConnConf | None, node_eng_conf=None, encoding: str | None = 'utf-8',"
     " estimated_row_count: int = 0, pool=True) -> OPResult"),
    ("foliodesk:WorksheetManager.run_step_list",
     "(self, step_list: list[Step], dpc=None, reset_steps=False, record_step=True) -> list[OPResult]"),
    ("foliodesk:WorksheetManager.export_to_xl",
     "(self, export_file_path: str, sampling_method='ALL', sample_size=50000, for_xl_prep=True) -> OPResult"),
    ("foliodesk:WorksheetManager.process_dp_commands", "(dp_content: str) -> tuple[list[Step], str]"),
    ("site_control:Region.create_worker",
     "(self, worker_config: WorkerConfig | str | dict | None = None, wait_until_ready: bool | None = None,"
     " **kwargs) -> Worker"),
    ("site_control:regions.create_worker",
     "(worker_config: WorkerConfig | str | dict | None = None, wait_until_ready: bool | None = None, **kwargs)"
     " -> Worker"),
    ("site_control:regions.login",
     "(url: str | None = None, email=None, password=None, one_time_password=None, refresh_token=None,"
     " access_token=None, token: str | None = None, save_password: bool = False, save_config: bool = True,"
     " *args, **kwargs) -> Region"),
    ("pod_control:Worker.upload_files",
     "(self, source: str, destination: str | None = None, max_files_to_upload: int = 1000) -> str"),
    ("pod_control:Worker.terminate", "(self, stop_reason: str = 'sdk requested') -> None"),
    ("job_host:Process.handle_missing",
     "(self, technique: str, custom_value: str, column_list: list[str] | None = None) -> None"),
    ("job_host:Process.sort_column", "(self, column_list: list[str], ascending: list[bool] | None = None) -> None"),
    ("site_control:Region.addon_list", "(self) -> KvtList[AddOn]"),
    ("site_control:Region.get_addon", "(self, key) -> AddOn | None"),
    ("fleet_model:CloudInstanceFamily.to_list", "() -> list['CloudInstanceFamily']"),
    ("inference_daemon:ModelServer.deep_merge", "(base, new, list_merge_keys: list[str] | None = None)"),
    ("wrangle2:WrangleC2.kvt_left", "(t: str, chars: int = 1) -> str"),
    ("wrangle2:WrangleC2.kvt_abs", "(n: Union[int, float]) -> Union[int, float]"),
    ("wrangle2:WrangleC2.get_pdx", "(engine: KVTEng)"),
]


@pytest.mark.parametrize("path, text", TABLE, ids=[row[0] for row in TABLE])
def test_signature_matches_the_described_interface(path, text):
    same_shape(inspect.signature(target(path)), expected(text))


def test_bound_and_unbound_forms():
    from korvantacore.base_terms import OPResult
    from korvantacore.foliodesk import WorksheetManager

    manager = WorksheetManager()
    assert str(inspect.signature(manager.export_to_csv)) == "(file_path: 'str') -> 'OPResult'"
    assert list(inspect.signature(WorksheetManager.export_to_csv).parameters) == ["self", "file_path"]
    # The function is the one the class holds, bound like a Python method.
    assert manager.export_to_csv.__func__ is WorksheetManager.export_to_csv
    assert OPResult.from_json.__qualname__ == "OPResult.from_json"
    assert OPResult().to_json.__name__ == "to_json"


def test_a_declared_signature_can_be_replaced_like_a_python_functions():
    import functools

    from korvantacore.foliodesk import WorksheetManager

    @functools.wraps(WorksheetManager.run_step)
    def traced(*args, **kwargs):
        return WorksheetManager.run_step(*args, **kwargs)

    assert inspect.signature(traced) == inspect.signature(WorksheetManager.run_step)
    assert traced.__doc__ == WorksheetManager.run_step.__doc__


def test_pydoc_lists_the_managers_methods_with_signatures_and_docstrings():
    from korvantacore.foliodesk import WorksheetManager

    text = pydoc.render_doc(WorksheetManager, renderer=pydoc.plaintext)
    methods = text.split("Methods defined here:")[1].split("Static methods defined here:")[0]
    assert "export_to_csv(self, file_path: 'str') -> 'OPResult'" in methods
    assert "Writes the worksheet's data to a CSV file." in methods
    assert "load(self, conn_conf: 'ConnConf | None', node_eng_conf: 'EngConf | None' = None" in methods
    assert "run_step_list(self, step_list: 'list[Step]'" in methods
    statics = text.split("Static methods defined here:")[1]
    assert "process_dp_commands(dp_content: 'str') -> 'tuple[list[Step], str]'" in statics
    assert "The controller of one worksheet" in text
    assert "nb_func" not in text and "object | None" not in text


def test_module_functions_are_listed_as_functions():
    import korvantacore.trace_hub as th

    text = pydoc.render_doc(th, renderer=pydoc.plaintext)
    functions = text.split("FUNCTIONS")[1]
    assert "set_logging_level(log_level: 'str | None' = None, modules_log_level: 'str' = '') -> 'None'" in functions
    assert "Change the logging levels of this process at run time." in functions


@pytest.mark.parametrize("text, defaults, wanted", [
    # defaults come from the binding's own objects; commas inside brackets and texts do not split
    ("def f(self: object, a: dict[str, int] = \\0, b: str = 'x, y') -> list[int]", ({"k": 1},),
     "(self, a: 'dict[str, int]' = {'k': 1}, b: 'str' = 'x, y') -> 'list[int]'"),
    # unnamed arguments are positional-only; a bare Python object says nothing
    ("def g(arg0: object, arg1: object | None, /) -> object", None, "(arg0, arg1, /)"),
    # after *args every parameter is keyword-only
    ("def h(*args, c: int = \\0, **kwargs) -> None", (3,), "(*args, c: 'int' = 3, **kwargs) -> 'None'"),
    ("def k(x, *, y: bool = \\0)", (False,), "(x, *, y: 'bool' = False)"),
])
def test_nanobind_signature_texts(text, defaults, wanted):
    from korvantacore._callables import from_nanobind

    assert str(from_nanobind(text, defaults)) == wanted
