// Viewport and scissor scaling from EFB pixels to the current render target.
#include "easel/gx/viewport.h"

#include "easel/gx/backend.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace easel::gx {
namespace {

std::atomic<int32_t> g_pending_policy{-1};

// A NaN counts as a change.
bool differs(float a, float b) { return !(a == b); }

struct Scale {
  bool active;
  float sx, sy;
  int32_t width, height; ///< the target
};

Scale current_scale() {
  const RenderSizes r = backend().render_sizes();
  const uint32_t policy = std::atomic_ref<uint32_t>(g_gxState.viewportPolicy).load(std::memory_order_relaxed);
  if (policy == kViewportPolicyNone || r.logical_width == 0 || r.logical_height == 0 || r.target_width == 0 ||
      r.target_height == 0) {
    return {false, 1.0f, 1.0f, 0, 0};
  }
  return {true, static_cast<float>(r.target_width) / static_cast<float>(r.logical_width),
          static_cast<float>(r.target_height) / static_cast<float>(r.logical_height),
          static_cast<int32_t>(r.target_width), static_cast<int32_t>(r.target_height)};
}

} // namespace

TargetViewport clamp_viewport(const Viewport& v, float target_width, float target_height) {
  const auto clamp = [](float x, float lo, float hi) { return x != x ? lo : x < lo ? lo : x > hi ? hi : x; };
  const float x0 = clamp(v.left, 0, target_width), y0 = clamp(v.top, 0, target_height);
  const float x1 = clamp(v.left + v.width, x0, target_width), y1 = clamp(v.top + v.height, y0, target_height);
  // A range whose far lies before its near is given the right way round; the projection flips it back.
  const float a = 1.0f - v.zfar, b = 1.0f - v.znear;
  const float min_depth = clamp(b < a ? b : a, 0, 1), max_depth = clamp(b < a ? a : b, min_depth, 1);
  return {x0, y0, x1 - x0, y1 - y0, min_depth, max_depth};
}

void set_pending_viewport_policy(int32_t policy) { g_pending_policy.store(policy); }

void apply_viewport_policy() {
  const int32_t policy = g_pending_policy.exchange(-1);
  if (policy == -1) return;
  std::atomic_ref<uint32_t>(g_gxState.viewportPolicy).store(static_cast<uint32_t>(policy), std::memory_order_relaxed);
  backend().set_keep_video_aspect(policy == 0);
}

Viewport scale_viewport(const Viewport& v) {
  const Scale s = current_scale();
  if (!s.active) return v;
  return {v.left * s.sx, v.top * s.sy, v.width * s.sx, v.height * s.sy, v.znear, v.zfar};
}

Scissor scale_scissor(const Scissor& in) {
  const Scale s = current_scale();
  if (!s.active) return in;
  // Sums in 32-bit integers (wrapping like the console's registers would not matter: inputs are 11-bit).
  const int32_t right = static_cast<int32_t>(static_cast<uint32_t>(in.left) + static_cast<uint32_t>(in.width));
  const int32_t bottom = static_cast<int32_t>(static_cast<uint32_t>(in.top) + static_cast<uint32_t>(in.height));
  const auto to_int = [](float f) {
    // Truncate to 32 bits; values out of range saturate instead of being undefined.
    if (!(f > -2147483648.0f)) return INT32_MIN;
    if (!(f < 2147483648.0f)) return INT32_MAX;
    return static_cast<int32_t>(f);
  };
  const int32_t x0 = to_int(std::floor(static_cast<float>(in.left) * s.sx));
  const int32_t y0 = to_int(std::floor(static_cast<float>(in.top) * s.sy));
  const int32_t x1 = to_int(std::ceil(static_cast<float>(right) * s.sx));
  const int32_t y1 = to_int(std::ceil(static_cast<float>(bottom) * s.sy));
  const int32_t cx0 = x0 > s.width ? s.width : std::max(x0, 0);
  const int32_t cx1 = x1 > s.width ? s.width : std::max(x1, cx0);
  const int32_t cy0 = y0 > s.height ? s.height : std::max(y0, 0);
  const int32_t cy1 = y1 > s.height ? s.height : std::max(y1, cy0);
  return {cx0, cy0, cx1 - cx0, cy1 - cy0};
}

void set_viewport(const Viewport& v) {
  GXState& st = g_gxState;
  if (differs(v.left, st.viewport.left) || differs(v.top, st.viewport.top) || differs(v.width, st.viewport.width) ||
      differs(v.height, st.viewport.height)) {
    st.dirty |= kDirtyUniforms;
  }
  st.viewport = v;
  set_effective_viewport(scale_viewport(v));
}

void set_effective_viewport(const Viewport& e) {
  GXState& st = g_gxState;
  // The top matters too: a viewport clamped to the target moves the picture back through the projection.
  // So does a depth range that is, or was, clamped to 0..1 or reversed.
  const auto depth_fixed = [](const Viewport& v) { return !(0 <= v.znear && v.znear <= v.zfar && v.zfar <= 1); };
  const bool depth_changed = differs(e.znear, st.effectiveViewport.znear) || differs(e.zfar, st.effectiveViewport.zfar);
  if (differs(e.left, st.effectiveViewport.left) || differs(e.top, st.effectiveViewport.top) ||
      differs(e.width, st.effectiveViewport.width) || differs(e.height, st.effectiveViewport.height) ||
      (depth_changed && (depth_fixed(e) || depth_fixed(st.effectiveViewport)))) {
    st.dirty |= kDirtyUniforms;
  }
  st.effectiveViewport = e;
  backend().set_viewport(e);
}

void set_scissor(const Scissor& s) {
  g_gxState.scissor = s;
  set_effective_scissor(scale_scissor(s));
}

void set_effective_scissor(const Scissor& e) {
  g_gxState.effectiveScissor = e;
  backend().set_scissor(e);
}

} // namespace easel::gx
