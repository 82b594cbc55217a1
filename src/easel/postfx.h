// What the present job uses of the post-process chain.
#pragma once

#include "easel/gpu.h"

namespace easel::postfx {

/// Runs the chain on the finished frame into its own output; false when it did not run (the plain
/// present resample is used then). Render worker.
bool apply(WGPUCommandEncoder encoder, const webgpu::Viewport& rect);
/// Draws the chain's output into the present pass.
void draw_output(WGPURenderPassEncoder pass);
void shutdown();

} // namespace easel::postfx
