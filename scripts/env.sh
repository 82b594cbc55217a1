# Sourced by the build, run and test scripts: the environment the program and
# its tests run in on a machine without a GPU.
. "$(dirname "${BASH_SOURCE[0]}")/deps-cache.sh"
TK_DEPS=$(tk_deps_cache)
export TK_DEPS
export VK_ICD_FILENAMES=${VK_ICD_FILENAMES:-/usr/lib/chromium/vk_swiftshader_icd.json}
# Without a runtime folder of the session, one folder per user in the temporary folder, the same for every
# sourcing (never removed: a program started from an earlier one may still use it). Another user may have
# put something at its name first: only a folder of this user, not a link, is taken, and made private.
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
    XDG_RUNTIME_DIR=${TMPDIR:-/tmp}/tk-runtime-$(id -u)
    mkdir -m 700 "$XDG_RUNTIME_DIR" 2>/dev/null || true
    if [ -L "$XDG_RUNTIME_DIR" ] || [ ! -d "$XDG_RUNTIME_DIR" ] || [ ! -O "$XDG_RUNTIME_DIR" ] ||
        ! chmod 700 "$XDG_RUNTIME_DIR"; then
        echo "env.sh: $XDG_RUNTIME_DIR is not a folder of this user; remove it, or set XDG_RUNTIME_DIR to a private folder" >&2
        return 1
    fi
    export XDG_RUNTIME_DIR
fi
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tk-ccache}
[ -w "$(dirname "$CCACHE_DIR")" ] || export CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/tk-ccache
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Fresh clones in other folders (CI) still hit the cache: paths are taken relative to the checkout.
CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR CCACHE_NOHASHDIR=1
