// Small WebGPU helpers shared by the EFB-copy passes.
#include "easel/textures/gpu_helpers.h"

#include "easel/gpu.h"

#include <cstring>

namespace easel::gfx {

webgpu::ShaderModule make_wgsl_module(const char* label, std::string_view text) {
  WGPUShaderSourceWGSL wgsl{};
  wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
  wgsl.code = {text.data(), text.size()};
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &wgsl.chain;
  md.label = webgpu::sv(label);
  return webgpu::ShaderModule(wgpuDeviceCreateShaderModule(webgpu::g_device.get(), &md));
}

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
  bd.size = (size + 3) & ~uint64_t{3};
  bd.usage = usage;
  bd.mappedAtCreation = true;
  webgpu::Buffer buffer(wgpuDeviceCreateBuffer(webgpu::g_device.get(), &bd));
  if (!buffer) return buffer;
  if (void* p = wgpuBufferGetMappedRange(buffer.get(), 0, bd.size)) {
    std::memset(p, 0, bd.size);
    if (size != 0) std::memcpy(p, data, size);
  }
  wgpuBufferUnmap(buffer.get());
  return buffer;
}

webgpu::RenderPipeline make_fullscreen_pipeline(const FullscreenPipelineDesc& d) {
  WGPUDevice device = webgpu::g_device.get();
  WGPUBindGroupLayout layouts[1] = {d.layout};
  WGPUPipelineLayoutDescriptor pld{};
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
