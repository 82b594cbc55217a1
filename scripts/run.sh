#!/usr/bin/env bash
# Builds the program and starts it; arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh"
. "$root/scripts/env.sh"
exec "${TK_BUILD_DIR:-$root/build}/src/port/tamros-korvath" "$@"
