// The texture decoders of every kernel set against a plain per-texel decoder written from the formats'
// definitions: random texels of every tiled format at whole and partial tile sizes and mip chains, every
// palette format with full, partial, empty and oversized palettes, and the mip analysis's reductions.
#include "easel/textures/texture_convert.h"
#include "easel/textures/tile_kernels.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace easel::gfx;
using textest::random_bytes;

namespace {

// [SECTION] The plain decoder

using Rgba = std::array<uint8_t, 4>;

uint8_t rep3(uint32_t x) { return static_cast<uint8_t>(x << 5 | x << 2 | x >> 1); }
uint8_t rep4(uint32_t x) { return static_cast<uint8_t>(x << 4 | x); }
uint8_t rep5(uint32_t x) { return static_cast<uint8_t>(x << 3 | x >> 2); }
uint8_t rep6(uint32_t x) { return static_cast<uint8_t>(x << 2 | x >> 4); }

Rgba rgb565(uint32_t v) { return {rep5(v >> 11), rep6(v >> 5 & 63), rep5(v & 31), 255}; }
Rgba rgb5a3(uint32_t v) {
  if (v & 0x8000) return {rep5(v >> 10 & 31), rep5(v >> 5 & 31), rep5(v & 31), 255};
  return {rep4(v >> 8 & 15), rep4(v >> 4 & 15), rep4(v & 15), rep3(v >> 12 & 7)};
}
Rgba ia8(uint32_t v) {
  const uint8_t i = static_cast<uint8_t>(v);
  return {i, i, i, static_cast<uint8_t>(v >> 8)};
}

struct Shape {
  uint32_t tile_w, tile_h, tile_bytes;
};
Shape shape_of(uint32_t format) {
  switch (format) {
  case GX_TF_I4: case GX_TF_C4: case GX_TF_CMPR: return {8, 8, 32};
  case GX_TF_I8: case GX_TF_IA4: case GX_TF_C8: return {8, 4, 32};
  case GX_TF_RGBA8: return {4, 4, 64};
  default: return {4, 4, 32};
  }
}

// The tile bytes and the texel's number inside the tile (row-major) of texel (x, y) of a level.
struct Place {
  const uint8_t* tile;
  uint32_t k, tx, ty;
};
Place place(const uint8_t* level, uint32_t format, uint32_t w, uint32_t x, uint32_t y) {
  const Shape s = shape_of(format);
  const uint32_t tiles_x = (w + s.tile_w - 1) / s.tile_w;
  const uint8_t* tile = level + (uint64_t{y / s.tile_h} * tiles_x + x / s.tile_w) * s.tile_bytes;
  const uint32_t tx = x % s.tile_w, ty = y % s.tile_h;
  return {tile, ty * s.tile_w + tx, tx, ty};
}

uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// The colour index of an indexed format's texel.
uint32_t index_of(uint32_t format, const Place& p) {
  switch (format) {
  case GX_TF_C4: return p.k % 2 ? p.tile[p.k / 2] & 15 : p.tile[p.k / 2] >> 4;
  case GX_TF_C8: return p.tile[p.k];
  default: return be16(p.tile + 2 * p.k) & 0x3FFF;
  }
}

Rgba cmpr(const Place& p) {
  const uint8_t* b = p.tile + 8 * ((p.ty / 4) * 2 + p.tx / 4);
  const uint32_t c0 = be16(b), c1 = be16(b + 2);
  const uint32_t index = b[4 + p.ty % 4] >> (6 - 2 * (p.tx % 4)) & 3;
  const Rgba p0 = rgb565(c0), p1 = rgb565(c1);
  Rgba out{0, 0, 0, 255};
  for (int ch = 0; ch < 3; ch++) {
    const uint32_t a = p0[ch], z = p1[ch];
    switch (index) {
    case 0: out[ch] = static_cast<uint8_t>(a); break;
    case 1: out[ch] = static_cast<uint8_t>(z); break;
    case 2: out[ch] = static_cast<uint8_t>(c0 > c1 ? (5 * a + 3 * z) / 8 : (a + z) / 2); break;
    case 3: out[ch] = static_cast<uint8_t>(c0 > c1 ? (3 * a + 5 * z) / 8 : (a + z) / 2); break;
    }
  }
  if (index == 3 && c0 <= c1) out[3] = 0;
  return out;
}

Rgba colour_of(uint32_t format, const Place& p) {
  const uint8_t* t = p.tile;
  switch (format) {
  case GX_TF_I4: {
    const uint8_t i = rep4(p.k % 2 ? t[p.k / 2] & 15 : t[p.k / 2] >> 4);
    return {i, i, i, i};
  }
  case GX_TF_I8: return {t[p.k], t[p.k], t[p.k], t[p.k]};
  case GX_TF_IA4: {
    const uint8_t i = rep4(t[p.k] & 15);
    return {i, i, i, rep4(t[p.k] >> 4)};
  }
  case GX_TF_IA8: return ia8(be16(t + 2 * p.k));
  case GX_TF_RGB565: return rgb565(be16(t + 2 * p.k));
  case GX_TF_RGB5A3: return rgb5a3(be16(t + 2 * p.k));
  case GX_TF_RGBA8: return {t[2 * p.k + 1], t[32 + 2 * p.k], t[33 + 2 * p.k], t[2 * p.k]};
  case GX_TF_CMPR: return cmpr(p);
  }
  ADD_FAILURE() << "no colour format " << format;
  return {};
}

uint64_t level_bytes(uint32_t format, uint32_t w, uint32_t h) {
  const Shape s = shape_of(format);
  return uint64_t{(w + s.tile_w - 1) / s.tile_w} * ((h + s.tile_h - 1) / s.tile_h) * s.tile_bytes;
}

// Texel (level, x, y) of a chain through `texel_at`, level by level, as the decoders must lay it out.
template <typename Texel>
void walk_chain(uint32_t format, uint32_t width, uint32_t height, uint32_t mips, const uint8_t* src, Texel texel_at) {
  uint64_t out = 0;
  for (uint32_t level = 0; level < mips; level++) {
    const uint32_t w = std::max(1u, width >> level), h = std::max(1u, height >> level);
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) texel_at(level, x, y, out++, place(src, format, w, x, y));
    src += level_bytes(format, w, h);
  }
}

// [SECTION] Cases

// Sizes of every kind of edge: one texel, less than a tile, whole tiles, partial tiles in one or both
// directions, wide and tall, with one level, some levels and the whole chain.
struct Size {
  uint32_t w, h, mips;
};
constexpr Size kSizes[] = {{1, 1, 1},   {1, 1, 3},   {3, 5, 1},    {5, 3, 2},    {8, 8, 1},   {8, 8, 4},
                           {4, 4, 3},   {13, 11, 4}, {16, 8, 5},   {33, 17, 6},  {64, 64, 7}, {100, 37, 3},
                           {256, 4, 9}, {2, 130, 8}, {129, 67, 1}, {40, 24, 1}};

constexpr uint32_t kColourFormats[] = {GX_TF_I4,     GX_TF_I8,     GX_TF_IA4,   GX_TF_IA8,
                                       GX_TF_RGB565, GX_TF_RGB5A3, GX_TF_RGBA8, GX_TF_CMPR};
constexpr uint32_t kIndexFormats[] = {GX_TF_C4, GX_TF_C8, GX_TF_C14X2};

std::string name(const kernels::Set& set, uint32_t format, const Size& s) {
  return std::string(set.name) + " format " + std::to_string(format) + " " + std::to_string(s.w) + "x" +
         std::to_string(s.h) + " mips " + std::to_string(s.mips);
}

// Runs `body` once with every kernel set the processor has, then restores the default.
template <typename Body>
void for_each_set(Body body) {
  std::vector<const kernels::Set*> sets = {&kernels::portable()};
  if (kernels::avx2() != nullptr) sets.push_back(kernels::avx2());
  const kernels::Set& before = kernels::active();
  for (const kernels::Set* set : sets) {
    kernels::select(*set);
    body(*set);
  }
  kernels::select(before);
}

std::string text(const Rgba& c) {
  return "(" + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
         std::to_string(c[3]) + ")";
}
std::string text(uint16_t index) { return std::to_string(index); }

// Every texel of a decoded chain against want(place), which gives a Texel (Rgba or a 16-bit index); the first
// mismatch is reported with its level and position.
template <typename Texel, typename Want>
void expect_texels(const std::string& what, const ConvertResult& r, uint32_t format, const Size& s,
                   const std::vector<uint8_t>& src, Want want) {
  ASSERT_EQ(r.format, sizeof(Texel) == 4 ? WGPUTextureFormat_RGBA8Unorm : WGPUTextureFormat_R16Sint) << what;
  ASSERT_EQ(r.data.size(), texel_count(s.w, s.h, s.mips) * sizeof(Texel)) << what;
  bool same = true;
  walk_chain(format, s.w, s.h, s.mips, src.data(), [&](uint32_t level, uint32_t x, uint32_t y, uint64_t i,
                                                         const Place& p) {
    Texel got;
    std::memcpy(&got, r.data.data() + sizeof(Texel) * i, sizeof(Texel));
    const Texel expected = want(p);
    if (same && got != expected) {
      same = false;
      ADD_FAILURE() << what << ": level " << level << " texel " << x << "," << y << " is " << text(got) << ", want "
                    << text(expected);
    }
  });
}

TEST(DecodeReference, EveryFormatMatchesThePlainDecoder) {
  for_each_set([](const kernels::Set& set) {
    uint32_t seed = 1;
    for (const Size& s : kSizes) {
      for (uint32_t format : kColourFormats) {
        const auto src = random_bytes(gx_texture_buffer_size(format, s.w, s.h, s.mips), seed++);
        expect_texels<Rgba>(name(set, format, s), convert_texture(format, s.w, s.h, s.mips, src), format, s, src,
                            [&](const Place& p) { return colour_of(format, p); });
      }
      for (uint32_t format : kIndexFormats) {
        const auto src = random_bytes(gx_texture_buffer_size(format, s.w, s.h, s.mips), seed++);
        expect_texels<uint16_t>(name(set, format, s), convert_texture(format, s.w, s.h, s.mips, src), format, s, src,
                                [&](const Place& p) { return static_cast<uint16_t>(index_of(format, p)); });
      }
    }
  });
}

TEST(DecodeReference, PalettesAppliedOnTheCpuMatchThePlainDecoder) {
  // Entry counts: one, part of the range, the whole range, more than any index reaches.
  constexpr uint32_t kEntries[] = {1, 7, 16, 200, 256, 5000, 16384, 65535};
  constexpr uint32_t kTlutFormats[] = {GX_TL_IA8, GX_TL_RGB565, GX_TL_RGB5A3};
  constexpr Size kPaletteSizes[] = {{1, 1, 1}, {13, 11, 4}, {64, 64, 7}, {100, 37, 3}};
  for_each_set([&](const kernels::Set& set) {
    uint32_t seed = 200;
    for (uint32_t format : kIndexFormats) {
      for (const Size& s : kPaletteSizes) {
        const auto src = random_bytes(gx_texture_buffer_size(format, s.w, s.h, s.mips), seed++);
        for (uint32_t tlut : kTlutFormats) {
          for (uint32_t entries : kEntries) {
            const auto palette = random_bytes(entries * 2, seed++);
            const ConvertResult r = convert_texture_with_tlut(format, s.w, s.h, s.mips, src, tlut,
                                                              static_cast<uint16_t>(entries), palette);
            const std::string what = name(set, format, s) + " tlut " + std::to_string(tlut) + " entries " +
                                     std::to_string(entries);
            expect_texels<Rgba>(what, r, format, s, src, [&](const Place& p) {
              const uint32_t index = index_of(format, p);
              if (index >= entries) return Rgba{0, 0, 0, 0};
              const uint32_t v = be16(palette.data() + 2 * index);
              return tlut == GX_TL_IA8 ? ia8(v) : tlut == GX_TL_RGB565 ? rgb565(v) : rgb5a3(v);
            });
          }
        }
        // An empty palette gives the empty result.
        EXPECT_EQ(convert_texture_with_tlut(format, s.w, s.h, s.mips, src, GX_TL_RGB565, 0, {}).format,
                  WGPUTextureFormat_Undefined);
      }
    }
  });
}

// [SECTION] Mip analysis

// box_reduce and mip_error written out from their definitions.
std::vector<uint8_t> plain_reduce(const std::vector<uint8_t>& src, uint32_t sw, uint32_t sh, uint32_t dw,
                                  uint32_t dh) {
  std::vector<uint8_t> out(uint64_t{dw} * dh * 4);
  for (uint32_t y = 0; y < dh; y++) {
    for (uint32_t x = 0; x < dw; x++) {
      const uint32_t x0 = std::min(2 * x, sw - 1), x1 = std::min(x0 + 1, sw - 1);
      const uint32_t y0 = std::min(2 * y, sh - 1), y1 = std::min(y0 + 1, sh - 1);
      for (uint32_t c = 0; c < 4; c++) {
        const uint32_t sum = src[(y0 * sw + x0) * 4 + c] + src[(y0 * sw + x1) * 4 + c] + src[(y1 * sw + x0) * 4 + c] +
                             src[(y1 * sw + x1) * 4 + c];
        out[(y * dw + x) * 4 + c] = static_cast<uint8_t>((sum + 2) / 4);
      }
    }
  }
  return out;
}
float plain_error(const uint8_t* a, const uint8_t* b, uint64_t n) {
  double sum = 0;
  for (uint64_t i = 0; i < n; i++) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return static_cast<float>(std::sqrt(sum / double(n)) / 2.56);
}

TEST(DecodeReference, MipReductionsAndErrorsMatchThePlainOnes) {
  struct Reduce {
    uint32_t sw, sh, dw, dh;
  };
  // Halvings of even and odd sizes, single rows and columns, and a size that does not halve.
  const Reduce cases[] = {{1, 1, 1, 1},   {2, 2, 1, 1},   {5, 3, 2, 1},     {16, 16, 8, 8},
                          {17, 9, 8, 4},  {1, 9, 1, 4},   {9, 1, 4, 1},     {67, 35, 33, 17},
                          {256, 2, 128, 1}, {10, 10, 7, 6}, {1024, 3, 512, 1}};
  for_each_set([&](const kernels::Set& set) {
    uint32_t seed = 500;
    for (const Reduce& c : cases) {
      const auto src = random_bytes(uint64_t{c.sw} * c.sh * 4, seed++);
      std::vector<uint8_t> got(uint64_t{c.dw} * c.dh * 4);
      box_reduce(src.data(), c.sw, c.sh, got.data(), c.dw, c.dh);
      EXPECT_EQ(got, plain_reduce(src, c.sw, c.sh, c.dw, c.dh))
          << set.name << " " << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
      const auto other = random_bytes(got.size(), seed++);
      EXPECT_EQ(mip_error(got.data(), other.data(), c.dw, c.dh), plain_error(got.data(), other.data(), got.size()))
          << set.name << " " << c.dw << "x" << c.dh;
    }
    // Sums past the vector accumulator's flush interval (every byte pair 255 apart).
    std::vector<uint8_t> white(1 << 20, 255), black(1 << 20, 0);
    EXPECT_EQ(mip_error(white.data(), black.data(), 512, 512), plain_error(white.data(), black.data(), 1 << 20))
        << set.name;
  });
}

// The whole test of a decoded chain from its definition: references reduced from level 0, one after the
// other, and the mean of the levels' errors against 15.
bool plain_custom_mips(const uint8_t* chain, uint32_t width, uint32_t height, uint32_t mips) {
  if (mips < 2) return false;
  std::vector<uint8_t> reference(chain, chain + uint64_t{width} * height * 4);
  uint32_t w = width, h = height;
  const uint8_t* level = chain + reference.size();
  float error = 0;
  for (uint32_t k = 1; k < mips; k++) {
    const uint32_t nw = std::max(1u, width >> k), nh = std::max(1u, height >> k);
    reference = plain_reduce(reference, w, h, nw, nh);
    w = nw, h = nh;
    error += plain_error(level, reference.data(), reference.size());
    level += reference.size();
  }
  return error / static_cast<float>(mips - 1) > 15.0f;
}

// A chain whose smaller levels are box reductions of level 0 plus noise of up to +-noise per channel, as
// RGBA8 texels level after level.
std::vector<uint8_t> noisy_chain(uint32_t width, uint32_t height, uint32_t mips, int noise, uint32_t seed) {
  std::vector<uint8_t> level = random_bytes(uint64_t{width} * height * 4, seed);
  std::vector<uint8_t> chain = level;
  const std::vector<uint8_t> jitter = random_bytes(chain.size(), seed + 1);
  uint32_t w = width, h = height;
  for (uint32_t k = 1; k < mips; k++) {
    const uint32_t nw = std::max(1u, width >> k), nh = std::max(1u, height >> k);
    level = plain_reduce(level, w, h, nw, nh);
    w = nw, h = nh;
    for (size_t i = 0; i < level.size(); i++) {
      const int v = level[i] + (jitter[i] % (2 * noise + 1)) - noise;
      chain.push_back(static_cast<uint8_t>(std::clamp(v, 0, 255)));
    }
  }
  return chain;
}

// RGBA8 texels of a chain in the GX RGBA8 layout (alpha and red pairs, then green and blue pairs per tile).
std::vector<uint8_t> encode_rgba8(const std::vector<uint8_t>& chain, uint32_t width, uint32_t height, uint32_t mips) {
  std::vector<uint8_t> gx(gx_texture_buffer_size(GX_TF_RGBA8, width, height, mips));
  walk_chain(GX_TF_RGBA8, width, height, mips, gx.data(), [&](uint32_t, uint32_t, uint32_t, uint64_t i, const Place& p) {
    uint8_t* t = gx.data() + (p.tile - gx.data());
    t[2 * p.k] = chain[4 * i + 3], t[2 * p.k + 1] = chain[4 * i];
    t[32 + 2 * p.k] = chain[4 * i + 1], t[33 + 2 * p.k] = chain[4 * i + 2];
  });
  return gx;
}

// The smallest noise that makes the plain test call the chain custom: the answer there and just below it
// turns on a fraction of a percent of error, so a reference or a sum that is off shows.
int threshold_noise(const Size& s, uint32_t seed) {
  for (int noise = 1; noise < 128; noise++) {
    const std::vector<uint8_t> chain = noisy_chain(s.w, s.h, s.mips, noise, seed);
    if (plain_custom_mips(chain.data(), s.w, s.h, s.mips)) return noise;
  }
  ADD_FAILURE() << s.w << "x" << s.h << " never turns custom";
  return 1;
}

TEST(DecodeReference, CustomMipAnswerMatchesThePlainTest) {
  constexpr Size kChains[] = {{64, 64, 7}, {33, 17, 6}, {200, 3, 5}, {1, 1, 3}, {2, 130, 8}, {256, 128, 9}};
  // An IA8 palette that maps index i to (i, i, i, i).
  std::vector<uint8_t> palette(512);
  for (uint32_t i = 0; i < 256; i++) palette[2 * i] = palette[2 * i + 1] = static_cast<uint8_t>(i);
  for_each_set([&](const kernels::Set& set) {
    uint32_t seed = 900;
    for (const Size& s : kChains) {
      const int edge = threshold_noise(s, seed);
      for (int noise : {edge - 1, edge}) {
        const std::vector<uint8_t> chain = noisy_chain(s.w, s.h, s.mips, noise, seed);
        const bool want = noise == edge;
        const std::string what = name(set, GX_TF_RGBA8, s) + " noise " + std::to_string(noise);
        EXPECT_EQ(analyze_mip_chain(s.w, s.h, s.mips, chain.data()), want) << what;
        const ConvertResult r = convert_texture(GX_TF_RGBA8, s.w, s.h, s.mips, encode_rgba8(chain, s.w, s.h, s.mips));
        ASSERT_EQ(r.data.size(), chain.size()) << what;
        EXPECT_EQ(std::memcmp(r.data.data(), chain.data(), chain.size()), 0) << what;
        EXPECT_EQ(custom_mip_levels(GX_TF_RGBA8, r), want) << what;

        // The red channel alone as C8 indices through the grey palette.
        std::vector<uint8_t> grey(chain.size());
        for (size_t i = 0; i < chain.size(); i += 4) grey[i] = grey[i + 1] = grey[i + 2] = grey[i + 3] = chain[i];
        std::vector<uint8_t> indices(gx_texture_buffer_size(GX_TF_C8, s.w, s.h, s.mips));
        walk_chain(GX_TF_C8, s.w, s.h, s.mips, indices.data(),
                   [&](uint32_t, uint32_t, uint32_t, uint64_t i, const Place& p) {
                     indices[p.tile - indices.data() + p.k] = chain[4 * i];
                   });
        const ConvertResult c8 = convert_texture_with_tlut(GX_TF_C8, s.w, s.h, s.mips, indices, GX_TL_IA8, 256, palette);
        EXPECT_EQ(custom_mip_levels(GX_TF_C8, c8), plain_custom_mips(grey.data(), s.w, s.h, s.mips)) << what << " as C8";
      }
      seed += 2;
    }
  });
}

} // namespace
