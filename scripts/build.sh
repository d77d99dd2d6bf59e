#!/usr/bin/env bash
# Configures and builds the engine, the extension module and the C++ tests in
# build/ (or only the targets named, e.g. `scripts/build.sh _kelvor`), and makes
# .venv's Python find the module there, so that `.venv/bin/python
# your_script.py` imports _kelvor from any directory.
#
#   scripts/build.sh [TARGET...]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
BUILD="$ROOT/build"
JOBS="$(nproc 2>/dev/null || echo 2)"

PYBIND11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)"
# shellcheck source=scripts/debian_packages.sh
. "$ROOT/scripts/debian_packages.sh"
clean_if_system_changed "$BUILD" "${CXX:-c++}"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    "$VENV/bin/cmake" -S "$ROOT" -B "$BUILD" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
        -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$VENV/bin/python" \
        -Dpybind11_DIR="$PYBIND11_DIR"
fi
TARGET_ARGS=()
[ $# -eq 0 ] || TARGET_ARGS=(--target "$@")
"$VENV/bin/cmake" --build "$BUILD" --parallel "$JOBS" "${TARGET_ARGS[@]}"

# A path file in .venv's site-packages puts build/python on sys.path (after
# the installed packages, so a `pip install .` of the module would win).
SITE="$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
PTH="$SITE/kelvor-build.pth"
if [ "$(cat "$PTH" 2>/dev/null)" != "$BUILD/python" ]; then
    printf '%s\n' "$BUILD/python" >"$PTH"
fi
