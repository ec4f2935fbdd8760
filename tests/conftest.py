"""Process isolation for every test run.

Modules of korvantacore read the home folder and KVT_* variables when they are
first imported, so the isolation happens here, before any test module imports
the package: a temporary HOME and an environment without KVT_* variables.
"""
import gc
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path
from typing import NamedTuple

import pytest

_SESSION_HOME = tempfile.mkdtemp(prefix="kvt-home-")
os.environ["HOME"] = _SESSION_HOME
for _k in [k for k in os.environ if k.startswith("KVT_")]:
    del os.environ[_k]

sys.path.insert(0, str(Path(__file__).parent))

from fakes.s3 import _moto_server, s3_server  # noqa: E402,F401  (one S3 server per session, for every area)

try:
    from hypothesis import HealthCheck, Phase, settings  # noqa: E402
except ImportError:  # the environments of the pandas 2 and Airflow runs, whose tests generate nothing
    settings = None
if settings is not None:
    # Generated tests: derandomized in CI (a green run stays green for the same
    # code), with each property's own number of examples and no shrinking, which
    # bounds a failing property's cost (the failing draw is printed as drawn).
    # "dev" shrinks a failure to its smallest draw; "deep" (scripts/deep-properties)
    # draws at random, many more examples, and shrinks.
    _SLOW_DRAWS = [HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much]
    settings.register_profile("ci", derandomize=True, deadline=None, database=None, print_blob=True,
                              suppress_health_check=_SLOW_DRAWS, report_multiple_bugs=False,
                              phases=[Phase.explicit, Phase.reuse, Phase.generate])
    settings.register_profile("dev", parent=settings.get_profile("ci"), phases=list(Phase))
    settings.register_profile("deep", derandomize=False, deadline=None, database=None, print_blob=True,
                              suppress_health_check=_SLOW_DRAWS)
    settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "own_process: starts clusters whose clients stay bound to the process (a Spark client keeps "
        "its JVM); runs only in a pytest run of its own, asked for with -m own_process (scripts/test.sh does that "
        "after the main run)")
    config.addinivalue_line(
        "markers", "serial: times what it checks, which a loaded machine spoils: a parallel run (pytest-xdist) "
        "leaves it out; it runs in a pytest run of its own, asked for with -m serial (scripts/test.sh does that "
        "after the parallel run)")


# Session fixtures that start something heavy (a JVM, a server that imports
# for long, a database cluster): under pytest-xdist every worker would start
# its own, so the tests using one form a group that one worker runs.
_HEAVY_SESSION_FIXTURES = {
    "_spark_jvm": "spark",
    "mlflow_server": "mlflow",
    "pg": "postgresql",
    "broker": "rabbitmq",  # the message-queue tests' node (other areas have function fixtures of that name)
}


def pytest_addoption(parser):
    parser.addoption(
        "--serial-list", metavar="FILE",
        help="a parallel run writes the ids of the tests marked serial it leaves out to FILE, one a line (for a "
             "run of their own: pytest @FILE; scripts/test.sh does that, sparing that run a whole collection)")


def pytest_collection_finish(session):
    # What the run keeps to its end (the collected tests, the modules imported
    # so far) leaves the cycle collector's sight: a full collection (a fixture's
    # gc.collect(), or the collector's own) then walks only what tests made since.
    gc.freeze()


def pytest_collection_modifyitems(config, items):
    for item in items:
        info = getattr(item, "_fixtureinfo", None)
        for fixture in item.fixturenames:
            group = _HEAVY_SESSION_FIXTURES.get(fixture)
            defs = info.name2fixturedefs.get(fixture) if info is not None else None
            if group is not None and defs and defs[-1].scope == "session":
                item.add_marker(pytest.mark.xdist_group(group))
    markexpr = config.option.markexpr or ""
    if "own_process" in markexpr:
        return
    left_out = ["own_process"]
    if os.environ.get("PYTEST_XDIST_WORKER") and "serial" not in markexpr:
        left_out.append("serial")
    dropped = [i for i in items if any(i.get_closest_marker(m) is not None for m in left_out)]
    listing = config.getoption("serial_list")
    if listing and "serial" in left_out and os.environ.get("PYTEST_XDIST_WORKER") == "gw0":
        serial = "".join(i.nodeid + "\n" for i in dropped if i.get_closest_marker("serial") is not None)
        Path(listing + ".part").write_text(serial)
        os.replace(listing + ".part", listing)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = [i for i in items if i not in dropped]


class Ran(NamedTuple):
    rc: int
    out: str
    err: str


@pytest.fixture
def run_py(tmp_path):
    """Run a Python snippet in a fresh interpreter.

    run_py(code, home=None, env=None, files=None, flags=(), cwd=None, timeout=120)
    - home: the HOME folder (default: a new folder under tmp_path)
    - env: variables to set (a value of None removes the variable)
    - files: {path: text or bytes}; relative paths are under HOME
    - flags: interpreter flags such as ("-O",)
    Returns Ran(rc, out, err).
    """

    def run(code, home=None, env=None, files=None, flags=(), cwd=None, timeout=120):
        home = Path(home) if home is not None else tmp_path / "home"
        home.mkdir(parents=True, exist_ok=True)
        for rel, content in (files or {}).items():
            path = Path(rel) if os.path.isabs(rel) else home / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, bytes):
                path.write_bytes(content)
            else:
                path.write_text(content)
        e = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
        e["HOME"] = str(home)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        p = subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            env=e,
            cwd=str(cwd or home),
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        return Ran(p.returncode, p.stdout, p.stderr)

    return run


@pytest.fixture(scope="session")
def pg():
    """A private PostgreSQL cluster on a loopback port, shared by the tests of a run."""
    import pg_cluster

    if not pg_cluster.available():
        pytest.skip("PostgreSQL server programs are not installed (scripts/setup.sh installs them)")
    with pg_cluster.PgCluster() as cluster:
        yield cluster
