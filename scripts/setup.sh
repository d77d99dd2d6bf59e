#!/usr/bin/env bash
# Installs what the build needs (Debian packages, the .venv on Python 3.12 and
# its PyPI packages). Safe to run again: each step checks before it acts.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
DEBIAN_PACKAGES=(libeigen3-dev nlohmann-json3-dev libgtest-dev g++)

# shellcheck source=scripts/debian_packages.sh
. "$ROOT/scripts/debian_packages.sh"
ensure_debian_packages "${DEBIAN_PACKAGES[@]}"

find_python312() {
    local candidate
    for candidate in "$(command -v python3.12 2>/dev/null || true)" \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 \
        /usr/bin/python3.12 /usr/local/bin/python3.12; do
        [ -n "$candidate" ] && [ -x "$candidate" ] || continue
        if "$candidate" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 12))' \
            >/dev/null 2>&1; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

venv_ok() {
    [ -x "$VENV/bin/python" ] &&
        "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' \
            >/dev/null 2>&1
}

if ! venv_ok; then
    if ! PY312="$(find_python312)"; then
        echo "error: no Python 3.12 interpreter found (looked for python3.12 on PATH" \
            "and for pyenv's installed 3.12 versions); install Python 3.12 and run again" >&2
        exit 1
    fi
    echo "Creating $VENV from $PY312"
    rm -rf "$VENV"
    "$PY312" -m venv "$VENV"
fi

# Reinstall only when the requirement lists change.
REQS=("$ROOT/scripts/requirements.txt" "$@")
STAMP="$VENV/.kelvor-requirements-$(cat "${REQS[@]}" | sha256sum | cut -c1-16)"
if [ ! -f "$STAMP" ]; then
    "$VENV/bin/python" -m pip install -q --upgrade pip </dev/null
    args=()
    for r in "${REQS[@]}"; do args+=(-r "$r"); done
    "$VENV/bin/python" -m pip install -q "${args[@]}" </dev/null
    touch "$STAMP"
fi
