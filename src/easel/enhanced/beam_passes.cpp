// The flashlight beam passes of the scene end: the realistic beam (scattering and motes at reduced
// resolution, then a depth-aware blur both ways) or the simpler volumetric beam.
#include "easel/enhanced/effects.h"
#include "easel/textures/texture_ref.h"

#include <algorithm>

namespace easel::gfx::enhanced {

/// The volumetric beam's target for a scene and the divisor 2 or 4.
std::pair<uint32_t, uint32_t> volumetric_size(uint32_t width, uint32_t height, uint32_t divisor) {
  const uint32_t cap = divisor < 4 ? 720 : 540;
  const uint32_t h = std::max(1u, height / divisor);
  const uint32_t w = std::max(1u, width / divisor);
  if (cap < h) return {std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{w} * cap / h)), cap};
  return {w, h};
}

WGPUTextureView encode_beam(WGPUCommandEncoder encoder, const ScenePassTargets& targets, const SceneEndWork& work) {
  EffectObjects& e = effects();
  const uint32_t fx = static_cast<uint32_t>(work.fx);
  if ((work.mask & kEffectRealistic) && e.beam_pass && e.beamblur) {
    ensure_target(e.beam, work.beam_width, work.beam_height, WGPUTextureFormat_RGBA16Float, kBind | kRender,
                  "Realistic flashlight");
    ensure_target(e.beam_blur, work.beam_width, work.beam_height, WGPUTextureFormat_RGBA16Float, kBind | kRender,
                  "Realistic flashlight blur");
    const bool timed = flashlight_timing_enabled();
    // Scattering and motes, shadowed by the game's flashlight shadow map when it was drawn from the beam light.
    WGPUTextureView shadow_map = work.flash_shadow ? work.flash_shadow->view.get() : nullptr;
    webgpu::BindGroup g1 = make_fx_bind_group(fx, shadow_map, nullptr, nullptr, view_of(e.scene_depth));
    fullscreen_pass(encoder, "Flashlight scattering", view_of(e.beam), e.beam_pass.get(), g1.get(), false,
                    timed ? flashlight_timestamps(0) : nullptr);
    // The blur both ways reads the scene depth, so the beam does not bleed across depth edges.
    webgpu::BindGroup g2 = make_fx_bind_group(static_cast<uint32_t>(work.blur_h), view_of(e.beam), nullptr, nullptr,
                                              view_of(e.scene_depth));
    fullscreen_pass(encoder, "Flashlight blur H", view_of(e.beam_blur), e.beamblur.get(), g2.get(), false, nullptr);
    webgpu::BindGroup g3 = make_fx_bind_group(static_cast<uint32_t>(work.blur_v), view_of(e.beam_blur), nullptr,
                                              nullptr, view_of(e.scene_depth));
    fullscreen_pass(encoder, "Flashlight blur V", view_of(e.beam), e.beamblur.get(), g3.get(), false,
                    timed ? flashlight_timestamps(1) : nullptr);
    if (timed) finish_flashlight_timing(encoder);
    return view_of(e.beam);
  }
  if (work.mask & kEffectVolumetric) {
    const auto [w, h] = volumetric_size(targets.width, targets.height, work.vol_divisor);
    ensure_target(e.volumetric, w, h, WGPUTextureFormat_RGBA16Float, kBind | kRender, "Enhanced volumetric");
    const bool timed = flashlight_timing_enabled();
    webgpu::BindGroup g = make_fx_bind_group(fx, nullptr, nullptr, nullptr, view_of(e.scene_depth));
    fullscreen_pass(encoder, "Volumetric beam", view_of(e.volumetric), e.vol.get(), g.get(), false,
                    timed ? flashlight_timestamps(2) : nullptr);
    if (timed) finish_flashlight_timing(encoder);
    return view_of(e.volumetric);
  }
  return nullptr;
}

} // namespace easel::gfx::enhanced
