#!/usr/bin/env bash
# Everything from a fresh machine: system packages, a virtual environment with
# the package's own dependencies, the build, then all tests.
# Usage: scripts/test.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# The system packages and logins the tests need; then the main job's set-up
# (the build's tools, .venv, the package), with the test extra.
scripts/setup.sh
build_start=$(date +%s)
scripts/install-package test
build_end=$(date +%s)
# shellcheck disable=SC1091
. .venv/bin/activate
# The wheel below is compiled in a folder of its own: the compiler cache still serves it.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

# As a user installs it: `pip install .` into a clean environment, built in
# pip's isolated build environment; then the same wheel for the runs below.
echo "setup: the wheel, built and installed in a clean environment (pip install .)"
rm -rf build/wheel-check && mkdir -p build/wheel-check
python3 -m venv build/wheel-check/venv
build/wheel-check/venv/bin/python -m pip install -q --upgrade pip  # -C needs pip 23.1 or later
build/wheel-check/venv/bin/python -m pip install -q . -Cbuild-dir=build/wheel
build/wheel-check/venv/bin/python -m pip wheel -q --no-deps -w build/wheel-check/dist -Cbuild-dir=build/wheel .
# Type stubs of every compiled module, and the marker that makes type checkers read them.
build/wheel-check/venv/bin/python - <<'EOF'
import importlib.machinery
import importlib.metadata
files = [str(f) for f in importlib.metadata.files("korvantacore")]
modules = {f.split("/")[1].split(".")[0] for f in files
           if f.startswith("korvantacore/") and f.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))}
modules = {m for m in modules if not m.startswith("lib")}
missing = sorted(f"korvantacore/{m}.pyi" for m in modules if f"korvantacore/{m}.pyi" not in files)
missing += [f for f in ("korvantacore/py.typed", "korvantacore/__init__.pyi") if f not in files]
if len(modules) != 53 or missing:
    raise SystemExit(f"installed package: {len(modules)} compiled modules; lacks: {', '.join(missing)}")
EOF
# The README's example, as a user's type checker reads it against that install.
mkdir -p build/wheel-check/mypy
python - >build/wheel-check/mypy/example.py <<'EOF'
import re
text = open("README.md").read().split("<!-- example: use-from-python -->", 1)[1]
print(re.search(r"```python\n(.*?)```", text, re.S).group(1), end="")
EOF
(cd build/wheel-check/mypy && python -m mypy --strict --no-incremental --cache-dir /dev/null \
  --python-executable ../venv/bin/python example.py)
# The settings module reads its defaults file from the installed package.
(cd build/wheel-check && mkdir -p home && HOME=$PWD/home venv/bin/python -c "import korvantacore.base_terms, korvantacore.base_settings")
# The main job on that install, which has no extra: the package's own
# dependencies are all it needs (small options, the same stages).
(cd build/wheel-check && HOME=$PWD/home venv/bin/python "$ROOT/examples/local_prep.py" --rows 2000 --sample 1000 \
  --out local_prep >/dev/null)
wheel_end=$(date +%s)

# The LiteLLM gateway the model server's tests start runs from its own environment,
# and so does the current MCP client the tool server's tests talk to.
scripts/litellm-venv >/dev/null
scripts/mcp2-venv >/dev/null

set +e
python -m pytest "$@"
rc=$?
# Real Spark, Dask and Ray clusters: their clients stay bound to the test
# process (a Spark client keeps its JVM), so they run in a pytest run of their
# own (tests marked own_process; the main run leaves them out).
if [ $# -eq 0 ]; then
  python -m pytest -m own_process -q tests/cluster || rc=1
fi
# The Spark and profile-report tests on pandas < 3 (PySpark's pandas layer and
# ydata-profiling need it), then the tests that need Airflow.
if [ $# -eq 0 ]; then
  scripts/pandas2-tests.sh build/wheel-check/dist/korvantacore-*.whl -q || rc=1
  # The workflow tests under real Airflow 2 (SQLAlchemy < 2 and its other pins).
  scripts/airflow-tests.sh build/wheel-check/dist/korvantacore-*.whl -q || rc=1
fi
set -e
echo "Full build time: $((build_end - build_start)) s (wheel check: $((wheel_end - build_end)) s)"
exit $rc
