#!/usr/bin/env bash
# tests/support/keeps_account_folders.sh on fake test programs: with a mount namespace a write into the
# account's folders or into the home its user database entry names fails it; where none can be made (an
# unshare that refuses, or a kernel that refuses every namespace) the rest is checked all the same and a run
# that passes it ends as skipped, with the reason, never as passed; a test program says that every test
# skipped by its exit code (77), never by its output; ctest takes the skip from the exit code alone, so a
# failure whose output shows a skipped test stays a failure, in the account checks and every gtest test; and
# reading the tests' properties leaves the log of the suite's run (Testing/Temporary/LastTest.log) alone.
# Usage: keeps_account_folders_test.sh <checkout> <build folder>
. "$(dirname "${BASH_SOURCE[0]}")/../deps/script_test_lib.sh"
build=$2
check=$repo/tests/support/keeps_account_folders.sh

# The fake test programs, as gtest programs say how their tests went.
mkdir -p "$t/bin" "$t/refusing" "$t/tmp"
fake() { printf '#!/bin/bash\n%s\n' "$2" >"$t/bin/$1"; chmod 755 "$t/bin/$1"; }
fake clean 'echo "[       OK ] Fake.Clean"'
fake writes_home 'touch "$HOME/.left"; echo "[       OK ] Fake.Clean"'
fake writes_config 'mkdir -p "$XDG_CONFIG_HOME/tk"; echo "[       OK ] Fake.Clean"'
# Writes where a library without HOME would, into the home of the account's entry in the user database;
# only into one the check made (its account folders are tk-account.* in TMPDIR), never into a real home.
fake writes_entry_home 'home=$(getent passwd "$(id -u)" | cut -d: -f6)
case $home in "$TMPDIR"/tk-account.*) touch "$home/.cache-left" ;; esac
echo "[       OK ] Fake.Clean"'
fake fails 'echo "[  SKIPPED ] Fake.NeedsX"; echo "[  FAILED  ] Fake.Broken"; exit 1'
fake all_skipped 'echo "[  SKIPPED ] Fake.NeedsX"; exit 77'
# Skipped lines and a success: a main that does not say its skips by its exit code, or a child's lines.
fake skipped_lines 'echo "[  SKIPPED ] Fake.NeedsX"'
fake no_test 'exit 0'
# An unshare that refuses as the kernel does where namespaces are blocked.
printf '#!/bin/bash\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$t/refusing/unshare"
chmod 755 "$t/refusing/unshare"

# check_case <name> <expected exit> <words the output has> <runner...> -- <check arguments...>
check_case() {
    local name=$1 want=$2 words=$3
    shift 3
    local runner=()
    while [ "$1" != -- ]; do runner+=("$1"); shift; done
    shift
    local out rc
    out=$(cd "$t" && TMPDIR=$t/tmp "${runner[@]}" bash "$check" "$@" 2>&1)
    rc=$?
    [ "$rc" = "$want" ] || fail "$name: exit $rc, not $want: $out"
    [[ "$out" == *"$words"* ]] || fail "$name: no '$words' in: $out"
    [ -z "$(ls -A "$t/tmp")" ] || fail "$name: left $(ls -A "$t/tmp") in the temporary folder"
    rm -rf "${t:?}/tmp/"* "${t:?}/tmp/".[!.]* 2>/dev/null
}

# Where no mount namespace can be made: skipped with the reason when all else is right, failed when not.
refusing=(env PATH="$t/refusing:$PATH")
reason="no mount namespace here (unshare: unshare failed: Operation not permitted)"
check_case "refused, clean" 77 "$reason" "${refusing[@]}" -- "$t/bin/clean"
check_case "refused, a write into the user database's home unseen" 77 "$reason" "${refusing[@]}" -- "$t/bin/writes_entry_home"
check_case "refused, a write into HOME" 1 "changed the account's folders" "${refusing[@]}" -- "$t/bin/writes_home"
check_case "refused, a folder made in XDG_CONFIG_HOME" 1 "changed the account's folders" "${refusing[@]}" -- "$t/bin/writes_config"
check_case "refused, a failing program" 1 "failed (exit 1)" "${refusing[@]}" -- "$t/bin/fails"
check_case "refused, no test ran" 1 "ran no test" "${refusing[@]}" -- "$t/bin/no_test"
check_case "refused, every test skipped" 77 "every test it ran skipped" "${refusing[@]}" -- "$t/bin/all_skipped"
check_case "refused, skipped lines and a success" 1 "ran no test" "${refusing[@]}" -- "$t/bin/skipped_lines"
check_case "refused, a build step's tool that ends with 77" 1 "failed (exit 77)" "${refusing[@]}" -- --plain "$t/bin/all_skipped"
check_case "refused, a build step's tool" 77 "$reason" "${refusing[@]}" -- --plain "$t/bin/clean"
check_case "refused, a failing build step's tool" 1 "failed (exit 1)" "${refusing[@]}" -- --plain "$t/bin/fails"

# A kernel that refuses them: no rights to make a mount namespace and no user namespace left to make.
if unshare -r true 2>/dev/null; then
    blocked=(unshare -r sh -c 'echo 0 >/proc/sys/user/max_user_namespaces && exec setpriv --bounding-set=-all --inh-caps=-all "$@"' blocked)
    check_case "kernel refuses, clean" 77 "no mount namespace here (unshare: unshare failed:" "${blocked[@]}" -- "$t/bin/clean"
fi

# ctest reports the account checks and every gtest test skipped by their exit code alone, and only that way.
list=$repo/tests/support/list_tests.sh
bash "$list" "$build" . >"$t/tests.json" || fail "ctest could not list the suite's tests"
python3 - "$t/tests.json" <<'EOF' || fail "the suite's skip properties"
import json, sys
tests = json.load(open(sys.argv[1]))["tests"]
checks = [t for t in tests if t["name"].startswith("account_folders.")]
gtests = [t for t in tests if any(a.startswith("--gtest_filter=") for a in t.get("command", []))]
assert checks, "no account_folders test"
assert gtests, "no gtest test"
wrong = []
for test in checks + gtests:
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    if props.get("SKIP_RETURN_CODE") != 77 or "WILL_FAIL" in props:
        wrong.append(f"{test['name']}: {props}")
for test in tests:
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    if "SKIP_REGULAR_EXPRESSION" in props:
        wrong.append(f"{test['name']} is skipped by its output: {props['SKIP_REGULAR_EXPRESSION']}")
if wrong:
    sys.exit(f"{len(wrong)} tests:\n" + "\n".join(wrong[:20]))
EOF

# The listing inside a suite's run keeps that run's log: the other tests' output stays in it.
mkdir -p "$t/suite"
cat >"$t/suite/CTestTestfile.cmake" <<EOF
add_test(another sh -c "echo the other test said this")
add_test(listing bash [==[$list]==] [==[$t/suite]==] "^another\$")
add_test(one_more sh -c "echo one more test said this")
EOF
suite_out=$(cd "$t/suite" && TMPDIR=$t/tmp ctest --output-on-failure 2>&1) || fail "the suite with a listing failed: $suite_out"
suite_log=$t/suite/Testing/Temporary/LastTest.log
for said in "the other test said this" "one more test said this" '"name" : "another"'; do
    grep -qF "$said" "$suite_log" || fail "the suite's LastTest.log lost '$said' ($(wc -c <"$suite_log") bytes)"
done
[ -z "$(ls -A "$t/tmp")" ] || fail "the listing left $(ls -A "$t/tmp") in the temporary folder"

# With a mount namespace: a write into the user database's home of the account is seen, as the account's
# own and as an ordinary user's.
if ! unshare -rm true 2>/dev/null && ! { [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; }; then
    [ "$failures" = 0 ] || finish account_check
    echo "[  SKIPPED ] no mount namespace can be made here: the cases with one did not run"
    exit 77
fi
check_case "clean" 0 "passed and left the account's folders as they were" -- "$t/bin/clean"
check_case "a write into the user database's home" 1 "changed the account's folders" -- "$t/bin/writes_entry_home"
check_case "a write into HOME" 1 "changed the account's folders" -- "$t/bin/writes_home"
check_case "every test skipped" 77 "every test it ran skipped" -- "$t/bin/all_skipped"
check_case "skipped lines and a success" 1 "ran no test" -- "$t/bin/skipped_lines"
check_case "a failing program" 1 "failed (exit 1)" -- "$t/bin/fails"
check_case "a build step's tool" 0 "ended well" -- --plain "$t/bin/clean"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    chmod 755 "$t"
    chmod 1777 "$t/tmp"
    user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    check_case "an ordinary user, clean" 0 "passed and left" "${user[@]}" -- "$t/bin/clean"
    check_case "an ordinary user, a write into the user database's home" 1 "changed the account's folders" \
        "${user[@]}" -- "$t/bin/writes_entry_home"
fi
finish account_check
