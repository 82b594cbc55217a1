// The host VI store: render mode, the video size it implies, and window forwarders.
#include "easel/vi.h"

#include "easel/window.h"

namespace easel::vi {
namespace {

GXRenderModeObj g_mode{};
bool g_mode_set = false;

} // namespace

// The size is taken before and after the store, so a new mode with the same width and EFB height,
// or null while the 640 x 480 default already applies, requests no resize. Going from 640 x 480 to
// 608 x 448 does.
void configure(const GXRenderModeObj* mode) {
  const auto before = framebuffer_size();
  if (mode != nullptr) {
    g_mode = *mode;
    g_mode_set = true;
  } else {
    g_mode_set = false;
  }
  if (framebuffer_size() != before) window::request_resize();
}

void set_render_mode(const GXRenderModeObj* mode) { configure(mode); }

std::pair<uint32_t, uint32_t> framebuffer_size() {
  // The height is efb_height, not xfb_height, so a different xfb_height alone changes nothing
  // here.
  if (g_mode_set) return {g_mode.fb_width, g_mode.efb_height};
  return {640, 480};
}

void set_window_title(const char* title) { window::set_title(title); }
void set_window_fullscreen(bool fullscreen) { window::set_fullscreen(fullscreen); }
bool get_window_fullscreen() { return window::get_fullscreen(); }
void set_window_size(int32_t width, int32_t height) { window::set_window_size(width, height); }
void set_window_position(int32_t x, int32_t y) { window::set_window_position(x, y); }
void center_window() { window::center_window(); }

} // namespace easel::vi
