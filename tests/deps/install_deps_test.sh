#!/usr/bin/env bash
# scripts/install-deps.sh with fake dpkg-query, apt-get, sudo and id on a PATH of their own: root's rights
# are asked for only when a package is missing, and the script and scripts/env.sh pick the same cache.
# Usage: install_deps_test.sh <checkout>
unset TK_DEPS # the cases set it themselves
. "$(dirname "${BASH_SOURCE[0]}")/script_test_lib.sh"

# Real tools the scripts use, and nothing else: no sudo, apt-get or dpkg-query of the machine.
mkdir -p "$t/tools" "$t/fake" "$t/sudo"
for tool in bash dirname sha256sum cut readlink mkdir grep cat rm ln touch head tail sed ls tee env mktemp; do
    ln -s "$(command -v "$tool")" "$t/tools/$tool"
done
real_id=$(command -v id)
cat >"$t/fake/id" <<EOF
#!/bin/bash
[ "\$1" = -u ] && { echo "\$FAKE_UID"; exit 0; }
exec $real_id "\$@"
EOF
# Answers -W -f='${Package} ${Status}\n' for the packages it is given, as dpkg does: a package that is not
# installed is left out, with a complaint on stderr and exit code 1.
cat >"$t/fake/dpkg-query" <<'EOF'
#!/bin/bash
rc=0
for p in "${@:3}"; do
    if [[ " $FAKE_MISSING " == *" $p "* ]]; then
        echo "dpkg-query: no packages found matching $p" >&2
        rc=1
    else
        echo "$p install ok installed"
    fi
done
exit $rc
EOF
cat >"$t/fake/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $*" >>"$FAKE_LOG"
EOF
for tool in nodejs npm; do printf '#!/bin/bash\nexit 0\n' >"$t/fake/$tool"; done
cat >"$t/sudo/sudo" <<'EOF'
#!/bin/bash
echo "sudo $*" >>"$FAKE_LOG"
exec "$@"
EOF
chmod +x "$t/fake/"* "$t/sudo/sudo"

key=$(sha256sum "$repo/deps/dawn/package-lock.json" | cut -c1-16)
complete_cache() {
    mkdir -p "$1/sdl3" "$1/imgui" "$1/dawn-$key" "$1/lavapipe" "$1/newer-cmake"
    touch "$1/sdl3/.done" "$1/imgui/.done" "$1/dawn-$key/.done" "$1/lavapipe/.done" "$1/newer-cmake/.done"
    ln -sfn "$1/dawn-$key" "$1/dawn"
}

# run <uid> <missing packages> <with sudo: 0|1>: runs install-deps.sh; sets rc, out, err, log.
run() {
    local path="$t/fake:$t/tools"
    [ "$3" = 1 ] && path="$t/sudo:$path"
    : >"$t/log"
    env -i PATH="$path" HOME="$t/home" TK_DEPS_SHARED="$t/shared" FAKE_UID="$1" FAKE_MISSING="$2" \
        FAKE_LOG="$t/log" ${TK_DEPS:+TK_DEPS="$TK_DEPS"} \
        "$t/tools/bash" "$repo/scripts/install-deps.sh" >"$t/out" 2>"$t/err"
    rc=$?
    out=$(cat "$t/out")
    err=$(cat "$t/err")
    log=$(cat "$t/log")
}
# The cache scripts/env.sh picks for the same user.
env_cache() {
    mkdir -p "$t/run"
    env -i PATH="$t/fake:$t/tools" HOME="$t/home" TK_DEPS_SHARED="$t/shared" FAKE_UID="$1" XDG_RUNTIME_DIR="$t/run" \
        ${TK_DEPS:+TK_DEPS="$TK_DEPS"} "$t/tools/bash" -c ". '$repo/scripts/env.sh' && echo \"\$TK_DEPS\""
}
expect_cache() { # <uid> <cache>
    [ "$rc" = 0 ] || fail "exit code $rc: $err"
    [ "$(tail -n1 <<<"$out")" = "TK_DEPS=$2" ] || fail "install-deps picked $(tail -n1 <<<"$out"), not $2"
    [ "$(env_cache "$1")" = "$2" ] || fail "env.sh picked $(env_cache "$1"), not $2"
}

complete_cache "$t/shared"

# An ordinary user without sudo on a machine where everything is installed goes straight on.
run 1000 "" 0
expect_cache 1000 "$t/shared"
[ -z "$log" ] || fail "root was asked for although nothing is missing: $log"

# Without the newer CMake, which only a test uses, the script goes on where it cannot be had, and says so.
rm "$t/shared/newer-cmake/.done"
run 1000 "" 0
expect_cache 1000 "$t/shared"
grep -q "no newer CMake in $t/shared/newer-cmake: the test support.discovery will be skipped" <<<"$out" \
    || fail "no word of the missing newer CMake: $out"
grep -q "^sudo" <<<"$log" && fail "root was asked for a test's CMake: $log"
[ -z "$(ls -A "$t/shared" | grep '^newer-cmake\.')" ] || fail "the newer CMake's scratch folder was left: $(ls -A "$t/shared")"
touch "$t/shared/newer-cmake/.done"

# A missing package: without sudo the message names it and the one command that installs it.
run 1000 "wit" 0
[ "$rc" != 0 ] || fail "a missing package without root or sudo did not stop the script"
grep -q "these Debian packages are missing: wit" <<<"$err" || fail "the missing package is not named: $err"
grep -q "^    apt-get install --no-install-recommends wit$" <<<"$err" || fail "no command to install it: $err"
[ -z "$log" ] || fail "apt-get ran without root: $log"

# With sudo it installs just the missing packages through sudo.
run 1000 "wit xvfb" 1
[ "$rc" = 0 ] || fail "exit code $rc with sudo: $err"
grep -q "^sudo apt-get update -qq$" <<<"$log" || fail "no apt-get update through sudo: $log"
grep -q "^apt-get install -y -qq --no-install-recommends xvfb wit$" <<<"$log" || fail "wrong install: $log"
[ "$(grep -c '^sudo ' <<<"$log")" = 2 ] || fail "sudo used for anything but the two apt-get calls: $log"

# Root installs directly.
run 0 "wit" 0
expect_cache 0 "$t/shared"
grep -q "^apt-get install -y -qq --no-install-recommends wit$" <<<"$log" || fail "root did not install: $log"
grep -q "^sudo" <<<"$log" && fail "root went through sudo: $log"

# Root's cache incomplete: an ordinary user builds against their own, and env.sh agrees.
rm "$t/shared/sdl3/.done"
complete_cache "$t/home/.cache/tk-deps"
run 1000 "" 0
expect_cache 1000 "$t/home/.cache/tk-deps"
[ -z "$log" ] || fail "root was asked for: $log"
# ... and root keeps its own (which it would complete).
[ "$(env_cache 0)" = "$t/shared" ] || fail "root's cache is not the shared one"

# TK_DEPS set by the user wins for both.
complete_cache "$t/mine"
TK_DEPS="$t/mine" run 1000 "" 0
TK_DEPS="$t/mine" expect_cache 1000 "$t/mine"

finish install-deps
