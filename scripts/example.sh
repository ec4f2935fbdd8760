#!/usr/bin/env bash
# The main job: a local data-preparation run. Its options are checked (and
# --help answered) before anything else; the package is set up on the first
# run and again only when its sources have changed since the last set-up.
# The run itself stays in the folder the command was started from, so that a
# relative --out names a folder there.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

# Wrong options end here, with one line naming the option (status 2). The
# check also tells the package's extras the options need (--engine dask: the
# dask extra), one a line, into a file of its own.
needs=$(mktemp)
trap 'rm -f "$needs"' EXIT
python3 - "$ROOT/examples" "$needs" "$@" <<'PY'
import sys
sys.path.insert(0, sys.argv.pop(1))
needs = sys.argv.pop(1)
from local_prep import extras_needed, parse_options
args = parse_options(sys.argv[1:])
with open(needs, "w") as f:
    f.writelines(f"{extra}\n" for extra in extras_needed(args))
PY
mapfile -t extras <"$needs"
rm -f "$needs"
for arg in "$@"; do
  case "$arg" in
    --) break ;;
    -h | --h | --he | --hel | --help) exit 0 ;;  # the help was printed above
  esac
done

# Set up on the first run and when the sources changed since the package in
# .venv was installed (by this set-up, by scripts/dev-install or by the test
# command: the same set-up, which records the sources it installed). Only the
# build's tools and the package with its own dependencies, and the extras the
# options need (set up again when one is missing): no other extra, no test
# servers.
stamp=$ROOT/.venv/korvanta-sources.stamp
wanted=$("$ROOT/scripts/sources-hash")
missing=()
if [ -x "$ROOT/.venv/bin/python" ]; then
  for extra in "${extras[@]}"; do
    case "$extra" in
      dask) "$ROOT/.venv/bin/python" -c 'import dask.dataframe, distributed' 2>/dev/null || missing+=("$extra") ;;
    esac
  done
fi
if [ ! -x "$ROOT/.venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  if [ -e "$stamp" ]; then echo "setting up again (the sources changed)"; else echo "setting up (first run)"; fi
  "$ROOT/scripts/install-package" "${extras[@]}"
elif [ ${#missing[@]} -gt 0 ]; then
  echo "setting up the extras --engine needs: ${missing[*]}"
  "$ROOT/scripts/install-package" "${extras[@]}"
fi
exec "$ROOT/.venv/bin/python" "$ROOT/examples/local_prep.py" "$@"
