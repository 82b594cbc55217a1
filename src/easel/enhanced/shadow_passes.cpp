// The light-shadow passes of a flush (render worker): the depth pre-pass of the recorded draws, its float
// copy and incremental tile flags, the shadow-map atlas with its casters, the mask, and the copies of the
// mask planes into the shadow-mask buffer the GX shaders read.
#include "easel/device/gpu.h"
#include "easel/device/gpu_prof.h"
#include "easel/enhanced/effects.h"
#include "easel/frame/frame_core.h"
#include "easel/gx/gpu/bind_group_cache.h"
#include "easel/gx/gpu/draw_execute.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/gx/viewport.h"
#include "easel/pipeline_cache/pipelines.h"
#include "easel/textures/tex_copy_conv.h"

#include <algorithm>
#include <cmath>

namespace easel::gfx::enhanced {
namespace {

using webgpu::sv;

// Hands execute_custom_indexed_draw an empty RenderPass for the replays, which belong to no
// recorded pass. The object is static, so the returned reference stays valid after the call.
const RenderPass& no_pass() {
  static const RenderPass pass;
  return pass;
}

// On a software rasterizer the casters are drawn one light block at a time (see draw_shadow_casters); a
// GPU clips geometry to the tiles in hardware and takes the one instanced draw per caster.
bool split_casters_by_light() { return webgpu::detail::is_software_adapter(webgpu::g_adapter_info); }

// Gives a fresh pass encoder the bindings that the replayed draws take for granted. WebGPU carries
// no pipeline or bind group from one pass to the next, so this has to run after each begin and
// before replay_draws. A group that does not exist yet is left unbound.
void bind_replay_defaults(WGPURenderPassEncoder pass) {
  reset_pipeline_cache_slot();
  if (WGPUBindGroup g = shared_resources()->static_group.get()) wgpuRenderPassEncoderSetBindGroup(pass, 0, g, 0, nullptr);
  if (WGPUBindGroup g = gx::g_emptyTextureBindGroup.get()) wgpuRenderPassEncoderSetBindGroup(pass, 2, g, 0, nullptr);
}

// Builds a color attachment that either keeps the target's content or starts from `clear`. The
// clear color has no effect when `load` is true.
WGPURenderPassColorAttachment attachment(WGPUTextureView view, bool load, WGPUStoreOp store = WGPUStoreOp_Store,
                                         WGPUColor clear = {0, 0, 0, 0}) {
  WGPURenderPassColorAttachment a{};
  a.view = view;
  // WebGPU expects the undefined marker for a view that is not 3D. The zero left by the
  // initializer would name a slice and fail validation.
  a.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  a.loadOp = load ? WGPULoadOp_Load : WGPULoadOp_Clear;
  a.storeOp = store;
  a.clearValue = clear;
  return a;
}

// Reversed depth: a cleared target starts at 0 (far).
WGPURenderPassDepthStencilAttachment depth_attachment(WGPUTextureView view, bool load) {
  WGPURenderPassDepthStencilAttachment depth{};
  depth.view = view;
  depth.depthLoadOp = load ? WGPULoadOp_Load : WGPULoadOp_Clear;
  // The depth must survive the pass: the float copy and the mask read it afterwards, and an
  // incremental flush loads it to add its new draws.
  depth.depthStoreOp = WGPUStoreOp_Store;
  depth.depthClearValue = 0.0f;
  return depth;
}

// Draws the casters from index `first` on into the atlas, six instances per light, one for each
// cube face. The caller must have bound group 0 and set the viewport; groups 1 and 2 are set here
// for each draw. `drawn` counts casters, not draw calls, so one caster split over three lights
// adds 1. `skipped` counts casters whose pipeline could not be found.
void draw_shadow_casters(WGPURenderPassEncoder pass, const ShadowWork& work, size_t first, uint32_t& drawn,
                         int32_t& skipped) {
  // Light s owns the instances 6s to 6s + 5, so three lights give 18 instances and light 2 has 12
  // to 17. The split path below keeps this numbering through its first instance.
  const uint32_t instances = work.light_count * 6;
  // Without a face size or a column count there is no block to scissor to, so the single instanced
  // draw is used. This also keeps `s % t` and `s / t` below from dividing by zero.
  const bool by_light = split_casters_by_light() && work.atlas_face != 0 && work.atlas_columns != 0;
  WGPUBuffer index_buffer = shared_resources()->index_buffer.get();
  for (size_t i = first; i < work.draws.size(); ++i) {
    const CustomDraw& d = work.draws[i];
    // Pipeline 0 marks a draw that casts no shadow; it is passed over without counting as skipped.
    if (d.caster_pipeline == 0) continue;
    CompiledPipeline p;
    if (!find_pipeline(d.caster_pipeline, p, "shadow caster")) {
      ++skipped;
      continue;
    }
    const gx::DrawRecord& r = d.draw.record;
    // The caster's vertex stage reads this flush's face records from word 3 of the Immediate block.
    if (gx_uses_immediates()) {
      // A copy is changed, so the recorded draw keeps its own immediates when the same list is
      // replayed elsewhere.
      gx::Immediate imm = r.immediate;
      // The byte offset becomes an index of 32-bit words: offset 256 gives 64.
      imm._pad = work.face_offset / 4;
      wgpuRenderPassEncoderSetImmediateData(pass, 0, &imm, sizeof imm);
    }
    // With immediates the group takes a single dynamic offset and the second entry is ignored.
    // Without them the caster's immediate block comes from a buffer, at `caster_immediate`. The
    // count passed must match the dynamic bindings of the group's layout.
    const uint32_t offsets[2] = {r.uniforms.offset, d.caster_immediate};
    wgpuRenderPassEncoderSetBindGroup(pass, 1, shared_resources()->uniform_group.get(), gx_uses_immediates() ? 1 : 2,
                                      offsets);
    WGPUBindGroup textures = r.textures != 0 ? add_ref_bind_group(r.textures) : nullptr;
    wgpuRenderPassEncoderSetBindGroup(pass, 2, textures ? textures : gx::g_emptyTextureBindGroup.get(), 0, nullptr);
    // add_ref_bind_group handed out a reference of its own. It can go right after the call, since
    // the encoder keeps what it has bound; the shared empty group is not ours to release.
    if (textures) wgpuBindGroupRelease(textures);
    set_pipeline_cached(p.main.get(), pass);
    if (r.indexCount != 0) {
      // The range of this draw is bound as the buffer's start, which is why the draw calls below
      // use first index 0 and base vertex 0.
      wgpuRenderPassEncoderSetIndexBuffer(pass, index_buffer, WGPUIndexFormat_Uint16, r.indices.offset, r.indices.size);
    }
    if (!by_light) {
      if (r.indexCount != 0) wgpuRenderPassEncoderDrawIndexed(pass, r.indexCount, instances, 0, 0, 0);
      else wgpuRenderPassEncoderDraw(pass, r.vertexCount, instances, 0, 0);
    } else {
      // One light's six faces at a time, scissored to its block: the clip distances already keep each face
      // in its tile, but a software rasterizer applies them per pixel and would walk the whole atlas.
      for (uint32_t s = 0; s < work.light_count; ++s) {
        // A light's block is three faces wide and two high, and `t` counts blocks per row. With a
        // face of 512 and 4 columns, light 5 lies in column 1 and row 1: x = 1536, y = 1024, size
        // 1536 x 1024.
        const uint32_t v = work.atlas_face, t = work.atlas_columns;
        wgpuRenderPassEncoderSetScissorRect(pass, 3 * v * (s % t), 2 * v * (s / t), 3 * v, 2 * v);
        // The first instance 6 * s gives the vertex stage the same instance numbers as the single
        // large draw, so both paths pick the same light and face.
        if (r.indexCount != 0) wgpuRenderPassEncoderDrawIndexed(pass, r.indexCount, 6, 0, 0, 6 * s);
        else wgpuRenderPassEncoderDraw(pass, r.vertexCount, 6, 0, 6 * s);
      }
    }
    // The scissor is left on the last light's block. That is harmless between casters, because
    // `by_light` is fixed for the loop and each caster sets its own blocks.
    ++drawn;
  }
}

} // namespace

// Replays the recorded draws from `first` on into a target of another size: `sx` and `sy` scale
// each draw's viewport and scissor, `width` and `height` are the target's size. A negative
// `normal_filter` replays all of them; otherwise a draw needs an equal `normal_mark`. Group
// defaults must be bound before, as bind_replay_defaults does.
void replay_draws(WGPURenderPassEncoder pass, const std::vector<CustomDraw>& draws, size_t first, float sx, float sy,
                  uint32_t width, uint32_t height, int normal_filter) {
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  for (size_t i = first; i < draws.size(); ++i) {
    const CustomDraw& d = draws[i];
    if (normal_filter >= 0 && d.normal_mark != normal_filter) continue;
    const float* v = d.viewport;
    // Position and size scale, the depth range does not. The minimum of 1 keeps a small viewport
    // from vanishing: width 2 at scale 0.25 would be 0.5 and becomes 1.
    const gx::Viewport scaled{v[0] * sx, v[1] * sy, std::max(1.0f, v[2] * sx), std::max(1.0f, v[3] * sy), v[4], v[5]};
    const gx::TargetViewport t = gx::clamp_viewport(scaled, fw, fh);
    wgpuRenderPassEncoderSetViewport(pass, t.x, t.y, t.width, t.height, t.min_depth, t.max_depth);
    // Clamping comes before the cast because converting a negative or too large float to an
    // unsigned integer is undefined. It also keeps the scissor inside the target, as WebGPU
    // demands.
    const auto edge = [](float x, uint32_t limit) {
      return static_cast<uint32_t>(std::clamp(x, 0.0f, static_cast<float>(limit)));
    };
    // The edges are rounded outwards, so a partly covered texel is kept. A scissor at x = 5 of
    // width 6, scaled by 0.5, spans 2.5 to 5.5 and becomes 2 to 6.
    const uint32_t x0 = edge(std::floor(d.scissor[0] * sx), width), y0 = edge(std::floor(d.scissor[1] * sy), height);
    const uint32_t x1 = edge(std::ceil((d.scissor[0] + d.scissor[2]) * sx), width);
    const uint32_t y1 = edge(std::ceil((d.scissor[1] + d.scissor[3]) * sy), height);
    // A scissor that lies outside the target has both edges clamped to the same limit and gives
    // size 0; the test also keeps the unsigned subtraction from wrapping.
    wgpuRenderPassEncoderSetScissorRect(pass, x0, y0, x1 > x0 ? x1 - x0 : 0, y1 > y0 ? y1 - y0 : 0);
    execute_custom_indexed_draw(&d.draw, pass, no_pass());
  }
}

// Copies one target into its plane of the shared mask buffer. The planes lie one after another
// from `mask_base`, all with the same stride and height. A target that was never created is
// ignored and leaves its plane as it was.
void copy_to_mask_plane(WGPUCommandEncoder encoder, const EffectTarget& from, const ShadowWork& work, uint32_t plane) {
  if (!from.texture) return;
  const webgpu::gpu_prof::Zone zone = webgpu::gpu_prof::begin_zone(encoder, "Mask copy to buffer");
  WGPUTexelCopyTextureInfo src{};
  src.texture = from.texture.get();
  src.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferInfo dst{};
  dst.buffer = shared_resources()->shadow_mask_buffer.get();
  // The product is widened to 64 bits first. With 1024 bytes per row and 270 rows, plane 5 starts
  // 1,382,400 bytes after the base.
  dst.layout.offset = work.mask_base + uint64_t{plane} * work.row_bytes * work.mask_height;
  // WebGPU wants a multiple of 256 here, so `row_bytes` must arrive already padded. The RGBA8
  // masks and the R32Float depth both take four bytes per texel, which lets them share this
  // stride.
  dst.layout.bytesPerRow = work.row_bytes;
  dst.layout.rowsPerImage = work.mask_height;
  // Reading past the source texture would be a validation error, so the smaller of both sizes is
  // copied.
  const WGPUExtent3D extent{std::min(work.mask_width, from.width), std::min(work.mask_height, from.height), 1};
  wgpuCommandEncoderCopyTextureToBuffer(encoder, &src, &dst, &extent);
  webgpu::gpu_prof::end_zone(zone);
}

// Encodes one step of the shadow work: 0 is the depth pre-pass, 1 the atlas, 2 the mask,
// ray-marched or from the atlas as `plan.cube` says. It creates no targets, so encode_shadows must
// have sized them first. Everything variable comes from `work` and `plan`, which is what lets the
// wall-clock timing encode the same steps again later.
void encode_shadow_pass(WGPUCommandEncoder encoder, const ShadowWork& work, const ShadowPassPlan& plan, uint32_t k) {
  EffectObjects& e = effects();
  const uint32_t mw = work.mask_width, mh = work.mask_height;
  if (k == 0) {
    WGPURenderPassColorAttachment colors[2];
    uint32_t color_count = 0;
    if (plan.normals) {
      // The normals are the second color output, so the first slot needs a target too. Its content
      // is never read and is discarded.
      colors[0] = attachment(view_of(e.prepass_placeholder), false, WGPUStoreOp_Discard);
      // Normals and depth are loaded or cleared together, since both must hold the same set of
      // earlier draws.
      colors[1] = attachment(view_of(e.prepass_normals), plan.first != 0);
      color_count = 2;
    }
    WGPURenderPassDepthStencilAttachment depth = depth_attachment(view_of(e.shadow_depth), plan.first != 0);
    WGPURenderPassDescriptor d{};
    d.label = sv("Enhanced light-shadow depth");
    d.colorAttachmentCount = color_count;
    d.colorAttachments = color_count ? colors : nullptr;
    d.depthStencilAttachment = &depth;
    d.timestampWrites = shadow_pass_timestamps(0, "Enhanced light-shadow depth");
    WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &d);
    bind_replay_defaults(pass);
    // Recorded viewports are divided by `work.scale` to reach mask resolution: scale 2 gives a
    // factor of 0.5. The lower bound prevents a division by zero.
    const float s = 1.0f / std::max(work.scale, 0.001f);
    // The color targets of a pipeline must match the pass, hence filter 1 beside the two color
    // attachments and 0 for depth alone.
    replay_draws(pass, work.draws, plan.first, s, s, mw, mh, plan.normals ? 1 : 0);
    wgpuRenderPassEncoderEnd(pass);
    wgpuRenderPassEncoderRelease(pass);
    // The pass is over, so the pipeline remembered in the slot is no longer set on whatever
    // encoder comes next.
    reset_pipeline_cache_slot();
  } else if (k == 1) {
    // A start index above 0 means that the atlas already holds the earlier casters and is loaded,
    // not cleared.
    WGPURenderPassDepthStencilAttachment depth = depth_attachment(view_of(e.atlas), plan.atlas_first != 0);
    WGPURenderPassDescriptor d{};
    d.label = sv("Enhanced shadow-map atlas");
    d.depthStencilAttachment = &depth;
    d.timestampWrites = shadow_pass_timestamps(1, "Enhanced shadow-map atlas");
    WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &d);
    reset_pipeline_cache_slot();
    wgpuRenderPassEncoderSetBindGroup(pass, 0, shared_resources()->static_group.get(), 0, nullptr);
    // The viewport spans the whole atlas; the tile of a face is chosen by the vertex stage, not by
    // a viewport per face.
    wgpuRenderPassEncoderSetViewport(pass, 0, 0, static_cast<float>(e.atlas.width), static_cast<float>(e.atlas.height),
                                     0, 1);
    wgpuRenderPassEncoderSetScissorRect(pass, 0, 0, e.atlas.width, e.atlas.height);
    uint32_t drawn = 0;
    int32_t skipped = 0;
    draw_shadow_casters(pass, work, plan.atlas_first, drawn, skipped);
    wgpuRenderPassEncoderEnd(pass);
    wgpuRenderPassEncoderRelease(pass);
    reset_pipeline_cache_slot();
    RendererState& st = state();
    st.stat_lights.store(work.light_count);
    // An incremental flush reports just the casters it added, as counting starts at `atlas_first`.
    st.stat_casters.store(drawn);
    st.stat_skipped.store(skipped);
  } else if (!plan.cube) {
    const EffectTarget& depth_r = e.depth_r[e.depth_r_current];
    webgpu::BindGroup group = make_fx_bind_group(work.fx_offset, nullptr, nullptr, nullptr, view_of(depth_r));
    fullscreen_pass(encoder, "Light-shadow mask", view_of(e.mask[0]), e.xlshadow.get(), group.get(), false,
                    shadow_pass_timestamps(2, "Light-shadow mask"));
  } else {
    WGPURenderPassColorAttachment colors[4];
    // An incremental flush loads the masks, so tiles that are not redrawn keep their earlier
    // result. All four targets are attached even when fewer lights are in use, because the
    // pipeline writes four.
    for (int i = 0; i < 4; ++i) colors[i] = attachment(view_of(e.mask[i]), work.incremental);
    WGPUBindGroupEntry entries[6]{};
    entries[0].binding = 0;
    entries[0].buffer = shared_resources()->uniform_buffer.get();
    entries[0].offset = work.fx_offset;
    entries[0].size = sizeof(Fx);
    entries[1].binding = 3;
    // A bind group must fill each binding of its layout, so a dummy view stands in when there are
    // no tile flags.
    entries[1].textureView = plan.tile_view ? plan.tile_view : view_of(e.dummy);
    entries[2].binding = 5;
    entries[2].textureView = view_of(e.depth_r[e.depth_r_current]);
    entries[3].binding = 6;
    entries[3].textureView = view_of(e.atlas);
    entries[4].binding = 7;
    entries[4].sampler = e.compare.get();
    entries[5].binding = 8;
    entries[5].buffer = shared_resources()->storage_buffer.get();
    // The same face records feed the casters' vertex stage and this pass, so the lookup uses the
    // matrices the atlas was drawn with. The offset must meet the device's alignment for storage
    // bindings.
    entries[5].offset = work.face_offset;
    entries[5].size = work.face_size;
    WGPUBindGroupDescriptor bd{};
    bd.label = sv("Enhanced shadow maps");
    bd.layout = e.shadow_layout.get();
    bd.entryCount = 6;
    bd.entries = entries;
    webgpu::BindGroup group(wgpuDeviceCreateBindGroup(webgpu::g_device.get(), &bd));
    WGPURenderPassDescriptor d{};
    d.label = sv("Shadow-map mask");
    d.colorAttachmentCount = 4;
    d.colorAttachments = colors;
    d.timestampWrites = shadow_pass_timestamps(2, "Shadow-map mask");
    WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &d);
    wgpuRenderPassEncoderSetPipeline(pass, e.xlcube.get());
    wgpuRenderPassEncoderSetBindGroup(pass, 0, group.get(), 0, nullptr);
    // Three vertices without a vertex buffer: one triangle that covers the target.
    wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
    wgpuRenderPassEncoderEnd(pass);
    wgpuRenderPassEncoderRelease(pass);
  }
}

// Runs the shadow work of one flush. The order matters: the pre-pass writes depth, its float copy
// feeds tile flags, ambient occlusion and mask, the atlas must exist before the mask samples it,
// and each plane is copied after its target is drawn. `first` tracks how much of the earlier
// content can be kept and falls to 0 once a target it relies on is new.
void encode_shadows(WGPUCommandEncoder encoder, const ShadowWork& work) {
  // Without its pipelines there is no mask to draw.
  if (!create_effect_pipelines()) return;
  EffectObjects& e = effects();
  state().encoded.store(true);
  // The slot must be chosen before the first pass, which already asks for its timestamp writes;
  // finish_shadow_timing closes it at the end.
  pick_shadow_timing_slot();
  const uint32_t mw = work.mask_width, mh = work.mask_height;
  // A new depth target holds none of the earlier draws: all are drawn again.
  size_t first = work.first_draw;
  if (ensure_target(e.shadow_depth, mw, mh, depth_format(), kBind | kRender, "Enhanced light-shadow depth")) first = 0;
  // The normal target only when every draw of the work writes it.
  bool normals = work.ao_wanted;
  // One unmarked draw switches the normals off for the whole flush. An empty list leaves them as
  // `ao_wanted` says.
  for (const CustomDraw& d : work.draws) normals = normals && d.normal_mark != 0;
  if (normals) {
    const bool fresh =
        ensure_target(e.prepass_normals, mw, mh, WGPUTextureFormat_RGBA8Unorm, kBind | kRender, "Enhanced pre-pass normals");
    // The return value is unused because a new placeholder loses nothing: its content is discarded
    // anyway.
    ensure_target(e.prepass_placeholder, mw, mh, WGPUTextureFormat_RGBA8Unorm, kRender,
                  "Enhanced pre-pass color placeholder");
    // If the last pre-pass wrote no normals, the kept target has holes where the earlier draws
    // are, so everything is drawn again even though the depth was still good.
    if (fresh || !e.last_prepass_normals) first = 0;
  }
  const char* depth_r_label = "Enhanced light-shadow depth R";
  ensure_target(e.depth_r[e.depth_r_current], mw, mh, WGPUTextureFormat_R32Float, kCopy | kBind | kRender,
                depth_r_label);
  ensure_target(e.mask[0], mw, mh, WGPUTextureFormat_RGBA8Unorm, kCopy | kBind | kRender, "Enhanced light-shadow mask");
  ensure_mask_pipelines(work.ao_wanted);
  // The depth pre-pass at mask resolution.
  ShadowPassPlan plan{first, normals, false, 0, nullptr};
  encode_shadow_pass(encoder, work, plan, 0);
  // Kept for the next flush, which may add to the normals only if this one wrote them.
  e.last_prepass_normals = normals;
  // The depth as a float texture; with incremental masks, flags of the 8 x 8 tiles whose depth changed.
  const bool tiles = work.incremental && ensure_tile_flag_pipeline();
  if (tiles) {
    // The two float copies alternate: this flush writes one while the other still holds the
    // previous depth to compare with. Index 0 becomes 1, and `^ 1` then names 0 as the previous.
    e.depth_r_current ^= 1;
    const EffectTarget& previous = e.depth_r[e.depth_r_current ^ 1];
    // A comparison means something only if earlier draws were kept and the older copy has the same
    // size. Otherwise the pass just clears, which marks all tiles as changed.
    const bool changed_only = first > 0 && previous.texture && previous.width == mw && previous.height == mh;
    ensure_target(e.depth_r[e.depth_r_current], mw, mh, WGPUTextureFormat_R32Float, kCopy | kBind | kRender,
                  depth_r_label);
    tex_copy_conv::encode_depth_snapshot(encoder, view_of(e.shadow_depth), 1, view_of(e.depth_r[e.depth_r_current]));
    // Rounded up so that a partial tile at the edge gets a flag: a width of 500 gives 63 tiles,
    // where 62 would cover just 496.
    ensure_target(e.tile_flags, (mw + 7) / 8, (mh + 7) / 8, WGPUTextureFormat_R8Unorm, kBind | kRender,
                  "Enhanced mask tile flags");
    const webgpu::gpu_prof::Zone zone = webgpu::gpu_prof::begin_zone(encoder, "Enhanced mask tile flags");
    WGPURenderPassColorAttachment flags = attachment(view_of(e.tile_flags), false, WGPUStoreOp_Store, {1, 1, 1, 1});
    WGPURenderPassDescriptor d{};
    d.label = sv("Enhanced mask tile flags");
    d.colorAttachmentCount = 1;
    d.colorAttachments = &flags;
    WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &d);
    if (changed_only) {
      WGPUBindGroupEntry entries[3]{};
      entries[0].binding = 5;
      entries[0].textureView = view_of(e.depth_r[e.depth_r_current]);
      entries[1].binding = 9;
      entries[1].textureView = view_of(previous);
      entries[2].binding = 10;
      entries[2].sampler = e.point.get();
      WGPUBindGroupDescriptor bd{};
      bd.label = sv("Enhanced mask tile flags");
      bd.layout = e.tile_layout.get();
      bd.entryCount = 3;
      bd.entries = entries;
      webgpu::BindGroup group(wgpuDeviceCreateBindGroup(webgpu::g_device.get(), &bd));
      // The draw replaces the cleared 1 in each tile with the outcome of the depth comparison.
      wgpuRenderPassEncoderSetPipeline(pass, e.dirty.get());
      wgpuRenderPassEncoderSetBindGroup(pass, 0, group.get(), 0, nullptr);
      wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
    }
    wgpuRenderPassEncoderEnd(pass);
    wgpuRenderPassEncoderRelease(pass);
    webgpu::gpu_prof::end_zone(zone);
  } else {
    tex_copy_conv::encode_depth_snapshot(encoder, view_of(e.shadow_depth), 1, view_of(e.depth_r[e.depth_r_current]));
  }
  // Taken after the swap above; an earlier reference would name the previous flush's depth.
  const EffectTarget& depth_r = e.depth_r[e.depth_r_current];
  WGPUTextureView tile_view = tiles ? view_of(e.tile_flags) : nullptr;
  plan.tile_view = tile_view;
  // The depth goes into plane 5 of the mask buffer the GX shaders read.
  copy_to_mask_plane(encoder, depth_r, work, 5);
  if (work.ao_wanted) encode_mask_ao(encoder, work, normals ? view_of(e.prepass_normals) : nullptr, tile_view, tiles);
  if (work.shadows_wanted) {
    if (work.shadow_map_mode == 1 && ensure_shadow_map_pipeline()) {
      plan.cube = true;
      // This starts from the work's own index, not from `plan.first`: a new depth target makes the
      // pre-pass start over but leaves the atlas valid. Just a new atlas forces all casters to be
      // drawn again.
      plan.atlas_first = work.first_draw;
      if (ensure_target(e.atlas, work.atlas_width, work.atlas_height, depth_format(), kBind | kRender,
                        "Enhanced shadow-map atlas")) {
        plan.atlas_first = 0;
      }
      static const char* const kMaskLabels[4] = {"Enhanced light-shadow mask", "Enhanced light-shadow mask 2",
                                                 "Enhanced light-shadow mask 3", "Enhanced light-shadow mask 4"};
      // The cube mask pass attaches all four targets, so they must exist even for a single light.
      for (int i = 1; i < 4; ++i) {
        ensure_target(e.mask[i], mw, mh, WGPUTextureFormat_RGBA8Unorm, kCopy | kBind | kRender, kMaskLabels[i]);
      }
      // The atlas: every caster once per cube face of every shadowed light.
      encode_shadow_pass(encoder, work, plan, 1);
      // The mask of up to sixteen lights from the atlas.
      encode_shadow_pass(encoder, work, plan, 2);
      for (uint32_t plane = 1; plane < 4; ++plane) {
        // Plane p holds the lights 4p to 4p + 3. Nine lights fill planes 1 and 2 besides plane 0,
        // and plane 3 is not copied.
        if (work.light_count > 4 * plane) copy_to_mask_plane(encoder, e.mask[plane], work, plane);
      }
    }
    // Without the atlas: the ray-marched mask of the first four lights.
    if (!plan.cube) encode_shadow_pass(encoder, work, plan, 2);
    copy_to_mask_plane(encoder, e.mask[0], work, 0);
    // Called once the plan is final, since the replay needs the same `cube`, `atlas_first` and
    // tile view that were encoded here.
    keep_for_wall_timing(work, plan);
  }
  finish_shadow_timing(encoder);
}

} // namespace easel::gfx::enhanced
