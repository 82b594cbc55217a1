# Sourced by the tests of the scripts: the checkout ($repo, from the test's first argument), a scratch folder
# ($t, removed when the test ends), fail() to note a failure and finish NAME to end with the verdict.
set -uo pipefail
repo=$(cd "$1" && pwd)
t=$(mktemp -d "${TMPDIR:-/tmp}/$(basename "$0" .sh).XXXXXX")
trap 'rm -rf "$t"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
    if [ "$failures" != 0 ]; then
        echo "$failures failures"
        exit 1
    fi
    echo "$1: all cases passed"
}
