// DDS reading: header rules, level selection, truncated and crafted files, and the written RGBA8 form.
#include "easel/textures/dds.h"
#include "easel/textures/texture_format.h"
#include "textures/dds_fixture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

using namespace easel::gfx;
using textest::DdsSpec;
using textest::make_dds;

namespace {


// Each row changes a default 4x4 DXT1 spec in one respect or a few related ones, and make_dds
// turns it into bytes for the parser. No row sets data_bytes, so every file is a header alone: an
// accepted row also shows that parsing asks for no texels.
TEST(Dds, HeaderRules) {
  struct Case {
    const char* name;
    DdsSpec spec;
    bool accepted;
    // Refused rows leave out format and mips, because the loop moves on before comparing them.
    uint32_t format = 0;
    uint32_t mips = 1;
  };
  // Every call starts from a fresh DdsSpec, so one row's change can't leak into the next.
  auto spec = [](auto change) {
    DdsSpec s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"DXT1", spec([](DdsSpec&) {}), true, WGPUTextureFormat_BC1RGBAUnorm},
      {"DXT5", spec([](DdsSpec& s) { s.fourcc = "DXT5"; }), true, WGPUTextureFormat_BC3RGBAUnorm},
      {"ATI2", spec([](DdsSpec& s) { s.fourcc = "ATI2"; }), true, WGPUTextureFormat_BC5RGUnorm},
      {"unknown FourCC", spec([](DdsSpec& s) { s.fourcc = "DXT3"; }), false},
      {"RGBA masks", spec([](DdsSpec& s) { s.fourcc = nullptr; }), true, WGPUTextureFormat_RGBA8Unorm},
      {"BGRA masks", spec([](DdsSpec& s) {
         s.fourcc = nullptr;
         // Swapping the two masks puts blue in the lowest byte, which is the first in memory,
         // hence BGRA.
         s.red_mask = 0x00FF0000, s.blue_mask = 0x000000FF;
       }),
       true, WGPUTextureFormat_BGRA8Unorm},
      {"other masks", spec([](DdsSpec& s) { s.fourcc = nullptr, s.red_mask = 0xFF; s.blue_mask = 0xFF; }), false},
      {"DX10 BC7", spec([](DdsSpec& s) { s.fourcc = "DX10", s.dxgi = 98; }), true, WGPUTextureFormat_BC7RGBAUnorm},
      {"DX10 ASTC 6x6 sRGB", spec([](DdsSpec& s) { s.fourcc = "DX10", s.dxgi = 151; }), true,
       WGPUTextureFormat_ASTC6x6UnormSrgb},
      {"DX10 ASTC 12x12", spec([](DdsSpec& s) { s.fourcc = "DX10", s.dxgi = 186; }), true,
       WGPUTextureFormat_ASTC12x12Unorm},
      {"DX10 unknown DXGI", spec([](DdsSpec& s) { s.fourcc = "DX10", s.dxgi = 136; }), false},
      {"DX10 array of 2", spec([](DdsSpec& s) { s.fourcc = "DX10", s.array_size = 2; }), false},
      {"DX10 not 2D", spec([](DdsSpec& s) { s.fourcc = "DX10", s.dimension = 4; }), false},
      {"cube map", spec([](DdsSpec& s) { s.caps2 = 0x200; }), false},
      {"volume", spec([](DdsSpec& s) { s.caps2 = 0x200000; }), false},
      {"zero width", spec([](DdsSpec& s) { s.width = 0; }), false},
      {"wider than the device allows", spec([](DdsSpec& s) { s.width = max_texture_dimension() + 1; }), false},
      {"mips 5 without complex caps", spec([](DdsSpec& s) { s.width = s.height = 16, s.mips = 5, s.caps_complex = false; }),
       false},
      {"mips 5 without the count flag", spec([](DdsSpec& s) { s.width = s.height = 16, s.mips = 5, s.mip_flag = false; }),
       false},
      {"mips 5", spec([](DdsSpec& s) { s.width = s.height = 16, s.mips = 5; }), true, WGPUTextureFormat_BC1RGBAUnorm, 5},
      {"256x64, 10 levels (the chain has 9)", spec([](DdsSpec& s) { s.width = 256, s.height = 64, s.mips = 10; }), false},
      {"256x64, 9 levels", spec([](DdsSpec& s) { s.width = 256, s.height = 64, s.mips = 9; }), true,
       WGPUTextureFormat_BC1RGBAUnorm, 9},
      {"mip count 1 needs no flags", spec([](DdsSpec& s) { s.mip_flag = s.caps_complex = s.caps_mipmap = false; }), true,
       WGPUTextureFormat_BC1RGBAUnorm},
  };
  for (const Case& c : cases) {
    const auto bytes = make_dds(c.spec);
    const auto h = parse_dds_header(bytes);
    // A wrong verdict ends the whole test here, so later rows don't run; the EXPECT checks below
    // let the loop go on.
    ASSERT_EQ(h.has_value(), c.accepted) << c.name;
    if (!h) continue;
    EXPECT_EQ(h->format, c.format) << c.name;
    EXPECT_EQ(h->mips, c.mips) << c.name;
    // The expected offset hangs on the row's name: a row with the DX10 FourCC must have a name
    // starting with "DX10", as its texels begin 20 bytes later (128 + 20 = 148).
    EXPECT_EQ(h->data_offset, std::string(c.name).starts_with("DX10") ? 148u : 128u) << c.name;
  }
  // Short inputs: under 128 bytes, and a DX10 header without its extension.
  auto dx10 = make_dds(spec([](DdsSpec& s) { s.fourcc = "DX10"; }));
  // Both lengths are one byte short of a limit: 147 of the 148 with the extension, 127 of the 128
  // without it.
  EXPECT_FALSE(parse_dds_header(std::span(dx10).first(147)));
  EXPECT_FALSE(parse_dds_header(std::span(dx10).first(127)));
}

TEST(Dds, WholeFileAndTruncation) {
  DdsSpec s;
  s.width = s.height = 8;
  s.mips = 4;
  s.data_bytes = 32 + 8 + 8 + 8; // BC1: 2x2 blocks, then one block per level
  const auto bytes = make_dds(s);
  const auto r = load_dds(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mips, 4u);
  ASSERT_EQ(r->data.size(), 56u);
  // make_dds fills texels with i * 7, so neighbouring bytes differ and a copy that starts one byte
  // off fails here.
  EXPECT_EQ(0, std::memcmp(r->data.data(), bytes.data() + 128, 56));
  EXPECT_FALSE(load_dds(std::span(bytes).first(bytes.size() - 1))) << "one byte short of the last level";
}

// Asks for the level of a given size and checks three routes to it against each other: the range
// computed from the header, the copy taken from memory and the copy read from a file.
TEST(Dds, LevelSelection) {
  DdsSpec s;
  s.width = s.height = 256;
  s.mips = 9;
  s.data_bytes = texture_buffer_size(WGPUTextureFormat_BC1RGBAUnorm, 256, 256, 9);
  const auto bytes = make_dds(s);
  const auto range = locate_dds_level(*parse_dds_header(bytes), 64);
  ASSERT_TRUE(range);
  // Two levels are skipped to reach 64x64: 256x256 is 64 * 64 blocks of 8 bytes, 32768, and
  // 128x128 is 32 * 32 blocks, 8192. Of the 9 levels, 7 remain.
  EXPECT_EQ(range->offset, 128u + 32768 + 8192);
  EXPECT_EQ(range->width, 64u);
  EXPECT_EQ(range->mips, 7u);
  EXPECT_FALSE(range->from_base_level);
  const auto level = load_dds_level(bytes, 64);
  ASSERT_TRUE(level);
  EXPECT_EQ(level->image.width, 64u);
  EXPECT_EQ(level->image.mips, 7u);
  EXPECT_EQ(level->image.data.size(), range->size);
  EXPECT_EQ(0, std::memcmp(level->image.data.data(), bytes.data() + range->offset, range->size));
  EXPECT_FALSE(load_dds_level(bytes, 0));

  // The single 32x32 level (8 * 8 blocks of 8 bytes, 512) is smaller than the 64 asked for, so
  // level 0 is returned and flagged as such.
  DdsSpec small;
  small.width = small.height = 32;
  small.data_bytes = 512;
  const auto base = load_dds_level(make_dds(small), 64);
  ASSERT_TRUE(base);
  EXPECT_TRUE(base->from_base_level);
  EXPECT_EQ(base->image.width, 32u);

  // From a file: the same range, and a file cut inside the range is refused.
  tktest::TempDir dir{"tex-dds"};
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the load below opens it.
  std::ofstream(dir / "full.dds", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto from_file = load_dds_level_file(dir / "full.dds", 64);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(0, std::memcmp(from_file->image.data.data(), bytes.data() + range->offset, range->size));
  // The range from 64x64 runs to the last level, so dropping the file's final byte is enough to
  // cut it.
  std::ofstream(dir / "cut.dds", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
  EXPECT_FALSE(load_dds_level_file(dir / "cut.dds", 64));
  EXPECT_FALSE(load_dds_level_file(dir / "missing.dds", 64));
  EXPECT_TRUE(load_dds_file(dir / "full.dds"));
}

// Headers that would ask for more bytes than exist, or for sizes that overflow, are refused without reading
// or allocating.
TEST(Dds, CraftedSizesAreRefused) {
  DdsSpec huge;
  huge.fourcc = nullptr;
  huge.width = huge.height = max_texture_dimension();
  huge.mips = 14;
  // data_bytes is still 0, so the buffer holds 128 bytes whatever dimensions the header claims.
  const auto bytes = make_dds(huge); // the header alone
  EXPECT_FALSE(load_dds(bytes));
  EXPECT_FALSE(load_dds_level(bytes, 1));
  tktest::TempDir dir{"tex-dds"};
  std::ofstream(dir / "huge.dds", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_FALSE(load_dds_level_file(dir / "huge.dds", 1));

  DdsSpec wide;
  // Rounding this width up to 4-texel blocks in 32 bits would wrap: 0xFFFFFFFF + 3 becomes 2,
  // which looks like a tiny image.
  wide.width = 0xFFFFFFFF;
  EXPECT_FALSE(parse_dds_header(make_dds(wide)));
}

TEST(Dds, WrittenRgba8FileReadsBack) {
  // All 16 values differ, so swapped channels, pixels or rows would show in the comparison.
  const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const ByteBuffer file = make_rgba8_dds(2, 2, pixels);
  ASSERT_EQ(file.size(), 128u + 16);
  const auto r = load_dds({file.data(), file.size()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, WGPUTextureFormat_RGBA8Unorm);
  EXPECT_EQ(r->width, 2u);
  EXPECT_EQ(0, std::memcmp(r->data.data(), pixels.data(), 16));

  tktest::TempDir dir{"tex-dds"};
  ASSERT_TRUE(save_rgba8_dds(dir / "out.dds", 2, 2, pixels));
  const auto saved = load_dds_file(dir / "out.dds");
  ASSERT_TRUE(saved);
  EXPECT_EQ(0, std::memcmp(saved->data.data(), pixels.data(), 16));
  // A file where the folder should be: the write fails and says so.
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(save_rgba8_dds(dir / "plain" / "x.dds", 2, 2, pixels));
}

// Pins the size arithmetic that the level offsets and data sizes above rest on, including rounding
// to blocks, the 1x1 floor and overflow.
TEST(TextureFormat, SizesAndBlocks) {
  EXPECT_EQ(texture_buffer_size(WGPUTextureFormat_RGBA8Unorm, 4, 4, 3), 64u + 16 + 4);
  // 5x3 rounds up to 2x1 blocks of 8 bytes.
  EXPECT_EQ(texture_buffer_size(WGPUTextureFormat_BC1RGBAUnorm, 5, 3, 1), 16u);
  // Levels don't shrink below 1x1 and each still takes a whole block: 3 * 8 = 24.
  EXPECT_EQ(texture_buffer_size(WGPUTextureFormat_BC1RGBAUnorm, 1, 1, 3), 24u);
  // ASTC blocks take 16 bytes whatever their footprint: 20x16 is 2x2 blocks of 10x8, so 64.
  EXPECT_EQ(texture_buffer_size(WGPUTextureFormat_ASTC10x8Unorm, 20, 16, 1), 64u);
  EXPECT_EQ(texture_buffer_size(WGPUTextureFormat_RGBA8Unorm, 4, 4, 0), 0u);
  // The true size is near 2^66 bytes. The result saturates instead of wrapping to a small number
  // that a length check could accept.
  EXPECT_EQ(texture_buffer_size(WGPUTextureFormat_RGBA8Unorm, 0xFFFFFFFF, 0xFFFFFFFF, 2), UINT64_MAX);
  EXPECT_TRUE(is_block_aligned(WGPUTextureFormat_BC1RGBAUnorm, 8, 4));
  EXPECT_FALSE(is_block_aligned(WGPUTextureFormat_BC1RGBAUnorm, 6, 4));
  EXPECT_TRUE(is_block_aligned(WGPUTextureFormat_RGBA8Unorm, 3, 5));
  // Zero divides evenly by any block size, yet an empty dimension must not count as aligned.
  EXPECT_FALSE(is_block_aligned(WGPUTextureFormat_RGBA8Unorm, 0, 4));
  // The death test runs the call in a child process and matches its error output, so the abort
  // doesn't end this run.
  EXPECT_DEATH(format_info(WGPUTextureFormat_RG16Float), "unimplemented texture format RG16Float");
}

} // namespace
