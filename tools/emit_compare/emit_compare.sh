#!/usr/bin/env bash
# The recompiler's emitted C++ from two versions of its source, compared byte for
# byte: src/recompiler as it is in the working tree against a git revision's
# (default HEAD), each run on every DOL with a symbol map beside it in a build
# folder (the PowerPC fixtures, the benchmarks' DOLs, the test games), with the
# processor's NaN rule off and on. For a change that must leave the output as it
# was, such as a refactor of an emitter pass: prints any difference and exits 1.
# Usage: tools/emit_compare/emit_compare.sh [--rev REV] BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rev=HEAD
if [ "${1:-}" = --rev ]; then
    [ $# -ge 2 ] || { echo "emit_compare: --rev needs a revision" >&2; exit 2; }
    rev=$2
    shift 2
fi
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 [--rev REV] BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
cxx=${CXX:-clang++-19}
jobs=${TK_JOBS:-4}

mapfile -t dols < <(find "$build" -name '*.dol' -type f | sort)
usable=()
for dol in "${dols[@]}"; do
    [ -f "${dol%.dol}.map" ] && usable+=("$dol")
done
[ ${#usable[@]} -gt 0 ] || { echo "emit_compare: no DOL with a .map beside it in $build (build the tests first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tk-emit-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old"
git -C "$root" archive "$rev" src/recompiler | tar -x -C "$work/old"
declare -A srcOf=([old]="$work/old/src" [new]="$root/src")

# emit_dol against each side's src/recompiler, compiled here, apart from the build.
for side in old new; do
    mkdir -p "$work/$side-obj"
    src=${srcOf[$side]}
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    printf '%s\0' "$src"/recompiler/*.cpp | xargs -0 -n1 -P "$jobs" sh -c \
        '"$0" -std=c++20 -O2 -I "$1" -c "$3" -o "$2/$(basename "$3" .cpp).o"' "$cxx" "$src" "$work/$side-obj"
    "$cxx" -std=c++20 -O2 -I "$src" "$root/tools/emit_compare/emit_dol.cpp" "$work/$side-obj"/*.o -lpthread \
        -o "$work/$side-emit_dol"
done

for dol in "${usable[@]}"; do
    name=${dol#"$build"/}
    for side in old new; do
        "$work/$side-emit_dol" "$dol" "$work/$side-out/$name/player"
        "$work/$side-emit_dol" "$dol" "$work/$side-out/$name/exact" --exact-nans
    done
done
if diff -r "$work/old-out" "$work/new-out"; then
    echo "emit_compare: ${#usable[@]} DOLs, NaN rule off and on: the emitted sources of $rev and the working tree are the same"
else
    echo "emit_compare: the emitted sources differ (above: $rev, then the working tree)" >&2
    exit 1
fi
