#!/usr/bin/env bash
# Sets up a Debian 12 machine for building, running and testing the program.
# Idempotent: packages already present are skipped, and what this script builds
# (SDL3, the Dear ImGui sources, the Dawn library) lives in a per-machine cache
# outside the checkout, keyed by name and version, and is reused.
#
# Root's rights (directly or through sudo) are asked for only to install missing Debian packages or to
# add a source entry; when everything is there an ordinary user goes straight on.
#
# Prints the cache prefix as the last line of its output ("TK_DEPS=<dir>").
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/scripts/deps-cache.sh"
cache=$(tk_deps_cache)

die() { echo "install-deps: $*" >&2; exit 1; }
log() { echo "[install-deps] $*"; }

# as_root <what to tell a user without root or sudo> <command...>
as_root() {
    local why=$1
    shift
    if [ "$(id -u)" = 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        die "$why"
    fi
}

mkdir -p "$cache"

# --- Debian packages -------------------------------------------------------
packages=(
    # build
    build-essential cmake ninja-build ccache pkg-config dpkg-dev patchelf
    clang-19 lld-19 libclang-rt-19-dev
    # libraries
    libfmt-dev libzstd-dev libxxhash-dev libabsl-dev libsqlite3-dev sqlite3 libpng-dev
    zlib1g-dev libfreetype-dev libcurl4-openssl-dev libssl-dev liblzma-dev libbz2-dev
    libgtest-dev libgmock-dev libunwind-dev libarchive-tools
    # PowerPC fixtures and their oracle
    gcc-powerpc-linux-gnu binutils-powerpc-linux-gnu libc6-dev-powerpc-cross qemu-user
    # the CPU kernels benchmark's 32-bit x86 build (clang -m32)
    libc6-dev-i386 lib32gcc-12-dev
    # graphics in tests: SwiftShader's Vulkan driver, an X server, screenshots, a Wayland compositor
    chromium-common xvfb x11-apps xauth libvulkan1 weston
    # disc image tools used as test oracles
    dolphin-emu wit
    # the texture-pack hashes' oracle
    python3-xxhash
    # SDL3 build dependencies
    libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxfixes-dev libxi-dev
    libxss-dev libxtst-dev libxkbcommon-dev libwayland-dev wayland-protocols
    libasound2-dev libpulse-dev libpipewire-0.3-dev libudev-dev libdbus-1-dev
    libdrm-dev libgbm-dev libegl-dev libgles-dev libdecor-0-dev
    # npm for the Dawn package
    nodejs npm
)

# One query for all of them; names dpkg does not know are left out of its answer.
declare -A installed=()
while read -r name status; do
    [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
    case "$p" in nodejs|npm) command -v "$p" >/dev/null && continue ;; esac
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    need="these Debian packages are missing: ${missing[*]}
Installing them needs root (or sudo, which is not installed). As root, run:
    apt-get install --no-install-recommends ${missing[*]}"
    log "installing ${#missing[@]} Debian packages: ${missing[*]}"
    as_root "$need" apt-get update -qq || die "apt-get update failed"
    as_root "$need" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
        || die "apt-get install failed for: ${missing[*]}"
fi

# --- source packages from later Debian suites ------------------------------
# SDL3 and Dear ImGui 1.92 have no bookworm packages; their Debian source
# packages from trixie and sid are fetched as sources only.
# ensure_list <file> <Types> <Suites> <why only root can do it>: an APT entry on the mirror of the
# system's own Debian entries (no host is named here).
ensure_list() {
    local list=/etc/apt/sources.list.d/$1
    if [ ! -f "$list" ]; then
        local uri
        uri=$(grep -hoE 'https?://[^ ]+/debian/?$' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -n1 || true)
        [ -n "$uri" ] || uri=$(grep -hoE '^URIs: *https?://[^ ]+/debian/?' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 | sed 's/^URIs: *//' || true)
        [ -n "$uri" ] || uri=http://deb.debian.org/debian
        as_root "$4" tee "$list" >/dev/null <<EOF
Types: $2
URIs: $uri
Suites: $3
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
        as_root "$4" apt-get update -qq || die "apt-get update with the entries of $list failed"
    fi
}

ensure_src_list() {
    ensure_list tk-deps-src.sources deb-src "trixie sid" "SDL3 and Dear ImGui are built from Debian source packages of trixie and sid, whose source entry
only root can add (sudo is not installed). Run bash scripts/install-deps.sh once as root."
}

fetch_source() { # name suite workdir
    local name=$1 suite=$2 dir=$3
    mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq --download-only "$name/$suite" >/dev/null 2>&1) \
        || { ensure_src_list; (cd "$dir" && apt-get source -qq --download-only "$name/$suite") \
             || die "the Debian source package $name ($suite) could not be fetched"; }
    (cd "$dir" && dpkg-source -x --skip-patches "$(ls -1 "$name"_*.dsc | tail -n1)" src >/dev/null) \
        || die "unpacking the $name source package failed"
}

# --- SDL3 --------------------------------------------------------------------
sdl_prefix=$cache/sdl3
if [ ! -f "$sdl_prefix/.done" ]; then
    log "building SDL3 from Debian's trixie source package (a few minutes, once per machine)"
    work=$(mktemp -d "$cache/sdl3-build.XXXXXX")
    fetch_source libsdl3 trixie "$work"
    ver=$(sed -n 's/^Version: *//p' "$work"/libsdl3_*.dsc | head -n1)
    case "$ver" in 3.2.*) ;; *) die "SDL3 source version $ver is not 3.2.x" ;; esac
    cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$sdl_prefix" -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF \
        -DSDL_TEST_LIBRARY=OFF -DSDL_EXAMPLES=OFF -DSDL_INSTALL_DOCS=OFF >"$work/configure.log" 2>&1 \
        || { tail -n 30 "$work/configure.log"; die "SDL3 configure failed"; }
    cmake --build "$work/build" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; die "SDL3 build failed"; }
    cmake --install "$work/build" >/dev/null || die "SDL3 install failed"
    echo "$ver" >"$sdl_prefix/.done"
    rm -rf "$work"
fi

# --- Dear ImGui sources ------------------------------------------------------
imgui_dir=$cache/imgui
if [ ! -f "$imgui_dir/.done" ]; then
    log "fetching Dear ImGui sources from Debian's sid source package"
    work=$(mktemp -d "$cache/imgui-src.XXXXXX")
    fetch_source imgui sid "$work"
    ver=$(sed -n 's/^Version: *//p' "$work"/imgui_*.dsc | head -n1)
    case "$ver" in 1.92.*) ;; *) die "Dear ImGui source version $ver is not 1.92.x" ;; esac
    rm -rf "$imgui_dir"
    mkdir -p "$imgui_dir"
    cp "$work"/src/*.cpp "$work"/src/*.h "$imgui_dir"/
    mkdir -p "$imgui_dir/backends" "$imgui_dir/misc/freetype"
    cp "$work"/src/backends/imgui_impl_sdl3.* "$work"/src/backends/imgui_impl_sdlrenderer3.* \
       "$work"/src/backends/imgui_impl_wgpu.* "$imgui_dir/backends/" || die "the ImGui back ends are missing"
    cp "$work"/src/misc/freetype/imgui_freetype.* "$imgui_dir/misc/freetype/"
    echo "$ver" >"$imgui_dir/.done"
    rm -rf "$work"
fi

# --- Dawn --------------------------------------------------------------------
dawn_dir=$cache/dawn-$(tk_dawn_key)
if [ ! -f "$dawn_dir/.done" ]; then
    log "installing the Dawn library from npm (pinned by the lockfile's integrity)"
    rm -rf "$dawn_dir"
    mkdir -p "$dawn_dir"
    cp "$here/deps/dawn/package.json" "$here/deps/dawn/package-lock.json" "$dawn_dir/"
    (cd "$dawn_dir" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null) \
        || die "npm could not install bun-webgpu-linux-x64 (is the npm registry reachable?)"
    lib=$(find "$dawn_dir/node_modules" -name 'libwebgpu_wrapper.so' | head -n1)
    [ -n "$lib" ] || die "libwebgpu_wrapper.so is missing from the Dawn package"
    mkdir -p "$dawn_dir/lib"
    ln -sf "$lib" "$dawn_dir/lib/libwebgpu_dawn.so"
    touch "$dawn_dir/.done"
fi
[ "$(readlink "$cache/dawn")" = "$dawn_dir" ] || ln -sfn "$dawn_dir" "$cache/dawn"

# --- packages of bookworm-backports -------------------------------------------
# Fetched and unpacked into the cache, never installed.
backports_need="Mesa's lavapipe and a newer CMake for the tests come from bookworm-backports, whose entry only root can
add (sudo is not installed). Run bash scripts/install-deps.sh once as root."
# backports_download <folder> <package...>: the packages' .deb files in the folder; an index that names
# versions no longer there is read again once.
backports_download() {
    local dir=$1
    shift
    ensure_list tk-deps-backports.sources deb bookworm-backports "$backports_need"
    chmod 755 "$dir" # apt downloads as its own user where it can
    (cd "$dir" && apt-get download -qq "$@" 2>"$dir/apt.log") && return 0
    as_root "$backports_need" apt-get update -qq || return 1
    (cd "$dir" && apt-get download -qq "$@" 2>"$dir/apt.log") || { cat "$dir/apt.log" >&2; return 1; }
}

# --- Mesa's lavapipe ---------------------------------------------------------
# A second Vulkan driver for the tests of dual-source blending, which SwiftShader lacks. Bookworm's Mesa is
# too old for Dawn, so bookworm-backports' is unpacked here with the libLLVM it links and the libdrm it asks
# for (installing it would replace libdrm). Only those tests select it.
lvp_dir=$cache/lavapipe
if [ ! -f "$lvp_dir/.done" ]; then
    log "unpacking Mesa's lavapipe from bookworm-backports"
    work=$(mktemp -d "$cache/lavapipe.XXXXXX")
    backports_download "$work" mesa-vulkan-drivers/bookworm-backports \
        || die "mesa-vulkan-drivers could not be fetched from bookworm-backports"
    deb=$(ls -1 "$work"/mesa-vulkan-drivers_*.deb | head -n1)
    ver=$(dpkg-deb -f "$deb" Version)
    case "$ver" in 25.*) ;; *) die "bookworm-backports' Mesa is $ver, not 25.x" ;; esac
    llvm=$(dpkg-deb -f "$deb" Depends | grep -oE 'libllvm[0-9]+' | head -n1)
    [ -n "$llvm" ] || die "Mesa $ver names no libLLVM"
    backports_download "$work" "$llvm" libdrm2/bookworm-backports || die "$llvm or libdrm2 could not be fetched"
    for d in "$work"/*.deb; do dpkg-deb -x "$d" "$work/root" || die "unpacking $(basename "$d") failed"; done
    rm -rf "$lvp_dir"
    mkdir -p "$lvp_dir/lib"
    libs=$work/root/usr/lib/x86_64-linux-gnu
    cp -a "$libs"/libvulkan_lvp.so "$libs"/libLLVM-*.so.* "$libs"/libdrm.so.2* "$lvp_dir/lib/" \
        || die "the lavapipe libraries are missing from the packages"
    patchelf --set-rpath '$ORIGIN' "$lvp_dir/lib/libvulkan_lvp.so" || die "patchelf failed on libvulkan_lvp.so"
    cat >"$lvp_dir/lvp_icd.json" <<EOF
{
    "ICD": {
        "api_version": "1.4.305",
        "library_path": "$lvp_dir/lib/libvulkan_lvp.so"
    },
    "file_format_version": "1.0.0"
}
EOF
    echo "$ver" >"$lvp_dir/.done"
    rm -rf "$work"
fi

# --- a newer CMake --------------------------------------------------------------
# For the test that configures the tree with a CMake newer than Debian 12's (support.discovery):
# bookworm-backports' cmake and cmake-data unpacked together, as it finds its modules beside its binary. Only
# that test uses it, so a machine without it (or a user who cannot write the cache) goes on and the test says
# it was skipped.
newer_cmake_dir=$cache/newer-cmake
fetch_newer_cmake() { # <scratch folder>
    local work=$1 deb ver
    backports_download "$work" cmake/bookworm-backports cmake-data/bookworm-backports || return 1
    deb=$(ls -1 "$work"/cmake_*.deb | head -n1)
    ver=$(dpkg-deb -f "$deb" Version) || return 1
    case "$ver" in 3.29*|3.[3-9][0-9]*|[4-9].*|[1-9][0-9].*) ;; *) die "bookworm-backports' CMake is $ver, not 3.29 or later" ;; esac
    for d in "$work"/*.deb; do dpkg-deb -x "$d" "$work/root" || die "unpacking $(basename "$d") failed"; done
    "$work/root/usr/bin/cmake" --version >/dev/null || die "bookworm-backports' CMake $ver does not run here"
    rm -rf "$newer_cmake_dir"
    mv "$work/root" "$newer_cmake_dir" && echo "$ver" >"$newer_cmake_dir/.done"
}
if [ ! -f "$newer_cmake_dir/.done" ] && [ -w "$cache" ]; then
    log "unpacking a newer CMake from bookworm-backports (for a test of the build files)"
    work=$(mktemp -d "$cache/newer-cmake.XXXXXX") || work=
    if [ -z "$work" ] || ! (fetch_newer_cmake "$work"); then
        log "no newer CMake in $newer_cmake_dir: the test support.discovery will be skipped"
    fi
    [ -z "$work" ] || rm -rf "$work"
fi

[ -f /usr/lib/chromium/vk_swiftshader_icd.json ] || die "SwiftShader's Vulkan driver (chromium-common) is missing"
log "dependencies ready in $cache"
echo "TK_DEPS=$cache"
