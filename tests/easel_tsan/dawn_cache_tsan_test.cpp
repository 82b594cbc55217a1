// The Dawn blob cache under ThreadSanitizer: per-thread readers and the shared writer on one database file.
#include "easel/device/dawn_cache.h"
#include "easel/easel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> value_of(size_t n) {
  std::vector<uint8_t> v(n);
  // The bytes depend only on the index, so any thread can rebuild the expected value from its
  // length alone.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 % 11);
  return v;
}

TEST(DawnCacheTsan, ReadersOnManyThreadsWhileOthersStore) {
  char tmpl[] = "/tmp/tk-dawn-tsan-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  EaselConfig& config = easel::mutable_config();
  // The configuration is shared by the whole process, so it is saved here and put back at the end.
  // It holds a pointer into dir, which must therefore outlive the use of the cache.
  const EaselConfig saved = config;
  config.cache_path = dir.c_str();
  for (int i = 0; i < 32; ++i) {
    const std::string key = "k" + std::to_string(i);
    const auto v = value_of(200 + i);
    easel::dawn_cache_store(key.data(), key.size(), v.data(), v.size());
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&bad, t] {
      for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 32; ++i) {
          const std::string key = "k" + std::to_string(i);
          // A load without a buffer returns the stored size, which then sizes the buffer for the
          // second load.
          const size_t n = easel::dawn_cache_load(key.data(), key.size(), nullptr, 0);
          std::vector<uint8_t> out(n);
          // The size is checked first, so a wrong one ends the test before the second load.
          if (n != 200u + i || easel::dawn_cache_load(key.data(), key.size(), out.data(), n) != n || out != value_of(n)) {
            bad.fetch_add(1);
          }
        }
        // Thread and round make each key unique, so these stores never change the values being
        // checked.
        const std::string mine = "w" + std::to_string(t) + "-" + std::to_string(round);
        const auto v = value_of(64);
        easel::dawn_cache_store(mine.data(), mine.size(), v.data(), v.size());
        (void)easel::dawn_cache_stats();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  easel::prune_dawn_cache();
  // The database is closed while its folder still exists and before the old path returns.
  easel::close_dawn_cache();
  config = saved;
  std::filesystem::remove_all(dir);
}

} // namespace
