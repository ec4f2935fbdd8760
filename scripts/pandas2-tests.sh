#!/usr/bin/env bash
# The tests that need pandas < 3, where PySpark's pandas layer (pyspark.pandas)
# and the profile report generator (ydata-profiling) load: in an environment of
# their own, made once per machine (see scripts/test-venvs-dir) and kept while
# its requirements are unchanged; the built wheel is installed into it on every run.
# Usage: scripts/pandas2-tests.sh WHEEL [pytest arguments]
#        scripts/pandas2-tests.sh --prepare   (the environment alone, no wheel, no tests)
set -euo pipefail
cd "$(dirname "$0")/.."
WHEEL=$1
shift
VENV=$(scripts/test-venvs-dir)/pandas2-venv
# One run at a time per machine: runs of other clones install their wheel into it
# too (the tests get no copy of the lock, so what they leave running cannot hold it).
exec 9>"$VENV.lock"
flock 9
REQS=tests/engines/pandas2-requirements.txt
# Every package at its known-good version; the environment is made again when
# its requirements or their lock change.
LOCK=constraints/lock-pandas2.txt
PIP_CONSTRAINT=$(scripts/constraint-url "$LOCK")
export PIP_CONSTRAINT
made_from="$(cat "$REQS" "$LOCK")"

if [ ! -x "$VENV/bin/python" ] || [ "$(cat "$VENV/requirements" 2>/dev/null)" != "$made_from" ]; then
  rm -rf "$VENV"
  python3 -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q -r "$REQS"
  echo "$made_from" >"$VENV/requirements"
fi
[ "$WHEEL" = --prepare ] && exit 0
"$VENV/bin/python" -m pip install -q --force-reinstall --no-deps "$WHEEL"
"$VENV/bin/python" -m pip install -q "$WHEEL" -r "$REQS"

mkdir -p "$VENV/home"
HOME=$VENV/home "$VENV/bin/python" -m pytest \
  tests/engines/test_spark_session.py tests/engines/test_spark_config.py tests/profiler/test_real_report.py "$@" 9>&-
