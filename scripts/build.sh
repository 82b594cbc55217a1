#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or $TK_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"
. "$root/scripts/env.sh"
build=${TK_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DTK_DEPS="$TK_DEPS" "$@" >/dev/null
cmake --build "$build"
