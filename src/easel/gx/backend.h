// What GX command processing hands to the rest of the graphics layer: the frame being recorded, the
// texture and EFB-copy layer and enhanced lighting. Every call has a do-nothing default, so the processor
// runs alone (tests, fuzzing) until the graphics layer installs its own backend.
#pragma once

#include "easel/gx/state.h"

#include <cstdint>

namespace easel::gx {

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

  // Enhanced lighting.
  virtual void enhanced_set_lights(const uint32_t* records, uint32_t count) {}
  virtual void enhanced_scene_end() {}
  virtual bool enhanced_active() { return false; }

  // The window (main thread).
  virtual void set_keep_video_aspect(bool keep) {}
};

/// The installed backend; never null (a do-nothing one until set_backend).
GxBackend& backend();
/// Installs a backend (null restores the do-nothing one). Call while no stream is processed.
void set_backend(GxBackend* backend);

} // namespace easel::gx
