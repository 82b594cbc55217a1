#!/usr/bin/env bash
# scripts/env.sh without a session's runtime folder: every sourcing takes the same private folder of the
# user in the temporary folder (none is left behind per start), a program started from it finds the folder,
# a given one is kept, and a link or a non-folder at its name is refused, never taken or changed.
# Usage: env_script_test.sh <checkout>
. "$(dirname "${BASH_SOURCE[0]}")/script_test_lib.sh"

mkdir -p "$t/tmp" "$t/home" "$t/elsewhere"
ours=$t/tmp/tk-runtime-$(id -u)

# source_env [VAR=value...]: sources env.sh in a clean shell with the temporary folder $t/tmp; sets rc, out
# (the runtime folder it exported and whether a program started from it finds that folder) and err.
source_env() {
    env -i PATH="$PATH" HOME="$t/home" TMPDIR="$t/tmp" "$@" bash -c \
        ". '$repo/scripts/env.sh' || exit 7; echo \"\$XDG_RUNTIME_DIR\"; bash -c '[ -d \"\$XDG_RUNTIME_DIR\" ] && echo found'" \
        >"$t/out" 2>"$t/err"
    rc=$?
    out=$(cat "$t/out")
    err=$(cat "$t/err")
}
mode() { stat -c %a "$1"; }

# Sourced three times: one folder, private, found by what the script starts.
for _ in 1 2 3; do
    source_env
    [ "$rc" = 0 ] || fail "sourcing failed ($rc): $err"
    [ "$out" = "$ours"$'\n'found ] || fail "runtime folder: $out"
done
[ "$(ls -A "$t/tmp")" = "$(basename "$ours")" ] || fail "the temporary folder holds: $(ls -A "$t/tmp")"
[ "$(mode "$ours")" = 700 ] || fail "the runtime folder's mode is $(mode "$ours")"

# Its own folder made readable by others is made private again.
chmod 755 "$ours"
source_env
[ "$rc" = 0 ] && [ "$(mode "$ours")" = 700 ] || fail "a folder of mode 755 was taken as it was: $(mode "$ours"), $err"

# A runtime folder the session gives is kept, and nothing is made.
rm -rf "$ours"
mkdir -m 700 "$t/session"
source_env XDG_RUNTIME_DIR="$t/session"
[ "$out" = "$t/session"$'\n'found ] || fail "the session's runtime folder was not kept: $out"
[ -z "$(ls -A "$t/tmp")" ] || fail "a folder was made although the session has one: $(ls -A "$t/tmp")"

# A link (to a folder elsewhere) or a file at its name: refused with the name, the link's folder untouched.
chmod 755 "$t/elsewhere"
for kind in link file; do
    rm -rf "$ours"
    if [ "$kind" = link ]; then ln -s "$t/elsewhere" "$ours"; else : >"$ours"; fi
    source_env
    [ "$rc" = 7 ] || fail "a $kind at the runtime folder's name was taken (exit $rc): $out"
    grep -q "env.sh: $ours is not a folder of this user" <<<"$err" || fail "the refusal does not name it: $err"
done
[ "$(mode "$t/elsewhere")" = 755 ] || fail "the linked folder's mode changed to $(mode "$t/elsewhere")"

finish env.sh
