// Small WebGPU helpers shared by the EFB-copy passes.
#include "easel/textures/gpu_helpers.h"

#include "easel/device/gpu.h"

#include <cstring>

namespace easel::gfx {

// Wraps the WebGPU calls that the EFB-copy passes repeat: building shader modules, buffers,
// layouts and pipelines, and recording a full-screen draw. Objects are created on the global
// webgpu::g_device, which has to exist first, and come back as owning handles. The descriptors are
// only read during each call, so locals are enough. Pipelines from make_fullscreen_pipeline fit
// draw_fullscreen_pass, with the bind group at index 0 on both sides.
webgpu::ShaderModule make_wgsl_module(const char* label, std::string_view text) {
  WGPUShaderSourceWGSL wgsl{};
  wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
  wgsl.code = {text.data(), text.size()};
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &wgsl.chain;
  md.label = webgpu::sv(label);
  return webgpu::ShaderModule(wgpuDeviceCreateShaderModule(webgpu::g_device.get(), &md));
}

// The size is used as given, so a caller that copies or maps whole words rounds it up first, as
// make_readback does with align4. WebGPU clears new buffers to zero.
webgpu::Buffer make_gpu_buffer(const char* label, uint64_t size, WGPUBufferUsage usage) {
  WGPUBufferDescriptor bd{};
  bd.label = webgpu::sv(label);
  bd.size = size;
  bd.usage = usage;
  return webgpu::Buffer(wgpuDeviceCreateBuffer(webgpu::g_device.get(), &bd));
}

webgpu::Buffer make_filled_buffer(const char* label, const void* data, uint64_t size, WGPUBufferUsage usage) {
  WGPUBufferDescriptor bd{};
  bd.label = webgpu::sv(label);
  // A buffer mapped at creation must have a size that is a multiple of 4: 30 becomes 32, and 32
  // stays.
  bd.size = (size + 3) & ~uint64_t{3};
  bd.usage = usage;
  // Mapping at creation fills the buffer without a queue write, so usage does not need CopyDst.
  bd.mappedAtCreation = true;
  webgpu::Buffer buffer(wgpuDeviceCreateBuffer(webgpu::g_device.get(), &bd));
  if (!buffer) return buffer;
  if (void* p = wgpuBufferGetMappedRange(buffer.get(), 0, bd.size)) {
    std::memset(p, 0, bd.size);
    if (size != 0) std::memcpy(p, data, size);
  }
  // WebGPU refuses to submit work that uses a buffer which is still mapped.
  wgpuBufferUnmap(buffer.get());
  return buffer;
}

webgpu::RenderPipeline make_fullscreen_pipeline(const FullscreenPipelineDesc& d) {
  WGPUDevice device = webgpu::g_device.get();
  WGPUBindGroupLayout layouts[1] = {d.layout};
  WGPUPipelineLayoutDescriptor pld{};
  // With no layout the count is 0, and the null array element is not read.
  pld.bindGroupLayoutCount = d.layout != nullptr ? 1 : 0;
  pld.bindGroupLayouts = layouts;
  const webgpu::PipelineLayout pipeline_layout(wgpuDeviceCreatePipelineLayout(device, &pld));
  WGPUColorTargetState target{};
  target.format = d.format;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fs{};
  fs.module = d.module;
  fs.entryPoint = webgpu::sv("fs_main");
  fs.targetCount = 1;
  fs.targets = &target;
  WGPURenderPipelineDescriptor pd{};
  pd.label = webgpu::sv(d.label);
  pd.layout = pipeline_layout.get();
  pd.vertex.module = d.module;
  // No vertex buffers are declared, so vs_main has to make its three positions from the vertex
  // index.
  pd.vertex.entryPoint = webgpu::sv("vs_main");
  pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  pd.primitive.cullMode = WGPUCullMode_None;
  pd.primitive.frontFace = WGPUFrontFace_CCW;
  pd.multisample.count = d.samples;
  pd.multisample.mask = 0xFFFFFFFF;
  pd.fragment = &fs;
  webgpu::CreateTimer timer(d.timer_label);
  webgpu::RenderPipeline pipeline(wgpuDeviceCreateRenderPipeline(device, &pd));
  timer.finish();
  return pipeline;
}

void draw_fullscreen_pass(WGPUCommandEncoder encoder, const FullscreenPass& p) {
  WGPURenderPassColorAttachment color{};
  color.view = p.target;
  color.resolveTarget = p.resolve_target;
  // A zero here would name slice 0, which is valid only for 3D views; a 2D target needs the
  // undefined value.
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = p.load;
  color.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDescriptor rp{};
  rp.label = webgpu::sv(p.label);
  rp.colorAttachmentCount = 1;
  rp.colorAttachments = &color;
  rp.timestampWrites = p.timestamps;
  const webgpu::RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(encoder, &rp));
  wgpuRenderPassEncoderSetPipeline(pass.get(), p.pipeline);
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, p.group, 0, nullptr);
  wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
  // Ended explicitly, as the encoder can neither record other commands nor finish while a pass is
  // open.
  wgpuRenderPassEncoderEnd(pass.get());
}

webgpu::BindGroupLayout make_bind_group_layout(const char* label, const WGPUBindGroupLayoutEntry* entries,
                                               size_t count) {
  WGPUBindGroupLayoutDescriptor bd{};
  bd.label = webgpu::sv(label);
  bd.entryCount = count;
  bd.entries = entries;
  return webgpu::BindGroupLayout(wgpuDeviceCreateBindGroupLayout(webgpu::g_device.get(), &bd));
}

// Fixed slots for compute shaders: texture 0, writable storage buffer 1, uniform buffer 2. The
// encode shader of efb_ram declares the same three, so a change here has to be made there too.
webgpu::BindGroupLayout make_compute_layout(const char* label, WGPUTextureSampleType sample_type, bool multisampled) {
  WGPUBindGroupLayoutEntry e[3]{};
  e[0].binding = 0;
  e[0].visibility = WGPUShaderStage_Compute;
  e[0].texture.sampleType = sample_type;
  e[0].texture.viewDimension = WGPUTextureViewDimension_2D;
  e[0].texture.multisampled = multisampled;
  e[1].binding = 1;
  e[1].visibility = WGPUShaderStage_Compute;
  e[1].buffer.type = WGPUBufferBindingType_Storage;
  e[2].binding = 2;
  e[2].visibility = WGPUShaderStage_Compute;
  e[2].buffer.type = WGPUBufferBindingType_Uniform;
  return make_bind_group_layout(label, e, 3);
}

// The module needs a compute entry point named cs_main, and its bindings must agree with layout,
// the only bind group.
webgpu::ComputePipeline make_compute_pipeline(const char* label, WGPUShaderModule module, WGPUBindGroupLayout layout,
                                              const char* timer_label) {
  WGPUDevice device = webgpu::g_device.get();
  WGPUBindGroupLayout layouts[1] = {layout};
  WGPUPipelineLayoutDescriptor pld{};
  pld.bindGroupLayoutCount = 1;
  pld.bindGroupLayouts = layouts;
  const webgpu::PipelineLayout pipeline_layout(wgpuDeviceCreatePipelineLayout(device, &pld));
  WGPUComputePipelineDescriptor cd{};
  cd.label = webgpu::sv(label);
  cd.layout = pipeline_layout.get();
  cd.compute.module = module;
  cd.compute.entryPoint = webgpu::sv("cs_main");
  webgpu::CreateTimer timer(timer_label);
  webgpu::ComputePipeline pipeline(wgpuDeviceCreateComputePipeline(device, &cd));
  timer.finish();
  return pipeline;
}

// An unknown value gives an empty string rather than null, so the result can be formatted
// directly.
const char* map_status_name(WGPUMapAsyncStatus status) {
  switch (static_cast<uint32_t>(status)) {
  case 1: return "Success";
  case 2: return "CallbackCancelled";
  case 3: return "Error";
  case 4: return "Aborted";
  default: return "";
  }
}

} // namespace easel::gfx
