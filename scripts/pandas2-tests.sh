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
# pyarrow by name: some pyspark releases spell their pandas-on-spark extra two
# ways in their metadata, and pip then installs the extra without it.
REQS=("pandas>=2.0,<3" "pyspark[pandas-on-spark]>=3.5" "pyarrow>=15" "ydata-profiling>=4.6" "ipython>=8"
  "pytest>=7.4" "pytest-timeout>=2.2")

if [ ! -x "$VENV/bin/python" ] || [ "$(cat "$VENV/requirements" 2>/dev/null)" != "${REQS[*]}" ]; then
  rm -rf "$VENV"
  python3 -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q "${REQS[@]}"
  echo "${REQS[*]}" >"$VENV/requirements"
fi
[ "$WHEEL" = --prepare ] && exit 0
"$VENV/bin/python" -m pip install -q --force-reinstall --no-deps "$WHEEL"
"$VENV/bin/python" -m pip install -q "$WHEEL" "${REQS[@]}"

mkdir -p "$VENV/home"
HOME=$VENV/home "$VENV/bin/python" -m pytest \
  tests/engines/test_spark_session.py tests/engines/test_spark_config.py tests/profiler/test_real_report.py "$@" 9>&-
