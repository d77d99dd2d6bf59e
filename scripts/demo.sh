#!/usr/bin/env bash
# Sets up, builds, and runs an example simulation: the buck converter, or the
# example named by the first argument (for example `thermal_buck`).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
EXAMPLE="buck_converter"
if [ $# -gt 0 ] && [ -f "$ROOT/examples/$1.py" ]; then
    EXAMPLE="$1"
    shift
fi
"$ROOT/scripts/setup.sh" "$ROOT/examples/requirements.txt"
"$ROOT/scripts/build.sh" _kelvor
cd "$ROOT/examples"
PYTHONPATH="$ROOT/build/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$ROOT/.venv/bin/python" "$ROOT/examples/$EXAMPLE.py" "$@"
