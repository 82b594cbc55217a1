// GX texture decoding: texel values per format, edge tiles, mip chains, palettes, host formats and sizes.
#include "easel/textures/texture_convert.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

using namespace easel::gfx;

namespace {

using Rgba = std::array<uint8_t, 4>;

Rgba texel(const ConvertResult& r, uint64_t i) {
  Rgba t;
  std::memcpy(t.data(), r.data.data() + 4 * i, 4);
  return t;
}
uint16_t index_at(const ConvertResult& r, uint64_t i) {
  uint16_t v;
  std::memcpy(&v, r.data.data() + 2 * i, 2);
  return v;
}
ConvertResult decode(uint32_t format, uint32_t w, uint32_t h, uint32_t mips, const std::vector<uint8_t>& src) {
  return convert_texture(format, w, h, mips, src);
}
// A tile of 32 (or 64) bytes starting with `head`, zero elsewhere.
std::vector<uint8_t> tile(std::initializer_list<uint8_t> head, size_t size = 32) {
  std::vector<uint8_t> t(size, 0);
  std::copy(head.begin(), head.end(), t.begin());
  return t;
}

TEST(Convert, FirstTexelOfEveryFormat) {
  struct Case {
    const char* name;
    uint32_t format;
    std::vector<uint8_t> source;
    Rgba expected;
  };
  const Case cases[] = {
      {"I4 high nibble is the left texel", GX_TF_I4, tile({0xA5}), {170, 170, 170, 170}},
      {"I8", GX_TF_I8, tile({0x7B}), {0x7B, 0x7B, 0x7B, 0x7B}},
      {"IA4: alpha high, intensity low", GX_TF_IA4, tile({0x3C}), {204, 204, 204, 51}},
      {"IA8: alpha first", GX_TF_IA8, tile({0x40, 0x80}), {128, 128, 128, 64}},
      {"RGB565 red", GX_TF_RGB565, tile({0xF8, 0x00}), {255, 0, 0, 255}},
      {"RGB565 green", GX_TF_RGB565, tile({0x07, 0xE0}), {0, 255, 0, 255}},
      {"RGB5A3 0x3000", GX_TF_RGB5A3, tile({0x30, 0x00}), {0, 0, 0, 109}},
      {"RGB5A3 0x4FFF", GX_TF_RGB5A3, tile({0x4F, 0xFF}), {255, 255, 255, 146}},
      {"RGB5A3 0x8000", GX_TF_RGB5A3, tile({0x80, 0x00}), {0, 0, 0, 255}},
      {"RGB5A3 0x0000", GX_TF_RGB5A3, tile({0x00, 0x00}), {0, 0, 0, 0}},
      {"RGB5A3 0xFC1F", GX_TF_RGB5A3, tile({0xFC, 0x1F}), {255, 0, 255, 255}},
      {"RGBA8 halves", GX_TF_RGBA8, [] {
         auto t = tile({0x11, 0x22}, 64);
         t[32] = 0x33, t[33] = 0x44;
         return t;
       }(), {0x22, 0x33, 0x44, 0x11}},
      // Copy formats read as the texture format of the same layout.
      {"Z8 as I8", GX_TF_Z8, tile({0x90}), {0x90, 0x90, 0x90, 0x90}},
      {"copy R8 as I8", GX_CTF_R8, tile({0x90}), {0x90, 0x90, 0x90, 0x90}},
      {"copy RA4 as IA4", GX_CTF_RA4, tile({0x3C}), {204, 204, 204, 51}},
      {"copy RG8 as IA8", GX_CTF_RG8, tile({0x40, 0x80}), {128, 128, 128, 64}},
      {"copy Z4 as I4", GX_CTF_Z4, tile({0xA5}), {170, 170, 170, 170}},
  };
  for (const Case& c : cases) {
    const ConvertResult r = decode(c.format, 1, 1, 1, c.source);
    EXPECT_EQ(r.format, WGPUTextureFormat_RGBA8Unorm) << c.name;
    ASSERT_EQ(r.data.size(), 4u) << c.name;
    EXPECT_EQ(texel(r, 0), c.expected) << c.name;
  }
}

TEST(Convert, IndexFormatsGiveSixteenBitIndices) {
  const ConvertResult c4 = decode(GX_TF_C4, 2, 1, 1, tile({0x9E}));
  EXPECT_EQ(c4.format, WGPUTextureFormat_R16Sint);
  EXPECT_EQ(index_at(c4, 0), 9);
  EXPECT_EQ(index_at(c4, 1), 14);
  const ConvertResult c8 = decode(GX_TF_C8, 1, 1, 1, tile({0xC8}));
  EXPECT_EQ(index_at(c8, 0), 0xC8);
  const ConvertResult c14 = decode(GX_TF_C14X2, 1, 1, 1, tile({0xC0, 0x05}));
  EXPECT_EQ(index_at(c14, 0), 5) << "the top two bits are not part of the index";
  EXPECT_FALSE(custom_mip_levels(GX_TF_C14X2, c14));
}

// Texel (x, y) of a tile whose texel n has value n, for each tile shape.
TEST(Convert, EdgeTilesReadWholeTilesAndWriteTheTexelsInside) {
  // 5x3 I4: one 8x8 tile of 32 bytes; texel (x, y) is nibble y * 8 + x.
  std::vector<uint8_t> i4(32);
  for (int n = 0; n < 64; n++) i4[n / 2] |= (n & 15) << (n % 2 ? 0 : 4);
  const ConvertResult r = decode(GX_TF_I4, 5, 3, 1, i4);
  ASSERT_EQ(r.data.size(), 5u * 3 * 4);
  for (uint32_t y = 0; y < 3; y++)
    for (uint32_t x = 0; x < 5; x++) EXPECT_EQ(texel(r, y * 5 + x)[0], ((y * 8 + x) & 15) * 17) << x << "," << y;

  // 10x6 IA8: 3x2 tiles of 4x4; texel (x, y) is in tile (x / 4, y / 4) at (x % 4, y % 4).
  std::vector<uint8_t> ia8(gx_texture_buffer_size(GX_TF_IA8, 10, 6, 1));
  ASSERT_EQ(ia8.size(), 3u * 2 * 32);
  for (size_t t = 0; t < 6; t++)
    for (size_t k = 0; k < 16; k++) ia8[t * 32 + 2 * k + 1] = static_cast<uint8_t>(t * 16 + k);
  const ConvertResult r2 = decode(GX_TF_IA8, 10, 6, 1, ia8);
  for (uint32_t y = 0; y < 6; y++)
    for (uint32_t x = 0; x < 10; x++)
      EXPECT_EQ(texel(r2, y * 10 + x)[0], ((y / 4) * 3 + x / 4) * 16 + (y % 4) * 4 + x % 4) << x << "," << y;
}

TEST(Convert, MipLevelsFollowEachOtherWholeTiles) {
  // A 1x1 RGBA8 chain of 3 levels reads 3 x 64 bytes and writes 3 texels.
  std::vector<uint8_t> src(192, 0);
  for (int level = 0; level < 3; level++) src[level * 64 + 1] = static_cast<uint8_t>(10 * (level + 1));
  ASSERT_EQ(gx_texture_buffer_size(GX_TF_RGBA8, 1, 1, 3), 192u);
  const ConvertResult r = decode(GX_TF_RGBA8, 1, 1, 3, src);
  ASSERT_EQ(r.data.size(), 12u);
  EXPECT_EQ(texel(r, 0)[0], 10);
  EXPECT_EQ(texel(r, 1)[0], 20);
  EXPECT_EQ(texel(r, 2)[0], 30);
  EXPECT_EQ(texel_count(16, 4, 5), 16u * 4 + 8 * 2 + 4 + 2 + 1);
}

TEST(Convert, CmprPalettes) {
  struct Case {
    const char* name;
    uint16_t c0, c1;
    Rgba p2, p3;
  };
  const Case cases[] = {
      {"four colours", 0xFFFF, 0x0000, {159, 159, 159, 255}, {95, 95, 95, 255}},
      {"three colours: average, then transparent average", 0x001F, 0xF800, {127, 0, 127, 255}, {127, 0, 127, 0}},
      {"equal colours use three-colour mode", 0x07E0, 0x07E0, {0, 255, 0, 255}, {0, 255, 0, 0}},
  };
  for (const Case& c : cases) {
    // Sub-block 0, first row: indices 0, 1, 2, 3 from the left.
    const auto src = tile({uint8_t(c.c0 >> 8), uint8_t(c.c0), uint8_t(c.c1 >> 8), uint8_t(c.c1), 0x1B});
    const ConvertResult r = decode(GX_TF_CMPR, 4, 1, 1, src);
    EXPECT_EQ(texel(r, 2), c.p2) << c.name;
    EXPECT_EQ(texel(r, 3), c.p3) << c.name;
  }
  // Sub-blocks run top-left, top-right, bottom-left, bottom-right; texel (5, 4) is the last one's (1, 0).
  std::vector<uint8_t> src(32, 0);
  src[24] = 0xF8, src[25] = 0x00;              // bottom-right c0 = red
  src[28] = 0x00;                              // its first row: all index 0
  src[0] = 0x00, src[1] = 0x1F, src[4] = 0x00; // top-left c0 = blue
  const ConvertResult r = decode(GX_TF_CMPR, 8, 8, 1, src);
  EXPECT_EQ(texel(r, 4 * 8 + 5), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(texel(r, 0), (Rgba{0, 0, 255, 255}));
}

TEST(Convert, GxBufferSizes) {
  struct Case {
    uint32_t format, w, h, mips;
    uint64_t bytes;
  };
  const Case cases[] = {
      {GX_TF_CMPR, 640, 480, 1, 153600}, {GX_TF_CMPR, 0, 480, 1, 0},     {GX_TF_I4, 5, 3, 1, 32},
      {GX_TF_I8, 9, 5, 1, 2 * 2 * 32},   {GX_TF_RGBA8, 4, 4, 2, 64 + 64}, {GX_TF_C14X2, 8, 8, 1, 4 * 32},
      {GX_TF_R8_PC, 3, 5, 1, 15},        {GX_TF_RG8_PC, 3, 5, 1, 30},    {GX_TF_RGBA8_PC, 3, 5, 2, 60 + 8},
      {GX_TF_BC1_PC, 6, 6, 1, 32},       {7, 4, 4, 1, 0},                {GX_TF_I8, 4, 4, 0, 0},
      {GX_CTF_RA8, 4, 4, 1, 32},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gx_texture_buffer_size(c.format, c.w, c.h, c.mips), c.bytes) << c.format << " " << c.w << "x" << c.h;
}

TEST(Convert, HostFormatsWithoutDeviceFeatures) {
  // Without a device neither "TextureCompressionBC" nor "TextureComponentSwizzle" is present.
  const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  const ConvertResult passthrough = decode(GX_TF_RGBA8_PC, 2, 1, 1, pixels);
  EXPECT_EQ(passthrough.format, WGPUTextureFormat_RGBA8Unorm);
  EXPECT_EQ(passthrough.data.size(), 0u) << "the caller uploads the source unchanged";

  const ConvertResult r8 = decode(GX_TF_R8_PC, 2, 1, 1, pixels);
  EXPECT_EQ(texel(r8, 1), (Rgba{2, 2, 2, 2}));
  const ConvertResult rg8 = decode(GX_TF_RG8_PC, 2, 1, 1, pixels);
  EXPECT_EQ(texel(rg8, 1), (Rgba{3, 3, 3, 4}));

  // BC1 of 6x6: 2x2 blocks of 8 bytes, little-endian; 36 texels written.
  std::vector<uint8_t> bc1(32, 0);
  for (int b = 0; b < 4; b++) {
    bc1[b * 8 + 0] = 0x00, bc1[b * 8 + 1] = 0xF8; // c0 = red
    bc1[b * 8 + 2] = 0x1F, bc1[b * 8 + 3] = 0x00; // c1 = blue: c0 > c1, four colours
  }
  bc1[24 + 4] = 0x03; // last block, texel (0, 0): index 3
  bc1[4] = 0xC0;      // first block, texel (3, 0): index 3 too
  const ConvertResult r = decode(GX_TF_BC1_PC, 6, 6, 1, bc1);
  ASSERT_EQ(r.data.size(), 36u * 4);
  EXPECT_EQ(texel(r, 0), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(texel(r, 3), (Rgba{95, 0, 159, 255}));
  EXPECT_EQ(texel(r, 4 * 6 + 4), (Rgba{95, 0, 159, 255}));
  // Three-colour mode: index 3 is transparent black (unlike CMPR).
  const std::vector<uint8_t> three = {0x1F, 0x00, 0x00, 0xF8, 0x03, 0, 0, 0};
  EXPECT_EQ(texel(decode(GX_TF_BC1_PC, 1, 1, 1, three), 0), (Rgba{0, 0, 0, 0}));
}

TEST(Convert, PalettesAndCpuApplication) {
  const std::vector<uint8_t> ia8 = {0x40, 0x80, 0xFF, 0x10};
  const ConvertResult pal = convert_tlut(GX_TF_IA8, 2, ia8.data());
  EXPECT_EQ(pal.width, 2u);
  EXPECT_EQ(pal.height, 1u);
  EXPECT_EQ(texel(pal, 0), (Rgba{0x80, 0x80, 0x80, 0x40}));
  EXPECT_EQ(texel(pal, 1), (Rgba{0x10, 0x10, 0x10, 0xFF}));
  const std::vector<uint8_t> rgb565 = {0xF8, 0x00};
  EXPECT_EQ(texel(convert_tlut(GX_TF_RGB565, 1, rgb565.data()), 0), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(tlut_texture_format(GX_TL_RGB5A3), GX_TF_RGB5A3);

  // C8 over a two-entry RGB5A3 palette: index 2 equals the entry count and reads transparent black.
  const std::vector<uint8_t> palette = {0xFC, 0x00, 0x80, 0x1F};
  const ConvertResult r = convert_texture_with_tlut(GX_TF_C8, 3, 1, 1, tile({1, 0, 2}), GX_TL_RGB5A3, 2, palette);
  EXPECT_EQ(r.format, WGPUTextureFormat_RGBA8Unorm);
  EXPECT_EQ(texel(r, 0), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(texel(r, 1), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(texel(r, 2), (Rgba{0, 0, 0, 0}));
  // A zero-sized texture yields nothing: the empty result.
  const ConvertResult none = convert_texture_with_tlut(GX_TF_C8, 0, 1, 1, {}, GX_TL_RGB5A3, 2, palette);
  EXPECT_EQ(none.format, WGPUTextureFormat_Undefined);
  EXPECT_EQ(none.data.size(), 0u);
}

// A uniform RGBA8 level.
void fill_level(std::vector<uint8_t>& chain, uint32_t w, uint32_t h, uint8_t v) {
  chain.insert(chain.end(), uint64_t{w} * h * 4, v);
}

TEST(Convert, MipAnalysis) {
  // A chain made by box_reduce itself is not custom.
  std::vector<uint8_t> chain(64 * 4);
  for (size_t i = 0; i < chain.size(); i++) chain[i] = static_cast<uint8_t>(i * 37);
  std::vector<uint8_t> l1(16 * 4), l2(4 * 4), l3(4);
  box_reduce(chain.data(), 8, 8, l1.data(), 4, 4);
  box_reduce(l1.data(), 4, 4, l2.data(), 2, 2);
  box_reduce(l2.data(), 2, 2, l3.data(), 1, 1);
  chain.insert(chain.end(), l1.begin(), l1.end());
  chain.insert(chain.end(), l2.begin(), l2.end());
  chain.insert(chain.end(), l3.begin(), l3.end());
  EXPECT_FALSE(analyze_mip_chain(8, 8, 4, chain.data()));
  EXPECT_FALSE(analyze_mip_chain(8, 8, 1, chain.data()));

  // Solid blue over solid red: about 70 % error.
  std::vector<uint8_t> rb;
  for (int i = 0; i < 4; i++) rb.insert(rb.end(), {0, 0, 255, 255});
  rb.insert(rb.end(), {255, 0, 0, 255});
  EXPECT_NEAR(mip_error(rb.data() + 16, rb.data(), 1, 1), 70.4, 0.1);
  EXPECT_TRUE(analyze_mip_chain(2, 2, 2, rb.data()));

  // A 1024 chain has 11 levels and every one counts: levels 1-9 are 14 % off, level 10 another 50 %,
  // so only the average over all ten compared levels passes 15.
  std::vector<uint8_t> big;
  fill_level(big, 1024, 1024, 128);
  for (uint32_t k = 1; k < 10; k++) fill_level(big, 1024 >> k, 1024 >> k, 128 + 36);
  fill_level(big, 1, 1, 255);
  EXPECT_TRUE(analyze_mip_chain(1024, 1024, 11, big.data()));
  big.back() = 128 + 36, big[big.size() - 2] = 128 + 36, big[big.size() - 3] = 128 + 36, big[big.size() - 4] = 128 + 36;
  EXPECT_FALSE(analyze_mip_chain(1024, 1024, 11, big.data()));
}

TEST(Convert, DecodedChainCarriesTheAnalysis) {
  // 2x2 RGBA8, 2 levels: level 0 blue, level 1 red.
  std::vector<uint8_t> src(128, 0);
  for (int k = 0; k < 16; k++) src[2 * k] = 255, src[33 + 2 * k] = 255; // alpha, blue
  src[64] = 255, src[65] = 255;                                         // level 1: alpha, red
  EXPECT_TRUE(custom_mip_levels(GX_TF_RGBA8, decode(GX_TF_RGBA8, 2, 2, 2, src)));
  EXPECT_FALSE(custom_mip_levels(GX_TF_RGBA8, decode(GX_TF_RGBA8, 2, 2, 1, src)));
}

TEST(ConvertDeath, UntranslatableInputIsFatal) {
  const std::vector<uint8_t> src(64);
  EXPECT_DEATH(decode(7, 1, 1, 1, src), "convert_texture: unknown texture format 7");
  EXPECT_DEATH(convert_tlut(6, 1, src.data()), "convert_tlut: unsupported tlut format 6");
  EXPECT_DEATH(tlut_texture_format(3), "tlut_texture_format: unsupported tlut format GXTlutFmt\\(3\\)");
  EXPECT_DEATH(decode(GX_TF_RGBA8, 4, 4, 2, src), "64 bytes given .* 128 needed");
}

TEST(Convert, TlutFormatText) {
  EXPECT_EQ(fmt::format("{}", GX_TL_RGB565), "GX_TL_RGB565");
  EXPECT_EQ(fmt::format("[{:>12}]", GX_TL_IA8), "[   GX_TL_IA8]");
  EXPECT_EQ(fmt::format("{:<13}|", static_cast<GXTlutFmt>(9)), "GXTlutFmt(9) |");
}

} // namespace
