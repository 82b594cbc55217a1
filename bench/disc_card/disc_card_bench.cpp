// Guest disc reads through the DVD replacements with the drive model at its fastest, and the time
// the card replacements take to save 64 KiB into a card folder.
//
// Usage: disc_card_bench [file MiB, default 64] [passes, default 4] [saves, default 40]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "easel/card/card_api.h"
#include "easel/dvd/dvd.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/core/sched.h"
#include "recomp/ctx.h"
#include "support/gcm_writer.h"
#include "support/temp_dir.h"

namespace {

using recomp::u32;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

u32 call(const char* name, std::initializer_list<u32> args) {
  recomp::Ctx c;
  int reg = 3;
  for (u32 a : args) c.r[reg++] = a;
  recomp::HleFn fn = recomp::hleLookup(name);
  if (!fn) {
    std::fprintf(stderr, "%s is not registered\n", name);
    std::exit(1);
  }
  fn(c);
  return c.r[3];
}

void fill(uint64_t offset, uint8_t* out, size_t length) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>((offset + i) * 131 >> 3);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr u32 kRecord = 0x80010000;
constexpr u32 kName = 0x80010100;
constexpr u32 kBuffer = 0x80100000;  // 1 MiB reads into guest memory
constexpr u32 kChunk = 1u << 20;

} // namespace

int main(int argc, char** argv) {
  const uint64_t fileMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 4;
  const int saves = argc > 3 ? std::atoi(argv[3]) : 40;
  if (fileMiB == 0 || passes <= 0 || saves <= 0) {
    std::fprintf(stderr, "usage: disc_card_bench [file MiB] [passes] [saves]\n");
    return 2;
  }
  setenv("TK_DVD_SPEED", "1e12", 1);  // the drive model at its fastest: completions come at once
  recomp::g_mem = recomp::allocGuestMemory();
  recomp::sched::setInterruptContext(recomp::Ctx{}, 0x80300000);

  tktest::TempDir dir("disc-card-bench");
  tktest::GcmOptions options;
  options.junk = false;
  const uint64_t fileBytes = fileMiB << 20;
  options.files.emplace_back("/data/big.bin", fileBytes, &fill);
  const std::string image = (dir / "disc.iso").string();
  std::string error;
  if (!tktest::writeGcm(image, options, &error) || !easel_dvd_open_image(image.c_str())) {
    std::fprintf(stderr, "disc image: %s\n", error.c_str());
    return 1;
  }
  std::memcpy(recomp::hostp(kName), "/data/big.bin", 14);
  if (call("DVDOpen", {kName, kRecord}) != 1) return 1;
  const u32 chunks = static_cast<u32>(fileBytes / kChunk);

  // Host reads through the disc reader alone, for comparison (the page cache is warm after one pass).
  DVDFileInfo host{};
  DVDOpen("/data/big.bin", &host);
  std::vector<uint8_t> hostBuffer(kChunk);
  for (u32 i = 0; i < chunks; ++i) DVDReadPrio(&host, hostBuffer.data(), kChunk, static_cast<int32_t>(i * kChunk), 2);
  auto t0 = Clock::now();
  for (int p = 0; p < passes; ++p)
    for (u32 i = 0; i < chunks; ++i) DVDReadPrio(&host, hostBuffer.data(), kChunk, static_cast<int32_t>(i * kChunk), 2);
  const double hostSeconds = seconds(t0, Clock::now());
  DVDClose(&host);

  // Asynchronous guest reads, one at a time: queue, drive thread, completion through the timer.
  t0 = Clock::now();
  for (int p = 0; p < passes; ++p) {
    for (u32 i = 0; i < chunks; ++i) {
      call("DVDReadAsyncPrio", {kRecord, kBuffer, kChunk, i * kChunk, 0, 2});
      while (recomp::rd32(kRecord + 0x0C) != 0) std::this_thread::yield();
    }
  }
  const double asyncSeconds = seconds(t0, Clock::now());
  // Synchronous guest reads (on a host thread: no modelled wait).
  t0 = Clock::now();
  for (int p = 0; p < passes; ++p)
    for (u32 i = 0; i < chunks; ++i) call("DVDReadPrio", {kRecord, kBuffer, kChunk, i * kChunk, 2});
  const double syncSeconds = seconds(t0, Clock::now());
  const double mib = static_cast<double>(passes) * chunks;
  std::printf("disc: %u MiB file, %d passes of 1 MiB reads, TK_DVD_SPEED=1e12\n", chunks, passes);
  std::printf("  host reads (disc reader alone)   %8.1f MiB/s\n", mib / hostSeconds);
  std::printf("  guest DVDReadAsyncPrio           %8.1f MiB/s\n", mib / asyncSeconds);
  std::printf("  guest DVDReadPrio                %8.1f MiB/s\n", mib / syncSeconds);

  // A 64 KiB save in a card folder: first saves (create and write) and rewrites of one save.
  const std::string cards = (dir / "cards").string();
  std::filesystem::create_directories(cards);
  setenv("TK_CARD_DIR", cards.c_str(), 1);
  std::memcpy(recomp::hostp(0x80000000), "GTKE52", 6);
  call("CARDInit", {});
  if (call("CARDMount", {0, 0, 0}) != 0) {
    std::fprintf(stderr, "no card\n");
    return 1;
  }
  constexpr u32 kSave = 64 * 1024;
  for (u32 i = 0; i < kSave; ++i) recomp::hostp(kBuffer)[i] = static_cast<uint8_t>(i * 7);
  std::vector<double> firstSaves, rewrites;
  for (int i = 0; i < saves; ++i) {
    const std::string name = "bench save " + std::to_string(i);
    std::memcpy(recomp::hostp(kName), name.c_str(), name.size() + 1);
    auto a = Clock::now();
    u32 r = call("CARDCreate", {0, kName, kSave, kRecord});
    r |= call("CARDWrite", {kRecord, kBuffer, kSave, 0});
    firstSaves.push_back(seconds(a, Clock::now()));
    a = Clock::now();
    r |= call("CARDWrite", {kRecord, kBuffer, kSave, 0});
    rewrites.push_back(seconds(a, Clock::now()));
    r |= call("CARDClose", {kRecord});
    r |= static_cast<u32>(CARDDelete(0, name.c_str()));  // the front end's: the game has no delete
    if (r != 0) {
      std::fprintf(stderr, "card call failed\n");
      return 1;
    }
  }
  std::printf("card: 64 KiB save in a card folder, %d saves\n", saves);
  std::printf("  create and write (first save)   median %6.2f ms\n", median(firstSaves) * 1e3);
  std::printf("  write over an existing save     median %6.2f ms\n", median(rewrites) * 1e3);
  std::fflush(stdout);
  _exit(0);
}
