// Ambient occlusion passes: the horizon-based occlusion of a light-shadow flush at mask resolution with its
// denoise and upsample into plane 4 of the shadow-mask buffer, and the older post-process form at scene end.
#include "easel/enhanced/effects.h"

#include <algorithm>

namespace easel::gfx::enhanced {

void encode_mask_ao(WGPUCommandEncoder encoder, const ShadowWork& work, WGPUTextureView normals,
                    WGPUTextureView tile_flags, bool incremental) {
  EffectObjects& e = effects();
  const uint32_t mw = work.mask_width, mh = work.mask_height;
  // Above 900 rows the occlusion runs at half the mask's resolution (rounded up).
  const uint32_t gw = mh > 900 ? (mw + 1) / 2 : mw, gh = mh > 900 ? (mh + 1) / 2 : mh;
  ensure_target(e.ao_mask, mw, mh, WGPUTextureFormat_RGBA8Unorm, kCopy | kBind | kRender,
                "Enhanced ambient occlusion mask");
  const bool raw_fresh = ensure_target(e.ao_raw, gw, gh, WGPUTextureFormat_RGBA16Float, kBind | kRender,
                                       "Enhanced ambient occlusion raw");
  ensure_mask_pipelines(true);
  const bool denoised_fresh = ensure_target(e.ao_denoised, gw, gh, WGPUTextureFormat_RGBA16Float, kBind | kRender,
                                            "Enhanced ambient occlusion denoised");
  const bool load = incremental && !raw_fresh && !denoised_fresh;
  const WGPUColor open{1, 0, 0, 0};
  const EffectTarget& depth = e.depth_r[e.depth_r_current];
  // An incremental flush redoes only the flagged tiles and keeps the rest of the last result.
  webgpu::BindGroup g1 = make_fx_bind_group(work.fx_offset, normals, tile_flags, nullptr, view_of(depth));
  fullscreen_pass(encoder, "Ambient occlusion mask", view_of(e.ao_raw), e.aomask.get(), g1.get(), load, nullptr, open);
  // Two depth- and normal-aware passes: together a centred 7 x 7 tent.
  webgpu::BindGroup g2 = make_fx_bind_group(work.fx_offset, view_of(e.ao_raw), tile_flags, nullptr, view_of(depth));
  fullscreen_pass(encoder, "Ambient occlusion denoise", view_of(e.ao_denoised), e.aodenoise.get(), g2.get(), load,
                  nullptr, open);
  webgpu::BindGroup g3 = make_fx_bind_group(work.fx_offset, view_of(e.ao_denoised), tile_flags, nullptr, view_of(depth));
  fullscreen_pass(encoder, "Ambient occlusion denoise", view_of(e.ao_raw), e.aodenoise2.get(), g3.get(), load, nullptr,
                  open);
  // A last blur, back up to the mask's resolution.
  webgpu::BindGroup g4 = make_fx_bind_group(work.fx_offset, view_of(e.ao_raw), tile_flags, normals, view_of(depth));
  fullscreen_pass(encoder, "Ambient occlusion blur", view_of(e.ao_mask), e.aoblur4.get(), g4.get(), incremental,
                  nullptr);
  // The occlusion goes into plane 4 of the mask buffer the GX shaders read.
  copy_to_mask_plane(encoder, e.ao_mask, work, 4);
}

WGPUTextureView encode_post_ao(WGPUCommandEncoder encoder, const ScenePassTargets& targets, const SceneEndWork& work) {
  EffectObjects& e = effects();
  const uint32_t w = std::max(targets.width / 2, 1u), h = std::max(targets.height / 2, 1u);
  ensure_target(e.post_ao, w, h, WGPUTextureFormat_RGBA16Float, kBind | kRender, "Enhanced AO");
  ensure_target(e.post_ao_blur, w, h, WGPUTextureFormat_RGBA16Float, kBind | kRender, "Enhanced AO blur");
  webgpu::BindGroup g1 = make_fx_bind_group(static_cast<uint32_t>(work.fx), nullptr, nullptr, nullptr,
                                            view_of(e.scene_depth));
  fullscreen_pass(encoder, "Ambient occlusion", view_of(e.post_ao), e.ao.get(), g1.get(), false, nullptr);
  webgpu::BindGroup g2 = make_fx_bind_group(static_cast<uint32_t>(work.pass_fx[12]), view_of(e.post_ao), nullptr,
                                            nullptr, view_of(e.scene_depth));
  fullscreen_pass(encoder, "Ambient occlusion blur", view_of(e.post_ao_blur), e.aoblur.get(), g2.get(), false, nullptr);
  return view_of(e.post_ao_blur);
}

} // namespace easel::gfx::enhanced
