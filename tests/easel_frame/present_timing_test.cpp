// Present timing: the ring of the newest 512 records, waits on the presented frame, give-ups after 5 s.
#include "easel/frame/present_timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace pt = easel::present_timing;

namespace {

std::atomic<int64_t> g_fake_now{0};
// Each reading moves a second on: a frame the GPU never reports is given up on after five polls.
int64_t jumping_clock() { return g_fake_now.fetch_add(1'000'000'000) + 1'000'000'000; }

class PresentTimingTest : public ::testing::Test {
protected:
  // The recording switch, the clock and the ring live outside the fixture. Resetting before and
  // after keeps a changed clock or leftover records from reaching another test.
  void SetUp() override { pt::detail::reset(); }
  void TearDown() override { pt::detail::reset(); }
};

} // namespace

TEST_F(PresentTimingTest, RecordingOffPublishesAtOnce) {
  pt::record(7, 100, 200);
  EXPECT_TRUE(easel_wait_presented(7, 0));
  PresentTiming out[4];
  EXPECT_EQ(easel_drain_present_timings(out, 4), 0u) << "no record is made";
}

TEST_F(PresentTimingTest, RingKeepsTheNewest512) {
  easel_set_present_timing(true);
  for (uint64_t f = 1; f <= 600; ++f) pt::detail::record_with(f, f * 10, f == 3 ? 0 : f * 20, [] { return true; });
  ASSERT_TRUE(easel_wait_presented(600, 10'000'000'000));
  std::vector<PresentTiming> out(1000);
  const size_t n = easel_drain_present_timings(out.data(), out.size());
  ASSERT_EQ(n, 512u);
  // The 600 records overrun the 512 places by 88, so frames 1 to 88 are gone and 89 is the oldest
  // left.
  EXPECT_EQ(out[0].frame, 89u) << "oldest first";
  EXPECT_EQ(out[511].frame, 600u);
  EXPECT_EQ(out[511].submit_ns, 6000u);
  EXPECT_NE(out[511].gpu_done_ns, 0u);
  EXPECT_EQ(easel_drain_present_timings(out.data(), out.size()), 0u) << "draining empties the ring";
}

TEST_F(PresentTimingTest, WaitIsFalseWhileTheGpuIsBusy) {
  easel_set_present_timing(true);
  std::atomic<bool> gpu_done{false};
  // The predicate refers to a local of this test, so the wait at the end must see the frame
  // through before that local goes out of scope.
  pt::detail::record_with(1, 10, 20, [&] { return gpu_done.load(); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(easel_wait_presented(1, 50'000'000));
  // Only the lower bound is checked, since a loaded machine may wake the waiter late.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  gpu_done = true;
  EXPECT_TRUE(easel_wait_presented(1, 10'000'000'000));
}

TEST_F(PresentTimingTest, FramesTheGpuNeverReportsAreGivenUpOn) {
  pt::detail::set_clock(jumping_clock);
  easel_set_present_timing(true);
  for (uint64_t f = 1; f <= 200; ++f) pt::detail::record_with(f, 1, 2, [] { return false; });
  // A frame that was given up on still satisfies the wait. The count and a gpu_done_ns of 0 tell
  // it from a finished one.
  ASSERT_TRUE(easel_wait_presented(200, 60'000'000'000));
  EXPECT_EQ(easel_get_present_timeout_count(), 200u);
  std::vector<PresentTiming> out(200);
  ASSERT_EQ(easel_drain_present_timings(out.data(), out.size()), 200u);
  EXPECT_EQ(out[0].gpu_done_ns, 0u);
}

TEST_F(PresentTimingTest, WaitDuringShutdownIsFalse) {
  easel_set_present_timing(true);
  pt::detail::record_with(1, 10, 20, [] { return false; });
  std::thread stopper([] { pt::stop(); });
  // Frame 5 is never recorded, so only the stop can end this wait before its ten seconds. The
  // answer is false whether the stop or the wait comes first.
  EXPECT_FALSE(easel_wait_presented(5, 10'000'000'000)) << "stopped before it was presented";
  stopper.join();
}
