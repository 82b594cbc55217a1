// Prints sequential, file-by-file and random-read throughput of the reader for ISO, RVZ (zstd) and WIA (LZMA).
//
// Usage: nod_bench [image folder]. The images (a 256 MiB GCM of game-like data and its two
// conversions by dolphin-tool) are made on the first run and kept in the folder.
#include "nod/nod.h"
#include "support/gcm_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

// The splitmix64 step: an added constant, then xor-shifts and multiplications that rely on
// unsigned wraparound. Consecutive inputs give unrelated outputs, so a plain counter is enough to
// drive it.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// File contents as a pure function of (seed, offset): entropy bits per byte choose how well it compresses.
tktest::GcmFileGenerator content(uint64_t seed, int entropyBits) {
  // Both parameters are captured by value because the returned generator outlives this call.
  return [seed, entropyBits](uint64_t offset, uint8_t* out, size_t length) {
    // Keeps the low entropyBits of each byte: 5 gives 0x1F, so 5 of 8 bits vary, and 8 gives 0xFF.
    uint8_t mask = uint8_t((1u << entropyBits) - 1);
    for (size_t i = 0; i < length; ++i) {
      uint64_t pos = offset + i;
      // One mixed word serves eight bytes: position 13 takes byte 5 of word 1, a shift of 40. A
      // byte therefore doesn't depend on how the writer splits its requests. The seed sits above
      // the low 32 bits, which keeps the word numbers of different seeds apart for files under 32
      // GiB.
      uint64_t r = mix(seed * 0x100000000ull + pos / 8);
      out[i] = entropyBits == 0 ? 0 : uint8_t(uint8_t(r >> ((pos % 8) * 8)) & mask);
    }
  };
}

tktest::GcmOptions benchImage() {
  tktest::GcmOptions o;
  o.gameId = "GTKE52";
  // The files below add up to 190 MiB (80 + 60 + 30 + 20), which leaves room in the 256 MiB for
  // the disc's tables and alignment.
  o.imageSize = 256ull << 20;
  o.fileAlign = 0x8000;
  uint64_t seed = 1;
  // Each file takes the next seed, so no two of the files with random content are copies of each
  // other.
  auto add = [&](const char* dir, const char* stem, int count, uint64_t size, int bits) {
    for (int i = 0; i < count; ++i)
      o.files.emplace_back(std::string(dir) + "/" + stem + std::to_string(i) + ".bin", size, content(seed++, bits));
  };
  add("/models", "model", 40, 2 << 20, 5);     // compresses to about 60%
  add("/textures", "tex", 20, 3 << 20, 8);     // incompressible
  add("/scripts", "script", 30, 1 << 20, 2);   // compresses well
  add("/stage/empty", "blank", 10, 2 << 20, 0); // zeros
  return o;
}

// Runs a program to its end and returns its exit code, or -1 when it couldn't be started or was
// ended by a signal. The pointers in args refer to the caller's strings, which stay alive until
// the wait is over.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is discarded; the program's error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The first three are in MB/s with 1 MB = 1,000,000 bytes; randomReads is reads per second.
struct Figures {
  double sequential = 0, files = 0, random = 0, randomReads = 0;
};

bool measure(const std::string& path, Figures& f) {
  NodHandle* disc = nullptr;
  if (nod_disc_open(path.c_str(), nullptr, &disc) != NOD_RESULT_OK) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), nod_error_message());
    return false;
  }
  NodHandle* part = nullptr;
  if (nod_disc_open_partition_kind(disc, 0, nullptr, &part) != NOD_RESULT_OK) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), nod_error_message());
    nod_free(disc);
    return false;
  }
  std::vector<uint8_t> buf(1 << 20);
  const double mb = 1e6;

  // Sequential: the whole image in 1 MiB reads.
  double t0 = now();
  uint64_t total = 0;
  int64_t n;
  // Zero at the end and a negative result both stop the loop, so total holds just the bytes that
  // were delivered.
  while ((n = nod_read(disc, buf.data(), buf.size())) > 0)
    total += uint64_t(n);
  f.sequential = double(total) / mb / (now() - t0);

  // File by file, in table order, through file handles.
  struct Files {
    // The callback below captures nothing, so that it converts to a plain function pointer; it
    // reaches this list through the user pointer.
    std::vector<uint32_t> list;
  } files;
  nod_partition_iterate_fst(
      part,
      [](uint32_t index, uint32_t kind, const char*, uint32_t, void* u) -> uint32_t {
        if (kind == NOD_NODE_KIND_FILE)
          static_cast<Files*>(u)->list.push_back(index);
        // Going on to index + 1 visits every node in turn, so the files inside directories are
        // listed too.
        return index + 1;
      },
      &files);
  t0 = now();
  total = 0;
  for (uint32_t index : files.list) {
    NodHandle* file = nullptr;
    if (nod_partition_open_file(part, index, &file) != NOD_RESULT_OK)
      continue;
    while ((n = nod_read(file, buf.data(), buf.size())) > 0)
      total += uint64_t(n);
    nod_free(file);
  }
  f.files = double(total) / mb / (now() - t0);

  // Random: 32 KiB reads at random offsets (what the game's scattered file reads look like).
  int64_t size = nod_seek(disc, 0, 2);
  // The fixed seed gives every format the same sequence of offsets, as long as the images decode
  // to the same size.
  std::mt19937_64 rng(1);
  // At most 2000 reads or 10 seconds: a 2 MiB LZMA chunk takes a tenth of a second to decode.
  int reads = 0;
  t0 = now();
  total = 0;
  // The clock is looked at only before every 16th read. At 0.1 s a read, 10 s have passed after
  // 100 reads, and the loop stops at 112.
  for (; reads < 2000 && (reads % 16 != 0 || now() - t0 < 10); ++reads) {
    // Offsets stay below size - 32768, so a full read always fits before the end of the image.
    nod_seek(disc, int64_t(rng() % uint64_t(size - 32768)), 0);
    n = nod_read(disc, buf.data(), 32768);
    if (n > 0)
      total += uint64_t(n);
  }
  double dt = now() - t0;
  f.random = double(total) / mb / dt;
  // Divided from the reads actually made, which can be fewer than 2000 when the time limit ends
  // the loop.
  f.randomReads = reads / dt;
  nod_free(part);
  nod_free(disc);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : NOD_BENCH_DIR;
  fs::create_directories(dir);
  std::string iso = dir + "/bench.iso";
  if (!fs::exists(iso)) {
    std::printf("writing %s ...\n", iso.c_str());
    std::string error;
    // The image is written under a temporary name and renamed when complete, so an interrupted run
    // leaves no partial bench.iso for the exists check to accept.
    if (!tktest::writeGcm(iso + ".tmp", benchImage(), &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    fs::rename(iso + ".tmp", iso);
  }
  // Without the fixed path the bare name is used, which posix_spawnp looks up in PATH.
  std::string tool = fs::exists("/usr/games/dolphin-tool") ? "/usr/games/dolphin-tool" : "dolphin-tool";
  struct Variant {
    std::string name, file;
    std::vector<std::string> args;
  };
  std::vector<Variant> variants = {
      {"ISO", "bench.iso", {}},
      {"RVZ zstd 5, 128 KiB", "bench.rvz", {"-f", "rvz", "-c", "zstd", "-l", "5", "-b", "131072"}},
      {"WIA LZMA 5, 2 MiB", "bench.wia", {"-f", "wia", "-c", "lzma", "-l", "5", "-b", "2097152"}},
  };
  for (const Variant& v : variants) {
    std::string path = dir + "/" + v.file;
    // The ISO has no arguments and is never converted; the other two are converted only when their
    // file is absent.
    if (!v.args.empty() && !fs::exists(path)) {
      std::printf("converting to %s ...\n", v.name.c_str());
      std::fflush(stdout);
      std::vector<std::string> argv2 = {tool, "convert", "-u", dir + "/dolphin-user", "-i", iso, "-o", path + ".tmp"};
      argv2.insert(argv2.end(), v.args.begin(), v.args.end());
      if (run(argv2) != 0) {
        std::fprintf(stderr, "dolphin-tool failed for %s\n", v.name.c_str());
        return 1;
      }
      fs::rename(path + ".tmp", path);
    }
  }
  std::printf("%-22s %10s %14s %14s %14s %10s\n", "image", "MiB", "seq MB/s", "files MB/s", "random MB/s", "reads/s");
  // Measuring starts after all conversions, so their messages don't break up the table and no
  // conversion runs during a timing.
  for (const Variant& v : variants) {
    std::string path = dir + "/" + v.file;
    Figures f;
    if (!measure(path, f))
      return 1;
    // The MiB column is the size of the file on disk, so it shows the compression, while the
    // speeds count the bytes the reader delivered.
    std::printf("%-22s %10.1f %14.1f %14.1f %14.1f %10.0f\n", v.name.c_str(), double(fs::file_size(path)) / (1 << 20),
                f.sequential, f.files, f.random, f.randomReads);
  }
  return 0;
}
