// Texture dumping: names with "_m" and mip files, each texture once per folder, files already there,
// paletted textures, the switch's log lines, the bounded queue and a shutdown that writes what is queued.
#include "easel/replacement/texture_hashes.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_cache_state.h"
#include "easel/textures/texture_convert.h"
#include "pack_fixture.h"
#include "support/file_size_limit.h"

#include <optional>
#include <thread>

using namespace easel::texture;

namespace {

namespace fs = std::filesystem;

// A texture object over GX texels held by the test.
struct GameTexture {
  std::vector<uint8_t> texels;
  easel::gx::TexMapSlot object = easel::gx::default_tex_map_slot();
  GameTexture(uint32_t w, uint32_t h, uint32_t format, uint32_t levels, uint8_t seed) {
    texels.resize(easel::gfx::gx_texture_buffer_size(format, w, h, levels));
    for (size_t i = 0; i < texels.size(); i++) texels[i] = static_cast<uint8_t>(i * 7 + seed);
    object.data = reinterpret_cast<uint64_t>(texels.data());
    object.width = w;
    object.height = h;
    object.format = format;
  }
  // Mipmapped with a filter that uses the levels, up to `max_lod` sixteenths.
  GameTexture& mipmapped(uint32_t max_lod) {
    object.flags |= 1;
    object.mode0 |= 1 << 5;
    object.mode1 = max_lod << 8;
    return *this;
  }
  ReplacementKey key() const { return texture_hash(object); }
};

std::string stem_of(const GameTexture& t, bool m) { return format_replacement_name(t.key(), m); }

// The dumped image's pixels.
std::vector<uint8_t> read_dump(const fs::path& path, uint32_t& w, uint32_t& h) {
  const std::optional<easel::gfx::ConvertResult> r = easel::gfx::png::load_png_file(path);
  if (!r) return {};
  w = r->width;
  h = r->height;
  return {r->data.data(), r->data.data() + r->data.size()};
}

std::vector<uint8_t> decoded(const GameTexture& t, uint32_t levels) {
  const easel::gfx::ConvertResult r = easel::gfx::convert_texture(
      t.object.format, t.object.width, t.object.height, levels, {t.texels.data(), t.texels.size()});
  return {r.data.data(), r.data.data() + r.data.size()};
}

class Dump : public packtest::EngineTest {
protected:
  fs::path folder() const { return tmp / "dump"; }
  void dump(const GameTexture& t, const easel::gfx::TlutSlot* palette = nullptr) {
    dump_texture(t.object, palette, t.key());
  }
};

TEST_F(Dump, OneFilePerTextureWithItsPixels) {
  set_dump(folder(), true, true);
  const GameTexture t(64, 64, GX_TF_RGB5A3, 1, 3);
  const uint64_t written = get_stats().dumps_written;
  dump(t);
  dump(t); // again after a cache flush: nothing new
  wait_for_dumps();
  const fs::path file = folder() / (stem_of(t, false) + ".png");
  EXPECT_EQ(file.filename().string(), fmt::format("tex1_64x64_{:016x}_5.png", t.key().texture_hash));
  uint32_t w = 0, h = 0;
  EXPECT_EQ(read_dump(file, w, h), decoded(t, 1));
  EXPECT_EQ(get_stats().dumps_written - written, 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(Dump, MipFilesAndTheMField) {
  struct Case {
    const char* name;
    bool include_mips, mipmapped, filter_uses_mips;
    std::vector<std::pair<uint32_t, uint32_t>> files; // sizes of level 0, _mip1, ...
  };
  const Case cases[] = {
      {"mips", true, true, true, {{128, 64}, {64, 32}, {32, 16}}},
      {"mips off", false, true, true, {{128, 64}}},
      {"filter without levels", true, true, false, {{128, 64}}},
  };
  for (const Case& c : cases) {
    const fs::path dir = folder() / c.name;
    set_dump(dir, true, c.include_mips);
    GameTexture t(128, 64, GX_TF_RGB565, 3, 11);
    t.mipmapped(32); // maximum LOD 2.0: a = 3, b = min(3, 8)
    if (!c.filter_uses_mips) t.object.mode0 &= ~(3u << 5);
    dump(t);
    wait_for_dumps();
    const std::string stem = stem_of(t, c.filter_uses_mips);
    EXPECT_EQ(stem.find("_m_") != std::string::npos, c.filter_uses_mips) << c.name;
    const std::vector<uint8_t> all = decoded(t, 3);
    size_t offset = 0;
    for (size_t i = 0; i < c.files.size(); i++) {
      const fs::path file = dir / (i == 0 ? stem + ".png" : fmt::format("{}_mip{}.png", stem, i));
      uint32_t w = 0, h = 0;
      const std::vector<uint8_t> got = read_dump(file, w, h);
      EXPECT_EQ(std::make_pair(w, h), c.files[i]) << c.name << " " << file;
      const size_t n = size_t{w} * h * 4;
      EXPECT_TRUE(got.size() == n && std::equal(got.begin(), got.end(), all.begin() + offset)) << c.name << " " << i;
      offset += n;
    }
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())),
              c.files.size())
        << c.name;
  }
}

TEST_F(Dump, PalettesFilesAlreadyThereAndTheSwitch) {
  textest::LogCapture log;
  const uint64_t flushes = easel::gfx::detail::texture_state().flush_requests.load();
  set_dump(folder(), true, true);
  set_dump(folder(), true, true);
  EXPECT_EQ(easel::gfx::detail::texture_state().flush_requests.load() - flushes, 1u) << "on to on flushes nothing";
  EXPECT_TRUE(log.contains("texture dump: on, into " + folder().string()));

  // A paletted texture without its palette is not written (and not tried again).
  GameTexture c8(8, 4, GX_TF_C8, 1, 1);
  ReplacementKey k = c8.key();
  k.tlut_hash = 0x1234;
  dump_texture(c8.object, nullptr, k);
  std::vector<uint8_t> palette(512, 0x5A);
  easel::gfx::TlutSlot slot{};
  slot.data = reinterpret_cast<uint64_t>(palette.data());
  slot.entryCount = 256;
  slot.format = GX_TL_RGB565;
  dump_texture(c8.object, &slot, k);
  GameTexture c8b(8, 4, GX_TF_C8, 1, 2);
  dump_texture(c8b.object, &slot, c8b.key());
  // A file already on disk stays as it is.
  const GameTexture t(8, 8, GX_TF_I8, 1, 9);
  const fs::path existing = folder() / (stem_of(t, false) + ".png");
  tktest::writeFile(existing, "mine");
  const ReplacementStats before = get_stats();
  dump(t);
  wait_for_dumps();
  const ReplacementStats after = get_stats();
  EXPECT_EQ(after.dumps_existing - before.dumps_existing, 1u);
  EXPECT_EQ(tktest::readFile(existing), "mine");
  EXPECT_FALSE(fs::exists(folder() / (format_replacement_name(k, false) + ".png")));
  EXPECT_TRUE(fs::exists(folder() / (format_replacement_name(c8b.key(), false) + ".png")));

  set_dump(folder(), false, true);
  EXPECT_TRUE(log.contains(fmt::format("texture dump: off ({} written, {} already there)", after.dumps_written,
                                       after.dumps_existing)));
  set_dump(folder(), true, true);
  const ReplacementStats again = get_stats();
  dump(t);
  wait_for_dumps();
  EXPECT_EQ(get_stats().dumps_existing, again.dumps_existing) << "the same folder remembers what it dumped";
}

// A dump that cannot be written is counted, with the reason of the first failure, where the counts are
// shown (the statistics the page shows, the end line); each reason is logged once, not once per texture, and
// no temporary file is left. The dump folder a file, and a full disk (a file size limit stands for it).
TEST_F(Dump, FailedDumpsAreCountedWithTheFirstReason) {
  struct Case {
    const char* name;
    bool folder_is_a_file;
    const char* reason;
  };
  const Case cases[] = {
      {"the dump folder is a file", true, "Not a directory"},
      {"the disk is full", false, "File too large"},
  };
  Dumper& d = dumper();
  const uint64_t failed_at_start = d.failed.load();
  uint8_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(d.mutex);
      d.first_failure.clear();
      d.failures_logged.clear();
    }
    const fs::path dir = folder() / c.name;
    if (c.folder_is_a_file) tktest::writeFile(dir, "a file where the folder should be");
    std::vector<GameTexture> textures;
    for (int i = 0; i < 3; i++) textures.emplace_back(64, 64, GX_TF_RGBA8, 1, seed++);
    textest::LogCapture log;
    const ReplacementStats before = get_stats();
    set_dump(dir, true, false);
    {
      std::optional<tktest::FileSizeLimit> full;
      if (!c.folder_is_a_file) full.emplace(64); // below any of these PNGs
      for (const GameTexture& t : textures) dump(t);
      wait_for_dumps();
    }
    const ReplacementStats after = get_stats();
    EXPECT_EQ(after.dumps_failed - before.dumps_failed, 3u);
    EXPECT_EQ(after.dumps_written, before.dumps_written);
    EXPECT_EQ(after.dump_failure, c.reason);
    EXPECT_EQ(dump_counts_text(after), fmt::format("{} written, {} already there, {} failed ({})", after.dumps_written,
                                                   after.dumps_existing, after.dumps_failed, c.reason));
    std::vector<std::string> warnings;
    for (const std::string& line : log.lines())
      if (line.find("texture dump: could not write") != std::string::npos) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u) << "one warning for the reason";
    EXPECT_NE(warnings[0].find(": " + std::string(c.reason) + " (later dumps"), std::string::npos) << warnings[0];
    set_dump(dir, false, false);
    EXPECT_TRUE(log.contains("texture dump: off (" + dump_counts_text(after) + ")"));
    if (!c.folder_is_a_file) EXPECT_TRUE(fs::is_empty(dir)) << "no temporary file is left";
  }
  // Written again, a dump counts as written; the reason of the first failure stays for the session.
  const fs::path dir = folder() / "the disk is full";
  const ReplacementStats before = get_stats();
  set_dump(dir, true, false);
  dump(GameTexture(64, 64, GX_TF_RGBA8, 1, seed++));
  wait_for_dumps();
  const ReplacementStats after = get_stats();
  EXPECT_EQ(after.dumps_written - before.dumps_written, 1u);
  EXPECT_EQ(after.dumps_failed, before.dumps_failed);
  EXPECT_EQ(after.dump_failure, "File too large");
  // What this test failed is not the later tests' to see.
  d.failed.store(failed_at_start);
  std::lock_guard lock(d.mutex);
  d.first_failure.clear();
  d.failures_logged.clear();
}

// More than 128 MiB of pixels waiting holds the producer until dumping is switched off. The dump thread's
// place is taken by one that never writes, so the queue only grows.
TEST_F(Dump, BoundedQueueReleasedBySwitchingOff) {
  Dumper& d = dumper();
  {
    std::lock_guard lock(d.mutex);
    d.thread = std::jthread([](std::stop_token) {});
  }
  set_dump(folder(), true, false);
  GameTexture big(1024, 1024, GX_TF_RGBA8, 1, 0); // 4 MiB of pixels each
  std::atomic<int> produced{0};
  std::thread producer([&] {
    for (int i = 0; i < 40; i++) {
      big.texels[0] = static_cast<uint8_t>(i);
      dump(big);
      produced++;
    }
  });
  ASSERT_TRUE(tktest::waitUntil([&] {
    std::lock_guard lock(d.mutex);
    return d.queue.size() == 32;
  }));
  EXPECT_FALSE(tktest::waitUntil([&] { return produced.load() == 40; }, std::chrono::milliseconds(100)))
      << "the producer waits at 128 MiB";
  EXPECT_EQ(produced.load(), 32);
  set_dump(folder(), false, false);
  producer.join();
  std::lock_guard lock(d.mutex);
  EXPECT_EQ(d.queue.size(), 33u) << "the job that waited is queued; later textures are not dumped";
  d.queue.clear();
  d.queued_bytes = 0;
  d.thread.join();
}

TEST_F(Dump, ShutdownWritesWhatIsQueued) {
  set_dump(folder(), true, false);
  std::vector<GameTexture> textures;
  for (int i = 0; i < 24; i++) textures.emplace_back(64, 64, GX_TF_RGBA8, 1, static_cast<uint8_t>(i));
  for (const GameTexture& t : textures) dump(t);
  shutdown();
  for (const GameTexture& t : textures) EXPECT_TRUE(fs::exists(folder() / (stem_of(t, false) + ".png")));
  EXPECT_FALSE(dump_enabled());
}

} // namespace
