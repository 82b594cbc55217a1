// The enhanced renderer drawn through the whole graphics layer: a lit, textured quad in a perspective view,
// its draw class, light list and scene end sent as GX extension commands, read back from the presented
// frame with the renderer off, on and off again.
#include "../gx_draw/draw_fixture.h"

#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/host_ranges.h"

#include <cstring>

namespace enh = easel::gfx::enhanced;

namespace {

using gxdraw::Frame;
using gxdraw::Rgb;

// A white I8 texture (one 8x4 tile), registered with the graphics layer as host memory.
uint8_t g_white[32];

class LitScene : public gxdraw::DrawTest {
protected:
  void SetUp() override {
    gxdraw::DrawTest::SetUp();
    std::memset(g_white, 255, sizeof g_white);
    easel::gx::register_host_range(g_white, sizeof g_white);
  }
  void TearDown() override {
    easel::gx::unregister_host_range(g_white);
    enh::EnhancedParams off;
    enh::set_params(&off);
    gxdraw::DrawTest::TearDown();
  }

  static void set_renderer(bool on) {
    enh::EnhancedParams p;
    p.enabled = on;
    p.per_pixel_lighting = true;
    p.extra_lights = true;
    p.extra_light_intensity = 1.0f;
    p.extra_light_saturation = 1.0f;
    p.shadow_darkness = 1.0f;
    enh::set_params(&p);
  }

  // A white-textured quad lit by its ambient colour alone, 100 units ahead, and one warm point light 5 units
  // in front of its left half.
  static void scene() {
    using namespace easel::gx;
    GXInit(nullptr, 0);
    const float f = 1.7320508f; // 60 degrees vertically
    const float n = 1, fr = 1000;
    const float persp[4][4] = {{f * 0.75f, 0, 0, 0}, {0, f, 0, 0}, {0, 0, -n / (fr - n), -(fr * n) / (fr - n)},
                               {0, 0, -1, 0}};
    GXSetProjection(persp, 0);
    const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    GXLoadPosMtxImm(identity, 0);
    GXLoadNrmMtxImm(identity, 0);
    GXSetCurrentMtx(0);
    GXSetCullMode(GX_CULL_NONE);
    GXSetZMode(1, GX_LEQUAL, 1);
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_NRM, GX_DIRECT);
    GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
    GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
    GXSetVtxAttrFmt(0, GX_VA_NRM, GX_NRM_XYZ, GX_F32, 0);
    GXSetVtxAttrFmt(0, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
    GXSetNumChans(1);
    GXSetChanAmbColor(GX_COLOR0A0, GXColor{96, 96, 96, 255});
    GXSetChanMatColor(GX_COLOR0A0, GXColor{255, 255, 255, 255});
    GXSetChanCtrl(GX_COLOR0A0, 1, 0, 0, 0, 2, GX_AF_NONE); // diffuse (clamped), no GX light
    GXSetNumTexGens(1);
    GXSetTexCoordGen2(0, GX_TG_MTX2x4, GX_TG_TEX0, GX_IDENTITY, 0, GX_PTIDENTITY);
    GXTexObj tex;
    GXInitTexObj(&tex, g_white, 4, 4, 1, 0, 0, 0);
    GXInitTexObjLOD(&tex, 0, 0, 0, 0, 0, 0, 0, 0);
    GXLoadTexObj(&tex, 0);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0, 0, GX_COLOR0A0);
    GXSetTevOp(0, 0); // modulate: texel times the lit colour

    enh::EnhancedLight light{};
    light.position[0] = -40;
    light.position[2] = -95;
    light.color[0] = 1;
    light.color[1] = 0.6f;
    light.color[2] = 0.3f;
    light.radius = 30;
    light.intensity = 1;
    uint32_t words[22];
    std::memcpy(words, &light, sizeof words);
    easel_gx_set_option52(1);
    easel_gx_set_enhanced_lights(words, 1);
    GXBegin(GX_QUADS, 0, 4);
    const float xs[4] = {-60, 60, 60, -60}, ys[4] = {45, 45, -45, -45};
    for (int i = 0; i < 4; ++i) {
      GXPosition3f32(xs[i], ys[i], -100);
      GXNormal3f32(0, 0, 1);
      GXTexCoord2f32(i == 1 || i == 2 ? 1.0f : 0.0f, i >= 2 ? 1.0f : 0.0f);
    }
    GXEnd();
    easel_gx_enhanced_scene_end();
    easel_gx_set_option52(0);
  }

  static int luma(Rgb c) { return c.r + c.g + c.b; }
};

TEST_F(LitScene, SwitchingTheRendererLightsWhereTheLightFallsAndOffRestoresThePicture) {
  set_renderer(false);
  const Frame off = frame(scene);
  ASSERT_FALSE(off.empty());
  set_renderer(true);
  frame(scene); // the first enhanced frame may still be building its pipelines
  const Frame on = frame(scene);
  ASSERT_FALSE(on.empty());
  set_renderer(false);
  const Frame again = frame(scene);
  ASSERT_FALSE(again.empty());

  // Under the light (x -40 on the plane), and far from it (x +40).
  const uint32_t lit_x = 154, dark_x = 486, y = 240;
  const Rgb unlit = off.at(lit_x, y);
  EXPECT_TRUE(gxdraw::near(unlit, {96, 96, 96}, 2)) << unlit.r << " " << unlit.g << " " << unlit.b;
  const Rgb bright = on.at(lit_x, y);
  EXPECT_GT(luma(bright), luma(unlit) + 60) << bright.r << " " << bright.g << " " << bright.b;
  EXPECT_GT(bright.r, bright.b) << "the light's warm colour";
  EXPECT_TRUE(gxdraw::near(on.at(dark_x, y), off.at(dark_x, y), 1)) << "no light reaches there";
  EXPECT_TRUE(gxdraw::near(on.at(20, 20), off.at(20, 20), 0)) << "the clear colour";
  // Off again: the unlit picture exactly.
  EXPECT_EQ(again.rgb, off.rgb);
}

} // namespace
