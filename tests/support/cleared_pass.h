// A render pass that clears one colour target, for GPU tests that draw into a texture.
#pragma once

#include <webgpu/webgpu.h>

namespace tktest {

// Begins a pass on `view` that clears it to `clear` and keeps what is drawn, writing `timestamps` where given;
// the caller ends and releases the encoder.
inline WGPURenderPassEncoder beginClearedPass(WGPUCommandEncoder encoder, WGPUTextureView view,
                                              WGPUColor clear = {0, 0, 0, 0},
                                              const WGPUPassTimestampWrites* timestamps = nullptr) {
    WGPURenderPassColorAttachment color{};
    color.view = view;
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    color.loadOp = WGPULoadOp_Clear;
    color.storeOp = WGPUStoreOp_Store;
    color.clearValue = clear;
    WGPURenderPassDescriptor desc{};
    desc.colorAttachmentCount = 1;
    desc.colorAttachments = &color;
    desc.timestampWrites = timestamps;
    return wgpuCommandEncoderBeginRenderPass(encoder, &desc);
}

} // namespace tktest
