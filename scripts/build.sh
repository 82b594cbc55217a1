#!/usr/bin/env bash
# Installs what is missing, then configures (when its inputs changed) and builds into build/ (or
# $TK_BUILD_DIR): everything, or with --target NAME (repeatable) only those targets and what they
# need. Other arguments go to CMake's configure step.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets=()
configure=()
while [ $# -gt 0 ]; do
    case "$1" in
        --target)
            [ $# -ge 2 ] || { echo "build.sh: --target needs a name" >&2; exit 2; }
            targets+=("$2")
            shift 2
            ;;
        *)
            configure+=("$1")
            shift
            ;;
    esac
done

echo "[build] checking the Debian packages and the dependency cache (scripts/install-deps.sh)"
bash "$root/scripts/install-deps.sh"
. "$root/scripts/env.sh"
build=${TK_BUILD_DIR:-$root/build}
# Configuring takes from seconds to most of a minute, so it runs only when its inputs changed: its
# arguments and the dependency cache's contents, kept in the stamp below once a configure succeeded.
# CMake's own inputs (the CMakeLists.txt files, cmake/, the globbed file lists) the generated build
# watches itself: it configures again when one of them changed.
args=(-S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DTK_DEPS="$TK_DEPS" "${configure[@]}")
inputs=$(printf '%s\n' "${args[@]}"; tk_deps_state "$TK_DEPS")
stamp=$build/.tk-configured
if [ -f "$build/build.ninja" ] && [ -f "$build/CMakeCache.txt" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$inputs" ]; then
    echo "[build] $build is configured for these arguments and dependencies: not configuring again"
else
    echo "[build] configuring $build"
    rm -f "$stamp"
    cmake "${args[@]}" >/dev/null
    printf '%s\n' "$inputs" >"$stamp.tmp"
    mv "$stamp.tmp" "$stamp"
fi
if [ ${#targets[@]} -gt 0 ]; then
    echo "[build] building ${targets[*]} and what it needs in $build (compiler cache: $CCACHE_DIR)"
    cmake --build "$build" --target "${targets[@]}"
else
    echo "[build] building the program, its tests and benchmarks in $build (compiler cache: $CCACHE_DIR)"
    cmake --build "$build"
fi
