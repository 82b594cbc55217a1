#!/usr/bin/env bash
# The tests of a build folder that match a regular expression, with their properties, as ctest's JSON
# (--show-only=json-v1) on standard output. ctest writes Testing/Temporary/LastTest.log in the folder it runs
# in, listing or not, and inside a suite's run the build folder's is that run's own log: the listing runs in a
# folder of its own whose tests are the build folder's.
# Usage: list_tests.sh <build folder> <regular expression>
set -u
[ $# -eq 2 ] || { echo "usage: list_tests.sh <build folder> <regular expression>" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 1
[ -f "$build/CTestTestfile.cmake" ] || { echo "list_tests.sh: $build holds no CTestTestfile.cmake" >&2; exit 1; }
own=$(mktemp -d "${TMPDIR:-/tmp}/tk-list-tests.XXXXXX") || exit 1
trap 'rm -rf "$own"' EXIT
# A bracket argument: the folder's name is taken as it is, whatever it holds.
printf 'subdirs([==[%s]==])\n' "$build" >"$own/CTestTestfile.cmake" || exit 1
cd "$own" && ctest --show-only=json-v1 -R "$2"
