#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ and runs each for SECONDS
# (default 60), as many at once as there are cores:
#   netlist  the netlist reader, then writer -> reader -> writer round trip
#   values   the SI value reader
#   options  the options reader
# Each starts from tests/fuzz/corpus/<target>/ and the inputs it found before
# (build-fuzz/corpus/<target>/), with the dictionary of netlist keys or of
# value words. An input that fails is saved under build-fuzz/artifacts/; copy
# it to tests/fuzz/regressions/<target>/ so that the C++ tests keep it.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
BUILD="$ROOT/build-fuzz"
JOBS="$(nproc 2>/dev/null || echo 2)"
SECONDS_EACH="${1:-60}"
shift || true
TARGETS=("$@")
[ "${#TARGETS[@]}" -gt 0 ] || TARGETS=(netlist values options)
declare -A DICTIONARY=([netlist]=netlist.dict [values]=values.dict [options]=netlist.dict)
for target in "${TARGETS[@]}"; do
    [ -n "${DICTIONARY[$target]:-}" ] || { echo "unknown target: $target" >&2; exit 2; }
done

"$ROOT/scripts/setup.sh"
# shellcheck source=scripts/debian_packages.sh
. "$ROOT/scripts/debian_packages.sh"
ensure_debian_packages "${CLANG_DEBIAN_PACKAGES[@]}"
clean_if_system_changed "$BUILD" "$CLANGXX"

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    "$VENV/bin/cmake" -S "$ROOT" -B "$BUILD" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
        -DCMAKE_CXX_COMPILER="$CLANGXX" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
        -DKELVOR_SANITIZE=address -DKELVOR_BUILD_FUZZERS=ON \
        -DKELVOR_BUILD_PYTHON=OFF -DKELVOR_BUILD_TESTS=OFF
fi
"$VENV/bin/cmake" --build "$BUILD" --parallel "$JOBS" \
    $(printf -- '--target fuzz_%s ' "${TARGETS[@]}")

export ASAN_OPTIONS="allocator_may_return_null=1:detect_stack_use_after_return=1"
[ ! -x "$CLANG_SYMBOLIZER" ] || export ASAN_SYMBOLIZER_PATH="$CLANG_SYMBOLIZER"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_target() {
    local target="$1"
    mkdir -p "$BUILD/corpus/$target" "$BUILD/artifacts/$target" "$BUILD/logs"
    "$BUILD/fuzz_$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -dict="$ROOT/tests/fuzz/${DICTIONARY[$target]}" \
        -artifact_prefix="$BUILD/artifacts/$target/" \
        "$BUILD/corpus/$target" "$ROOT/tests/fuzz/corpus/$target" \
        >"$BUILD/logs/$target.log" 2>&1 </dev/null
}

echo "Fuzzing ${TARGETS[*]} for $SECONDS_EACH s each"
declare -A PIDS=()
pending=("${TARGETS[@]}")
status=0
report() {
    local target="$1" code="$2" runs seconds
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/logs/$target.log" | tail -1)"
    seconds="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$BUILD/logs/$target.log" | tail -1)"
    if [ "$code" -eq 0 ]; then
        echo "  $target: ${runs:-?} inputs in ${seconds:-?} s, no failure"
    else
        status=1
        echo "  $target: FAILED after ${runs:-?} inputs; log $BUILD/logs/$target.log"
        grep -h "Test unit written to" "$BUILD/logs/$target.log" | sed 's/^/    /' || true
        echo "    add the input to tests/fuzz/regressions/$target/ once mended"
        tail -n 40 "$BUILD/logs/$target.log" | sed 's/^/    | /'
    fi
}
while [ "${#pending[@]}" -gt 0 ] || [ "${#PIDS[@]}" -gt 0 ]; do
    while [ "${#pending[@]}" -gt 0 ] && [ "${#PIDS[@]}" -lt "$JOBS" ]; do
        run_target "${pending[0]}" &
        PIDS[${pending[0]}]=$!
        pending=("${pending[@]:1}")
    done
    wait -n || true
    for target in "${!PIDS[@]}"; do
        if ! kill -0 "${PIDS[$target]}" 2>/dev/null; then
            code=0
            wait "${PIDS[$target]}" || code=$?
            report "$target" "$code"
            unset "PIDS[$target]"
        fi
    done
done
exit $status
