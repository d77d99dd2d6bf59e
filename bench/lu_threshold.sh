#!/usr/bin/env bash
# Builds bench/lu_threshold.cpp against the engine in build/ (with the
# engine's own compiler flags) and prints its table: the cost of one
# factorise-and-solve, sparse against dense, by matrix size.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ -f "$ROOT/build/libkelvor_engine.a" ] || "$ROOT/scripts/build.sh" >/dev/null
OUT="$ROOT/build/lu_threshold"
"${CXX:-c++}" -O3 -DNDEBUG -std=c++17 -Wall -Wextra -Wpedantic -I"$ROOT/include" \
    -isystem /usr/include/eigen3 "$ROOT/bench/lu_threshold.cpp" "$ROOT/build/libkelvor_engine.a" \
    -lpthread -o "$OUT"
exec "$OUT"
