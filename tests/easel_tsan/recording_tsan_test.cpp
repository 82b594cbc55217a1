// A frame recorded while the render worker encodes the previous one, under ThreadSanitizer (headless
// null device, the frame core's own encoder).
#include "easel/easel.h"
#include "easel/frame/recording.h"
#include "easel/frame/render_worker.h"
#include "headless_layer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
void nothing(const void*, WGPURenderPassEncoder, const easel::gfx::RenderPass&) {}
} // namespace

TEST(RecordingTsanTest, WorkerEncodesWhileTheNextFrameRecords) {
  const std::string dir = tsantest::start_headless_layer();
  namespace gfx = easel::gfx;
  for (int frame = 0; frame < 12; ++frame) {
    ASSERT_TRUE(easel_begin_frame());
    for (int pass = 0; pass < 4; ++pass) {
      const uint8_t bytes[64] = {static_cast<uint8_t>(frame)};
      gfx::push_verts(bytes, sizeof bytes, 4);
      gfx::push_uniform(bytes, sizeof bytes);
      uint8_t data[128] = {};
      gfx::push_draw(nothing, data);
      gfx::set_viewport(0, 0, 320, 240 + pass, 0, 1);
      gfx::begin_offscreen(64, 64);
      gfx::push_draw(nothing, data);
      gfx::end_offscreen();
      gfx::PassSnapshot snap;
      gfx::resolve_pass({true, false, false}, snap); // seals and posts the pass: the worker encodes it now
    }
    easel_end_frame();
  }
  gfx::render_worker::wait_idle();
  easel_shutdown();
  std::filesystem::remove_all(dir);
}
