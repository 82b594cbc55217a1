// Viewport and scissor: the logical values the stream sets and the effective ones scaled to the render target.
#pragma once

#include "easel/gx/state.h"

#include <cstdint>

namespace easel::gx {

/// Viewport policies: 0 and 1 scale to the render target (0 also keeps the window at the video
/// aspect ratio), 2 leaves viewport and scissor unscaled.
inline constexpr uint32_t kViewportPolicyKeepAspect = 0;
inline constexpr uint32_t kViewportPolicyScale = 1;
inline constexpr uint32_t kViewportPolicyNone = 2;

/// Stores a policy to apply at the next host frame update (any thread).
void set_pending_viewport_policy(int32_t policy);
/// Takes the pending policy, once; main thread, once per host frame.
void apply_viewport_policy();

/// The viewport scaled from logical to target pixels under the current policy.
Viewport scale_viewport(const Viewport& v);
/// The scissor scaled outward to whole target pixels and clamped to the target.
Scissor scale_scissor(const Scissor& s);

/// What WebGPU is given for a viewport: the rectangle clamped to the target and the reversed depth range
/// (1 - far, 1 - near) clamped to 0..1 (WebGPU refuses anything outside either). NaNs clamp to the low end.
struct TargetViewport {
  float x, y, width, height, min_depth, max_depth;
};
TargetViewport clamp_viewport(const Viewport& v, float target_width, float target_height);

/// The logical viewport from the XF viewport registers.
void set_viewport(const Viewport& v);
/// An already scaled viewport (also the raw-viewport extension command).
void set_effective_viewport(const Viewport& e);
/// The logical scissor from the BP scissor registers.
void set_scissor(const Scissor& s);
/// An already scaled scissor (also the raw-scissor extension command).
void set_effective_scissor(const Scissor& e);

} // namespace easel::gx
