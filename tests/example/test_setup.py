"""The set-up of the build's tools on a machine that lacks some of them: the
tools are hidden from the search path, and a stand-in apt-get records what it
is asked to install (and, as the real one would, may put the tools back)."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() != 0 or not shutil.which("dpkg"),
    reason="a Debian machine, as root (else the set-up would ask sudo for the real apt-get)")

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

STAND_IN = """#!/bin/sh
echo "$*" >>{log}
[ "{installs}" = yes ] || exit 0
for p in "$@"; do
  case "$p" in
{cases}
  esac
done
"""


def real(tool):
    return sys.executable if tool == "python3" else shutil.which(tool)


def machine(tmp_path, hidden, apt, installs=False):
    """A search path without the hidden tools; with apt, a stand-in apt-get."""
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
    # The interpreter that runs the tests stands for the machine's python3
    # (its headers and venv are those the build would use).
    if "python3" not in hidden:
        (bin_dir / "python3").symlink_to(sys.executable)
    log = tmp_path / "apt-get.log"
    if apt:
        cases = "\n".join(
            f"    {package}) " + " ".join(f"ln -sf {real(t)} {bin_dir}/{t};" for t in tools) + " ;;"
            for package, tools in PACKAGES.items())
        (bin_dir / "apt-get").write_text(STAND_IN.format(log=log, installs="yes" if installs else "no", cases=cases))
        (bin_dir / "apt-get").chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("CXX", "PYTHONHOME", "PYTHONPATH", "VIRTUAL_ENV")}
    env["PATH"] = str(bin_dir)
    done = subprocess.run(["/bin/bash", str(ROOT / "scripts" / "setup.sh"), "--build"], env=env,
                          capture_output=True, text=True, timeout=120)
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


@pytest.mark.parametrize("hidden", CASES, ids="+".join)
def test_what_apt_get_cannot_bring_ends_with_one_line(tmp_path, hidden):
    done, asked = machine(tmp_path, hidden, apt=True)
    packages = " ".join(NEEDS[h][0] for h in hidden)
    assert asked == packages.split()
    assert done.returncode == 1
    assert done.stdout == f"setup: installing with apt-get: {packages}\n"
    needs = "; ".join(NEEDS[h][1] for h in hidden)
    assert done.stderr == f"setup: the build needs {needs}, which apt-get did not install\n"


@pytest.mark.parametrize("hidden", CASES, ids="+".join)
def test_what_is_missing_is_installed(tmp_path, hidden):
    done, asked = machine(tmp_path, hidden, apt=True, installs=True)
    assert asked == " ".join(NEEDS[h][0] for h in hidden).split()
    assert (done.returncode, done.stderr) == (0, "")


def test_nothing_is_installed_when_nothing_is_missing(tmp_path):
    done, asked = machine(tmp_path, [], apt=True)
    assert (done.returncode, done.stdout, done.stderr, asked) == (0, "", "", [])


def test_without_apt_get_the_line_names_what_to_install(tmp_path):
    done, _ = machine(tmp_path, ["cmake"], apt=False)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "setup: the build needs CMake 3.18 or later (cmake): install it (this machine has no apt-get)\n"
