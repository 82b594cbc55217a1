// Texture and TLUT objects, lights and colour channels.
#include "api_test_util.h"
#include "easel/gx/gx_enums.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace easel::gx;
using gxapi::written_by;

namespace {

// Zeroes the shadow state but does not run GXInit, so the tests seed the register words they
// depend on.
class TextureObjects : public ::testing::Test {
protected:
  void SetUp() override { gxapi::zero_api_state(); }
};

TEST_F(TextureObjects, InitFillsTheObject) {
  GXTexObj a, b;
  GXInitTexObj(&a, nullptr, 256, 128, 6, 1, 0, 1);
  GXInitTexObj(&b, nullptr, 256, 128, 6, 1, 0, 0);
  // Ids are handed out in sequence, one for each initialised object. The generation starts at 1
  // and rises when the data pointer is replaced, while the id stays.
  EXPECT_EQ(b.id, a.id + 1);
  EXPECT_EQ(a.generation, 1u);
  GXInitTexObjData(&a, &b);
  EXPECT_EQ(a.generation, 2u);
  EXPECT_EQ(a.mode1 >> 8 & 0xFF, 128u) << "log2(256) x 16";
  // With mipmaps the default minifying filter is field value 6; object b below, without them, gets
  // 4 and a maximum LOD of 0.
  EXPECT_EQ(a.mode0 >> 5 & 7, 6u);
  EXPECT_EQ(a.flags, 3);
  EXPECT_EQ(b.mode1, 0u);
  EXPECT_EQ(b.mode0 >> 5 & 7, 4u);
  EXPECT_EQ(GXGetTexObjWrapS(&a), 1u);
  GXTexObj c;
  GXInitTexObj(&c, nullptr, 640, 480, 5, 0, 0, 0);
  // 639 = 0x27F, 479 << 10 = 0x77C00 and format 5 << 20 add up to 0x577E7F. The top byte stays
  // 0xFF until a load picks the map.
  EXPECT_EQ(c.image0, 0xFF577E7Fu);
  written_by([&] { GXLoadTexObj(&c, 5); });
  // Loading writes into the object itself: the register number for map 5 replaces the 0xFF.
  EXPECT_EQ(c.image0 >> 24, 0xA9u);
  GXInitTexObjLOD(&c, 3, 1, 0.0f, 12.0f, 5.0f, 1, 0, 7); // GX_LIN_MIP_NEAR
  // The bias is limited to just under 4 and stored in 1/32 steps, so 5.0 becomes 127. The maximum
  // LOD of 12 is limited to 10, stored as 10 x 16 = 160.
  EXPECT_EQ(c.mode0 >> 9 & 0xFF, 127u);
  EXPECT_EQ(c.mode1 >> 8 & 0xFF, 160u);
  EXPECT_EQ(c.mode0 >> 5 & 7, 5u) << "GX_LIN_MIP_NEAR";
  EXPECT_EQ(c.mode0 >> 19 & 3, 3u) << "anisotropy bit 2 dropped";
  EXPECT_EQ(c.mode0 >> 8 & 1, 1u) << "edge LOD off";
  GXInitTexObjLODBias(&c, -10.0f);
  // At the lower end -10 is limited to -4, and -4 x 32 = -128 is 0x80 in eight bits.
  EXPECT_EQ(c.mode0 >> 9 & 0xFF, 0x80u);
  // Spoiling the plain fields shows that the getters decode image0 instead: 0x27F + 1 = 640.
  c.width = 0;
  c.format = 0xFFFFFFFF;
  EXPECT_EQ(GXGetTexObjWidth(&c), 640);
  EXPECT_EQ(GXGetTexObjFmt(&c), 5u);
}

TEST_F(TextureObjects, LoadsWriteBpLoadsThenTheExtension) {
  uint8_t texels[64];
  GXTexObj plain, indexed;
  GXInitTexObj(&plain, texels, 8, 8, 1, 0, 0, 0);
  GXInitTexObjCI(&indexed, texels, 8, 8, 9, 0, 0, 0, 3);
  for (auto* obj : {&plain, &indexed}) {
    const auto cmds = gxapi::split(written_by([&] { GXLoadTexObj(obj, 2); }));
    // A colour-indexed texture needs one more BP load than a plain one, for its TLUT.
    const size_t bp = obj == &indexed ? 7 : 6;
    ASSERT_EQ(cmds.size(), bp + 1);
    for (size_t i = 0; i < bp; i++) EXPECT_EQ(cmds[i].op, 0x61);
    EXPECT_EQ(cmds[3].bp(), 0x8E000000u) << "TX_SETIMAGE1 of map 2";
    EXPECT_EQ(cmds[bp].subcommand(), 0x0030);
    // The first two body bytes are the subcommand, so the map number is the third.
    EXPECT_EQ(cmds[bp].body[2], 2);
  }
  // The shadow copy of the image word supplies the size for the coordinate scales, so loading a
  // texture has to mark that group.
  EXPECT_EQ(g_apiState.texMapImage[2], indexed.image0);
  EXPECT_TRUE(g_apiState.dirtyGroups & kGroupTexCoordScales);
  // The processor takes the texture into map 2 (with its data pointer checked).
  gxtest::reset_gx();
  // The range must be registered before the load is processed, because the data pointer is
  // checked. It is cleared at the end since `texels` lives on the stack.
  register_host_range(texels, sizeof texels);
  gxapi::processed([&] { GXLoadTexObj(&plain, 2); });
  EXPECT_EQ(g_gxState.texMaps[2].data, reinterpret_cast<uint64_t>(texels));
  EXPECT_EQ(g_gxState.texMaps[2].id, plain.id);
  EXPECT_EQ(g_gxState.texMaps[2].format, 1u);
  clear_host_ranges();
}

TEST_F(TextureObjects, TlutsAndBufferSizes) {
  GXTlutObj tlut;
  GXInitTlutObj(&tlut, nullptr, 2, 256);
  g_apiState.texMapMask = 0x0F0000FF;
  const auto words = gxapi::bp_words(written_by([&] { GXLoadTlut(&tlut, 2); }));
  // The TLUT load stands between two writes of the current indirect mask, which is why the mask is
  // seeded above. In the 0x65 word, 255 << 10 = 0x3FC00 stands for the 256 entries.
  EXPECT_EQ(words, (std::vector<uint32_t>{0x0F0000FF, 0x64000000, 0x6503FC02, 0x0F0000FF}));
  struct Size {
    uint16_t w, h;
    uint32_t format;
    uint8_t mip, max_lod;
    uint32_t bytes;
  };
  // Sizes round up to whole 32-byte tiles, so 1x1 still takes 32. With mipmaps and a maximum LOD
  // of 0 no level is counted; 8x8 down to 1x1 is four levels of one tile each.
  const Size sizes[] = {{640, 480, 6, 0, 0, 1228800}, {1, 1, 0, 0, 0, 32}, {64, 64, 1, 1, 0, 0},
                        {8, 8, 0, 1, 4, 32 + 32 + 32 + 32}, {16, 16, 0xE, 0, 0, 128}, {4, 4, 0x16, 0, 0, 64}};
  for (const Size& s : sizes) EXPECT_EQ(GXGetTexBufferSize(s.w, s.h, s.format, s.mip, s.max_lod), s.bytes);
}

TEST_F(TextureObjects, ManualCoordinateScales) {
  g_apiState.texCoordScaleS[1] = 0x32000000;
  g_apiState.texCoordScaleT[1] = 0x33000000;
  EXPECT_TRUE(written_by([] { GXSetTexCoordCylWrap(1, 1, 0); }).empty()) << "not manual: stored, not written";
  // Turning manual mode on writes the stored wrap bit too: 0x3202003F is 64 - 1 with bit 17, set
  // by the earlier wrap call.
  EXPECT_EQ(gxapi::bp_words(written_by([] { GXSetTexCoordScaleManually(1, 1, 64, 32); })),
            (std::vector<uint32_t>{0x3202003F, 0x3300001F}));
  EXPECT_EQ(g_apiState.manualScaleMask, 2);
  // The coordinate is manual by now, so the bias goes out at once; it is bit 16, set here for T
  // only.
  EXPECT_EQ(gxapi::bp_words(written_by([] { GXSetTexCoordBias(1, 0, 1); })),
            (std::vector<uint32_t>{0x3202003F, 0x3301001F}));
  // Turning manual mode off writes nothing by itself.
  EXPECT_TRUE(written_by([] { GXSetTexCoordScaleManually(1, 0, 1, 1); }).empty());
}

TEST(Lights, SpotAndDistanceAttenuation) {
  GXLightObj l{};
  GXInitLightSpot(&l, 90.0f, 1);
  // The flat spot uses -1000 x cos(cutoff) and 1000. The cosine of 90 degrees in float is not
  // exactly 0, so this needs a tolerance.
  EXPECT_NEAR(l.a[0], 0.0f, 1e-4f);
  EXPECT_FLOAT_EQ(l.a[1], 1000.0f);
  // A cutoff above 90 degrees disables the spot: the coefficients become 1 and 0, a constant
  // factor.
  GXInitLightSpot(&l, 90.5f, 1);
  EXPECT_EQ(l.a[0], 1.0f);
  EXPECT_EQ(l.a[1], 0.0f);
  GXInitLightSpot(&l, 30.0f, 3);
  const float cr = std::cos(30.0f * 3.1415927f / 180.0f);
  EXPECT_FLOAT_EQ(l.a[1], -cr / (1 - cr));
  // A reference brightness of 1 would mean no falloff at all, so the light gets constant
  // attenuation 1, 0, 0.
  GXInitLightDistAttn(&l, 10.0f, 1.0f, 2);
  EXPECT_EQ(l.k[0], 1.0f);
  EXPECT_EQ(l.k[1], 0.0f);
  EXPECT_EQ(l.k[2], 0.0f);
  GXInitLightDistAttn(&l, 10.0f, 0.5f, 1);
  // (1 - 0.5) / (0.5 x 10) = 0.1.
  EXPECT_FLOAT_EQ(l.k[1], 0.1f);
  GXInitLightDir(&l, 0.25f, -0.5f, 1.0f);
  float x, y, z;
  GXGetLightDir(&l, &x, &y, &z);
  EXPECT_EQ(x, 0.25f);
  EXPECT_EQ(y, -0.5f);
  EXPECT_EQ(z, 1.0f);
  GXInitSpecularDir(&l, 0, 0, 1);
  // The negated direction and the view axis cancel here, so the half vector is zero and must come
  // out as 0, not as NaN from normalising it.
  EXPECT_EQ(l.dir[0], 0.0f);
  EXPECT_EQ(l.dir[2], 0.0f);
  // A specular light is placed 2^20 units away against its direction, far enough to act as
  // parallel light.
  EXPECT_EQ(l.pos[2], -1048576.0f);
}

TEST(Lights, LoadsAndChannels) {
  gxapi::zero_api_state();
  GXLightObj l{};
  GXInitLightColor(&l, {0xFF, 0x80, 0x00, 0xFF});
  GXInitLightPos(&l, 1, 2, 3);
  auto cmds = gxapi::split(written_by([&] { GXLoadLightObjImm(&l, 8); }));
  ASSERT_EQ(cmds.size(), 1u);
  // The light is named by a bit, not an index: 8 is light 3, at 0x600 + 3 x 0x10.
  EXPECT_EQ(cmds[0].xf_address(), 0x630);
  EXPECT_EQ(cmds[0].xf_word(3), 0xFF8000FFu);
  EXPECT_EQ(cmds[0].xf_word(10), std::bit_cast<uint32_t>(1.0f));
  // With two bits set the higher one wins, so mask 3 loads light 1.
  EXPECT_EQ(gxapi::split(written_by([&] { GXLoadLightObjImm(&l, 3); }))[0].xf_address(), 0x610);
  EXPECT_TRUE(written_by([&] { GXLoadLightObjImm(&l, 0); }).empty()) << "a mask with no light loads nothing";

  cmds = gxapi::split(written_by([] { GXSetChanAmbColor(GX_COLOR0A0, {1, 2, 3, 4}); }));
  // Colour and alpha share one ambient register. The combined channel writes it twice, each time
  // with the complete colour.
  ASSERT_EQ(cmds.size(), 2u);
  for (const auto& c : cmds) {
    EXPECT_EQ(c.xf_address(), 0x100A);
    EXPECT_EQ(c.xf_word(0), 0x01020304u);
  }
  cmds = gxapi::split(written_by([] { GXSetChanCtrl(GX_COLOR1, 1, 0, 1, 0x81, 1, GX_AF_SPEC); }));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].xf_address(), 0x100F);
  const uint32_t w = cmds[0].xf_word(0);
  EXPECT_EQ(w >> 7 & 3, 0u) << "no diffuse function with specular attenuation";
  EXPECT_EQ(w >> 9 & 1, 1u);
  EXPECT_EQ(w >> 10 & 1, 0u);
  // The light mask is split: lights 0-3 sit at bits 2-5 and lights 4-7 at bits 11-14, so 0x81
  // appears as 1 here and 8 there.
  EXPECT_EQ(w >> 2 & 0xF, 1u);
  EXPECT_EQ(w >> 11 & 0xF, 8u);
  // The processor reads the same word back.
  gxtest::reset_gx();
  gxapi::processed([] { GXSetChanCtrl(GX_COLOR1A1, 1, 1, 0, 0xF0, 2, GX_AF_SPOT); });
  // GX_COLOR1A1 sets the colour and the alpha channel together, so one is checked through each.
  EXPECT_EQ(g_gxState.chanCtrl[GX_ALPHA1].attnFn, GX_AF_SPOT);
  EXPECT_EQ(g_gxState.chanCtrl[GX_COLOR1].diffFn, 2u);
  EXPECT_EQ(g_gxState.chanColors[GX_COLOR1].lightMask, 0xF0u);
}

} // namespace
