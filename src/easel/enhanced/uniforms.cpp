// The twenty enh_ values of a GX draw's uniform block, the frame's upload of the light records the shaders
// read, the light-shadow mask reservation, and the saturation boost of light colours.
#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/frame/recording.h"
#include "easel/gx/backend.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/state.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace easel::gfx::enhanced {
namespace {

/// The block as the GX shader's Uniform members enh_flags .. enh_beam_rings lay it out.
struct EnhancedUniforms {
  uint32_t flags = 0;
  uint32_t light_base = 0;
  uint32_t light_count = 0;
  uint32_t shadow_taps = 0;
  float extra_scale = 1;
  float shadow_radius = 1;
  float flash_soft = 0;
  float pcss = 1;
  uint32_t mask_base = 0;
  uint32_t mask_pitch = 0;
  uint32_t mask_dims = 0;
  float mask_scale = 0;
  float flash_spec = 0;
  float shadow_dark = 1;
  float shadow_keep = 0;
  float material = 0;
  float beam_gain = 1;
  float beam_dref2 = 0;
  float beam_floor = 0;
  float beam_rings = 0;
};
static_assert(sizeof(EnhancedUniforms) == 80);

void upload_lights() {
  RendererState& s = state();
  const float saturation = std::isnan(s.active.extra_light_saturation)
                               ? 0.0f
                               : std::clamp(s.active.extra_light_saturation, 0.0f, 2.5f);
  GpuLight lights[kMaxLights];
  for (uint32_t i = 0; i < s.light_count; ++i) {
    const EnhancedLight& l = s.lights[i];
    GpuLight& g = lights[i];
    std::memcpy(g.position, l.position, sizeof g.position);
    g.radius = l.radius;
    saturate_light_colour(g.color, l.color, saturation);
    g.intensity = l.intensity;
    g.flags = l.flags;
    g.id = l.id;
    g.slot = s.slots[i];
    g.zero = 0;
    std::memcpy(g.room_centre, l.room_centre, sizeof g.room_centre);
    std::memcpy(g.room_axes, l.room_axes, sizeof g.room_axes);
  }
  s.light_storage_offset = gx::backend().push_storage(lights, s.light_count * sizeof(GpuLight)).offset;
  s.lights_uploaded = true;
}

} // namespace

void shader_uniforms(uint8_t out[80]) {
  EnhancedUniforms u;
  RendererState& s = state();
  const EnhancedParams& p = s.active;
  if (!p.enabled) {
    std::memcpy(out, &u, sizeof u);
    return;
  }
  if (p.per_pixel_lighting) u.flags |= 1;
  // The frame's lights go up once, at the first draw that uses them.
  if (s.light_count != 0 && p.extra_lights) {
    if (!s.lights_uploaded) upload_lights();
    u.flags |= 2;
    u.light_base = static_cast<uint32_t>(s.light_storage_offset / 4);
    u.light_count = s.light_count;
  }
  if (p.soft_shadows) {
    u.flags |= 4;
    static constexpr uint32_t kTaps[4] = {8, 16, 16 | 0x10000, 32 | 0x10000};
    u.shadow_taps = kTaps[std::clamp(p.soft_shadow_quality, 0, 3)];
  }
  if (p.flashlight_quality) {
    u.flags |= 8;
    u.flash_soft = std::clamp(p.flashlight_softness, 0.0f, 1.0f);
    u.flash_spec = std::clamp(p.flashlight_specular, 0.0f, 2.0f);
  }
  // The realistic flashlight replaces the softened cone by the beam profile, brighter while it flares.
  if (p.realistic_flashlight != 0) {
    u.flags |= 8 | 32;
    u.flash_soft = 0;
    u.beam_gain = (s.flare_level * 0.6f + 1.0f) * 1.2f;
    u.beam_dref2 = 422500.0f;
    u.beam_floor = 0.25f;
    u.beam_rings = p.realistic_flashlight == 1 ? 0.6f : 1.0f;
  }
  // Ambient occlusion applies to the opaque main-view draws.
  const gx::GXState& g = gx::g_gxState;
  const bool additive = g.blendMode == gx::GX_BM_BLEND && g.blendDstFactor == 1;
  if (ao_active() && g.drawClass == 1 && g.projType == 0 && g.depthUpdate && !additive && !is_offscreen_active()) {
    u.flags |= switches().ao_show ? 0x30010u : 16u;
  }
  // The first draw of a frame that reads the mask reserves it at the target's size of the moment.
  if (ao_active() || (s.shadowed_count != 0 && p.extra_light_shadows && p.extra_lights)) {
    const auto [tw, th] = current_target_size();
    if (!s.mask_reserved) {
      std::tie(s.mask_width, s.mask_height) = mask_size(tw, th, p.extra_shadow_quality, p.extra_shadow_mode);
      s.mask_pitch = (s.mask_width + 63) & ~63u;
      s.mask_reserved = true;
    }
    u.mask_base = 0;
    u.mask_pitch = s.mask_pitch;
    u.mask_dims = s.mask_width | s.mask_height << 16;
    u.mask_scale = static_cast<float>(s.mask_width) / static_cast<float>(std::max(tw, 1u));
  }
  u.extra_scale = p.extra_light_intensity;
  u.shadow_radius = std::max(p.soft_shadow_radius, 0.0f);
  u.pcss = std::max(p.soft_shadow_penumbra, 0.0f);
  u.shadow_dark = std::clamp(p.shadow_darkness, 0.0f, 1.5f);
  u.shadow_keep = std::clamp(p.shadow_ambient_keep, 0.0f, 1.0f);
  // Character materials keep the game's own lighting of their channels.
  if (g.materialMode != 0) {
    u.flags &= ~(1u | 8u);
    u.material = 1.0f;
  }
  std::memcpy(out, &u, sizeof u);
}

void saturate_light_colour(float out[3], const float in[3], float s) {
  const float M = std::max({in[0], in[1], in[2]});
  const float m = std::min({in[0], in[1], in[2]});
  const float l = 0.2126f * in[0] + 0.7152f * in[1] + 0.0722f * in[2];
  int mode = switches().vivid_mode;
  if (mode == 2 && M > 1e-5f && M - m > 1e-5f) {
    float raised[3];
    for (int i = 0; i < 3; ++i) raised[i] = std::clamp((in[i] - l) * s + l, -1e9f, 1e9f);
    const float V = std::max({raised[0], raised[1], raised[2]});
    const float N = std::min({raised[0], raised[1], raised[2]});
    const float w = V > 1e-5f ? std::clamp((V - N) / V, 0.0f, 1.0f) : 1.0f;
    for (int i = 0; i < 3; ++i) out[i] = M * ((1 - w) + w * (in[i] - m) / (M - m));
    return;
  }
  // No channel is pushed below 0 in mode 1.
  if (mode == 1 && s > 1 && l > m) s = std::min(l / (l - m), s);
  float o[3];
  for (int i = 0; i < 3; ++i) o[i] = std::max(0.0f, (in[i] - l) * s + l);
  const float top = std::max({o[0], o[1], o[2]});
  for (int i = 0; i < 3; ++i) out[i] = top > 1e-5f ? o[i] * M / top : 0.0f;
}

} // namespace easel::gfx::enhanced
