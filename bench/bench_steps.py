"""Step construction (with its parameter rules) and the worker test beside a pure-Python twin.

Run: python bench/bench_steps.py [N]
"""
import sys
import time

from korvantacore.steps import Step, StepParam, StepType


class PyStep:
    """The same record and a few of its rules written in plain Python."""

    def __init__(self, step_type=None, step_params=None, run_on_node=None, *args, **kwargs):
        if step_params is not None and not isinstance(step_params, dict):
            raise TypeError("argument 'step_params' must be dict or None")
        self.step_type = step_type
        self.step_params = {} if step_params is None else step_params
        self.run_on_node = run_on_node
        if step_type is not None:
            self.validate_step()

    def validate_step(self):
        n = len(self.step_params)
        t, p = self.step_type, self.step_params
        if t == StepType.LOAD:
            assert StepParam.CONN_CONF in p or StepParam.CONN_CONF_FILE in p, "Must have step parameter ..."
            assert n <= 3, f"{t} step expects 3 or less, got {n}"
        elif t == StepType.SAVE:
            assert StepParam.CONN_CONF in p or StepParam.CONN_CONF_FILE in p, "Must have step parameter ..."
            assert n == 1, f"{t} step expects 1 parameter(s), got {n}"
        elif t == StepType.DELETE_COLUMNS:
            assert StepParam.COLUMN_LIST in p, f"Step parameter {StepParam.COLUMN_LIST} is missing"
            assert n == 1, f"{t} step expects 1 parameter(s), got {n}"
        elif t == StepType.RENAME_COLUMN:
            assert StepParam.FROM_COLUMN_NAME in p, "missing"
            assert StepParam.TO_COLUMN_NAME in p, "missing"
            assert n == 2, f"{t} step expects 2 parameters, got {n}"
        elif t == StepType.RUN_CODE:
            assert StepParam.CODE_BLOCK in p, "missing"
            if StepParam.SNIPPET_PATH in p:
                assert StepParam.SNIPPET_PARAMS in p, "missing"
            assert 1 <= n <= 5, f"{t} step expects 1 to 5 parameters, got {n}"
        elif t == StepType.NODE_PREDICT:
            assert StepParam.NEW_COLUMN_NAME in p and StepParam.COLUMN_LIST in p, "missing"
        else:
            raise AttributeError(f"Unknown step type {t}")

    @property
    def will_run_on_node(self):
        if self.step_type is not None and str(self.step_type).startswith("NODE_"):
            self.run_on_node = True
        return bool(self.run_on_node)


CASES = [
    (StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["a"]}),
    (StepType.RENAME_COLUMN, {"FROM_COLUMN_NAME": "a", "TO_COLUMN_NAME": "b"}),
    (StepType.RUN_CODE, {StepParam.CODE_BLOCK: "", StepParam.SNIPPET_PATH: "p", StepParam.SNIPPET_PARAMS: {}}),
    (StepType.NODE_PREDICT, {StepParam.NEW_COLUMN_NAME: "p", StepParam.COLUMN_LIST: []}),
]


def run(cls, n):
    t0 = time.perf_counter()
    for _ in range(n):
        for t, p in CASES:
            cls(t, p)
    t1 = time.perf_counter()
    steps = [cls(t, p) for t, p in CASES]
    for _ in range(n):
        for s in steps:
            s.will_run_on_node
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    run(Step, 1000)
    run(PyStep, 1000)
    c_new, c_node = min(run(Step, n) for _ in range(3))
    p_new, p_node = min(run(PyStep, n) for _ in range(3))
    k = n * len(CASES)
    print(f"Step x{k}: construct+validate C++ {c_new:.3f}s  Python {p_new:.3f}s  ratio {c_new / p_new:.2f}")
    print(f"Step x{k}: will_run_on_node   C++ {c_node:.3f}s  Python {p_node:.3f}s  ratio {c_node / p_node:.2f}")


if __name__ == "__main__":
    main()
