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

# A hash of everything the installed package is built from.
sources_hash() {
  find src -type f ! -path '*/__pycache__/*' ! -name '*.pyc' -print0 \
    | LC_ALL=C sort -z \
    | xargs -0 sha256sum \
    | cat - <(sha256sum pyproject.toml CMakeLists.txt scripts/setup.sh) \
    | sha256sum | cut -d' ' -f1
}
stamp=build/dev/example-setup.stamp
wanted=$(sources_hash)
if [ ! -x .venv/bin/python ] || [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  echo "setting up (first run only)"
  scripts/setup.sh
  [ -x .venv/bin/python ] || python3 -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip scikit-build-core nanobind
  # shellcheck disable=SC1091
  (. .venv/bin/activate && export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 &&
    python scripts/install-deps test &&
    python -m pip install -q --no-build-isolation -e ".[test]" -Cbuild-dir=build/dev)
  echo "$wanted" >"$stamp"
fi
# shellcheck disable=SC1091
. .venv/bin/activate
exec python examples/local_prep.py "$@"
