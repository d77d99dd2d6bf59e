# Sourced by the scripts: ensure_debian_packages PKG... installs the Debian
# packages that are missing (as root, or through sudo), and nothing else.

ensure_debian_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "Installing Debian packages: ${missing[*]}"
        local sudo=()
        [ "$(id -u)" -eq 0 ] || sudo=(sudo)
        export DEBIAN_FRONTEND=noninteractive
        "${sudo[@]}" apt-get update -qq
        "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
    fi
}

# clang and its sanitizer and libFuzzer runtimes, for scripts/sanitize.sh and
# scripts/fuzz.sh; llvm-symbolizer names the source lines in their reports.
CLANG_DEBIAN_PACKAGES=(clang-14 libclang-rt-14-dev llvm-14)
CLANGXX=clang++-14
CLANG_SYMBOLIZER=/usr/lib/llvm-14/bin/llvm-symbolizer
