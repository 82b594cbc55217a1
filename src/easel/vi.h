// The graphics layer's own video interface: the console render mode and window forwarders.
#pragma once

#include <cstdint>
#include <utility>

namespace easel::vi {

/// The console SDK's render-mode record, in host byte order.
struct GXRenderModeObj {
  uint32_t vi_tv_mode;
  uint16_t fb_width;
  uint16_t efb_height;
  uint16_t xfb_height;
  uint16_t vi_x_origin;
  uint16_t vi_y_origin;
  uint16_t vi_width;
  uint16_t vi_height;
  uint32_t xfb_mode;
  uint8_t field_rendering;
  uint8_t aa;
  uint8_t sample_pattern[12][2];
  uint8_t vfilter[7];
};

/// Stores the render mode (null forgets it); a changed video size requests a window resize.
void configure(const GXRenderModeObj* mode);
/// The same as configure, for host code that drives the layer through this interface.
void set_render_mode(const GXRenderModeObj* mode);
/// The console frame-buffer size: the render mode's width and EFB height, else 640 x 480.
std::pair<uint32_t, uint32_t> framebuffer_size();

void set_window_title(const char* title);
void set_window_fullscreen(bool fullscreen);
bool get_window_fullscreen();
void set_window_size(int32_t width, int32_t height);
void set_window_position(int32_t x, int32_t y);
void center_window();

} // namespace easel::vi
