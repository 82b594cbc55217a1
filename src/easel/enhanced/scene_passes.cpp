// Glow and the scene end on the render worker: emissive draws re-drawn into a half-resolution glow buffer,
// the bloom chain, and the composite that adds bloom and beam to the scene and multiplies its occlusion.
#include "easel/device/gpu_prof.h"
#include "easel/enhanced/effects.h"
#include "easel/frame/frame_core.h"
#include "easel/gx/gpu/draw_execute.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/textures/tex_copy_conv.h"

#include <algorithm>

namespace easel::gfx::enhanced {
namespace {

using webgpu::sv;

} // namespace

void encode_glow(WGPUCommandEncoder encoder, const ScenePassTargets& targets, const GlowWork& work) {
  // Without its pipelines the effect is left out and the scene stays as the game drew it.
  if (!create_effect_pipelines()) return;
  EffectObjects& e = effects();
  state().encoded.store(true);
  // The scene's depth as a float texture the half-size pass can sample.
  const auto [gw, gh] = effect_half_size(targets.width, targets.height);
  ensure_target(e.glow, gw, gh, WGPUTextureFormat_RGBA16Float, kBind | kRender, "Enhanced glow");
  ensure_target(e.glow_scene_depth, targets.width, targets.height, WGPUTextureFormat_R32Float, kBind | kRender,
                "Enhanced glow scene depth");
  tex_copy_conv::encode_depth_snapshot(encoder, targets.depth_view.get(), targets.sample_count,
                                       view_of(e.glow_scene_depth));
  ensure_target(e.glow_depth, gw, gh, depth_format(), kRender, "Enhanced glow depth");
  ensure_glow_depth_pipeline();
  // The farthest scene depth under each glow texel, pulled back a little.
  {
    const webgpu::gpu_prof::Zone zone = webgpu::gpu_prof::begin_zone(encoder, "Enhanced glow depth");
    WGPURenderPassDepthStencilAttachment depth{};
    depth.view = view_of(e.glow_depth);
    depth.depthLoadOp = WGPULoadOp_Clear;
    depth.depthStoreOp = WGPUStoreOp_Store;
    depth.depthClearValue = 0.0f;
    WGPURenderPassDescriptor d{};
    d.label = sv("Enhanced glow depth");
    d.depthStencilAttachment = &depth;
    WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &d);
    if (e.glowdepth) {
      webgpu::BindGroup group =
          make_fx_bind_group(work.fx_offset, nullptr, nullptr, nullptr, view_of(e.glow_scene_depth));
      wgpuRenderPassEncoderSetPipeline(pass, e.glowdepth.get());
      wgpuRenderPassEncoderSetBindGroup(pass, 0, group.get(), 0, nullptr);
      wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
    }
    wgpuRenderPassEncoderEnd(pass);
    wgpuRenderPassEncoderRelease(pass);
    webgpu::gpu_prof::end_zone(zone);
  }
  // The glow draws, depth-tested against that depth.
  WGPURenderPassColorAttachment color{};
  color.view = view_of(e.glow);
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = work.first ? WGPULoadOp_Clear : WGPULoadOp_Load;
  color.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDepthStencilAttachment depth{};
  depth.view = view_of(e.glow_depth);
  depth.depthLoadOp = WGPULoadOp_Load;
  depth.depthStoreOp = WGPUStoreOp_Discard;
  WGPURenderPassDescriptor d{};
  d.label = sv("Enhanced glow");
  d.colorAttachmentCount = 1;
  d.colorAttachments = &color;
  d.depthStencilAttachment = &depth;
  d.timestampWrites = webgpu::gpu_prof::pass_timestamps("Enhanced glow");
  WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &d);
  reset_pipeline_cache_slot();
  wgpuRenderPassEncoderSetBindGroup(pass, 0, shared_resources()->static_group.get(), 0, nullptr);
  wgpuRenderPassEncoderSetBindGroup(pass, 2, gx::g_emptyTextureBindGroup.get(), 0, nullptr);
  const float ax = static_cast<float>(gw) / static_cast<float>(std::max(targets.width, 1u));
  const float ay = static_cast<float>(gh) / static_cast<float>(std::max(targets.height, 1u));
  replay_draws(pass, work.draws, 0, ax, ay, gw, gh, -1);
  wgpuRenderPassEncoderEnd(pass);
  wgpuRenderPassEncoderRelease(pass);
  reset_pipeline_cache_slot();
}

void encode_scene_end(WGPUCommandEncoder encoder, const ScenePassTargets& targets, const SceneEndWork& work) {
  // Without its pipelines the effect is left out and the scene stays as the game drew it.
  if (!create_effect_pipelines()) return;
  EffectObjects& e = effects();
  state().encoded.store(true);
  const Switches& sw = switches();
  // The scene's depth as a float texture the effect passes sample; bloom reads the scene's colour too.
  ensure_target(e.scene_depth, targets.width, targets.height, WGPUTextureFormat_R32Float, kBind | kRender,
                "Enhanced scene depth");
  webgpu::TextureView scene_color;
  if ((work.mask & kEffectBloom) && targets.color_texture) {
    scene_color.reset(wgpuTextureCreateView(targets.color_texture.get(), nullptr));
  }
  tex_copy_conv::encode_depth_snapshot(encoder, targets.depth_view.get(), targets.sample_count, view_of(e.scene_depth));
  // Bloom: the bright pass, the downsamples, then the additive upsamples back into level 0.
  if ((work.mask & kEffectBloom) && work.bloom_levels != 0) {
    const uint32_t levels = std::min<uint32_t>(work.bloom_levels, 6);
    auto [lw, lh] = effect_half_size(targets.width, targets.height);
    for (uint32_t j = 0; j < levels; ++j) {
      ensure_target(e.bloom[j], lw, lh, WGPUTextureFormat_RGBA16Float, kBind | kRender, "Enhanced bloom");
      lw = std::max(lw / 2, 1u);
      lh = std::max(lh / 2, 1u);
    }
    const auto fx = [&](int i) { return static_cast<uint32_t>(work.pass_fx[i]); };
    {
      webgpu::BindGroup g = make_fx_bind_group(fx(0), scene_color.get(), work.glow_present ? view_of(e.glow) : nullptr,
                                               nullptr, view_of(e.scene_depth));
      fullscreen_pass(encoder, "Bloom bright", view_of(e.bloom[0]), e.bright.get(), g.get(), false, nullptr);
    }
    for (uint32_t j = 1; j < levels; ++j) {
      webgpu::BindGroup g = make_fx_bind_group(fx(j), view_of(e.bloom[j - 1]), nullptr, nullptr, nullptr);
      fullscreen_pass(encoder, "Bloom down", view_of(e.bloom[j]), e.down.get(), g.get(), false, nullptr);
    }
    for (uint32_t j = levels - 1; j >= 1; --j) {
      webgpu::BindGroup g = make_fx_bind_group(fx(6 + j), view_of(e.bloom[j]), nullptr, nullptr, nullptr);
      fullscreen_pass(encoder, "Bloom up", view_of(e.bloom[j - 1]), e.up.get(), g.get(), true, nullptr);
    }
  }
  // The beam and the occlusion at scene end go into targets of their own, which the composite reads.
  WGPUTextureView beam = encode_beam(encoder, targets, work);
  WGPUTextureView post_ao = (work.mask & kEffectPostAo) ? encode_post_ao(encoder, targets, work) : nullptr;
  // A reference of its own: the prewarm thread may build the pipeline for another format meanwhile.
  const webgpu::RenderPipeline composite = ensure_composite_pipeline(targets.color_format, targets.sample_count);
  if (!composite) return;
  WGPUTextureView t0 = view_of(e.bloom[0]);
  if (work.mask & kEffectGlowDebug) {
    const auto first_of = [](std::initializer_list<WGPUTextureView> views) -> WGPUTextureView {
      for (WGPUTextureView v : views) {
        if (v) return v;
      }
      return nullptr;
    };
    if (sw.glowdbg == 11) t0 = first_of({view_of(e.ao_mask), view_of(e.mask[0]), view_of(e.glow)});
    else if (sw.glowdbg <= 7) t0 = view_of(e.glow);
    else t0 = first_of({view_of(e.mask[0]), view_of(e.glow)});
  }
  WGPUTextureView tdepth = (work.mask & kEffectGlowDepthDebug) ? view_of(e.glow_scene_depth)
                           : (work.mask & kEffectRealistic)     ? view_of(e.scene_depth)
                                                                 : nullptr;
  webgpu::BindGroup group = make_fx_bind_group(static_cast<uint32_t>(work.fx), t0, beam, post_ao, tdepth);
  const webgpu::gpu_prof::Zone zone = webgpu::gpu_prof::begin_zone(encoder, "Enhanced composite");
  WGPURenderPassColorAttachment color{};
  color.view = targets.color_view.get();
  color.resolveTarget = targets.resolve_target.get();
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Load;
  color.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDescriptor d{};
  d.label = sv("Enhanced composite");
  d.colorAttachmentCount = 1;
  d.colorAttachments = &color;
  WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &d);
  // A scissor that reaches past the scene is ignored: the whole target is composited.
  if (work.scissor_valid && uint64_t{work.scissor[0]} + work.scissor[2] <= targets.width &&
      uint64_t{work.scissor[1]} + work.scissor[3] <= targets.height) {
    wgpuRenderPassEncoderSetScissorRect(pass, work.scissor[0], work.scissor[1], work.scissor[2], work.scissor[3]);
  }
  wgpuRenderPassEncoderSetPipeline(pass, composite.get());
  wgpuRenderPassEncoderSetBindGroup(pass, 0, group.get(), 0, nullptr);
  wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
  wgpuRenderPassEncoderEnd(pass);
  wgpuRenderPassEncoderRelease(pass);
  webgpu::gpu_prof::end_zone(zone);
}

} // namespace easel::gfx::enhanced
