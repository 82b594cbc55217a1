#!/usr/bin/env bash
# Runs a test program (the command line given) as an account whose per-user folders lie in a fresh folder:
# HOME, the XDG base variables and the program's folder variables each name one there. Fails unless the
# program's tests pass and leave that folder exactly as it was, nothing made and nothing changed: a test
# program gives its tests folders of their own. With --plain first, the command is a build step's tool, no
# test program: it must end with 0 and leave the folder as it was. Where no mount namespace can be made,
# the account's entry in the user database keeps its own home: the rest is checked all the same, and a run
# that passes it ends with 77, which ctest reports as skipped, with the reason.
set -u
plain=
if [ "${1:-}" = --plain ]; then
    plain=1
    shift
fi
parent=${TMPDIR:-/tmp}
account=$(mktemp -d "$parent/tk-account.XXXXXX") || exit 1
log=$(mktemp "$parent/tk-account-log.XXXXXX") || exit 1
passwd=$account.passwd
trap 'rm -rf "$account" "$log" "$passwd"' EXIT
for f in home config data cache state cards caches packs; do
    mkdir "$account/$f" || exit 1
done

# Every entry with its type, size, mode and change time (a folder's time moves when an entry comes and goes).
state() { (cd "$account" && find . -mindepth 1 -printf '%P %y %s %m %T@ %C@\n' | LC_ALL=C sort); }
before=$(state)

# Libraries that find a per-user folder without HOME or the XDG variables take the home of the account's
# entry in the user database (Mesa's shader cache does, when XDG_CACHE_HOME is unset): the program runs
# with that entry's home in the account's folder too, through a copy of /etc/passwd mounted over it in a
# mount namespace of its own (a user namespace's for a user without root, mapped back to that user).
uid=$(id -u)
gid=$(id -g)
awk -F: -v OFS=: -v uid="$uid" -v home="$account/home" '$3 == uid { $6 = home } { print }' /etc/passwd >"$passwd" || exit 1
run() {
    HOME=$account/home XDG_CONFIG_HOME=$account/config XDG_DATA_HOME=$account/data XDG_CACHE_HOME=$account/cache \
        XDG_STATE_HOME=$account/state TK_CARD_DIR=$account/cards TK_CACHE_DIR=$account/caches \
        TK_TEXPACK_DIR=$account/packs "$@" >"$log" 2>&1 </dev/null
}
mounted='mount --bind "$0" /etc/passwd && exec "$@"'
refused=
if [ "$uid" -eq 0 ] && unshare -m sh -c "$mounted" "$passwd" true 2>"$log"; then
    run unshare -m sh -c "$mounted" "$passwd" "$@"
elif unshare -rm sh -c "$mounted" "$passwd" unshare --map-user="$uid" --map-group="$gid" true 2>>"$log"; then
    run unshare -rm sh -c "$mounted" "$passwd" unshare --map-user="$uid" --map-group="$gid" -- "$@"
else
    refused=$(tail -n 1 "$log")
    run "$@"
fi
rc=$?
# The skip, once all else has been checked and found right.
skip_without_namespace() {
    echo "[  SKIPPED ] $(basename "$1"): no mount namespace here (${refused:-unshare refused}): a write into the" \
        "home of the account's entry in the user database would go unseen; the account's folders were checked" \
        "and left as they were"
    exit 77
}

after=$(state)
if [ "$after" != "$before" ]; then
    echo "[test] $(basename "$1") changed the account's folders (before <, after >):"
    diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -40
    exit 1
fi
# A test program whose every test skipped (one that needs what this machine lacks, an X display) says so by
# its exit code: ctest is told so.
if [ $rc -eq 77 ] && [ -z "$plain" ]; then
    echo "[  SKIPPED ] $(basename "$1"): every test it ran skipped"
    exit 77
fi
if [ $rc -ne 0 ]; then
    tail -n 60 "$log"
    echo "[test] $(basename "$1") failed (exit $rc): the account's folders were left as they were"
    exit 1
fi
if [ -n "$plain" ]; then
    [ -z "$refused" ] || skip_without_namespace "$1"
    echo "[test] $(basename "$1") ended well and left the account's folders as they were"
    exit 0
fi
if ! grep -q '^\[       OK \]' "$log"; then
    echo "[test] $(basename "$1") ran no test: the account's folders prove nothing"
    exit 1
fi
[ -z "$refused" ] || skip_without_namespace "$1"
echo "[test] $(basename "$1") passed and left the account's folders as they were"
