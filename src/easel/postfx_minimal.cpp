// The post-process chain before it exists: frames go through the plain present resample.
#include "easel/postfx.h"

namespace easel::postfx {

bool apply(WGPUCommandEncoder, const webgpu::Viewport&) { return false; }
void draw_output(WGPURenderPassEncoder) {}
void shutdown() {}

} // namespace easel::postfx
