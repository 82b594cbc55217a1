// Dawn on the Vulkan software driver: draws a triangle offscreen and reads the pixels back.
#include "dawn_gpu.h"

using namespace deps_test;

namespace {

// The test pushes one red triangle through the whole WebGPU path: shader module, pipeline, render
// pass, submit and readback. The vertex positions sit in the shader itself, indexed by vertex
// number, so no vertex buffer or bind group is needed. The target is cleared to blue, which lets a
// few sampled pixels tell drawn from undrawn areas.
constexpr char kTriangle[] = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  var p = array<vec2f, 3>(vec2f(-0.5, -0.5), vec2f(0.5, -0.5), vec2f(0.0, 0.5));
  return vec4f(p[i], 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return vec4f(1.0, 0.0, 0.0, 1.0); }
)";

} // namespace

TEST(DawnSmoke, TriangleReadsBack) {
  Gpu gpu;
  ASSERT_NO_FATAL_FAILURE(gpu.open());
  constexpr uint32_t kSize = 64;
  WGPUTexture tex = make_target(gpu, kSize, kSize);
  WGPUTextureView view = wgpuTextureCreateView(tex, nullptr);

  WGPUShaderSourceWGSL wgsl{};
  // The chained struct is recognised by this tag; the descriptor itself has no field for the
  // source.
  wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
  wgsl.code = sv(kTriangle);
  WGPUShaderModuleDescriptor sdesc{};
  sdesc.nextInChain = &wgsl.chain;
  WGPUShaderModule module = wgpuDeviceCreateShaderModule(gpu.device, &sdesc);

  WGPUColorTargetState target{};
  // Has to equal the format make_target gives the texture, or the pipeline cannot be used in this
  // pass.
  target.format = WGPUTextureFormat_RGBA8Unorm;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState frag{};
  frag.module = module;
  frag.entryPoint = sv("fs");
  frag.targetCount = 1;
  frag.targets = &target;
  WGPURenderPipelineDescriptor pdesc{};
  pdesc.vertex.module = module;
  pdesc.vertex.entryPoint = sv("vs");
  pdesc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  pdesc.multisample.count = 1;
  // The zero-initialised descriptor would leave a mask of 0, which discards every sample.
  pdesc.multisample.mask = 0xFFFFFFFF;
  pdesc.fragment = &frag;
  WGPURenderPipeline pipeline = wgpuDeviceCreateRenderPipeline(gpu.device, &pdesc);

  WGPUCommandEncoder enc = wgpuDeviceCreateCommandEncoder(gpu.device, nullptr);
  WGPURenderPassColorAttachment color{};
  color.view = view;
  // A 2D view needs this explicit marker; the zero from initialisation would mean slice 0.
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = {0.0, 0.0, 1.0, 1.0};
  WGPURenderPassDescriptor rp{};
  rp.colorAttachmentCount = 1;
  rp.colorAttachments = &color;
  WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(enc, &rp);
  wgpuRenderPassEncoderSetPipeline(pass, pipeline);
  wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
  wgpuRenderPassEncoderEnd(pass);
  wgpuRenderPassEncoderRelease(pass);
  WGPUCommandBuffer cmd = wgpuCommandEncoderFinish(enc, nullptr);
  wgpuQueueSubmit(gpu.queue, 1, &cmd);

  std::vector<uint8_t> px = read_pixels(gpu, tex, kSize, kSize);
  ASSERT_EQ(px.size(), kSize * kSize * 4u);
  // Pixel (32, 32) lies near clip position (0.02, -0.02), well inside the triangle.
  EXPECT_EQ(rgba_at(px, kSize, kSize / 2, kSize / 2), 0xFF0000FFu) << "triangle centre";
  EXPECT_EQ(rgba_at(px, kSize, 1, 1), 0x0000FFFFu) << "cleared corner";
  // Clip space has y pointing up and pixel rows run down, so the apex at y = 0.5 falls at row 16
  // and the base at row 48. Row 1 is above both.
  EXPECT_EQ(rgba_at(px, kSize, kSize - 2, 1), 0x0000FFFFu) << "cleared corner beside the apex";
  // The streamed part is evaluated only on failure, when the list has a front element.
  EXPECT_TRUE(gpu.errors.empty()) << gpu.errors.front();

  wgpuCommandBufferRelease(cmd);
  wgpuCommandEncoderRelease(enc);
  wgpuRenderPipelineRelease(pipeline);
  wgpuShaderModuleRelease(module);
  wgpuTextureViewRelease(view);
  wgpuTextureRelease(tex);
}
