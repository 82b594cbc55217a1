#!/usr/bin/env bash
# Runs a test program (the command line given) as an account whose per-user folders lie in a fresh folder:
# HOME, the XDG base variables and the program's folder variables each name one there. Fails unless the
# program's tests pass and leave that folder exactly as it was, nothing made and nothing changed: a test
# program gives its tests folders of their own.
set -u
parent=${TMPDIR:-/tmp}
account=$(mktemp -d "$parent/tk-account.XXXXXX") || exit 1
log=$(mktemp "$parent/tk-account-log.XXXXXX") || exit 1
trap 'rm -rf "$account" "$log"' EXIT
for f in home config data cache state cards caches packs; do
    mkdir "$account/$f" || exit 1
done

# Every entry with its type, size, mode and change time (a folder's time moves when an entry comes and goes).
state() { (cd "$account" && find . -mindepth 1 -printf '%P %y %s %m %T@ %C@\n' | LC_ALL=C sort); }
before=$(state)

HOME=$account/home XDG_CONFIG_HOME=$account/config XDG_DATA_HOME=$account/data XDG_CACHE_HOME=$account/cache \
    XDG_STATE_HOME=$account/state TK_CARD_DIR=$account/cards TK_CACHE_DIR=$account/caches \
    TK_TEXPACK_DIR=$account/packs "$@" >"$log" 2>&1 </dev/null
rc=$?

after=$(state)
if [ "$after" != "$before" ]; then
    echo "[test] $(basename "$1") changed the account's folders (before <, after >):"
    diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -40
    exit 1
fi
if [ $rc -ne 0 ]; then
    tail -n 60 "$log"
    echo "[test] $(basename "$1") failed (exit $rc): the account's folders were left as they were"
    exit 1
fi
if ! grep -q '^\[       OK \]' "$log"; then
    # Tests that need what this machine lacks (an X display) skip: ctest is told so.
    if grep -q '^\[  SKIPPED \]' "$log"; then
        echo "[  SKIPPED ] $(basename "$1"): every test it ran skipped"
        exit 0
    fi
    echo "[test] $(basename "$1") ran no test: the account's folders prove nothing"
    exit 1
fi
echo "[test] $(basename "$1") passed and left the account's folders as they were"
