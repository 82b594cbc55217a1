// The Dear ImGui integration: context and back ends, input layer, frame begin/end, draw-data
// snapshots for the render worker, textures for ImGui images.
#pragma once

#include "easel/easel.h"

#include <webgpu/webgpu.h>

#include <functional>
#include <memory>
#include <vector>

struct ImDrawData;
struct SDL_Renderer;

extern "C" {
/// An ImGui texture of w x h RGBA pixels (rows packed); 0 when refused. Freed at shutdown.
uint64_t easel_imgui_add_texture(int32_t width, int32_t height, const uint8_t* pixels);
}

namespace easel::imgui {

/// One frame's draw data, owned: the draw lists are clones, so the worker draws them while the
/// main thread builds the next frame.
class DrawData {
public:
  DrawData();
  ~DrawData();
  DrawData(const DrawData&) = delete;
  DrawData& operator=(const DrawData&) = delete;
  /// The copied header, whose list pointers point at the clones.
  ImDrawData* get() { return data_.get(); }
  int list_count() const;
  /// A box in the framebuffer's pixels, [x0, x1) x [y0, y1).
  struct Box {
    float x0, y0, x1, y1;
  };
  /// Where the snapshot draws: each draw command's vertices bounded and clipped to its clip rectangle,
  /// in the framebuffer's pixels (empty ones left out).
  std::vector<Box> drawn_boxes() const;

private:
  friend std::shared_ptr<DrawData> end_frame();
  std::unique_ptr<ImDrawData> data_;
};

using NewFrameCallback = void (*)(const EaselWindowSize* size);

/// Context, ini and log files (config path + "/imgui.ini", cache path + "/imgui.log").
void initialize();
/// Platform back end, the WebGPU or SDL-renderer back end, and the input layer "easel.imgui".
void initialize_backends();
/// Removes the layer, shuts the back ends down, destroys the context and every ImGui texture.
void shutdown();
/// Hands an SDL event of the window to Dear ImGui; its answer.
bool process_event(const SDL_Event& ev);
/// Called at the start of every ImGui frame (null removes it).
void set_new_frame_callback(NewFrameCallback callback);
/// Begins an ImGui frame with the window metrics.
void new_frame(const EaselWindowSize& size);
/// Ends the ImGui frame; its owned snapshot.
std::shared_ptr<DrawData> end_frame();
/// Draws a snapshot (render worker, inside the present pass; WebGPU path).
void render(WGPURenderPassEncoder pass, const std::shared_ptr<DrawData>& data);
/// SDL-renderer path: clears, draws the snapshot and presents (main thread; see frame core);
/// `before_present` (when given) sees the finished picture first.
void render_sdl(const std::shared_ptr<DrawData>& data, const std::function<void(SDL_Renderer*)>& before_present = {});
/// True when ImGui draws through the SDL renderer (null backend).
bool uses_sdl_renderer();
/// Keeps ImGui from changing the mouse cursor while locked; a flag set by others is left alone.
void set_cursor_locked(bool locked);
/// See easel_imgui_add_texture.
uint64_t create_texture(int32_t width, int32_t height, const uint8_t* pixels);

namespace detail {
/// Display size and framebuffer scale from window metrics (WebGPU path).
struct FrameMetrics {
  float display_w, display_h, scale_x, scale_y;
};
FrameMetrics frame_metrics(const EaselWindowSize& size);
/// Bytes per row of a texture upload: w * 4 rounded up to 256.
uint32_t upload_row_pitch(int32_t width);
/// The most of imgui.ini that is read. ImGui would read the file whole into one allocation and count its
/// size in an int (a damaged file of 2 GiB crashed every start); window places take a few KiB.
inline constexpr uint64_t kMaxIniBytes = 1u << 20;
/// Before the context's first frame: its ini file read here within kMaxIniBytes and handed to ImGui, which
/// then reads it no more. A file over the limit is refused with a logged warning naming its size and the
/// limit, and the window places start from the defaults.
void load_ini_settings();
} // namespace detail

} // namespace easel::imgui
