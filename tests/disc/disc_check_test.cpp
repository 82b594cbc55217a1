// The file-by-file disc check: classification, progress, cancel, CRC-32, summary and the cache file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "disc_fixture.h"
#include "support/special_files.h"
#include "port/data_dirs.h"
#include "setup/disc_check.h"
#include "support/captured_output.h"

namespace fs = std::filesystem;

namespace {

// Takes the expected checksums from zlib itself instead of setup::crc32Update, so the lists do not
// depend on the function under test. Empty data gives 0, the value used for /empty.bin.
uint32_t zcrc(const std::vector<uint8_t>& d) {
  return static_cast<uint32_t>(crc32(0, d.data(), static_cast<uInt>(d.size())));
}

// Holds one environment variable at a value for the object's lifetime; a null value unsets it.
// had_ keeps "was unset" apart from "was empty", so the destructor restores exactly what was
// there. Only the name's pointer is kept, so the text must outlive the object.
struct EnvVar {
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // The old value is copied before the environment changes, because setenv may invalidate the
    // pointer getenv returned.
    if (had_) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvVar() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }
  const char* name_;
  bool had_;
  std::string old_;
};

// An image and a list that differs from it in known ways.
class DiscCheck : public ::testing::Test {
protected:
  // Builds the image and the list from the same patterns, then makes them disagree one way per
  // file. The digest override comes first, since the check identifies the image before it compares
  // files.
  void SetUp() override {
    setup::overrideRetailDolDigests(&digests_);
    auto a = disctest::pattern(70000, 1);
    auto b = disctest::pattern(3000, 2);
    auto c = disctest::pattern(500, 3);
    tktest::GcmOptions options;
    options.files = {disctest::file("/sub/a.bin", 0, 0), disctest::file("/B.bin", 0, 0), disctest::file("/c.bin", 0, 0),
                     disctest::file("/empty.bin", 0, 0)};
    options.files[0].data = a;
    options.files[1].data = b;
    // Only the copy inside options is altered. The list's checksum comes from the unaltered b, so
    // /B.bin keeps its size and differs in contents alone.
    options.files[1].data[1234] ^= 0x01; // one changed byte on the disc
    options.files[2].data = c;
    path_ = disctest::writeImage(dir_, "disc.iso", options);
    // /c.bin is listed at 501 bytes but has 500 on the disc, /d.bin is not on the disc at all, and
    // /empty.bin and /sub/a.bin agree. The rows are in path order ignoring case, the order the
    // list parser also demands.
    list_ = {
        {"/B.bin", 3000, zcrc(b)},
        {"/c.bin", 501, zcrc(c)},
        {"/d.bin", 10, 0},
        {"/empty.bin", 0, 0},
        {"/sub/a.bin", 70000, zcrc(a)},
    };
  }

  // Withdraws the override while digests_ is still alive, so no later test in the process
  // identifies images by this fixture's table.
  void TearDown() override { setup::overrideRetailDolDigests(nullptr); }

  // Identification must pass for the check to start: the fixture main.dol counts as the US one.
  setup::RetailDolDigests digests_ = disctest::digestsFor(0, tktest::makeTestDol());
  tktest::TempDir dir_{"disc-check"};
  std::string path_;
  std::vector<setup::RetailFile> list_;
};

// Progress is weighted by the sizes in the list, not by the number of files or the bytes on the
// disc. The total is 73511, so /B.bin alone gives 3000 / 73511, about 0.041.
TEST_F(DiscCheck, FindsChangedMissingAndResizedFilesWithProgress) {
  std::vector<float> progress;
  auto result = setup::checkGameFilesAgainst(path_, list_, nullptr, [&](float f) { progress.push_back(f); });
  ASSERT_TRUE(result);
  // Counts rows of the list, so the missing /d.bin is included.
  EXPECT_EQ(result->files, 5);
  EXPECT_EQ(result->bad, (std::vector<std::string>{"/B.bin (contents)", "/c.bin (size)", "/d.bin (missing)"}));
  EXPECT_FALSE(result->accepted);
  ASSERT_EQ(progress.size(), 5u);
  const double total = 3000 + 501 + 10 + 0 + 70000;
  EXPECT_FLOAT_EQ(progress[0], static_cast<float>(3000 / total));
  // The fourth call follows /empty.bin: 3000 + 501 + 10 + 0 = 3511. Missing and wrongly sized
  // files still add their listed size, and an empty file still gets its call.
  EXPECT_FLOAT_EQ(progress[3], static_cast<float>(3511 / total));
  // Compared exactly, without the float tolerance used above: the last call has to be 1.0 itself,
  // not a value rounded just below it.
  EXPECT_EQ(progress.back(), 1.0f);

  // A list that only names files of the image with their real checksums passes.
  auto clean = setup::checkGameFilesAgainst(path_, std::vector<setup::RetailFile>{list_[3], list_[4]}, nullptr, {});
  ASSERT_TRUE(clean);
  // /B.bin and /c.bin are on the image but not in this shorter list. Files the list does not name
  // are no difference.
  EXPECT_TRUE(clean->bad.empty());
  EXPECT_EQ(setup::discCheckSummary(*clean, 4), "all 2 game files match the retail disc");

  // An empty list reports full progress at once... and nothing to do.
  progress.clear();
  auto none = setup::checkGameFilesAgainst(path_, {}, nullptr, [&](float f) { progress.push_back(f); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->files, 0);
  // With no rows the callback is not called even once, so a caller cannot wait for a final 1.0 to
  // learn that the check is over.
  EXPECT_TRUE(progress.empty());
}

// A GCZ image with every block stored plain; block `badBlock` carries a wrong checksum.
std::vector<uint8_t> gczWithBadBlock(const std::vector<uint8_t>& iso, uint32_t blockSize, uint32_t badBlock) {
  // Appends the lowest byte first, as GCZ stores its numbers: the magic 0xB10BC001 becomes 01 C0
  // 0B B1.
  auto le = [](std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Rounds up, so a last partial block gets its own entry; it is padded with zeros below.
  uint32_t blocks = static_cast<uint32_t>((iso.size() + blockSize - 1) / blockSize);
  std::vector<uint8_t> out;
  le(out, 0xB10BC001u, 4);
  le(out, 0, 4);
  le(out, uint64_t{blocks} * blockSize, 8);
  le(out, iso.size(), 8);
  le(out, blockSize, 4);
  le(out, blocks, 4);
  // The top bit marks a block as stored uncompressed. The other bits are its offset from the start
  // of the block data, after both tables; as no block shrinks, block i simply starts at i *
  // blockSize.
  for (uint32_t i = 0; i < blocks; ++i) le(out, (uint64_t{1} << 63) | uint64_t{i} * blockSize, 8);
  for (uint32_t i = 0; i < blocks; ++i) {
    std::vector<uint8_t> block(blockSize, 0);
    std::memcpy(block.data(), iso.data() + uint64_t{i} * blockSize,
                std::min<uint64_t>(blockSize, iso.size() - uint64_t{i} * blockSize));
    // The checksum covers the whole padded block, the same bytes the last loop writes. adler32
    // with a null buffer returns the start value, 1.
    uint32_t sum = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), block.data(), blockSize));
    // Flipping one bit of the stored sum leaves the data intact, so a reader fails on that block
    // only if it verifies checksums.
    le(out, i == badBlock ? sum ^ 1 : sum, 4);
  }
  for (uint32_t i = 0; i < blocks; ++i) {
    size_t start = out.size();
    out.resize(start + blockSize, 0);
    std::memcpy(out.data() + start, iso.data() + uint64_t{i} * blockSize,
                std::min<uint64_t>(blockSize, iso.size() - uint64_t{i} * blockSize));
  }
  return out;
}

TEST_F(DiscCheck, ShortReadIsUnreadableButAWrongSizeWins) {
  // A damaged block in the middle of a file: its bytes can no longer all be read.
  tktest::GcmOptions options;
  options.files = {disctest::file("/a.bin", 100, 1), disctest::file("/big.bin", 300000, 2)};
  tktest::GcmLayout layout;
  std::vector<uint8_t> iso = tktest::buildGcm(options, &layout);
  constexpr uint32_t kBlock = 0x8000;
  // Picks the block that holds byte 100000 of /big.bin. A block is 32768 bytes, so the damage
  // begins at least 67233 bytes into the file: the first reads succeed and a later one fails.
  std::vector<uint8_t> gcz = gczWithBadBlock(iso, kBlock, (layout.fileOffsets[1] + 100000) / kBlock);
  fs::path damaged = dir_ / "damaged.gcz";
  std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(gcz.data()), gcz.size());

  std::vector<setup::RetailFile> list = {{"/a.bin", 100, zcrc(options.files[0].data)},
                                         {"/big.bin", 300000, zcrc(options.files[1].data)}};
  auto result = setup::checkGameFilesAgainst(damaged.string(), list, nullptr, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->bad, (std::vector<std::string>{"/big.bin (unreadable)"}));

  // The table says 300000, so the row is now wrong by one byte while the block is still damaged.
  // The size is judged before the contents, and a file is reported with one reason only.
  list[1].size = 299999;
  result = setup::checkGameFilesAgainst(damaged.string(), list, nullptr, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->bad, (std::vector<std::string>{"/big.bin (size)"}));

  uint32_t size = 0, crc = 0;
  bool found = false;
  setup::DiscImage image;
  std::string error;
  // The damaged block lies in a file's data, not in the header, main.dol or the table, so
  // identification still succeeds.
  ASSERT_TRUE(setup::identifyDiscImage(image, damaged.string(), error)) << error;
  // False covers two cases that only `found` separates: the file exists but cannot be read to its
  // end, or there is no such file. The size comes from the table, so it is set even when the read
  // fails.
  EXPECT_FALSE(setup::checksumGameFile(image, "/big.bin", size, crc, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(size, 300000u);
  EXPECT_TRUE(setup::checksumGameFile(image, "/a.bin", size, crc, found));
  EXPECT_EQ(crc, list[0].crc32);
  EXPECT_FALSE(setup::checksumGameFile(image, "/nope.bin", size, crc, found));
  EXPECT_FALSE(found);
  setup::freeNodResult(image);
}

TEST_F(DiscCheck, CancelBeforeTheFirstFileGivesNoResult) {
  std::atomic<bool> cancel{true};
  int calls = 0;
  // Cancelling yields an empty optional, unlike an unreadable image, which yields a result with an
  // entry in it. A flag already raised also means no progress call.
  EXPECT_FALSE(setup::checkGameFilesAgainst(path_, list_, &cancel, [&](float) { ++calls; }));
  EXPECT_EQ(calls, 0);

  // Cancelled from the progress callback: stops before the next file.
  cancel = false;
  // The callback raises the flag after the first of five files. A single call shows that the flag
  // is looked at again before the second.
  EXPECT_FALSE(setup::checkGameFilesAgainst(path_, list_, &cancel, [&](float) {
    ++calls;
    cancel = true;
  }));
  EXPECT_EQ(calls, 1);
}

TEST_F(DiscCheck, AnImageThatCannotBeReadIsAOneEntryResult) {
  auto result = setup::checkGameFilesAgainst((dir_ / "absent.iso").string(), list_, nullptr, {});
  ASSERT_TRUE(result);
  // No file was compared, so the count is 0 and the reason stands in `bad` where file names
  // normally go.
  EXPECT_EQ(result->files, 0);
  ASSERT_EQ(result->bad.size(), 1u);
  // rfind with position 0 matches only at the very start, which makes it a prefix test. The middle
  // of the text is the library's own reason, so just the beginning and the closing bracket are
  // fixed.
  EXPECT_EQ(result->bad[0].rfind("the image could not be read (Could not read the disc image: ", 0), 0u)
      << result->bad[0];
  EXPECT_EQ(result->bad[0].back(), ')');
}

TEST(DiscCheckCrc, MatchesZlibInOneGoAndInChunks) {
  // The shift binds before the or, giving 1048576 + 13 = 1048589 bytes, a length that is no
  // multiple of 8.
  auto data = disctest::pattern(1 << 20 | 13, 5);
  // The lengths sit just below, at and above 8 bytes, where an implementation that takes several
  // bytes per step would switch to its tail handling.
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{4097}, data.size()}) {
    uint32_t want = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(n)));
    EXPECT_EQ(setup::crc32Update(0, data.data(), n), want) << n;
    uint32_t chunked = 0;
    // Each result is passed in as the next start value, so chunks must add up to the one-go
    // checksum. For n = 0 the loop does not run and 0 is already right; the full length ends in a
    // chunk of 589 bytes.
    for (size_t off = 0; off < n; off += 1000) {
      chunked = setup::crc32Update(chunked, data.data() + off, std::min<size_t>(1000, n - off));
    }
    EXPECT_EQ(chunked, want) << n;
  }
  // The published check value for CRC-32, so agreement does not rest on zlib alone.
  EXPECT_EQ(setup::crc32Update(0, "123456789", 9), 0xCBF43926u);
}

TEST(DiscCheckSummary, NamesAtMostTheGivenNumber) {
  setup::DiscCheckResult r;
  r.files = 820;
  EXPECT_EQ(setup::discCheckSummary(r, 4), "all 820 game files match the retail disc");
  // Exactly as many entries as the limit: all four are named and no ellipsis follows.
  r.bad = {"/a (size)", "/b (missing)", "/c (contents)", "/d (unreadable)"};
  EXPECT_EQ(setup::discCheckSummary(r, 4),
            "4 of 820 game files differ from the retail disc: /a (size), /b (missing), /c (contents), /d (unreadable)");
  // Three more than the limit. The count at the front is still the full 7; only the names are cut,
  // in the order they were found.
  r.bad.insert(r.bad.end(), {"/e (size)", "/f (size)", "/g (size)"});
  EXPECT_EQ(setup::discCheckSummary(r, 4),
            "7 of 820 game files differ from the retail disc: /a (size), /b (missing), /c (contents), "
            "/d (unreadable), ...");
  EXPECT_EQ(setup::discCheckSummary(r, 0), "7 of 820 game files differ from the retail disc: , ...");
}

TEST(DiscCheckList, ParsesRowsAndSharesPathTexts) {
  std::vector<setup::RetailFile> us, eu;
  std::string error;
  // One text covers what the parser tolerates: comments, blank lines, a CR before the line end,
  // lower-case hex digits, and a path with a space, which runs to the end of the line. The rows
  // also show that order ignores case, since by bytes "/Z" would sort before "/a".
  ASSERT_TRUE(setup::parseRetailFileList("# comment\n\nCBF43926 9 /a b.txt\r\n0000000a 10 /Z.bin\n", us, error))
      << error;
  ASSERT_EQ(us.size(), 2u);
  EXPECT_STREQ(us[0].path, "/a b.txt");
  EXPECT_EQ(us[0].size, 9u);
  EXPECT_EQ(us[0].crc32, 0xCBF43926u);
  EXPECT_EQ(us[1].crc32, 10u);
  ASSERT_TRUE(setup::parseRetailFileList("00000000 1 /Z.bin", eu, error));
  // Compares the pointers, not the texts: two lists that name the same path share one stored
  // string.
  EXPECT_EQ(eu[0].path, us[1].path);

  // In order: a seven-digit checksum, a size that is no number, a path without its leading slash,
  // no path, digits that are not hex, a size beyond 32 bits, and rows out of path order.
  const char* bad[] = {"CBF4392 9 /a", "CBF43926 x /a", "CBF43926 9 a", "CBF43926 9", "GGGGGGGG 9 /a",
                       "CBF43926 99999999999 /a", "00000000 1 /b\n00000000 1 /A"};
  for (const char* text : bad) {
    std::vector<setup::RetailFile> rows;
    EXPECT_FALSE(setup::parseRetailFileList(text, rows, error)) << text;
  }
  // The built-in lists carry no game data here, and parse.
  for (int r = 0; r < 3; ++r) {
    EXPECT_TRUE(setup::retailFileList(r).empty());
  }
}

TEST(DiscCheckSwitch, OnlyExactValuesChangeTheCheck) {
  struct Case {
    const char* value;
    bool enabled;
    bool forced;
  };
  const Case cases[] = {{nullptr, true, false}, {"0", false, false}, {"00", true, false}, {"0 ", true, false},
                        {"force", true, true},  {"FORCE", true, false}, {"1", true, false}};
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so every case starts from the caller's environment again.
    EnvVar v("TK_DISC_CHECK", c.value);
    EXPECT_EQ(setup::discCheckEnabled(), c.enabled) << (c.value ? c.value : "unset");
    EXPECT_EQ(setup::discCheckForced(), c.forced) << (c.value ? c.value : "unset");
  }
}

// The cache lives in the data folder, here a temporary one.
class DiscCheckCache : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      // The variable's name doubles as the folder name under home_, which keeps the three
      // locations apart. The temporary path only has to last until setenv has copied it.
      env_.emplace_back(std::make_unique<EnvVar>(v, (home_ / v).c_str()));
    }
    // A value set in the shell that runs the tests would otherwise switch the check off or force
    // it, and change what the cache returns.
    env_.emplace_back(std::make_unique<EnvVar>("TK_DISC_CHECK", nullptr));
    // Has to follow the variables, so that the data folder is worked out from the temporary home;
    // TearDown repeats it once the old values are back.
    port::testing::resetDataLayout();
    image_ = (home_ / "disc.iso").string();
    // Not a disc at all. The cache judges an image by its name, size and time without reading it,
    // so any 4096 bytes will do.
    tktest::writeFile(image_, std::string(4096, 'i'));
    result_.files = 12;
    result_.bad = {"/x.bin (size)", "/y z.bin (contents)"};
  }
  void TearDown() override {
    env_.clear();
    port::testing::resetDataLayout();
  }
  std::string cacheText() { return tktest::readFile(setup::discCheckCachePath(0)); }

  tktest::TempDir home_{"disc-cache"};
  // Held by pointer because a growing vector would otherwise copy the elements and destroy the old
  // ones, and each destructor would restore its variable too early.
  std::vector<std::unique_ptr<EnvVar>> env_;
  std::string image_;
  setup::DiscCheckResult result_;
};

TEST_F(DiscCheckCache, SavedResultIsReusedUntilTheImageChanges) {
  EXPECT_EQ(setup::discCheckCachePath(1).filename(), "disc_check_GTKP52.txt");
  EXPECT_FALSE(setup::cachedDiscCheck(image_, 0));
  // saveDiscCheck returns whether the result was kept, and imageReadLine mentions the cache only
  // when it was.
  EXPECT_EQ(setup::imageReadLine(2.3, setup::saveDiscCheck(image_, 0, result_)),
            "[disc] (image read in 2.3 s; cached until the file changes)");
  std::string key = setup::discCheckKey(image_);
  // The key holds the path as given and the size in bytes. What follows depends on the file's
  // time, so only the part before it is compared.
  EXPECT_EQ(key.rfind("disc-check 1|" + image_ + "|4096|", 0), 0u) << key;
  // The key is the first line, so a reader can reject a stale record before using the rest. An
  // `accepted` line appears only when the flag is set.
  EXPECT_EQ(cacheText(), key + "\nfiles 12\nbad /x.bin (size)\nbad /y z.bin (contents)\n");

  auto cached = setup::cachedDiscCheck(image_, 0);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->files, 12);
  EXPECT_EQ(cached->bad, result_.bad);
  EXPECT_FALSE(cached->accepted);
  EXPECT_FALSE(setup::cachedDiscCheck(image_, 1)); // another release's file

  result_.accepted = true;
  setup::saveDiscCheck(image_, 0, result_);
  ASSERT_TRUE(setup::cachedDiscCheck(image_, 0));
  EXPECT_TRUE(setup::cachedDiscCheck(image_, 0)->accepted);

  {
    EnvVar force("TK_DISC_CHECK", "force");
    // Forcing the check ignores the record just shown to be valid; it is hidden, not outdated.
    EXPECT_FALSE(setup::cachedDiscCheck(image_, 0));
  }

  // The same file named another way is another key.
  fs::path relative = fs::relative(image_);
  EXPECT_FALSE(setup::cachedDiscCheck(relative.string(), 0));

  // Touching the image makes a new key.
  fs::last_write_time(image_, fs::last_write_time(image_) + std::chrono::seconds(5));
  EXPECT_FALSE(setup::cachedDiscCheck(image_, 0));
  EXPECT_EQ(setup::discCheckKey((home_ / "absent.iso").string()), "");
}

TEST_F(DiscCheckCache, ReadErrorsAreNotCached) {
  setup::saveDiscCheck(image_, 0, result_);
  setup::DiscCheckResult unreadable;
  unreadable.bad = {"the image could not be read (Could not read the disc image: busy)"};
  // The entry has the wording checkGameFilesAgainst gives an image it could not open. Such a
  // failure may pass, so it must neither be stored nor replace what is there.
  EXPECT_FALSE(setup::saveDiscCheck(image_, 0, unreadable));
  auto cached = setup::cachedDiscCheck(image_, 0);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->bad, result_.bad); // the earlier real result stays
}

// A folder or a named pipe at a record's name is said by the first read or write that meets it, once
// however often the record is read and written, and left as it is; the disc is then checked at every
// start, and the check's own line does not say its result is kept. A pipe never holds the check.
TEST_F(DiscCheckCache, AFolderOrAPipeAtTheRecordIsSaidOnceAndNeverWaitedOn) {
  struct Case {
    const char* name;
    int release;
    bool pipe;      // else a folder
    bool readFirst; // else written first
    const char* why;
  };
  // The cases use different releases and therefore different record paths, so the message given
  // for the first cannot silence the second.
  const Case cases[] = {{"a folder, read first", 0, false, true, "Is a directory"},
                        {"a named pipe, written first", 1, true, false, "it is a named pipe, not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path record = setup::discCheckCachePath(c.release);
    fs::create_directories(record.parent_path());
    if (c.pipe) {
      ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
    } else {
      // A child makes the folder non-empty, so a plain remove or rename cannot replace it, and the
      // last check can see that its contents survived.
      fs::create_directories(record / "inside");
    }
    const auto read = [&] { EXPECT_FALSE(setup::cachedDiscCheck(image_, c.release)); };
    const auto write = [&] {
      EXPECT_EQ(setup::imageReadLine(2.0, setup::saveDiscCheck(image_, c.release, result_)), "[disc] (image read in 2.0 s)");
    };
    std::string first, later;
    // Opening a named pipe normally blocks until someone opens its other end, so the calls run
    // under a limit of five seconds. An empty result means they had to be released from a wait.
    const auto took = tktest::timeUnblocked(
        [&] {
          tktest::captureStderr();
          c.readFirst ? read() : write();
          first = tktest::capturedStderr();
          tktest::captureStderr();
          c.readFirst ? write() : read();
          read(); // the next start's
          later = tktest::capturedStderr();
        },
        c.pipe ? record.string() : std::string(), std::chrono::seconds(5));
    ASSERT_TRUE(took.has_value()) << "the check waited on the pipe";
    EXPECT_EQ(first, "[disc] the disc check's record " + record.string() + " cannot be used (" + c.why +
                         "); the disc is checked at every start\n");
    EXPECT_EQ(later, "");
    EXPECT_TRUE(c.pipe ? fs::is_fifo(record) : fs::is_directory(record / "inside"));
  }
}

TEST_F(DiscCheckCache, HandWrittenFilesAreReadLeniently) {
  std::string key = setup::discCheckKey(image_);
  fs::path file = setup::discCheckCachePath(0);
  struct Case {
    const char* name;
    std::string text;
    bool found;
    int files;
    std::vector<std::string> bad;
    bool accepted;
  };
  // Unknown lines are skipped, and "files 3x" still counts as 3. "bad " with nothing after it is
  // an entry with an empty text, while "badly" is no entry. A record counts only if its first line
  // is the exact key and the second begins with "files" and a space.
  const Case cases[] = {
      {"CR LF", key + "\r\nfiles 3\r\nbad /a (size)\r\naccepted\r\n", true, 3, {"/a (size)"}, true},
      {"empty bad entry and odd lines", key + "\nfiles 3x\nbad \n\nab\naccepte\nbadly\nacceptedX\nbad /q\n", true, 3,
       {"", "/q"}, false},
      {"files without number", key + "\nfiles \n", true, 0, {}, false},
      {"five-character files line", key + "\nfiles\n", false, 0, {}, false},
      {"other key", key + "x\nfiles 3\n", false, 0, {}, false},
      {"no second line", key + "\n", false, 0, {}, false},
  };
  for (const Case& c : cases) {
    tktest::writeFile(file, c.text);
    auto cached = setup::cachedDiscCheck(image_, 0);
    ASSERT_EQ(cached.has_value(), c.found) << c.name;
    if (cached) {
      EXPECT_EQ(cached->files, c.files) << c.name;
      EXPECT_EQ(cached->bad, c.bad) << c.name;
      EXPECT_EQ(cached->accepted, c.accepted) << c.name;
    }
  }
}

std::string hexText(size_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", v);
  return text;
}

// A truncated image keeps its partition: the check lists the files it lost, and an image cut
// inside its table gives the library's reason.
TEST_F(DiscCheck, ATruncatedImageListsTheFilesItLost) {
  std::ifstream in(path_, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const std::vector<uint8_t> a = disctest::pattern(70000, 1);
  // writeImage does not return the layout, so the first 64 bytes of the pattern serve to find
  // where /sub/a.bin starts.
  auto at = std::search(bytes.begin(), bytes.end(), a.begin(), a.begin() + 64);
  ASSERT_NE(at, bytes.end());
  // The disc header stores the file-system table's offset at 0x424 as a big-endian word.
  const size_t fst = size_t(bytes[0x424]) << 24 | size_t(bytes[0x425]) << 16 | size_t(bytes[0x426]) << 8 | bytes[0x427];
  struct Case {
    const char* name;
    size_t cut;
    std::vector<std::string> bad;
  };
  // In the first case the cut leaves 1000 bytes of /sub/a.bin and nothing after it. /c.bin still
  // reports its size, which comes from the table, and /empty.bin is not listed because it needs no
  // bytes. In the second, the table itself is cut after four bytes, so no file can be compared.
  const Case cases[] = {
      {"inside the first file", size_t(at - bytes.begin()) + 1000,
       {"/B.bin (unreadable)", "/c.bin (size)", "/d.bin (missing)", "/sub/a.bin (unreadable)"}},
      {"inside the table", fst + 4,
       {"the image could not be read (The disc image is damaged: the file-system table lies outside "
        "the image (offset 0x" + hexText(fst) + ", "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = (dir_ / "cut.iso").string();
    std::ofstream(cut, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(c.cut));
    auto result = setup::checkGameFilesAgainst(cut, list_, nullptr, nullptr);
    ASSERT_TRUE(result);
    // A single expected entry marks the case whose text goes on with details of the cut, so only
    // its beginning is compared.
    if (c.bad.size() == 1) {
      ASSERT_EQ(result->bad.size(), 1u);
      EXPECT_EQ(result->bad[0].rfind(c.bad[0], 0), 0u) << result->bad[0];
    } else {
      EXPECT_EQ(result->bad, c.bad);
    }
  }
}

} // namespace
