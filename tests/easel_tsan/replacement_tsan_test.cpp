// The texture replacement engine's threads under ThreadSanitizer (headless null device): a scanner
// registering and removing a pack, lookups asking for its textures, the loader workers decoding them, a
// producer dumping textures while dumping is switched, and frames turning finished loads into textures
// under a budget small enough to evict.
#include "easel/easel.h"
#include "easel/frame/recording.h"
#include "easel/frame/render_worker.h"
#include "easel/replacement/replacement.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/png.h"
#include "easel/textures/texture_convert.h"
#include "headless_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace easel::texture;

namespace {

// The DDS header of a 32-bit RGBA file of one 16 x 16 level.
std::vector<uint8_t> rgba_dds() {
  std::vector<uint8_t> b(128 + 16 * 16 * 4, 0x7F);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0x20534444);
  put(4, 124);
  put(8, 0x1007);
  put(12, 16);
  put(16, 16);
  put(28, 1);
  put(76, 32);
  put(80, 0x41);
  put(88, 32);
  put(92, 0xFF);
  put(96, 0xFF00);
  put(100, 0xFF0000);
  put(104, 0xFF000000);
  put(108, 0x1000);
  return b;
}

TEST(ReplacementTsanTest, ScanLookupsRemovalsLoadsAndDumpsInParallel) {
  const std::string dir = tsantest::start_headless_layer();

  // A pack of 24 PNG files and 8 DDS files (whose previews the workers read).
  const fs::path pack = fs::path(dir) / "pack";
  fs::create_directories(pack);
  std::vector<ReplacementKey> png_keys;
  std::vector<uint8_t> pixels(32 * 32 * 4, 0x40);
  for (uint64_t i = 1; i <= 24; i++) {
    png_keys.push_back(ReplacementKey::content(i, 0, 8, 8, 5, false));
    const std::string name = format_replacement_name(png_keys.back(), false) + ".png";
    pixels[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(easel::gfx::png::save_png(pack / name, 32, 32, pixels));
  }
  const std::vector<uint8_t> dds = rgba_dds();
  for (uint64_t i = 100; i < 108; i++) {
    const std::string name = format_replacement_name(ReplacementKey::content(i, 0, 8, 8, 5, false), false) + ".dds";
    std::FILE* f = std::fopen((pack / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(dds.data(), 1, dds.size(), f);
    std::fclose(f);
  }
  set_budget(0); // 64 MiB: the frames below stay under it, the budget lock is taken on every store

  std::atomic<bool> stop{false};
  std::thread scanner([&] {
    while (!stop) {
      const std::vector<RegistrationHandle> handles = load_replacement_directory(pack, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      unregister_group(handles);
    }
  });
  std::thread lookups([&] {
    easel::gx::TexMapSlot t = easel::gx::default_tex_map_slot();
    std::vector<uint8_t> texels(64);
    t.data = reinterpret_cast<uint64_t>(texels.data());
    t.width = t.height = 8;
    t.format = 5;
    while (!stop) {
      for (const ReplacementKey& k : png_keys) {
        lookup_by_content(t, k);
        replacement_active();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200)); // a frame's lookups, not a spin
    }
  });
  std::thread dumps([&] {
    std::vector<uint8_t> texels(easel::gfx::gx_texture_buffer_size(GX_TF_RGB565, 16, 16, 1));
    easel::gx::TexMapSlot t = easel::gx::default_tex_map_slot();
    t.data = reinterpret_cast<uint64_t>(texels.data());
    t.width = t.height = 16;
    t.format = GX_TF_RGB565;
    for (uint32_t i = 0; !stop && i < 512; i++) { // each written file is synced: a few hundred are plenty
      texels[0] = static_cast<uint8_t>(i), texels[1] = static_cast<uint8_t>(i >> 8);
      dump_texture(t, nullptr, ReplacementKey::content(i, 0, 16, 16, GX_TF_RGB565, false));
      if (i % 64 == 0) set_dump(fs::path(dir) / "dump", i % 128 == 0, true);
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  for (int frame = 0; frame < 40; ++frame) {
    ASSERT_TRUE(easel_begin_frame());
    get_stats();
    easel_end_frame(); // the texture cache's upkeep turns finished loads into textures
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  scanner.join();
  lookups.join();
  dumps.join();
  easel::gfx::render_worker::wait_idle();
  easel_shutdown();
  EXPECT_EQ(get_stats().registered, 0u);
  std::filesystem::remove_all(dir);
}

} // namespace
