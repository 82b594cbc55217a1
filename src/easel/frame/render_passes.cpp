// Render passes of a recorded frame: the recording's life cycle, opening, sealing, splitting and
// continuing passes, and posting each sealed pass to the render worker at once.
#include "easel/device/gpu.h"
#include "easel/frame/frame_services.h"
#include "easel/frame/recording_internal.h"
#include "easel/frame/render_worker.h"
#include "easel/gx/state.h"
#include "easel/gx/viewport.h"

#include <cstring>

namespace easel::gfx {

namespace recording {

// Drawing calls become a list of passes in the frame packet, and each pass goes to the worker as
// soon as it ends. The order is start_recording, which opens pass 0, then commands and further
// passes, then finish, which ends the last pass, and end_recording, which hands the packet back.
// g_state carries the packet, the current pass index, the viewport and the scissor between these
// calls without a lock. After end_pass the worker may be reading a pass, so everything a pass
// needs must be set before it.
State g_state;

// A WebGPU render pass begins with the viewport and scissor covering the whole attachment, so this
// is called again after each new pass has become the current one.
void record_viewport_and_scissor() {
  const ViewportValues& v = g_state.viewport;
  const float vp[6] = {v.x, v.y, v.width, v.height, v.znear, v.zfar};
  push_command(CommandType::SetViewport, vp);
  const ScissorValues& s = g_state.scissor;
  const uint32_t sc[4] = {s.x, s.y, s.width, s.height};
  push_command(CommandType::SetScissor, sc);
}

// Attachments are copied whole, clear flags included, which restart_pass then turns off. Fields
// not listed here keep their defaults, so a new field that describes the targets must be added to
// the list.
RenderPass continuation_of(const RenderPass& from, const char* label) {
  RenderPass p;
  p.label = label;
  for (uint32_t i = 0; i < 8; ++i) p.color[i] = from.color[i];
  p.color_count = from.color_count;
  p.depth_view = from.depth_view;
  p.depth_format = from.depth_format;
  p.color_texture = from.color_texture;
  p.color_copy_view = from.color_copy_view;
  p.depth_copy_view = from.depth_copy_view;
  p.normal_texture = from.normal_texture;
  p.sample_count = from.sample_count;
  p.has_depth = from.has_depth;
  p.has_stencil = from.has_stencil;
  return p;
}

// Viewport and scissor commands do not count as work: a pass holding just the two that
// record_viewport_and_scissor adds gives true. A pass that only clears gives false.
bool has_nothing_to_do(const RenderPass& pass) {
  if (pass.copy_destination || pass.color_snapshot || pass.depth_snapshot || pass.normal_snapshot) return false;
  if (pass.has_draws || pass.depth_clear) return false;
  for (uint32_t i = 0; i < pass.color_count; ++i) {
    if (pass.color[i].clear) return false;
  }
  return true;
}

} // namespace recording

namespace {

using recording::g_state;
using recording::current_pass;
constexpr LogModule Log{"easel::gfx"};

// Indexed by the numeric value of CommandType, so the order must follow the enum, and the bound in
// command_type_name must change with the length.
const char* const kCommandNames[] = {"SetViewport", "SetScissor", "Draw", "CustomDraw", "DebugMarker"};

// Does not make the new pass current: until the caller sets g_state.pass, current_pass still finds
// the old one.
RenderPass& append_pass(RenderPass pass, size_t reserve) {
  detail::FramePacket& packet = *g_state.packet;
  pass.commands.reserve(reserve);
  packet.passes.push_back(std::move(pass));
  return packet.passes.back();
}

} // namespace

const char* command_type_name(CommandType type) {
  const auto i = static_cast<uint32_t>(type);
  return i < 5 ? kCommandNames[i] : "";
}

void push_command(CommandType type, const void* payload) {
  RenderPass* pass = current_pass();
  if (pass == nullptr) {
    Log.report(EASEL_LOG_WARNING, "Dropping command {}", command_type_name(type));
    return;
  }
  // The worker may already be encoding a sealed pass, and appending would change the command list
  // while it is read.
  if (pass->sealed) {
    Log.fatal("Attempted to append command {} to sealed render pass {}", command_type_name(type), g_state.pass);
  }
  // A debug marker counts as a draw so that a pass holding nothing else is not taken for one with
  // nothing to do.
  if (type == CommandType::Draw || type == CommandType::CustomDraw || type == CommandType::DebugMarker) {
    pass->has_draws = true;
  }
  Command& c = pass->commands.emplace_back();
  c.type = type;
  std::memcpy(c.payload, payload, sizeof c.payload);
}

void start_recording(detail::FramePacket& packet, uint32_t slot) {
  // The scene normals target an offscreen pass asked for is made between frames, before any pass uses the targets.
  if (g_state.normals_requested && webgpu::ensure_scene_normals()) g_state.normals_requested = false;
  // A fresh frame: its packet, snapshot pool and enhanced-lighting state; an EFB pass an offscreen pass of the last
  // frame left suspended is dropped.
  g_state.packet = &packet;
  g_state.slot = slot;
  recording::reset_snapshot_pool(slot);
  services().enhanced_reset_frame_state();
  g_state.draws = 0;
  g_state.merged_draws = 0;
  if (g_state.efb_held) {
    g_state.held_efb = RenderPass{};
    g_state.efb_held = false;
  }
  // The frame's first pass clears colour and depth (reversed depth: console Z clears to 1 - Z / 16777215).
  RenderPass first;
  first.label = "EFB";
  init_scene_targets(first);
  const gx::GXState& gx = gx::g_gxState;
  std::memcpy(first.color[0].clear_color, gx.clearColor, sizeof first.color[0].clear_color);
  // The mask keeps the low 24 bits: 0xFFFFFF, the farthest console depth, gives 0.0, and 0 gives
  // 1.0.
  first.depth_clear_value = 1.0f - static_cast<float>(gx.clearDepth & 0xFFFFFF) / 16777215.0f;
  append_pass(std::move(first), 2048);
  // The packet must arrive with no passes, since index 0 is taken to be the pass just appended.
  g_state.pass = 0;
  // The GX viewport and scissor, scaled to the render target.
  const gx::Viewport v = gx::scale_viewport(gx.viewport);
  g_state.viewport = {v.left, v.top, v.width, v.height, v.znear, v.zfar};
  const gx::Scissor s = gx::scale_scissor(gx.scissor);
  // Negative values are raised to 0 before the cast, which would otherwise turn -4 into
  // 4294967292.
  g_state.scissor = {static_cast<uint32_t>(std::max(s.left, 0)), static_cast<uint32_t>(std::max(s.top, 0)),
                     static_cast<uint32_t>(std::max(s.width, 0)), static_cast<uint32_t>(std::max(s.height, 0))};
  recording::record_viewport_and_scissor();
}

void init_scene_targets(RenderPass& pass) {
  // The default constructor reads the current device targets and settings, so the layout and the
  // views below describe the same targets.
  const RenderTargetLayout layout;
  const uint32_t samples = layout.sample_count;
  pass.color_count = layout.color_count;
  PassAttachment& a = pass.color[0];
  a.kind = 0;
  a.format = layout.color[0].format;
  a.size = webgpu::g_render_target.size;
  a.view = webgpu::g_render_target.view;
  // With more than one sample, drawing goes to the multisampled target and is resolved into a
  // single-sampled one; with one sample there is nothing to resolve.
  a.resolve_target = samples > 1 ? webgpu::g_resolve_target.view : TextureView();
  for (uint32_t i = 1; i < layout.color_count; ++i) {
    if (layout.color[i].kind != 1) Log.fatal("Scene render-target attachment {} has no backing texture", i);
    PassAttachment& e = pass.color[i];
    e.kind = 1;
    e.format = layout.color[i].format;
    e.size = webgpu::g_normals_target.size;
    e.view = webgpu::g_normals_target.view;
  }
  pass.depth_view = webgpu::g_depth_target.view;
  pass.depth_format = layout.depth_format;
  // Copies read the single-sampled picture: the resolve target at 4 samples, the render target
  // itself at 1.
  const webgpu::TargetTexture& single = samples > 1 ? webgpu::g_resolve_target : webgpu::g_render_target;
  pass.color_texture = single.texture;
  pass.color_copy_view = single.view;
  pass.depth_copy_view = webgpu::g_depth_target.view;
  pass.normal_texture = webgpu::g_normals_target.texture;
  pass.sample_count = samples;
  pass.has_depth = true;
  pass.has_stencil = false;
}

void detail::FramePacket::seal_pass(uint32_t index) {
  if (index < passes.size()) passes[index].sealed = true;
}

// Seals first, so no command can be added once the op is posted. make_frame_op looks the index up
// in g_state.packet, so this must be the packet being recorded.
void detail::FramePacket::end_pass(uint32_t index) {
  seal_pass(index);
  const auto op_index = static_cast<uint32_t>(ops.size());
  ops.push_back(make_frame_op(FrameOpKind::Pass, index));
  enqueue_op(*this, op_index);
}

// An index out of range, or no packet, leaves the op's pointer null, and the job that enqueue_op
// posts then does nothing.
FrameOp make_frame_op(FrameOpKind kind, uint32_t index) {
  FrameOp op;
  op.kind = kind;
  op.index = index;
  detail::FramePacket* packet = g_state.packet;
  if (packet == nullptr) return op;
  switch (kind) {
  case FrameOpKind::Pass:
    if (index < packet->passes.size()) op.pass = &packet->passes[index];
    break;
  case FrameOpKind::TextureCopy:
    if (index < packet->texture_copies.size()) op.texture_copy = &packet->texture_copies[index];
    break;
  case FrameOpKind::EncoderTask:
    if (index < packet->encoder_tasks.size()) op.encoder_task = &packet->encoder_tasks[index];
    break;
  }
  // The op keeps the region sizes of this moment, so data pushed later for the next passes does
  // not change what it covers.
  for (uint32_t r = 0; r < kRegionCount; ++r) op.marks[r] = packet->regions[r].size();
  op.upload_count = packet->uploads.size();
  op.uploads.reserve(packet->uploads.size());
  // Each op lists all uploads the packet holds by now, not just the new ones: with two before the
  // first op and one after it, the first lists two and the second three. Only addresses are kept,
  // so the uploads must stay in place until the op has run.
  for (const TextureUpload& u : packet->uploads) op.uploads.push_back(&u);
  return op;
}

void enqueue_op(detail::FramePacket& packet, uint32_t index) {
  if (index >= packet.ops.size()) return;
  // The op is copied into the job because packet.ops can grow while the worker runs; the packet is
  // held by reference and must outlive the job. Without a worker the op is executed before this
  // call returns.
  render_worker::submit_op(packet.frame_id, index, [&packet, op = packet.ops[index]] {
    if (op.pass || op.texture_copy || op.encoder_task) services().execute_pass_op(packet.encoder.get(), packet, op);
  });
}

// Opens a pass that goes on drawing to the same targets. It neither seals nor posts the old one:
// the caller ends it first, as note_pass_usage does.
void restart_pass() {
  RenderPass* ended = current_pass();
  if (ended == nullptr) return;
  RenderPass next = recording::continuation_of(*ended, "EFB");
  for (uint32_t i = 0; i < next.color_count; ++i) {
    next.color[i].load_op = WGPULoadOp_Undefined;
    // The copied attachments may still carry the ended pass's clear, which would wipe what that
    // pass drew.
    next.color[i].clear = false;
  }
  next.depth_clear = false;
  append_pass(std::move(next), 2048);
  // Stepping by one finds the new pass only because the ended pass was the last in the list.
  ++g_state.pass;
  recording::record_viewport_and_scissor();
}

void begin_pass(const PassDescriptor& d) {
  if (g_state.packet == nullptr) {
    Log.report(EASEL_LOG_WARNING, "begin_pass: called outside an active frame");
    return;
  }
  // An open pass is posted as it stands, so drawing to its targets again needs another pass.
  if (current_pass() != nullptr) g_state.packet->end_pass(g_state.pass);
  RenderPass p;
  p.label = d.label ? d.label : "";
  PassAttachment& a = p.color[0];
  a.kind = 0;
  a.format = d.color_format;
  a.size = d.size;
  // reset takes over a reference and the AddRef below supplies it, so the caller keeps its own;
  // null views are left out of the AddRef.
  a.view.reset(d.color_view);
  if (d.color_view) wgpuTextureViewAddRef(d.color_view);
  a.resolve_target.reset(d.resolve_target);
  if (d.resolve_target) wgpuTextureViewAddRef(d.resolve_target);
  a.load_op = d.color_load_op;
  a.store_op = d.color_store_op;
  a.clear = d.color_load_op == WGPULoadOp_Clear;
  for (int i = 0; i < 4; ++i) a.clear_color[i] = static_cast<float>(d.clear_color[i]);
  p.color_count = 1;
  p.depth_view.reset(d.depth_view);
  if (d.depth_view) wgpuTextureViewAddRef(d.depth_view);
  p.depth_format = d.depth_format;
  p.sample_count = d.sample_count;
  p.depth_load_op = d.depth_load_op;
  p.depth_store_op = d.depth_store_op;
  p.depth_clear_value = d.depth_clear_value;
  p.depth_clear = d.depth_load_op == WGPULoadOp_Clear;
  p.stencil_load_op = d.stencil_load_op;
  p.stencil_store_op = d.stencil_store_op;
  p.stencil_clear_value = d.stencil_clear_value;
  p.has_depth = d.has_depth;
  p.has_stencil = d.has_stencil;
  append_pass(std::move(p), 128);
  g_state.pass = static_cast<uint32_t>(g_state.packet->passes.size() - 1);
  // The previous viewport and scissor are overwritten here, so a caller that wants them back must
  // save them first.
  g_state.viewport = {0, 0, static_cast<float>(d.size.width), static_cast<float>(d.size.height), 0.0f, 1.0f};
  g_state.scissor = {0, 0, d.size.width, d.size.height};
  recording::record_viewport_and_scissor();
}

void end_current_pass() {
  if (current_pass() == nullptr) return;
  g_state.packet->end_pass(g_state.pass);
  g_state.pass = kNoPass;
}

void finish() {
  if (g_state.packet == nullptr) return;
  if (g_state.offscreen) Log.fatal("finish called while offscreen rendering is active");
  RenderPass* pass = current_pass();
  if (pass == nullptr) return;
  // A binding placed at the last uniform offset must stay inside the bytes copied to the GPU.
  (void)g_state.packet->regions[kRegionUniforms].grow(kUniformBindingSize);
  // This flag and the grown uniform region must both be in place before end_pass, which records
  // the region sizes and posts the pass.
  pass->depth_peek = true;
  g_state.packet->end_pass(g_state.pass);
  g_state.pass = kNoPass;
}

// Works only while the frame holds its untouched first pass, so it must come before finish, which
// leaves no current pass and makes this return false.
bool keep_last_picture() {
  detail::FramePacket* packet = g_state.packet;
  if (packet == nullptr || g_state.offscreen || g_state.pass != 0 || packet->passes.size() != 1) return false;
  RenderPass& first = packet->passes.front();
  if (first.has_draws || first.copy_destination || first.color_snapshot || first.depth_snapshot ||
      first.normal_snapshot || !first.pre_ops.empty() || !first.post_ops.empty() || !first.palette_conversions.empty()) {
    return false;
  }
  // The scene targets hold the last frame's picture until a pass clears them.
  for (uint32_t i = 0; i < first.color_count; ++i) first.color[i].clear = false;
  first.depth_clear = false;
  // With no draws, copies or snapshots and its clears now off, the pass meets the condition in
  // has_nothing_to_do.
  first.skip = true;
  return true;
}

std::pair<detail::FramePacket*, uint32_t> end_recording() {
  if (g_state.offscreen) Log.fatal("end_frame called while offscreen rendering is active");
  if (current_pass() != nullptr) Log.fatal("end_frame called before finish finalized the current render pass");
  // Packet and slot are read before the state is cleared below; without an active frame the
  // returned packet is null.
  detail::FramePacket* packet = g_state.packet;
  const uint32_t slot = g_state.slot;
  if (packet != nullptr) {
    packet->stats.draws = g_state.draws;
    packet->stats.merged_draws = g_state.merged_draws;
    for (uint32_t r = 0; r < kRegionCount; ++r) packet->stats.bytes[r] = packet->regions[r].size();
  }
  for (gx::VertexArray& a : gx::g_gxState.arrays) a.storage = {};
  services().draw_log_end_frame();
  g_state.packet = nullptr;
  g_state.slot = 0;
  return {packet, slot};
}

// shutdown calls this after the worker has stopped and the packets are emptied, so no queued op
// still uses the pools and targets released here.
void reset_recording() {
  recording::destroy_snapshot_pools();
  g_state.pass = kNoPass;
  clear_offscreen_caches();
  recording::release_offscreen_targets();
  g_state.held_efb = RenderPass{};
  g_state.efb_held = false;
  g_state.offscreen = false;
  g_state.normals_requested = false;
  g_state.packet = nullptr;
  g_state.slot = 0;
}

detail::FramePacket* current_packet() { return g_state.packet; }
uint32_t current_pass_index() { return g_state.pass; }

void note_pass_usage(bool dithered) {
  const uint8_t bit = dithered ? 2 : 1;
  RenderPass* pass = current_pass();
  if (pass == nullptr) return;
  // Outside offscreen rendering, dithered and undithered use are kept in separate passes. A pass
  // with usage 1 that meets a dithered draw (bit 2) is ended and a new one opened; offscreen the
  // bits add up to 3. Call this before pushing the draw, which lands in whichever pass is then
  // current.
  if (pass->blend6_usage != 0 && (pass->blend6_usage & bit) == 0 && !g_state.offscreen && !pass->sealed) {
    g_state.packet->end_pass(g_state.pass);
    restart_pass();
    pass = current_pass();
  }
  pass->blend6_usage |= bit;
}

RenderTargetLayout current_render_target_layout() {
  RenderTargetLayout layout = RenderTargetLayout::empty();
  if (const RenderPass* pass = current_pass()) {
    layout.color_count = pass->color_count;
    for (uint32_t i = 0; i < pass->color_count && i < 8; ++i) {
      const PassAttachment& a = pass->color[i];
      layout.color[i] = {a.kind, a.format, a.size.width, a.size.height};
    }
    layout.depth_format = pass->has_depth || pass->has_stencil ? pass->depth_format : WGPUTextureFormat_Undefined;
    layout.sample_count = pass->sample_count;
  }
  // Must come last, since the hash covers the fields set above. Sizes are included, so 640 x 480
  // and 320 x 240 targets of one format hash differently.
  layout.update_hash();
  return layout;
}

uint64_t request_pass_gx_pipeline(const void* config) {
  // The pipeline is requested for the targets of the pass open now, so the pass must be begun
  // before its pipelines are requested.
  return services().request_gx_pipeline(config, current_render_target_layout());
}

uint64_t request_pass_clear_pipeline(const ClearPipelineConfig& config) {
  return services().request_clear_pipeline(config, current_render_target_layout());
}

bool pass_has_extra_target() {
  const RenderPass* pass = current_pass();
  if (pass == nullptr) return false;
  // Kind 1 is the normals attachment set by init_scene_targets; a pass from begin_pass has one
  // attachment of kind 0 and gives false.
  for (uint32_t i = 0; i < pass->color_count; ++i) {
    if (pass->color[i].kind == 1) return true;
  }
  return false;
}

} // namespace easel::gfx
