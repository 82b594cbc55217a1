// The prewarm thread's work: the effect pipelines and, before the first enhanced frame, the render targets
// the parameters will need, so that the first enhanced frames do not stall on creation.
#include "easel/enhanced/effects.h"
#include "easel/frame/frame_core.h"

#include <algorithm>

namespace easel::gfx::enhanced {

// Builds pipelines first, then creates the render targets that the recorded parameters call for,
// at sizes derived from the recorded frame size. Target creation runs under the creation lock and
// stops once encoding has begun; a zero width or height skips it, leaving only the pipelines. If
// the shared effect pipelines cannot be created, nothing else is attempted and nothing is logged.
void prewarm_body(const PrewarmRecord& r) {
  const int64_t start = now_ns();
  if (!create_effect_pipelines()) return;
  const EnhancedParams& p = r.params;
  // Occlusion in the draws (not at scene end) and the light shadows both need the mask passes.
  const bool ao = p.ssao && p.ssao_intensity > 0 && !switches().ao_post;
  // Unlike flush_shadows, this does not ask for a light to be present: the settings alone decide,
  // so lights that appear later find their targets ready.
  const bool shadows = p.extra_lights && p.extra_light_shadows;
  // The pipelines the parameters will use, for the frame's colour format and sample count.
  ensure_composite_pipeline(r.color_format, r.sample_count);
  ensure_glow_depth_pipeline();
  if (shadows || ao) {
    ensure_mask_pipelines(ao);
    ensure_tile_flag_pipeline();
  }
  if (shadows && p.extra_shadow_mode == 1) ensure_shadow_map_pipeline();
  // Only before the encoders first used any target: never one the render worker may be using.
  uint32_t count = 0;
  if (r.width != 0 && r.height != 0) {
    std::lock_guard lk(creation_lock());
    EffectObjects& e = effects();
    const auto make = [&](EffectTarget& t, uint32_t w, uint32_t h, WGPUTextureFormat f, WGPUTextureUsage u,
                          const char* label) {
      // Tested anew for each target, because encoding may begin between two calls; a texture that
      // already exists is kept and not counted.
      if (t.texture || state().encoded.load()) return;
      ensure_target(t, w, h, f, u, label);
      ++count;
    };
    const uint32_t W = r.width, H = r.height;
    const WGPUTextureFormat hdr = WGPUTextureFormat_RGBA16Float, rgba8 = WGPUTextureFormat_RGBA8Unorm,
                            r32 = WGPUTextureFormat_R32Float;
    // 1920x1080 gives 960x540; 3840x2160 is halved to 1920x1080 and then limited to 1280x720.
    const auto [gw, gh] = effect_half_size(W, H);
    make(e.scene_depth, W, H, r32, kBind | kRender, "Enhanced scene depth");
    if (p.bloom && p.bloom_emissive > 0) {
      make(e.glow, gw, gh, hdr, kBind | kRender, "Enhanced glow");
      make(e.glow_scene_depth, W, H, r32, kBind | kRender, "Enhanced glow scene depth");
      make(e.glow_depth, gw, gh, depth_format(), kRender, "Enhanced glow depth");
    }
    if (p.bloom && p.bloom_intensity > 0) {
      // Each bloom level halves the one before, from the half size down: 960x540, 480x270,
      // 240x135, with neither side falling below 1.
      uint32_t lw = gw, lh = gh;
      for (EffectTarget& level : e.bloom) {
        make(level, lw, lh, hdr, kBind | kRender, "Enhanced bloom");
        lw = std::max(lw / 2, 1u);
        lh = std::max(lh / 2, 1u);
      }
    }
    if (p.realistic_flashlight != 0) {
      const auto [bw, bh] = beam_target_size(W, H, std::min(p.realistic_flashlight, 3));
      make(e.beam, bw, bh, hdr, kBind | kRender, "Realistic flashlight");
      make(e.beam_blur, bw, bh, hdr, kBind | kRender, "Realistic flashlight blur");
    }
    if (shadows || ao) {
      // The same function and settings as the mask itself, so the size takes in the mask buffer
      // limit too.
      const auto [mw, mh] = mask_size(W, H, p.extra_shadow_quality, p.extra_shadow_mode);
      make(e.shadow_depth, mw, mh, depth_format(), kBind | kRender, "Enhanced light-shadow depth");
      make(e.depth_r[0], mw, mh, r32, kCopy | kBind | kRender, "Enhanced light-shadow depth R");
      make(e.depth_r[1], mw, mh, r32, kCopy | kBind | kRender, "Enhanced light-shadow depth R");
      make(e.mask[0], mw, mh, rgba8, kCopy | kBind | kRender, "Enhanced light-shadow mask");
      // One texel per 8 x 8 mask tile, rounded up so that a partial tile at the edge has its flag:
      // 540 rows need 68.
      make(e.tile_flags, (mw + 7) / 8, (mh + 7) / 8, WGPUTextureFormat_R8Unorm, kBind | kRender,
           "Enhanced mask tile flags");
      if (shadows && p.extra_shadow_mode == 1) {
        make(e.mask[1], mw, mh, rgba8, kCopy | kBind | kRender, "Enhanced light-shadow mask 2");
        make(e.mask[2], mw, mh, rgba8, kCopy | kBind | kRender, "Enhanced light-shadow mask 3");
        make(e.mask[3], mw, mh, rgba8, kCopy | kBind | kRender, "Enhanced light-shadow mask 4");
      }
      if (ao) {
        // Above 900 mask rows occlusion is computed at half size, rounded up: a 2560x1440 mask
        // gives 1280x720. flush_shadows uses the same threshold for fx.ao[3], so the two must
        // change together.
        const uint32_t aw = mh > 900 ? (mw + 1) / 2 : mw, ah = mh > 900 ? (mh + 1) / 2 : mh;
        make(e.ao_mask, mw, mh, rgba8, kCopy | kBind | kRender, "Enhanced ambient occlusion mask");
        make(e.ao_raw, aw, ah, hdr, kBind | kRender, "Enhanced ambient occlusion raw");
        make(e.ao_denoised, aw, ah, hdr, kBind | kRender, "Enhanced ambient occlusion denoised");
        make(e.prepass_normals, mw, mh, rgba8, kBind | kRender, "Enhanced pre-pass normals");
        make(e.prepass_placeholder, mw, mh, rgba8, kRender, "Enhanced pre-pass color placeholder");
      }
    }
  }
  // The count is 0 when the frame size was zero or encoding had already begun.
  Log.report(EASEL_LOG_INFO, "prewarm: enhanced lighting passes ready in {:.1f} ms ({} render targets at {}x{})",
             static_cast<double>(now_ns() - start) / 1e6, count, r.width, r.height);
}

} // namespace easel::gfx::enhanced
