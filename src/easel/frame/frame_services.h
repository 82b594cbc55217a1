// What the frame core asks of the layers around it (GX processing, textures and EFB copies, pipeline
// caches, enhanced lighting, texture packs). The defaults are those layers' own (or do nothing where a
// layer does not exist yet); tests install fakes.
#pragma once

#include "easel/frame/frame_core.h"
#include "easel/frame/frame_packet.h"

#include <cstdint>

namespace easel::gfx {

struct ClearPipelineConfig;

class FrameServices {
public:
  virtual ~FrameServices() = default;

  // GX command processing.
  /// Runs one posted operation on the render worker: staging copies, uploads, then the pass, texture
  /// copy or encoder task.
  virtual void execute_pass_op(WGPUCommandEncoder encoder, detail::FramePacket& packet, const FrameOp& op);
  // Defaults: the GX draw path's own.
  /// The executor of GX draw records (push_gx_draw).
  virtual DrawExecutor gx_draw_executor();
  /// Closes the frame in the GX draw log.
  virtual void draw_log_end_frame();
  virtual void initialize_bind_group_layouts();
  virtual void shutdown_bind_group_layouts();
  /// Both bind-group caches (shutdown).
  virtual void clear_bind_group_caches();
  /// The bind-group cache (the offscreen targets were dropped).
  virtual void clear_bind_group_cache();
  /// Releases bind groups unused for 32 frames (render worker, end of each frame).
  virtual void update_bind_group_cache();

  // Textures and EFB copies.
  /// The executor of clear records (push_clear_draw).
  virtual DrawExecutor clear_executor();
  // Defaults: the texture layer's own.
  virtual void clear_texture_copies();
  virtual void texture_cache_end_frame();
  /// Depth peek, copy and palette conversion, EFB to RAM, 6-bit blend resolve.
  virtual void initialize_texture_passes();
  virtual void shutdown_texture_passes();
  virtual bool depth_snapshot_supported();
  virtual void encode_palette_conversion(WGPUCommandEncoder encoder, const PaletteConversion& conversion);
  virtual void encode_blend6_resolve(WGPUCommandEncoder encoder, detail::FramePacket& packet, const RenderPass& pass);
  /// Before each posted operation: a deferred 6-bit blend resolve runs, or is dropped when `next` (a pass,
  /// or null) overwrites its target.
  virtual void resolve_blend6_pending(WGPUCommandEncoder encoder, detail::FramePacket& packet, const RenderPass* next);
  virtual void encode_depth_peek(WGPUCommandEncoder encoder, const RenderPass& pass);
  /// The pass's EFB copy into its copy destination.
  virtual void encode_efb_copy(WGPUCommandEncoder encoder, detail::FramePacket& packet, const RenderPass& pass);
  /// The pass's depth into its depth snapshot target.
  virtual void encode_depth_snapshot(WGPUCommandEncoder encoder, const RenderPass& pass);
  /// Resolves deferred to the end of the frame (first in the end-of-frame job).
  virtual void flush_blend6(WGPUCommandEncoder encoder, detail::FramePacket& packet);
  /// After the frame's submit; must not throw.
  virtual void process_efb_readbacks();
  virtual void map_depth_peek_readback();

  // Pipeline creation and caches.
  /// Defaults: the pipeline cache's own (queued creation on the pipeline workers).
  virtual void pipeline_frame_tick();
  virtual void pump_pipelines_inline();
  virtual void start_pipeline_workers();
  virtual void stop_pipeline_workers();
  virtual uint64_t request_clear_pipeline(const ClearPipelineConfig& config, const RenderTargetLayout& layout);
  virtual uint64_t request_gx_pipeline(const void* config, const RenderTargetLayout& layout);

  // Enhanced lighting. Defaults: the enhanced renderer's own.
  virtual void enhanced_reset_frame_state();
  /// Records pending shadow work and glow draws before an EFB copy ends the scene pass.
  virtual void enhanced_flush();
  virtual void enhanced_on_efb_clear(float fraction, bool color, bool depth);
  virtual void enhanced_report_gpu_timing();
  /// Releases the renderer's GPU objects with the device (shutdown, after the pipeline workers stopped).
  virtual void enhanced_shutdown();

  // Texture packs.
  /// Default: the replacement engine's shutdown.
  virtual void texture_packs_shutdown();
};

/// The installed services; never null (the defaults until set_services).
FrameServices& services();
/// Installs services (null restores the defaults). Call while no frame is recorded or in flight.
void set_services(FrameServices* services);

/// The frame core's own encoding of an operation (the default execute_pass_op).
void encode_frame_op(WGPUCommandEncoder encoder, detail::FramePacket& packet, const FrameOp& op);

} // namespace easel::gfx
