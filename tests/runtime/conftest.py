import json
from typing import NamedTuple

import pytest

_PROBE = r'''
import json, os
from korvantacore.base_runtime import base_runtime_glbl as ctx, CoreContext

def setenv(name, value):
    os.environ[name] = value

def delenv(name):
    os.environ.pop(name, None)

def _run(expr):
    try:
        value = eval(expr)
    except Exception as e:
        return [type(e).__name__, str(e)]
    try:
        json.dumps(value)
    except TypeError:
        value = repr(value)
    return ["ok", value]

exec(SETUP)
print("@@" + json.dumps([_run(e) for e in EXPRS]))
'''


class Probe(NamedTuple):
    results: list
    out: str
    err: str


@pytest.fixture
def probe(run_py):
    """Evaluate expressions against base_runtime_glbl (`ctx`) in a fresh interpreter.

    probe(env, [expr, ...]) -> Probe(results, out, err); each result is
    ["ok", value] (repr() for values JSON cannot hold) or [error kind, text].
    `setenv(name, value)` and `delenv(name)` change the environment between
    expressions; `setup` is code run before the first one.
    """

    def run(env, exprs, setup="", files=None):
        env = {"KUBERNETES_SERVICE_HOST": None, "K8S_WORKER_NODE_INSTANCE_ID": None, **env}
        ran = run_py(f"EXPRS = {list(exprs)!r}\nSETUP = {setup!r}\n" + _PROBE, env=env, files=files)
        assert ran.rc == 0, ran.err
        line = next(l for l in ran.out.splitlines() if l.startswith("@@"))
        out = "\n".join(l for l in ran.out.splitlines() if not l.startswith("@@"))
        return Probe(json.loads(line[2:]), out, ran.err)

    return run
