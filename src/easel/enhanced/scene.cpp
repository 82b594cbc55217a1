// The moments the per-scene lists reach the GPU: flushes before EFB copies, the glow flush, EFB clears,
// the frame reset and the scene end with its effects block and scene-end work.
#include "easel/enhanced/effects.h"
#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/frame/recording.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace easel::gfx::enhanced {
namespace {

void reset_class_counts() { std::fill(std::begin(state().class_counts), std::end(state().class_counts), 0u); }

// Scene pixels per glow texel, reversed depth, bias.
void fill_glowdepth(Fx& fx, uint32_t w, uint32_t h) {
  const auto [gw, gh] = effect_half_size(w, h);
  fx.glowdepth[0] = static_cast<float>(w) / static_cast<float>(gw);
  fx.glowdepth[1] = static_cast<float>(h) / static_cast<float>(gh);
  fx.glowdepth[2] = 1.0f;
  fx.glowdepth[3] = 0.0002f;
}

uint64_t push_fx(const Fx& fx) { return static_cast<uint32_t>(push_uniform(&fx, sizeof fx)); }

} // namespace

bool flush_glow() {
  RendererState& s = state();
  if (s.glow.empty()) return false;
  std::vector<CustomDraw> taken = std::move(s.glow);
  s.glow.clear();
  const bool first = !s.glow_flushed;
  // The command processor may have merged later vertices into a recorded draw: its ranges are read again.
  for (CustomDraw& d : taken) refresh_from_packet(d);
  GlowWork work;
  work.draws = taken;
  work.first = first;
  // EASEL_ENH_GLOWDBG 2 or 4 keep one draw of the flush, a different one each time, to look at it alone.
  const int dbg = switches().glowdbg;
  if (dbg == 2 || dbg == 4) {
    const size_t k = s.glow_debug_counter++ % work.draws.size();
    const CustomDraw& d = work.draws[k];
    Log.report(EASEL_LOG_INFO, "glow dbg scene {}: draw {} of {} vtx {} tev {} lit {} vp {} {} {} {} z {} {}", s.scene, k,
               work.draws.size(), d.debug_vertices, d.debug_stages, d.debug_lit, d.viewport[0], d.viewport[1],
               d.viewport[2], d.viewport[3], d.viewport[4], d.viewport[5]);
    work.draws = {d};
  }
  Fx fx{};
  const auto [w, h] = current_target_size();
  fill_glowdepth(fx, w, h);
  work.fx_offset = static_cast<uint32_t>(push_fx(fx));
  // Refused (no scene pass to attach it to): the draws stay for the next flush.
  if (!push_scene_op([work = std::move(work)](WGPUCommandEncoder encoder, const ScenePassTargets& targets) {
        encode_glow(encoder, targets, work);
      })) {
    taken.insert(taken.end(), s.glow.begin(), s.glow.end());
    s.glow = std::move(taken);
    return false;
  }
  s.glow_flushed = true;
  return true;
}

void flush() {
  if (!*active_flag()) return;
  flush_shadows();
  flush_glow();
}

void on_efb_clear(float fraction, bool color, bool depth) {
  RendererState& s = state();
  if (switches().log) {
    Log.report(EASEL_LOG_INFO, "scene {} EFB clear c{} z{} ({:.0f}%) after {}/{}/{} draws, glow {}", s.scene, color,
               depth, 100.0f * fraction, s.class_counts[0], s.class_counts[1], s.class_counts[2], s.glow_flushed);
  }
  if (fraction >= 0.5f && color && depth) {
    s.glow.clear();
    s.glow_flushed = false;
  }
  if (fraction >= 0.5f && depth) clear_casters();
  reset_class_counts();
}

void reset_frame_state() {
  RendererState& s = state();
  s.glow.clear();
  clear_casters();
  s.mask_reserved = false;
  s.glow_flushed = false;
  s.lights_uploaded = false;
  s.camera.captured = false;
  s.flashlight = FlashlightLight{};
  s.flash_shadow = FlashlightShadow{};
  s.cone_captured = false;
  std::memset(s.cone, 0, sizeof s.cone);
  s.cone_draws = 0;
  s.spot_count = 0;
  s.all_markers = false;
}

void scene_end() {
  RendererState& s = state();
  const EnhancedParams& p = s.active;
  const Switches& sw = switches();
  // The scene's shadow casters and glow draws are drawn before its effects read them.
  ++s.scene;
  flush_shadows();
  flush_glow();
  if (sw.log) {
    Log.report(EASEL_LOG_INFO, "scene end {} after {}/{}/{} draws: {} glow draws, camera {}", s.scene,
               s.class_counts[0], s.class_counts[1], s.class_counts[2], s.glow.size(), s.camera.captured);
  }
  // Without a captured camera there is no view to compose the effects in.
  if (!*active_flag() || !s.camera.captured) {
    reset_class_counts();
    return;
  }
  // The effects the settings ask for.
  SceneEndWork work;
  uint32_t mask = 0;
  if (p.bloom && p.bloom_intensity > 0) {
    mask |= kEffectBloom;
    work.bloom_levels = 6;
  }
  if (realistic_flashlight_on()) pick_beam_light();
  if (p.volumetric_intensity > 0 && p.volumetric_beam && s.flashlight.present) mask |= kEffectVolumetric;
  if (p.ssao && p.ssao_intensity > 0 && sw.ao_post) mask |= kEffectPostAo;
  // Time without a flashlight light: a flare when it comes back.
  const int64_t now = now_ns();
  if (realistic_flashlight_on() && !s.flashlight.present) {
    if (s.off_last < 0) s.off_last = now;
    const float dt = sw.beam_freeze ? 1.0f / 30.0f
                                    : std::clamp(static_cast<float>(now - s.off_last) * 1e-9f, 0.0f, 0.25f);
    s.off_last = now;
    s.beam_off_time += dt;
  }
  // The beam passes replace the volumetric light; nothing asked for and no beam: no scene-end work.
  const bool beam = realistic_flashlight_on() && s.flashlight.present && !sw.beam_nopass;
  if (beam) {
    mask = (mask & ~kEffectVolumetric) | kEffectRealistic;
    if (sw.beam_show) {
      mask |= kEffectBeamAlone;
      if (sw.beam_show_value == 2) mask |= kEffectMotesAlone;
    }
  }
  if (!beam && mask == 0) {
    reset_class_counts();
    return;
  }
  const auto [w, h] = current_target_size();
  const Camera& c = s.camera;
  Fx fx{};
  fx.size[0] = static_cast<float>(w);
  fx.size[1] = static_cast<float>(h);
  fx.size[2] = 1.0f / static_cast<float>(std::max(w, 1u));
  fx.size[3] = 1.0f / static_cast<float>(std::max(h, 1u));
  const float vp[4] = {c.vp[0], c.vp[1], std::max(c.vp[2], 1.0f), std::max(c.vp[3], 1.0f)};
  std::memcpy(fx.vp, vp, sizeof vp);
  const float proj[4] = {c.p00, c.p11, c.p02, c.p12}, projz[4] = {c.p22, c.p23, c.p03, c.p13};
  std::memcpy(fx.proj, proj, sizeof proj);
  std::memcpy(fx.projz, projz, sizeof projz);
  fx.dr[0] = 1 - c.zfar;
  fx.dr[1] = 1 - c.znear;
  fx.dr[2] = static_cast<float>((s.scene_end_counter + 1) % 64);
  const FlashlightLight& f = s.flashlight;
  if (f.present) {
    std::memcpy(fx.lpos, f.pos, sizeof fx.lpos);
    fx.lpos[3] = 1;
    std::memcpy(fx.ldir, f.dir, sizeof fx.ldir);
    fx.ldir[3] = 0;
    std::memcpy(fx.lcos, f.cos_att, sizeof f.cos_att);
    std::memcpy(fx.ldist, f.dist_att, sizeof f.dist_att);
    std::memcpy(fx.lcol, f.color, sizeof fx.lcol);
  }
  const float threshold = std::clamp(p.bloom_threshold, 0.0f, 2.0f);
  fx.bloom[0] = p.bloom_intensity;
  fx.bloom[1] = threshold;
  fx.bloom[2] = std::max(0.5f * threshold, 0.05f);
  fx.bloom[3] = std::min(p.bloom_flashlight_suppress, 1.0f);
  if (s.volumetric_start < 0) s.volumetric_start = now;
  fx.vol[0] = p.volumetric_intensity;
  fx.vol[1] = p.volumetric_quality <= 0 ? 16.0f : p.volumetric_quality == 1 ? 24.0f : 48.0f;
  fx.vol[2] = 3000.0f;
  fx.vol[3] = std::fmod(static_cast<float>((now - s.volumetric_start) * 1e-9), 1000.0f);
  fx.ao[0] = p.ssao_intensity;
  fx.ao[1] = std::max(p.ssao_radius, 1.0f);
  fx.bloom2[0] = std::max(p.bloom_scene, 0.0f);
  fx.bloom2[1] = std::max(p.bloom_emissive, 0.0f);
  fill_glowdepth(fx, w, h);
  if (sw.glowdbg != 0 && (mask & kEffectBloom)) {
    mask |= kEffectGlowDebug;
    if (sw.glowdbg == 7) mask |= kEffectGlowDepthDebug;
  }
  fx.dr[3] = static_cast<float>(mask);
  work.mask = mask;
  work.glow_present = s.glow_flushed;
  work.vol_divisor = p.volumetric_quality != 0 ? 2 : 4;
  // The composite is scissored to the viewport when it lies inside the target.
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float left = std::clamp(c.vp[0], 0.0f, fw), top = std::clamp(c.vp[1], 0.0f, fh);
  const float right = std::clamp(c.vp[0] + c.vp[2], 0.0f, fw), bottom = std::clamp(c.vp[1] + c.vp[3], 0.0f, fh);
  if (left > 0.5f || top > 0.5f || right < fw - 0.5f || bottom < fh - 0.5f) {
    work.scissor_valid = true;
    work.scissor[0] = static_cast<uint32_t>(std::floor(left));
    work.scissor[1] = static_cast<uint32_t>(std::floor(top));
    work.scissor[2] = static_cast<uint32_t>(std::ceil(right)) - work.scissor[0];
    work.scissor[3] = static_cast<uint32_t>(std::ceil(bottom)) - work.scissor[1];
  }
  if (beam) update_beam(fx, work, w, h);
  // The main block, and with beam passes two copies for the horizontal and the vertical blur.
  work.fx = push_fx(fx);
  if (beam) {
    Fx blur = fx;
    std::fill(std::begin(blur.pp), std::end(blur.pp), 0.0f);
    blur.pp[0] = 1;
    work.blur_h = push_fx(blur);
    blur.pp[0] = 0;
    blur.pp[1] = 1;
    work.blur_v = push_fx(blur);
  }
  // Bloom: a bright pass into level 0, five downsamples, five additive upsamples.
  if (mask & kEffectBloom) {
    uint32_t lw[6], lh[6];
    std::tie(lw[0], lh[0]) = effect_half_size(w, h);
    for (int j = 1; j < 6; ++j) {
      lw[j] = std::max(lw[j - 1] / 2, 1u);
      lh[j] = std::max(lh[j - 1] / 2, 1u);
    }
    Fx pass = fx;
    const auto push_pass = [&](float sx, float sy, float radius, float weight) {
      pass.pp[0] = sx, pass.pp[1] = sy, pass.pp[2] = radius, pass.pp[3] = weight;
      return push_fx(pass);
    };
    work.pass_fx[0] = push_pass(1.0f / fw, 1.0f / fh, 0, 0);
    for (int j = 1; j < 6; ++j) work.pass_fx[j] = push_pass(1.0f / lw[j - 1], 1.0f / lh[j - 1], 0, 0);
    const float r = std::clamp(p.bloom_radius, 0.25f, 2.0f);
    for (int level = 5; level >= 1; --level) {
      work.pass_fx[level + 6] =
          push_pass(1.0f / lw[level], 1.0f / lh[level], r, std::pow(0.7f, static_cast<float>(level)) * (0.4f * r + 0.6f));
    }
  }
  // The occlusion at scene end runs at half the target's size.
  if (mask & kEffectPostAo) {
    Fx pass = fx;
    pass.pp[0] = 1.0f / static_cast<float>(std::max(w / 2, 1u));
    pass.pp[1] = 1.0f / static_cast<float>(std::max(h / 2, 1u));
    work.pass_fx[12] = push_fx(pass);
  }
  if (sw.log && s.scene_log_counter++ % 120 == 0) {
    Log.report(EASEL_LOG_INFO,
               "scene end: mask {} target {}x{} vp {} {} {} {} proj {} {} {} {} A {} B {} flash {} pos {} {} {} dir {} {} "
               "{} cos {} {} {} dist {} {} {} col {} {} {}",
               mask, w, h, fx.vp[0], fx.vp[1], fx.vp[2], fx.vp[3], fx.proj[0], fx.proj[1], fx.proj[2], fx.proj[3],
               fx.projz[0], fx.projz[1], f.present, f.pos[0], f.pos[1], f.pos[2], f.dir[0], f.dir[1], f.dir[2],
               f.cos_att[0], f.cos_att[1], f.cos_att[2], f.dist_att[0], f.dist_att[1], f.dist_att[2], f.color[0],
               f.color[1], f.color[2]);
  }
  if (push_scene_op([work = std::move(work)](WGPUCommandEncoder encoder, const ScenePassTargets& targets) {
        encode_scene_end(encoder, targets, work);
      })) {
    ++s.scene_end_counter;
  }
  reset_class_counts();
}

} // namespace easel::gfx::enhanced
