// Round trips through SQLite, zstd, xxHash and libpng as installed.
#include <gtest/gtest.h>

#include <png.h>
#include <sqlite3.h>
#include <zstd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Each test drives one or two libraries through their C API and checks that what comes back equals
// what went in. The SQLite test works on a real file, inside a TempDir that deletes the directory
// and its contents when the test returns, even through a failed ASSERT. The compression, hash and
// PNG tests stay in memory.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/deps-smoke-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

} // namespace

// The database is closed and opened again between writing and reading, so the blob has to come
// from disk and not from the first connection's cache.
TEST(CodecSmoke, SqliteFileWalRoundTrip) {
  TempDir dir;
  const std::string db_path = dir.path + "/cache.db";
  // The leading and inner zero bytes would cut the value short if it were handled as a C string
  // anywhere.
  const std::vector<uint8_t> blob = {0, 1, 2, 0xFF, 0};
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &st, nullptr), SQLITE_OK);
    // Bound parameters count from 1, while the result columns read below count from 0.
    sqlite3_bind_int64(st, 1, 42);
    sqlite3_bind_blob(st, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    // Finalize before close: sqlite3_close refuses with SQLITE_BUSY while a statement is still
    // open.
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = 42", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
  // The column pointer dies with the next step or finalize, so the bytes are copied first.
  std::vector<uint8_t> got(p, p + sqlite3_column_bytes(st, 0));
  EXPECT_EQ(got, blob);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(CodecSmoke, ZstdAndXxHash) {
  std::string input;
  // Each phrase has 11 bytes, 11000 in all, with only seven distinct phrases; the packed size must
  // stay below 2750.
  for (int i = 0; i < 1000; ++i) input += "pipeline " + std::to_string(i % 7) + ";";
  std::vector<char> packed(ZSTD_compressBound(input.size()));
  size_t n = ZSTD_compress(packed.data(), packed.size(), input.data(), input.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  EXPECT_LT(n, input.size() / 4);
  EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), n), input.size());
  std::string out(input.size(), '\0');
  size_t m = ZSTD_decompress(out.data(), out.size(), packed.data(), n);
  ASSERT_FALSE(ZSTD_isError(m));
  EXPECT_EQ(out, input);
  // ZSTD_compress adds no content checksum by default, so damage may surface either as an error or
  // as different output. Both are accepted.
  packed[n / 2] ^= 0x55;
  std::string bad(input.size(), '\0');
  size_t r = ZSTD_decompress(bad.data(), bad.size(), packed.data(), n);
  EXPECT_TRUE(ZSTD_isError(r) || bad != input);

  // Published test vectors of the empty input.
  EXPECT_EQ(XXH64(nullptr, 0, 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(XXH3_64bits(nullptr, 0), 0x2D06800538D394C2ull);
  EXPECT_NE(XXH3_64bits(input.data(), input.size()), XXH3_64bits(input.data(), input.size() - 1));
}

TEST(CodecSmoke, PngRoundTrip) {
  constexpr uint32_t kW = 5, kH = 3;
  std::vector<uint8_t> pixels(kW * kH * 4);
  // The product wraps at 256, so index 7 gives 259, stored as 3. As 37 is odd, the 60 bytes all
  // differ and a swapped channel or row shows.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = kW;
  img.height = kH;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes the file.
  ASSERT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<uint8_t> file(size);
  ASSERT_TRUE(png_image_write_to_memory(&img, file.data(), &size, 0, pixels.data(), 0, nullptr));
  EXPECT_EQ(std::memcmp(file.data(), "\x89PNG", 4), 0);

  png_image in{};
  in.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&in, file.data(), file.size())) << in.message;
  // Set between begin and finish: begin fills in the file's own format, and finish converts to the
  // one asked for here. PNG_IMAGE_SIZE depends on it as well.
  in.format = PNG_FORMAT_RGBA;
  EXPECT_EQ(in.width, kW);
  EXPECT_EQ(in.height, kH);
  std::vector<uint8_t> back(PNG_IMAGE_SIZE(in));
  ASSERT_TRUE(png_image_finish_read(&in, nullptr, back.data(), 0, nullptr)) << in.message;
  EXPECT_EQ(back, pixels);
}
