// Textures drawn through the whole GX path on the software Vulkan driver: texture and palette objects loaded
// with the host GX API, sampled by a TEV stage in one frame of quads, and the presented frame read back
// against the texels the CPU decoders give.
#include "../gx_draw/draw_fixture.h"
#include "easel/gx/host_ranges.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_convert.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace easel::gx;
using namespace gxdraw;

namespace {

constexpr uint32_t kScale = 8; // pixels per texel

struct Case {
  const char* name;
  uint32_t format;
  uint32_t width, height;
  bool paletted; // C8 over a 256-entry RGB565 palette
};

using gxoracle::texture_format;
using gxoracle::textured_quad;

class GxTextures : public DrawTest {
protected:
  // The base SetUp may skip the test; memory_ then stays empty, which tells TearDown that no range
  // was registered.
  void SetUp() override {
    DrawTest::SetUp();
    if (IsSkipped()) return;
    memory_.assign(1 << 20, 0);
    register_host_range(memory_.data(), memory_.size());
  }
  void TearDown() override {
    if (!memory_.empty()) unregister_host_range(memory_.data());
    DrawTest::TearDown();
  }
  // Stands in for guest memory holding texels and palette. It must not be resized while
  // registered, since the range is known by its data pointer.
  std::vector<uint8_t> memory_;
};

// Works in three passes over the same cases: fill memory and decode it on the CPU, draw one quad
// per case in a single frame, then compare the middle of each texel's square with the decoded
// colour.
TEST_F(GxTextures, QuadsShowTheDecodedTexels) {
  const Case cases[] = {
      {"RGB565 16x8", GX_TF_RGB565, 16, 8, false},
      {"RGB5A3 8x8", GX_TF_RGB5A3, 8, 8, false},
      {"RGBA8 12x6 (partial tiles)", GX_TF_RGBA8, 12, 6, false},
      {"C8 16x8", GX_TF_C8, 16, 8, true},
  };
  // Half way into the 1 MiB block, far above the textures, which fill four 4 KiB steps from offset
  // 0.
  constexpr size_t kTlutOffset = 0x80000;
  uint8_t* tlut = &memory_[kTlutOffset];
  for (uint32_t i = 0; i < 256; i++) {
    // The odd multiplier makes all 256 entries distinct. Entry 1 is 0xB06B, stored high byte first
    // as B0 6B, the order GX palettes use.
    const uint16_t v = static_cast<uint16_t>(i * 0x9E37 + 0x1234);
    tlut[2 * i] = static_cast<uint8_t>(v >> 8);
    tlut[2 * i + 1] = static_cast<uint8_t>(v);
  }
  struct Placed {
    uint32_t x, y;
    std::vector<uint8_t> rgba; // expected texels
  };
  std::vector<Placed> placed;
  std::vector<GXTexObj> objects(std::size(cases));
  GXTlutObj tlut_obj{};
  size_t offset = 0;
  uint32_t x = 16;
  for (const Case& c : cases) {
    const uint64_t size = easel::gfx::gx_texture_buffer_size(c.format, c.width, c.height, 1);
    // The format is part of the pattern, so the textures start with different bytes.
    for (uint64_t i = 0; i < size; i++) memory_[offset + i] = static_cast<uint8_t>(i * 151 + c.format * 13 + 7);
    const std::span<const uint8_t> texels(&memory_[offset], size);
    easel::gfx::ConvertResult r =
        c.paletted ? easel::gfx::convert_texture_with_tlut(c.format, c.width, c.height, 1, texels, GX_TL_RGB565, 256,
                                                           std::span<const uint8_t>(tlut, 512))
                   : easel::gfx::convert_texture(c.format, c.width, c.height, 1, texels);
    // The comparison below reads four bytes per texel, so any other decoded format has to stop the
    // test here.
    ASSERT_EQ(r.format, static_cast<uint32_t>(WGPUTextureFormat_RGBA8Unorm)) << c.name;
    placed.push_back({x, 64, std::vector<uint8_t>(r.data.data(), r.data.data() + r.data.size())});
    // Quads stand in a row with 16 pixels between them: they start at x = 16, 160, 240 and 352,
    // and the last ends at 480.
    x += c.width * kScale + 16;
    // Rounds up to the next 4 KiB, so a 256-byte texture moves the offset by 0x1000. The drawing
    // loop must repeat this rounding to find the same texels.
    offset += (size + 0xFFF) & ~uint64_t{0xFFF};
  }

  const Frame f = frame([&] {
    setup_2d();
    texture_format();
    GXInitTlutObj(&tlut_obj, tlut, GX_TL_RGB565, 256);
    // The palette goes into TLUT 0, the one the C8 object names below, and is loaded before that
    // object is used.
    GXLoadTlut(&tlut_obj, 0);
    size_t data = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      if (c.paletted) {
        GXInitTexObjCI(&objects[i], &memory_[data], c.width, c.height, c.format, 0, 0, 0, 0);
      } else {
        GXInitTexObj(&objects[i], &memory_[data], c.width, c.height, c.format, 0, 0, 0);
      }
      GXInitTexObjLOD(&objects[i], 0, 0, 0, 0, 0, 0, 0, 0); // nearest
      // Every case reuses texture map 0, so its quad has to be drawn before the next object is
      // loaded.
      GXLoadTexObj(&objects[i], 0);
      const Placed& p = placed[i];
      textured_quad(p.x, p.y, p.x + c.width * kScale, p.y + c.height * kScale);
      data += (easel::gfx::gx_texture_buffer_size(c.format, c.width, c.height, 1) + 0xFFF) & ~uint64_t{0xFFF};
    }
  });
  ASSERT_FALSE(f.empty());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Placed& p = placed[i];
    int wrong = 0;
    for (uint32_t ty = 0; ty < c.height; ty++) {
      for (uint32_t tx = 0; tx < c.width; tx++) {
        const uint8_t* e = &p.rgba[(size_t{ty} * c.width + tx) * 4];
        // Samples the centre of the texel's 8x8 square, away from its edges: texel 3 of the first
        // quad is read at x = 16 + 24 + 4 = 44.
        const Rgb got = f.at(p.x + tx * kScale + kScale / 2, p.y + ty * kScale + kScale / 2);
        // Each channel may differ by 1; alpha is not compared.
        if (!near(got, {e[0], e[1], e[2]}, 1)) {
          // Only the first four mismatches of a case are printed, but all are counted for the
          // check after the loops.
          if (++wrong <= 4) {
            ADD_FAILURE() << c.name << " texel " << tx << "," << ty << ": got " << got.r << " " << got.g << " "
                          << got.b << ", want " << int{e[0]} << " " << int{e[1]} << " " << int{e[2]};
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0) << c.name;
  }
}

} // namespace
