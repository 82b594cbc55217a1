// Texture and palette hashes against an independent computation (python3-xxhash, the rules written again
// in Python) over random textures of every GX format, and the texture cache's own keys against both.
#include "easel/gx/host_ranges.h"
#include "easel/replacement/texture_hashes.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_cache.h"
#include "run_program.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <sstream>

using namespace easel::texture;

namespace {

struct RandomTexture {
  uint32_t format = 0, width = 0, height = 0;
  std::vector<uint8_t> texels;
  std::vector<uint8_t> palette; // empty: none
};

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out.empty() ? "-" : out;
}

easel::gx::TexMapSlot object_of(const RandomTexture& t) {
  easel::gx::TexMapSlot o = easel::gx::default_tex_map_slot();
  o.data = reinterpret_cast<uint64_t>(t.texels.data());
  o.width = t.width;
  o.height = t.height;
  o.format = t.format;
  return o;
}

bool is_color_indexed_format(uint32_t f) { return f == GX_TF_C4 || f == GX_TF_C8 || f == GX_TF_C14X2; }

// Random texels; paletted formats get indices in a random range and a palette that holds it or not.
RandomTexture make_texture(std::mt19937& rng, uint32_t format) {
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  RandomTexture t;
  t.format = format;
  const bool host = format >= 65;
  t.width = pick(1, host ? 40 : 70);
  t.height = pick(1, host ? 40 : 70);
  t.texels.resize((size_t{t.width} + 8) * (t.height + 8) * 8);
  for (uint8_t& b : t.texels) b = static_cast<uint8_t>(pick(0, 255));
  if (!is_color_indexed_format(format)) return t;
  const uint32_t max_index = format == GX_TF_C4 ? 15 : format == GX_TF_C8 ? 255 : 16383;
  const uint32_t lo = pick(0, max_index), hi = pick(lo, std::min(max_index, lo + pick(0, 300)));
  for (size_t i = 0; i < t.texels.size(); i++) {
    const uint32_t v = pick(lo, hi);
    if (format == GX_TF_C4) {
      t.texels[i] = static_cast<uint8_t>(pick(lo, hi) << 4 | v);
    } else if (format == GX_TF_C8) {
      t.texels[i] = static_cast<uint8_t>(v);
    } else if (i % 2 == 0 && i + 1 < t.texels.size()) {
      t.texels[i] = static_cast<uint8_t>(pick(0, 3) << 6 | v >> 8); // the top two bits do not count
      t.texels[i + 1] = static_cast<uint8_t>(v);
    }
  }
  // Half the palettes hold the range, half may be too short.
  const uint32_t entries = pick(0, 1) ? hi + 1 + pick(0, 20) : pick(1, hi + 1);
  t.palette.resize(size_t{entries} * 2);
  for (uint8_t& b : t.palette) b = static_cast<uint8_t>(pick(0, 255));
  return t;
}

TEST(ReplacementHashes, EqualAnIndependentOracleForEveryFormat) {
  const uint32_t formats[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 14, 65, 67, 70, 78, 17, 19, 22, 32, 40, 60};
  std::mt19937 rng(20240517);
  std::vector<RandomTexture> textures;
  for (uint32_t f : formats)
    for (int i = 0; i < (is_color_indexed_format(f) ? 24 : 6); i++) textures.push_back(make_texture(rng, f));

  tktest::TempDir tmp("tk-hashes");
  const auto input = tmp / "cases.txt";
  {
    std::ofstream out(input);
    for (const RandomTexture& t : textures)
      out << t.format << " " << t.width << " " << t.height << " " << hex(t.texels) << " " << hex(t.palette) << "\n";
  }
  const tktest::ProgramResult r = tktest::runProgram({TK_PYTHON3, TK_HASH_ORACLE, input.string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::istringstream lines(r.output);
  size_t tlut_hashes = 0, no_tlut = 0;
  for (const RandomTexture& t : textures) {
    uint32_t size = 0;
    std::string tex, tlut;
    ASSERT_TRUE(lines >> size >> tex >> tlut) << r.output;
    const easel::gx::TexMapSlot o = object_of(t);
    const std::string what = fmt::format("format {} {}x{}", t.format, t.width, t.height);
    EXPECT_EQ(level0_byte_size(o), size) << what;
    const ReplacementKey k = texture_hash(o);
    EXPECT_EQ(fmt::format("{:016x}", k.texture_hash), tex) << what;
    EXPECT_EQ(k.has_tlut, is_color_indexed_format(t.format) ? 1 : 0) << what;
    const std::optional<uint64_t> h = tlut_hash(o, t.palette.data(), t.palette.size());
    EXPECT_EQ(h ? fmt::format("{:016x}", *h) : std::string("none"), tlut) << what << " palette " << t.palette.size();
    (h ? tlut_hashes : no_tlut) += is_color_indexed_format(t.format) ? 1 : 0;
  }
  EXPECT_GT(tlut_hashes, 10u);
  EXPECT_GT(no_tlut, 10u) << "palettes too short for the indices were tried";
}

// The texture cache computes the same values itself, remembered per content: both must agree bit for bit.
TEST(ReplacementHashes, TextureCacheKeysAgree) {
  std::mt19937 rng(77);
  for (uint32_t f : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u, 10u, 14u}) {
    for (int i = 0; i < 8; i++) {
      const RandomTexture t = make_texture(rng, f);
      easel::gx::register_host_range(t.texels.data(), t.texels.size());
      easel::gfx::TlutSlot slot{};
      if (!t.palette.empty()) {
        easel::gx::register_host_range(t.palette.data(), t.palette.size());
        slot.data = reinterpret_cast<uint64_t>(t.palette.data());
        slot.entryCount = static_cast<uint16_t>(t.palette.size() / 2);
      }
      const easel::gx::TexMapSlot o = object_of(t);
      easel::gfx::TextureCacheKey key;
      ASSERT_TRUE(easel::gfx::compute_texture_key(o, t.palette.empty() ? nullptr : &slot, true, key));
      EXPECT_EQ(key.replacement.texture_hash, texture_hash(o).texture_hash) << f;
      EXPECT_EQ(key.replacement.tlut_hash, tlut_hash(o, t.palette.data(), t.palette.size()).value_or(0)) << f;
      easel::gx::unregister_host_range(t.texels.data());
      if (!t.palette.empty()) easel::gx::unregister_host_range(t.palette.data());
    }
  }
}

// Each C4 byte holds two indices: the palette range is that of both nibbles, where the two nibbles of
// the texture range over different values. The replacement engine and the texture cache scan alike.
TEST(ReplacementHashes, BothNibblesOfAC4ByteWidenThePaletteRange) {
  struct Case {
    const char* name;
    uint32_t high_lo, high_hi, low_lo, low_hi; // the ranges of the high and the low nibbles
    uint32_t first, last;                     // the palette entries hashed
  };
  const Case cases[] = {
      {"low nibbles reach further down and up", 5, 5, 2, 9, 2, 9},
      {"high nibbles reach further down and up", 1, 12, 7, 7, 1, 12},
      {"low nibbles only lower", 6, 10, 3, 8, 3, 10},
      {"high nibbles only higher", 4, 15, 4, 6, 4, 15},
  };
  std::vector<uint8_t> palette(32);
  for (size_t i = 0; i < palette.size(); i++) palette[i] = static_cast<uint8_t>(i * 29 + 3);
  easel::gx::register_host_range(palette.data(), palette.size());
  for (const Case& c : cases) {
    RandomTexture t{GX_TF_C4, 8, 8, std::vector<uint8_t>(32), palette};
    for (size_t i = 0; i < t.texels.size(); i++) {
      const uint32_t high = c.high_lo + i % (c.high_hi - c.high_lo + 1);
      const uint32_t low = c.low_lo + (i * 7) % (c.low_hi - c.low_lo + 1);
      t.texels[i] = static_cast<uint8_t>(high << 4 | low);
    }
    const uint64_t want = XXH64(palette.data() + 2 * c.first, 2 * (c.last - c.first + 1), 0);
    const easel::gx::TexMapSlot o = object_of(t);
    EXPECT_EQ(tlut_hash(o, palette.data(), palette.size()), want) << c.name;
    easel::gx::register_host_range(t.texels.data(), t.texels.size());
    easel::gfx::TlutSlot slot{};
    slot.data = reinterpret_cast<uint64_t>(palette.data());
    slot.entryCount = 16;
    easel::gfx::TextureCacheKey key;
    ASSERT_TRUE(easel::gfx::compute_texture_key(o, &slot, true, key)) << c.name;
    EXPECT_EQ(key.replacement.tlut_hash, want) << c.name << " (texture cache)";
    easel::gx::unregister_host_range(t.texels.data());
  }
  easel::gx::unregister_host_range(palette.data());
}

// The cache remembers replacement hashes per content: the same bytes in another shape are another key.
TEST(ReplacementHashes, TextureCacheKeysOfEqualBytesInOtherShapes) {
  std::vector<uint8_t> bytes(384, 0x5A); // 16x8 RGB565 with 4 levels, and 8x8 RGBA8 with 3
  easel::gx::register_host_range(bytes.data(), bytes.size());
  const std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> shapes[] = {{16, 8, GX_TF_RGB565, 4},
                                                                       {8, 8, GX_TF_RGBA8, 3}};
  for (const auto& [w, h, format, levels] : shapes) {
    easel::gx::TexMapSlot o = easel::gx::default_tex_map_slot();
    o.data = reinterpret_cast<uint64_t>(bytes.data());
    o.width = w;
    o.height = h;
    o.format = format;
    o.flags = 1;
    o.mode1 = (levels - 1) * 16 << 8;
    easel::gfx::TextureCacheKey key;
    ASSERT_TRUE(easel::gfx::compute_texture_key(o, nullptr, true, key));
    const ReplacementKey expected = texture_hash(o);
    EXPECT_EQ(key.replacement.width, w);
    EXPECT_EQ(key.replacement.format, format);
    EXPECT_EQ(key.replacement.texture_hash, expected.texture_hash) << format;
  }
  easel::gx::unregister_host_range(bytes.data());
}

TEST(ReplacementHashes, EdgeCases) {
  // C8 8x4 with the values 3 to 7: entries 3 to 7, palette bytes 6 to 15.
  std::vector<uint8_t> c8(32);
  for (size_t i = 0; i < c8.size(); i++) c8[i] = static_cast<uint8_t>(3 + i % 5);
  std::vector<uint8_t> palette(512);
  for (size_t i = 0; i < palette.size(); i++) palette[i] = static_cast<uint8_t>(i * 13);
  RandomTexture t{GX_TF_C8, 8, 4, c8, palette};
  easel::gx::TexMapSlot o = object_of(t);
  EXPECT_EQ(tlut_hash(o, palette.data(), 512), XXH64(palette.data() + 6, 10, 0));
  EXPECT_EQ(tlut_hash(o, palette.data(), 14), std::nullopt) << "7 entries: 2 x (7 + 1) > 14";
  EXPECT_EQ(tlut_hash(o, palette.data(), 0), std::nullopt);
  // Mip levels never enter the hash; the texel pointer below 0x10000 gives none.
  o.flags = 1;
  o.mode1 = 3 * 16 << 8;
  EXPECT_EQ(texture_hash(o).texture_hash, XXH64(c8.data(), 32, 0));
  o.data = 0xFFFF;
  EXPECT_EQ(texture_hash(o).texture_hash, 0u);
  EXPECT_EQ(tlut_hash(o, palette.data(), 512), std::nullopt);
  // No image word, no explicit width: nothing to hash.
  easel::gx::TexMapSlot none = easel::gx::default_tex_map_slot();
  none.data = reinterpret_cast<uint64_t>(c8.data());
  none.image0 = 0xFFFFFFFF;
  none.width = 0;
  none.format = 0xFFFFFFFF;
  EXPECT_EQ(texture_hash(none).width, 0u);
  EXPECT_EQ(level0_byte_size(none), 0u);
  EXPECT_EQ(texture_hash(none).texture_hash, 0u);
  // Size and format from the image word.
  easel::gx::TexMapSlot word = none;
  word.image0 = (10 - 1) | (10 - 1) << 10 | GX_TF_C4 << 20;
  EXPECT_EQ(level0_byte_size(word), 128u) << "a 10 x 10 C4 texture is four whole 8 x 8 tiles";
  EXPECT_EQ(texture_hash(word).format, uint32_t{GX_TF_C4});
}

} // namespace
