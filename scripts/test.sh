#!/usr/bin/env bash
# Sets up, builds, then runs every test: C++ through ctest, Python through pytest.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"

JOBS="$(nproc 2>/dev/null || echo 2)"
status=0
"$ROOT/.venv/bin/ctest" --test-dir "$ROOT/build" --output-on-failure --parallel "$JOBS" \
    </dev/null || status=1
PYTHONPATH="$ROOT/build/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$ROOT/.venv/bin/python" -m pytest -q "$ROOT/tests/python" </dev/null || status=1
exit $status
