"""The lock of known-good versions: every package an environment's
requirements name has its version there, and the environment the tests run
in was installed from it (the set-up hands it to pip), so a release made
elsewhere cannot change what the commands install."""
import importlib.metadata
import runpy
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

ROOT = Path(__file__).resolve().parents[2]
LOCK = runpy.run_path(str(ROOT / "scripts" / "lock"))


def pins(name):
    text = LOCK["lock_file"](ROOT / "constraints", name).read_text()
    found = {}
    for line in text.splitlines():
        m = LOCK["PIN"].match(line.strip())
        if m:
            found[canonicalize_name(m.group(1))] = m.group(2)
    return found


@pytest.mark.parametrize("environment", sorted(LOCK["ENVIRONMENTS"]))
def test_every_requirement_of_an_environment_is_locked_within_its_range(environment):
    locked = pins(environment)
    for text in LOCK["ENVIRONMENTS"][environment]():
        req = Requirement(text)
        if req.marker is not None and not req.marker.evaluate():
            continue
        name = canonicalize_name(req.name)
        assert name in locked, f"{req.name} ({environment}) has no version in the lock: run scripts/lock"
        assert req.specifier.contains(locked[name], prereleases=True), \
            f"the lock's {req.name} {locked[name]} is outside {text!r} ({environment}): run scripts/lock"


def test_the_tests_run_on_the_locked_versions():
    locked = pins("main")
    off = []
    for dist in importlib.metadata.distributions():
        name = canonicalize_name(dist.metadata["Name"])
        if name in locked and dist.version != locked[name]:
            off.append(f"{name} {dist.version} (locked: {locked[name]})")
    assert not off, "installed beside the lock: " + ", ".join(sorted(off)) + " (scripts/dev-install test installs it)"


@pytest.mark.parametrize("summary, tests", [
    ("FAILED tests/a.py::test_x[one two] - assert 'success' == 'error'\n"
     "ERROR tests/b.py::test_y\nFAILED tests/a.py::test_x[one two]\n= 1 failed =",
     ["tests/a.py::test_x[one two]", "tests/b.py::test_y"]),
    ("3 passed in 1.0s", []),
])
def test_the_failing_tests_are_read_from_pytest_summaries(tmp_path, summary, tests):
    log = tmp_path / "suite.log"
    log.write_text(summary)
    assert LOCK["failing_tests"](log) == tests
