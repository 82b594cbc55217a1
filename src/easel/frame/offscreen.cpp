// Offscreen passes (the EFB pass set aside and resumed), their cached targets, and pass snapshots.
#include "easel/device/gpu.h"
#include "easel/frame/frame_services.h"
#include "easel/frame/recording_internal.h"
#include "easel/gx/fifo.h"

#include <cstdlib>
#include <map>
#include <vector>

namespace easel::gfx {

namespace recording {

namespace {

// Switches recording between the scene (EFB) pass and passes on targets of their own, and hands
// out copies of a finished pass. begin_offscreen sets the EFB pass aside or finishes the running
// offscreen pass, then opens a new one; end_offscreen finishes it and puts the EFB pass back with
// its viewport and scissor. Recording state lives in g_state, and the current pass is the last in
// the packet. resolve_pass attaches snapshot textures to the current pass and ends it. Those
// textures come from a pool per frame slot, reused once the pool is rewound.
struct SnapshotPool {
  std::deque<SnapshotSet> sets; // references stay valid while sets are appended
  size_t used = 0;
};

SnapshotPool g_pools[kFrameSlots];
// Keyed by exact width and height. Entries stay until clear_offscreen_caches, so each distinct
// size costs one color and one depth texture.
std::map<std::pair<uint32_t, uint32_t>, OffscreenTargets> g_offscreen_cache;
OffscreenTargets g_current_offscreen;

} // namespace

// Only the counter goes back; the textures stay, so a frame that asks for the same snapshots in
// the same order creates none.
void reset_snapshot_pool(uint32_t slot) { g_pools[slot % kFrameSlots].used = 0; }

void destroy_snapshot_pools() {
  for (SnapshotPool& p : g_pools) p = SnapshotPool{};
}

// Lets go of the handles only; the cache still holds the textures for the next pass of that size.
void release_offscreen_targets() { g_current_offscreen = OffscreenTargets{}; }

} // namespace recording

namespace {

using recording::current_pass;
using recording::g_state;
constexpr LogModule Log{"easel::gfx"};

bool tex_log() {
  static const bool on = std::getenv("EASEL_TEX_LOG") != nullptr;
  return on;
}

Texture make_texture(const char* label, uint32_t width, uint32_t height, WGPUTextureFormat format,
                     WGPUTextureUsage usage) {
  WGPUTextureDescriptor td{};
  td.label = webgpu::sv(label);
  td.usage = usage;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {width, height, 1};
  td.format = format;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  Texture t(wgpuDeviceCreateTexture(webgpu::g_device.get(), &td));
  if (tex_log()) Log.report(EASEL_LOG_INFO, "texture '{}' {}x{} created", label, width, height);
  return t;
}

TextureView default_view(const Texture& t) { return TextureView(t ? wgpuTextureCreateView(t.get(), nullptr) : nullptr); }

} // namespace

// [SECTION] Offscreen passes

void begin_offscreen(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) Log.fatal("begin_offscreen requires nonzero dimensions ({}x{})", width, height);
  if (g_state.packet == nullptr || current_pass() == nullptr) {
    Log.fatal("begin_offscreen called outside of an active recording frame");
  }
  // Starting a second offscreen pass replaces the first. The EFB pass and its saved viewport stay
  // as they were, so one end_offscreen returns to the scene however many passes were begun.
  if (g_state.offscreen) {
    finish_current_offscreen();
  } else {
    suspend_efb();
  }
  start_offscreen(width, height);
}

void end_offscreen() {
  finish_current_offscreen();
  // Needs the offscreen flag still set, which finish_current_offscreen leaves alone.
  restore_efb();
}

void suspend_efb() {
  RenderPass* pass = current_pass();
  if (g_state.packet == nullptr || pass == nullptr) Log.fatal("suspend_efb called outside of an active recording frame");
  if (g_state.offscreen) Log.fatal("suspend_efb called while offscreen rendering is active");
  if (g_state.efb_held) Log.fatal("suspend_efb called with an EFB pass already suspended");
  if (pass->copy_destination || pass->color_snapshot || pass->depth_snapshot || pass->normal_snapshot) {
    // Its copy or snapshot must be taken now: posted unchanged, still named by the pass index.
    g_state.packet->end_pass(g_state.pass);
  } else {
    // Set aside open (the current pass is always the last), so the scene needs no store and reload.
    g_state.held_efb = std::move(g_state.packet->passes.back());
    g_state.packet->passes.pop_back();
    g_state.efb_held = true;
    // Points at the pass that is now last: 3 becomes 2, and 0 becomes kNoPass because the list is
    // empty.
    g_state.pass = g_state.pass == 0 ? kNoPass : g_state.pass - 1;
  }
  // Saved on both paths, since start_offscreen overwrites them and restore_efb brings them back.
  g_state.saved_viewport = g_state.viewport;
  g_state.saved_scissor = g_state.scissor;
}

void start_offscreen(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) Log.fatal("start_offscreen requires nonzero dimensions ({}x{})", width, height);
  if (g_state.packet == nullptr) Log.fatal("start_offscreen called outside of an active recording frame");
  recording::g_current_offscreen = get_offscreen_targets(width, height);
  const OffscreenTargets& t = recording::g_current_offscreen;
  RenderPass p;
  p.label = "Offscreen";
  p.color_count = 1;
  PassAttachment& a = p.color[0];
  a.kind = 0;
  a.format = t.color_format;
  a.size = {width, height, 1};
  a.view = t.color_view;
  a.load_op = WGPULoadOp_Undefined;
  // A cached target still holds what its previous pass drew, so color and depth both start
  // cleared.
  a.clear = true;
  a.store_op = WGPUStoreOp_Store;
  p.depth_view = t.depth_view;
  p.depth_format = t.depth_format;
  p.color_texture = t.color_texture;
  p.color_copy_view = t.color_view;
  p.depth_copy_view = t.depth_view;
  p.sample_count = 1;
  p.depth_clear = true;
  p.depth_clear_value = 0.0f; // the farthest reversed depth, as the EFB's clear of 0xFFFFFF gives
  p.depth_store_op = WGPUStoreOp_Store;
  p.has_depth = true;
  p.has_stencil = false;
  g_state.packet->passes.push_back(std::move(p));
  g_state.pass = static_cast<uint32_t>(g_state.packet->passes.size() - 1);
  g_state.offscreen = true;
  g_state.viewport = {0, 0, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
  g_state.scissor = {0, 0, width, height};
  // A WebGPU pass starts with its own default viewport and scissor, so a new pass needs them
  // recorded.
  recording::record_viewport_and_scissor();
}

void finish_current_offscreen() {
  RenderPass* pass = current_pass();
  if (g_state.packet == nullptr || pass == nullptr) {
    Log.fatal("finish_current_offscreen called outside of an active recording frame");
  }
  if (!g_state.offscreen) Log.fatal("finish_current_offscreen called without an active offscreen pass");
  // Nobody copies or snapshots it: nothing to encode (its pre-pass operations still run).
  pass->skip = !pass->copy_destination && !pass->color_snapshot && !pass->depth_snapshot && !pass->normal_snapshot;
  g_state.packet->end_pass(g_state.pass);
  recording::release_offscreen_targets();
}

void restore_efb() {
  if (g_state.packet == nullptr) Log.fatal("restore_efb called outside of an active recording frame");
  if (!g_state.offscreen) Log.fatal("restore_efb called without a suspended EFB pass");
  g_state.offscreen = false;
  detail::FramePacket& packet = *g_state.packet;
  // Mirrors suspend_efb: a held pass goes back with its recorded commands, while one that was
  // posted for a copy or snapshot is followed by a new EFB pass.
  if (g_state.efb_held) {
    packet.passes.push_back(std::move(g_state.held_efb));
    g_state.held_efb = RenderPass{};
    g_state.efb_held = false;
  } else {
    RenderPass p;
    p.label = "EFB";
    init_scene_targets(p);
    for (uint32_t i = 0; i < p.color_count; ++i) {
      p.color[i].load_op = WGPULoadOp_Undefined;
      // The posted pass already drew part of the scene; clearing color here or depth below would
      // lose it.
      p.color[i].clear = false;
    }
    p.depth_clear = false;
    packet.passes.push_back(std::move(p));
  }
  g_state.pass = static_cast<uint32_t>(packet.passes.size() - 1);
  // The scene targets as they are now (a resize may have replaced them); commands and clears stay.
  init_scene_targets(packet.passes.back());
  g_state.viewport = g_state.saved_viewport;
  g_state.scissor = g_state.saved_scissor;
  recording::record_viewport_and_scissor();
}

bool is_offscreen_active() { return g_state.offscreen; }

OffscreenTargets get_offscreen_targets(uint32_t width, uint32_t height) {
  auto it = recording::g_offscreen_cache.find({width, height});
  if (it != recording::g_offscreen_cache.end()) return it->second;
  OffscreenTargets t;
  t.width = width;
  t.height = height;
  t.color_format = webgpu::g_present_config.surface.format;
  t.color_texture = make_texture("Offscreen Color", width, height, t.color_format,
                                 WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst |
                                     WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment);
  t.color_view = default_view(t.color_texture);
  t.depth_format = webgpu::g_present_config.depth_format;
  t.depth_texture = make_texture("Offscreen Depth", width, height, t.depth_format,
                                 WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment);
  t.depth_view = default_view(t.depth_texture);
  recording::g_offscreen_cache.emplace(std::make_pair(width, height), t);
  return t;
}

void clear_offscreen_caches() {
  recording::g_offscreen_cache.clear();
  // A bind group keeps the views it was made with, so cached groups would otherwise hold on to the
  // dropped textures.
  services().clear_bind_group_cache();
}

// [SECTION] Passes for host code and snapshots

bool create_pass(uint32_t width, uint32_t height) {
  // The checks in this function come first because begin_offscreen treats the same mistakes as
  // fatal, while a caller here gets a warning and false.
  if (width == 0 || height == 0) {
    Log.report(EASEL_LOG_WARNING, "create_pass: invalid size {}x{}", width, height);
    return false;
  }
  // Queued GX commands may change the current pass, so they run before the state is looked at.
  gx::fifo::drain();
  if (g_state.packet == nullptr || current_pass() == nullptr) {
    Log.report(EASEL_LOG_WARNING, "create_pass: called outside an active render pass");
    return false;
  }
  if (g_state.offscreen) {
    Log.report(EASEL_LOG_WARNING, "create_pass: an offscreen pass is already active (nesting is unsupported)");
    return false;
  }
  begin_offscreen(width, height);
  return true;
}

// Ends the current pass even when nothing is requested. A failed call leaves the result empty; a
// part that is unavailable leaves only its own fields empty, and the call still returns true.
bool resolve_pass(const SnapshotRequest& request, PassSnapshot& result) {
  result = PassSnapshot{};
  gx::fifo::drain();
  RenderPass* pass = current_pass();
  if (g_state.packet == nullptr || pass == nullptr) {
    Log.report(EASEL_LOG_WARNING, "resolve_pass: called outside an active render pass");
    return false;
  }
  bool depth = request.depth;
  if (depth && !services().depth_snapshot_supported()) {
    Log.report(EASEL_LOG_WARNING, "resolve_pass: depth snapshots are unsupported on this device");
    depth = false;
  }
  const bool normal = request.normal && pass->normal_texture;
  // Asks for the target only for the scene, on a device with core features and one sample per
  // pixel. It is not made now, so this call's normal fields stay empty if the pass has no normals
  // texture.
  if (request.normal && !g_state.offscreen && !webgpu::g_present_config.scene_normals &&
      webgpu::g_has_core_features && webgpu::g_present_config.msaa_samples == 1) {
    g_state.normals_requested = true; // the next frame's start makes the scene normals target
  }
  const uint32_t width = pass->color[0].size.width;
  const uint32_t height = pass->color[0].size.height;
  if (request.color || depth || normal) {
    SnapshotSet& set = acquire_snapshot_set(width, height, request.color, depth, normal);
    if (request.color) {
      pass->color_snapshot = set.color.texture;
      result.color_texture = set.color.texture;
      result.color_view = set.color.view;
      result.color_format = set.color.format;
    }
    if (depth) {
      // Depth gets a view and the others a texture: the depth snapshot is an R32Float render
      // attachment, while color and normals are copy destinations.
      pass->depth_snapshot = set.depth.view;
      result.depth_texture = set.depth.texture;
      result.depth_view = set.depth.view;
    }
    if (normal) {
      pass->normal_snapshot = set.normal.texture;
      result.normal_texture = set.normal.texture;
      result.normal_view = set.normal.view;
    }
  }
  result.width = width;
  result.height = height;
  if (g_state.offscreen) {
    // Sees the snapshots attached above, so a pass that has one is encoded rather than skipped,
    // and then goes back to the EFB pass.
    end_offscreen();
    return true;
  }
  pass->skip = recording::has_nothing_to_do(*pass);
  g_state.packet->end_pass(g_state.pass);
  // The scene goes on in a new pass, as the snapshot belongs to the end of the old one.
  restart_pass();
  return true;
}

SnapshotSet& acquire_snapshot_set(uint32_t width, uint32_t height, bool color, bool depth, bool normal) {
  recording::SnapshotPool& pool = recording::g_pools[g_state.slot % kFrameSlots];
  // Grows by one set when a frame takes more than before: with two sets and both used, the third
  // request adds one at index 2.
  if (pool.used == pool.sets.size()) pool.sets.emplace_back();
  SnapshotSet& set = pool.sets[pool.used++];
  auto make = [&](SnapshotTexture& t, const char* label, WGPUTextureFormat format, WGPUTextureUsage usage) {
    t = SnapshotTexture{};
    t.texture = make_texture(label, width, height, format, usage);
    t.view = default_view(t.texture);
    t.width = width;
    t.height = height;
    t.format = format;
  };
  const WGPUTextureFormat scene = webgpu::g_present_config.surface.format;
  auto stale = [&](const SnapshotTexture& t) { return !t.texture || t.width != width || t.height != height; };
  // Color also compares the format, which follows the surface and can change; depth and normals
  // have fixed formats. Parts not asked for keep their textures for a later request.
  if (color && (stale(set.color) || set.color.format != scene)) {
    make(set.color, "Pass Snapshot Color", scene,
         WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding);
  }
  if (depth && stale(set.depth)) {
    make(set.depth, "Pass Snapshot Depth", WGPUTextureFormat_R32Float,
         WGPUTextureUsage_CopySrc | WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment);
  }
  if (normal && stale(set.normal)) {
    make(set.normal, "Pass Snapshot Normal", WGPUTextureFormat_RGB10A2Unorm,
         WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding);
  }
  return set;
}

} // namespace easel::gfx
