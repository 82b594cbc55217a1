#!/usr/bin/env bash
# The test discovery under each CMake from 3.25 on: with the CMake that configured the build and with a newer
# one (a release unpacked by scripts/install-deps.sh, never installed), tests/support/discovery_check configures,
# shows its program as not built until it is, then gets each test of the program with the names and properties
# asked for, SKIP_RETURN_CODE 77 and no skip pattern; ctest takes a skip from the exit code alone (a failure or
# a pass after a child's skipped line stays one, a file left in the temporary folder fails even a skip); a
# changed property reaches the tests at the next configure, without a new link; a listing that fails, writes a
# line that is no test or finds none stops the build. The newer CMake also configures
# the whole tree. Without a newer CMake the rest is checked and the test ends skipped.
# Usage: discovery_test.sh <checkout> <cmake> <newer cmake> <the tree's configure arguments...>
. "$(dirname "${BASH_SOURCE[0]}")/../deps/script_test_lib.sh"
cmake=$2
newer=$3
shift 3
tree_args=("$@")
check=$repo/tests/support/discovery_check
compiler=()
for arg in "${tree_args[@]}"; do
    case "$arg" in -DCMAKE_CXX_COMPILER=*) compiler=("$arg") ;; esac
done

# build_fails <cmake> <build folder> <case> <words of the output> [<environment entries>...]: building the check's
# program again must fail and say the words.
build_fails() {
    local cm=$1 build=$2 name=$3 words=$4 out
    shift 4
    rm -f "$build/check_tests"
    if out=$(env "$@" "$cm" --build "$build" 2>&1); then
        fail "$name: the build went on"
    elif [[ "$out" != *"$words"* ]]; then
        fail "$name: no '$words' in: $out"
    fi
}

# check_with <cmake>: the discovery check's cases with that CMake and its ctest.
check_with() {
    local cm=$1 ct version build out
    ct=$(dirname "$cm")/ctest
    version=$("$cm" --version | head -n1)
    build=$t/${version// /_}
    if ! out=$("$cm" -S "$check" -B "$build" -G Ninja "${compiler[@]}" 2>&1); then
        fail "$version: the discovery check does not configure: $out"
        return
    fi
    (cd "$build" && "$ct" --show-only=json-v1) >"$t/unbuilt.json" || fail "$version: ctest could not list the unbuilt tests"
    python3 - "$t/unbuilt.json" <<'EOF' || fail "$version: before the build"
import json, sys
names = [t["name"] for t in json.load(open(sys.argv[1]))["tests"]]
assert names and all(n == "check_tests_NOT_BUILT" for n in names), f"the unbuilt program's tests: {names}"
EOF
    if ! out=$("$cm" --build "$build" 2>&1); then
        fail "$version: the discovery check does not build: $out"
        return
    fi
    (cd "$build" && "$ct" --show-only=json-v1) >"$t/tests.json" || fail "$version: ctest could not list the tests"
    python3 - "$t/tests.json" "$build" "$repo/tests/support/leaves_nothing.sh" 120 <<'EOF' || fail "$version: the discovered tests"
import json, sys
tests = {t["name"]: t for t in json.load(open(sys.argv[1]))["tests"]}
build, launcher, timeout = sys.argv[2], sys.argv[3], float(sys.argv[4])
plain = ["Plain.Passes", "Plain.Skips", "Plain.FailsAfterAChildsSkippedLine", "Plain.PassesAfterAChildsSkippedLine",
         "Plain.SeesBothVariablesOfItsEnvironment"]
numbered = {"Numbered/Param.Takes/3": "Numbered/Param.Takes/0", "Numbered/Param.Takes/5": "Numbered/Param.Takes/1"}
gtest = {f"post.{n}": n for n in plain} | {f"pre.{n}": n for n in plain}
gtest |= {f"{p}.{n}": g for p in ("post", "pre") for n, g in numbered.items()}
gtest |= {"post.Leftover.PassesAfterLeavingAFile": "Leftover.PassesAfterLeavingAFile",
          "post.Leftover.SkipsAfterLeavingAFile": "Leftover.SkipsAfterLeavingAFile",
          "post.Off.NeverRuns": "DISABLED_Off.NeverRuns",
          "post.Named/Param.Takes/Seven": "Named/Param.Takes/Seven",
          'post.Strings/Text.Takes/"a;b[c"': "Strings/Text.Takes/0"}
wrong = []
if set(tests) != set(gtest):
    wrong.append(f"names: missing {sorted(set(gtest) - set(tests))}, unexpected {sorted(set(tests) - set(gtest))}")
for name, test in tests.items():
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    want = {"SKIP_RETURN_CODE": 77, "WORKING_DIRECTORY": build, "TIMEOUT": timeout,
            "ENVIRONMENT": ["TK_CHECK_FIRST=1", "TK_CHECK_SECOND=2"]}
    if name == "post.Off.NeverRuns":
        want["DISABLED"] = True
    if props != want:
        wrong.append(f"{name}: properties {props}, not {want}")
    command = [launcher, f"{build}/check_tests", f"--gtest_filter={gtest.get(name)}", "--gtest_also_run_disabled_tests"]
    if test.get("command") != command:
        wrong.append(f"{name}: command {test.get('command')}, not {command}")
if wrong:
    sys.exit("\n".join(wrong))
EOF
    # The verdicts, as the suite's run gives them.
    (cd "$build" && "$ct" 2>&1) >"$t/run.txt"
    python3 - "$t/run.txt" <<'EOF' || fail "$version: ctest's verdicts"
import re, sys
out = open(sys.argv[1]).read()
verdicts = dict(re.findall(r"Test +#\d+: (\S+(?: \S+)*?) \.+ *(?:\*\*\*)?(Passed|Failed|Skipped|Not Run)", out))
want = {"Plain.Passes": "Passed", "Plain.Skips": "Skipped", "Plain.FailsAfterAChildsSkippedLine": "Failed",
        "Plain.PassesAfterAChildsSkippedLine": "Passed", "Plain.SeesBothVariablesOfItsEnvironment": "Passed",
        "Numbered/Param.Takes/3": "Passed"}
want = {f"{p}.{n}": v for p in ("post", "pre") for n, v in want.items()}
want |= {"post.Leftover.PassesAfterLeavingAFile": "Failed", "post.Leftover.SkipsAfterLeavingAFile": "Failed",
         "post.Off.NeverRuns": "Not Run", 'post.Strings/Text.Takes/"a;b[c"': "Passed"}
wrong = [f"{n}: {verdicts.get(n)}, not {v}" for n, v in want.items() if verdicts.get(n) != v]
if wrong:
    sys.exit("\n".join(wrong) + "\n" + out)
EOF
    # A changed property needs a configure, not a link.
    "$cm" -S "$check" -B "$build" -DTK_CHECK_TIMEOUT=77 >/dev/null 2>&1 || fail "$version: the check does not configure again"
    (cd "$build" && "$ct" --show-only=json-v1) >"$t/changed.json" || fail "$version: ctest could not list the tests again"
    python3 - "$t/changed.json" <<'EOF' || fail "$version: a changed property without a new link"
import json, sys
timeouts = {t["name"]: {p["name"]: p["value"] for p in t["properties"]}.get("TIMEOUT")
            for t in json.load(open(sys.argv[1]))["tests"]}
assert timeouts and all(v == 77 for v in timeouts.values()), timeouts
EOF
    # A listing that fails, writes a line that is no test, or finds no test stops the build with what it said.
    build_fails "$cm" "$build" "$version: a line of the program's own" "wrote a line that is no suite or test" \
        TK_CHECK_LISTING=noise
    build_fails "$cm" "$build" "$version: a file left by the listing" "left in the temporary folder" TK_CHECK_LISTING=leftover
    "$cm" -S "$check" -B "$build" -DTK_CHECK_EMPTY_FILTER=ON >/dev/null 2>&1 || fail "$version: no configure with an empty filter"
    build_fails "$cm" "$build" "$version: a filter that selects no test" "lists no test"
    echo "$version: the discovery check passed"
}

check_with "$cmake"
if [ ! -x "$newer" ]; then
    [ "$failures" = 0 ] || finish discovery
    echo "[  SKIPPED ] no newer CMake at $newer (scripts/install-deps.sh unpacks one): checked with $("$cmake" --version | head -n1) alone"
    exit 77
fi
check_with "$newer"
# The whole tree, configured only: what stops a newer CMake is in the CMake files.
if ! out=$("$newer" -S "$repo" -B "$t/tree" -G Ninja "${tree_args[@]}" 2>&1); then
    fail "the tree does not configure with $("$newer" --version | head -n1): $(echo "$out" | tail -n 20)"
fi
finish discovery
