# Sourced by the scripts: ensure_debian_packages PKG... installs the Debian
# packages that are missing (as root, or through sudo), and nothing else;
# clean_if_system_changed (below) keeps a build directory from mixing objects
# built against different system headers. Both expect ROOT to be set.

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

# clean_if_system_changed BUILD_DIR COMPILER: empties BUILD_DIR of its build
# outputs when the compiler or the packages whose headers the build includes
# have changed since it was last built. dpkg gives installed files the times
# they have in the package, so an upgraded header (libc6-dev comes along with
# clang, for one) looks older than the objects built from its predecessor, and
# the build tool would recompile only what else changed: the module then links
# objects that disagree on system types (-Wodr at its LTO link).
clean_if_system_changed() {
    local dir="$1" compiler="$2" stamp
    stamp="$({
        "$compiler" --version 2>/dev/null | head -n 1
        dpkg-query -W -f='${Package} ${Version}\n' libc6-dev linux-libc-dev 'libstdc++-*-dev' \
            libeigen3-dev nlohmann-json3-dev libgtest-dev 2>/dev/null || true
    } | sha256sum | cut -c1-16)"
    if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$dir/.kelvor-system" 2>/dev/null)" != "$stamp" ]; then
        echo "The compiler or system headers changed since $dir was built: building it afresh"
        "$ROOT/.venv/bin/cmake" --build "$dir" --target clean
    fi
    mkdir -p "$dir"
    printf '%s\n' "$stamp" >"$dir/.kelvor-system"
}
