// What the present job does with the status of an acquired swap-chain texture.
#pragma once

#include "easel/device/wgpu_ref.h"

#include <cstdint>

namespace easel::present {

/// Whether a texture acquired with this status is drawn and presented. A suboptimal texture still
/// is: skipping it would leave the window black for as long as the surface stays suboptimal.
bool is_drawable_status(WGPUSurfaceGetCurrentTextureStatus status);

/// Asks for a surface reconfiguration at most once per surface size while the surface stays
/// suboptimal, so a surface that stays suboptimal after reconfiguring is not rebuilt every frame.
class SuboptimalLatch {
public:
  /// True when a suboptimal texture of a surface of this size should request a reconfiguration.
  bool should_refresh(uint32_t width, uint32_t height);
  /// The surface came back optimal: the next suboptimal texture asks again.
  void clear() { armed_ = false; }

private:
  bool armed_ = false;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

} // namespace easel::present
