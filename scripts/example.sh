#!/usr/bin/env bash
# The main job: a local data-preparation run. Its options are checked (and
# --help answered) before anything else; the package is set up on the first
# run and again only when its sources have changed since the last set-up.
set -euo pipefail
cd "$(dirname "$0")/.."

# Wrong options end here, with one line naming the option (status 2).
python3 - "$@" <<'EOF'
import sys
sys.path.insert(0, "examples")
from local_prep import parse_options
parse_options(sys.argv[1:])
EOF
for arg in "$@"; do
  case "$arg" in
    --) break ;;
    -h | --h | --he | --hel | --help) exit 0 ;;  # the help was printed above
  esac
done

# Set up on the first run and when the sources changed since the package in
# .venv was installed (by this set-up or by the test command, which records
# the same stamp after installing everything this one does and more). Only
# the build's tools and the package with its own dependencies: no test extra,
# no test servers.
stamp=.venv/korvanta-sources.stamp
wanted=$(scripts/sources-hash)
if [ ! -x .venv/bin/python ] || [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  if [ -e "$stamp" ]; then echo "setting up again (the sources changed)"; else echo "setting up (first run)"; fi
  scripts/setup.sh --build
  [ -x .venv/bin/python ] || python3 -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip scikit-build-core nanobind
  # shellcheck disable=SC1091
  (. .venv/bin/activate && export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 &&
    python scripts/install-deps &&
    python -m pip install -q --no-build-isolation -e . -Cbuild-dir=build/dev)
  echo "$wanted" >"$stamp"
fi
# shellcheck disable=SC1091
. .venv/bin/activate
exec python examples/local_prep.py "$@"
