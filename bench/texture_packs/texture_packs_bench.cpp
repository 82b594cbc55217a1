// Figures of the texture replacement engine: registering 10000 pack files (ms), lookup latency against a
// full registry with no scan and while another thread builds and swaps in the next one (p50/p99/max us, the
// allocations inside the lookups and the lookups over 1 ms that slept; goal: none over 1 ms), full-load decode throughput by worker count, and
// dump throughput with the longest stall of the producer (the thread that resolves textures).
#include "easel/replacement/engine_state.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/png.h"
#include "easel/textures/texture_convert.h"
#include "allocation_count.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace easel::texture;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ReplacementKey key(uint64_t i) { return ReplacementKey::content(0x9E3779B97F4A7C15ull * (i + 1), 0, 64, 64, 5, false); }

void registration(const fs::path& pack, uint32_t files) {
  fs::create_directories(pack / "sub");
  for (uint32_t i = 0; i < files; i++) {
    const fs::path dir = i % 4 == 0 ? pack / "sub" : pack;
    std::ofstream(dir / (format_replacement_name(key(i), false) + ".png")) << "x";
  }
  double best = 1e30, removal = 1e30;
  for (int round = 0; round < 3; round++) {
    const Clock::time_point start = Clock::now();
    const std::vector<RegistrationHandle> handles = load_replacement_directory(pack, 1);
    best = std::min(best, ms_since(start));
    const Clock::time_point before_removal = Clock::now();
    unregister_group(handles);
    removal = std::min(removal, ms_since(before_removal));
  }
  std::printf("register %u pack files: %.1f ms (%.2f us a file); remove them: %.1f ms\n", files, best,
              best * 1000 / files, removal);
}

// Lookup latencies of one window, in us and sorted, with how many of those over 1 ms slept on the way
// (a voluntary context switch: a wait for a lock or a condition, not a lost processor).
struct Window {
  std::vector<double> us;
  size_t slow = 0, slept = 0, preempted = 0;
  uint64_t allocations = 0; ///< operator new and delete calls inside the lookups
};

// The thread's voluntary and involuntary context switches so far.
std::pair<long, long> switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {u.ru_nvcsw, u.ru_nivcsw};
}

// Lookups of random keys of the pack for at least `ms` and until `enough` holds. Each is timed alone; the
// switch count read around it is outside the time.
Window time_lookups(uint32_t files, double ms, const std::function<bool()>& enough) {
  std::vector<uint8_t> texels(4096);
  easel::gx::TexMapSlot t = easel::gx::default_tex_map_slot();
  t.data = reinterpret_cast<uint64_t>(texels.data());
  t.width = t.height = 64;
  t.format = 5;
  std::mt19937 rng(1);
  Window w;
  const Clock::time_point start = Clock::now();
  while (!enough() || ms_since(start) < ms) {
    const ReplacementKey k = key(rng() % files);
    const std::pair<long, long> before = switches();
    const uint64_t allocations = tktest::threadAllocations();
    const Clock::time_point a = Clock::now();
    lookup_by_content(t, k);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - a).count();
    w.allocations += tktest::threadAllocations() - allocations;
    w.us.push_back(us);
    if (us >= 1000) {
      const std::pair<long, long> after = switches();
      w.slow++;
      if (after.first != before.first) w.slept++;
      if (after.second != before.second) w.preempted++;
    }
  }
  std::sort(w.us.begin(), w.us.end());
  return w;
}

void print_window(const char* what, const Window& w) {
  std::printf("  %s: p50 %.2f us, p99 %.2f us, max %.1f us of %zu lookups (%llu allocations); %zu over 1 ms (%zu "
              "slept, %zu lost the processor) -> longest lookup %.3f ms against the goal of 1 ms: %s\n",
              what, w.us[w.us.size() / 2], w.us[w.us.size() * 99 / 100], w.us.back(), w.us.size(),
              static_cast<unsigned long long>(w.allocations), w.slow, w.slept, w.preempted, w.us.back() / 1000,
              w.us.back() < 1000 ? "met" : "NOT met");
}

// Lookups against a full registry: with no scan, and while another thread builds the next registration of
// the whole pack and swaps it in, then takes the old one out (the registry is never empty, so every lookup
// finds its key and races the swaps). The loaders are paused: lookups queue full loads that nobody decodes,
// and the idle workers are woken by every request as in a game.
void lookups_during_scan(const fs::path& pack, uint32_t files) {
  set_loading_paused(true);
  start_workers(); // once, at the first request in a game: it allocates the pool's threads
  std::vector<RegistrationHandle> handles = load_replacement_directory(pack, 1);
  std::printf("lookups of %u registered files (%u hardware threads):\n", files, std::thread::hardware_concurrency());
  for (int round = 0; round < 2; round++) {
    const Window quiet = time_lookups(files, 1500, [] { return true; });
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> scans{0};
    std::thread scanner([&] {
      while (!stop) {
        std::vector<RegistrationHandle> next = load_replacement_directory(pack, 1);
        unregister_group(handles);
        handles = std::move(next);
        scans++;
      }
    });
    const Window during = time_lookups(files, 1500, [&] { return scans >= 3; });
    stop = true;
    scanner.join();
    std::printf(" round %d\n", round + 1);
    print_window("no scan", quiet);
    char what[64];
    std::snprintf(what, sizeof what, "during %u rescans", scans.load());
    print_window(what, during);
  }
  unregister_group(handles);
  shutdown();
}

void decode_throughput(const fs::path& pack, uint32_t files, uint32_t side) {
  fs::create_directories(pack);
  std::vector<uint8_t> pixels(size_t{side} * side * 4);
  std::mt19937 rng(2);
  for (uint32_t i = 0; i < files; i++) {
    for (size_t k = 0; k < pixels.size(); k += 4) pixels[k] = static_cast<uint8_t>(rng()), pixels[k + 1] = pixels[k + 3] = 255;
    easel::gfx::png::save_png(pack / (format_replacement_name(key(i), false) + ".png"), side, side, pixels);
  }
  std::vector<uint8_t> texels(4096);
  easel::gx::TexMapSlot t = easel::gx::default_tex_map_slot();
  t.data = reinterpret_cast<uint64_t>(texels.data());
  t.width = t.height = 64;
  t.format = 5;
  for (int32_t workers : {1, 2, 4}) {
    set_worker_count(workers);
    const std::vector<RegistrationHandle> handles = load_replacement_directory(pack, 1);
    const Clock::time_point start = Clock::now();
    for (const RegistrationHandle& h : handles) lookup_by_content(t, h.key);
    for (const RegistrationHandle& h : handles) wait_for_completions(h.id, 1, 60000);
    const double ms = ms_since(start);
    std::printf("decode %u PNG files of %ux%u with %d worker%s: %.0f ms, %.0f files/s, %.0f MB/s of texels\n", files,
                side, side, workers, workers == 1 ? "" : "s", ms, files * 1000.0 / ms,
                double(files) * side * side * 4 / 1048576.0 * 1000.0 / ms);
    shutdown(); // the next count starts a new pool
  }
}

void dump_throughput(const fs::path& folder, uint32_t textures, uint32_t side) {
  std::vector<uint8_t> texels(easel::gfx::gx_texture_buffer_size(GX_TF_RGBA8, side, side, 1));
  std::mt19937 rng(3);
  for (uint8_t& b : texels) b = static_cast<uint8_t>(rng());
  easel::gx::TexMapSlot t = easel::gx::default_tex_map_slot();
  t.data = reinterpret_cast<uint64_t>(texels.data());
  t.width = t.height = side;
  t.format = GX_TF_RGBA8;
  set_dump(folder, true, false);
  double longest = 0, producer = 0;
  const Clock::time_point start = Clock::now();
  for (uint32_t i = 0; i < textures; i++) {
    std::memcpy(texels.data(), &i, sizeof i);
    const Clock::time_point a = Clock::now();
    dump_texture(t, nullptr, ReplacementKey::content(i, 0, side, side, GX_TF_RGBA8, false));
    const double ms = ms_since(a);
    producer += ms;
    longest = std::max(longest, ms);
  }
  const double produced = ms_since(start);
  wait_for_dumps();
  const double total = ms_since(start);
  const double mb = double(textures) * side * side * 4 / 1048576.0;
  std::printf("dump %u textures of %ux%u (%.0f MB of pixels): producer %.0f ms (longest call %.1f ms), all written "
              "after %.0f ms: %.0f files/s, %.0f MB/s\n",
              textures, side, side, mb, produced, longest, total, textures * 1000.0 / total, mb * 1000.0 / total);
  set_dump({}, false, true);
  (void)producer;
}

} // namespace

// hostile_images.cpp
void hostile_images(const fs::path& dir);

// With the argument "lookups", only the registration and the lookups run.
int main(int argc, char** argv) {
  const bool lookups_only = argc > 1 && std::strcmp(argv[1], "lookups") == 0;
  char tmpl[] = "/tmp/texture-packs-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  registration(dir / "pack", 10000);
  lookups_during_scan(dir / "pack", 10000);
  if (!lookups_only) {
    decode_throughput(dir / "decode", 128, 512);
    dump_throughput(dir / "dump", 1024, 256);
    hostile_images(dir / "hostile");
  }
  shutdown();
  fs::remove_all(dir);
  return 0;
}
