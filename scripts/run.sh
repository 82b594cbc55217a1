#!/usr/bin/env bash
# Builds the program (only it and what it needs, no tests or benchmarks) and starts it; arguments go
# to the program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh" --target tamros-korvath
. "$root/scripts/env.sh"
program=${TK_BUILD_DIR:-$root/build}/src/app/tamros-korvath
echo "[run] starting $program"
exec "$program" "$@"
