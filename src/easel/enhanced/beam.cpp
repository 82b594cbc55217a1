// The flashlight beam's recording-side decisions at scene end: which GX spot light is the flashlight, the
// beam's cut-off, the flare level, and the beam rows of the scene-end effects block.
#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/textures/texture_ref.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace easel::gfx::enhanced {
namespace {

float length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

float seconds_since(int64_t& last, int64_t now) {
  if (last < 0) last = now;
  const float dt = static_cast<float>(now - last) * 1e-9f;
  last = now;
  return dt;
}

} // namespace

std::pair<uint32_t, uint32_t> beam_target_size(uint32_t width, uint32_t height, int32_t level) {
  const uint32_t hw = std::max(width / 2, 1u), hh = std::max(height / 2, 1u);
  const uint32_t cap = level == 1 ? 540 : level == 2 ? 720 : 1080;
  if (cap < height / 2) return {std::max<uint32_t>(static_cast<uint32_t>(uint64_t{hw} * cap / hh), 1), cap};
  return {hw, hh};
}

void raise_beam_flare(float x) {
  std::atomic<float>& r = state().flare_request;
  float cur = r.load(std::memory_order_relaxed);
  while (cur < x && !r.compare_exchange_weak(cur, x, std::memory_order_relaxed)) {
  }
}

float beam_cutoff(const float ca[3]) {
  const float a0 = ca[0], a1 = ca[1], a2 = ca[2];
  if (std::fabs(a2) > 1e-6f) {
    const float disc = a1 * a1 - 4 * a2 * a0;
    float r1 = (std::sqrt(disc) - a1) / (2 * a2);
    if (!(r1 > -1 && r1 < 0.9999f)) r1 = -2;
    if (disc >= 0) {
      const float r2 = (-a1 - std::sqrt(disc)) / (2 * a2);
      if (r2 > -1 && r2 < 0.9999f && r2 > r1) r1 = r2;
    }
    return r1 > -1 ? r1 : 0.82f;
  }
  if (std::fabs(a1) > 1e-6f) return std::clamp(-a0 / a1, -0.99f, 0.9999f);
  return 0.82f;
}

void pick_beam_light() {
  RendererState& s = state();
  FlashlightLight& f = s.flashlight;
  // EASEL_BEAM_NOCONE 1 keeps the game's light; 2 takes it in odd scenes and the cone's in even ones, to compare.
  const int mode = switches().beam_nocone;
  if (mode == 1) {
    std::memcpy(s.beam_light_pos, f.pos, sizeof s.beam_light_pos);
    s.beam_light_found = true;
    return;
  }
  std::memcpy(s.beam_light_pos, f.pos, sizeof s.beam_light_pos);
  if (mode == 2) {
    const bool odd = (s.scene & 1) != 0;
    Log.report(EASEL_LOG_INFO, "beam: scene {} {}", s.scene, odd ? "nearest spot light (first version)" : "cone mesh");
    if (odd) {
      s.beam_light_found = true;
      return;
    }
  }
  // Without the cone mesh in this scene there is no flashlight to find.
  if (!s.cone_captured) {
    f.present = false;
    s.beam_light_found = false;
    return;
  }
  // The cone mesh's matrix gives the lens (its translation) and the beam's axis (its first column, reversed).
  const float lens[3] = {s.cone[0][3], s.cone[1][3], s.cone[2][3]};
  float axis[3] = {-s.cone[0][0], -s.cone[1][0], -s.cone[2][0]};
  const float al = length3(axis);
  for (float& a : axis) a /= al;
  // The spot light within 30 degrees of the axis nearest the lens (under 400 units).
  int best = -1;
  float best_d = 400, best_c = 1;
  for (uint32_t i = 0; i < s.spot_count; ++i) {
    const SpotLight& l = s.spots[i];
    const float dl = length3(l.dir);
    if (dl <= 1e-6f) continue;
    const float c = (l.dir[0] * axis[0] + l.dir[1] * axis[1] + l.dir[2] * axis[2]) / dl;
    if (c <= 0.866f) continue;
    const float diff[3] = {l.pos[0] - lens[0], l.pos[1] - lens[1], l.pos[2] - lens[2]};
    const float d = length3(diff);
    if (d < best_d) {
      best = static_cast<int>(i);
      best_d = d;
      best_c = c;
    }
  }
  if (switches().beam_log) {
    float previous = -1;
    if (f.present) {
      const float diff[3] = {f.pos[0] - lens[0], f.pos[1] - lens[1], f.pos[2] - lens[2]};
      previous = length3(diff);
    }
    Log.report(EASEL_LOG_INFO,
               "beam: scene {} cone lens, {} spot lights, light at the lens {} ({} units, {} deg); nearest-spot choice "
               "off the lens by {} units",
               s.scene, s.spot_count, best >= 0, best >= 0 ? best_d : -1.0f,
               best >= 0 ? std::acos(std::min(best_c, 1.0f)) * 57.2958f : -1.0f, previous);
  }
  // The beam shines from the lens along the axis, with the chosen light's attenuation and colour; the light's own
  // place is kept to match the game's shadow map against.
  s.beam_light_found = best >= 0;
  if (best < 0) {
    f.present = false;
    return;
  }
  const SpotLight& l = s.spots[best];
  f.present = l.valid;
  f.pos[0] = lens[0], f.pos[1] = lens[1], f.pos[2] = lens[2], f.pos[3] = 1;
  f.dir[0] = axis[0], f.dir[1] = axis[1], f.dir[2] = axis[2], f.dir[3] = 0;
  std::memcpy(f.cos_att, l.cos_att, sizeof f.cos_att);
  std::memcpy(f.dist_att, l.dist_att, sizeof f.dist_att);
  std::memcpy(f.color, l.color, sizeof f.color);
  s.beam_light_pos[0] = l.pos[0], s.beam_light_pos[1] = l.pos[1], s.beam_light_pos[2] = l.pos[2];
  s.beam_light_pos[3] = 1;
}

void update_beam(Fx& fx, SceneEndWork& work, uint32_t width, uint32_t height) {
  RendererState& s = state();
  const EnhancedParams& p = s.active;
  const Switches& sw = switches();
  const int q = std::clamp(p.realistic_flashlight, 1, 3);
  const FlashlightLight& f = s.flashlight;
  // The game's flashlight shadow map, when it was drawn from the beam light.
  const FlashlightShadow& fs = s.flash_shadow;
  float shadow_dist = -1;
  bool shadow = false;
  if (fs.valid && fs.texture && fs.origin_valid) {
    const float d[3] = {fs.origin[0] - s.beam_light_pos[0], fs.origin[1] - s.beam_light_pos[1],
                        fs.origin[2] - s.beam_light_pos[2]};
    shadow_dist = length3(d);
    shadow = shadow_dist <= 120;
  }
  if (shadow) {
    for (int r = 0; r < 3; ++r) std::memcpy(fx.beam[r], fs.map[r], sizeof fx.beam[r]);
    std::memcpy(fx.beam[3], fs.receiver[0], sizeof fx.beam[3]);
    std::memcpy(fx.beam[4], fs.receiver[1], sizeof fx.beam[4]);
    fx.beam[5][0] = 1;
    fx.beam[5][1] = static_cast<float>(fs.sr);
    fx.beam[5][2] = static_cast<float>(fs.sg);
    fx.beam[5][3] = static_cast<float>(fs.texture->size.width);
    fx.beam[12][0] = static_cast<float>(fs.texture->size.height);
    work.flash_shadow = fs.texture;
  }
  // The scattering rows; their clock wraps at an hour, so its float keeps its precision.
  const int64_t now = now_ns();
  if (s.beam_clock_start < 0) s.beam_clock_start = now;
  const float time = sw.beam_freeze ? 0.0f : std::fmod(static_cast<float>((now - s.beam_clock_start) * 1e-9), 3600.0f);
  const float cut = beam_cutoff(f.cos_att);
  fx.beam[6][0] = std::clamp(p.beam_density, 0.0f, 3.0f) * sw.beam_sigma;
  fx.beam[6][1] = std::clamp(p.beam_dust, 0.0f, 2.0f);
  fx.beam[6][2] = q == 1 ? 20.0f : q == 2 ? 32.0f : 48.0f;
  fx.beam[6][3] = 1500.0f;
  fx.beam[7][0] = cut;
  fx.beam[7][1] = s.all_markers ? 1.0f : 0.0f;
  fx.beam[7][2] = time;
  for (int k = 0; k < 3; ++k) std::memcpy(fx.beam[8 + k], s.markers[k], sizeof s.markers[k]);
  fx.beam[11][0] = q == 1 ? 0.6f : 1.0f;
  fx.beam[11][1] = 1600.0f;
  fx.beam[11][2] = 422500.0f;
  fx.beam[12][1] = q == 1 ? 24.0f : q == 2 ? 40.0f : 64.0f;
  fx.beam[12][2] = sw.beam_show && sw.beam_show_value == 3 ? 1.0f : 0.0f;
  // The flare: a short brightening on request, after the light was off, or when its colour jumps.
  float dt = sw.beam_freeze ? 1.0f / 30.0f : std::clamp(seconds_since(s.flare_last, now), 0.0f, 0.25f);
  if (sw.beam_freeze) s.flare_last = now;
  const float L = 0.2126f * f.color[0] + 0.7152f * f.color[1] + 0.0722f * f.color[2];
  if (!(s.average_luma > 0)) s.average_luma = L;
  const float request = std::clamp(s.flare_request.exchange(0.0f), 0.0f, 1.0f);
  const float off = s.beam_off_time;
  s.beam_off_time = 0;
  const float held = off > 0.4f && s.flare_target < 0.45f ? 0.45f : s.flare_target;
  const float target = std::max(request, held * std::exp(-4.5f * dt));
  s.flare_target = target;
  const float jump = std::clamp((L / std::max(s.average_luma, 0.001f) - 1.04f) * 2.5f, 0.0f, 1.0f);
  const float goal = std::max(target, jump);
  const float rate = goal > s.flare_level ? 30.0f : 6.0f;
  s.flare_level += std::min(rate * dt, 1.0f) * (goal - s.flare_level);
  const float arate = L > s.average_luma ? 0.6f : 4.0f;
  s.average_luma += std::min(arate * dt, 1.0f) * (L - s.average_luma);
  fx.beam[7][3] = s.flare_level;
  // The beam's own target, smaller than the picture, and the size of one of its pixels in the view.
  const auto [bw, bh] = beam_target_size(width, height, q);
  work.beam_width = bw;
  work.beam_height = bh;
  const float vh = std::max(s.camera.vp[3], 1.0f);
  fx.beam[11][3] = 2.0f / (std::max(std::fabs(s.camera.p11), 0.001f) *
                           (static_cast<float>(bh) * vh / static_cast<float>(std::max(height, 1u))));
  if (sw.beam_log) {
    Log.report(EASEL_LOG_INFO, "beam: col {} {} {} {} cos {} {} {} dist {} {} {} cut {} flare {} level {} shadow {}",
               f.color[0], f.color[1], f.color[2], f.color[3], f.cos_att[0], f.cos_att[1], f.cos_att[2],
               f.dist_att[0], f.dist_att[1], f.dist_att[2], cut, s.flare_level, s.average_luma, shadow);
    Log.report(EASEL_LOG_INFO, "beam: light pos {} {} {} dir {} {} {} cone draws {}", f.pos[0], f.pos[1], f.pos[2],
               f.dir[0], f.dir[1], f.dir[2], s.cone_draws);
  }
  if (sw.log && s.beam_log_calls++ % 120 == 0) {
    Log.report(EASEL_LOG_INFO, "beam: q {} cut {} shadow {} (centre {}, {}x{}) anchor {} flare {} target {}x{}", q, cut,
               shadow, shadow_dist, shadow ? fs.texture->size.width : 0u, shadow ? fs.texture->size.height : 0u,
               s.all_markers, s.flare_level, bw, bh);
  }
}

} // namespace easel::gfx::enhanced
