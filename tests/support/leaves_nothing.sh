#!/usr/bin/env bash
# Runs a test program with a temporary folder of its own (TMPDIR) and fails when the program leaves
# anything in it. With TK_KEEP_TEST_TMP set, what is left is kept and its place said.
parent=${TMPDIR:-/tmp}
own=$(mktemp -d "$parent/tk-leaves-nothing.XXXXXX") || exit 1
TMPDIR=$own "$@"
rc=$?
left=$(cd "$own" && find . -mindepth 1 -maxdepth 1 -printf '%f\n')
if [ -z "$left" ]; then
    rmdir "$own"
    exit $rc
fi
echo "[test] left in the temporary folder: $(echo "$left" | tr '\n' ' ')" >&2
if [ -n "${TK_KEEP_TEST_TMP:-}" ]; then
    echo "[test] kept in $own" >&2
else
    rm -rf "$own"
fi
# A leftover fails the test whatever it said, a skip (77) too.
[ $rc -eq 0 ] || [ $rc -eq 77 ] && rc=1
exit $rc
