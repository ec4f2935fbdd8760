"""Call overhead of the kit's function objects beside the bare nanobind wiring.

Every C++ callable a class holds is a kit function object (named, documented,
with a signature). The previous wiring held the bare nanobind function, bound
through an ``instancemethod`` (or a ``staticmethod`` / ``property`` around it).
This benchmark rebuilds that wiring at run time around the very same C++
functions, in a twin class, and times both side by side in one run: the
ratio is what the function objects cost (or save) per call.

Run: python bench/bench_call_overhead.py [N]
"""
import ctypes
import os
import sys
import tempfile
import time

os.environ.setdefault("HOME", tempfile.mkdtemp(prefix="kvt-bench-home-"))

from korvantacore.base_terms import OPResult  # noqa: E402
from korvantacore.foliodesk import WorksheetManager  # noqa: E402

_instancemethod = ctypes.pythonapi.PyInstanceMethod_New
_instancemethod.restype = ctypes.py_object
_instancemethod.argtypes = [ctypes.py_object]


def bare(fn):
    return getattr(fn, "__wrapped__", fn) if fn is not None else None


def bare_twin(cls):
    """``cls`` rebuilt with its C++ members wired as before: bare nanobind functions."""
    ns = {}
    for name, value in vars(cls).items():
        if name in ("__dict__", "__weakref__"):
            continue
        if isinstance(value, staticmethod):
            value = staticmethod(bare(value.__func__))
        elif isinstance(value, classmethod):
            value = classmethod(bare(value.__func__))
        elif isinstance(value, property):
            value = property(bare(value.fget), bare(value.fset), value.fdel, value.__doc__)
        elif hasattr(value, "__wrapped__") and type(value).__module__ == "korvantacore":
            value = _instancemethod(value.__wrapped__)
        ns[name] = value
    return type(cls)(cls.__name__, cls.__bases__, ns)


def timed(fn, n):
    t0 = time.perf_counter()
    fn(n)
    return time.perf_counter() - t0


def calls_per_round(fn, n):
    """At least `n` calls, and enough for a round of about 20 ms: shorter
    rounds measure the scheduler more than the call."""
    took = timed(fn, n)
    return max(n, int(n * 0.02 / max(took, 1e-9)))


def cases(result_cls, manager_cls):
    result = result_cls(success=True, msg="m")
    manager = manager_cls()
    manager.tab_name = "Orders by region"
    text = result.to_json()

    def construct(n):
        for _ in range(n):
            result_cls(success=True, msg="m")

    def method(n):
        for _ in range(n):
            result.to_json()

    def prop(n):
        for _ in range(n):
            result.success

    def static(n):
        for _ in range(n):
            result_cls.from_json(text)

    def manager_call(n):
        for _ in range(n):
            manager.get_code_friendly_folio_name()

    return {
        "OPResult(success=True, msg=...)": construct,
        "OPResult.to_json()": method,
        "OPResult.success": prop,
        "OPResult.from_json(text)": static,
        "WorksheetManager.get_code_friendly_folio_name()": manager_call,
    }


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    new = cases(OPResult, WorksheetManager)
    old = cases(bare_twin(OPResult), bare_twin(WorksheetManager))
    rounds = 21
    print(f"time per call, best of {rounds} alternating rounds of at least {n:,} calls")
    print(f"{'call':<50} {'bare nb_func':>12} {'kit function':>12} {'ratio':>7}")
    worst = 0.0
    for label in new:
        calls = calls_per_round(old[label], n)
        best_old = best_new = float("inf")
        for _ in range(rounds):
            best_old = min(best_old, timed(old[label], calls))
            best_new = min(best_new, timed(new[label], calls))
        ratio = best_new / best_old
        worst = max(worst, ratio)
        per_old, per_new = best_old / calls * 1e9, best_new / calls * 1e9
        print(f"{label:<50} {per_old:>9.1f} ns {per_new:>9.1f} ns {ratio:>6.3f}x")
    print(f"worst ratio (kit function / bare): {worst:.3f}x")


if __name__ == "__main__":
    main()
