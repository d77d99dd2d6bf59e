#!/usr/bin/env bash
# Runs the tests under the compiler's sanitizers (g++, the project's compiler),
# each pass in its own build directory:
#   asan-cpp     the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer
#                (build-asan/)
#   asan-python  the Python tests with the module built likewise and the
#                interpreter, and every child process it starts, running on the
#                sanitizer runtime (build-asan/)
#   tsan         the C++ tests under ThreadSanitizer (build-tsan/)
# With no argument all three run. Any report ends the process under test, so
# it fails its test; nothing of our own code is suppressed.
#
#   scripts/sanitize.sh [asan-cpp] [asan-python] [tsan]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
JOBS="$(nproc 2>/dev/null || echo 2)"
PASSES=("$@")
[ "${#PASSES[@]}" -gt 0 ] || PASSES=(asan-cpp asan-python tsan)
for pass in "${PASSES[@]}"; do
    case "$pass" in
        asan-cpp | asan-python | tsan) ;;
        *) echo "unknown pass: $pass (asan-cpp, asan-python or tsan)" >&2; exit 2 ;;
    esac
done

"$ROOT/scripts/setup.sh"
# shellcheck source=scripts/debian_packages.sh
. "$ROOT/scripts/debian_packages.sh"
CXX_COMPILER="$(command -v g++)"

# Only dependency code is named in the suppressions (see the file).
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/scripts/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Out-of-memory is an answer the code handles (std::bad_alloc), not a report.
ASAN_CPP_OPTIONS="allocator_may_return_null=1:detect_stack_use_after_return=1"

# configure DIR SANITIZER [extra cmake arguments...]
configure() {
    local dir="$1" sanitizer="$2"
    shift 2
    clean_if_system_changed "$dir" "$CXX_COMPILER"
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        "$VENV/bin/cmake" -S "$ROOT" -B "$dir" -G Ninja \
            -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
            -DCMAKE_CXX_COMPILER="$CXX_COMPILER" \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
            -DKELVOR_SANITIZE="$sanitizer" \
            -DPython_EXECUTABLE="$VENV/bin/python" \
            -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" "$@"
    fi
}

ctest_pass() {
    "$VENV/bin/ctest" --test-dir "$1" --output-on-failure --parallel "$JOBS" --timeout 600 \
        </dev/null
}

# A Python that loads the sanitizer runtime before anything else, also when a
# test starts it as sys.executable with an environment of its own: a script
# that sets the runtime up and runs the interpreter under its own name, beside
# a pyvenv.cfg that makes it .venv's interpreter.
asan_python() {
    local env_dir="$ROOT/build-asan/python-env" runtime site
    # The C++ runtime is loaded with it, so that the sanitizer finds what it
    # intercepts there (the interpreter itself is C).
    runtime="$("$CXX_COMPILER" -print-file-name=libasan.so):$("$CXX_COMPILER" -print-file-name=libstdc++.so)"
    site="$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
    mkdir -p "$env_dir/bin" "$env_dir/lib/python3.12/site-packages"
    cp "$VENV/pyvenv.cfg" "$env_dir/pyvenv.cfg"
    printf 'import site; site.addsitedir(%s)\n' "'$site'" \
        >"$env_dir/lib/python3.12/site-packages/kelvor-venv.pth"
    cat >"$env_dir/bin/python" <<EOF
#!/bin/bash
export LD_PRELOAD="$runtime\${LD_PRELOAD:+:\$LD_PRELOAD}"
# The interpreter itself is not instrumented and frees some memory only at
# exit: leaks are not looked for. Python objects go through malloc, so that
# their use after free is seen.
export ASAN_OPTIONS="detect_leaks=0:$ASAN_CPP_OPTIONS"
export UBSAN_OPTIONS="$UBSAN_OPTIONS"
export PYTHONMALLOC=malloc
exec -a "\$0" "$(readlink -f "$VENV/bin/python")" "\$@"
EOF
    chmod +x "$env_dir/bin/python"
    echo "$env_dir/bin/python"
}

status=0
for pass in "${PASSES[@]}"; do
    echo "== sanitize: $pass"
    case "$pass" in
        asan-cpp)
            configure "$ROOT/build-asan" address
            "$VENV/bin/cmake" --build "$ROOT/build-asan" --parallel "$JOBS" --target kelvor_tests
            ASAN_OPTIONS="$ASAN_CPP_OPTIONS" ctest_pass "$ROOT/build-asan" || status=1
            ;;
        asan-python)
            configure "$ROOT/build-asan" address
            "$VENV/bin/cmake" --build "$ROOT/build-asan" --parallel "$JOBS" --target _kelvor
            python="$(asan_python)"
            PYTHONPATH="$ROOT/build-asan/python" "$python" -m pytest -q -p no:cacheprovider \
                "$ROOT/tests/python" </dev/null || status=1
            ;;
        tsan)
            configure "$ROOT/build-tsan" thread -DKELVOR_BUILD_PYTHON=OFF
            "$VENV/bin/cmake" --build "$ROOT/build-tsan" --parallel "$JOBS" --target kelvor_tests
            ctest_pass "$ROOT/build-tsan" || status=1
            ;;
    esac
done
exit $status
