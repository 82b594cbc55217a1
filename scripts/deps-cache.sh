# Sourced by install-deps.sh and env.sh: which dependency cache (SDL3, Dear ImGui sources, Dawn, lavapipe) a user
# builds against. One rule for both, so what install-deps.sh fills is what the build reads:
#   TK_DEPS when it is set;
#   else root's shared cache ($TK_DEPS_SHARED, /var/cache/tk-deps) for root, and for anyone else when it
#   exists and is complete;
#   else the user's own cache (${XDG_CACHE_HOME:-$HOME/.cache}/tk-deps).
# build.sh also reads what the cache holds (tk_deps_state), to configure again when that changed.

tk_checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The Dawn package's cache key: the start of its lockfile's digest.
tk_dawn_key() {
    sha256sum "$tk_checkout/deps/dawn/package-lock.json" | cut -c1-16
}

# True when the cache holds everything this checkout needs.
tk_deps_complete() {
    local dir=$1 dawn
    dawn=$dir/dawn-$(tk_dawn_key)
    [ -f "$dir/sdl3/.done" ] && [ -f "$dir/imgui/.done" ] && [ -f "$dawn/.done" ] && [ -f "$dir/lavapipe/.done" ] &&
        [ "$(readlink "$dir/dawn")" = "$dawn" ]
}

# What of the cache a build is configured against: each part's version and the Dawn package in use.
tk_deps_state() {
    local dir=$1 part
    for part in sdl3 imgui lavapipe; do
        echo "$part $(cat "$dir/$part/.done" 2>/dev/null || true)"
    done
    echo "dawn $(readlink "$dir/dawn" || true)"
}

tk_deps_cache() {
    if [ -n "${TK_DEPS:-}" ]; then
        echo "$TK_DEPS"
        return
    fi
    local shared=${TK_DEPS_SHARED:-/var/cache/tk-deps}
    if [ "$(id -u)" = 0 ] || tk_deps_complete "$shared"; then
        echo "$shared"
    else
        echo "${XDG_CACHE_HOME:-$HOME/.cache}/tk-deps"
    fi
}
