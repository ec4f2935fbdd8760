#!/usr/bin/env bash
# Everything from a fresh machine: system packages, a virtual environment with
# the package's own dependencies, the build, then all tests.
# Usage: scripts/test.sh [pytest arguments]
# The tests run in KVT_TEST_JOBS pytest-xdist workers; by default as many as
# CMAKE_BUILD_PARALLEL_LEVEL says, else one per processor this process may use
# (taskset counts); 0 runs them in the pytest process itself. The stages that
# need no build of their own (the wheel check, the test environments, the data
# lane's run on the package's own dependencies, the runs under pandas 2 and
# Airflow) run beside the main tests, each with its log in
# build/test-logs/; a failed stage shows the end of its log.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
LOGS=$ROOT/build/test-logs
# Every environment this command makes installs the known-good versions of
# constraints/ (scripts/lock refreshes them), so that a new release elsewhere
# cannot change what the tests meet; the test environments of their own
# (scripts/*-venv, *-tests.sh) name their own lock, and the clean environment
# of the wheel check the lock of the package alone. pip reads each as a file:
# URL, whole wherever the clone is (it splits PIP_CONSTRAINT at whitespace).
PIP_CONSTRAINT=$(scripts/constraint-url constraints/lock.txt)
export PIP_CONSTRAINT
run_start=$(date +%s)

jobs=${KVT_TEST_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
case "$jobs" in
  '' | *[!0-9]*) echo "setup: KVT_TEST_JOBS must be a whole number of test workers, not '$jobs'" >&2; exit 2 ;;
esac

# Stage times, in the order the stages began; a stage in the background has
# its time and exit status written beside its log.
names=()
times=()
timed() { names+=("$1"); times+=("$2"); }
# The whole suite (no pytest arguments) has the runs under pandas 2 and Airflow too.
all_tests=$([ $# -eq 0 ] && echo 1 || echo 0)
export all_tests

# As a user installs it, `pip install .` into a clean environment: the wheel
# built in pip's isolated build environment (first, while .venv gets the
# package's dependencies: its compiles fill the compiler cache the editable
# build then reads), then installed with the package's own dependencies; the
# same wheel serves the runs under pandas 2 and Airflow. That environment
# installs from the lock of the package alone (constraints/lock-core.txt), as
# `pip install korvantacore` resolves it.
core_lock() {
  PIP_CONSTRAINT=$(scripts/constraint-url constraints/lock-core.txt)
  export PIP_CONSTRAINT
}
wheel_build() {
  core_lock
  rm -rf build/wheel-check && mkdir -p build/wheel-check
  python3 -m venv build/wheel-check/venv
  build/wheel-check/venv/bin/python -m pip install -q --upgrade pip  # -C needs pip 23.1 or later
  CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
    build/wheel-check/venv/bin/python -m pip wheel -q --no-deps -w build/wheel-check/dist -Cbuild-dir=build/wheel .
}
wheel_check() {
  core_lock
  build/wheel-check/venv/bin/python -m pip install -q build/wheel-check/dist/korvantacore-*.whl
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
}

# The data lane's tests (loads, steps, exports, worksheet files) on that
# install, which holds the package's own dependencies and the test runners
# alone (those of scripts/lock's core environment): a test that needs an extra
# skips there.
core_tests() {
  core_lock
  build/wheel-check/venv/bin/python -m pip install -q pytest pytest-timeout pytest-xdist hypothesis
  mkdir -p build/wheel-check/home
  HOME=$PWD/build/wheel-check/home build/wheel-check/venv/bin/python -m pytest -q -n "$core_jobs" \
    tests/desk tests/files tests/engine
}

# The environments of their own the tests use, made once per machine and kept
# while their requirements are unchanged: the LiteLLM gateway the model
# server's tests start, the current MCP client the tool server's tests talk to
# (those tests wait for these scripts), and those of the runs under pandas 2
# and Airflow. Made while the package builds.
test_venvs() {
  scripts/litellm-venv >/dev/null
  scripts/mcp2-venv >/dev/null
  if [ "$all_tests" = 1 ]; then
    scripts/pandas2-tests.sh --prepare
    scripts/airflow-tests.sh --prepare
  fi
}

# The Spark and profile-report tests on pandas < 3 (PySpark's pandas layer and
# ydata-profiling need it), then the workflow tests under real Airflow 2
# (SQLAlchemy < 2 and its other pins); both on the checked wheel.
pandas2_tests() { scripts/pandas2-tests.sh build/wheel-check/dist/korvantacore-*.whl -q; }
airflow_tests() { scripts/airflow-tests.sh build/wheel-check/dist/korvantacore-*.whl -q; }

# run_stage NAME FUNCTION: FUNCTION (one above) in a shell of its own, which
# stops at its first failing command (a subshell would not, called from a
# condition), its output in $LOGS/NAME.log, then "STATUS SECONDS" in
# $LOGS/NAME.status.
export ROOT
export -f core_lock wheel_build wheel_check core_tests test_venvs pandas2_tests airflow_tests
run_stage() {
  local name=$1 started rc
  started=$(date +%s)
  set +e
  bash -euo pipefail -c "$2" >"$LOGS/$name.log" 2>&1 </dev/null
  rc=$?
  set -e
  echo "$rc $(($(date +%s) - started))" >"$LOGS/$name.status"
  return $rc
}

# The second environments need the wheel; with four workers or more they run
# at the same time, else one after the other.
after_wheel() {
  while [ ! -f "$LOGS/wheel-build.status" ]; do sleep 2; done
  [ "$(cut -d' ' -f1 "$LOGS/wheel-build.status")" = 0 ] || return 0
  run_stage wheel-check wheel_check || return 0
  [ "$all_tests" = 1 ] || return 0
  if [ "$jobs" -ge 4 ]; then
    run_stage core-tests core_tests &
    run_stage pandas2-tests pandas2_tests &
    run_stage airflow-tests airflow_tests &
    wait
  else
    run_stage core-tests core_tests || true
    run_stage pandas2-tests pandas2_tests || true
    run_stage airflow-tests airflow_tests || true
  fi
}
bg_stages=(test-venvs wheel-build wheel-check)
[ "$all_tests" = 1 ] && bg_stages+=(core-tests pandas2-tests airflow-tests)
# The data lane's run beside the main one takes two workers where the main run has them.
core_jobs=$((jobs >= 2 ? 2 : 0))
export core_jobs

# The system packages and logins the tests need; then the main job's set-up
# (the build's tools, .venv, the package), with the test extra.
setup_start=$(date +%s)
scripts/setup.sh
rm -rf "$LOGS" && mkdir -p "$LOGS"
echo "setup: the tests' own environments, while the package builds (log in build/test-logs/test-venvs.log)"
run_stage test-venvs test_venvs &
build_start=$(date +%s)
timed "system set-up" $((build_start - setup_start))
# The wheel is compiled in a folder of its own: the compiler cache serves both builds.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
echo "setup: the wheel, built in a clean environment meanwhile (log in build/test-logs/wheel-build.log)"
run_stage wheel-build wheel_build &
wheel_build_pid=$!
# .venv and the package's dependencies with the test extra, then the main
# job's set-up, which finds them installed. A first build of this clone waits
# for the wheel's (its compiles, in the cache then, are not made twice at once);
# a rebuild compiles what changed, beside it.
first_build=$([ -f build/dev/build.ninja ] && echo 0 || echo 1)
[ -x .venv/bin/python ] || python3 -m venv .venv
# The pip the main job's set-up brings (the one a new environment has is older and slower).
echo "setup: the build backend (pip, scikit-build-core, nanobind)"
.venv/bin/python scripts/pip-install "pip could not bring pip 23.1 or later, scikit-build-core and nanobind into .venv" \
  -q --upgrade pip scikit-build-core nanobind
echo "setup: the package's dependencies and those of its extras: test (pip)"
.venv/bin/python scripts/install-deps test
deps_end=$(date +%s)
timed "dependencies" $((deps_end - build_start))
if [ "$first_build" = 1 ]; then
  echo "setup: a first build here: the editable build follows the wheel's"
  wait $wheel_build_pid || true
fi
scripts/install-package test
build_end=$(date +%s)
timed "editable build" $((build_end - deps_end))
# shellcheck disable=SC1091
. .venv/bin/activate

echo "setup: beside the tests: ${bg_stages[*]:2} (logs in build/test-logs/)"
after_wheel &

set +e
rc=0
main_start=$(date +%s)
# The parallel run of the whole suite lists the tests marked serial it leaves
# out, for their run below.
rm -f "$LOGS/serial-tests"
listing=()
[ $# -eq 0 ] && listing=(--serial-list "$LOGS/serial-tests")
python -m pytest -n "$jobs" --dist loadgroup --durations=25 "${listing[@]}" "$@"
[ $? -eq 0 ] || rc=1
main_end=$(date +%s)
timed "main tests ($jobs workers)" $((main_end - main_start))
# Real Spark, Dask and Ray clusters: their clients stay bound to the test
# process (a Spark client keeps its JVM), so they run in a pytest run of their
# own (tests marked own_process; the main run leaves them out).
if [ $# -eq 0 ]; then
  python -m pytest -m own_process -q tests/cluster || rc=1
  timed "cluster tests" $(($(date +%s) - main_end))
fi

wait
set -e
# The tests that time what they check (marked serial): the parallel run leaves
# them out, as a loaded machine spoils their timing; here in one process, once
# nothing else of this command runs. Without pytest arguments, just the tests
# the parallel run listed (a run of the whole suite would collect it all again).
own_marks=0
for arg in "$@"; do
  case "$arg" in -m*) own_marks=1 ;; esac
done
if [ "$jobs" != 0 ] && [ $own_marks = 0 ]; then
  serial_start=$(date +%s)
  set +e
  if [ $# -gt 0 ]; then
    python -m pytest -m serial -q "$@"
  elif [ -s "$LOGS/serial-tests" ]; then
    python -m pytest -m serial -q "@$LOGS/serial-tests"
  elif [ -f "$LOGS/serial-tests" ]; then
    (exit 5)  # none in the suite
  else
    python -m pytest -m serial -q
  fi
  status=$?
  set -e
  [ $status -eq 0 ] || [ $status -eq 5 ] || rc=1  # 5: none among the tests asked for
  timed "serial tests" $(($(date +%s) - serial_start))
fi
for name in "${bg_stages[@]}"; do
  if [ ! -f "$LOGS/$name.status" ]; then
    echo "$name: not run (the wheel's build or check failed)" >&2
    timed "$name (not run)" 0
    rc=1
    continue
  fi
  read -r status seconds <"$LOGS/$name.status"
  timed "$name (beside)" "$seconds"
  if [ "$status" != 0 ]; then
    echo "$name failed (status $status); the end of build/test-logs/$name.log:" >&2
    tail -n 60 "$LOGS/$name.log" >&2
    rc=1
  elif [[ $name == *-tests ]]; then
    echo "$name: $(tail -n 1 "$LOGS/$name.log")"
  fi
done
timed "total" $(($(date +%s) - run_start))

echo "Stage times:"
for i in "${!names[@]}"; do
  printf '  %-28s %6d s\n' "${names[$i]}" "${times[$i]}"
done
wheel_time=$(cut -d' ' -f2 "$LOGS/wheel-check.status" 2>/dev/null || echo "?")
echo "Full build time: $((build_end - build_start)) s (wheel check: $wheel_time s after the wheel's own build)"
exit $rc
