// Small WebGPU helpers shared by the EFB-copy passes: WGSL modules, buffers and full-screen pipelines.
#pragma once

#include "easel/device/wgpu_ref.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace easel::gfx {

/// A WGSL shader module on the device.
webgpu::ShaderModule make_wgsl_module(const char* label, std::string_view text);
/// A buffer of `size` bytes (not mapped at creation).
webgpu::Buffer make_gpu_buffer(const char* label, uint64_t size, WGPUBufferUsage usage);
/// A buffer mapped at creation holding `size` bytes of `data` (rounded up to 4), then unmapped.
webgpu::Buffer make_filled_buffer(const char* label, const void* data, uint64_t size, WGPUBufferUsage usage);

/// One full-screen triangle pipeline: vertex "vs_main", fragment "fs_main", triangle list, no depth, one
/// colour target without blending, all channels written.
struct FullscreenPipelineDesc {
  const char* label;
  WGPUShaderModule module;
  WGPUBindGroupLayout layout;
  WGPUTextureFormat format;
  uint32_t samples = 1;
  const char* timer_label;
};
webgpu::RenderPipeline make_fullscreen_pipeline(const FullscreenPipelineDesc& desc);

/// WGSL of the full-screen triangle: the vertex output (position and uv) and the three corners with their
/// uvs (0..1 over the screen). A shader adds its own vs_main.
inline constexpr const char* kFullscreenTriangleWgsl = R"(
struct VertexOutput {
    @builtin(position) pos: vec4f,
    @location(0) uv: vec2f,
};

var<private> positions: array<vec2f, 3> = array(
    vec2f(-1.0, 1.0),
    vec2f(-1.0, -3.0),
    vec2f(3.0, 1.0),
);

var<private> uvs: array<vec2f, 3> = array(
    vec2f(0.0, 0.0),
    vec2f(0.0, 2.0),
    vec2f(2.0, 0.0),
);
)";

/// A render pass on one colour view that draws one full-screen triangle with one bind group.
struct FullscreenPass {
  const char* label;
  WGPUTextureView target;
  WGPUTextureView resolve_target = nullptr;
  WGPULoadOp load = WGPULoadOp_Clear;
  WGPURenderPipeline pipeline = nullptr;
  WGPUBindGroup group = nullptr;
  const WGPUPassTimestampWrites* timestamps = nullptr;
};
void draw_fullscreen_pass(WGPUCommandEncoder encoder, const FullscreenPass& pass);

/// A bind-group layout of `count` entries.
webgpu::BindGroupLayout make_bind_group_layout(const char* label, const WGPUBindGroupLayoutEntry* entries,
                                               size_t count);
/// The layout of a compute pass reading one texture (binding 0) into a storage buffer (1) under a uniform
/// buffer of parameters (2).
webgpu::BindGroupLayout make_compute_layout(const char* label, WGPUTextureSampleType sample_type, bool multisampled);
/// A compute pipeline of entry "cs_main" over one bind-group layout.
webgpu::ComputePipeline make_compute_pipeline(const char* label, WGPUShaderModule module, WGPUBindGroupLayout layout,
                                              const char* timer_label);

/// "Success", "CallbackCancelled", "Error", "Aborted" for map statuses 1 to 4, empty for others.
const char* map_status_name(WGPUMapAsyncStatus status);

} // namespace easel::gfx
