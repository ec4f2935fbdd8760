"""Signatures of the package's C++ callables.

The kit wraps every C++ function of a module in a function object whose
``__signature__`` is made here on first use: parameter names, kinds and
defaults come from the binding (nanobind's ``__nb_signature__``), annotations
from the function's declared types (``__annotations__``, texts) over those of
the C++ argument types. Annotations stay texts, as under
``from __future__ import annotations``.
"""

from __future__ import annotations

import inspect
import types
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

_P = inspect.Parameter
_EMPTY = inspect.Parameter.empty

# C++ argument types that say nothing a Python reader can use: a Python object
# passed through as it is.
_UNINFORMATIVE = {"object", "object | None", "typing.Any", "Any"}


def _top_level(text: str) -> Iterator[int]:
    """Positions of the characters of ``text`` outside brackets and quotes."""
    depth = 0
    quote = ""
    for i, ch in enumerate(text):
        if quote:
            if ch == quote and text[i - 1] != "\\":
                quote = ""
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif depth == 0:
            yield i


def _split_top(text: str) -> List[str]:
    """``text`` split at the commas outside brackets and quotes."""
    parts: List[str] = []
    start = 0
    for i in _top_level(text):
        if text[i] == ",":
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    if tail:
        parts.append(tail)
    return parts


def _split_default(part: str) -> Tuple[str, Optional[str]]:
    """``name: type = default`` as its head and the default's text (or None)."""
    for i in _top_level(part):
        if part[i - 1 : i + 2] == " = ":
            return part[: i - 1], part[i + 2 :]
    return part, None


def _annotation(text: Optional[str]) -> Any:
    if text is None:
        return _EMPTY
    text = text.strip()
    return _EMPTY if not text or text in _UNINFORMATIVE else text


def _default(text: str, defaults: Optional[tuple]) -> Any:
    if text.startswith("\\") and text[1:].isdigit() and defaults is not None:
        return defaults[int(text[1:])]
    try:
        import ast

        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return text


def from_nanobind(text: str, defaults: Optional[tuple]) -> inspect.Signature:
    """The signature written by nanobind as ``def name(params) -> result``."""
    head, _, result = text.partition(") -> ")
    inner = head[head.index("(") + 1 :] if "(" in head else ""
    if not result and inner.endswith(")"):
        inner = inner[:-1]
    params: List[inspect.Parameter] = []
    kind = _P.POSITIONAL_OR_KEYWORD
    for part in _split_top(inner):
        if part == "/":
            params = [p.replace(kind=_P.POSITIONAL_ONLY) for p in params]
            continue
        if part == "*":
            kind = _P.KEYWORD_ONLY
            continue
        part, default_text = _split_default(part)
        name, _, ann = part.partition(":")
        name = name.strip()
        annotation = _annotation(ann if ann else None)
        if name.startswith("**"):
            params.append(_P(name[2:], _P.VAR_KEYWORD))
            continue
        if name.startswith("*"):
            params.append(_P(name[1:], _P.VAR_POSITIONAL))
            kind = _P.KEYWORD_ONLY
            continue
        default = _EMPTY if default_text is None else _default(default_text, defaults)
        params.append(_P(name, kind, default=default, annotation=annotation))
    return inspect.Signature(params, return_annotation=_annotation(result) if result else _EMPTY)


def _unknown() -> inspect.Signature:
    return inspect.Signature([_P("args", _P.VAR_POSITIONAL), _P("kwargs", _P.VAR_KEYWORD)])


def binding_signature(fn: Callable[..., Any]) -> inspect.Signature:
    """The signature of what the kit function wraps."""
    overloads = getattr(fn, "__nb_signature__", None)
    if overloads is None:
        try:
            return inspect.signature(fn)
        except (TypeError, ValueError):
            return _unknown()
    if len(overloads) != 1:
        # Several C++ overloads take what Python cannot write as one signature.
        return _unknown()
    text, _doc, defaults = overloads[0]
    return from_nanobind(text, defaults)


def with_declared(sig: inspect.Signature, declared: Dict[str, Any]) -> inspect.Signature:
    """``sig`` with the declared types over the annotations it has."""
    if not declared:
        return sig
    params = [
        p.replace(annotation=declared[p.name]) if p.name in declared else p for p in sig.parameters.values()
    ]
    result = declared.get("return", sig.return_annotation)
    return sig.replace(parameters=params, return_annotation=result)


def signature_of(fn: Any) -> inspect.Signature:
    """The ``__signature__`` of a kit function (called by the kit on first use)."""
    sig = binding_signature(fn.__wrapped__)
    declared = fn.__dict__.get("__annotations__") or {}
    return with_declared(sig, declared)


def without_result_annotation(fn: Any) -> None:
    """Leaves kit function ``fn`` without a result annotation, for an operation
    whose interface declares no result type (its binding, returning nothing,
    would read ``-> None``)."""
    fn.__signature__ = inspect.signature(fn).replace(return_annotation=_EMPTY)


async def _coroutine_code() -> None:
    """Lends its code object's flags to compiled coroutine functions."""


def mark_coroutine_function(fn: Any) -> Any:
    """Marks a compiled function that returns a coroutine as a coroutine function,
    as ``async def`` would make it: ``inspect.iscoroutinefunction`` and
    ``asyncio.iscoroutinefunction`` answer True, and the stubs write it ``async def``."""
    mark = getattr(inspect, "markcoroutinefunction", None)
    if mark is not None:
        mark(fn)
    elif not isinstance(fn, types.FunctionType):
        # Before 3.12 inspect knows a coroutine function only by the flags of the
        # code object of a function-like object (one with __code__, __defaults__
        # and __kwdefaults__). A code object in the compiled function's __dict__
        # answers that, and costs its calls nothing: they never run it.
        fn.__code__ = _coroutine_code.__code__.replace(co_name=fn.__name__)
        for name in ("__defaults__", "__kwdefaults__"):
            if not hasattr(fn, name):
                setattr(fn, name, None)
    import asyncio.coroutines

    if hasattr(asyncio.coroutines, "_is_coroutine"):
        fn._is_coroutine = asyncio.coroutines._is_coroutine
    return fn
