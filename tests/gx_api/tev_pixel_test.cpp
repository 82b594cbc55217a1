// TEV and pixel-engine setters: their BP words and what the processor makes of them.
#include "api_test_util.h"
#include "easel/gx/gx_enums.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

using namespace easel::gx;
using gxapi::written_by;

namespace {

// Runs GXInit on a zeroed shadow and an empty FIFO, so the setters under test modify words that
// already hold the API defaults.
class Tev : public ::testing::Test {
protected:
  void SetUp() override {
    gxapi::zero_api_state();
    gxapi::fresh_fifo();
    GXInit(nullptr, 0);
  }
};

TEST_F(Tev, PresetsAndSharedWords) {
  // The first word is the colour combiner. Its four inputs are nibbles with the last argument
  // lowest, so bits 4-7 are the third input.
  auto words = gxapi::bp_words(written_by([] { GXSetTevOp(0, 0); }));
  EXPECT_EQ(words[0] >> 4 & 0xF, 10u) << "stage 0 modulates the rasterised colour";
  words = gxapi::bp_words(written_by([] { GXSetTevOp(1, 0); }));
  EXPECT_EQ(words[0] >> 4 & 0xF, 0u) << "later stages the previous stage's colour";
  // Colour and alpha each have one combiner word holding both inputs and operation. The preset
  // sets these separately, which makes four loads.
  EXPECT_EQ(words.size(), 4u);

  GXSetTevColorIn(2, 1, 2, 3, 4);
  const uint32_t inputs = g_apiState.tevColorEnv[2] & 0xFFFF;
  words = gxapi::bp_words(written_by([] { GXSetTevColorOp(2, 13, 2, 3, 1, 1); }));
  EXPECT_EQ(words[0] & 0xFFFF, inputs) << "the operation leaves the inputs alone";
  // A compare uses the bias and scale fields for itself. Operation 13 is binary 1101: its low bit
  // goes to bit 18, and the next two (2) replace the given scale of 3 at bits 20-21.
  EXPECT_EQ(words[0] >> 16 & 3, 3u) << "compare: bias field 3, the given bias ignored";
  EXPECT_EQ(words[0] >> 18 & 1, 1u);
  EXPECT_EQ(words[0] >> 20 & 3, 2u);
  words = gxapi::bp_words(written_by([] { GXSetTevColorIn(2, 5, 6, 7, 8); }));
  EXPECT_EQ(words[0] & 0xFFFF, 0x5678u);
  // 0x6F0000 is output register 1 at bit 22, compare bits 2 at bit 20, clamp at bit 19, the
  // operation's low bit at 18 and bias 3 at 16.
  EXPECT_EQ(words[0] & 0xFF0000, 0x6F0000u) << "operation bits kept";

  // Register 1 uses the pair 0xE2 and 0xE3. The first word packs red at bit 0 and alpha at bit 12,
  // the second blue at bit 0 and green at bit 12.
  EXPECT_EQ(gxapi::bp_words(written_by([] { GXSetTevColor(1, {0x12, 0x34, 0x56, 0xFF}); })),
            (std::vector<uint32_t>{0xE20FF012, 0xE3034056}));
  // Same packing and same register numbers as above. Only bit 23 tells a constant colour from a
  // colour register.
  EXPECT_EQ(gxapi::bp_words(written_by([] { GXSetTevKColor(1, {0x12, 0x34, 0x56, 0xFF}); })),
            (std::vector<uint32_t>{0xE28FF012, 0xE3834056}));
  // Components are 11-bit two's complement: -1 becomes 0x7FF, and -1024 becomes 0x400, which
  // shifted by 12 gives 0x400000.
  EXPECT_EQ(gxapi::bp_words(written_by([] { GXSetTevColorS10(0, {-1, 2, 1023, -1024}); })),
            (std::vector<uint32_t>{0xE04007FF, 0xE10023FF}));
}

TEST_F(Tev, OrdersAndCounts) {
  // Two stages share an order word, so stage 5 is the upper half of word 2 and stage 4 must come
  // through unchanged.
  uint32_t before = g_apiState.tevOrder[2];
  auto words = gxapi::bp_words(written_by([] { GXSetTevOrder(5, 1, 3, GX_COLOR1A1); }));
  EXPECT_EQ(words[0] & 0x3FF, before & 0x3FF) << "stage 5 changes only bits 12-21";
  // Within a half: map at bit 0, coordinate at bit 3, enable at bit 6 and colour channel at bit 7.
  EXPECT_EQ(words[0] >> 12 & 0x3FF, 3u | 1u << 3 | 1u << 6 | 1u << 7);
  words = gxapi::bp_words(written_by([] { GXSetTevOrder(0, 0xFF, 0xFF, GX_COLOR_NULL); }));
  EXPECT_EQ(words[0] & 0x3FF, 7u << 7) << "no map, no coordinate, no enable";
  words = gxapi::bp_words(written_by([] { GXSetTevOrder(0, 2, 0x100, GX_COLOR0A0); }));
  EXPECT_EQ(words[0] & 0x7F, 2u << 3) << "a disabled map 0: map field 0, enable clear";
  // The shadow keeps the disable flag 0x100 that the register field has no room for.
  EXPECT_EQ(g_apiState.stageTexMap[0], 0x100u);
  EXPECT_TRUE(written_by([] { GXSetNumTevStages(1); }).empty());
  // Stage counts are stored minus one, and GEN_MODE waits for the next flush, which is why the
  // call wrote nothing.
  EXPECT_EQ(g_apiState.generationMode >> 10 & 0xF, 0u);
  EXPECT_EQ(gxapi::bp_words(written_by([] { GXSetZTexture(2, 0x16, 0x123456); })),
            (std::vector<uint32_t>{0xF4123456, 0xF5000000 | 2 | 2 << 2}));
}

TEST_F(Tev, FogRoundTrip) {
  struct Case {
    uint32_t type;
    float start, end, nearz, farz;
  };
  // Two ordinary perspective cases, a perspective one with near equal to far, and an orthographic
  // one: type 10 is 2 with bit 3 set.
  const Case cases[] = {{2, 0, 100, 1, 1000}, {4, 10, 500, 0.5f, 5000}, {2, 0, 100, 10, 10}, {10, 0, 1, 0, 2}};
  for (const Case& c : cases) {
    gxtest::reset_gx();
    // The call is made twice: here for its raw words, and below through the processor, so that
    // encoding and decoding are both compared with values worked out in the test.
    const auto words = gxapi::bp_words(written_by([&] { GXSetFog(c.type, c.start, c.end, c.nearz, c.farz, {1, 2, 3, 4}); }));
    ASSERT_EQ(words.size(), 5u);
    gxapi::processed([&] { GXSetFog(c.type, c.start, c.end, c.nearz, c.farz, {1, 2, 3, 4}); });
    const GXState& s = g_gxState;
    const bool ortho = c.type & 8;
    const bool degenerate = c.farz == c.nearz || c.end == c.start;
    float a, b, cc;
    // Orthographic depth is already linear, so fog needs only a slope and an offset. The B
    // mantissa and shift stay 0, and bit 20 of the C word marks the projection.
    if (ortho) {
      a = degenerate ? 0 : (c.farz - c.nearz) / (c.end - c.start);
      cc = degenerate ? 0 : (c.start - c.nearz) / (c.end - c.start);
      EXPECT_EQ(words[1] & 0xFFFFFF, 0u);
      EXPECT_EQ(words[2] & 0xFFFFFF, 0u);
      EXPECT_EQ(words[3] >> 20 & 1, 1u);
    } else if (degenerate) {
      a = 0, b = 0.5f, cc = 0;
      // Equal planes would divide by zero, so B falls back to 0.5: 0.5 x 8388638 = 4194319, and
      // with exponent 0 the shift is 1.
      EXPECT_EQ(words[1] & 0xFFFFFF, 4194319u);
      EXPECT_EQ(words[2] & 0xFFFFFF, 1u);
      EXPECT_FLOAT_EQ(s.fogB, b);
    } else {
      a = c.farz * c.nearz / ((c.farz - c.nearz) * (c.end - c.start));
      b = c.farz / (c.farz - c.nearz);
      cc = c.start / (c.end - c.start);
      EXPECT_NEAR(s.fogB, b, b * 1e-5f);
    }
    // A and C travel as the top 20 bits of their floats: 11 mantissa bits.
    EXPECT_NEAR(s.fogA, a, std::fabs(a) * 1e-3f + 1e-30f);
    EXPECT_NEAR(std::bit_cast<float>(s.fogC), cc, std::fabs(cc) * 1e-3f + 1e-30f);
    EXPECT_EQ(s.fogType, c.type);
    EXPECT_FLOAT_EQ(s.fogColor[2], 3 / 255.0f);
  }
  // The worked example: B = 1000/999 normalised to about 0.5005 with e = 1, shift 2.
  const auto words = gxapi::bp_words(written_by([] { GXSetFog(2, 0, 100, 1, 1000, {}); }));
  EXPECT_EQ(words[2] & 0xFFFFFF, 2u);
  EXPECT_NEAR((words[1] & 0xFFFFFF) / 8388638.0, 0.5005, 1e-4);
}

TEST_F(Tev, PixelEngineWords) {
  // The centre is offset by 342, and the register is written even when the adjustment is off and
  // no table is given.
  EXPECT_EQ(gxapi::bp_words(written_by([] { GXSetFogRangeAdj(0, 0, nullptr); })),
            std::vector<uint32_t>{0xE8000000 | 342});
  GXFogAdjTable table{};
  for (int i = 0; i < 10; i++) table.r[i] = static_cast<uint16_t>(0x100 + i);
  const auto range = gxapi::bp_words(written_by([&] { GXSetFogRangeAdj(1, 20, &table); }));
  // Ten table entries go two to a word, 12 bits apart, into five words. The centre word comes
  // last: 20 + 342 = 362, with the enable at bit 10.
  ASSERT_EQ(range.size(), 6u);
  EXPECT_EQ(range[0], 0xE9000000 | 0x100 | 0x101 << 12);
  EXPECT_EQ(range[5], 0xE8000000 | (362 | 0x400));

  const auto blend = gxapi::bp_words(written_by([] { GXSetBlendMode(GX_BM_SUBTRACT, 4, 5, 0); }));
  // Subtraction needs its own flag at bit 11 as well as the blend enable at bit 0.
  EXPECT_EQ(blend[0] & (1 | 1 << 11), 1u | 1u << 11);
  gxtest::reset_gx();
  gxapi::processed([] { GXSetBlendMode(GX_BM_SUBTRACT, 4, 5, 0); });
  EXPECT_EQ(g_gxState.blendMode, GX_BM_SUBTRACT);

  EXPECT_EQ(gxapi::bp_words(written_by([] { GXSetPixelFmt(GX_PF_RGBA6_Z24, 2); })).size(), 1u);
  // Clears the mark left by the first call, so the check below shows that the repeated call sets
  // it again.
  g_apiState.dirtyGroups = 0;
  EXPECT_TRUE(written_by([] { GXSetPixelFmt(GX_PF_RGBA6_Z24, 2); }).empty()) << "unchanged: not written";
  EXPECT_TRUE(g_apiState.dirtyGroups & kGroupGenerationMode) << "but GEN_MODE is pending again";
  const auto yuv = gxapi::bp_words(written_by([] { GXSetPixelFmt(GX_PF_U8, 0); }));
  ASSERT_EQ(yuv.size(), 2u);
  // U8 is sent as format field 4, so a second load to register 0x42 has to say which component is
  // meant.
  EXPECT_EQ(yuv[0] & 7, 4u);
  EXPECT_EQ(yuv[1] >> 24, 0x42u);
  EXPECT_EQ(yuv[1] >> 9 & 3, 1u);
  const auto field = gxapi::bp_words(written_by([] { GXSetFieldMode(1, 1); }));
  // The field-mode load to 0x68 has a mask load to 0x0F on each side, after the line-width word
  // that carries the half-aspect flag at bit 22.
  ASSERT_EQ(field.size(), 4u);
  EXPECT_EQ(field[0] >> 24, 0x22u);
  EXPECT_EQ(field[0] >> 22 & 1, 1u);
  EXPECT_EQ(field[1] >> 24, 0x0Fu);
  EXPECT_EQ(field[2], 0x68000001u);
  EXPECT_EQ(field[3] >> 24, 0x0Fu);
  EXPECT_EQ(gxapi::bp_words(written_by([] { GXSetFieldMask(1, 0); })), std::vector<uint32_t>{0x44000002});
}

TEST(TevDeath, UnknownPixelFormat) {
  // In this style googletest runs the test binary again for the dying child instead of continuing
  // straight from a fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GXSetPixelFmt(8, 0), "GXSetPixelFmt: unsupported pixel format 8");
}

} // namespace
