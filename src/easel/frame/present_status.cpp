// The present job's handling of swap-chain texture statuses.
#include "easel/frame/present_status.h"

namespace easel::present {

// Sorts acquired textures into drawn or not, and limits reconfiguration requests by remembering
// the last size asked for.
bool is_drawable_status(WGPUSurfaceGetCurrentTextureStatus status) {
  return status == WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal ||
         status == WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal;
}

// At 800x600 the first call gives true, then repeats give false until the size changes or clear()
// runs.
bool SuboptimalLatch::should_refresh(uint32_t width, uint32_t height) {
  if (armed_ && width == width_ && height == height_) return false;
  armed_ = true;
  width_ = width;
  height_ = height;
  return true;
}

} // namespace easel::present
