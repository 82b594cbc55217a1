// The frame core's texture and EFB-copy services: start and stop of the texture passes, the pass
// executor's EFB copy, depth snapshot, depth peek and 6-bit blend steps, clear draws and readbacks.
#include "easel/device/gpu.h"
#include "easel/device/gpu_prof.h"
#include "easel/frame/frame_services.h"
#include "easel/frame/recording.h"
#include "easel/log.h"
#include "easel/pipeline_cache/pipelines.h"
#include "easel/replacement/replacement.h"
#include "easel/textures/clear.h"
#include "easel/textures/depth_peek.h"
#include "easel/textures/efb_blend6.h"
#include "easel/textures/efb_ram.h"
#include "easel/textures/tex_copy_conv.h"
#include "easel/textures/tex_palette_conv.h"
#include "easel/textures/texture_ref.h"
#include "easel/textures/texture_resolve.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace easel::gfx {
namespace {

// Connects the frame core to the texture passes. Many methods hand their arguments straight to one
// pass, while encode_efb_copy decides for itself: it fills a CopyRequest from the render pass and
// picks a conversion, a blit or the plain copy in copy_pixels. initialize_texture_passes and
// shutdown_texture_passes bracket the life of the passes. Depth copies, snapshots and peeks all
// read the render pass's depth_copy_view.
constexpr LogModule Log{"easel::gfx"};

// Runs the draws recorded with clear_executor, so data must hold a clear::DrawCommand. It is
// copied out with memcpy because raw command bytes need not be aligned for the type.
void execute_clear(const void* data, WGPURenderPassEncoder encoder, const RenderPass& pass) {
  clear::DrawCommand c;
  std::memcpy(&c, data, sizeof c);
  const WGPUExtent3D size = pass.color_count > 0 ? pass.color[0].size : WGPUExtent3D{0, 1, 1};
  clear::draw(c, encoder, size.width, size.height);
}

// A plain copy of the EFB pixels: same format, same size.
void copy_pixels(WGPUCommandEncoder encoder, const RenderPass& pass) {
  const TextureRef& dst = *pass.copy_destination;
  if (!pass.color_texture) return;
  const uint32_t sw = wgpuTextureGetWidth(pass.color_texture.get());
  const uint32_t sh = wgpuTextureGetHeight(pass.color_texture.get());
  // Clamped first, so that sw - x further down cannot wrap below zero.
  const uint32_t x = static_cast<uint32_t>(std::clamp(pass.copy_rect[0], 0, static_cast<int32_t>(sw)));
  const uint32_t y = static_cast<uint32_t>(std::clamp(pass.copy_rect[1], 0, static_cast<int32_t>(sh)));
  // The smallest of the rectangle, what is left of the source and the destination: a rectangle 100
  // wide at x 600 in a source 640 wide copies 40 columns.
  const uint32_t w = std::min({static_cast<uint32_t>(std::max(pass.copy_rect[2], 0)), sw - x, dst.size.width});
  const uint32_t h = std::min({static_cast<uint32_t>(std::max(pass.copy_rect[3], 0)), sh - y, dst.size.height});
  // Returning before begin_zone keeps the profiler zones paired.
  if (w == 0 || h == 0) return;
  const webgpu::gpu_prof::Zone zone = webgpu::gpu_prof::begin_zone(encoder, "EFB copy");
  const WGPUTexelCopyTextureInfo src{pass.color_texture.get(), 0, {x, y, 0}, WGPUTextureAspect_All};
  const WGPUTexelCopyTextureInfo to{dst.texture.get(), 0, {0, 0, 0}, WGPUTextureAspect_All};
  const WGPUExtent3D extent{w, h, 1};
  wgpuCommandEncoderCopyTextureToTexture(encoder, &src, &to, &extent);
  webgpu::gpu_prof::end_zone(zone);
}

std::atomic<bool> g_depth_without_pipeline_logged{false};

} // namespace

DrawExecutor FrameServices::clear_executor() { return execute_clear; }
// The gfx:: prefix is needed here and in the methods like it: the bare name would find the member
// itself, which would then call itself without end.
void FrameServices::clear_texture_copies() { gfx::clear_texture_copies(); }
void FrameServices::texture_cache_end_frame() { gfx::texture_cache_end_frame(); }

void FrameServices::initialize_texture_passes() {
  depth_peek::initialize();
  tex_copy_conv::initialize();
  tex_palette_conv::initialize();
  efb_ram::initialize();
  efb_ram::install_texture_services();
  texture::install_services();
  efb_blend6::initialize();
}

void FrameServices::shutdown_texture_passes() {
  depth_peek::shutdown();
  tex_copy_conv::shutdown();
  tex_palette_conv::shutdown();
  efb_ram::shutdown();
  efb_blend6::shutdown();
}

void FrameServices::encode_palette_conversion(WGPUCommandEncoder encoder, const PaletteConversion& conversion) {
  tex_palette_conv::encode(encoder, conversion);
}

bool FrameServices::depth_snapshot_supported() { return tex_copy_conv::depth_snapshot_supported(); }

void FrameServices::encode_blend6_resolve(WGPUCommandEncoder encoder, detail::FramePacket& packet,
                                          const RenderPass& pass) {
  efb_blend6::resolve(encoder, packet, pass);
}

void FrameServices::resolve_blend6_pending(WGPUCommandEncoder encoder, detail::FramePacket& packet,
                                           const RenderPass* next) {
  efb_blend6::resolve_pending(encoder, packet, next);
}

void FrameServices::flush_blend6(WGPUCommandEncoder encoder, detail::FramePacket& packet) {
  efb_blend6::flush(encoder, packet);
}

void FrameServices::encode_depth_peek(WGPUCommandEncoder encoder, const RenderPass& pass) {
  // The size comes from the first colour target; a pass without one sends a width and height of 0.
  const WGPUExtent3D size = pass.color_count > 0 ? pass.color[0].size : WGPUExtent3D{0, 0, 1};
  depth_peek::encode(encoder, pass.depth_copy_view.get(), size.width, size.height, pass.sample_count);
}

void FrameServices::map_depth_peek_readback() { depth_peek::map_readback(); }
// Only moves mapped bytes to the completed queue; guest memory is written later, by
// efb_ram::apply_late_readbacks.
void FrameServices::process_efb_readbacks() { efb_ram::process_readbacks(); }

// Tries the ways of copying in order: a conversion pipeline for the format, then a blit, then a
// plain pixel copy. Without a destination nothing is recorded.
void FrameServices::encode_efb_copy(WGPUCommandEncoder encoder, detail::FramePacket&, const RenderPass& pass) {
  if (!pass.copy_destination) return;
  const bool depth = is_depth_copy_format(pass.copy_format);
  tex_copy_conv::CopyRequest r;
  r.format = pass.copy_format;
  r.pixel_format = pass.copy_pixel_format;
  r.source = depth ? pass.depth_copy_view.get() : pass.color_copy_view.get();
  // copy_uniforms packs two values: 0x0000004000000100 gives offset 0x100 and size 0x40.
  r.uniform_offset = static_cast<uint32_t>(pass.copy_uniforms);
  r.uniform_size = static_cast<uint32_t>(pass.copy_uniforms >> 32);
  r.destination = pass.copy_destination;
  const TextureRef& dst = *pass.copy_destination;
  // A 320x240 rectangle into a 640x480 texture counts as scaled and asks for linear filtering.
  // Negative sizes count as 0.
  const bool scaled = dst.size.width != static_cast<uint32_t>(std::max(pass.copy_rect[2], 0)) ||
                      dst.size.height != static_cast<uint32_t>(std::max(pass.copy_rect[3], 0));
  r.linear = scaled;
  // Colour copies read a view taken as single-sampled; a depth view keeps the sample count of its
  // pass.
  r.sample_count = depth ? pass.sample_count : 1;
  if (tex_copy_conv::has_pipeline(r.format)) {
    tex_copy_conv::encode_copy(encoder, r);
    return;
  }
  // A depth copy without a conversion has no colour to copy: the copy texture keeps its contents.
  if (depth) {
    // exchange returns the old value, so only the first such copy logs.
    if (!g_depth_without_pipeline_logged.exchange(true)) {
      Log.report(EASEL_LOG_WARNING, "EFB depth copy in {} has no conversion on this device; not copied",
                 GXTexFmtName{r.format});
    }
    return;
  }
  // A WebGPU texture copy can neither scale nor convert between formats, so those cases are drawn
  // instead. copy_pixels is reached only when size and format both match.
  if (scaled || r.pixel_format != 1 || pass.color[0].format != dst.format || pass.copy_needs_filtering) {
    tex_copy_conv::encode_blit(encoder, r);
    return;
  }
  copy_pixels(encoder, pass);
}

void FrameServices::encode_depth_snapshot(WGPUCommandEncoder encoder, const RenderPass& pass) {
  tex_copy_conv::encode_depth_snapshot(encoder, pass.depth_copy_view.get(), pass.sample_count,
                                       pass.depth_snapshot.get());
}

uint64_t FrameServices::request_clear_pipeline(const ClearPipelineConfig& config, const RenderTargetLayout& layout) {
  return gfx::request_clear_pipeline(config, layout);
}

} // namespace easel::gfx
