// The enhanced renderer's GPU side: its render targets, the effects shader module with its layouts and
// pipelines, the one lock that guards their creation, and the encoders of its passes (render worker).
#pragma once

#include "easel/device/wgpu_ref.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/frame/recording.h"

#include <functional>
#include <mutex>
#include <string>

namespace easel::gfx::enhanced {

/// A render target of the renderer, (re)created by ensure_target.
struct EffectTarget {
  webgpu::Texture texture;
  webgpu::TextureView view;
  uint32_t width = 0, height = 0;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  WGPUTextureUsage usage = WGPUTextureUsage_None;
};

inline constexpr WGPUTextureUsage kBind = WGPUTextureUsage_TextureBinding;
inline constexpr WGPUTextureUsage kRender = WGPUTextureUsage_RenderAttachment;
inline constexpr WGPUTextureUsage kCopy = WGPUTextureUsage_CopySrc;

/// Every GPU object of the renderer (process lifetime; released when the graphics layer shuts down).
struct EffectObjects {
  // Targets.
  EffectTarget dummy, dummy_depth;
  EffectTarget shadow_depth, prepass_normals, prepass_placeholder;
  EffectTarget depth_r[2]; ///< current and previous light-shadow depth copies
  uint32_t depth_r_current = 0;
  EffectTarget mask[4]; ///< lights 0-3, 4-7, 8-11, 12-15
  EffectTarget tile_flags, atlas;
  EffectTarget ao_mask, ao_raw, ao_denoised;
  EffectTarget glow, glow_scene_depth, glow_depth, scene_depth;
  EffectTarget bloom[6];
  EffectTarget post_ao, post_ao_blur;
  EffectTarget beam, beam_blur, volumetric;
  bool last_prepass_normals = false;

  // Module, layouts, samplers, pipelines.
  webgpu::ShaderModule module;
  webgpu::BindGroupLayout fx_layout, shadow_layout, tile_layout;
  webgpu::PipelineLayout fx_pipeline_layout, shadow_pipeline_layout, tile_pipeline_layout;
  webgpu::Sampler linear, compare, point;
  webgpu::RenderPipeline bright, down, up, vol, ao, aoblur, beam_pass, beamblur;
  webgpu::RenderPipeline xlshadow, aomask, aodenoise, aodenoise2, aoblur4;
  webgpu::RenderPipeline dirty, xlcube, glowdepth, composite;
  WGPUTextureFormat composite_format = WGPUTextureFormat_Undefined;
  uint32_t composite_samples = 0;
  bool attempted = false, failed = false;
};

EffectObjects& effects();
/// Guards every creation of a target, pipeline, layout or sampler (recursive: the effect build creates
/// the dummy targets).
std::recursive_mutex& creation_lock();

/// The effects WGSL (the passes, then the beam functions GX shaders share).
const std::string& effects_wgsl();
/// Builds the module, layouts, sampler, dummies and the eight basic pipelines once; the answer stands.
bool create_effect_pipelines();
/// Makes the target match; true when it was (re)created (its contents are lost). 0 counts as 1; a side
/// beyond the device's limit is clamped to it.
bool ensure_target(EffectTarget& target, uint32_t width, uint32_t height, WGPUTextureFormat format,
                   WGPUTextureUsage usage, const char* label);
webgpu::RenderPipeline build_effect_pipeline(const char* entry, WGPUTextureFormat format, uint32_t samples,
                                             const WGPUBlendState* blend, WGPUColorWriteMask mask);
/// A bind group of the "Enhanced FX" layout; absent textures are the dummies.
webgpu::BindGroup make_fx_bind_group(uint32_t fx_offset, WGPUTextureView t0, WGPUTextureView t1, WGPUTextureView t2,
                                     WGPUTextureView tdepth);
/// One pass drawing the full-screen triangle into `target` (loaded, or cleared to `clear`).
void fullscreen_pass(WGPUCommandEncoder encoder, const char* label, WGPUTextureView target,
                     WGPURenderPipeline pipeline, WGPUBindGroup group, bool load,
                     const WGPUPassTimestampWrites* timestamps, WGPUColor clear = {0, 0, 0, 0});
void ensure_mask_pipelines(bool ao);
bool ensure_tile_flag_pipeline();
bool ensure_shadow_map_pipeline();
void ensure_glow_depth_pipeline();
/// The scene-end composite for `format` and `samples`, built if needed; null without a format.
webgpu::RenderPipeline ensure_composite_pipeline(WGPUTextureFormat format, uint32_t samples);
/// Releases every GPU object (the device goes away); the next use builds them again.
void release_gpu_objects();
/// The view of a target, or null when it was never created.
inline WGPUTextureView view_of(const EffectTarget& t) { return t.view.get(); }

// [SECTION] Encoders (render worker)

void encode_shadows(WGPUCommandEncoder encoder, const ShadowWork& work);
/// The ambient-occlusion passes of a light-shadow flush, after its depth copy.
void encode_mask_ao(WGPUCommandEncoder encoder, const ShadowWork& work, WGPUTextureView normals,
                    WGPUTextureView tile_flags, bool incremental);
void encode_glow(WGPUCommandEncoder encoder, const ScenePassTargets& targets, const GlowWork& work);
void encode_scene_end(WGPUCommandEncoder encoder, const ScenePassTargets& targets, const SceneEndWork& work);
/// The post-process ambient occlusion of the scene end; the view of its result.
WGPUTextureView encode_post_ao(WGPUCommandEncoder encoder, const ScenePassTargets& targets, const SceneEndWork& work);
/// The beam of the scene end; the view of its result, or null.
WGPUTextureView encode_beam(WGPUCommandEncoder encoder, const ScenePassTargets& targets, const SceneEndWork& work);
/// The volumetric beam's target for a scene and its divisor (2 or 4).
std::pair<uint32_t, uint32_t> volumetric_size(uint32_t width, uint32_t height, uint32_t divisor);
/// Replays recorded draws with their pass viewport and scissor scaled by `scale` into a target of `size`.
void replay_draws(WGPURenderPassEncoder pass, const std::vector<CustomDraw>& draws, size_t first, float sx, float sy,
                  uint32_t width, uint32_t height, int normal_filter);
/// Copies a target into a plane of the shadow-mask buffer.
void copy_to_mask_plane(WGPUCommandEncoder encoder, const EffectTarget& from, const ShadowWork& work, uint32_t plane);

// [SECTION] Prewarm and GPU timing

struct PrewarmRecord {
  EnhancedParams params;
  uint32_t width = 0, height = 0;
  WGPUTextureFormat color_format = WGPUTextureFormat_Undefined;
  uint32_t sample_count = 1;
  std::function<void()> done;
};
/// Builds the effect pipelines and, before the first enhanced frame, the targets the parameters need.
void prewarm_body(const PrewarmRecord& record);

/// What a flush's encoding decided for its three timed passes, so that each can be encoded again alone.
struct ShadowPassPlan {
  size_t first = 0;       ///< pre-pass: draws already in the kept depth
  bool normals = false;   ///< pre-pass: the normal target is written
  bool cube = false;      ///< shadow-map atlas and its mask (else the ray-marched mask)
  size_t atlas_first = 0; ///< atlas: casters already in it
  WGPUTextureView tile_view = nullptr;
};
/// Pass k of a flush (0 the depth pre-pass, 1 the shadow-map atlas, 2 the mask) into `encoder`.
void encode_shadow_pass(WGPUCommandEncoder encoder, const ShadowWork& work, const ShadowPassPlan& plan, uint32_t k);

/// Light-shadow timing: a slot is picked per flush; pass k (0 pre-pass, 1 atlas, 2 mask) gets its writes.
bool shadow_timing_enabled();
void pick_shadow_timing_slot();
const WGPUPassTimestampWrites* shadow_pass_timestamps(uint32_t pass, const char* label);
void finish_shadow_timing(WGPUCommandEncoder encoder);
/// With wall-time timing: keeps a flush's work so that its passes are timed again after the frame's submit.
void keep_for_wall_timing(const ShadowWork& work, const ShadowPassPlan& plan);
/// Flashlight timing of a frame's beam passes: writes for the scattering pass (0), the last blur (1) or the
/// volumetric pass (2).
bool flashlight_timing_enabled();
const WGPUPassTimestampWrites* flashlight_timestamps(uint32_t which);
void finish_flashlight_timing(WGPUCommandEncoder encoder);
void release_timing();

} // namespace easel::gfx::enhanced
