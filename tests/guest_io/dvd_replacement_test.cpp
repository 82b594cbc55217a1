// The game's DVD calls: destinations, the timing model, reads queued for the drive thread and
// their completions, served files, bindings, synchronous reads on guest threads, listings.
#include "recomp/hle/hle_dvd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>

#include "easel/dvd/dvd.h"
#include "easel/dvd/fst.h"
#include "io_env.h"
#include "recomp/core/file_providers.h"
#include "support/captured_output.h"
#include "support/temp_dir.h"

namespace {

using namespace iotest;
using recomp::hostp;
using recomp::rd32;
using recomp::s32;

constexpr u32 kState = 0x0C;
constexpr u32 kTransferred = 0x20;
constexpr u32 kLength = 0x34;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

size_t countLines(const std::string& out, const std::string& part) {
  size_t n = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

class GuestDvd : public ::testing::Test {
protected:
  void SetUp() override {
    setUpGuest();
    clearEvents();
    openDisc(tmp_.path().string(), {{"/data/big.bin", big_}, {"/data/small.bin", small_}, {"/dir/x.bin", {1, 2}}});
  }
  // Opens a disc file into a guest record; the record's words are as the game allocates them.
  void open(const char* path, u32 record) {
    putString(0x80020000, path);
    ASSERT_EQ(callHle("DVDOpen", {0x80020000, record}), 1u) << path;
  }
  u32 readAsync(u32 record, u32 dst, u32 length, u32 offset, u32 callback = ioguest::kCallbackFn) {
    return callHle("DVDReadAsyncPrio", {record, dst, length, offset, callback, 2});
  }

  tktest::TempDir tmp_{"tk-guest-dvd"};
  std::vector<uint8_t> big_ = pattern(64 * 1024, 3);
  std::vector<uint8_t> small_ = pattern(100, 9);
};

TEST(DvdTiming, SpeedFactorAndDelay) {
  struct Case {
    const char* text;
    double factor;
  };
  const Case cases[] = {{nullptr, 0.1}, {"1", 1.0},     {"10", 0.1},  {"4", 0.25},    {"1e9", 1e-9},
                        {"0", 0.1},     {"-5", 0.1},    {"fast", 0.1}, {"2x", 0.1},    {"", 0.1},
                        {"inf", 0.1},   {"nan", 0.1}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(recomp::dvdSpeedFactor(c.text), c.factor) << (c.text ? c.text : "unset");
  // The default models a drive ten times faster than the console's: 32 KiB in about 2.09 ms.
  EXPECT_NEAR(recomp::dvdTransferDelay(32768), 32768 / 30e6 + 0.001, 1e-12);
  EXPECT_NEAR(recomp::dvdTransferDelay(1 << 20), 0.03595, 1e-5);
}

TEST(DvdDestination, TheGamesMemoryOnly) {
  struct Case {
    u32 dst, size;
    bool accepted;
  };
  const Case cases[] = {
      {0x80003100, 0x20, true},        {0x800030FF, 0x20, false},        {0x817FFFE0, 0x20, true},
      {0x817FFFE0, 0x21, false},       {0x81800000, 0x10, false},        {0x81810000, 0x20, true},
      {0x8180FFF0, 0x20, false},       {0x83FFFFE0, 0x20, true},         {0x83FFFFE0, 0x21, false},
      {0xFFFFFFF0, 0x20, false},       {0x80003100, 0xFFFFFFFF, false},  {0x80000000, 0x20, false},
  };
  for (const Case& c : cases) {
    tktest::captureStdout();
    EXPECT_EQ(recomp::checkDvdDestination(c.dst, c.size, "DVDReadPrio", 0x80001234), c.accepted)
        << std::hex << c.dst << "+" << c.size;
    std::string out = tktest::capturedStdout();
    if (!c.accepted) {
      char expected[160];
      std::snprintf(expected, sizeof expected,
                    "[dvd] ERROR: DVDReadPrio of %X bytes to %08X refused (lr 80001234): the game's buffer "
                    "allocation failed?",
                    c.size, c.dst);
      EXPECT_NE(out.find(expected), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

// Reads run at once on the drive thread; each completion comes at its modelled time after its own
// read, never before the previous one, in queue order.
TEST_F(GuestDvd, QueuedReadsCompleteInOrderAtTheirModelledTimes) {
  HeldTimers timers;
  StillClock clock(5'000'000'000);
  const u32 rec = recordAddr(0);
  open("/data/big.bin", rec);
  EXPECT_EQ(rd32(rec + kLength), big_.size());
  ASSERT_EQ(readAsync(rec, bufferAddr(0), 32768, 0), 1u);
  ASSERT_EQ(readAsync(rec, bufferAddr(1), 32768, 32768), 1u);
  ASSERT_EQ(readAsync(rec, bufferAddr(2), 32, 64), 1u);
  EXPECT_EQ(rd32(rec + kState), 1u);
  ASSERT_TRUE(waitUntil([&] { return timers.count() == 3; }));
  const double d32 = recomp::dvdTransferDelay(32768);
  std::vector<double> delays = timers.delays();
  EXPECT_NEAR(delays[0], d32, 1e-9);
  EXPECT_NEAR(delays[1], d32, 1e-9);
  EXPECT_NEAR(delays[2], d32, 1e-9);  // its own time is shorter, but it may not overtake
  // The bytes are in guest memory already, like a finished DMA; the game is told later.
  EXPECT_EQ(guestBytes(bufferAddr(0), 32768), std::vector<uint8_t>(big_.begin(), big_.begin() + 32768));
  EXPECT_EQ(guestBytes(bufferAddr(1), 32768), std::vector<uint8_t>(big_.begin() + 32768, big_.end()));
  EXPECT_TRUE(events().empty());
  timers.release();
  ASSERT_TRUE(waitForEvents(3));
  EXPECT_EQ(events(), (std::vector<std::pair<u32, u32>>{{32768, rec}, {32768, rec}, {32, rec}}));
  EXPECT_EQ(rd32(rec + kState), 0u);
  EXPECT_EQ(rd32(rec + kTransferred), 32u);
}

TEST_F(GuestDvd, AReadCompletesThroughTheTimer) {
  const u32 rec = recordAddr(0);
  open("/data/small.bin", rec);
  std::memset(hostp(bufferAddr(0)), 0xAA, 128);
  ASSERT_EQ(readAsync(rec, bufferAddr(0), 128, 0), 1u);
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events()[0], (std::pair<u32, u32>{100, rec}));  // up to the end of the file
  EXPECT_EQ(guestBytes(bufferAddr(0), 100), small_);
  EXPECT_EQ(rd32(rec + kState), 0u);
  EXPECT_EQ(callHle("DVDGetCommandBlockStatus", {rec}), 0u);
}

TEST_F(GuestDvd, RefusedDestinationsCompleteWithAnError) {
  const u32 rec = recordAddr(0);
  open("/data/small.bin", rec);
  tktest::captureStdout();
  ASSERT_EQ(readAsync(rec, 0x80003000, 32, 0), 1u);
  ASSERT_TRUE(waitForEvents(1));
  std::string out = tktest::capturedStdout();
  EXPECT_NE(out.find("[dvd] ERROR: DVDReadAsyncPrio of 20 bytes to 80003000 refused"), std::string::npos) << out;
  EXPECT_EQ(events()[0], (std::pair<u32, u32>{0xFFFFFFFF, rec}));
  EXPECT_EQ(rd32(rec + kState), 0u);
  EXPECT_EQ(rd32(rec + kTransferred), 0xFFFFFFFFu);
  // An unbound record is not read at all.
  EXPECT_EQ(readAsync(recordAddr(1), bufferAddr(0), 32, 0), 0u);
}

namespace served {
const std::vector<uint8_t> kBytes = pattern(100, 77);
s32 open(const char* path) { return std::string(path) == "/rebuilt.bin" ? 0x50000000 : -1; }
bool owns(s32 h) { return h == 0x50000000; }
recomp::u32 size(s32) { return static_cast<recomp::u32>(kBytes.size()); }
s32 read(s32 h, void* dst, s32 length, s32 offset) {
  return h == 0x50000000 ? recomp::readServedBytes(kBytes.data(), kBytes.size(), dst, length, offset) : -1;
}
} // namespace served

TEST_F(GuestDvd, ServedFilesOpenByPathAndEntryNumberAndZeroFill) {
  recomp::setHostFileProvider(recomp::ProviderKind::RebuiltFiles,
                              {&served::open, &served::owns, &served::size, &served::read});
  putString(0x80020000, "/rebuilt.bin");
  EXPECT_EQ(callHle("DVDConvertPathToEntrynum", {0x80020000}), 0x50000000u);
  const u32 rec = recordAddr(0);
  ASSERT_EQ(callHle("DVDFastOpen", {0x50000000, rec}), 1u);
  EXPECT_EQ(rd32(rec + kLength), 100u);
  std::memset(hostp(bufferAddr(0)), 0xAA, 256);
  // Synchronous, on a thread that is no guest thread: it reads at once and does not wait.
  EXPECT_EQ(callHle("DVDReadPrio", {rec, bufferAddr(0), 160, 0, 2}), 100u);
  EXPECT_EQ(guestBytes(bufferAddr(0), 100), served::kBytes);
  EXPECT_EQ(guestBytes(bufferAddr(0) + 100, 60), std::vector<uint8_t>(60, 0));
  EXPECT_EQ(guestBytes(bufferAddr(0) + 160, 1), std::vector<uint8_t>{0xAA});
  EXPECT_EQ(callHle("DVDReadPrio", {rec, bufferAddr(0), 16, 200, 2}), 0xFFFFFFFFu);  // past the end

  ASSERT_EQ(readAsync(rec, bufferAddr(1), 128, 90), 1u);
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events()[0], (std::pair<u32, u32>{10, rec}));
  recomp::setHostFileProvider(recomp::ProviderKind::RebuiltFiles, {});
}

namespace overlay {
std::atomic<int> opens{0}, closes{0};
void* open(uint64_t, uint32_t) {
  ++opens;
  return new int(0);
}
void close(void* h) {
  ++closes;
  delete static_cast<int*>(h);
}
int64_t read(void*, void* buffer, uint64_t length) {
  std::memset(buffer, 0x11, length);
  return static_cast<int64_t>(length);
}
int64_t seek(void*, int64_t offset, int32_t) { return offset; }
} // namespace overlay

// Binding a record again, to a disc file or a served one, closes the host file it held.
TEST_F(GuestDvd, RebindingARecordClosesItsOldFile) {
  EaselDvdOverlayCallbacks callbacks{&overlay::open, &overlay::close, &overlay::read, &overlay::seek};
  easel_dvd_overlay_callbacks(&callbacks);
  EaselDvdOverlayFile files[] = {{"/over/one.bin", 1, 64}, {"/over/two.bin", 2, 64}};
  ASSERT_TRUE(easel_dvd_overlay_files(files, 2, nullptr));
  recomp::setHostFileProvider(recomp::ProviderKind::RebuiltFiles,
                              {&served::open, &served::owns, &served::size, &served::read});
  const u32 rec = recordAddr(0);
  open("/over/one.bin", rec);
  open("/over/two.bin", rec);
  EXPECT_EQ(overlay::opens.load(), 2);
  EXPECT_EQ(overlay::closes.load(), 1);
  ASSERT_EQ(callHle("DVDFastOpen", {0x50000000, rec}), 1u);
  EXPECT_EQ(overlay::closes.load(), 2);
  open("/over/one.bin", rec);
  EXPECT_EQ(callHle("DVDClose", {rec}), 1u);
  EXPECT_EQ(overlay::closes.load(), 3);
  // A failed open keeps the earlier binding.
  open("/over/two.bin", rec);
  putString(0x80020000, "/missing.bin");
  tktest::captureStdout();
  EXPECT_EQ(callHle("DVDOpen", {0x80020000, rec}), 0u);
  EXPECT_NE(tktest::capturedStdout().find("[dvd] open failed: /missing.bin"), std::string::npos);
  EXPECT_EQ(callHle("DVDReadPrio", {rec, bufferAddr(0), 8, 0, 2}), 8u);
  EXPECT_EQ(overlay::closes.load(), 3);
  recomp::setHostFileProvider(recomp::ProviderKind::RebuiltFiles, {});
}

// A completion that arrives after its record was closed or opened again belongs to a file the
// game no longer reads: the game's callback must not run on it.
TEST_F(GuestDvd, CompletionsOfClosedOrReopenedRecordsAreDropped) {
  HeldTimers timers;
  const u32 rec = recordAddr(0);
  open("/data/small.bin", rec);
  ASSERT_EQ(readAsync(rec, bufferAddr(0), 64, 0), 1u);
  EXPECT_EQ(callHle("DVDClose", {rec}), 1u);  // waits until the drive has read it
  ASSERT_TRUE(waitUntil([&] { return timers.count() == 1; }));
  EXPECT_EQ(rd32(rec + kState), 0u);  // not left busy

  open("/data/small.bin", rec);
  ASSERT_EQ(readAsync(rec, bufferAddr(0), 64, 0), 1u);
  open("/data/big.bin", rec);  // the record is reused for another file
  ASSERT_TRUE(waitUntil([&] { return timers.count() == 2; }));
  timers.release();
  // Let any completion run: one that did run would show as a logged callback.
  ASSERT_EQ(readAsync(rec, bufferAddr(1), 16, 0), 1u);
  ASSERT_TRUE(waitUntil([&] { return timers.count() == 1; }));
  timers.release();
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events(), (std::vector<std::pair<u32, u32>>{{16, rec}}));
  EXPECT_EQ(rd32(rec + kTransferred), 16u);
}

// On a guest thread that may yield, a synchronous read sleeps through the modelled time; one that
// may not (interrupts off) reads holding the CPU and returns at once.
TEST_F(GuestDvd, SynchronousReadsOnGuestThreads) {
  HeldTimers timers;
  const u32 rec = recordAddr(0);
  open("/data/small.bin", rec);
  Script waits(scriptAddr(0));
  waits.set(3, rec).set(4, bufferAddr(0)).set(5, 100).set(6, 0).call("DVDReadPrio").logR3().end();
  ASSERT_TRUE(startScriptThread(0, 16, waits));
  ASSERT_TRUE(waitUntil([&] { return timers.count() == 1; }));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(guestBytes(bufferAddr(0), 100), small_);  // read before the wait

  Script holds(scriptAddr(1));
  holds.call("OSDisableInterrupts").set(3, rec).set(4, bufferAddr(1)).set(5, 50).set(6, 50).call("DVDReadPrio")
      .logR3().end();
  ASSERT_TRUE(startScriptThread(1, 10, holds));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events()[0].first, 50u);
  EXPECT_EQ(timers.count(), 1u);  // nothing armed for the thread that holds the CPU

  timers.release();
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(events()[1].first, 100u);
}

TEST_F(GuestDvd, OldModeReadsBeforeTheCallReturns) {
  recomp::testing::setDvdAsyncOld(true);
  HeldTimers timers;
  const u32 rec = recordAddr(0);
  open("/data/small.bin", rec);
  ASSERT_EQ(readAsync(rec, bufferAddr(0), 100, 0), 1u);
  EXPECT_EQ(guestBytes(bufferAddr(0), 100), small_);
  ASSERT_EQ(timers.count(), 1u);
  EXPECT_NEAR(timers.delays()[0], recomp::dvdTransferDelay(100), 1e-12);
  EXPECT_EQ(rd32(rec + kState), 1u);
  timers.release();
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events()[0], (std::pair<u32, u32>{100, rec}));
  recomp::testing::setDvdAsyncOld(false);
}

TEST_F(GuestDvd, OverlapAndRepeatWarningsAreThrottled) {
  HeldTimers timers;
  const u32 rec = recordAddr(0);
  open("/data/big.bin", rec);
  const u32 before = recomp::dvdOverlapWarnings();
  tktest::captureStdout();
  for (u32 i = 0; i < 120; ++i) ASSERT_EQ(readAsync(rec, bufferAddr(0), 4, i * 4, 0), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(readAsync(rec, bufferAddr(0), 4, 0, 0), 1u);
  std::string out = tktest::capturedStdout();
  ASSERT_TRUE(waitUntil([&] { return timers.count() == 123; }));
  // 122 overlaps: the first 20 and the 100th are logged.
  EXPECT_EQ(countLines(out, "while its previous read is still in flight"), 21u);
  EXPECT_NE(out.find("(offset 4, 4 bytes, lr 00000000; 1 since start)"), std::string::npos) << out;
  EXPECT_NE(out.find("; 100 since start)"), std::string::npos);
  EXPECT_EQ(countLines(out, "repeats the previous offset"), 2u);
  EXPECT_EQ(recomp::dvdOverlapWarnings() - before, 122u);
}

TEST_F(GuestDvd, DirectoryListingsCopyNamesIntoGuestMemory) {
  putString(0x80020000, "/data");
  const u32 dir = recordAddr(1);
  const u32 entry = recordAddr(2);
  ASSERT_EQ(callHle("DVDOpenDir", {0x80020000, dir}), 1u);
  std::vector<std::string> names;
  while (callHle("DVDReadDir", {dir, entry}) == 1) {
    EXPECT_EQ(rd32(entry + 4), 0u);
    names.emplace_back(reinterpret_cast<const char*>(hostp(rd32(entry + 8))));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "small.bin"}));
  putString(0x80020000, "/");
  ASSERT_EQ(callHle("DVDOpenDir", {0x80020000, dir}), 1u);
  ASSERT_EQ(callHle("DVDReadDir", {dir, entry}), 1u);
  EXPECT_EQ(rd32(entry + 4), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(hostp(rd32(entry + 8))), "data");
  putString(0x80020000, "/nothing");
  EXPECT_EQ(callHle("DVDOpenDir", {0x80020000, dir}), 0u);
  EXPECT_EQ(callHle("DVDCloseDir", {dir}), 1u);
}

TEST_F(GuestDvd, TheUnpackerRunsOnlyIntoTheGamesMemory) {
  const char* hook = "fn_800071D0__18TKDvdFileInfoBlockFP18TKDvdFileInfoBlock";
  const u32 block = 0x80200000;
  recomp::wr32(block + 4, 0x1000);
  callHle(hook, {block, 0x80300000});
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], (std::pair<u32, u32>{ioguest::kYay0Mark, 0x80300000}));
  tktest::captureStdout();
  callHle(hook, {block, 0x817FF800});
  std::string out = tktest::capturedStdout();
  EXPECT_EQ(events().size(), 1u);
  EXPECT_NE(out.find("Yay0 decompression of 1000 bytes to 817FF800 refused"), std::string::npos) << out;
}

TEST_F(GuestDvd, DriveQueries) {
  EXPECT_EQ(callHle("DVDGetDriveStatus", {}), 0u);
  EXPECT_EQ(callHle("DVDCheckDisk", {}), 1u);
  EXPECT_EQ(callHle("DVDCancelStream", {recordAddr(0)}), 0u);
  const u32 rec = recordAddr(0);
  EXPECT_EQ(callHle("DVDPrepareStreamAsync", {rec, 0, 0, ioguest::kCallbackFn}), 1u);
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events()[0], (std::pair<u32, u32>{0, rec}));
  putString(0x80020000, "/dir/x.bin");
  tktest::captureStdout();
  EXPECT_NE(callHle("DVDConvertPathToEntrynum", {0x80020000}), 0xFFFFFFFFu);
  putString(0x80020000, "/dir/none");
  EXPECT_EQ(callHle("DVDConvertPathToEntrynum", {0x80020000}), 0xFFFFFFFFu);
  EXPECT_NE(tktest::capturedStdout().find("[dvd] path not found: /dir/none"), std::string::npos);
}

} // namespace
