// The few values of the GX state the frame core reads: the EFB clear colour and depth.
#pragma once

#include <cstdint>

namespace easel::gx {

struct GXState {
  float clear_color[4] = {0.0f, 0.0f, 0.0f, 1.0f}; ///< RGBA
  uint32_t clear_depth = 0xFFFFFF;                 ///< 24-bit console depth
};

/// Kept current by GX command processing; read when a frame's scene pass opens.
extern GXState g_gx_state;

/// Takes the pending viewport-scaling mode into the GX state (once per frame).
void apply_viewport_policy();

} // namespace easel::gx
