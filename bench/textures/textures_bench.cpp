// Figures of the texture layer on one thread: decode throughput of every GX format (MB/s of GX bytes in),
// XXH3-128 content hashing (GB/s), and the first-sight cost of a 1024x1024 CMPR texture with its full mip
// chain (content key with replacement part, decode and mip analysis), the work a new texture costs before
// its upload.
#include "easel/gx/host_ranges.h"
#include "easel/gx/state.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_cache.h"
#include "easel/textures/texture_convert.h"

#include <xxhash.h>

#include <chrono>
#include <cstdio>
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

// Seconds per call of `work`, the best of several rounds of at least 0.2 s each.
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

volatile uint64_t g_sink;

} // namespace

int main() {
  constexpr uint32_t kSize = 512;
  struct Format {
    const char* name;
    uint32_t format;
  };
  const Format formats[] = {{"I4", GX_TF_I4},         {"I8", GX_TF_I8},         {"IA4", GX_TF_IA4},
                            {"IA8", GX_TF_IA8},       {"RGB565", GX_TF_RGB565}, {"RGB5A3", GX_TF_RGB5A3},
                            {"RGBA8", GX_TF_RGBA8},   {"C4", GX_TF_C4},         {"C8", GX_TF_C8},
                            {"C14X2", GX_TF_C14X2},   {"CMPR", GX_TF_CMPR}};
  const std::vector<uint8_t> source = random_bytes(gx_texture_buffer_size(GX_TF_RGBA8, kSize, kSize, 1));
  const std::vector<uint8_t> palette = random_bytes(16384 * 2);
  std::printf("GX decode, %ux%u, one level, one thread (MB/s of GX bytes; Mtexels/s)\n", kSize, kSize);
  for (const Format& f : formats) {
    const uint64_t bytes = gx_texture_buffer_size(f.format, kSize, kSize, 1);
    const double s = seconds_per_call([&] {
      const ConvertResult r = convert_texture(f.format, kSize, kSize, 1, std::span(source).first(bytes));
      g_sink = r.data.size();
    });
    std::printf("  %-7s %8.0f MB/s %8.1f Mtexels/s\n", f.name, bytes / s / 1e6, double{kSize} * kSize / s / 1e6);
  }
  std::printf("Palette applied on the CPU (C8 with an RGB565 palette, to RGBA8)\n");
  {
    const uint64_t bytes = gx_texture_buffer_size(GX_TF_C8, kSize, kSize, 1);
    const double s = seconds_per_call([&] {
      const ConvertResult r = convert_texture_with_tlut(GX_TF_C8, kSize, kSize, 1, std::span(source).first(bytes),
                                                        GX_TL_RGB565, 256, std::span(palette).first(512));
      g_sink = r.data.size();
    });
    std::printf("  C8      %8.0f MB/s %8.1f Mtexels/s\n", bytes / s / 1e6, double{kSize} * kSize / s / 1e6);
  }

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
      const auto e = Clock::now();
      key_s += std::chrono::duration<double>(b - a).count();
      decode_s += std::chrono::duration<double>(e - b).count();
      g_sink = c.data.size() + key.texture_digest.low;
    });
    const double share = key_s / (key_s + decode_s);
    std::printf("First sight of a 1024x1024 CMPR texture with %u levels (%llu GX bytes): %.2f ms "
                "(content key %.2f ms, decode and mip analysis %.2f ms)\n",
                kMips, static_cast<unsigned long long>(bytes), s * 1e3, s * 1e3 * share, s * 1e3 * (1 - share));
    easel::gx::unregister_host_range(texels.data());
  }
  return 0;
}
