#!/usr/bin/env bash
# Sets up, builds, then runs every test: C++ through ctest, Python through
# pytest; then the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/sanitize.sh asan-cpp) and each fuzz target for a minute
# (scripts/fuzz.sh 60). KELVOR_FUZZ_SECONDS changes the fuzzing time, and 0
# leaves out both of the later passes.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FUZZ_SECONDS="${KELVOR_FUZZ_SECONDS:-60}"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"

JOBS="$(nproc 2>/dev/null || echo 2)"
status=0
"$ROOT/.venv/bin/ctest" --test-dir "$ROOT/build" --output-on-failure --parallel "$JOBS" \
    </dev/null || status=1
PYTHONPATH="$ROOT/build/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$ROOT/.venv/bin/python" -m pytest -q "$ROOT/tests/python" </dev/null || status=1
if [ "$FUZZ_SECONDS" != 0 ]; then
    "$ROOT/scripts/sanitize.sh" asan-cpp || status=1
    "$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS" || status=1
fi
exit $status
