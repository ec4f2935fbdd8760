#!/usr/bin/env bash
# The main job: a local data-preparation run (sets itself up on a fresh machine).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
[ -x .venv/bin/python ] || python3 -m venv .venv
# shellcheck disable=SC1091
. .venv/bin/activate
python -m pip install -q --upgrade pip scikit-build-core nanobind
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
python -m pip install -q --no-build-isolation -e ".[test]" -Cbuild-dir=build/dev
python examples/local_prep.py "$@"
