#!/usr/bin/env bash
# scripts/x_server.sh: four test runs starting their X servers at the same moment each get a server of
# their own, on four displays, each taking clients while the others run.
# Usage: x_server_test.sh <checkout>
. "$(dirname "${BASH_SOURCE[0]}")/script_test_lib.sh"

command -v Xvfb >/dev/null || { fail "no Xvfb"; finish x_server; }
mkdir -p "$t/go"
for i in 1 2 3 4; do
    (
        . "$repo/scripts/x_server.sh"
        # All four start together.
        while [ ! -e "$t/go/now" ]; do sleep 0.01; done
        if tk_start_x_server; then
            echo "$DISPLAY $xvfb_pid" >"$t/started.$i"
            # The server stays until every run has looked at its own.
            while [ ! -e "$t/go/end" ]; do sleep 0.05; done
            kill "$xvfb_pid"
        else
            echo failed >"$t/started.$i"
        fi
    ) &
done
touch "$t/go/now"
for _ in $(seq 1200); do [ "$(ls "$t" | grep -c '^started\.')" = 4 ] && break; sleep 0.05; done

displays=()
for i in 1 2 3 4; do
    read -r display pid <"$t/started.$i" || { fail "run $i said nothing"; continue; }
    [ "$display" != failed ] || { fail "run $i: no server"; continue; }
    displays+=("$display")
    n=${display#:}
    kill -0 "$pid" 2>/dev/null || fail "run $i: the server of $display ended while the others ran"
    [ -S "/tmp/.X11-unix/X$n" ] || fail "run $i: no socket for $display"
done
[ "$(printf '%s\n' "${displays[@]}" | sort -u | wc -l)" = 4 ] || fail "the runs share displays: ${displays[*]}"
touch "$t/go/end"
wait
finish x_server
