// The precache list file: damaged, foreign and cut files, row checks and their logging, compression, and the
// exporter's round trip and its failures.
#include "support/file_size_limit.h"
#include "cache_fixture.h"
#include "config_corpus.h"
#include "log_capture.h"

#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/precache_list.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>


#include <cstring>
#include <random>

namespace {

using namespace easel::gfx;
namespace gx = easel::gx;

// Writes precache list files byte by byte, loads them and checks both the returned count and the
// logged reasons. Row and ListFile describe a file, including deliberate damage, and bytes()
// serialises it without the exporter, so the loader is tested against a layout spelled out here.
// The fixture's load() puts those bytes in a cache folder and calls the loader. Known
// configurations and bad-pipeline records outlive a single load, so the fixture resets them
// between tests. The last two tests pass loaded configurations on to the exporter.
struct Row {
  uint8_t type;
  uint32_t version;
  std::vector<uint8_t> config;
  uint32_t first;
  bool bad_crc = false;
};

// Appends the value's raw bytes in host order. The argument's type fixes the field width, which is
// why callers cast sizes explicitly: a plain size_t would shift every field after it.
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

uint32_t crc(const std::vector<uint8_t>& v) {
  return static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), v.data(), static_cast<uInt>(v.size())));
}

// Header: four 32-bit fields, then the 64-bit payload size at offset 16. Version 2 adds a checksum
// and four zero bytes, so its payload starts at offset 32 instead of 24.
struct ListFile {
  uint32_t version = 2;
  bool compressed = false;
  bool bad_payload_crc = false;
  // Zero means the true size is written.
  uint64_t payload_size_override = 0;
  std::vector<Row> rows;

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> payload;
    for (const Row& r : rows) {
      payload.push_back(r.type);
      put(payload, r.version);
      put(payload, static_cast<uint32_t>(r.config.size()));
      put(payload, r.first);
      // Only version 2 rows carry a checksum: 17 bytes precede the config, against 13 in version
      // 1. Adding 1 guarantees a mismatch.
      if (version == 2) put(payload, crc(r.config) + (r.bad_crc ? 1u : 0u));
      payload.insert(payload.end(), r.config.begin(), r.config.end());
    }
    std::vector<uint8_t> out;
    put(out, uint32_t{0x43505541});
    put(out, version);
    put(out, uint32_t{compressed ? 1u : 0u});
    put(out, static_cast<uint32_t>(rows.size()));
    // The size before compression, also when the payload is stored as a zstd frame.
    put(out, payload_size_override ? payload_size_override : static_cast<uint64_t>(payload.size()));
    if (version == 2) {
      // Covers the uncompressed payload and not the header, so a test can alter header fields
      // without recomputing it.
      put(out, crc(payload) + (bad_payload_crc ? 1u : 0u));
      put(out, uint32_t{0});
    }
    if (compressed) {
      std::vector<uint8_t> z(ZSTD_compressBound(payload.size()));
      // The buffer starts at the worst-case size and is cut to the length ZSTD_compress returns,
      // so no padding follows the frame.
      z.resize(ZSTD_compress(z.data(), z.size(), payload.data(), payload.size(), 3));
      out.insert(out.end(), z.begin(), z.end());
    } else {
      out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
  }
};

// The same seed gives the same configuration, so rows meant to be distinct need different seeds.
Row gx_row(uint32_t seed, uint32_t first) {
  std::mt19937 rng(seed);
  const gx::PipelineConfig c = gxcorpus::random_valid_config(rng);
  const auto* b = reinterpret_cast<const uint8_t*>(&c);
  return {1, 15, std::vector<uint8_t>(b, b + sizeof c), first};
}

Row clear_row(uint8_t color, uint8_t alpha, uint8_t depth, uint32_t first) {
  // The config is 8 bytes: the version 5 again as a little-endian 32-bit value, then the three
  // flags and a zero.
  return {0, 5, {5, 0, 0, 0, color, alpha, depth, 0}, first};
}

class PrecacheList : public ::testing::Test {
protected:
  void SetUp() override { stop_pipeline_workers(); } // the configurations known to an earlier test go
  void TearDown() override {
    stop_pipeline_workers();
    clear_bad_pipelines();
  }
  uint32_t load(const ListFile& f) {
    const auto bytes = f.bytes();
    tktest::writeFile(path(), std::string(bytes.begin(), bytes.end()));
    return load_precache_list(path().string());
  }
  std::filesystem::path path() const { return folder_.base() / "pipelines.bin"; }
  pctest::CacheFolder folder_;
};

TEST_F(PrecacheList, ABadPayloadChecksumLeavesTheRowsToTheirOwn) {
  ListFile f;
  f.bad_payload_crc = true;
  f.rows = {gx_row(1, 10), clear_row(1, 0, 1, 3), gx_row(2, 20)};
  // Rows are numbered from 0 in the log, so this is the "row 2" expected below. The wrong payload
  // checksum alone rejects nothing: the two intact rows still load.
  f.rows[2].bad_crc = true;
  LogCapture log;
  EXPECT_EQ(load(f), 2u);
  EXPECT_EQ(log.count("fails its checksum; checking each row"), 1u) << log.all();
  EXPECT_EQ(log.count("row 2 rejected: checksum mismatch"), 1u);
  EXPECT_EQ(log.count(": 2 configs (0 for another Easel version skipped, 1 invalid)"), 1u);
  EXPECT_EQ(known_configs().size(), 2u);
}

TEST_F(PrecacheList, RowsOfAnotherVersionAreSkippedAndUnknownTypesLoggedSixteenTimes) {
  ListFile f;
  f.rows = {gx_row(3, 1), gx_row(4, 2), clear_row(0, 1, 0, 3)};
  // gx_row writes version 15; a row with 14 counts as skipped, not as invalid.
  f.rows[1].version = 14;
  LogCapture log;
  EXPECT_EQ(load(f), 2u);
  EXPECT_EQ(log.count(": 2 configs (1 for another Easel version skipped, 0 invalid)"), 1u) << log.all();

  ListFile seven;
  for (int i = 0; i < 20; ++i) seven.rows.push_back({7, 5, {1, 2, 3}, 0});
  LogCapture log7;
  EXPECT_EQ(load(seven), 0u);
  // Only the messages stop at 16; the summary still counts all 20 rows as invalid.
  EXPECT_EQ(log7.count("rejected: unknown type"), 16u);
  EXPECT_EQ(log7.count(": 0 configs (0 for another Easel version skipped, 20 invalid)"), 1u);
}

TEST_F(PrecacheList, ForeignCutAndUndecompressibleFilesLoadNothing) {
  struct Case {
    const char* name;
    ListFile file;
    std::string expect;
  };
  ListFile huge, huge_z, cut, short_frame, v1;
  // The announced size alone gets the file refused: there are no rows behind it, and the
  // compressed twin fails with the same message rather than a decompression error.
  huge.payload_size_override = 70000000;
  huge_z = huge;
  huge_z.compressed = true;
  short_frame.compressed = true;
  short_frame.rows = {gx_row(5, 1)};
  short_frame.payload_size_override = short_frame.bytes().size(); // anything but the real size
  cut.rows = {gx_row(6, 1), gx_row(7, 2)};
  v1.version = 1;
  v1.rows = {gx_row(8, 1), clear_row(1, 1, 1, 2)};
  const Case cases[] = {
      {"70 MB payload", huge, "has an unknown format"},
      {"70 MB compressed", huge_z, "has an unknown format"},
      {"short zstd frame", short_frame, "failed to decompress"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(load(c.file), 0u) << c.name;
    EXPECT_EQ(log.count(c.expect), 1u) << c.name << "\n" << log.all();
  }
  // A payload frame one byte short of its announced size.
  {
    ListFile z;
    z.compressed = true;
    z.rows = {gx_row(9, 1)};
    auto bytes = z.bytes();
    uint64_t size;
    // Offset 16 is the payload size, after four 32-bit fields. The frame itself stays intact and
    // merely unpacks to one byte less than announced.
    std::memcpy(&size, &bytes[16], 8);
    size += 1;
    std::memcpy(&bytes[16], &size, 8);
    tktest::writeFile(path(), std::string(bytes.begin(), bytes.end()));
    LogCapture log;
    EXPECT_EQ(load_precache_list(path().string()), 0u);
    EXPECT_EQ(log.count("failed to decompress"), 1u);
  }
  // Cut in the second row: the first stays.
  {
    auto bytes = cut.bytes();
    // The rows are stored uncompressed, so cutting the end damages only the last one. The payload
    // checksum no longer fits either, yet the first row is kept.
    bytes.resize(bytes.size() - 100);
    tktest::writeFile(path(), std::string(bytes.begin(), bytes.end()));
    LogCapture log;
    EXPECT_EQ(load_precache_list(path().string()), 1u);
    EXPECT_EQ(log.count("is truncated"), 1u);
  }
  {
    LogCapture log;
    EXPECT_EQ(load(v1), 2u) << "version 1 has no checksums";
    EXPECT_EQ(load_precache_list((folder_.base() / "missing.bin").string()), 0u);
    EXPECT_EQ(log.count("No pipeline precache list at"), 1u);
  }
}

TEST_F(PrecacheList, ExportedConfigsComeBackWithTheirFirstFrames) {
  ListFile f;
  f.compressed = true;
  f.rows = {gx_row(10, 40), gx_row(11, 5), clear_row(1, 1, 0, 9)};
  ASSERT_EQ(load(f), 3u);
  const std::filesystem::path out = folder_.base() / "exported.bin";
  LogCapture log;
  ASSERT_TRUE(export_precache_list(out.string()));
  EXPECT_EQ(log.count("Exported 3 pipeline configs to"), 1u);
  EXPECT_FALSE(std::filesystem::exists(out.string() + ".tmp"));
  std::vector<KnownConfig> before = known_configs();
  // Forgets the loaded configurations, so the next load starts from none. The vector "before" is
  // the test's own and stays valid, as does the reference into it.
  stop_pipeline_workers();
  // One of them has been recorded as bad meanwhile.
  const KnownConfig& victim = before[0];
  set_bad_pipeline({victim.hash, static_cast<uint8_t>(victim.type), 1, 0});
  EXPECT_EQ(load_precache_list(out.string()), 2u);
  EXPECT_EQ(log.count("rejected: recorded as bad"), 1u);
  std::vector<KnownConfig> after = known_configs();
  for (const KnownConfig& k : after) {
    // Matched by hash, so the test does not depend on the order in which configurations are
    // listed.
    const auto it = std::find_if(before.begin(), before.end(), [&](const KnownConfig& b) { return b.hash == k.hash; });
    ASSERT_NE(it, before.end());
    EXPECT_EQ(it->first_frame_used, k.first_frame_used);
  }
}

TEST_F(PrecacheList, AShortWriteIsAFailure) {
  ListFile f;
  f.rows = {gx_row(12, 1)};
  ASSERT_EQ(load(f), 1u);
  LogCapture log;
  // The file may not grow past 100 bytes (also for root): the write stops short.
  const std::filesystem::path out = folder_.base() / "short.bin";
  bool exported = false;
  {
    // The limit lasts only for this block, so the checks below run without it.
    tktest::FileSizeLimit full(100);
    exported = export_precache_list(out.string());
  }
  EXPECT_FALSE(exported);
  EXPECT_EQ(log.count("Exported"), 0u) << log.all();
  EXPECT_EQ(log.count("Could not export pipeline configs"), 1u);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(out.string() + ".tmp"));
  // Comes after the log checks because this second failure could add to the count of one expected
  // above.
  EXPECT_FALSE(export_precache_list((folder_.base() / "no-such-folder" / "x.bin").string()));
}

} // namespace
