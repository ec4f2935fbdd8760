"""Worksheet records (activity lines, view states, the busy flag) and step descriptions
beside pure-Python twins.

Run: python bench/bench_folio.py [N]
"""
import sys
import threading
import time
from datetime import datetime

from korvantacore.folio import ActivityLog, ActivityState, ActivityType, ColViewStat, Worksheet
from korvantacore.steps import Step, StepParam as P, StepType as T


class PyActivityLog:
    def __init__(self, activity_state=ActivityState.SUCCESSFUL, activity_text=None,
                 activity_type=ActivityType.SYS_LOG, username=None, *args, **kwargs):
        if activity_text is not None and type(activity_text) is not str:
            raise TypeError("activity_text")
        if username is not None and type(username) is not str:
            raise TypeError("username")
        self.log_time = datetime.now()
        self.activity_state = ActivityState.WARNING if activity_state is None else activity_state
        self.activity_text = activity_text
        self.activity_type = activity_type
        self.activity_username = username


class PyColViewStat:
    def __init__(self, col_name=None, view_index=None, is_hidden=False, is_selected=False, width=-1,
                 select_order=-1, *args, **kwargs):
        if col_name is not None and type(col_name) is not str:
            raise TypeError("col_name")
        if view_index is not None and type(view_index) is not int:
            raise TypeError("view_index")
        if type(width) is not int:
            raise TypeError("width")
        if type(select_order) is not int:
            raise TypeError("select_order")
        self.col_name = col_name
        self.view_index = view_index
        self.is_hidden = is_hidden
        self.is_selected = is_selected
        self.width = width
        self.select_order = select_order


class PyBusy:
    def __init__(self):
        self.busy_internal = False
        self.busy_internal_lock = threading.Lock()

    @property
    def busy(self):
        assert self.busy_internal_lock is not None
        if not self.busy_internal_lock.acquire(timeout=3):
            raise TimeoutError()
        try:
            return False if self.busy_internal is None else self.busy_internal
        finally:
            self.busy_internal_lock.release()

    @busy.setter
    def busy(self, value):
        assert self.busy_internal_lock is not None
        if not self.busy_internal_lock.acquire(timeout=3):
            raise TimeoutError()
        try:
            self.busy_internal = value
        finally:
            self.busy_internal_lock.release()


def py_friendly_name(step):
    try:
        p = step.step_params
        if step.step_type == T.DELETE_COLUMNS:
            cols = p[P.COLUMN_LIST]
            return ("Delete column " if len(cols) == 1 else "Delete columns ") + ", ".join(str(c) for c in cols)
        if step.step_type == T.RUN_FORMULA:
            text = f"Formula: {p[P.NEW_COLUMN_NAME]}={str(p[P.FORMULA_EXPRESSION]).replace(chr(10), ' ').strip()}"
            if P.FORMULA_RETURN_TYPE in p:
                rt = p[P.FORMULA_RETURN_TYPE]
                text += f" Return Type: {'auto' if rt is not None and len(rt) == 0 else rt}"
            return text
        if step.step_type == T.SORT:
            flags = p[P.ASCENDING_LIST] if P.ASCENDING_LIST in p else []
            cols = p[P.COLUMN_LIST]
            return "Sort " + ", ".join(
                f"{cols[i]} {'Ascending' if len(flags) == 0 or flags[i] else 'Descending'}" for i in range(len(cols)))
        return "Unknown step type"
    except Exception as e:
        print(f"Could not get friendly name: {e}")
        return str(step.step_type)


STEPS = [
    Step(T.DELETE_COLUMNS, {P.COLUMN_LIST: ["a", "b", "c"]}),
    Step(T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "a + b", P.FORMULA_RETURN_TYPE: ""}),
    Step(T.SORT, {P.COLUMN_LIST: ["a", "b"], P.ASCENDING_LIST: [True, False]}),
]


def timed(fn, n):
    t0 = time.perf_counter()
    fn(n)
    return time.perf_counter() - t0


def lines(cls):
    def run(n):
        for _ in range(n):
            cls(ActivityState.ERROR, "failed", ActivityType.SYS_LOG, "ann")
    return run


def views(cls):
    def run(n):
        for i in range(n):
            cls("col", i, False, False)
    return run


def busy(obj):
    def run(n):
        for _ in range(n):
            obj.busy = not obj.busy
    return run


def names(describe):
    def run(n):
        for _ in range(n):
            for s in STEPS:
                describe(s)
    return run


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    pairs = [
        ("ActivityLog(...)", lines(ActivityLog), lines(PyActivityLog)),
        ("ColViewStat(...)", views(ColViewStat), views(PyColViewStat)),
        ("busy read+write", busy(Worksheet()), busy(PyBusy())),
        ("get_friendly_name x3", names(Step.get_friendly_name), names(py_friendly_name)),
    ]
    for label, native, python in pairs:
        native(1000), python(1000)
        c = min(timed(native, n) for _ in range(3))
        p = min(timed(python, n) for _ in range(3))
        print(f"{label:22} x{n}: C++ {c:.3f}s  Python {p:.3f}s  ratio {c / p:.2f}")


if __name__ == "__main__":
    main()
