// The per-draw uniform block of a GX shader, written from the GX state in the layout the generated WGSL
// declares.
#pragma once

#include "easel/gx/shader_usage.h"

#include <cstdint>
#include <vector>

namespace easel::gx {

/// Builds the uniform block of the draw whose shader has `usage` from the live GX state and pushes it
/// into the frame's uniform region. Returns (size << 32) | offset, or 0 when no frame is recorded.
uint64_t build_uniforms(const ShaderUsage& usage);

/// The clip-space scales and offsets (x scale, x offset, y scale, y offset, z scale, z offset; z reversed)
/// that keep a viewport's picture and depths in place when the viewport is clamped to a target of that size
/// and its depth range to 0..1 (identity when nothing is clamped; x and y too when the size is not known).
void viewport_clip_fix(const Viewport& viewport, uint32_t target_width, uint32_t target_height, float fix[6]);

/// The block build_uniforms pushes, written into `out` (cleared first).
void write_uniform_block(std::vector<uint8_t>& out, const ShaderUsage& usage, const GXState& state);

} // namespace easel::gx
