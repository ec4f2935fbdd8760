#!/usr/bin/env bash
# The main job: a local data-preparation run. Its options are checked (and
# --help answered) before anything else; the package is set up on the first
# run and again only when its sources have changed since the last set-up.
# The run itself stays in the folder the command was started from, so that a
# relative --out names a folder there.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

# Wrong options end here, with one line naming the option (status 2).
python3 - "$ROOT/examples" "$@" <<'PY'
import sys
sys.path.insert(0, sys.argv.pop(1))
from local_prep import parse_options
parse_options(sys.argv[1:])
PY
for arg in "$@"; do
  case "$arg" in
    --) break ;;
    -h | --h | --he | --hel | --help) exit 0 ;;  # the help was printed above
  esac
done

# Set up on the first run and when the sources changed since the package in
# .venv was installed (by this set-up, by scripts/dev-install or by the test
# command: the same set-up, which records the sources it installed). Only the
# build's tools and the package with its own dependencies: no extra, no test
# servers.
stamp=$ROOT/.venv/korvanta-sources.stamp
wanted=$("$ROOT/scripts/sources-hash")
if [ ! -x "$ROOT/.venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  if [ -e "$stamp" ]; then echo "setting up again (the sources changed)"; else echo "setting up (first run)"; fi
  "$ROOT/scripts/install-package"
fi
exec "$ROOT/.venv/bin/python" "$ROOT/examples/local_prep.py" "$@"
