# Sourced: tk_start_x_server starts an Xvfb server of its own for the tests that open windows, exports
# DISPLAY and sets xvfb_pid. Xvfb picks a free display itself (-displayfd) and says which once it takes
# clients, so suites started at the same moment never pick one display and end each other's server.
tk_start_x_server() {
    local said
    said=$(mktemp) || return 1
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$said" >/dev/null 2>&1 &
    xvfb_pid=$!
    local n=
    # Up to a minute: a loaded machine starts it slowly; a server that ended is not waited for.
    for _ in $(seq 600); do
        n=$(tr -dc 0-9 <"$said")
        [ -n "$n" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    rm -f "$said"
    if [ -z "$n" ]; then
        kill "$xvfb_pid" 2>/dev/null
        xvfb_pid=
        echo "x_server.sh: Xvfb did not start" >&2
        return 1
    fi
    export DISPLAY=:$n
}
