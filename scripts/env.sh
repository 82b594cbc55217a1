# Sourced by the build, run and test scripts: the environment the program and
# its tests run in on a machine without a GPU.
. "$(dirname "${BASH_SOURCE[0]}")/deps-cache.sh"
TK_DEPS=$(tk_deps_cache)
export TK_DEPS
export VK_ICD_FILENAMES=${VK_ICD_FILENAMES:-/usr/lib/chromium/vk_swiftshader_icd.json}
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
    XDG_RUNTIME_DIR=$(mktemp -d /tmp/tk-runtime.XXXXXX)
    chmod 700 "$XDG_RUNTIME_DIR"
    export XDG_RUNTIME_DIR
fi
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tk-ccache}
[ -w "$(dirname "$CCACHE_DIR")" ] || export CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/tk-ccache
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Fresh clones in other folders (CI) still hit the cache: paths are taken relative to the checkout.
CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR CCACHE_NOHASHDIR=1
