// The C interface on plain images: lookups, table walks, reads and seeks, streams and handle lifetimes.
#include "fixtures.h"
#include "support/special_files.h"
#include "test_util.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace nodtest {
namespace {

// Tests the nod library through the handles and result codes its callers see. The tests build
// their images themselves, so expected sizes, offsets and table order come from smallImage() and
// from the layout writeGcm fills in. ApiTest writes that image to a temporary folder and opens it
// by path, the ApiStream tests pass image bytes through callbacks to count closes, and the
// ApiErrors tests look at refusals and their texts. The order of the entries here fixes the table
// indices used below: /nothing is 1, /zeta.txt 2, /Dir 3, /Dir/b.bin 4 and /alpha.txt 8.
tktest::GcmOptions smallImage() {
  tktest::GcmOptions o;
  o.gameId = "GTKP52";
  o.dol = tktest::makeTestDol(3);
  o.files = {
      {"/zeta.txt", std::vector<uint8_t>(1000, 'z')},
      {"/Dir/b.bin", std::vector<uint8_t>(70000, 7)},
      {"/Dir/Sub/c.bin", {1, 2, 3, 4, 5}},
      {"/Dir/empty.bin", {}},
      {"/alpha.txt", {'a', 'b', 'c'}},
  };
  // An empty folder has no file to imply it, so it is listed apart. It lands ahead of the files in
  // the table, which shifts their indices by one.
  o.emptyDirs = {"/nothing"};
  return o;
}

class ApiTest : public ::testing::Test {
protected:
  // The fatal assertions end SetUp early, and GoogleTest then skips the test body, so no test runs
  // on an image that failed to write or open.
  void SetUp() override {
    dir_ = makeTempDir();
    path_ = dir_ + "/small.iso";
    std::string error;
    ASSERT_TRUE(tktest::writeGcm(path_, smallImage(), &error, &layout_)) << error;
    img_ = openImage(path_);
    ASSERT_TRUE(img_.partition) << img_.error;
  }
  // Runs before the fixture's members are destroyed, so the folder can go while img_ still holds
  // its handles.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, path_;
  // Where the writer put each part. fileOffsets runs parallel to GcmOptions::files, not to the
  // table indices: /Dir/b.bin is fileOffsets[1] but table entry 4.
  tktest::GcmLayout layout_;
  Opened img_;
};

// The leading slash is optional, case is ignored and repeated slashes count as one. Folders are
// not files, a trailing slash is a miss even after a file's name, and a prefix such as c.bi does
// not match c.bin.
TEST_F(ApiTest, FindFileFollowsTheConsolesPathRules) {
  struct Case {
    const char* path;
    bool found;
    uint32_t size;
  };
  const Case cases[] = {
      {"/zeta.txt", true, 1000},     {"zeta.txt", true, 1000},       {"/dir/sub/C.BIN", true, 5},
      {"//Dir//b.bin", true, 70000}, {"/Dir/empty.bin", true, 0},    {"/Dir", false, 0},
      {"/Dir/", false, 0},           {"/nothing", false, 0},         {"/missing", false, 0},
      {"/zeta.txt/x", false, 0},     {"", false, 0},                 {"/Dir/Sub/c.bi", false, 0},
      {"/c.bin", false, 0},          {"/Dir/Sub/c.bin/", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts at 1 rather than 0, so that the size 0 expected for /Dir/empty.bin has to be written
    // by the lookup.
    uint32_t offset = 1, size = 1;
    uint32_t index = nod_partition_find_file(img_.partition.get(), c.path, &offset, &size);
    EXPECT_EQ(index != NOD_NOT_FOUND, c.found);
    if (c.found)
      EXPECT_EQ(size, c.size);
  }
  // A null path is a plain miss, and both output pointers may be null.
  EXPECT_EQ(nod_partition_find_file(img_.partition.get(), nullptr, nullptr, nullptr), NOD_NOT_FOUND);

  uint32_t offset = 0;
  nod_partition_find_file(img_.partition.get(), "/Dir/b.bin", &offset, nullptr);
  EXPECT_EQ(offset, layout_.fileOffsets[1]);
}

TEST_F(ApiTest, TableWalkKeepsOrderAndHonoursTheReturnedIndex) {
  EXPECT_EQ(fstPaths(img_.partition.get()),
            (std::vector<std::string>{"/nothing/", "/zeta.txt", "/Dir/", "/Dir/b.bin", "/Dir/Sub/", "/Dir/Sub/c.bin",
                                      "/Dir/empty.bin", "/alpha.txt"}));

  // Returning a directory's end index skips its contents; an index not above the current one stops.
  struct Seen {
    std::vector<std::string> names;
    bool stopAtAlpha = false;
  } seen;
  // Receives the entry's own name, not its path. For a folder, value is the index just past its
  // contents: /Dir is entry 3 and holds 4 to 7, so returning 8 goes straight to /alpha.txt.
  auto visit = [](uint32_t index, uint32_t kind, const char* name, uint32_t value, void* user) -> uint32_t {
    auto* s = static_cast<Seen*>(user);
    s->names.push_back(name);
    if (s->stopAtAlpha && std::string(name) == "b.bin")
      return index;
    return kind == NOD_NODE_KIND_DIRECTORY ? value : index + 1;
  };
  // The result counts callback calls, not table entries: indices 1, 2, 3 and 8 are visited. The
  // root, entry 0, is not reported.
  EXPECT_EQ(nod_partition_iterate_fst(img_.partition.get(), visit, &seen), 4);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"nothing", "zeta.txt", "Dir", "alpha.txt"}));

  // Clears the names of the first walk, since the callbacks append to the same list.
  seen = {};
  seen.stopAtAlpha = true;
  auto all = [](uint32_t index, uint32_t kind, const char* name, uint32_t value, void* user) -> uint32_t {
    auto* s = static_cast<Seen*>(user);
    s->names.push_back(name);
    return std::string(name) == "b.bin" ? index : index + 1;
  };
  // The calls are for entries 1, 2, 3 and 4. The last returns its own index, which ends the walk
  // but still counts.
  EXPECT_EQ(nod_partition_iterate_fst(img_.partition.get(), all, &seen), 4);
  EXPECT_EQ(seen.names.back(), "b.bin");
  // A missing callback gives -1, which cannot be mistaken for a walk of some number of calls.
  EXPECT_EQ(nod_partition_iterate_fst(img_.partition.get(), nullptr, nullptr), -1);
}

TEST_F(ApiTest, FileReadsAndSeeksStayInsideTheFile) {
  uint32_t index = nod_partition_find_file(img_.partition.get(), "/Dir/Sub/c.bin", nullptr, nullptr);
  NodHandle* h = nullptr;
  ASSERT_EQ(nod_partition_open_file(img_.partition.get(), index, &h), NOD_RESULT_OK);
  Handle file(h);
  uint8_t buf[16] = {};
  EXPECT_EQ(nod_read(h, buf, sizeof buf), 5);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // The position now stands at byte 5, the end of the file, where a read gives 0 and not an error.
  EXPECT_EQ(nod_read(h, buf, sizeof buf), 0);

  // One row per seek: whence 0 counts from the start, 1 from the current position and 2 from the
  // end. readable is what a 16-byte read returns afterwards.
  struct Seek {
    int64_t offset;
    int whence;
    int64_t result;
    int64_t readable;
  };
  // The rows depend on their order, because each successful read moves the position. After {2, 0}
  // the read ends at 5, so {-4, 1} gives 1. Seeking to 100 is allowed though nothing can be read
  // there, and from 100 a step of -200 would land at -100, which fails, as does the unknown whence
  // 7.
  const Seek seeks[] = {{2, 0, 2, 3}, {-4, 1, 1, 4}, {-2, 2, 3, 2}, {0, 2, 5, 0}, {100, 0, 100, 0}, {-1, 0, -1, 0},
                        {-200, 1, -1, 0}, {0, 7, -1, 0}};
  for (const Seek& s : seeks) {
    SCOPED_TRACE(testing::Message() << s.offset << " whence " << s.whence);
    // A seek of 0 from the current position reports it without moving.
    int64_t before = nod_seek(h, 0, 1);
    int64_t r = nod_seek(h, s.offset, s.whence);
    EXPECT_EQ(r, s.result);
    if (r < 0) {
      EXPECT_EQ(nod_seek(h, 0, 1), before) << "a failed seek must not move";
      EXPECT_NE(nod_error_message(), nullptr);
      continue;
    }
    EXPECT_EQ(nod_read(h, buf, sizeof buf), s.readable);
  }
  EXPECT_EQ(nod_read(h, nullptr, 0), 0);

  // Directories, the root and indices past the table cannot be opened.
  for (uint32_t bad : {0u, 1u, 3u, 100u, NOD_NOT_FOUND}) {
    // A non-null start value shows that a failed open itself sets the handle to null.
    h = reinterpret_cast<NodHandle*>(1);
    EXPECT_NE(nod_partition_open_file(img_.partition.get(), bad, &h), NOD_RESULT_OK) << bad;
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(ApiTest, SystemFilesComeFromTheirHeaderOffsets) {
  NodPartitionMeta meta{};
  ASSERT_EQ(nod_partition_meta(img_.partition.get(), &meta), NOD_RESULT_OK);
  std::vector<uint8_t> iso = readFile(path_);
  // A second call builds equal options, so o.dol can stand for the executable SetUp wrote.
  tktest::GcmOptions o = smallImage();
  EXPECT_EQ(std::vector<uint8_t>(meta.raw_dol, meta.raw_dol + meta.raw_dol_size), o.dol);
  EXPECT_EQ(meta.raw_bi2_size, 0x2000u);
  // The expected bytes come from the image file at fixed places: bi2 starts at 0x440, right after
  // the disc header, and is 0x2000 long.
  EXPECT_TRUE(std::equal(meta.raw_bi2, meta.raw_bi2 + 0x2000, iso.begin() + 0x440));
  EXPECT_EQ(meta.raw_apploader_size, 0x20u + 0x60u);
  EXPECT_EQ(meta.raw_fst_size, layout_.fstSize);
  EXPECT_TRUE(std::equal(meta.raw_fst, meta.raw_fst + meta.raw_fst_size, iso.begin() + layout_.fstOffset));
  // A GameCube disc has no title metadata, so the pointer is null and the size 0.
  EXPECT_EQ(meta.raw_tmd, nullptr);
  EXPECT_EQ(meta.raw_tmd_size, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(meta.raw_boot), 6), "GTKP52");

  NodHandle* h = reinterpret_cast<NodHandle*>(1);
  EXPECT_EQ(nod_disc_open_partition_kind(img_.disc.get(), NOD_PARTITION_KIND_UPDATE, nullptr, &h),
            NOD_RESULT_ERR_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  // A partition handle is not a disc handle.
  EXPECT_EQ(nod_disc_open_partition_kind(img_.partition.get(), 0, nullptr, &h), NOD_RESULT_ERR_ARGUMENT);
}

TEST_F(ApiTest, FileHandlesOutliveTheirDiscAndPartition) {
  uint32_t index = nod_partition_find_file(img_.partition.get(), "/Dir/b.bin", nullptr, nullptr);
  NodHandle* h = nullptr;
  ASSERT_EQ(nod_partition_open_file(img_.partition.get(), index, &h), NOD_RESULT_OK);
  Handle file(h);
  // Drops both parents before the first read, so the file handle has to keep the underlying image
  // alive by itself.
  img_.partition.reset();
  img_.disc.reset();
  std::vector<uint8_t> got;
  ASSERT_TRUE(readAll(h, got));
  EXPECT_EQ(got, std::vector<uint8_t>(70000, 7));
  // Freeing a null handle must be harmless.
  nod_free(nullptr);
}

// A stream over an image held in memory, counting its callbacks.
struct MemoryStream {
  std::vector<uint8_t> data;
  int closes = 0;
  bool failReads = false;

  // The callbacks keep a pointer to this object, so it must stay in place and outlive the handles
  // opened on the stream. Changing failReads between calls takes effect at the next read.
  NodDiscStream stream() {
    NodDiscStream s{};
    s.user_data = this;
    s.read_at = [](void* u, uint64_t off, void* out, size_t len) -> int64_t {
      auto* m = static_cast<MemoryStream*>(u);
      if (m->failReads)
        return -1;
      // Reading at or past the end gives 0 bytes. The check also keeps the subtraction below from
      // wrapping around.
      if (off >= m->data.size())
        return 0;
      // Short reads on purpose: the library must keep asking.
      size_t n = std::min<size_t>({len, m->data.size() - off, 4096});
      std::memcpy(out, m->data.data() + off, n);
      return int64_t(n);
    };
    s.stream_len = [](void* u) -> int64_t { return int64_t(static_cast<MemoryStream*>(u)->data.size()); };
    s.close = [](void* u) { ++static_cast<MemoryStream*>(u)->closes; };
    return s;
  }
};

TEST(ApiStream, StreamIsClosedOnceWhenTheLastHandleGoes) {
  MemoryStream m;
  m.data = tktest::buildGcm(smallImage());
  NodDiscStream s = m.stream();
  NodHandle* disc = nullptr;
  ASSERT_EQ(nod_disc_open_stream(&s, nullptr, &disc), NOD_RESULT_OK) << lastError();
  NodHandle* part = nullptr;
  ASSERT_EQ(nod_disc_open_partition_kind(disc, 0, nullptr, &part), NOD_RESULT_OK) << lastError();
  NodHandle* file = nullptr;
  ASSERT_EQ(nod_partition_open_file(part, nod_partition_find_file(part, "/zeta.txt", nullptr, nullptr), &file),
            NOD_RESULT_OK);
  // The parents go first while the file stays open. The close count must still be 0, and the file
  // must still read in full.
  nod_free(disc);
  nod_free(part);
  EXPECT_EQ(m.closes, 0);
  std::vector<uint8_t> got;
  ASSERT_TRUE(readAll(file, got));
  EXPECT_EQ(got, std::vector<uint8_t>(1000, 'z'));

  m.failReads = true;
  // The seek has to succeed although reads now fail. The read after it must reach the stream again
  // and report -1, even though these bytes were delivered once already.
  ASSERT_EQ(nod_seek(file, 0, 0), 0);
  uint8_t b[4];
  EXPECT_EQ(nod_read(file, b, 4), -1);
  EXPECT_NE(std::string(lastError()).find("stream"), std::string::npos) << lastError();
  nod_free(file);
  EXPECT_EQ(m.closes, 1);
}

TEST(ApiStream, FailedOpenClosesTheStream) {
  MemoryStream m;
  // Long enough to cover the disc header's mark, so the open fails on content and gives a format
  // error.
  m.data.assign(5000, 0x55);
  NodDiscStream s = m.stream();
  NodHandle* disc = reinterpret_cast<NodHandle*>(1);
  EXPECT_EQ(nod_disc_open_stream(&s, nullptr, &disc), NOD_RESULT_ERR_FORMAT);
  EXPECT_EQ(disc, nullptr);
  // The library takes over the stream even when the open fails: it calls close itself, and the
  // caller must not.
  EXPECT_EQ(m.closes, 1);
  EXPECT_NE(lastError().find("not a GameCube disc image"), std::string::npos) << lastError();

  // A negative length is an I/O error. The stream still points at m, so its close raises the same
  // count from 1 to 2.
  s.stream_len = [](void*) -> int64_t { return -1; };
  EXPECT_EQ(nod_disc_open_stream(&s, nullptr, &disc), NOD_RESULT_ERR_IO);
  EXPECT_EQ(m.closes, 2);
}

TEST(ApiErrors, OpenFailuresExplainThemselves) {
  std::string dir = makeTempDir();
  NodHandle* h = nullptr;
  std::string missing = dir + "/missing.iso";
  EXPECT_EQ(nod_disc_open(missing.c_str(), nullptr, &h), NOD_RESULT_ERR_IO);
  EXPECT_NE(lastError().find(missing), std::string::npos) << lastError();
  EXPECT_EQ(nod_disc_open(dir.c_str(), nullptr, &h), NOD_RESULT_ERR_IO); // a folder
  EXPECT_EQ(nod_disc_open(nullptr, nullptr, &h), NOD_RESULT_ERR_ARGUMENT);

  // Wii images are recognised and refused as such.
  std::vector<uint8_t> wii(0x10000, 0);
  // These four bytes are the only non-zero ones, so the refusal rests on them. Without them the
  // image would fail as a format error, not as unsupported.
  wii[0x18] = 0x5D, wii[0x19] = 0x1C, wii[0x1A] = 0x9E, wii[0x1B] = 0xA3;
  MemoryStream m;
  m.data = wii;
  NodDiscStream s = m.stream();
  EXPECT_EQ(nod_disc_open_stream(&s, nullptr, &h), NOD_RESULT_ERR_UNSUPPORTED);
  EXPECT_NE(lastError().find("Wii"), std::string::npos) << lastError();
  std::filesystem::remove_all(dir);
}

// A path that is no regular file is refused by what it is, at once: a named pipe nothing writes to
// would hold an open() for good, and a device must not be opened at all.
TEST(ApiErrors, PipesSocketsAndDevicesAreRefusedWithoutBlocking) {
  std::string dir = makeTempDir();
  std::vector<tktest::SpecialFile> files = tktest::makeSpecialFiles(dir);
  // Appended last, so files[0] stays the special file whose path each timed call is given.
  files.push_back({"a folder", dir});
  for (const tktest::SpecialFile& f : files) {
    SCOPED_TRACE(f.path);
    NodResult result = NOD_RESULT_OK;
    std::string error;
    const auto took = tktest::timeUnblocked(
        [&] {
          NodHandle* h = nullptr;
          result = nod_disc_open(f.path.c_str(), nullptr, &h);
          // Copied inside the call because the error text belongs to the calling thread, which
          // need not be the one checking it.
          error = lastError();
          if (result == NOD_RESULT_OK)
            nod_free(h);
        },
        files[0].path, std::chrono::seconds(5));
    ASSERT_TRUE(took.has_value()) << "the open waited for a writer of the pipe";
    EXPECT_LT(took->count(), 1.0);
    EXPECT_EQ(result, NOD_RESULT_ERR_IO);
    EXPECT_EQ(error, f.path + " is " + f.kind + ", not a disc image file");
  }
  std::filesystem::remove_all(dir);
}

// The error text belongs to the thread that failed.
TEST(ApiErrors, ErrorTextIsPerThread) {
  NodHandle* h = nullptr;
  EXPECT_EQ(nod_disc_open("/nonexistent/x.iso", nullptr, &h), NOD_RESULT_ERR_IO);
  // Starts non-null, so a null afterwards proves that the new thread asked and found no error of
  // its own.
  const char* other = reinterpret_cast<const char*>(1);
  std::thread([&] { other = nod_error_message(); }).join();
  EXPECT_EQ(other, nullptr);
  EXPECT_NE(nod_error_message(), nullptr);
}

} // namespace
} // namespace nodtest
