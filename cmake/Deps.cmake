# Locates the system libraries and what scripts/install-deps.sh keeps in its cache.
if(NOT TK_DEPS)
  if(DEFINED ENV{TK_DEPS})
    set(TK_DEPS $ENV{TK_DEPS})
  else()
    set(TK_DEPS /var/cache/tk-deps)
  endif()
endif()
set(TK_DEPS ${TK_DEPS} CACHE PATH "Prefix of the dependency cache made by scripts/install-deps.sh")

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(LIBDRM REQUIRED IMPORTED_TARGET libdrm)
find_package(SQLite3 REQUIRED)
# CMake 4.3 names the target SQLite3::SQLite3 and warns at every use of the older name.
if(NOT TARGET SQLite3::SQLite3)
  add_library(SQLite3::SQLite3 ALIAS SQLite::SQLite3)
endif()
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(Freetype REQUIRED)
find_package(fmt REQUIRED)
find_package(absl REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)

find_package(SDL3 CONFIG REQUIRED PATHS ${TK_DEPS}/sdl3 NO_DEFAULT_PATH)

# Dear ImGui sources copied from Debian's source package.
set(TK_IMGUI_DIR ${TK_DEPS}/imgui CACHE PATH "Dear ImGui sources")
if(NOT EXISTS ${TK_IMGUI_DIR}/imgui.h)
  message(FATAL_ERROR "Dear ImGui sources not found in ${TK_IMGUI_DIR}: run scripts/install-deps.sh")
endif()

# Dawn, loaded as a shared library from the npm package.
set(TK_DAWN_LIB ${TK_DEPS}/dawn/lib/libwebgpu_dawn.so CACHE FILEPATH "Dawn's WebGPU library")
if(NOT EXISTS ${TK_DAWN_LIB})
  message(FATAL_ERROR "Dawn library not found at ${TK_DAWN_LIB}: run scripts/install-deps.sh")
endif()

find_program(TK_CLANG NAMES clang++-19 clang++ REQUIRED)
find_program(TK_LLD NAMES ld.lld-19 ld.lld REQUIRED)
find_program(TK_PPC_GCC NAMES powerpc-linux-gnu-gcc)
find_program(TK_QEMU_PPC NAMES qemu-ppc)

# tk_ppc_object(OUT file.o SOURCE file.c|file.S FLAGS flags...): a build step that compiles one source
# with the PowerPC cross compiler. The compiler writes every header it read into a dependency file
# beside the object, so a change to any of them (a guest header that several fixtures share) builds
# the object again, and what is made from it after it.
function(tk_ppc_object)
  cmake_parse_arguments(ARG "" "OUT;SOURCE" "FLAGS" ${ARGN})
  add_custom_command(OUTPUT ${ARG_OUT}
    COMMAND ${TK_PPC_GCC} ${ARG_FLAGS} -MD -MF ${ARG_OUT}.d -c ${ARG_SOURCE} -o ${ARG_OUT}
    DEPENDS ${ARG_SOURCE}
    DEPFILE ${ARG_OUT}.d
    VERBATIM)
endfunction()

# tk_glob_library(name [EXCLUDE regex] [LINK libs...]): a static library of every
# .cpp under the calling folder, headers included as "folder/file.h" from src/.
function(tk_glob_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "LINK" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# Mesa's lavapipe, unpacked by scripts/install-deps.sh: the Vulkan driver of the tests that need dual-source
# blending, which SwiftShader lacks (every other GPU test runs on SwiftShader).
set(TK_LAVAPIPE_ICD ${TK_DEPS}/lavapipe/lvp_icd.json CACHE FILEPATH "Mesa's lavapipe Vulkan driver file")
