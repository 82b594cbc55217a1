#!/usr/bin/env bash
# Builds everything and runs every test; exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh"
. "$root/scripts/env.sh"
build=${TK_BUILD_DIR:-$root/build}

# Tests that open windows share one X server.
xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
    . "$root/scripts/x_server.sh"
    tk_start_x_server
fi
trap '[ -n "$xvfb_pid" ] && kill $xvfb_pid 2>/dev/null || true' EXIT

cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
