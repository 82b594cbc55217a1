// Test support for the texture packs: pack files on disk and an engine emptied after each test.
#pragma once

#include "easel/replacement/engine_state.h"
#include "easel/textures/png.h"
#include "temp_dir.h"
#include "textures/dds_fixture.h"
#include "textures/log_capture.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace packtest {

namespace fs = std::filesystem;

/// RGBA8 pixels of a w x h image, different per seed.
inline std::vector<uint8_t> pixels(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> p(size_t{w} * h * 4);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 31 + seed * 97 + (i >> 7));
  return p;
}

/// A PNG of w x h (creating the folders); returns its pixels.
inline std::vector<uint8_t> write_png(const fs::path& path, uint32_t w, uint32_t h, uint32_t seed = 1) {
  fs::create_directories(path.parent_path());
  std::vector<uint8_t> p = pixels(w, h, seed);
  EXPECT_TRUE(easel::gfx::png::save_png(path, w, h, p)) << path;
  return p;
}

/// A DDS file (creating the folders).
inline void write_dds(const fs::path& path, const textest::DdsSpec& spec) {
  fs::create_directories(path.parent_path());
  const std::vector<uint8_t> bytes = textest::make_dds(spec);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

/// BC1 DDS data bytes of a chain.
inline uint64_t bc1_bytes(uint32_t w, uint32_t h, uint32_t mips) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < mips; i++) {
    const uint64_t lw = std::max<uint32_t>(1, w >> i), lh = std::max<uint32_t>(1, h >> i);
    n += (lw + 3) / 4 * ((lh + 3) / 4) * 8;
  }
  return n;
}

inline void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

/// Every test starts and ends with an empty engine: no registrations, workers, dumps or switches.
class EngineTest : public ::testing::Test {
protected:
  void TearDown() override {
    easel::texture::shutdown();
    easel::texture::set_budget(easel::texture::kDefaultBudget);
    easel::texture::set_log_usage(false);
    easel::texture::set_worker_count(0);
  }
  tktest::TempDir tmp{"tk-packs"};
};

} // namespace packtest
