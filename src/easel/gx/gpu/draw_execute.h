// GX draw execution on the render worker: a recorded draw becomes render-pass commands, skipping every
// binding the draw-state cache says is already in place.
#pragma once

#include "easel/frame/frame_packet.h"
#include "easel/gx/draw_record.h"

#include <webgpu/webgpu.h>

#include <cstdint>

namespace easel::gfx {

/// What the pass encoder has bound for the GX draws of one draw list.
struct DrawStateCache {
  bool valid = false;
  gx::Immediate immediates{};
  uint32_t uniformOffset = 0xFFFFFFFF;
  uint32_t immediateOffset = 0xFFFFFFFF; ///< the Immediate block's uniform offset (uniform-binding form)
  uint64_t textureKey = 0;
  WGPUBuffer indexBuffer = nullptr;
  uint32_t blendAlpha = 0xFFFFFFFF;

  void reset() { *this = DrawStateCache{}; }
};

/// The sequential executor of the GX fast path.
void execute_gx_draw(const gx::DrawRecord& record, WGPURenderPassEncoder pass, DrawStateCache& cache);
/// The stand-alone executor: binds everything, the draw's own index range. The command callback of GX draws.
void execute_custom_indexed_draw(const void* data, WGPURenderPassEncoder pass, const RenderPass& render_pass);

/// Forgets the pipeline last set on the current pass encoder.
void reset_pipeline_cache_slot();
/// Sets the pipeline unless it is the one last set.
void set_pipeline_cached(WGPURenderPipeline pipeline, WGPURenderPassEncoder pass);
/// Sets a pipeline without a prepass; false when it is not available.
bool set_prepass_pipeline(uint64_t id, WGPURenderPassEncoder pass);

/// Whether GX draws run through execute_gx_draw (EASEL_GX_SEQ unset or not starting with "0").
bool gx_fast_path();
/// Draws skipped because their texture bind group was dropped (a resize) since they were recorded.
uint64_t dropped_bind_group_skips();

namespace detail {
/// Overrides EASEL_GX_SEQ (tests).
void set_gx_fast_path(bool on);
} // namespace detail

/// WebGPU calls made by the executors and the draw loop (benchmark and tests).
uint64_t gx_encoder_calls();

} // namespace easel::gfx
