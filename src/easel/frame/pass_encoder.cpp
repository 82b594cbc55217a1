// Encoding of one posted frame operation on the render worker: staging copies, texture uploads, then
// a sealed pass (in its fixed order), a texture copy or an encoder task.
#include "easel/device/gpu.h"
#include "easel/device/gpu_prof.h"
#include "easel/frame/frame_services.h"
#include "easel/frame/recording.h"
#include "easel/gx/gpu/draw_execute.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/gx/viewport.h"

#include <algorithm>
#include <cstring>

namespace easel::gfx {
namespace {

// Turns one frame operation into WebGPU commands. encode_frame_op first lets the frame services
// handle pending blend work, then copies staged bytes and uploads, so that the data is in place
// before the pass, texture copy or task that reads it. The packet carries the progress marks from
// one operation to the next, so operations have to be encoded in the order they were recorded.
// Inside a pass, encode_commands replays the recorded commands and keeps track of viewport,
// scissor and cached draw state.
constexpr LogModule Log{"easel::gfx"};

// A region not named here yields the storage buffer, so a new region with a buffer of its own
// needs its own case.
WGPUBuffer shared_buffer(uint32_t region) {
  const SharedResources* s = shared_resources();
  switch (region) {
  case kRegionVertices: return s->vertex_buffer.get();
  case kRegionUniforms: return s->uniform_buffer.get();
  case kRegionIndices: return s->index_buffer.get();
  default: return s->storage_buffer.get();
  }
}

// The bytes written since the previous operation, each region to its shared buffer at the same offset
// (4-byte aligned ends), then the uploads recorded since then.
void copy_staged_data(WGPUCommandEncoder encoder, detail::FramePacket& packet, const FrameOp& op) {
  WGPUBuffer staging = staging_buffer(packet.staging_index);
  for (uint32_t r = 0; r < 4; ++r) {
    // WebGPU wants copy offsets and sizes in multiples of 4. With 10 bytes copied and a mark at
    // 21, bytes 8 to 24 are copied: rounding down takes the word around the old mark again, since
    // its tail may have been written after the last copy.
    const uint64_t from = packet.copied[r] & ~uint64_t{3};
    // The sum is widened to 64 bits so that adding 3 cannot wrap, and it is capped at the region's
    // size so that rounding up does not run into the next region.
    const uint64_t to = std::min<uint64_t>((uint64_t{op.marks[r]} + 3) & ~uint64_t{3}, staging_layout().size[r]);
    if (to > from && staging != nullptr) {
      wgpuCommandEncoderCopyBufferToBuffer(encoder, staging, staging_layout().offset[r] + from, shared_buffer(r), from,
                                           to - from);
    }
    // The unrounded mark is kept, and it never moves back, even when an operation carries a lower
    // one.
    packet.copied[r] = std::max(packet.copied[r], op.marks[r]);
  }
  // upload_count is a running total, not a count per operation: with 3 uploads executed and a
  // total of 5, entries 3 and 4 are encoded now. The second bound stops at the end of the list if
  // the total is larger.
  for (uint64_t i = packet.uploads_executed; i < op.upload_count && i < op.uploads.size(); ++i) {
    const TextureUpload& up = *op.uploads[i];
    WGPUTexelCopyBufferInfo src{};
    // An upload with its own overflow buffer starts at byte 0 there; the others lie at their
    // offset within the upload region of the staging buffer.
    src.buffer = up.overflow ? up.overflow.get() : staging;
    src.layout.offset = up.overflow ? 0 : staging_layout().offset[kRegionUploads] + up.offset;
    src.layout.bytesPerRow = up.pitch();
    src.layout.rowsPerImage = up.row_count;
    const WGPUTexelCopyTextureInfo dst = up.destination.info();
    if (src.buffer != nullptr) wgpuCommandEncoderCopyBufferToTexture(encoder, &src, &dst, &up.extent);
    // This is the end of the last upload taken from staging: offset 512, pitch 256 and 4 rows give
    // 1536. It is assigned rather than maximised, so it marks the highest byte used only while
    // offsets grow along the list.
    if (!up.overflow) packet.upload_bytes_used = up.offset + up.pitch() * up.row_count;
  }
  packet.uploads_executed = std::max(packet.uploads_executed, op.upload_count);
}

// Reversed depth (1 - far, 1 - near), clamped as WebGPU requires; the draws' projections make up for it.
void apply_viewport(WGPURenderPassEncoder rp, const float v[6], const WGPUExtent3D& size) {
  const gx::TargetViewport t = gx::clamp_viewport({v[0], v[1], v[2], v[3], v[4], v[5]}, static_cast<float>(size.width),
                                                  static_cast<float>(size.height));
  wgpuRenderPassEncoderSetViewport(rp, t.x, t.y, t.width, t.height, t.min_depth, t.max_depth);
}

// What every draw list starts with: no pipeline known, group 0 the shared buffers, group 2 the empty textures.
void bind_pass_defaults(WGPURenderPassEncoder rp) {
  reset_pipeline_cache_slot();
  if (WGPUBindGroup g = shared_resources()->static_group.get()) wgpuRenderPassEncoderSetBindGroup(rp, 0, g, 0, nullptr);
  if (WGPUBindGroup g = gx::g_emptyTextureBindGroup.get()) wgpuRenderPassEncoderSetBindGroup(rp, 2, g, 0, nullptr);
}

// Scissors are kept inside the attachment (WebGPU refuses others).
void apply_scissor(WGPURenderPassEncoder rp, const uint32_t s[4], const WGPUExtent3D& size) {
  // The origin is clamped first, so the subtractions below cannot wrap. In a 640 wide target, x
  // 600 with width 100 becomes 600 and 40, and x 700 becomes 640 with width 0.
  const uint32_t x = std::min(s[0], size.width), y = std::min(s[1], size.height);
  const uint32_t w = static_cast<uint32_t>(std::min<uint64_t>(s[2], size.width - x));
  const uint32_t h = static_cast<uint32_t>(std::min<uint64_t>(s[3], size.height - y));
  wgpuRenderPassEncoderSetScissorRect(rp, x, y, w, h);
}

void encode_commands(WGPURenderPassEncoder rp, const RenderPass& pass) {
  const WGPUExtent3D size = pass.color_count > 0 ? pass.color[0].size : WGPUExtent3D{0, 1, 1};
  // These point at the payloads of the latest viewport and scissor commands, so that both can be
  // set again after a custom draw. While null, there is nothing to restore.
  const float* viewport = nullptr;
  const uint32_t* scissor = nullptr;
  bind_pass_defaults(rp);
  DrawStateCache cache;
  const bool fast = gx_fast_path();
  for (const Command& c : pass.commands) {
    switch (c.type) {
    case CommandType::SetViewport:
      viewport = reinterpret_cast<const float*>(c.payload);
      apply_viewport(rp, viewport, size);
      break;
    case CommandType::SetScissor:
      scissor = reinterpret_cast<const uint32_t*>(c.payload);
      apply_scissor(rp, scissor, size);
      break;
    case CommandType::Draw: {
      DrawExecutor executor;
      // The payload is raw bytes, so the function pointer is copied out instead of being read
      // through a cast.
      std::memcpy(&executor, c.payload, sizeof executor);
      const uint8_t* data = c.payload + offsetof(DrawPayload, data);
      // Draws of this one kind skip the indirect call and share the state cache, which is what
      // lets consecutive draws build on each other's state.
      if (fast && executor == &execute_custom_indexed_draw) {
        // The executor reads the Immediate offset that follows the record in the payload.
        execute_gx_draw(*reinterpret_cast<const gx::DrawRecord*>(data), rp, cache);
        break;
      }
      cache.valid = false;
      if (executor) executor(data, rp, pass);
      // This executor is not handed the cache, so the state it sets goes unrecorded there. The
      // next fast draw must not rely on what the cache held before.
      cache.valid = false;
      break;
    }
    case CommandType::CustomDraw: {
      CustomDrawPayload p;
      std::memcpy(&p, c.payload, sizeof p);
      const FoundDrawType type = find_draw_type(p.handle);
      // An unknown handle drops the draw. No callback has run at this point, so the state needs no
      // restoring.
      if (!type.found) break;
      DrawContext ctx{encoder_context(), RenderTargetLayout::empty()};
      ctx.pass_layout.color_count = pass.color_count;
      for (uint32_t i = 0; i < pass.color_count && i < 8; ++i) {
        ctx.pass_layout.color[i] = {pass.color[i].kind, pass.color[i].format, pass.color[i].size.width,
                                    pass.color[i].size.height};
      }
      ctx.pass_layout.depth_format = pass.has_depth || pass.has_stencil ? pass.depth_format : WGPUTextureFormat_Undefined;
      ctx.pass_layout.sample_count = pass.sample_count;
      // The hash comes last because it has to cover the attachment formats, sizes and sample count
      // filled in above.
      ctx.pass_layout.update_hash();
      type.draw(ctx, rp, p.data, p.size, type.user);
      // The callback may have changed any state: the pass's own bindings, viewport and scissor come back.
      cache.valid = false;
      bind_pass_defaults(rp);
      if (viewport) apply_viewport(rp, viewport, size);
      if (scissor) apply_scissor(rp, scissor, size);
      break;
    }
    case CommandType::DebugMarker: break;
    }
  }
}

// Copies mip level 0 over the area both textures share, so 640x528 into 640x480 copies 640x480. A
// missing texture on either side means no copy, which is how passes without a snapshot go through
// here. WebGPU allows such copies only outside a render pass.
void copy_whole_texture(WGPUCommandEncoder encoder, WGPUTexture from, WGPUTexture to) {
  if (from == nullptr || to == nullptr) return;
  const WGPUTexelCopyTextureInfo src{from, 0, {0, 0, 0}, WGPUTextureAspect_All};
  const WGPUTexelCopyTextureInfo dst{to, 0, {0, 0, 0}, WGPUTextureAspect_All};
  const WGPUExtent3D extent{std::min(wgpuTextureGetWidth(from), wgpuTextureGetWidth(to)),
                            std::min(wgpuTextureGetHeight(from), wgpuTextureGetHeight(to)), 1};
  wgpuCommandEncoderCopyTextureToTexture(encoder, &src, &dst, &extent);
}

// pass.skip leaves out the render pass alone; the preparation before it and the resolves, copies
// and snapshots after it are still encoded. The index serves only to tell labels apart.
void encode_pass(WGPUCommandEncoder encoder, detail::FramePacket& packet, const RenderPass& pass, uint32_t index) {
  FrameServices& sv = services();
  // What the pass samples is made first: its pre-operations and palette conversions.
  for (const EncodeOp& op : pass.pre_ops) op(encoder, packet);
  for (const PaletteConversion& conv : pass.palette_conversions) sv.encode_palette_conversion(encoder, conv);
  // The render pass.
  if (!pass.skip) {
    WGPURenderPassColorAttachment colors[8]{};
    for (uint32_t i = 0; i < pass.color_count && i < 8; ++i) {
      const PassAttachment& a = pass.color[i];
      WGPURenderPassColorAttachment& c = colors[i];
      c.view = a.view.get();
      c.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
      c.resolveTarget = a.resolve_target.get();
      c.storeOp = a.store_op;
      c.clearValue = {a.clear_color[0], a.clear_color[1], a.clear_color[2], a.clear_color[3]};
      // An explicit load operation wins; only an undefined one falls back to the clear flag.
      c.loadOp = a.load_op != WGPULoadOp_Undefined ? a.load_op : a.clear ? WGPULoadOp_Clear : WGPULoadOp_Load;
    }
    WGPURenderPassDepthStencilAttachment depth{};
    depth.view = pass.depth_view.get();
    // WebGPU requires the operations of an aspect the format lacks to stay undefined, so depth and
    // stencil are each filled in only when present. The zeroed struct supplies the undefined
    // values.
    if (pass.has_depth) {
      depth.depthLoadOp = pass.depth_load_op != WGPULoadOp_Undefined ? pass.depth_load_op
                          : pass.depth_clear                         ? WGPULoadOp_Clear
                                                                     : WGPULoadOp_Load;
      depth.depthStoreOp = pass.depth_store_op;
      depth.depthClearValue = pass.depth_clear_value;
    }
    if (pass.has_stencil) {
      depth.stencilLoadOp = pass.stencil_load_op;
      depth.stencilStoreOp = pass.stencil_store_op;
    }
    depth.stencilClearValue = pass.stencil_clear_value;
    // The descriptor only points at this string, so it has to live until the pass has begun.
    const std::string label =
        pass.label.empty() ? fmt::format("Render pass {}", index) : fmt::format("{} {}", pass.label, index);
    WGPURenderPassDescriptor rp{};
    rp.label = {label.data(), label.size()};
    rp.colorAttachmentCount = pass.color_count;
    rp.colorAttachments = colors;
    rp.depthStencilAttachment = pass.depth_view ? &depth : nullptr;
    rp.timestampWrites = webgpu::gpu_prof::pass_timestamps(label);
    webgpu::RenderPassEncoder rpe(wgpuCommandEncoderBeginRenderPass(encoder, &rp));
    encode_commands(rpe.get(), pass);
    // The command encoder takes no other commands while a render pass is open, so the pass must
    // end before the steps below can record theirs.
    wgpuRenderPassEncoderEnd(rpe.get());
  }
  // What reads the pass's result comes after it: the 6-bit blend resolve, the depth peek, the EFB copy and the
  // post-operations, then the snapshots later passes sample.
  sv.encode_blend6_resolve(encoder, packet, pass);
  if (pass.depth_peek) sv.encode_depth_peek(encoder, pass);
  if (pass.copy_destination) sv.encode_efb_copy(encoder, packet, pass);
  for (const EncodeOp& op : pass.post_ops) op(encoder, packet);
  copy_whole_texture(encoder, pass.color_texture.get(), pass.color_snapshot.get());
  if (pass.depth_snapshot) sv.encode_depth_snapshot(encoder, pass);
  copy_whole_texture(encoder, pass.normal_texture.get(), pass.normal_snapshot.get());
}

void encode_task(WGPUCommandEncoder encoder, detail::FramePacket& packet, const detail::EncoderTask& task) {
  const FoundEncoderTaskType type = find_encoder_task_type(task.handle);
  if (!type.found) return;
  type.encode(encoder_context(), encoder, task.payload, task.size, type.user);
  if (type.after_submit) {
    // The callback runs after submission, when the recorded task may be gone, so it gets its own
    // copy of the payload.
    std::vector<uint8_t> payload(task.payload, task.payload + task.size);
    packet.after_submit.push_back([cb = type.after_submit, user = type.user, payload = std::move(payload)] {
      cb(webgpu::g_device.get(), webgpu::g_queue.get(), payload.data(), static_cast<uint32_t>(payload.size()), user);
    });
  }
}

} // namespace

void encode_frame_op(WGPUCommandEncoder encoder, detail::FramePacket& packet, const FrameOp& op) {
  // The packet's marks are left as they were, so bytes and uploads not yet copied are picked up by
  // the next operation that has an encoder.
  if (encoder == nullptr) {
    Log.report(EASEL_LOG_WARNING, "Frame operation {} has no command encoder", op.index);
    return;
  }
  // op.pass is null for texture copies and encoder tasks and is handed on as it is.
  services().resolve_blend6_pending(encoder, packet, op.pass);
  copy_staged_data(encoder, packet, op);
  if (op.pass) {
    encode_pass(encoder, packet, *op.pass, op.index);
  } else if (op.texture_copy) {
    const WGPUTexelCopyTextureInfo src = op.texture_copy->source.info();
    const WGPUTexelCopyTextureInfo dst = op.texture_copy->destination.info();
    wgpuCommandEncoderCopyTextureToTexture(encoder, &src, &dst, &op.texture_copy->extent);
  } else if (op.encoder_task) {
    encode_task(encoder, packet, *op.encoder_task);
  }
}

} // namespace easel::gfx
