#!/usr/bin/env bash
# scripts/build.sh configures only when its inputs changed: a copy of the build scripts over a tiny CMake
# project, with a cmake on PATH that notes each of the script's own configure runs and a stand-in for the
# dependency check. A second build of an unchanged tree configures nothing; changed arguments, a changed
# dependency cache, a build folder without its generated build and a configure that failed configure
# again; a changed CMakeLists.txt reaches the build without the script configuring.
# Usage: build_script_test.sh <checkout>
. "$(dirname "${BASH_SOURCE[0]}")/script_test_lib.sh"

tree=$t/tree
mkdir -p "$tree/scripts" "$t/bin" "$t/deps/sdl3" "$t/deps/imgui" "$t/deps/lavapipe" "$t/deps/dawn-1"
cp "$repo/scripts/build.sh" "$repo/scripts/env.sh" "$repo/scripts/deps-cache.sh" "$tree/scripts/"
printf '#!/usr/bin/env bash\necho "[install-deps] (stand-in) ready"\n' >"$tree/scripts/install-deps.sh"
echo 3.2.10 >"$t/deps/sdl3/.done"
echo 1.92.2 >"$t/deps/imgui/.done"
echo 25.0 >"$t/deps/lavapipe/.done"
ln -s "$t/deps/dawn-1" "$t/deps/dawn"
cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(build_script_test LANGUAGES NONE)
set(MSG "first" CACHE STRING "")
add_custom_target(hello ALL COMMAND ${CMAKE_COMMAND} -E echo "hello ${MSG}")
CMAKE
real_cmake=$(command -v cmake)
# The script's own configure runs (-S); builds and the build's own re-runs of CMake are not noted.
cat >"$t/bin/cmake" <<WRAP
#!/usr/bin/env bash
[ "\$1" = -S ] && echo "configure \$*" >>"$t/configures"
exec "$real_cmake" "\$@"
WRAP
chmod +x "$t/bin/cmake"

# build [configure arguments]: runs the script; sets rc, out and configured (the number of configure runs).
build() {
    : >"$t/configures"
    PATH="$t/bin:$PATH" TK_DEPS="$t/deps" TK_BUILD_DIR="$t/build" CCACHE_DIR="$t/ccache" \
        bash "$tree/scripts/build.sh" "$@" >"$t/out" 2>&1
    rc=$?
    out=$(cat "$t/out")
    configured=$(wc -l <"$t/configures")
}
expect() { # <what> <configure runs> <text the build printed>
    [ "$rc" = 0 ] || fail "$1: exit code $rc: $out"
    [ "$configured" = "$2" ] || fail "$1: $configured configure runs, not $2: $out"
    grep -qF "$3" <<<"$out" || fail "$1: no \"$3\" in: $out"
}

build
expect "first build" 1 "hello first"
build
expect "second build of an unchanged tree" 0 "not configuring again"
grep -qF "hello first" <<<"$out" || fail "the second build did not build: $out"

# CMake's own inputs: the generated build configures itself again.
sed -i 's/"first"/"changed"/; s/set(MSG/set(MSG_DEFAULT/; s/\${MSG}/${MSG_DEFAULT}/' "$tree/CMakeLists.txt"
build
expect "a changed CMakeLists.txt" 0 "hello changed"

build -DMSG_DEFAULT=given
expect "another argument" 1 "hello given"
build -DMSG_DEFAULT=given
expect "the same argument again" 0 "hello given"

echo 3.2.12 >"$t/deps/sdl3/.done"
build -DMSG_DEFAULT=given
expect "a rebuilt SDL3 in the dependency cache" 1 "configuring"

rm "$t/build/build.ninja"
build -DMSG_DEFAULT=given
expect "a build folder without its generated build" 1 "hello given"

# A configure that fails leaves no stamp: once mended, the next build configures.
echo "this is not CMake(" >>"$tree/CMakeLists.txt"
build -DMSG_DEFAULT=broken
[ "$rc" != 0 ] || fail "a failed configure did not stop the script: $out"
sed -i '$d' "$tree/CMakeLists.txt"
build -DMSG_DEFAULT=broken
expect "the build after a failed configure" 1 "hello broken"

finish build.sh
