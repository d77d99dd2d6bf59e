#!/usr/bin/env bash
# Sets up, builds, then runs every unit test: C++ through ctest, then Python
# through pytest.
#
# --full adds the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/sanitize.sh asan-cpp) and each fuzz target for 30 s (scripts/fuzz.sh;
# KELVOR_FUZZ_SECONDS changes the time). This is what CI runs.
#
#   scripts/test.sh [--full]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FULL=0
for arg in "$@"; do
    case "$arg" in
        --full) FULL=1 ;;
        *) echo "usage: scripts/test.sh [--full]" >&2; exit 2 ;;
    esac
done

"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"

JOBS="$(nproc 2>/dev/null || echo 2)"
status=0
"$ROOT/.venv/bin/ctest" --test-dir "$ROOT/build" --output-on-failure --parallel "$JOBS" \
    </dev/null || status=1
PYTHONPATH="$ROOT/build/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$ROOT/.venv/bin/python" -m pytest -q "$ROOT/tests/python" </dev/null || status=1
if [ "$FULL" = 1 ]; then
    "$ROOT/scripts/sanitize.sh" asan-cpp || status=1
    "$ROOT/scripts/fuzz.sh" "${KELVOR_FUZZ_SECONDS:-30}" || status=1
fi
exit $status
