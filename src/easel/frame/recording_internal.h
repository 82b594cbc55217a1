// The recording state the frame core's recording files share (one recording thread at a time).
#pragma once

#include "easel/frame/recording.h"

#include <vector>

namespace easel::gfx::recording {

struct State {
  detail::FramePacket* packet = nullptr;
  uint32_t slot = 0;
  uint32_t pass = kNoPass;
  bool offscreen = false;
  RenderPass held_efb; ///< the suspended EFB pass
  bool efb_held = false;
  ViewportValues viewport{0, 0, 0, 0, 0, 1};
  ScissorValues scissor{0, 0, 0, 0};
  ViewportValues saved_viewport{0, 0, 0, 0, 0, 1};
  ScissorValues saved_scissor{0, 0, 0, 0};
  uint32_t draws = 0;
  uint32_t merged_draws = 0;
  bool normals_requested = false;
  EncodeOp pending_copy_op;
};

extern State g_state;

/// The current pass, or null.
inline RenderPass* current_pass() {
  State& s = g_state;
  if (s.packet == nullptr || s.pass == kNoPass || s.pass >= s.packet->passes.size()) return nullptr;
  return &s.packet->passes[s.pass];
}

/// Records SetViewport and SetScissor with the current values.
void record_viewport_and_scissor();
/// A pass continuing `from` on the same targets (new references), with no copy, snapshots or operations.
RenderPass continuation_of(const RenderPass& from, const char* label);
/// Whether the pass has nothing to encode (its skip flag's condition).
bool has_nothing_to_do(const RenderPass& pass);
/// The snapshot pools' use counts restart with the slot's frame; the pools go away at shutdown.
void reset_snapshot_pool(uint32_t slot);
void destroy_snapshot_pools();
void release_offscreen_targets();

} // namespace easel::gfx::recording
