// The GX texture copy executed on the GX FIFO thread: sized for the render resolution, recorded as the end
// of the current pass, its texture registered under the destination address.
#include "easel/textures/efb_copy_texture.h"

#include "easel/frame/frame_core.h"
#include "easel/frame/recording.h"
#include "easel/gx/backend.h"
#include "easel/gx/state.h"
#include "easel/gx/viewport.h"
#include "easel/log.h"
#include "easel/textures/efb_ram.h"
#include "easel/textures/tex_copy_conv.h"
#include "easel/textures/texture_binding.h"
#include "easel/textures/texture_ref.h"

#include <atomic>
#include <cmath>

namespace easel::gx {
namespace {

constexpr LogModule Log{"easel::gfx"};

} // namespace

void scale_copy_size(uint32_t width, uint32_t height, uint32_t& out_width, uint32_t& out_height) {
  out_width = width;
  out_height = height;
  if (std::atomic_ref<uint32_t>(g_gxState.viewportPolicy).load(std::memory_order_relaxed) == kViewportPolicyNone) return;
  const RenderSizes r = backend().render_sizes();
  if (r.logical_width == 0 || r.logical_height == 0 || r.target_width == 0 || r.target_height == 0) return;
  const float sx = static_cast<float>(r.target_width) / static_cast<float>(r.logical_width);
  const float sy = static_cast<float>(r.target_height) / static_cast<float>(r.logical_height);
  const long w = std::lroundf(static_cast<float>(width) * sx);
  const long h = std::lroundf(static_cast<float>(height) * sy);
  out_width = w <= 0 ? 1 : static_cast<uint32_t>(w);
  out_height = h <= 0 ? 1 : static_cast<uint32_t>(h);
}

void copy_efb_to_texture(const void* destination, bool clear) {
  GXState& s = g_gxState;
  // Copies need a pass to end; outside a recorded frame there is nothing to copy.
  if (gfx::current_pass_index() == gfx::kNoPass) {
    Log.report(EASEL_LOG_WARNING, "EFB copy to {} outside a recorded pass: skipped", destination);
    return;
  }
  // The source rectangle at the render resolution.
  const Scissor rect = scale_scissor({static_cast<int32_t>(s.copySource.left), static_cast<int32_t>(s.copySource.top),
                                      static_cast<int32_t>(s.copySource.width),
                                      static_cast<int32_t>(s.copySource.height)});
  // The EFB keeps depth reversed: 0 is far.
  const bool clear_color = clear && s.colorUpdate != 0;
  const bool clear_alpha = clear && s.alphaUpdate != 0 && s.pixelFormat == 1;
  const bool clear_depth = clear && s.depthUpdate != 0;
  const float depth = 1.0f - static_cast<float>(s.clearDepth & 0xFFFFFF) / 16777215.0f;
  // No destination: only the copy's clear is done.
  if (destination == nullptr) {
    if (clear) {
      gfx::push_efb_copy(nullptr, rect.left, rect.top, rect.width, rect.height, clear_color, clear_alpha, clear_depth,
                         s.clearColor, depth, s.copyDestFormat, s.pixelFormat);
    }
    return;
  }
  // The texture is sized for the render resolution too, so the copy keeps its detail.
  uint32_t width = 0, height = 0;
  scale_copy_size(s.copyDestWidth, s.copyDestHeight, width, height);
  // One texture per address, size, format and copy slot, kept from frame to frame; a format the converter makes
  // is written by it, the others are resolved into.
  const gfx::CopyTextureKey key{reinterpret_cast<uint64_t>(destination), width, height, s.copyDestFormat,
                                static_cast<uint8_t>(s.efbCopySlot & 3)};
  gfx::CopyTarget& target = s.copyTargets[key];
  if (!target.texture) {
    target.texture = gfx::tex_copy_conv::has_pipeline(s.copyDestFormat)
                         ? gfx::new_dynamic_texture_2d(width, height, s.copyDestFormat, "Copy Conv Texture")
                         : gfx::new_render_texture(width, height, 6, "Resolved Texture");
    target.copy_count = 0;
    target.last_copy_frame = 0;
  }
  // When the game reads this copy in guest memory, the read-back runs as the operation attached to the copy.
  gfx::set_next_pass_op(
      gfx::efb_ram::on_copy(destination, s.copyDestFormat, s.copyDestWidth, s.copyDestHeight, target.texture));
  gfx::push_efb_copy(target.texture, rect.left, rect.top, rect.width, rect.height, clear_color, clear_alpha,
                     clear_depth, s.clearColor, depth, s.copyDestFormat, s.pixelFormat);
  // Texture lookups at the destination address find this copy from now on.
  ++target.copy_count;
  target.last_copy_frame = gfx::current_frame();
  auto copy = std::make_shared<gfx::CopyTexture>();
  copy->texture = target.texture;
  copy->copy_count = target.copy_count;
  copy->last_copy_frame = target.last_copy_frame;
  s.copyTextures[reinterpret_cast<uint64_t>(destination)] = std::move(copy);
  // Bound textures are resolved again at the next draw.
  gfx::mark_textures_dirty();
}

} // namespace easel::gx
