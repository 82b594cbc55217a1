// The enhanced renderer drawn through the whole graphics layer: a lit, textured quad in a perspective view,
// its draw class, light list and scene end sent as GX extension commands, read back from the presented
// frame with the renderer off, on and off again.
#include "../gx_draw/draw_fixture.h"

#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/gpu.h"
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

  static void set_renderer(bool on, bool shadows = false) {
    enh::EnhancedParams p;
    p.extra_light_shadows = shadows;
    p.extra_shadow_mode = 1;
    p.extra_shadow_lights = 1;
    p.extra_shadow_map_size = 256;
    p.extra_shadow_quality = 0;
    p.enabled = on;
    p.per_pixel_lighting = true;
    p.extra_lights = true;
    p.extra_light_intensity = 1.0f;
    p.extra_light_saturation = 1.0f;
    p.shadow_darkness = 1.0f;
    enh::set_params(&p);
  }

  // A perspective view (60 degrees vertically, 4:3), a white texture modulated by COLOR0, lit by its ambient
  // colour alone (diffuse lighting on, no GX light).
  static void lit_textured_setup() {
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
  }

  static void send_lights(const enh::EnhancedLight* lights, uint32_t count) {
    uint32_t words[4 * 22];
    std::memcpy(words, lights, count * sizeof(enh::EnhancedLight));
    easel_gx_set_enhanced_lights(words, count);
  }

  // A quad facing the camera at depth z, with its normal towards the camera.
  static void facing_quad(float x0, float y0, float x1, float y1, float z) {
    using namespace easel::gx;
    GXBegin(GX_QUADS, 0, 4);
    const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y1, y1, y0, y0};
    for (int i = 0; i < 4; ++i) {
      GXPosition3f32(xs[i], ys[i], z);
      GXNormal3f32(0, 0, 1);
      GXTexCoord2f32(i == 1 || i == 2 ? 1.0f : 0.0f, i >= 2 ? 1.0f : 0.0f);
    }
    GXEnd();
  }

  // The textured quad 100 units ahead and one warm point light 5 units in front of its left half.
  static void scene() {
    lit_textured_setup();
    enh::EnhancedLight light{};
    light.position[0] = -40;
    light.position[2] = -95;
    light.color[0] = 1;
    light.color[1] = 0.6f;
    light.color[2] = 0.3f;
    light.radius = 30;
    light.intensity = 1;
    easel_gx_set_option52(1);
    send_lights(&light, 1);
    facing_quad(-60, -45, 60, 45, -100);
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

// A light in front of a small occluder that stands in front of a wall: the wall's shadow ring around the
// occluder is darker than without the occluder, and the wall outside the shadow is lit the same. The scene
// end flushes the light shadows; the wall drawn again after it reads the mask.
TEST_F(LitScene, AnOccluderShadowsOnlyWhatLiesBehindIt) {
  const auto shadow_scene = [](bool occluder) {
    return [occluder] {
      lit_textured_setup();
      enh::EnhancedLight light{};
      light.position[2] = -60;
      light.color[0] = light.color[1] = light.color[2] = 1;
      light.radius = 80;
      light.intensity = 1;
      light.flags = enh::kLightCastsShadow;
      easel_gx_set_option52(1);
      send_lights(&light, 1);
      facing_quad(-60, -45, 60, 45, -100);
      if (occluder) facing_quad(-5, -5, 5, 5, -80);
      easel_gx_enhanced_scene_end();
      facing_quad(-60, -45, 60, 45, -100);
      easel_gx_set_option52(0);
    };
  };
  set_renderer(true, true);
  const bool saved_timing = enh::switches().gpu_timing;
  enh::switches().gpu_timing = true;
  frame(shadow_scene(true)); // pipelines and targets are built by the first frames
  const Frame open = frame(shadow_scene(false));
  const Frame shadowed = frame(shadow_scene(true));
  ASSERT_FALSE(open.empty());
  ASSERT_FALSE(shadowed.empty());
  // The occluder covers x 320 +- 26 on screen at the centre row; its shadow on the wall reaches +- 41.
  const uint32_t ring_x = 354, lit_x = 403, y = 240;
  EXPECT_LT(luma(shadowed.at(ring_x, y)) + 60, luma(open.at(ring_x, y)))
      << luma(shadowed.at(ring_x, y)) << " vs " << luma(open.at(ring_x, y));
  EXPECT_GT(luma(open.at(lit_x, y)), 3 * 96 + 30) << "the light reaches outside the shadow";
  EXPECT_TRUE(gxdraw::near(shadowed.at(lit_x, y), open.at(lit_x, y), 2)) << "outside the shadow";
  EXPECT_TRUE(gxdraw::near(shadowed.at(ring_x, 100), open.at(ring_x, 100), 2)) << "above the shadow";
  // GPU timing asked for on a device without timestamp queries: no timing lines.
  enh::switches().gpu_timing = saved_timing;
  if (!wgpuDeviceHasFeature(easel::webgpu::g_device.get(), WGPUFeatureName_TimestampQuery)) {
    EXPECT_FALSE(gxdraw::logged("light shadows GPU"));
  }
}

// Ambient occlusion in the draws: a side wall meets the back wall in an inner corner; the back wall next to
// the corner is darker than out in the open, which stays as without the renderer.
TEST_F(LitScene, AnInnerCornerIsDarkerThanTheOpenWallUnderAmbientOcclusion) {
  const auto corner_scene = [] {
    using namespace easel::gx;
    lit_textured_setup();
    easel_gx_set_option52(1);
    for (int pass = 0; pass < 2; ++pass) {
      facing_quad(-60, -45, 60, 45, -100);
      // The side wall at x = 20 from depth 60 to 100, facing left.
      GXBegin(GX_QUADS, 0, 4);
      const float ys[4] = {45, 45, -45, -45}, zs[4] = {-60, -100, -100, -60};
      for (int i = 0; i < 4; ++i) {
        GXPosition3f32(20, ys[i], zs[i]);
        GXNormal3f32(-1, 0, 0);
        GXTexCoord2f32(i == 1 || i == 2 ? 1.0f : 0.0f, i >= 2 ? 1.0f : 0.0f);
      }
      GXEnd();
      // The first pass's depth makes the occlusion mask that the second pass reads.
      if (pass == 0) easel_gx_enhanced_scene_end();
    }
    easel_gx_set_option52(0);
  };
  enh::EnhancedParams p;
  p.enabled = true;
  p.ssao = true;
  p.ssao_intensity = 1.0f;
  p.ssao_radius = 20.0f;
  p.shadow_darkness = 1.0f;
  enh::set_params(&p);
  frame(corner_scene);
  const Frame on = frame(corner_scene);
  ASSERT_FALSE(on.empty());
  set_renderer(false);
  const Frame off = frame(corner_scene);
  ASSERT_FALSE(off.empty());
  // The corner lies at x 403 on screen; the back wall 5 units left of it, and 55 units left of it.
  const uint32_t corner_x = 397, open_x = 154, y = 240;
  EXPECT_LT(luma(on.at(corner_x, y)) + 15, luma(on.at(open_x, y)))
      << luma(on.at(corner_x, y)) << " vs " << luma(on.at(open_x, y));
  EXPECT_TRUE(gxdraw::near(on.at(open_x, y), off.at(open_x, y), 3)) << "open wall";
  EXPECT_TRUE(gxdraw::near(off.at(corner_x, y), off.at(open_x, y), 1)) << "no occlusion without the renderer";
}

} // namespace
