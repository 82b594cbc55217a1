// Building a draw's pipeline configuration from the GX state, and putting configurations into the
// canonical form that is hashed, cached and compiled.
#pragma once

#include "easel/gx/pipeline_config.h"

#include <atomic>
#include <cstdint>

namespace easel::gx {

/// 0 after every build, or 1 + 2 x dither when the draw needs the deferred 6-bit blend resolve.
extern uint8_t g_blend6Draw;
/// (numTexGens mod 4, texture coordinate) pairs already reported as read beyond numTexGens.
extern std::atomic<uint32_t> g_texgenBeyondLogged;

/// Writes every byte of `out` from the live GX state for a draw of `primitive` (GX primitive code without
/// format bits) in vertex format `format` (0-7). The result always passes validate_gx_config, except for a
/// draw without a position (which draw submission skips): state values the console's tables do not know
/// are replaced by defined ones, with a warning.
void populate_pipeline_config(PipelineConfig& out, uint8_t primitive, uint32_t format);

/// Builds the configuration of a draw as draw submission does. False, with a rate-limited warning, when
/// the result is one the shader generator cannot translate: the draw is then skipped, so the generator
/// never sees such a configuration.
bool build_draw_config(PipelineConfig& out, uint8_t primitive, uint32_t format);

/// Puts `config` into canonical form in place (idempotent): generators and channels the shader does not
/// read are reset, the destination alpha is 0, 255 or -1.
void normalize_pipeline_config(PipelineConfig& config);

/// The logicOpSource mode of a GX logic operation: 1 constant white, 2 inverted source, 0 otherwise.
uint32_t logic_op_source(uint32_t logic_op);

/// The GX state's depth bias for a draw with the given effective cull mode.
void depth_bias_for(DepthBias& out, uint32_t cull_mode);

} // namespace easel::gx
