// Throughput of the file-by-file disc check on a generated image of a few hundred MB.
//
// Usage: disc_check_bench [total MiB, default 384] [files, default 48]
#include <openssl/sha.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "setup/disc_check.h"
#include "support/gcm_writer.h"
#include "support/temp_dir.h"

namespace {

// Cheap deterministic bytes, different per file and offset.
void fill(uint32_t seed, uint64_t offset, uint8_t* out, size_t length) {
  // Each byte depends only on the seed and its absolute offset, so the image writer and the
  // checksum loop in main may ask for a file in pieces of different sizes and still get the same
  // content.
  for (size_t i = 0; i < length; ++i) {
    uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull;
    out[i] = static_cast<uint8_t>((x ^ (x >> 29)) >> 24);
  }
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

} // namespace

int main(int argc, char** argv) {
  uint64_t totalMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 384;
  uint32_t count = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 48;
  // strtoull and strtoul give 0 for text without digits, so a mistyped argument ends here too,
  // before count is used as a divisor.
  if (totalMiB == 0 || count == 0) {
    std::fprintf(stderr, "usage: disc_check_bench [total MiB] [files]\n");
    return 2;
  }
  // The division drops any remainder, so the files may hold slightly less than the requested
  // total; the rates below use fileSize * count for that reason. The defaults give 384 MiB / 48 =
  // 8388608 bytes a file.
  uint64_t fileSize = (totalMiB << 20) / count;

  tktest::TempDir dir("disc-bench");
  tktest::GcmOptions options;
  options.junk = false;
  std::vector<std::string> paths;
  for (uint32_t i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/data/file%03u.bin", i);
    paths.push_back(name);
    tktest::GcmFile f;
    f.path = name;
    f.size = fileSize;
    // i is captured by value because the generator runs later, inside writeGcm, when this loop is
    // over.
    f.generator = [i](uint64_t offset, uint8_t* out, size_t length) { fill(i, offset, out, length); };
    options.files.push_back(std::move(f));
  }
  std::string image = (dir / "bench.iso").string();
  std::string error;
  if (!tktest::writeGcm(image, options, &error)) {
    std::fprintf(stderr, "cannot write the image: %s\n", error.c_str());
    return 1;
  }

  // The expected checksums, from zlib, outside the measurement.
  std::vector<setup::RetailFile> list;
  std::vector<uint8_t> buf(1 << 20);
  for (uint32_t i = 0; i < count; ++i) {
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t off = 0; off < fileSize; off += buf.size()) {
      // The last piece may be shorter than the 1 MiB buffer; a file of 2.5 MiB is summed as 1, 1
      // and 0.5 MiB.
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), fileSize - off));
      fill(i, off, buf.data(), n);
      crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    }
    // paths has stopped growing by now, so the c_str pointers taken here stay valid through the
    // checks.
    list.push_back({paths[i].c_str(), static_cast<uint32_t>(fileSize), static_cast<uint32_t>(crc)});
  }

  // The generated main.dol stands in for a retail one so that identification passes.
  std::vector<uint8_t> dol = tktest::makeTestDol();
  setup::RetailDolDigests digests{};
  std::array<uint8_t, 20> d{};
  SHA1(dol.data(), dol.size(), d.data());
  digests[0] = d;
  setup::overrideRetailDolDigests(&digests);

  // CRC-32 alone, over data already in memory.
  fill(7, 0, buf.data(), buf.size());
  auto c0 = std::chrono::steady_clock::now();
  uint32_t crc = 0;
  // The checksum runs on from pass to pass and is printed, which keeps the compiler from dropping
  // the work. 256 passes over 1 MiB are about 268.4 MB.
  for (int i = 0; i < 256; ++i) {
    crc = setup::crc32Update(crc, buf.data(), buf.size());
  }
  auto c1 = std::chrono::steady_clock::now();
  std::printf("crc32Update: %.0f MB/s (checksum %08x)\n", 256.0 * buf.size() / 1e6 / seconds(c0, c1), crc);

  double best = 0;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    auto result = setup::checkGameFilesAgainst(image, list, nullptr, {});
    auto t1 = std::chrono::steady_clock::now();
    // A time counts only if the whole check ran and found no bad file; a cancelled or failed check
    // ends the benchmark.
    if (!result || !result->bad.empty()) {
      std::fprintf(stderr, "unexpected check result: %s\n",
                   result ? setup::discCheckSummary(*result, 4).c_str() : "cancelled");
      return 1;
    }
    // MB means 10^6 bytes here, unlike the MiB of the arguments: the default 402.7 MB checked in
    // 0.5 s gives about 805 MB/s.
    double mbps = static_cast<double>(fileSize) * count / 1e6 / seconds(t0, t1);
    best = std::max(best, mbps);
    std::printf("disc check run %d: %u files, %.1f MB in %.3f s: %.0f MB/s\n", run + 1, count,
                static_cast<double>(fileSize) * count / 1e6, seconds(t0, t1), mbps);
  }
  std::printf("disc check (plain image, page cache warm): best %.0f MB/s\n", best);
  return 0;
}
