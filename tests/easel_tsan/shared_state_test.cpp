// Settings and handles that one thread changes while others read them.
#include "easel/device/gpu.h"
#include "easel/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> g_reports{0};
void count_report(EaselLogLevel, const char*, const char*, uint32_t) { ++g_reports; }

constexpr easel::LogModule Log{"easel::test"};

} // namespace

// Every thread logs while the main thread changes the threshold and the callback.
TEST(SharedStateTest, LogSettingsChangeWhileThreadsLog) {
  std::atomic<bool> stop{false};
  easel::set_log_config({count_report, EASEL_LOG_INFO});
  std::thread logger([&] {
    while (!stop) Log.report(EASEL_LOG_INFO, "tick {}", 1);
  });
  // Until the logger has been seen through at least once (bounded).
  for (int i = 0; i < 20000 || (g_reports.load() == 0 && i < 50'000'000); ++i) {
    easel::set_log_level(i % 2 == 0 ? EASEL_LOG_INFO : EASEL_LOG_ERROR);
    if (i % 1000 == 0) easel::set_log_config({count_report, EASEL_LOG_INFO});
  }
  stop = true;
  logger.join();
  easel::set_log_config({});
  EXPECT_GT(g_reports.load(), 0);
}

// The render worker drops a lost surface while the main thread looks at it.
TEST(SharedStateTest, SurfaceDroppedWhileAnotherThreadReadsIt) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) easel::webgpu::set_surface({});
  });
  int seen = 0;
  for (int i = 0; i < 20000; ++i) seen += easel::webgpu::has_surface() + static_cast<bool>(easel::webgpu::surface());
  stop = true;
  worker.join();
  EXPECT_EQ(seen, 0);
}
