#!/usr/bin/env bash
# The tests that need Apache Airflow 2 (its pins, SQLAlchemy < 2 among them,
# clash with ours): in an environment of their own, made once per machine (see
# scripts/test-venvs-dir) and kept while its requirements are unchanged, with
# its metadata database (SQLite) made once in a home of its own; the built
# wheel is installed into it on every run.
# Usage: scripts/airflow-tests.sh WHEEL [pytest arguments]
#        scripts/airflow-tests.sh --prepare   (the environment alone, no wheel, no tests)
set -euo pipefail
cd "$(dirname "$0")/.."
WHEEL=$1
shift
VENV=$(scripts/test-venvs-dir)/airflow-venv
# One run at a time per machine: runs of other clones install their wheel into it
# too (the tests get no copy of the lock, so what they leave running cannot hold it).
exec 9>"$VENV.lock"
flock 9
REQS=tests/workflows/airflow/airflow-requirements.txt
# Every package at its known-good version; the environment is made again when
# its requirements or their lock change.
LOCK=constraints/lock-airflow.txt
PIP_CONSTRAINT=$(scripts/constraint-url "$LOCK")
export PIP_CONSTRAINT
made_from="$(cat "$REQS" "$LOCK")"

if [ ! -x "$VENV/bin/python" ] || [ "$(cat "$VENV/requirements" 2>/dev/null)" != "$made_from" ]; then
  rm -rf "$VENV"
  python3 -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q -r "$REQS"
  mkdir -p "$VENV/airflow-home"
  AIRFLOW_HOME=$VENV/airflow-home AIRFLOW__CORE__LOAD_EXAMPLES=False "$VENV/bin/airflow" db migrate >/dev/null
  echo "$made_from" >"$VENV/requirements"
fi
[ "$WHEEL" = --prepare ] && exit 0
"$VENV/bin/python" -m pip install -q --force-reinstall --no-deps "$WHEEL"
"$VENV/bin/python" -m pip install -q "$WHEEL" -r "$REQS"

mkdir -p "$VENV/home"
HOME=$VENV/home AIRFLOW_TEST_DB_TEMPLATE=$VENV/airflow-home/airflow.db PATH=$VENV/bin:$PATH \
  "$VENV/bin/python" -m pytest tests/workflows/airflow "$@" 9>&-
