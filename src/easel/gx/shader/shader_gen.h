// The GX-to-WGSL shader generator: one WGSL module (vs_main, fs_main) per shader configuration, variant
// and render-target layout, and the WebGPU shader module made from it.
#pragma once

#include "easel/frame/frame_core.h"
#include "easel/gx/pipeline_config.h"

#include <webgpu/webgpu.h>

#include <cstdint>
#include <string>

namespace easel::gfx {

/// Fragment output variants.
inline constexpr uint8_t kGxVariantPlain = 0;
inline constexpr uint8_t kGxVariantOpaqueAlpha = 1; ///< alpha forced to 1.0
inline constexpr uint8_t kGxVariantDualSource = 2;  ///< dual-source blending

/// The per-draw block the generated code reads as `imm` (64 bytes).
struct GxImmediate {
  uint32_t vtx_start;      ///< byte offset of the draw's first vertex in vbuf
  uint32_t current_pnmtx;  ///< bits 0-7 position matrix, 8-15 screen-door fade, 16 smooth EFB quantisation, 17 noise
  uint32_t fog_range_base; ///< word index in abuf of the range-fog table
  uint32_t _pad;           ///< word index in abuf of the enhanced tile records
  uint32_t array_start[12]; ///< byte offsets in abuf of indexed attribute arrays 9-20
};
static_assert(sizeof(GxImmediate) == 64);

/// Kind of a colour target that receives view-space normals.
inline constexpr uint8_t kTargetKindSceneNormals = 1;

/// Where a module reads the Immediate block when the device cannot take 64 bytes of immediates: a
/// uniform binding of group 1 with its own dynamic offset, beside the Uniform block at binding 0.
inline constexpr uint32_t kImmediateUniformBinding = 1;

/// What the generated text depends on besides the configuration: device capabilities and the
/// generator's switches (each read once per process).
struct GxShaderOptions {
  bool immediates = true;      ///< the device takes 64 bytes of immediates; else the uniform binding
  bool clip_distances = false; ///< the device offers clip distances (enhanced tile mode)
  bool dither4x4 = true;       ///< EASEL_DITHER_4X4
  bool pixel_snap = true;      ///< EASEL_PIXEL_SNAP
  bool div2_trunc = true;      ///< EASEL_TEV_DIV2_TRUNC
  bool enh_tevkey = false;     ///< EASEL_ENH_TEVKEY is set (any value)
};

/// The options of this process: the device's capabilities and the environment switches.
GxShaderOptions current_gx_shader_options();

/// Index of the last colour target whose role is the normal target, or -1.
int32_t find_normal_target(const RenderTargetLayout& layout);

/// The shader key: XXH3-64 of the 2720 configuration bytes, chained with the normal-target index and the
/// variant byte (and with the Immediate form, when the block is not read as immediates).
uint64_t gx_shader_key(const gx::ShaderConfig& config, const RenderTargetLayout& layout, uint8_t variant);
uint64_t gx_shader_key(const gx::ShaderConfig& config, int32_t normal_target, uint8_t variant,
                       const GxShaderOptions& options);

/// The complete WGSL text; writes the dump file when EASEL_SHADER_DUMP names a folder.
std::string build_wgsl_source(const gx::ShaderConfig& config, uint8_t variant, int32_t normal_target);
std::string build_wgsl_source(const gx::ShaderConfig& config, uint8_t variant, int32_t normal_target,
                              const GxShaderOptions& options);

/// Generates the text and creates the module "GX Shader {key:x}" on the renderer's device; the caller
/// owns the returned reference.
WGPUShaderModule create_gx_shader_module(const gx::ShaderConfig& config, const RenderTargetLayout& layout,
                                         uint8_t variant);

/// The flashlight beam's WGSL functions (enh_beam_cut, enh_beam_profile), shared by GX shaders and the
/// enhanced renderer's effects module.
std::string enhanced_beam_wgsl();

/// Creation-time counters (nanoseconds): 0 WGSL generation, 1 shader-module creation, 2 render pipelines
/// (kept with the pipeline statistics).
void add_creation_time(uint32_t counter, uint64_t ns);
uint64_t creation_time(uint32_t counter);

} // namespace easel::gfx
