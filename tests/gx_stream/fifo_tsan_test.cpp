// The FIFO in thread mode under ThreadSanitizer: a writing thread publishes and drains while the FIFO
// thread processes, the buffer grows under the reader, and another thread records on its own.
#include "easel/gx/fifo.h"
#include "easel/gx/state.h"
#include "easel/gx/viewport.h"
#include "easel/gx/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace easel::gx;

namespace {

std::atomic<int> g_draw_done{0};
void on_draw_done() { g_draw_done.fetch_add(1); }

TEST(FifoThreads, WriterAndProcessorShareTheBuffer) {
  setenv("EASEL_FIFO_INLINE", "0", 1);
  fifo::init();
  ASSERT_EQ(fifo::mode(), fifo::kModeThread);
  fifo::set_draw_done_callback(on_draw_done);

  std::thread recorder([] {
    std::vector<uint8_t> list(4096);
    for (int round = 0; round < 200; round++) {
      fifo::begin_record(list.data(), static_cast<uint32_t>(list.size()));
      for (int i = 0; i < 50; i++) write_bp_load(0x41000000 | i);
      fifo::end_record();
    }
  });
  std::thread policy([] {
    for (int i = 0; i < 1000; i++) set_pending_viewport_policy(i % 3);
  });

  // The frames: many small publishes, a large write that reallocates the buffer, a drain per frame.
  std::vector<uint8_t> big(200000, 0);
  for (int frame = 0; frame < 30; frame++) {
    fifo::begin_frame();
    for (int i = 0; i < 400; i++) {
      write_bp_load(0x40000000 | (i & 0x1F));
      write_cp_load(0xB0, static_cast<uint32_t>(i));
      if (i % 5 == 0) fifo::publish_after_draw();
    }
    if (frame % 10 == 0) fifo::write_data(big.data(), static_cast<uint32_t>(big.size()));
    write_bp_load(0x45000002);
    fifo::publish();
    apply_viewport_policy();
    fifo::drain();
    fifo::end_frame();
  }
  recorder.join();
  policy.join();
  fifo::shutdown();
  EXPECT_EQ(g_draw_done.load(), 30);
  EXPECT_EQ(fifo::processed_position(), fifo::stream_position());
  EXPECT_EQ(g_gxState.arrays[9].stride, 399 & 0xFF);
  fifo::set_draw_done_callback(nullptr);
}

} // namespace
