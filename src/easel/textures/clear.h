// EFB clears drawn as one full-screen triangle: the pipeline of a clear configuration and a target layout,
// and the clear draw recorded into a pass.
#pragma once

#include "easel/device/wgpu_ref.h"
#include "easel/frame/frame_core.h"

#include <cstdint>
#include <string>

namespace easel::gfx::clear {

/// Hashed and stored as raw bytes: every byte is defined.
struct PipelineConfig {
  uint32_t version = 5;
  uint8_t color = 0; ///< red, green and blue are cleared
  uint8_t alpha = 0;
  uint8_t depth = 0; ///< depth and the normal targets are cleared
  uint8_t pad = 0;
};
static_assert(sizeof(PipelineConfig) == 8);

/// The clear draw's payload.
struct DrawCommand {
  uint64_t pipeline;
  double color[4]; ///< the blend constant
  float depth;     ///< both ends of the viewport's depth range
  uint32_t x, y, width, height;
};

/// The WGSL of a configuration on a layout.
std::string shader_text(const PipelineConfig& config, const RenderTargetLayout& layout);
/// "EFB Clear Pipeline (color {}, alpha {}, depth {})".
std::string pipeline_label(const PipelineConfig& config);
/// The colour write mask of target `index`.
WGPUColorWriteMask write_mask(const PipelineConfig& config, const RenderTargetLayout& layout, uint32_t index);
webgpu::RenderPipeline create_clear_pipeline(const PipelineConfig& config, const RenderTargetLayout& layout);

/// Records the clear: nothing when its pipeline is not built.
void draw(const DrawCommand& command, WGPURenderPassEncoder pass, uint32_t width, uint32_t height);

} // namespace easel::gfx::clear
