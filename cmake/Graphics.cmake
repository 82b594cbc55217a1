# Dawn (as an imported shared library) and the Dear ImGui library the graphics layer draws its menus with.

# The npm package's library has no SONAME: link it by name and find it through the rpath.
add_library(tk_dawn SHARED IMPORTED GLOBAL)
set_target_properties(tk_dawn PROPERTIES
  IMPORTED_LOCATION ${TK_DAWN_LIB}
  IMPORTED_NO_SONAME TRUE
  INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/src/easel)

file(STRINGS ${TK_IMGUI_DIR}/imgui.h tk_imgui_version_line REGEX "^#define IMGUI_VERSION ")
if(NOT tk_imgui_version_line MATCHES "\"1\\.92\\.")
  message(FATAL_ERROR "Dear ImGui 1.92.x is needed; ${TK_IMGUI_DIR} has ${tk_imgui_version_line}: remove that folder "
                      "and run scripts/install-deps.sh, which fetches 1.92.x, or set TK_IMGUI_DIR to the sources of a 1.92.x")
endif()

add_library(tk_imgui STATIC
  ${TK_IMGUI_DIR}/imgui.cpp
  ${TK_IMGUI_DIR}/imgui_demo.cpp
  ${TK_IMGUI_DIR}/imgui_draw.cpp
  ${TK_IMGUI_DIR}/imgui_tables.cpp
  ${TK_IMGUI_DIR}/imgui_widgets.cpp
  ${TK_IMGUI_DIR}/backends/imgui_impl_sdl3.cpp
  ${TK_IMGUI_DIR}/backends/imgui_impl_sdlrenderer3.cpp
  ${TK_IMGUI_DIR}/backends/imgui_impl_wgpu.cpp
  ${TK_IMGUI_DIR}/misc/freetype/imgui_freetype.cpp
  ${PROJECT_SOURCE_DIR}/src/easel/imgui_files.cpp)
# Our WebGPU declarations stand in for Dawn's header (<webgpu/webgpu.h>).
target_include_directories(tk_imgui SYSTEM PUBLIC ${TK_IMGUI_DIR} ${TK_IMGUI_DIR}/backends ${TK_IMGUI_DIR}/misc/freetype)
# Its file functions are ours (SDL streams): src/easel/imgui_config.h.
target_include_directories(tk_imgui PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tk_imgui PUBLIC IMGUI_IMPL_WEBGPU_BACKEND_DAWN IMGUI_ENABLE_FREETYPE
  IMGUI_USER_CONFIG="easel/imgui_config.h")
target_compile_options(tk_imgui PRIVATE -w)
target_link_libraries(tk_imgui PUBLIC tk_files tk_dawn SDL3::SDL3 Freetype::Freetype)
