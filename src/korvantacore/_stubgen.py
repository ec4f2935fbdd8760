"""Type stubs (.pyi) of the package's compiled modules, written from the live modules.

The classes of the compiled modules are built while a module loads, so their
shape is read where it is certain: from the imported module, through the
signatures, docstrings and declared types that ``inspect`` sees.

The stubs are kept beside the package's Python modules in the source tree and
ship from there; ``scripts/stubs`` writes them again after an API change, and a
test fails while they differ from what the modules say.

Usage: ``python -m korvantacore._stubgen OUTPUT_FOLDER [MODULE ...]``
"""

from __future__ import annotations

import ast
import asyncio.coroutines
import builtins
import enum
import functools
import importlib
import importlib.machinery
import importlib.util
import inspect
import os
import pkgutil
import sys
import types
import typing
from typing import Any, Dict, Iterable, List, Optional, Set, Tuple

import korvantacore

_P = inspect.Parameter
_EMPTY = inspect.Parameter.empty

_TYPING_NAMES = set(typing.__all__)
_BUILTIN_NAMES = {n for n in dir(builtins) if isinstance(getattr(builtins, n), type)} | {"None"}

# Class members that are the interpreter's or the enum machinery's, not the class's.
_SKIPPED_MEMBERS = {
    "__module__",
    "__qualname__",
    "__dict__",
    "__weakref__",
    "__doc__",
    "__annotations__",
    "__abstractmethods__",
    "_abc_impl",
    "__slots__",
    "__orig_bases__",
    "__parameters__",
}

_SIMPLE_DEFAULTS = (bool, int, float, str, bytes, type(None))

# Standard-library modules whose classes a declared type may name bare
# (``list[FunctionType]``, ``datetime | None``).
_STDLIB_HOMES = ("types", "datetime")

# Results that the modules' run-time signatures leave undeclared, though the
# operation always gives a value of a known type: the stubs name it, so that a
# user's type checker sees it. Keyed by module and qualified name (a facade's
# alias is the same function); a decorator that gives back the function it is
# given keeps that function's type.
_RESULTS = {
    "applet_kit.ApiModuleHelper.analyze": "None",
    "applet_kit.ApiModuleHelper.api": "Callable[[_Func], _Func]",
    "applet_kit.AppDeploymentHelper.delete": "None",
    "applet_kit.StHelper.secure_page": "None",
    "applet_uplink.AppHostUrlInfo.api_url": "str",
    "applet_uplink.AppHostUrlInfo.meta_url": "str",
    "applet_uplink.AppHostUrlInfo.ping_url": "str",
    "applet_uplink.AppHostUrlInfo.upload_url": "str",
    "broker_kit.MQConnection.publish": "None",
    "broker_kit.MQHelper.consumer": "Callable[[_Func], _Func]",
    "cluster_run.DeepSpeedAdaptor.get_job_script": "str",
    "cluster_run.DeepSpeedAdaptor.validate": "None",
    "cluster_run.DistJobAdaptor.kill_job": "None",
    "cluster_run.DistJobAdaptor.validate": "None",
    "cluster_run.DistJobHelper.live_view": "None",
    "cluster_run.DistJobHelper.view_log": "None",
    "cluster_run.DistributedTorchAdaptor.get_job_script": "str",
    "cluster_run.DistributedTorchAdaptor.validate": "None",
    "cluster_run.HorovodAdaptor.get_job_script": "str",
    "cluster_run.PythonAdaptor.get_job_script": "str",
    "cluster_run.PythonAdaptor.validate": "None",
    "cluster_run.distributed.validate_job_dir": "None",
    "inference_daemon.ModelServer.gateway_stats": "dict[str, float | None]",
    "ipynb_exec.notebooks.get_venv_name": "str",
    "llm_tools.OpenAPISpecHelper.generate_agent_tool_metadata_from_url": "dict[str, Any]",
    "llm_tools.OpenAPISpecHelper.parse_spec": "dict[str, Any] | None",
    "predictor_spec_reader.ModelConfParser.get_model_artifact_list": "list[str]",
    "predictor_spec_reader.ModelConfParser.get_model_root_path": "str",
    "trial_tracker.experiments.configure": "None",
}

# Type variables that stub results may name, defined in each stub that uses one.
_TYPE_VARS = {"_Func": 'TypeVar("_Func", bound=Callable[..., Any])'}

# Builtin generics written bare (a C++ dict or list): their items are not known.
_BARE_GENERICS = {
    "dict": "dict[Any, Any]",
    "list": "list[Any]",
    "tuple": "tuple[Any, ...]",
    "set": "set[Any]",
    "frozenset": "frozenset[Any]",
    "type": "type[Any]",
}


def compiled_modules() -> List[str]:
    """Names of the package's extension modules."""
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    found = []
    for info in pkgutil.iter_modules(korvantacore.__path__):
        spec = importlib.util.find_spec("korvantacore." + info.name)
        origin = getattr(spec, "origin", None) or ""
        if origin.endswith(suffixes) and not info.name.startswith("lib"):
            found.append(info.name)
    return sorted(found)


class _Imports:
    """The import lines a stub needs, collected while it is written."""

    def __init__(self, module: types.ModuleType, index: Dict[str, str]) -> None:
        self.module = module
        self.index = index  # class name -> the package module that defines it
        self.froms: Dict[str, Set[str]] = {}
        self.plain: Set[str] = set()
        self.aliased: Dict[str, str] = {}
        self.type_vars: Set[str] = set()

    def add_from(self, module: str, name: str) -> None:
        self.froms.setdefault(module, set()).add(name)

    def lines(self) -> List[str]:
        out = ["from __future__ import annotations", ""]
        for mod in sorted(self.plain):
            out.append(f"import {mod}")
        for alias, mod in sorted(self.aliased.items()):
            out.append(f"import {mod} as {alias}")
        for mod in sorted(self.froms):
            out.append(f"from {mod} import {', '.join(sorted(self.froms[mod]))}")
        if self.type_vars:
            out.append("")
            out += [f"{name} = {_TYPE_VARS[name]}" for name in sorted(self.type_vars)]
        return out

    def _name_ok(self, name: str, local: Set[str]) -> bool:
        """Whether a bare name can be written, adding its import when needed."""
        if name in local or name in _BUILTIN_NAMES:
            return True
        if name in _TYPE_VARS:
            self.type_vars.add(name)
            for needed in ("Any", "Callable", "TypeVar"):
                self.add_from("typing", needed)
            return True
        if name in _TYPING_NAMES:
            self.add_from("typing", name)
            return True
        value = getattr(self.module, name, None)
        if isinstance(value, types.ModuleType):
            if value.__name__ == name:
                self.plain.add(name)
            else:
                self.aliased[name] = value.__name__
            return True
        if value is not None:
            home = getattr(value, "__module__", None)
            if isinstance(home, str) and home != self.module.__name__:
                owner = sys.modules.get(home)
                if owner is not None and getattr(owner, name, None) is value:
                    self.add_from(home, name)
                    return True
        if name in self.index and self.index[name] != self.module.__name__:
            self.add_from(self.index[name], name)
            return True
        for home in _STDLIB_HOMES:
            if isinstance(getattr(importlib.import_module(home), name, None), type):
                self.add_from(home, name)
                return True
        return False

    def _dotted_ok(self, dotted: str, local: Set[str]) -> bool:
        head = dotted.split(".")[0]
        if head in local or self._name_ok(head, local) and isinstance(
            getattr(self.module, head, None), types.ModuleType
        ):
            return True
        parts = dotted.split(".")
        for i in range(len(parts) - 1, 0, -1):
            mod = ".".join(parts[:i])
            try:
                imported = importlib.import_module(mod)
            except Exception:
                continue
            target: Any = imported
            for attr in parts[i:]:
                target = getattr(target, attr, None)
            if target is not None:
                self.plain.add(mod)
                return True
        return False

    def annotation(self, ann: Any, local: Set[str]) -> str:
        """An annotation as stub text with its imports, or "Any" when it cannot be written."""
        if ann is _EMPTY:
            self.add_from("typing", "Any")
            return "Any"
        text = ann if isinstance(ann, str) else inspect.formatannotation(ann)
        try:
            tree = ast.parse(text, mode="eval")
        except SyntaxError:
            self.add_from("typing", "Any")
            return "Any"
        ok = True
        for node in ast.walk(tree):
            if isinstance(node, ast.Attribute):
                chain = []
                cur: ast.AST = node
                while isinstance(cur, ast.Attribute):
                    chain.append(cur.attr)
                    cur = cur.value
                if isinstance(cur, ast.Name):
                    dotted = ".".join([cur.id] + list(reversed(chain)))
                    ok = ok and self._dotted_ok(dotted, local)
            elif isinstance(node, ast.Name):
                parent_is_attr = any(
                    isinstance(p, ast.Attribute) and p.value is node for p in ast.walk(tree)
                )
                if not parent_is_attr:
                    ok = ok and self._name_ok(node.id, local)
        if not ok:
            self.add_from("typing", "Any")
            return "Any"
        return self._parametrised(tree, text)

    def _parametrised(self, tree: ast.Expression, text: str) -> str:
        """``text`` with the builtin generics it names bare given their item types."""
        subscripted = {id(n.value) for n in ast.walk(tree) if isinstance(n, ast.Subscript)}
        bare = [
            n
            for n in ast.walk(tree)
            if isinstance(n, ast.Name) and n.id in _BARE_GENERICS and id(n) not in subscripted
        ]
        if not bare:
            return text
        self.add_from("typing", "Any")
        for node in sorted(bare, key=lambda n: n.col_offset, reverse=True):
            text = text[: node.col_offset] + _BARE_GENERICS[node.id] + text[node.end_col_offset :]
        return text


_results_used: Set[str] = set()


def _result(fn: Any, declared: Any, imports: _Imports, local: Set[str]) -> str:
    """The stub's result type: the declared one, else the one ``_RESULTS`` knows."""
    if declared is _EMPTY:
        key = f"{str(getattr(fn, '__module__', '')).rpartition('.')[2]}.{getattr(fn, '__qualname__', '')}"
        if key in _RESULTS:
            _results_used.add(key)
            declared = _RESULTS[key]
    return imports.annotation(declared, local)


def _default_text(value: Any) -> str:
    if isinstance(value, _SIMPLE_DEFAULTS) and not isinstance(value, enum.Enum):
        text = repr(value)
        if len(text) <= 60:
            return text
    return "..."


def _optional(text: str) -> str:
    """A type that also admits None (a parameter whose default is None)."""
    if text == "Any" or text == "None" or "None" in text.replace(" ", "").split("|") or text.startswith("Optional["):
        return text
    return f"{text} | None"


def _params_text(sig: inspect.Signature, imports: _Imports, local: Set[str], bound: bool) -> str:
    parts: List[str] = []
    params = list(sig.parameters.values())
    if bound and (not params or params[0].kind in (_P.VAR_POSITIONAL, _P.VAR_KEYWORD)):
        params.insert(0, _P("self", _P.POSITIONAL_ONLY))
    saw_kw_marker = False
    last_kind = None
    for i, p in enumerate(params):
        if last_kind == _P.POSITIONAL_ONLY and p.kind != _P.POSITIONAL_ONLY:
            parts.append("/")
        if p.kind == _P.KEYWORD_ONLY and not saw_kw_marker:
            parts.append("*")
            saw_kw_marker = True
        if p.kind == _P.VAR_POSITIONAL:
            saw_kw_marker = True
        if i == 0 and bound:
            text = p.name
        else:
            prefix = "*" if p.kind == _P.VAR_POSITIONAL else "**" if p.kind == _P.VAR_KEYWORD else ""
            ann = imports.annotation(p.annotation, local)
            if p.default is None:
                ann = _optional(ann)
            text = f"{prefix}{p.name}: {ann}"
            if p.default is not _EMPTY:
                text += f" = {_default_text(p.default)}"
        parts.append(text)
        last_kind = p.kind
    if last_kind == _P.POSITIONAL_ONLY:
        parts.append("/")
    return ", ".join(parts)


def _is_async(fn: Any) -> bool:
    """A coroutine function: ``async def``, or a compiled one marked as such the
    way asyncio marks one (its calls return coroutines)."""
    marker = getattr(asyncio.coroutines, "_is_coroutine", None)
    return inspect.iscoroutinefunction(fn) or marker is not None and getattr(fn, "_is_coroutine", None) is marker


def _signature(fn: Any) -> Optional[inspect.Signature]:
    try:
        return inspect.signature(fn)
    except (TypeError, ValueError):
        return None


def _docstring(doc: Optional[str], indent: str) -> List[str]:
    if not doc or not isinstance(doc, str):
        return []
    body = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = body.splitlines() or [""]
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    return [f'{indent}"""{lines[0]}'] + [f"{indent}{line}" if line else "" for line in lines[1:]] + [f'{indent}"""']


def _function(
    name: str,
    fn: Any,
    imports: _Imports,
    local: Set[str],
    indent: str,
    decorator: Optional[str] = None,
    bound: bool = False,
) -> List[str]:
    sig = _signature(fn)
    if sig is None:
        sig = inspect.Signature([_P("args", _P.VAR_POSITIONAL), _P("kwargs", _P.VAR_KEYWORD)])
    out = [f"{indent}@{decorator}"] if decorator else []
    is_async = _is_async(fn)
    result = "None" if name == "__init__" else _result(fn, sig.return_annotation, imports, local)
    head = f"{indent}{'async ' if is_async else ''}def {name}({_params_text(sig, imports, local, bound)}) -> {result}:"
    doc = _docstring(getattr(fn, "__doc__", None), indent + "    ")
    if doc:
        return out + [head] + doc
    return out + [head + " ..."]


def _property(name: str, prop: property, imports: _Imports, local: Set[str], indent: str) -> List[str]:
    sig = _signature(prop.fget) if prop.fget is not None else None
    ann = sig.return_annotation if sig is not None else _EMPTY
    result = _result(prop.fget, ann, imports, local)
    out = [f"{indent}@property", f"{indent}def {name}(self) -> {result}:"]
    doc = _docstring(prop.__doc__, indent + "    ")
    out = out + doc if doc else out[:-1] + [out[-1] + " ..."]
    if prop.fset is not None:
        out += [f"{indent}@{name}.setter", f"{indent}def {name}(self, value: {result}) -> None: ..."]
    return out


def _value_type(value: Any, imports: _Imports, local: Set[str]) -> str:
    cls = type(value)
    if cls.__module__ == "builtins":
        if cls.__name__ in _BARE_GENERICS:
            imports.add_from("typing", "Any")
            return _BARE_GENERICS[cls.__name__]
        return "None" if value is None else cls.__name__
    if cls.__name__ in local:
        return cls.__name__
    return imports.annotation(cls.__name__, local) if cls.__name__.isidentifier() else "Any"


def _borrowed_static(cls: type, fn: Any) -> bool:
    """Whether `fn`, held by `cls` as a plain function, is a static method that
    another class of the same module owns (an alias offered on a facade)."""
    owner_name, _, member = str(getattr(fn, "__qualname__", "")).rpartition(".")
    if not owner_name or owner_name == cls.__qualname__:
        return False
    owner: Any = sys.modules.get(str(getattr(fn, "__module__", "")))
    for part in owner_name.split("."):
        owner = getattr(owner, part, None)
    return isinstance(owner, type) and isinstance(owner.__dict__.get(member), staticmethod)


def _class(cls: type, imports: _Imports, local: Set[str], indent: str = "") -> List[str]:
    bases = []
    for base in cls.__bases__:
        if base is object:
            continue
        if base.__module__ == "builtins":
            bases.append(base.__name__)
        elif base.__name__ in local and base.__module__ == cls.__module__:
            bases.append(base.__name__)
        else:
            text = imports.annotation(f"{base.__module__}.{base.__qualname__}", local)
            if text == "Any":
                text = imports.annotation(base.__name__, local)
            if text != "Any":
                bases.append(text)
    meta = type(cls)
    if meta is not type and not any(isinstance(b, type) and isinstance(b, meta) for b in cls.__bases__):
        text = imports.annotation(f"{meta.__module__}.{meta.__qualname__}", local)
        if text != "Any":
            bases.append(f"metaclass={text}")
    out = [f"{indent}class {cls.__name__}({', '.join(bases)}):" if bases else f"{indent}class {cls.__name__}:"]
    inner = indent + "    "
    body = _docstring(cls.__dict__.get("__doc__"), inner)
    is_enum = isinstance(cls, enum.EnumMeta)
    if is_enum:
        for member_name, member in cls.__members__.items():
            value = member.value
            body.append(f"{inner}{member_name} = {_default_text(value)}")
    fields = cls.__dict__.get("__annotations__") or {}
    for field, ann in fields.items():
        body.append(f"{inner}{field}: {imports.annotation(ann, local)}")
    for name, value in cls.__dict__.items():
        if name in _SKIPPED_MEMBERS or name in fields:
            continue
        if is_enum and (name in cls.__members__ or name.startswith("_") and name.endswith("_")):
            continue
        if isinstance(value, staticmethod):
            body += _function(name, value.__func__, imports, local, inner, "staticmethod")
        elif isinstance(value, classmethod):
            body += _function(name, value.__func__, imports, local, inner, "classmethod", bound=True)
        elif isinstance(value, property):
            body += _property(name, value, imports, local, inner)
        elif isinstance(value, functools.cached_property):
            # made on first reading, then an ordinary instance attribute
            sig = _signature(value.func)
            ann = sig.return_annotation if sig is not None else _EMPTY
            body.append(f"{inner}{name}: {_result(value.func, ann, imports, local)}")
        elif isinstance(value, type):
            # Another class offered under a name of this one (an alias): a
            # class-level alias. Classes nested in this one are not written.
            if not value.__qualname__.startswith(f"{cls.__qualname__}."):
                text = imports.annotation(f"{value.__module__}.{value.__qualname__}", local)
                if text == "Any":
                    text = imports.annotation(value.__name__, local)
                if text == name:  # "X = X" would name itself in the class body
                    imports.plain.add(value.__module__)
                    text = f"{value.__module__}.{value.__qualname__}"
                if text != "Any":
                    body.append(f"{inner}{name} = {text}")
            continue
        elif _borrowed_static(cls, value):
            body += _function(name, value, imports, local, inner, "staticmethod")
        elif callable(value) and hasattr(type(value), "__get__") or inspect.isfunction(value):
            body += _function(name, value, imports, local, inner, bound=True)
        elif callable(value):
            body += _function(name, value, imports, local, inner, "staticmethod")
        elif not (name.startswith("__") and name.endswith("__")):
            body.append(f"{inner}{name}: {_value_type(value, imports, local)}")
    if not is_enum and not fields:
        # Instances keep their state in __dict__ (fields set by the constructor,
        # user-added attributes): undeclared names read as Any.
        imports.add_from("typing", "Any")
        body.append(f"{inner}def __getattr__(self, name: str) -> Any: ...")
        body.append(f"{inner}def __setattr__(self, name: str, value: Any) -> None: ...")
    return out + (body or [f"{inner}..."])


def stub(module: types.ModuleType, index: Dict[str, str]) -> str:
    """The text of ``module``'s stub."""
    imports = _Imports(module, index)
    name = module.__name__
    own: List[Tuple[str, Any]] = []
    for attr, value in vars(module).items():
        if attr.startswith("__") and attr.endswith("__"):
            continue
        if isinstance(value, types.ModuleType):
            continue
        if isinstance(value, type) or callable(value):
            if getattr(value, "__module__", None) != name:
                continue
        elif getattr(type(value), "__module__", "") == "typing":
            continue
        own.append((attr, value))
    local = {attr for attr, value in own if isinstance(value, type)}
    body: List[str] = []
    for attr, value in own:
        if isinstance(value, type):
            body += [""] + _class(value, imports, local)
        elif callable(value):
            body += [""] + _function(attr, value, imports, local, "")
        else:
            body.append(f"{attr}: {_value_type(value, imports, local)}")
    head = _docstring(module.__doc__, "")
    return "\n".join(head + imports.lines() + [""] + body) + "\n"


def class_index(modules: Iterable[types.ModuleType]) -> Dict[str, str]:
    """Class name -> the module that defines it, over the package's modules."""
    index: Dict[str, str] = {}
    for module in modules:
        for attr, value in vars(module).items():
            if isinstance(value, type) and value.__module__ == module.__name__:
                index.setdefault(attr, module.__name__)
    return index


def main(argv: List[str]) -> int:
    if not argv:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    out = argv[0]
    names = argv[1:] or compiled_modules()
    modules = []
    failed = []
    for short in names:
        try:
            modules.append(importlib.import_module("korvantacore." + short))
        except Exception as exc:  # a module that cannot load here gets no stub
            failed.append(f"{short}: {type(exc).__name__}: {exc}")
    # Classes of the package's Python modules (the records the compiled ones
    # take and give) are named from their own module too.
    python_modules = [
        m
        for n, m in sorted(sys.modules.items())
        if n.startswith("korvantacore.") and not n.rsplit(".", 1)[1].startswith("_") and m not in modules
    ]
    index = class_index(modules + python_modules)
    os.makedirs(out, exist_ok=True)
    for module in modules:
        path = os.path.join(out, module.__name__.rsplit(".", 1)[1] + ".pyi")
        with open(path, "w", encoding="utf-8") as f:
            f.write(stub(module, index))
    for line in failed:
        print(f"no stub for {line}", file=sys.stderr)
    # A known result that no stub took names an operation that is gone or now
    # declares its result itself.
    unused = sorted(set(_RESULTS) - _results_used) if not argv[1:] else []
    for key in unused:
        print(f"stub result of {key} not used", file=sys.stderr)
    return 1 if failed or unused else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
