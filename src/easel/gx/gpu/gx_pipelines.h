// GX render pipelines: the shared layouts and empty texture bindings, one configuration's variants with
// cached shader modules and the texture bind group of a draw.
#pragma once

#include "easel/device/wgpu_ref.h"
#include "easel/frame/frame_core.h"
#include "easel/gx/pipeline_config.h"
#include "easel/gx/shader_usage.h"

#include <cstdint>
#include <span>

namespace easel::gx {

/// {variant, colour writes, alpha writes, depth writes}; variant 0 plain, 1 alpha forced to 1.0, 2 dual source.
struct PipelineVariant {
  uint8_t variant;
  uint8_t colorWrites;
  uint8_t alphaWrites;
  uint8_t depthWrites;
};
static_assert(sizeof(PipelineVariant) == 4);

extern webgpu::BindGroupLayout g_textureBindGroupLayout;
extern webgpu::Sampler g_emptySampler;
extern webgpu::Texture g_emptyTexture;
extern webgpu::TextureView g_emptyTextureView;
extern webgpu::BindGroup g_emptyTextureBindGroup;
extern webgpu::PipelineLayout g_pipelineLayout;

void initialize_bind_group_layouts();
void shutdown_bind_group_layouts();

/// The render pipeline of a configuration variant on the GX pipeline layout; consumes `module`'s reference.
WGPURenderPipeline create_render_pipeline(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                                          PipelineVariant variant, std::span<const WGPUVertexBufferLayout> buffers,
                                          WGPUShaderModule module, const char* label);

/// The descriptor parts create_render_pipeline derives (for checks without a device).
struct PipelineStates {
  bool hasDepth;
  WGPUDepthStencilState depth;
  WGPUBlendState blend;
  WGPUColorWriteMask masks[8];
  uint32_t targetCount;
  WGPUPrimitiveState primitive;
};
PipelineStates pipeline_states(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                               PipelineVariant variant, bool core_features, bool dual_source_device);

/// The key of the draw's texture bind group, 0 when its shader samples no texture.
uint64_t bind_textures(const ShaderUsage& usage);

} // namespace easel::gx

namespace easel::gfx {

/// Whether GX draws take their Immediate block as immediates (the device grants 64 bytes); otherwise it
/// is a uniform binding of group 1 with its own dynamic offset. Fixed when the layouts are made.
bool gx_uses_immediates();

/// A configuration's pipelines: the main one, and the alpha-only prepass drawn before it when needed.
struct CompiledPipeline {
  webgpu::RenderPipeline main;
  webgpu::RenderPipeline prepass;
};

/// The id of a configuration's pipeline for a layout (canonical configurations only).
uint64_t gx_pipeline_id(const gx::PipelineConfig& config, const RenderTargetLayout& layout);
/// The variant key a configuration starts from and the variants it needs (for checks without a device):
/// the main key and, when `prepass` is set, the prepass key.
struct VariantPlan {
  gx::PipelineVariant main;
  gx::PipelineVariant prepass;
  bool hasPrepass;
};
VariantPlan plan_gx_variants(const gx::PipelineConfig& config, const RenderTargetLayout& layout, bool dual_source);
CompiledPipeline create_gx_pipeline(const gx::PipelineConfig& config, const RenderTargetLayout& layout);
webgpu::RenderPipeline build_gx_pipeline_variant(const gx::PipelineConfig& config, const RenderTargetLayout& layout,
                                                 uint64_t id, gx::PipelineVariant variant, const char* name);
void clear_gx_shader_modules();
void release_gx_shader_modules();
uint32_t count_gx_shader_modules();

namespace detail {
/// The shader-module cache's keys in insertion order (tests); inserts a module under a key as a miss would.
std::vector<uint64_t> shader_module_keys();
void insert_shader_module(uint64_t key, WGPUShaderModule module);
} // namespace detail

} // namespace easel::gfx
