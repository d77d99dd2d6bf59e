#!/usr/bin/env bash
# Sets up, builds, and runs the example simulation.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh" "$ROOT/examples/requirements.txt"
"$ROOT/scripts/build.sh"
cd "$ROOT/examples"
PYTHONPATH="$ROOT/build/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$ROOT/.venv/bin/python" "$ROOT/examples/buck_converter.py" "$@"
