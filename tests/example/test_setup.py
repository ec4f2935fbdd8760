"""The set-up on a machine that lacks some of the build's tools: the tools
are hidden from the search path, and a stand-in apt-get records what it is
asked to install (and, as the real one would, may put the tools back, or
fail). Then the set-up the commands share, run in a copy of the scripts with
a stand-in pip: Debian's python3 makes environments whose pip refuses the
build's -C options, and the build may be stopped with Ctrl-C."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

try:
    import tomllib
except ImportError:  # Python 3.10
    import tomli as tomllib

import pytest

ROOT = Path(__file__).resolve().parents[2]

# The tools check runs dpkg, and as another user would ask sudo for the real apt-get.
debian_root = pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() != 0 or not shutil.which("dpkg"), reason="a Debian machine, as root")

SEARCH_PATH = ["/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"]
# What each group hides from the search path (and the stand-in apt-get brings back).
TOOLS = {
    "cmake": re.compile(r"cmake.*"),
    "compiler": re.compile(r"(.*-)?(c|g|clang)\+\+(-[0-9.]+)?"),
    "ninja": re.compile(r"ninja.*"),
    "ccache": re.compile(r"ccache"),
    "python3": re.compile(r"python3.*"),
}
# The Debian package the set-up asks for, and the real tools it stands for.
PACKAGES = {"cmake": ["cmake"], "g++": ["c++", "g++"], "ninja-build": ["ninja"], "ccache": ["ccache"],
            "python3": ["python3"]}

APT_ERROR = ("E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  "
             "Could not resolve 'deb.debian.org'")
STAND_IN = """#!/bin/sh
echo "$*" >>{log}
if [ "{mode}" = fails ]; then
  echo "{apt_error}" >&2
  exit 100
fi
[ "{mode}" = installs ] || exit 0
for p in "$@"; do
  case "$p" in
{cases}
  esac
done
"""


def real(tool):
    return sys.executable if tool == "python3" else shutil.which(tool)


def machine(tmp_path, hidden, apt=None, python3=None):
    """The environment of a machine whose search path lacks the hidden tools;
    apt: a stand-in apt-get that "installs" them, does nothing ("noop") or
    "fails"; python3: the machine's python3 (else the interpreter running the
    tests, whose headers and venv are those the build would use)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for folder in SEARCH_PATH:
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            if name == "apt-get" or any(TOOLS[group].fullmatch(name) for group in [*hidden, "python3"]):
                continue
            if not (bin_dir / name).exists():
                (bin_dir / name).symlink_to(os.path.join(folder, name))
    if "python3" not in hidden:
        (bin_dir / "python3").symlink_to(python3 or sys.executable)
    if apt:
        cases = "\n".join(
            f"    {package}) " + " ".join(f"ln -sf {real(t)} {bin_dir}/{t};" for t in tools) + " ;;"
            for package, tools in PACKAGES.items())
        (bin_dir / "apt-get").write_text(STAND_IN.format(log=tmp_path / "apt-get.log", mode=apt, cases=cases,
                                                         apt_error=APT_ERROR))
        (bin_dir / "apt-get").chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("CXX", "PYTHONHOME", "PYTHONPATH", "VIRTUAL_ENV")}
    env["PATH"] = str(bin_dir)
    return env


def run(command, env, cwd=None):
    return subprocess.run(["/bin/bash", *map(str, command)], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=120)


def set_up(tmp_path, hidden, apt, script=ROOT / "scripts" / "setup.sh"):
    """The build's tools set up; returns the outcome and what apt-get was asked to install."""
    done = run([script, "--build"], machine(tmp_path, hidden, apt))
    log = tmp_path / "apt-get.log"
    asked = log.read_text().splitlines() if log.exists() else []
    installed = [line.split(" install ", 1)[1].split() for line in asked if " install " in line]
    return done, [p for p in (installed[0] if installed else []) if not p.startswith("-")]


NEEDS = {
    "cmake": ("cmake", "CMake 3.18 or later (cmake)"),
    "compiler": ("g++", "a C++20 compiler (g++ 11 or later)"),
    "ninja": ("ninja-build", "ninja"),
    "ccache": ("ccache", "ccache"),
    "python3": ("python3 python3-dev python3-venv", "Python 3.10 or later (python3) with its headers and venv"),
}
CASES = [["cmake", "compiler"], ["cmake", "compiler", "ninja", "ccache"], ["python3"]]


@debian_root
@pytest.mark.parametrize("hidden", CASES, ids="+".join)
def test_what_apt_get_cannot_bring_ends_with_one_line(tmp_path, hidden):
    done, asked = set_up(tmp_path, hidden, apt="noop")
    packages = " ".join(NEEDS[h][0] for h in hidden)
    assert asked == packages.split()
    assert done.returncode == 1
    assert done.stdout == f"setup: installing with apt-get: {packages}\n"
    needs = "; ".join(NEEDS[h][1] for h in hidden)
    them = "them" if len(hidden) > 1 else "it"
    assert done.stderr == (f"setup: the build needs {needs}, which apt-get install {packages} did not bring; "
                           f"install {them} another way, then run this again\n")


@debian_root
@pytest.mark.parametrize("hidden", CASES, ids="+".join)
def test_what_is_missing_is_installed(tmp_path, hidden):
    done, asked = set_up(tmp_path, hidden, apt="installs")
    assert asked == " ".join(NEEDS[h][0] for h in hidden).split()
    assert (done.returncode, done.stderr) == (0, "")


@debian_root
def test_nothing_is_installed_when_nothing_is_missing(tmp_path):
    done, asked = set_up(tmp_path, [], apt="noop")
    assert (done.returncode, done.stdout, done.stderr, asked) == (0, "", "", [])


@debian_root
@pytest.mark.parametrize("hidden", [["cmake"], ["cmake", "compiler", "ninja", "ccache"]], ids="+".join)
def test_without_apt_get_the_line_names_the_debian_packages(tmp_path, hidden):
    done, _ = set_up(tmp_path, hidden, apt=None)
    assert (done.returncode, done.stdout) == (1, "")
    needs = "; ".join(NEEDS[h][1] for h in hidden)
    packages = " ".join(NEEDS[h][0] for h in hidden)
    them = "them" if len(hidden) > 1 else "it"
    assert done.stderr == (f"setup: the build needs {needs}: this machine has no apt-get; install {them} (on Debian "
                           f"the packages {packages}), then run this again\n")


@debian_root
def test_a_failing_apt_get_is_followed_by_one_line_on_what_is_missing(tmp_path):
    """No network to the package mirror, no root: apt-get's own lines, then what is still missing and how to get it."""
    done, asked = set_up(tmp_path, ["cmake", "ninja"], apt="fails")
    assert asked == ["cmake", "ninja-build"]
    assert (done.returncode, done.stdout) == (1, "setup: installing with apt-get: cmake ninja-build\n")
    assert done.stderr.splitlines() == [APT_ERROR, APT_ERROR, (
        "setup: the build needs CMake 3.18 or later (cmake); ninja: apt-get failed (status 100); install the Debian "
        "packages as root (apt-get install cmake ninja-build), then run this again")]


# A stand-in pip, enough for the set-up: it records each call, refuses -C while
# it is Debian 12's 23.0.1 (as that pip does), becomes a newer one when asked to
# upgrade itself, answers the editable install with the build's stages and
# steps, and may wait in a stage ("deps" or "build") for Ctrl-C.
PIP = r'''import sys, time
from pathlib import Path
here = Path(__file__).parent
version, args = (here / "VERSION").read_text(), sys.argv[1:]
with open(here / "calls", "a") as log:
    log.write(f"{version} {' '.join(args)}\n")
if version == "23.0.1" and any(a.startswith("-C") for a in args):
    sys.exit("\nUsage:   \n  python -m pip install [options] <requirement specifier> ...\n\nno such option: -C")
if "--upgrade" in args and "pip" in args:
    (here / "VERSION").write_text("26.0")
building = "-e" in args
if building:
    print("*** Configuring CMake...\n*** Building project with Ninja...\n[1/3] Building CXX object a.o", flush=True)
try:
    if (here / "WAIT").exists() and (here / "WAIT").read_text() == ("build" if building else "deps"):
        (here / "waiting").touch()
        time.sleep(60)
except KeyboardInterrupt:
    sys.exit("ERROR: Operation cancelled by user")
if building:
    # as ninja does, the last step gets no status line
    print("[2/3] Building CXX object b.o\n*** Installing project into wheel...")
'''

# Debian 12's python3: the environments it makes come with its pip 23.0.1.
DEBIAN_PYTHON3 = '''#!{python}
import os, subprocess, sys
from pathlib import Path
args = sys.argv[1:]
if args[:2] != ["-m", "venv"]:
    os.execv(sys.executable, [sys.executable, *args])
subprocess.check_call([sys.executable, "-m", "venv", "--without-pip", *args[2:]])
site = subprocess.check_output(
    [args[-1] + "/bin/python", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], text=True).strip()
pip = Path(site, "pip")
pip.mkdir()
(pip / "__init__.py").write_text("")
(pip / "__main__.py").write_text({pip!r})
(pip / "VERSION").write_text("23.0.1")
'''


def scripts_tree(tree):
    """A fresh clone's scripts at `tree`, with a package small enough that only the stand-in pip builds it."""
    shutil.copytree(ROOT / "scripts", tree / "scripts")
    shutil.copytree(ROOT / "constraints", tree / "constraints")
    for name in ("pyproject.toml", "CMakeLists.txt"):
        shutil.copy(ROOT / name, tree)
    (tree / "src" / "korvantacore").mkdir(parents=True)
    (tree / "src" / "korvantacore" / "__init__.py").write_text("")
    return tree


@pytest.fixture
def clone(tmp_path):
    return scripts_tree(tmp_path / "clone")


@pytest.fixture
def debian_python3(tmp_path):
    path = tmp_path / "debian-python3"
    path.write_text(DEBIAN_PYTHON3.format(python=sys.executable, pip=PIP))
    path.chmod(0o755)
    return path


def stand_in_pip(venv):
    return next(venv.glob("lib/python*/site-packages/pip"))


@debian_root
@pytest.mark.parametrize("extras", [[], ["test"]], ids=["no extra", "test"])
def test_dev_install_makes_pip_new_enough_before_the_build(tmp_path, clone, debian_python3, extras):
    env = machine(tmp_path, [], python3=debian_python3)
    done = run([clone / "scripts" / "dev-install", *extras], env)
    assert done.returncode == 0, done.stdout + done.stderr
    calls = (stand_in_pip(clone / ".venv") / "calls").read_text().splitlines()
    # (pip's verbose log goes to a file of its own, read when pip fails)
    assert re.fullmatch(r"23\.0\.1 install --log \S+ -q --upgrade pip scikit-build-core nanobind", calls[0])
    assert calls[-1] == f"26.0 install -v --no-build-isolation -e .{'[test]' if extras else ''} -Cbuild-dir=build/dev"
    said = " and those of its extras: test" if extras else ", no extra"
    assert f"setup: installing the package's dependencies{said} (pip)" in done.stdout.splitlines()
    # The main job takes this set-up for its own.
    hashed = subprocess.run([clone / "scripts" / "sources-hash"], capture_output=True, text=True, env=env).stdout
    assert (clone / ".venv" / "korvanta-sources.stamp").read_text() == hashed


@debian_root
def test_dev_install_checks_the_build_tools_first(tmp_path, clone):
    done = run([clone / "scripts" / "dev-install"], machine(tmp_path, ["cmake"], apt="fails"))
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith("setup: the build needs CMake 3.18 or later (cmake): apt-get failed")
    assert not (clone / ".venv").exists()


@pytest.fixture
def stand_in_venv(clone, debian_python3):
    """.venv in the clone, its pip already upgraded (a stand-in)."""
    subprocess.check_call([debian_python3, "-m", "venv", clone / ".venv"], timeout=60)
    (stand_in_pip(clone / ".venv") / "VERSION").write_text("26.0")
    return clone / ".venv"


@pytest.mark.parametrize("extras, jobs, line", [
    (["tset"], None, "the package has no extra 'tset' (its extras: {extras})"),
    (["test", "sqll"], None, "the package has no extra 'sqll' (its extras: {extras})"),
    (["test,sqll"], None, "the package has no extra 'sqll' (its extras: {extras})"),
    ([], "three", "CMAKE_BUILD_PARALLEL_LEVEL must be a whole number of build jobs, not 'three'"),
    ([], "0", "CMAKE_BUILD_PARALLEL_LEVEL must be a whole number of build jobs, not '0'"),
    (["test", "--fast"], None, "build-package has no option '--fast' (Usage: python scripts/build-package [EXTRA ...])"),
])
def test_a_wrong_request_ends_the_build_with_one_line_before_pip(clone, stand_in_venv, extras, jobs, line):
    env = {k: v for k, v in os.environ.items() if k != "CMAKE_BUILD_PARALLEL_LEVEL"}
    if jobs is not None:
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = jobs
    done = subprocess.run([stand_in_venv / "bin" / "python", clone / "scripts" / "build-package", *extras],
                          cwd=clone, env=env, capture_output=True, text=True, timeout=60)
    known = ", ".join(sorted(tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]))
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"setup: {line.format(extras=known)}\n")
    assert not (stand_in_pip(stand_in_venv) / "calls").exists()


BUILD = ["scripts/build-package"]
# the build backend, as scripts/install-package brings it
BACKEND = ["scripts/pip-install", "pip could not bring the backend", "-q", "--upgrade", "pip"]


@pytest.mark.parametrize("command, stage, whole_group, said", [
    (BUILD, "deps", True, "ERROR: Operation cancelled by user\n"
                          "setup: the set-up stopped (Ctrl-C) while installing the dependencies; the next run "
                          "resumes it\n"),
    (BUILD, "build", True, "setup: the build stopped (Ctrl-C); the next run resumes it, compiling only what is not "
                           "compiled yet\n"),
    # the interrupt sent to the set-up alone: it passes it on to the build
    (BUILD, "build", False, "setup: the build stopped (Ctrl-C); the next run resumes it, compiling only what is not "
                            "compiled yet\n"),
    (BACKEND, "deps", True, "ERROR: Operation cancelled by user\nsetup: the set-up stopped (Ctrl-C); the next run "
                            "resumes it\n"),
    (BACKEND, "deps", False, "ERROR: Operation cancelled by user\nsetup: the set-up stopped (Ctrl-C); the next run "
                             "resumes it\n"),
], ids=["deps", "build", "build, set-up alone", "backend", "backend, set-up alone"])
def test_ctrl_c_stops_the_set_up_with_one_line(clone, stand_in_venv, command, stage, whole_group, said):
    pip = stand_in_pip(stand_in_venv)
    (pip / "WAIT").write_text(stage)
    setup = subprocess.Popen([stand_in_venv / "bin" / "python", *command], cwd=clone,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not (pip / "waiting").exists():
            assert setup.poll() is None and time.monotonic() < deadline, "the stand-in pip never reached its stage"
            time.sleep(0.05)
        # Ctrl-C in a terminal interrupts the whole foreground group.
        if whole_group:
            os.killpg(setup.pid, signal.SIGINT)
        else:
            setup.send_signal(signal.SIGINT)
        out, err = setup.communicate(timeout=60)
    finally:
        if setup.poll() is None:
            os.killpg(setup.pid, signal.SIGKILL)
            setup.wait()
    assert setup.returncode == -signal.SIGINT
    assert err == said
    assert "Traceback" not in out
    if stage == "build":
        assert "ERROR: Operation cancelled by user" in (clone / "build" / "dev-install.log").read_text()


@pytest.mark.parametrize("command, usage", [
    (["scripts/dev-install", "--help"], "Usage: scripts/dev-install [EXTRA ...]"),
    (["scripts/dev-install", "test", "-h"], "Usage: scripts/dev-install [EXTRA ...]"),
    (["scripts/install-package", "--help"], "Usage: scripts/install-package [--venv FOLDER] [EXTRA ...]"),
    ([sys.executable, "scripts/build-package", "--help"], "Usage: python scripts/build-package [EXTRA ...]"),
])
def test_help_prints_the_usage_and_sets_up_nothing(clone, command, usage):
    done = subprocess.run(command, cwd=clone, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert usage in done.stdout.splitlines()
    assert not (clone / ".venv").exists() and not (clone / "build").exists()


@pytest.mark.parametrize("command, line", [
    (["scripts/dev-install", "--tset"], "dev-install has no option '--tset' (Usage: scripts/dev-install [EXTRA ...])"),
    (["scripts/install-package", "test", "-x"],
     "install-package has no option '-x' (Usage: scripts/install-package [--venv FOLDER] [EXTRA ...])"),
    (["scripts/install-package", "--venv"],
     "--venv needs a folder (Usage: scripts/install-package [--venv FOLDER] [EXTRA ...])"),
])
def test_a_wrong_option_ends_the_set_up_with_one_line(clone, command, line):
    done = subprocess.run(command, cwd=clone, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"setup: {line}\n")
    assert not (clone / ".venv").exists()


def test_the_last_compile_line_shows_every_step(clone, stand_in_venv):
    done = subprocess.run([stand_in_venv / "bin" / "python", clone / "scripts" / "build-package"], cwd=clone,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    steps = [line for line in done.stdout.splitlines() if "build steps" in line]
    assert steps[-1] == "setup:   3/3 build steps, 2 C++ files compiled (0 s)"
    assert done.stdout.splitlines()[done.stdout.splitlines().index(steps[-1]) + 1] == (
        "setup: installing the compiled modules")


@pytest.fixture
def refusing_index():
    """A package index on a loopback port that refuses connections: bound, never listening."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield f"http://127.0.0.1:{sock.getsockname()[1]}/simple"


def offline(env, index):
    """env with pip's own settings replaced by the one index given (one retry, to be quick)."""
    env = {k: v for k, v in env.items() if not k.startswith("PIP_")}
    return {**env, "PIP_CONFIG_FILE": os.devnull, "PIP_INDEX_URL": index, "PIP_RETRIES": "1",
            "PIP_DISABLE_PIP_VERSION_CHECK": "1"}


def index_line(index):
    return (f"setup: pip could not reach the package index {index}/ (Connection refused); give pip an index it can "
            "reach (PIP_INDEX_URL=URL) or a folder of wheels (PIP_NO_INDEX=1 PIP_FIND_LINKS=FOLDER), then run this "
            "again\n")


@debian_root
def test_dev_install_without_the_index_says_so_in_one_line(tmp_path, clone, refusing_index):
    """The build backend is the first thing pip fetches."""
    done = run([clone / "scripts" / "dev-install"], offline(machine(tmp_path, []), refusing_index))
    assert done.returncode == 1
    assert done.stderr == index_line(refusing_index)
    assert "Retrying" not in done.stdout


def test_the_dependencies_without_the_index_are_told_in_one_line(clone, refusing_index):
    subprocess.check_call([sys.executable, "-m", "venv", clone / ".venv"], timeout=120)
    done = subprocess.run([clone / ".venv" / "bin" / "python", clone / "scripts" / "build-package"], cwd=clone,
                          env=offline(os.environ, refusing_index), capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (1, index_line(refusing_index))
    assert done.stdout == "setup: installing the package's dependencies, no extra (pip)\n"


def test_a_requirement_the_index_lacks_still_shows_pips_errors(clone, tmp_path):
    """An index that answers (a folder) but lacks a package: pip's own errors, then the set-up's line."""
    (tmp_path / "index").mkdir()
    done = subprocess.run([sys.executable, clone / "scripts" / "pip-install", "pip could not bring nothing-such",
                           "-q", "--target", tmp_path / "t", "nothing-such"],
                          env=offline(os.environ, (tmp_path / "index").as_uri()), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[-1] == "setup: pip could not bring nothing-such (pip's status 1; its lines above)"
    assert any(line.startswith("ERROR: No matching distribution found for nothing-such") for line in lines)


@pytest.mark.parametrize("command", [["scripts/dev-install"], ["scripts/install-package"]])
# the extras as separate words, or in pip's comma form
@pytest.mark.parametrize("named", [["test", "sqll", "tset"], ["test,sqll", "tset"], ["test, sqll,tset"]])
def test_a_misspelt_extra_ends_the_set_up_before_anything_is_installed(clone, refusing_index, command, named):
    """Offline too, the line names the extra, not the index: nothing reaches pip."""
    done = subprocess.run([*command, *named], cwd=clone, env=offline(os.environ, refusing_index),
                          capture_output=True, text=True, timeout=60)
    known = ", ".join(sorted(tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]))
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"setup: the package has no extra 'sqll', 'tset' (its extras: {known})\n"
    assert not (clone / ".venv").exists()


@debian_root
def test_a_second_set_up_in_the_clone_waits_for_the_first(tmp_path, clone, stand_in_venv):
    pip = stand_in_pip(stand_in_venv)
    (pip / "WAIT").write_text("deps")
    env = machine(tmp_path, [])
    first = subprocess.Popen(["/bin/bash", clone / "scripts" / "install-package"], cwd=clone, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    second = None
    try:
        deadline = time.monotonic() + 60
        while not (pip / "waiting").exists():
            assert first.poll() is None and time.monotonic() < deadline, "the first set-up never reached pip"
            time.sleep(0.05)
        calls = (pip / "calls").read_text()
        second = subprocess.Popen(["/bin/bash", clone / "scripts" / "install-package"], cwd=clone, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        waiting = second.stdout.readline()
        assert waiting == "setup: another set-up of this clone is running; waiting for it to end\n"
        assert (pip / "calls").read_text() == calls  # the second has not run pip
        (pip / "WAIT").unlink()
        os.killpg(first.pid, signal.SIGINT)
        first.communicate(timeout=60)
        out, err = second.communicate(timeout=120)
        assert second.returncode == 0, out + err
        assert "setup: installed in" in out
    finally:
        for p in (first, second):
            if p is not None and p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


# pip splits PIP_CONSTRAINT at whitespace: the set-up hands it each lock as a
# file: URL, which it reads whole wherever the clone is.
RECORD_LOCK = '''import os, sys
from pathlib import Path
Path(__file__).with_name("lock-seen").write_text(os.environ["PIP_CONSTRAINT"])
'''


@debian_root
def test_a_clone_under_a_folder_named_with_a_space_and_a_quote_passes_the_first_pip_call(tmp_path):
    tree = scripts_tree(tmp_path / "my files" / "Bob's \"clone\"")
    # the build after the first pip call (the build backend, with the real pip) records the lock it was handed
    (tree / "scripts" / "build-package").write_text(RECORD_LOCK)
    done = run([tree / "scripts" / "install-package"], machine(tmp_path, []))
    assert done.returncode == 0, done.stdout + done.stderr
    # with no extra, the lock of the package alone
    pins = dict(line.split("==") for line in (tree / "constraints" / "lock-core.txt").read_text().split()
                if "==" in line)
    python = tree / ".venv" / "bin" / "python"
    installed = subprocess.run([python, "-c", "import importlib.metadata as m; "
                                "print(m.version('pip'), m.version('scikit-build-core'), m.version('nanobind'))"],
                               capture_output=True, text=True, timeout=60).stdout.split()
    assert installed == [pins["pip"], pins["scikit_build_core"], pins["nanobind"]]
    seen = (tree / "scripts" / "lock-seen").read_text()
    assert seen.startswith("file:///") and " " not in seen and "'" not in seen and '"' not in seen
    assert Path(urllib.request.url2pathname(seen[len("file://"):])) == tree / "constraints" / "lock-core.txt"


def test_every_script_hands_pip_its_lock_as_a_url():
    for script in sorted((ROOT / "scripts").iterdir()):
        for line in script.read_text().splitlines():
            if re.match(r"\s*(export\s+)?PIP_CONSTRAINT=", line):
                assert "scripts/constraint-url" in line, f"{script.name}: {line.strip()}"
