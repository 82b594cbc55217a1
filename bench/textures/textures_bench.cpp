// Figures of the texture layer on one thread: decode throughput of every GX format and CPU palette path
// against the goal of 1,000 Mtexels/s, the cost per texel of decoding a whole mip chain against level 0
// alone and, apart, of the mip-chain test a texture kept with its chain runs once, XXH3-128 content hashing
// (GB/s), and the first-sight cost of a 1024x1024 CMPR texture with its full mip chain (content key with
// replacement part, decode and mip-chain test), the work a new texture costs before its upload. Decode times are the thread's CPU time (the machine may be shared); `--portable` measures the
// portable decoders instead of the fastest set the processor runs.
#include "easel/gx/host_ranges.h"
#include "easel/gx/state.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_cache.h"
#include "easel/textures/texture_convert.h"
#include "easel/textures/tile_kernels.h"

#include <xxhash.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

using namespace easel::gfx;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 0x9E3779B9;
  for (uint8_t& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x >> 11);
  }
  return out;
}

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds per call of `work`, the best of several rounds of at least 0.2 s each, in wall time.
template <typename F>
double seconds_per_call(F&& work) {
  double best = 1e30;
  for (int round = 0; round < 5; round++) {
    int calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      work();
      calls++;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < 0.2);
    best = std::min(best, elapsed / calls);
  }
  return best;
}

// Seconds per call of `work` in the calling thread's CPU time over one round of at least `seconds`.
template <typename F>
double cpu_round(F& work, double seconds) {
  int calls = 0;
  const double start = thread_seconds();
  double elapsed = 0;
  do {
    work();
    calls++;
    elapsed = thread_seconds() - start;
  } while (elapsed < seconds);
  return elapsed / calls;
}

// The best of several rounds in the thread's CPU time: other processes on the machine do not count.
template <typename F>
double cpu_seconds_per_call(F&& work) {
  double best = 1e30;
  for (int round = 0; round < 5; round++) best = std::min(best, cpu_round(work, 0.2));
  return best;
}

// Two works measured side by side: rounds alternate between them, so a change in the machine's load hits
// both alike and their ratio stays fair. The best round of each, in the thread's CPU time.
template <typename F, typename G>
std::pair<double, double> cpu_seconds_side_by_side(F&& first, G&& second) {
  double a = 1e30, b = 1e30;
  for (int i = 0; i < 10; i++) {
    a = std::min(a, cpu_round(first, 0.1));
    b = std::min(b, cpu_round(second, 0.1));
  }
  return {a, b};
}

volatile uint64_t g_sink;

constexpr double kGoalMtexels = 1000;

struct Format {
  const char* name;
  uint32_t format;
};
constexpr Format kFormats[] = {{"I4", GX_TF_I4},       {"I8", GX_TF_I8},         {"IA4", GX_TF_IA4},
                               {"IA8", GX_TF_IA8},     {"RGB565", GX_TF_RGB565}, {"RGB5A3", GX_TF_RGB5A3},
                               {"RGBA8", GX_TF_RGBA8}, {"C4", GX_TF_C4},         {"C8", GX_TF_C8},
                               {"C14X2", GX_TF_C14X2}, {"CMPR", GX_TF_CMPR}};
constexpr Format kIndexFormats[] = {{"C4", GX_TF_C4}, {"C8", GX_TF_C8}, {"C14X2", GX_TF_C14X2}};
constexpr Format kTlutFormats[] = {{"IA8", GX_TL_IA8}, {"RGB565", GX_TL_RGB565}, {"RGB5A3", GX_TL_RGB5A3}};

// Decodes `format` (through a palette of `tlut` when it is set).
ConvertResult decoded(const Format& f, const Format* tlut, uint32_t size, uint32_t mips,
                      const std::vector<uint8_t>& source, const std::vector<uint8_t>& palette) {
  const auto texels = std::span(source).first(gx_texture_buffer_size(f.format, size, size, mips));
  if (tlut == nullptr) return convert_texture(f.format, size, size, mips, texels);
  const uint16_t entries = f.format == GX_TF_C4 ? 16 : f.format == GX_TF_C8 ? 256 : 16384;
  return convert_texture_with_tlut(f.format, size, size, mips, texels, tlut->format, entries, palette);
}

// The same, giving the decoded byte count.
uint64_t decode(const Format& f, const Format* tlut, uint32_t size, uint32_t mips, const std::vector<uint8_t>& source,
                const std::vector<uint8_t>& palette) {
  return decoded(f, tlut, size, mips, source, palette).data.size();
}

void print_rate(const char* name, const char* tlut, double bytes, double texels, double s) {
  const double mtexels = texels / s / 1e6;
  std::printf("  %-6s %-7s %8.0f MB/s %8.1f Mtexels/s  %5.2fx goal%s\n", name, tlut, bytes / s / 1e6, mtexels,
              mtexels / kGoalMtexels, mtexels >= kGoalMtexels ? "" : "  (below the goal)");
}

// Per-texel cost of decoding a whole chain against level 0 alone, both 1024x1024 and measured side by side,
// and the mip-chain test over the decoded chain.
void print_chain(const Format& f, const Format* tlut, const std::vector<uint8_t>& source,
                 const std::vector<uint8_t>& palette) {
  constexpr uint32_t kBig = 1024, kMips = 11;
  const auto [one, chain] = cpu_seconds_side_by_side([&] { g_sink = decode(f, tlut, kBig, 1, source, palette); },
                                                      [&] { g_sink = decode(f, tlut, kBig, kMips, source, palette); });
  const ConvertResult levels = decoded(f, tlut, kBig, kMips, source, palette);
  const double test = cpu_seconds_per_call([&] { g_sink = custom_mip_levels(f.format, levels); });
  const double per_one = one / static_cast<double>(texel_count(kBig, kBig, 1));
  const double per_chain = chain / static_cast<double>(texel_count(kBig, kBig, kMips));
  std::printf("  %-6s %-7s level 0 %7.1f Mtexels/s, chain %7.1f Mtexels/s: %.2fx the cost per texel%s; "
              "mip-chain test %7.1f Mtexels/s of level 0\n",
              f.name, tlut != nullptr ? tlut->name : "", 1e-6 / per_one, 1e-6 / per_chain, per_chain / per_one,
              per_chain <= per_one ? "" : "  (dearer than level 0)", 1e-6 * kBig * kBig / test);
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--portable") == 0) kernels::select(kernels::portable());
  constexpr uint32_t kSize = 512;
  const std::vector<uint8_t> source = random_bytes(gx_texture_buffer_size(GX_TF_RGBA8, 1024, 1024, 11));
  const std::vector<uint8_t> palette = random_bytes(16384 * 2);
  std::printf("GX decode, %ux%u, one level, one thread, %s decoders (thread CPU time; MB/s of GX bytes, "
              "Mtexels/s, ratio to the goal of %.0f Mtexels/s)\n",
              kSize, kSize, kernels::active().name, kGoalMtexels);
  for (const Format& f : kFormats) {
    const double s = cpu_seconds_per_call([&] { g_sink = decode(f, nullptr, kSize, 1, source, palette); });
    print_rate(f.name, "", gx_texture_buffer_size(f.format, kSize, kSize, 1), double{kSize} * kSize, s);
  }
  std::printf("Palettes applied on the CPU (whole palettes, to RGBA8)\n");
  for (const Format& f : kIndexFormats) {
    for (const Format& t : kTlutFormats) {
      const double s = cpu_seconds_per_call([&] { g_sink = decode(f, &t, kSize, 1, source, palette); });
      print_rate(f.name, t.name, gx_texture_buffer_size(f.format, kSize, kSize, 1), double{kSize} * kSize, s);
    }
  }
  std::printf("Mip chains, 1024x1024 with 11 levels against level 0 alone (decode; goal: a chain costs no more "
              "per texel), and the mip-chain test run once where a texture keeps its answer\n");
  for (const Format& f : kFormats) {
    if (f.format != GX_TF_C4 && f.format != GX_TF_C8 && f.format != GX_TF_C14X2) print_chain(f, nullptr, source, palette);
  }
  print_chain(kIndexFormats[1], &kTlutFormats[1], source, palette);

  {
    const std::vector<uint8_t> big = random_bytes(16 << 20);
    const double s = seconds_per_call([&] { g_sink = XXH3_128bits(big.data(), big.size()).low64; });
    std::printf("Content hashing (XXH3-128 over 16 MiB): %.2f GB/s\n", big.size() / s / 1e9);
    const double s64 = seconds_per_call([&] { g_sink = XXH64(big.data(), big.size(), 0); });
    std::printf("Replacement hashing (XXH64 over 16 MiB): %.2f GB/s\n", big.size() / s64 / 1e9);
  }

  // First sight: a new 1024x1024 CMPR texture with 11 levels. Every round uses new bytes so the
  // replacement-hash memo never answers.
  {
    constexpr uint32_t kBig = 1024, kMips = 11;
    const uint64_t bytes = gx_texture_buffer_size(GX_TF_CMPR, kBig, kBig, kMips);
    std::vector<uint8_t> texels = random_bytes(bytes);
    easel::gx::register_host_range(texels.data(), texels.size());
    easel::gx::TexMapSlot r = easel::gx::default_tex_map_slot();
    r.data = reinterpret_cast<uint64_t>(texels.data());
    r.width = kBig;
    r.height = kBig;
    r.format = GX_TF_CMPR;
    r.mode1 = (kMips - 1) * 16 << 8;
    r.flags = 1;
    uint32_t counter = 0;
    double key_s = 0, decode_s = 0;
    const double s = seconds_per_call([&] {
      texels[0] = static_cast<uint8_t>(++counter), texels[1] = static_cast<uint8_t>(counter >> 8);
      const auto a = Clock::now();
      TextureCacheKey key;
      compute_texture_key(r, nullptr, true, key);
      const auto b = Clock::now();
      const ConvertResult c = convert_texture(GX_TF_CMPR, kBig, kBig, kMips, texels);
      const bool custom = custom_mip_levels(GX_TF_CMPR, c);
      const auto e = Clock::now();
      key_s += std::chrono::duration<double>(b - a).count();
      decode_s += std::chrono::duration<double>(e - b).count();
      g_sink = c.data.size() + key.texture_digest.low + custom;
    });
    const double share = key_s / (key_s + decode_s);
    std::printf("First sight of a 1024x1024 CMPR texture with %u levels (%llu GX bytes): %.2f ms "
                "(content key %.2f ms, decode and mip-chain test %.2f ms)\n",
                kMips, static_cast<unsigned long long>(bytes), s * 1e3, s * 1e3 * share, s * 1e3 * (1 - share));
    easel::gx::unregister_host_range(texels.data());
  }
  return 0;
}
