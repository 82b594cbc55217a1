// EFB copies at pass boundaries: the pass drawn so far ends with the copy attached, and the scene
// continues in a new pass that performs the copy's clear.
#include "easel/frame/frame_services.h"
#include "easel/frame/recording_internal.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/state.h"

#include <algorithm>
#include <cstring>

namespace easel::gfx {
namespace {

using recording::current_pass;
using recording::g_state;
constexpr LogModule Log{"easel::gfx"};

} // namespace

bool is_depth_copy_format(uint32_t format) {
  switch (format) {
  case 0x11:
  case 0x13:
  case 0x16:
  case 0x30:
  case 0x39:
  case 0x3A:
  case 0x3C: return true;
  default: return false;
  }
}

uint32_t filter_key_of(const uint8_t c[7], uint32_t accuracy) {
  if ((accuracy & 0x4) == 0) return 0;
  const uint32_t top = uint32_t{c[0]} + c[1];
  const uint32_t middle = uint32_t{c[2]} + c[3] + c[4];
  const uint32_t bottom = uint32_t{c[5]} + c[6];
  if (top == 0 && bottom == 0 && middle == 64) return 0; // the middle row passes through
  return (bottom << 16) | (middle << 8) | top;
}

uint32_t efb_copy_filter_key() { return filter_key_of(gx::g_gxState.copyVFilter, easel_gx_get_accuracy()); }

void push_efb_copy(std::shared_ptr<TextureRef> destination, int32_t x, int32_t y, int32_t width, int32_t height,
                   bool clear_color, bool clear_alpha, bool clear_depth, const float color[4], float depth,
                   uint32_t copy_format, uint32_t pixel_format) {
  RenderPass* pass = current_pass();
  if (pass == nullptr) {
    Log.report(EASEL_LOG_WARNING, "push_efb_copy: called outside an active render pass");
    return;
  }
  if (pass->sealed) Log.fatal("Attempted to append an EFB copy to sealed render pass {}", g_state.pass);
  const bool offscreen = g_state.offscreen;
  // The enhanced renderer's lists of the scene are drawn before the copy takes the picture.
  if (!offscreen) {
    services().enhanced_flush();
    pass = current_pass(); // the flush may have continued the scene in a new pass
  }
  const int64_t W = pass->color[0].size.width;
  const int64_t H = pass->color[0].size.height;
  // The copy and its uniform block (the rectangle before clipping).
  pass->copy_destination = std::move(destination);
  pass->copy_rect[0] = x;
  pass->copy_rect[1] = y;
  pass->copy_rect[2] = width;
  pass->copy_rect[3] = height;
  pass->copy_format = copy_format;
  pass->copy_pixel_format = pixel_format;
  const uint32_t accuracy = easel_gx_get_accuracy();
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  CopyUniforms u{};
  u.rect[0] = static_cast<float>(x) / fw;
  u.rect[1] = static_cast<float>(y) / fh;
  u.rect[2] = static_cast<float>(width) / fw;
  u.rect[3] = static_cast<float>(height) / fh;
  u.no_alpha = pixel_format != 1 ? 1 : 0;
  u.mode = (accuracy & 0x2) == 0 ? 0 : (accuracy & 0x20) != 0 ? 2 : 1;
  u.texel_height = 1.0f / std::max(1.0f, fh);
  u.filter_key = is_depth_copy_format(copy_format) ? 0 : efb_copy_filter_key();
  const uint8_t clamp = gx::g_gxState.copyClamp;
  u.top_clamp = (clamp & 1) != 0 ? static_cast<float>(y) / fh + 0.5f * u.texel_height : -1.0f;
  u.bottom_clamp =
      (clamp & 2) != 0 ? static_cast<float>(int64_t{y} + height) / fh - 0.5f * u.texel_height : 2.0f;
  pass->copy_needs_filtering = u.filter_key != 0;
  pass->copy_uniforms = push_uniform(&u, sizeof u);
  // The copy to guest memory runs right after this copy.
  if (g_state.pending_copy_op) {
    pass->post_ops.push_back(std::move(g_state.pending_copy_op));
    g_state.pending_copy_op = nullptr;
  }
  // The copy ends the pass: it takes what the pass drew.
  g_state.packet->end_pass(g_state.pass);
  // The rectangle clipped to the target, in 64 bits (x + width must not wrap).
  const int64_t x0 = std::clamp<int64_t>(x, 0, W);
  const int64_t x1 = std::clamp<int64_t>(int64_t{x} + width, x0, W);
  const int64_t y0 = std::clamp<int64_t>(y, 0, H);
  const int64_t y1 = std::clamp<int64_t>(int64_t{y} + height, y0, H);
  const int64_t cw = x1 - x0, ch = y1 - y0;
  const bool full = x0 == 0 && y0 == 0 && x1 == W && y1 == H;
  // A clear tells the enhanced renderer how much of its scene is gone.
  if (!offscreen && (clear_color || clear_depth)) {
    const float fraction = static_cast<float>(cw * ch) / static_cast<float>(std::max<int64_t>(1, W * H));
    services().enhanced_on_efb_clear(fraction, clear_color, clear_depth);
  }
  // The continuation: whole-target clears by its load operations.
  RenderPass next = recording::continuation_of(*pass, offscreen ? "Offscreen" : "EFB");
  next.depth_clear_value = depth;
  next.depth_load_op = WGPULoadOp_Undefined;
  next.depth_store_op = WGPUStoreOp_Store;
  next.stencil_load_op = WGPULoadOp_Undefined;
  next.stencil_store_op = WGPUStoreOp_Undefined;
  next.depth_clear = clear_depth && full;
  for (uint32_t i = 0; i < next.color_count; ++i) {
    next.color[i].load_op = WGPULoadOp_Undefined;
    // Additional scene targets (the normals) are cleared with a whole-target depth clear.
    next.color[i].clear = next.depth_clear && next.color[i].kind == 1;
  }
  const bool full_color = clear_color && clear_alpha && full;
  if (full_color) {
    next.color[0].clear = true;
    std::memcpy(next.color[0].clear_color, color, sizeof next.color[0].clear_color);
  }
  next.commands.reserve(2048);
  g_state.packet->passes.push_back(std::move(next));
  ++g_state.pass;
  // A part of the target: a clear draw over the clipped rectangle.
  const bool write_color = clear_color && !full_color;
  const bool write_alpha = clear_alpha && !full_color;
  const bool write_depth = clear_depth && !full;
  if (cw > 0 && ch > 0 && (write_color || (!clear_color && clear_alpha) || write_depth)) {
    ClearPipelineConfig config;
    config.value = 5;
    config.write_color = write_color;
    config.write_alpha = write_alpha;
    config.write_depth = write_depth;
    ClearRecord record{};
    record.pipeline = request_pass_clear_pipeline(config);
    for (int i = 0; i < 4; ++i) record.color[i] = color[i];
    record.depth = depth;
    record.x = static_cast<int32_t>(x0);
    record.y = static_cast<int32_t>(y0);
    record.width = static_cast<int32_t>(cw);
    record.height = static_cast<int32_t>(ch);
    uint8_t bytes[kClearRecordSize] = {};
    std::memcpy(bytes, &record, sizeof record);
    push_clear_draw(bytes);
  }
  // The new pass starts without the GX viewport and scissor: they are recorded again.
  recording::record_viewport_and_scissor();
}

} // namespace easel::gfx
