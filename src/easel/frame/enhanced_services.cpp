// The frame core's enhanced-lighting services: the renderer's frame reset, flushes before EFB copies, EFB
// clears, GPU timing after submits and the release of its GPU objects.
#include "easel/enhanced/effects.h"
#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/frame/frame_services.h"

namespace easel::gfx {

void FrameServices::enhanced_reset_frame_state() { enhanced::reset_frame_state(); }
void FrameServices::enhanced_flush() { enhanced::flush(); }
void FrameServices::enhanced_on_efb_clear(float fraction, bool color, bool depth) {
  enhanced::on_efb_clear(fraction, color, depth);
}
void FrameServices::enhanced_report_gpu_timing() { enhanced::report_gpu_timing(); }
void FrameServices::enhanced_shutdown() {
  enhanced::join_prewarm();
  enhanced::release_gpu_objects();
  enhanced::reset_session();
}

} // namespace easel::gfx
