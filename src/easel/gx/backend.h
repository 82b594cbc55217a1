// What GX command processing hands to the rest of the graphics layer: the frame being recorded, the
// texture and EFB-copy layer and enhanced lighting. Every call has a do-nothing default, so the processor
// runs alone (tests, fuzzing) until the graphics layer installs its own backend.
#pragma once

#include "easel/gx/state.h"

#include <cstdint>

// WebGPU's handle and descriptor types, declared as its header does (this header stays free of it).
struct WGPUTextureViewImpl;
struct WGPUSamplerDescriptor;

namespace easel::gfx {
struct TextureRef;
struct GraphicsCacheStats;
} // namespace easel::gfx

namespace easel::gx {

/// A decoded draw as draw decoding hands it to draw submission.
struct DecodedDraw {
  uint8_t primitive; ///< GX primitive (opcode & 0xF8)
  uint8_t format;    ///< vertex format 0-7
  uint32_t vertex_count;
  StorageRange vertices; ///< raw GX vertices in the frame's vertex region
  StorageRange indices;  ///< 16-bit vertex numbers in the frame's index region; size 0: none
  uint32_t index_count;
};

/// The ranges and counts of the current pass's last recorded GX draw, which a following draw with the
/// same state may extend in place.
struct GxDrawRanges {
  StorageRange vertices;
  StorageRange indices;
  uint32_t vertex_count;
  uint32_t index_count;
  uint32_t instance_count;
};

/// What draw submission remembers of the last draw, for the merge test.
struct DrawMergeInfo {
  uint32_t last_format = kNoVertexFormat; ///< kNoVertexFormat: the last draw must not be extended
  uint32_t line_point_class = 0;          ///< of the last pipeline configuration; 0: triangles
};

struct ShaderConfig;
struct ShaderUsage;

/// Sizes that viewport and scissor scaling use (0 = not known yet: no scaling).
struct RenderSizes {
  uint32_t logical_width = 0; ///< the VI frame buffer, or the offscreen target inside an offscreen pass
  uint32_t logical_height = 0;
  uint32_t target_width = 0; ///< the current pass's colour target
  uint32_t target_height = 0;
};

class GxBackend {
public:
  virtual ~GxBackend() = default;

  // The frame being recorded.
  virtual RenderSizes render_sizes() { return {}; }
  /// Records a SetViewport in the current pass when it differs from the last one recorded.
  virtual void set_viewport(const Viewport&) {}
  /// Records a SetScissor in the current pass when it differs from the last one recorded.
  virtual void set_scissor(const Scissor&) {}
  virtual void begin_offscreen(uint32_t width, uint32_t height) {}
  virtual void end_offscreen() {}

  // Draws. The push functions append to the frame's regions (alignment 0: directly after the last
  // bytes) and return the range written; outside a frame they return an empty range.
  virtual StorageRange push_verts(const void* data, uint32_t size, uint32_t alignment) { return {}; }
  virtual StorageRange push_indices(const void* data, uint32_t size, uint32_t alignment) { return {}; }
  virtual StorageRange push_storage(const void* data, uint32_t size) { return {}; }
  /// Draw submission of a draw that was not merged; clears the GX state's dirty bits it rebuilds from.
  virtual void submit_draw(const DecodedDraw& draw) {}
  /// The current pass's last GX draw, or null when the pass's last command is not one. The caller may
  /// change the ranges and counts; count_merged_draw then makes them the draw's.
  virtual GxDrawRanges* last_gx_draw() { return nullptr; }
  virtual DrawMergeInfo draw_merge_info() { return {}; }
  /// The draw last_gx_draw returned was extended by a merged draw.
  virtual void count_merged_draw() {}
  /// Forgets the cached bindings of the last draw (frame end, state restore).
  virtual void invalidate_draw_cache() {}

  // Textures and EFB copies.
  virtual void copy_efb_to_texture(uint64_t destination, bool clear) {}
  virtual void invalidate_texture_id(uint32_t id) {}
  virtual void invalidate_tlut_id(uint32_t id) {}
  virtual void invalidate_texture_copy(uint64_t address) {}
  virtual void mark_textures_dirty() {}
  virtual void depth_peek_request() {}
  virtual void efb_set_state_slot(uint32_t slot, bool flag_a, bool flag_b) {}
  virtual void efb_save_copies(uint32_t slot) {}
  virtual void efb_restore_copies(uint32_t slot) {}

  /// Resolves the textures of the maps the draw's shader samples into the GX state's bound textures.
  virtual void resolve_bound_textures(const ShaderUsage&) {}
  /// The texture-binding epoch: it changes whenever bound textures may have changed.
  virtual uint64_t texture_epoch() { return 0; }
  /// The view and sampler descriptor of the texture bound to a texture map; false when none is.
  virtual bool bound_texture_binding(unsigned map, WGPUTextureViewImpl*& view, WGPUSamplerDescriptor& sampler) {
    return false;
  }
  /// The texture layer's counters of the memory report.
  virtual void texture_cache_stats(gfx::GraphicsCacheStats&) {}

  // Enhanced lighting.
  virtual void enhanced_set_lights(const uint32_t* records, uint32_t count) {}
  virtual void enhanced_scene_end() {}
  virtual bool enhanced_active() { return false; }
  /// The enhanced-lighting shader variant (two bits, 0 none) of a finished shader part, given the draw
  /// class, whether the draw blends and whether it blends additively.
  virtual uint8_t enhanced_shader_variant(const ShaderConfig&, uint8_t draw_class, bool blends, bool additive) {
    return 0;
  }
  /// Fills the 80-byte enhanced-lighting block of the current draw's uniforms.
  virtual void enhanced_uniforms(uint8_t out[80]);

  // Uniform blocks.
  /// Appends a uniform block to the frame's uniform region (aligned to align_uniform); outside a frame
  /// it warns "push_uniform: called outside an active frame" and returns an empty range.
  virtual StorageRange push_uniform(const void* data, uint32_t size);
  /// True when the texture carries mipmaps that are not plain reductions of its base level; `width` is
  /// then its base width.
  virtual bool custom_mip_width(const gfx::TextureRef& texture, uint32_t& width) { return false; }

  // The window (main thread).
  virtual void set_keep_video_aspect(bool keep) {}
};

/// The installed backend; never null (a do-nothing one until set_backend).
GxBackend& backend();
/// Installs a backend (null restores the do-nothing one). Call while no stream is processed.
void set_backend(GxBackend* backend);

} // namespace easel::gx
