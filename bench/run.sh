#!/usr/bin/env bash
# The benchmark in one command: installs ngspice when missing, sets up and
# builds Kelvor, then runs every case against ngspice and updates the tables
# in bench/README.md. Arguments go to run_bench.py (e.g. --quick, --cases buck).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ngspice is the reference; GNU time measures ngspice's peak memory.
missing=()
command -v ngspice >/dev/null 2>&1 || missing+=(ngspice)
[ -x /usr/bin/time ] || missing+=(time)
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"

PYTHONPATH="$ROOT/build/python${PYTHONPATH:+:$PYTHONPATH}" \
    exec "$ROOT/.venv/bin/python" "$ROOT/bench/run_bench.py" "$@" </dev/null
