// Frame slots, staging buffers, the frame index and the registries, on the headless null device.
#include "frame_fixture.h"

#include "easel/activity.h"
#include "support/wait_until.h"

#include <chrono>
#include <cstring>
#include <latch>
#include <thread>

using namespace frame_test;
namespace gfx = easel::gfx;

namespace {

// Polls until the condition holds, for at most 10 s: a wrong expectation fails instead of hanging the run.
using tktest::waitUntil;

} // namespace

TEST_F(HeadlessFrameTest, FrameIdsSlotsAndTheFrameIndex) {
  EXPECT_EQ(info_.backend, EASEL_BACKEND_NULL);
  EXPECT_EQ(gfx::current_frame(), 0u);
  begin();
  gfx::detail::FramePacket* first = gfx::current_packet();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->frame_id, 1u);
  EXPECT_EQ(first->frame_index, 0u);
  EXPECT_EQ(first, &gfx::detail::slot_packet(0));
  std::latch release(1);
  gfx::finish();
  gfx::end_frame([&](easel::webgpu::CommandEncoder&, std::vector<std::function<void()>>&) { release.wait(); });
  EXPECT_EQ(gfx::current_frame(), 1u);
  begin();
  EXPECT_EQ(gfx::current_packet(), &gfx::detail::slot_packet(1)) << "slot 0 is still in flight";
  EXPECT_EQ(gfx::current_packet()->frame_id, 2u);
  EXPECT_EQ(gfx::current_packet()->frame_index, 1u);
  release.count_down();
  end();
  easel::gfx::render_worker::wait_idle();
  // Both frames' work was posted under their frame ids: the first pass of each, sealed.
  std::vector<SeenOp> ops = services_.seen();
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops.front().frame_id, 1u);
  EXPECT_EQ(ops.front().label, "EFB");
  EXPECT_TRUE(ops.front().sealed);
  EXPECT_EQ(ops.back().frame_id, 2u);
}

// A worker slow to present keeps both slots: the third begin waits until the first frame's job ended.
TEST_F(HeadlessFrameTest, ThirdBeginWaitsForASlot) {
  std::latch release(1);
  std::atomic<int> presented{0};
  auto slow_present = [&](easel::webgpu::CommandEncoder&, std::vector<std::function<void()>>&) {
    release.wait();
    ++presented;
  };
  begin();
  gfx::finish();
  gfx::end_frame(slow_present);
  begin();
  gfx::finish();
  gfx::end_frame(slow_present);
  std::atomic<bool> third{false};
  std::thread main_like([&] {
    EXPECT_TRUE(gfx::begin_frame());
    third = true;
  });
  EXPECT_TRUE(waitUntil([] {
    const char* label = easel::g_activity[easel::kActivityHost].label.load();
    return label && std::strcmp(label, "waiting for a frame slot (the render worker still has two frames)") == 0;
  }));
  EXPECT_FALSE(third);
  EXPECT_EQ(gfx::detail::free_frame_slots(), 0u);
  release.count_down();
  main_like.join();
  EXPECT_TRUE(third);
  EXPECT_GE(presented.load(), 1);
  end();
}

// A staging map that WebGPU cancels makes the frame not begin, and gives back slot and buffer.
TEST_F(HeadlessFrameTest, CancelledMapFreesSlotAndStaging) {
  // Every map asked from now on is cancelled.
  gfx::detail::set_map_fault([](uint64_t) { return std::optional(WGPUMapAsyncStatus_CallbackCancelled); });
  // The first frame uses buffer 0, mapped at start; its map after the frame is cancelled.
  begin();
  end();
  ASSERT_TRUE(waitUntil([] {
    gfx::enqueue_process_events();
    return gfx::detail::staging_map_state(0) == 0 && gfx::detail::free_staging_buffers() == 5;
  })) << "state " << gfx::detail::staging_map_state(0) << ", free " << gfx::detail::free_staging_buffers();
  EXPECT_GE(logged("Buffer mapping CallbackCancelled: injected"), 1u);
  // The next frame takes buffer 0 again and its map is cancelled: no frame.
  EXPECT_FALSE(gfx::begin_frame());
  EXPECT_EQ(gfx::detail::free_frame_slots(), 2u);
  EXPECT_EQ(gfx::detail::free_staging_buffers(), 5u);
  EXPECT_EQ(gfx::current_packet(), nullptr);
  gfx::detail::set_map_fault(nullptr);
  begin(); // asked again, mapped this time
  end();
}

TEST_F(HeadlessFrameTest, FrameIndexAfterShutdown) {
  begin();
  end();
  easel::gfx::render_worker::wait_idle();
  easel::gfx::set_services(nullptr);
  easel_shutdown();
  EXPECT_EQ(gfx::current_frame(), 0xFFFFFFFFu);
  EXPECT_FALSE(easel_wait_presented(1000, 50'000'000)) << "nothing was presented";
  // TearDown's shutdown is a no-op now.
}

TEST(RegistryTest, HandlesCarryGenerations) {
  auto draw = [](const gfx::DrawContext&, WGPURenderPassEncoder, const void*, uint32_t, void*) {};
  const uint64_t first = gfx::register_draw_type({"shadow", draw, nullptr});
  EXPECT_EQ(first, (uint64_t{1} << 32) | 0);
  EXPECT_TRUE(gfx::find_draw_type(first).found);
  gfx::unregister_draw_type(first);
  EXPECT_FALSE(gfx::find_draw_type(first).found);
  const uint64_t second = gfx::register_draw_type({nullptr, draw, nullptr});
  EXPECT_EQ(second, (uint64_t{2} << 32) | 0) << "same index, generation 2";
  EXPECT_FALSE(gfx::find_draw_type(first).found) << "the old handle does not find the new entry";
  EXPECT_TRUE(gfx::find_draw_type(second).found);
  EXPECT_FALSE(gfx::find_draw_type(0).found);
  EXPECT_FALSE(gfx::find_draw_type((uint64_t{1} << 32) | 5).found) << "index beyond the entries";
  EXPECT_EQ(gfx::register_draw_type({"none", nullptr, nullptr}), 0u);

  auto encode = [](const gfx::EncoderContext&, WGPUCommandEncoder, const void*, uint32_t, void*) {};
  const uint64_t task = gfx::register_encoder_task_type({"task", encode, nullptr, nullptr});
  EXPECT_TRUE(gfx::find_encoder_task_type(task).found);
  gfx::unregister_encoder_task_type(task);
  EXPECT_EQ(gfx::register_encoder_task_type({"task", encode, nullptr, nullptr}), (uint64_t{2} << 32) | 0);
  EXPECT_EQ(gfx::register_encoder_task_type({"none", nullptr, nullptr, nullptr}), 0u);
}

TEST(FrameRateTest, PresentsPerSecond) {
  const int64_t t0 = 5'000'000'000;
  EXPECT_EQ(gfx::detail::fps_at(t0), 0.0f);
  gfx::detail::note_present_at(t0);
  EXPECT_EQ(gfx::detail::fps_at(t0), 0.0f) << "fewer than two presents";
  for (int i = 1; i <= 60; ++i) gfx::detail::note_present_at(t0 + i * 1'000'000'000ll / 60);
  EXPECT_FLOAT_EQ(gfx::detail::fps_at(t0 + 1'000'000'000), 60.0f);
  EXPECT_EQ(gfx::detail::fps_at(t0 + 5'000'000'000), 0.0f) << "all older than a second";
}
