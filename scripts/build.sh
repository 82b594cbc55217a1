#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or $TK_BUILD_DIR): everything, or
# with --target NAME (repeatable) only those targets and what they need. Other arguments go to
# CMake's configure step.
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
echo "[build] configuring $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DTK_DEPS="$TK_DEPS" "${configure[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
    echo "[build] building ${targets[*]} and what it needs in $build (compiler cache: $CCACHE_DIR)"
    cmake --build "$build" --target "${targets[@]}"
else
    echo "[build] building the program, its tests and benchmarks in $build (compiler cache: $CCACHE_DIR)"
    cmake --build "$build"
fi
