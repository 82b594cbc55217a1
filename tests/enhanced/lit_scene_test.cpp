// The enhanced renderer drawn through the whole graphics layer: a lit, textured quad in a perspective view,
// its draw class, light list and scene end sent as GX extension commands, read back from the presented
// frame with the renderer off, on and off again; the light-shadow mask planes read back after a frame; the
// composite and beam passes encoded alone into small targets (a device error there is fatal in the layer).
#include "../gx_draw/draw_fixture.h"

#include "easel/device/gpu.h"
#include "easel/enhanced/effects.h"
#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/recording.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/host_ranges.h"
#include "support/cleared_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace enh = easel::gfx::enhanced;

namespace {

using gxdraw::Frame;
using gxdraw::Rgb;

// A white I8 texture (one 8x4 tile), registered with the graphics layer as host memory.
uint8_t g_white[32];

// A perspective projection and the viewport it is drawn into (EFB pixels).
struct View {
  float p00 = 1.7320508f * 0.75f, p11 = 1.7320508f, p02 = 0; // 60 degrees vertically, 4:3
  float vp[4] = {0, 0, gxdraw::kWidth, gxdraw::kHeight};
};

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

  static void set_renderer(bool on, bool shadows = false, int shadow_lights = 1, int map_size = 256,
                           int shadow_mode = 1) {
    enh::EnhancedParams p;
    p.extra_light_shadows = shadows;
    p.extra_shadow_mode = shadow_mode;
    p.extra_shadow_lights = shadow_lights;
    p.extra_shadow_map_size = map_size;
    p.extra_shadow_quality = 0;
    p.enabled = on;
    p.per_pixel_lighting = true;
    p.extra_lights = true;
    p.extra_light_intensity = 1.0f;
    p.extra_light_saturation = 1.0f;
    p.shadow_darkness = 1.0f;
    enh::set_params(&p);
  }

  // A perspective view, a white texture modulated by COLOR0, lit by its ambient colour alone (diffuse
  // lighting on, no GX light).
  static void lit_textured_setup(const View& view = {}) {
    using namespace easel::gx;
    GXInit(nullptr, 0);
    const float n = 1, fr = 1000;
    const float persp[4][4] = {{view.p00, 0, view.p02, 0}, {0, view.p11, 0, 0},
                               {0, 0, -n / (fr - n), -(fr * n) / (fr - n)}, {0, 0, -1, 0}};
    GXSetViewport(view.vp[0], view.vp[1], view.vp[2], view.vp[3], 0, 1);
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

  // A shadow-casting light in front of a wall, optionally with a small occluder between them; the scene end
  // flushes the light shadows and the wall drawn again after it reads the mask.
  static std::function<void()> shadow_scene(bool occluder) {
    return [occluder] {
      lit_textured_setup();
      send_shadow_light(-60);
      facing_quad(-60, -45, 60, 45, -100);
      if (occluder) facing_quad(-5, -5, 5, 5, -80);
      easel_gx_enhanced_scene_end();
      facing_quad(-60, -45, 60, 45, -100);
      easel_gx_set_option52(0);
    };
  }

  static void send_lights(const enh::EnhancedLight* lights, uint32_t count) {
    std::vector<uint32_t> words(count * sizeof(enh::EnhancedLight) / 4 + 1);
    std::memcpy(words.data(), lights, count * sizeof(enh::EnhancedLight));
    easel_gx_set_enhanced_lights(words.data(), count);
  }

  // Lighting on, with one white shadow-casting light on the view axis at depth z.
  static void send_shadow_light(float z) {
    enh::EnhancedLight light{};
    light.position[2] = z;
    light.color[0] = light.color[1] = light.color[2] = 1;
    light.radius = 80;
    light.intensity = 1;
    light.flags = enh::kLightCastsShadow;
    easel_gx_set_option52(1);
    send_lights(&light, 1);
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

  // Copies `bytes` of `source` into a mapped buffer and returns them; empty when the map failed.
  static std::vector<uint8_t> read_back(const std::function<void(WGPUCommandEncoder, WGPUBuffer)>& copy,
                                        uint64_t bytes) {
    using namespace easel::webgpu;
    WGPUBufferDescriptor bd{};
    bd.label = sv("Test readback");
    bd.size = bytes;
    bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    Buffer readback(wgpuDeviceCreateBuffer(g_device.get(), &bd));
    submit([&](WGPUCommandEncoder encoder) { copy(encoder, readback.get()); });
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    bool mapped = false;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* ok, void*) noexcept {
      *static_cast<bool*>(ok) = status == WGPUMapAsyncStatus_Success;
    };
    cb.userdata1 = &mapped;
    WGPUFutureWaitInfo wait{wgpuBufferMapAsync(readback.get(), WGPUMapMode_Read, 0, bytes, cb), 0};
    wgpuInstanceWaitAny(g_instance.get(), 1, &wait, UINT64_MAX);
    std::vector<uint8_t> out;
    if (!mapped) return out;
    const auto* p = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(readback.get(), 0, bytes));
    out.assign(p, p + bytes);
    wgpuBufferUnmap(readback.get());
    return out;
  }

  // The first `bytes` of the shadow-mask buffer, read back between frames.
  static std::vector<uint8_t> read_mask(uint64_t bytes) {
    return read_back(
        [bytes](WGPUCommandEncoder encoder, WGPUBuffer to) {
          wgpuCommandEncoderCopyBufferToBuffer(encoder, easel::gfx::shared_resources()->shadow_mask_buffer.get(), 0,
                                               to, 0, bytes);
        },
        bytes);
  }

  // A texture's texels, rows of 256 bytes (small test targets only).
  static std::vector<uint8_t> read_texture(WGPUTexture texture, uint32_t width, uint32_t height) {
    return read_back(
        [=](WGPUCommandEncoder encoder, WGPUBuffer to) {
          WGPUTexelCopyTextureInfo src{};
          src.texture = texture;
          src.aspect = WGPUTextureAspect_All;
          WGPUTexelCopyBufferInfo dst{};
          dst.buffer = to;
          dst.layout.bytesPerRow = 256;
          dst.layout.rowsPerImage = height;
          const WGPUExtent3D extent{width, height, 1};
          wgpuCommandEncoderCopyTextureToBuffer(encoder, &src, &dst, &extent);
        },
        uint64_t{256} * height);
  }

  static easel::webgpu::Texture make_texture(uint32_t width, uint32_t height, WGPUTextureFormat format,
                                             WGPUTextureUsage usage) {
    WGPUTextureDescriptor td{};
    td.label = easel::webgpu::sv("Test target");
    td.size = {width, height, 1};
    td.format = format;
    td.usage = usage;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    td.dimension = WGPUTextureDimension_2D;
    return easel::webgpu::Texture(wgpuDeviceCreateTexture(easel::webgpu::g_device.get(), &td));
  }

  // Runs `encode` on the layer's device between frames.
  static void submit(const std::function<void(WGPUCommandEncoder)>& encode) {
    using namespace easel::webgpu;
    WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(g_device.get(), nullptr);
    encode(encoder);
    WGPUCommandBuffer commands = wgpuCommandEncoderFinish(encoder, nullptr);
    wgpuQueueSubmit(g_queue.get(), 1, &commands);
    wgpuCommandBufferRelease(commands);
    wgpuCommandEncoderRelease(encoder);
  }

  // Clears a W x H RGBA8 target to white and composites the glow debug view (black) over it under
  // `scissor` when `scissor_valid`; returns the target.
  static easel::webgpu::Texture composite_glow_debug(uint32_t W, uint32_t H, bool scissor_valid,
                                                     const uint32_t (&scissor)[4]) {
    easel::gfx::ScenePassTargets targets;
    targets.color_format = WGPUTextureFormat_RGBA8Unorm;
    targets.color_texture = make_texture(W, H, targets.color_format,
                                         WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc |
                                             WGPUTextureUsage_TextureBinding);
    targets.color_view.reset(wgpuTextureCreateView(targets.color_texture.get(), nullptr));
    easel::webgpu::Texture depth = make_texture(W, H, easel::gfx::depth_format(),
                                                WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding);
    targets.depth_view.reset(wgpuTextureCreateView(depth.get(), nullptr));
    targets.width = W;
    targets.height = H;
    enh::Fx fx{};
    fx.size[0] = W;
    fx.size[1] = H;
    fx.dr[1] = 1;
    fx.dr[3] = static_cast<float>(enh::kEffectGlowDebug);
    enh::SceneEndWork work;
    work.mask = enh::kEffectGlowDebug;
    work.fx = put_fx(fx);
    work.scissor_valid = scissor_valid;
    std::copy(std::begin(scissor), std::end(scissor), work.scissor);
    submit([&](WGPUCommandEncoder encoder) {
      WGPURenderPassEncoder pass = tktest::beginClearedPass(encoder, targets.color_view.get(), {1, 1, 1, 1});
      wgpuRenderPassEncoderEnd(pass);
      wgpuRenderPassEncoderRelease(pass);
      enh::encode_scene_end(encoder, targets, work);
    });
    return std::move(targets.color_texture);
  }

  // An effects block at the start of the shared uniform buffer (the next frame writes over it).
  static uint32_t put_fx(const enh::Fx& fx) {
    wgpuQueueWriteBuffer(easel::webgpu::g_queue.get(), easel::gfx::shared_resources()->uniform_buffer.get(), 0, &fx,
                         sizeof fx);
    return 0;
  }

  static void fill_mask(uint64_t bytes, uint8_t value) {
    const std::vector<uint8_t> fill(bytes, value);
    wgpuQueueWriteBuffer(easel::webgpu::g_queue.get(), easel::gfx::shared_resources()->shadow_mask_buffer.get(), 0,
                         fill.data(), bytes);
  }

  // Mask planes as the renderer lays them out for the current frame size: one byte per light (slot & 3) in
  // plane slot >> 2, rows of the mask pitch.
  struct MaskLayout {
    uint32_t width, height, pitch;
    uint64_t plane_bytes() const { return uint64_t{4} * pitch * height; }
    uint64_t at(uint32_t plane, uint32_t x, uint32_t y, uint32_t byte) const {
      return plane * plane_bytes() + 4 * (uint64_t{y} * pitch + x) + byte;
    }
    // The mask texel under a screen pixel of the 640x480 frame.
    uint64_t at_screen(uint32_t slot, uint32_t sx, uint32_t sy) const {
      return at(slot >> 2, sx * width / gxdraw::kWidth, sy * height / gxdraw::kHeight, slot & 3);
    }
  };
  static MaskLayout mask_layout() {
    const enh::RendererState& s = enh::state();
    return {s.mask_width, s.mask_height, s.mask_pitch};
  }

  // Draws `draw` twice: the first frame builds its pipelines and targets; before the second the first
  // `planes` mask planes are filled with 0xA5, then read back into `mask`, laid out as `m` says.
  template <typename Draw>
  void redraw_into_filled_mask(const Draw& draw, uint32_t planes, MaskLayout& m, std::vector<uint8_t>& mask) {
    frame(draw);
    m = mask_layout();
    ASSERT_GT(m.width, 0u);
    fill_mask(planes * m.plane_bytes(), 0xA5);
    ASSERT_FALSE(frame(draw).empty());
    mask = read_mask(planes * m.plane_bytes());
    ASSERT_EQ(mask.size(), planes * m.plane_bytes());
  }

  static void set_shadowed_renderer(int lights) { set_renderer(true, true, lights, 128); }

  // Ambient occlusion alone, at full strength over a 20-unit radius.
  static void set_occlusion_renderer() {
    enh::EnhancedParams p;
    p.enabled = true;
    p.ssao = true;
    p.ssao_intensity = 1.0f;
    p.ssao_radius = 20.0f;
    p.shadow_darkness = 1.0f;
    enh::set_params(&p);
  }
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

// A draw between two casters that writes no depth is no caster: the quad in front of the light casts no
// shadow even when the casters before and after it share their pipelines and viewport.
TEST_F(LitScene, ADrawWithoutDepthWritesBetweenCastersCastsNoShadow) {
  using namespace easel::gx;
  set_renderer(true, true);
  const auto scene = [](bool middle) {
    return [middle] {
      lit_textured_setup();
      send_shadow_light(-60);
      facing_quad(-60, -45, 60, 45, -100);
      if (middle) {
        GXSetZMode(1, GX_LEQUAL, 0);
        facing_quad(-5, -5, 5, 5, -80);
        GXSetZMode(1, GX_LEQUAL, 1);
      }
      facing_quad(55, 40, 58, 43, -90); // a small caster far from the centre
      easel_gx_enhanced_scene_end();
      facing_quad(-60, -45, 60, 45, -100);
      easel_gx_set_option52(0);
    };
  };
  frame(scene(true)); // pipelines and targets are built by the first frames
  const Frame open = frame(scene(false));
  const Frame middle = frame(scene(true));
  ASSERT_FALSE(open.empty());
  ASSERT_FALSE(middle.empty());
  // Beside the quad's own pixels, where a caster there would shadow the wall (see the occluder test).
  for (const uint32_t x : {354u, 290u}) {
    EXPECT_TRUE(gxdraw::near(middle.at(x, 240), open.at(x, 240), 2))
        << x << ": " << luma(middle.at(x, 240)) << " vs " << luma(open.at(x, 240));
  }
}

// Where the device has no timestamp queries the light-shadow passes are timed only when wall time is asked
// for: each pass then runs again alone after the frame, the picture stays as it was, nothing is logged, and
// the ray-marched mask has no atlas to time.
TEST_F(LitScene, WithoutTimestampQueriesThePassesAreTimedByTheWallClockOnlyWhenAskedFor) {
  if (wgpuDeviceHasFeature(easel::webgpu::g_device.get(), WGPUFeatureName_TimestampQuery)) {
    GTEST_SKIP() << "the device was opened with timestamp queries";
  }
  const auto scene = shadow_scene(true);
  const bool saved_timing = enh::switches().gpu_timing;
  enh::switches().gpu_timing = true;
  struct Restore {
    bool timing;
    ~Restore() {
      enh::set_wall_timing(false);
      enh::switches().gpu_timing = timing;
    }
  } restore{saved_timing};
  set_renderer(true, true);
  frame(scene); // pipelines and targets are built by the first frames
  const Frame untimed = frame(scene);
  double ms[3] = {-1, -1, -1};
  enh::ShadowTiming source = enh::ShadowTiming::Timestamps;
  EXPECT_EQ(enh::shadow_timing_source(), enh::ShadowTiming::None);
  EXPECT_FALSE(enh::last_shadow_timing(ms, &source));
  EXPECT_EQ(source, enh::ShadowTiming::None);

  enh::set_wall_timing(true);
  EXPECT_EQ(enh::shadow_timing_source(), enh::ShadowTiming::WallTime);
  const Frame timed = frame(scene);
  ASSERT_FALSE(untimed.empty());
  EXPECT_EQ(timed.rgb, untimed.rgb);
  ASSERT_TRUE(enh::last_shadow_timing(ms, &source));
  EXPECT_EQ(source, enh::ShadowTiming::WallTime);
  EXPECT_GT(ms[0], 0.0) << "depth pre-pass";
  EXPECT_GT(ms[1], 0.0) << "shadow-map atlas";
  EXPECT_GT(ms[2], 0.0) << "mask";

  // The ray-marched mask (no atlas).
  set_renderer(true, true, 1, 256, 0);
  frame(scene);
  frame(scene);
  ASSERT_TRUE(enh::last_shadow_timing(ms, &source));
  EXPECT_GT(ms[0], 0.0);
  EXPECT_EQ(ms[1], 0.0);
  EXPECT_GT(ms[2], 0.0);
  EXPECT_FALSE(gxdraw::logged("light shadows GPU"));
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
  set_occlusion_renderer();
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

// A flat wall that faces the camera and fills the view has nothing to occlude it: under ambient occlusion
// its darkening (plane 4 of the mask) is 0 at every texel, out to the edges and corners where the wall is
// seen at a slant, and the picture is the one without the renderer. In a 4:3 view, a wide 16:9 one
// letterboxed into the frame, and an off-centre one.
TEST_F(LitScene, AFlatWallFacingTheCameraIsNotOccludedAnywhere) {
  struct Case {
    const char* name;
    View view;
  };
  const float f60 = 1.7320508f, f90 = 1.0f;
  const Case cases[] = {
      {"4:3, 60 degrees", {}},
      {"16:9, 90 degrees, letterboxed", {f90 * 9 / 16, f90, 0, {0, 60, 640, 360}}},
      {"4:3, 60 degrees, off-centre", {f60 * 0.75f, f60, 0.5f, {0, 0, 640, 480}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wall_scene = [&c] {
      lit_textured_setup(c.view);
      easel_gx_set_option52(1);
      // The first pass's depth makes the occlusion mask that the second pass reads.
      facing_quad(-400, -300, 400, 300, -100);
      easel_gx_enhanced_scene_end();
      facing_quad(-400, -300, 400, 300, -100);
      easel_gx_set_option52(0);
    };
    set_occlusion_renderer();
    frame(wall_scene);
    const Frame on = frame(wall_scene);
    ASSERT_FALSE(on.empty());
    const MaskLayout m = mask_layout();
    ASSERT_GT(m.width, 0u);
    const std::vector<uint8_t> mask = read_mask(5 * m.plane_bytes());
    ASSERT_FALSE(mask.empty());
    uint32_t darkest = 0, dark_x = 0, dark_y = 0, darkened = 0;
    for (uint32_t y = 0; y < m.height; ++y) {
      for (uint32_t x = 0; x < m.width; ++x) {
        const uint8_t d = mask[m.at(4, x, y, 0)];
        darkened += d != 0;
        if (d > darkest) darkest = d, dark_x = x, dark_y = y;
      }
    }
    EXPECT_EQ(darkened, 0u) << "darkest " << darkest << " at mask texel " << dark_x << "," << dark_y << " of "
                            << m.width << "x" << m.height;
    set_renderer(false);
    const Frame off = frame(wall_scene);
    ASSERT_FALSE(off.empty());
    uint32_t differ = 0, worst = 0;
    for (uint32_t y = 0; y < on.height; ++y) {
      for (uint32_t x = 0; x < on.width; ++x) {
        const Rgb a = on.at(x, y), b = off.at(x, y);
        const uint32_t d = static_cast<uint32_t>(std::abs(luma(a) - luma(b)));
        differ += !gxdraw::near(a, b, 1);
        worst = std::max(worst, d);
      }
    }
    EXPECT_EQ(differ, 0u) << "pixels unlike the unlit picture; the worst by " << worst << " (sum of channels)";
  }
}

// The light-shadow mask read back at a wall texel that an occluder hides from the light, in the shadow
// ring around where the occluder shows. A wall facing away from the light is never shadowed by it, even
// with a caster between them (here behind the wall, in the atlas only).
TEST_F(LitScene, TheShadowMaskOfAWallFacingTowardsOrAwayFromTheLight) {
  struct Case {
    const char* name;
    float light_z, occluder_z;
    bool shadowed;
  };
  const Case cases[] = {
      {"light in front, occluder between", -60, -80, true},
      {"light behind the wall, occluder between", -120, -110, false},
  };
  set_shadowed_renderer(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto draw = [&c] {
      lit_textured_setup();
      send_shadow_light(c.light_z);
      facing_quad(-60, -45, 60, 45, -100);
      facing_quad(-5, -5, 5, 5, c.occluder_z);
      easel_gx_enhanced_scene_end();
      easel_gx_set_option52(0);
    };
    MaskLayout m{};
    std::vector<uint8_t> mask;
    ASSERT_NO_FATAL_FAILURE(redraw_into_filled_mask(draw, 1, m, mask));
    // x 354 lies 34 pixels right of the centre: behind the occluder of the first case seen from the light,
    // and inside the shadow the hidden occluder would throw in the second.
    const uint8_t ring = mask[m.at_screen(0, 354, 240)];
    const uint8_t open = mask[m.at_screen(0, 600, 240)];
    EXPECT_LT(open, 32) << "the wall outside any shadow";
    if (c.shadowed) EXPECT_GT(ring, 100);
    else EXPECT_EQ(ring, 0);
  }
}

// Three casters in front of a wall lit by one shadow-casting light, each placed by its own model matrix
// (loaded into the same matrix slot before it): two bars of one shape, the second turned upright by its
// matrix, and a square. Each shadow falls where, and with the shape, its own matrix and vertices put it;
// a caster drawn with another's block moves or turns a shadow. Once with one vertex format, once with
// the upright bar in another (its own pipelines, between the others').
TEST_F(LitScene, EachCasterThrowsItsShadowThroughItsOwnMatrix) {
  using namespace easel::gx;
  struct Caster {
    const char* name;
    int16_t hx, hy; // half size about the quad's origin
    float tx, ty;   // where the matrix puts that origin, 80 units ahead
    bool upright;   // the matrix turns it a quarter turn
  };
  // Light at depth 60, casters at 80, wall at 100: a shadow is its caster scaled twice about the
  // light, which lies on the view axis.
  const Caster casters[] = {
      {"left bar", 5, 2, -13, 9, false},
      {"upright bar", 5, 2, 13, 9, true},
      {"square", 2, 2, 0, -10, false},
  };
  struct Case {
    const char* name;
    uint8_t upright_format; // the vertex format the upright bar is drawn with
  };
  const Case cases[] = {{"one vertex format", 0}, {"the upright bar in another vertex format", 1}};
  set_renderer(true, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto draw = [&] {
      lit_textured_setup();
      // Format 1: the same attributes with 16-bit integer positions.
      GXSetVtxAttrFmt(1, GX_VA_POS, GX_POS_XYZ, GX_S16, 0);
      GXSetVtxAttrFmt(1, GX_VA_NRM, GX_NRM_XYZ, GX_F32, 0);
      GXSetVtxAttrFmt(1, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
      send_shadow_light(-60);
      facing_quad(-60, -45, 60, 45, -100);
      for (const Caster& k : casters) {
        const float turned[3][4] = {{0, -1, 0, k.tx}, {1, 0, 0, k.ty}, {0, 0, 1, -80}};
        const float moved[3][4] = {{1, 0, 0, k.tx}, {0, 1, 0, k.ty}, {0, 0, 1, -80}};
        GXLoadPosMtxImm(k.upright ? turned : moved, 0);
        const uint8_t format = k.upright ? c.upright_format : 0;
        GXBegin(GX_QUADS, format, 4);
        const int16_t xs[4] = {static_cast<int16_t>(-k.hx), k.hx, k.hx, static_cast<int16_t>(-k.hx)};
        const int16_t ys[4] = {k.hy, k.hy, static_cast<int16_t>(-k.hy), static_cast<int16_t>(-k.hy)};
        for (int i = 0; i < 4; ++i) {
          if (format == 0) GXPosition3f32(xs[i], ys[i], 0);
          else GXPosition3s16(xs[i], ys[i], 0);
          GXNormal3f32(0, 0, 1);
          GXTexCoord2f32(i == 1 || i == 2 ? 1.0f : 0.0f, i >= 2 ? 1.0f : 0.0f);
        }
        GXEnd();
      }
      easel_gx_enhanced_scene_end();
      easel_gx_set_option52(0);
    };
    MaskLayout m{};
    std::vector<uint8_t> mask;
    ASSERT_NO_FATAL_FAILURE(redraw_into_filled_mask(draw, 1, m, mask));
    // The mask under a point of the wall (the view maps 1 unit at depth 100 to 4.157 pixels).
    const auto at_wall = [&](float x, float y) {
      const auto sx = static_cast<uint32_t>(std::lround(320 + 4.1569219f * x));
      const auto sy = static_cast<uint32_t>(std::lround(240 - 4.1569219f * y));
      return int{mask[m.at_screen(0, sx, sy)]};
    };
    for (const Caster& k : casters) {
      SCOPED_TRACE(k.name);
      // The shadow's centre and half size on the wall; along each axis, away from the view axis (where
      // the caster itself is not in the way), a point 4 units inside its edge and one 5 units outside.
      const float cx = 2 * k.tx, cy = 2 * k.ty;
      const float sx = 2.0f * (k.upright ? k.hy : k.hx), sy = 2.0f * (k.upright ? k.hx : k.hy);
      const float dx = cx < 0 ? -1 : 1, dy = cy < 0 ? -1 : 1;
      EXPECT_GT(at_wall(cx, cy), 100) << "centre";
      EXPECT_GT(at_wall(cx + dx * std::max(sx - 4, 0.0f), cy), 100) << "inside along x";
      EXPECT_GT(at_wall(cx, cy + dy * std::max(sy - 4, 0.0f)), 100) << "inside along y";
      EXPECT_LT(at_wall(cx + dx * (sx + 5), cy), 32) << "outside along x";
      EXPECT_LT(at_wall(cx, cy + dy * (sy + 5)), 32) << "outside along y";
    }
  }
}

// Two shadowed lights whose shadow slots run against their list order: the first light asks for a weak
// shadow (weight 1) and so takes slot 1, the second a full one and slot 0. Each light has an occluder in
// front of it; each slot's mask byte carries the shadow of its own light, not the other's.
TEST_F(LitScene, EachShadowSlotCarriesItsOwnLightsShadowWhateverTheListOrder) {
  set_shadowed_renderer(2);
  const auto draw = [] {
    lit_textured_setup();
    enh::EnhancedLight lights[2]{};
    for (int i = 0; i < 2; ++i) {
      lights[i].position[0] = i == 0 ? -30.0f : 30.0f;
      lights[i].position[2] = -60;
      lights[i].color[0] = lights[i].color[1] = lights[i].color[2] = 0.5f;
      lights[i].radius = 80;
      lights[i].intensity = 1;
      lights[i].flags = enh::kLightCastsShadow | (i == 0 ? 1u << 8 : 0u);
    }
    easel_gx_set_option52(1);
    send_lights(lights, 2);
    facing_quad(-60, -45, 60, 45, -100);
    facing_quad(-35, -5, -25, 5, -80);
    facing_quad(25, -5, 35, 5, -80);
    easel_gx_enhanced_scene_end();
    easel_gx_set_option52(0);
  };
  MaskLayout m{};
  std::vector<uint8_t> mask;
  ASSERT_NO_FATAL_FAILURE(redraw_into_filled_mask(draw, 1, m, mask));
  ASSERT_EQ(enh::state().shadowed_count, 2u);
  EXPECT_EQ(enh::state().slots[0], 1u) << "the first light, asking for the weaker shadow";
  EXPECT_EQ(enh::state().slots[1], 0u);
  // The wall straight behind each occluder as the camera sees it (1 unit at depth 100 is 4.157 pixels),
  // where only that occluder's own light is blocked.
  const uint32_t left_x = 195, right_x = 445, y = 240;
  struct Case {
    uint32_t slot, shadowed_x, open_x;
  };
  for (const Case& c : {Case{0, right_x, left_x}, Case{1, left_x, right_x}}) {
    SCOPED_TRACE(c.slot);
    EXPECT_GT(mask[m.at_screen(c.slot, c.shadowed_x, y)], 100) << "behind the occluder of this slot's light";
    EXPECT_LT(mask[m.at_screen(c.slot, c.open_x, y)], 32) << "behind the other light's occluder";
  }
}

// A ghost (draw class 2) between the light and the wall is no shadow caster: the wall behind it keeps its
// light, where an ordinary draw (class 1) in the same place shadows it.
TEST_F(LitScene, AGhostBetweenTheLightAndTheWallCastsNoShadow) {
  struct Case {
    const char* name;
    uint8_t occluder_class;
    bool shadowed;
  };
  const Case cases[] = {{"an ordinary draw", 1, true}, {"a ghost", 2, false}};
  set_shadowed_renderer(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto draw = [&c] {
      lit_textured_setup();
      send_shadow_light(-60);
      facing_quad(-60, -45, 60, 45, -100);
      easel_gx_set_option52(c.occluder_class);
      facing_quad(-5, -5, 5, 5, -80);
      easel_gx_set_option52(1);
      easel_gx_enhanced_scene_end();
      easel_gx_set_option52(0);
    };
    MaskLayout m{};
    std::vector<uint8_t> mask;
    ASSERT_NO_FATAL_FAILURE(redraw_into_filled_mask(draw, 1, m, mask));
    // In the shadow ring around where the occluder shows (see the mask test of a wall facing the light).
    const uint8_t ring = mask[m.at_screen(0, 354, 240)];
    if (c.shadowed) EXPECT_GT(ring, 100);
    else EXPECT_LT(ring, 32);
  }
}

// An emissive (additive) draw glows: with bloom on, and the scene itself kept out of the bloom, the wall
// around the draw brightens; the glow buffer the scene's glow flush filled reaches the bloom chain.
TEST_F(LitScene, AnEmissiveDrawBloomsOntoTheWallAroundIt) {
  using namespace easel::gx;
  const auto set_bloom = [](bool on) {
    enh::EnhancedParams p;
    p.enabled = true;
    p.shadow_darkness = 1.0f;
    p.bloom = on;
    p.bloom_intensity = 1.0f;
    p.bloom_threshold = 2.0f; // nothing of the scene passes
    p.bloom_radius = 1.0f;
    p.bloom_scene = 0.0f;
    p.bloom_emissive = 1.0f;
    enh::set_params(&p);
  };
  const auto draw = [] {
    lit_textured_setup();
    easel_gx_set_option52(1);
    facing_quad(-60, -45, 60, 45, -100);
    // A white emissive square added onto the wall, depth-tested, writing no depth.
    GXSetZMode(1, GX_LEQUAL, 0);
    GXSetBlendMode(GX_BM_BLEND, 1, 1, 0);
    GXSetChanAmbColor(GX_COLOR0A0, GXColor{255, 255, 255, 255});
    facing_quad(-5, -5, 5, 5, -90);
    easel_gx_enhanced_scene_end();
    easel_gx_set_option52(0);
  };
  set_bloom(false);
  frame(draw);
  const Frame plain = frame(draw);
  set_bloom(true);
  frame(draw); // the first bloom frame may still be building its pipelines
  const Frame bloom = frame(draw);
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(bloom.empty());
  // The square covers x 320 +- 23 on screen; the wall 12 pixels beside it, and far from it.
  const uint32_t near_x = 355, far_x = 600, y = 240;
  EXPECT_GT(luma(bloom.at(near_x, y)), luma(plain.at(near_x, y)) + 15)
      << luma(bloom.at(near_x, y)) << " vs " << luma(plain.at(near_x, y));
  EXPECT_TRUE(gxdraw::near(bloom.at(far_x, 60), plain.at(far_x, 60), 2)) << "far from the glow";
}

// Each mask plane carries four lights: the planes past the last light's are left as they were.
TEST_F(LitScene, ShadowedLightsCopyOnlyTheirMaskPlanes) {
  struct Case {
    int lights;
    uint32_t planes;
  };
  const Case cases[] = {{1, 1}, {5, 2}, {13, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lights);
    set_shadowed_renderer(c.lights);
    const auto draw = [&c] {
      lit_textured_setup();
      std::vector<enh::EnhancedLight> lights(c.lights);
      for (int i = 0; i < c.lights; ++i) {
        lights[i].position[0] = -50.0f + 8.0f * i;
        lights[i].position[2] = -70;
        lights[i].color[0] = lights[i].color[1] = lights[i].color[2] = 0.2f;
        lights[i].radius = 60;
        lights[i].intensity = 1;
        lights[i].flags = enh::kLightCastsShadow;
      }
      easel_gx_set_option52(1);
      send_lights(lights.data(), static_cast<uint32_t>(lights.size()));
      facing_quad(-60, -45, 60, 45, -100);
      facing_quad(-5, -5, 5, 5, -80);
      easel_gx_enhanced_scene_end();
      easel_gx_set_option52(0);
    };
    MaskLayout m{};
    std::vector<uint8_t> mask;
    ASSERT_NO_FATAL_FAILURE(redraw_into_filled_mask(draw, 4, m, mask));
    for (uint32_t plane = 0; plane < 4; ++plane) {
      // Every texel of the mask's width in a written plane, none in the others.
      uint64_t untouched = 0;
      for (uint32_t y = 0; y < m.height; ++y) {
        for (uint32_t x = 0; x < m.width; ++x) {
          for (uint32_t b = 0; b < 4; ++b) untouched += mask[m.at(plane, x, y, b)] == 0xA5;
        }
      }
      if (plane < c.planes) EXPECT_LT(untouched, uint64_t{m.width} * m.height / 100) << "plane " << plane;
      else EXPECT_EQ(untouched, uint64_t{4} * m.width * m.height) << "plane " << plane;
    }
  }
}

// The scene-end composite drawn into a small white target: with the glow view it writes black where it
// runs (its alpha 0 drops the scene). A valid scissor inside the target limits it; one that reaches past
// the target is ignored and the whole target is composited.
TEST_F(LitScene, TheCompositeScissorIsIgnoredWhenItReachesPastTheTarget) {
  set_renderer(true);
  ASSERT_FALSE(frame(scene).empty());
  ASSERT_TRUE(enh::create_effect_pipelines());
  struct Case {
    const char* name;
    bool valid;
    uint32_t scissor[4];
    uint32_t x0, y0, x1, y1; // the composited rectangle
  };
  constexpr uint32_t W = 16, H = 16;
  const Case cases[] = {
      {"inside", true, {4, 2, 8, 10}, 4, 2, 12, 12},
      {"past the right edge", true, {8, 0, 16, 16}, 0, 0, W, H},
      {"past the bottom edge", true, {0, 10, 16, 8}, 0, 0, W, H},
      {"none", false, {4, 2, 8, 10}, 0, 0, W, H},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    easel::webgpu::Texture color = composite_glow_debug(W, H, c.valid, c.scissor);
    const std::vector<uint8_t> px = read_texture(color.get(), W, H);
    ASSERT_EQ(px.size(), 256u * H);
    int wrong = 0;
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t x = 0; x < W; ++x) {
        const bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        const uint8_t want = inside ? 0 : 255;
        const uint8_t* p = &px[256 * y + 4 * x];
        if (p[0] != want || p[1] != want || p[2] != want) {
          if (++wrong <= 4) ADD_FAILURE() << "pixel " << x << "," << y << " " << int{p[0]} << " want " << int{want};
        }
      }
    }
  }
}

float half_to_float(uint16_t h) {
  const int exponent = (h >> 10) & 31, mantissa = h & 1023;
  const float v = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                : std::ldexp(static_cast<float>(mantissa | 1024), exponent - 25);
  return (h & 0x8000) ? -v : v;
}

// The realistic beam's scattering pass where no light reaches the ray: (0, 0, view depth, 1), the depth
// 60000 over empty sky. Left half of the target empty (depth 0), right half a surface at view depth 20.
// The prewarm thread may build the composite for the window's format while a scene end composites into a
// target of another format: the reference the scene end was handed stays the pipeline of its own format
// (one of the wrong format would be a device error, fatal here).
TEST_F(LitScene, ACompositeHandedOutStaysItsFormatsAfterARebuildForAnother) {
  set_renderer(true);
  ASSERT_FALSE(frame(scene).empty());
  ASSERT_TRUE(enh::create_effect_pipelines());
  const easel::webgpu::RenderPipeline rgba = enh::ensure_composite_pipeline(WGPUTextureFormat_RGBA8Unorm, 1);
  const easel::webgpu::RenderPipeline bgra = enh::ensure_composite_pipeline(WGPUTextureFormat_BGRA8Unorm, 1);
  ASSERT_TRUE(rgba && bgra);
  EXPECT_NE(rgba.get(), bgra.get());
  easel::webgpu::Texture target =
      make_texture(4, 4, WGPUTextureFormat_RGBA8Unorm, WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc);
  easel::webgpu::TextureView view(wgpuTextureCreateView(target.get(), nullptr));
  submit([&](WGPUCommandEncoder encoder) {
    WGPURenderPassEncoder pass = tktest::beginClearedPass(encoder, view.get());
    wgpuRenderPassEncoderSetPipeline(pass, rgba.get());
    wgpuRenderPassEncoderEnd(pass);
    wgpuRenderPassEncoderRelease(pass);
  });
  // And the scene end asks again for the format it draws into.
  EXPECT_NE(enh::ensure_composite_pipeline(WGPUTextureFormat_RGBA8Unorm, 1).get(), bgra.get());
}

TEST_F(LitScene, ABeamThatMissesGivesTheDepthAlone) {
  set_renderer(true);
  ASSERT_FALSE(frame(scene).empty());
  ASSERT_TRUE(enh::create_effect_pipelines());
  ASSERT_TRUE(enh::effects().beam_pass);
  struct Case {
    const char* name;
    float lpos[4], ldir[4];
    float range;
  };
  const Case cases[] = {
      {"no flashlight", {0, 0, -5, 0}, {0, 0, 1, 0}, 500},
      {"a cone pointing away, behind the camera", {0, 0, 10, 1}, {0, 0, -1, 0}, 500},
      {"a cone off to the side", {300, 0, 0, 1}, {0, 0, 1, 0}, 500},
  };
  constexpr uint32_t W = 16, H = 8;
  easel::webgpu::Texture depth = make_texture(W, H, WGPUTextureFormat_R32Float,
                                              WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst);
  std::vector<float> depths(W * H);
  for (uint32_t i = 0; i < W * H; ++i) depths[i] = i % W < W / 2 ? 0.0f : 0.5f;
  WGPUTexelCopyTextureInfo dst{};
  dst.texture = depth.get();
  dst.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferLayout layout{};
  layout.bytesPerRow = W * 4;
  layout.rowsPerImage = H;
  const WGPUExtent3D extent{W, H, 1};
  wgpuQueueWriteTexture(easel::webgpu::g_queue.get(), &dst, depths.data(), depths.size() * 4, &layout, &extent);
  easel::webgpu::TextureView depth_view(wgpuTextureCreateView(depth.get(), nullptr));
  easel::webgpu::Texture out = make_texture(W, H, WGPUTextureFormat_RGBA16Float,
                                            WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc);
  easel::webgpu::TextureView out_view(wgpuTextureCreateView(out.get(), nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // View z = -10 / stored depth: 0.5 lies 20 units ahead.
    enh::Fx fx{};
    fx.size[0] = W;
    fx.size[1] = H;
    fx.vp[2] = W;
    fx.vp[3] = H;
    fx.proj[0] = fx.proj[1] = 1;
    fx.projz[1] = -10;
    fx.dr[1] = 1;
    std::copy(std::begin(c.lpos), std::end(c.lpos), fx.lpos);
    std::copy(std::begin(c.ldir), std::end(c.ldir), fx.ldir);
    fx.beam[6][0] = 1; // density
    fx.beam[6][2] = 8; // steps
    fx.beam[6][3] = c.range;
    fx.beam[7][0] = 0.9f; // cosine of the half angle
    // A bright light: were the ray inside the beam, it would scatter.
    fx.lcol[0] = fx.lcol[1] = fx.lcol[2] = fx.lcol[3] = 1;
    fx.lcos[0] = fx.ldist[0] = 1;
    fx.beam[11][1] = fx.beam[11][2] = 100;
    const uint32_t offset = put_fx(fx);
    submit([&](WGPUCommandEncoder encoder) {
      easel::webgpu::BindGroup group = enh::make_fx_bind_group(offset, nullptr, nullptr, nullptr, depth_view.get());
      enh::fullscreen_pass(encoder, "Test beam", out_view.get(), enh::effects().beam_pass.get(), group.get(), false,
                           nullptr, {0.5, 0.5, 0.5, 0.5});
    });
    const std::vector<uint8_t> px = read_texture(out.get(), W, H);
    ASSERT_EQ(px.size(), 256u * H);
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t x = 0; x < W; ++x) {
        uint16_t h[4];
        std::memcpy(h, &px[256 * y + 8 * x], sizeof h);
        const float want_z = x < W / 2 ? 60000.0f : 20.0f;
        const float r = half_to_float(h[0]), g = half_to_float(h[1]), z = half_to_float(h[2]), a = half_to_float(h[3]);
        if (r != 0 || g != 0 || std::fabs(z - want_z) > want_z * 1e-3f || a != 1) {
          ADD_FAILURE() << "texel " << x << "," << y << ": " << r << " " << g << " " << z << " " << a;
          return;
        }
      }
    }
  }
}

// Casters flushed in two parts within one scene (as before an EFB copy), with the atlas and with the
// ray-marched mask (whose pre-pass replays every caster of the frame at each flush): the second flush still
// has the first one's casters, so the occluder drawn before the split shadows the wall as with one flush.
TEST_F(LitScene, CastersFlushedInTwoPartsShadowAsOneFlushDoes) {
  const auto scene = [](bool occluder, bool split) {
    return [occluder, split] {
      lit_textured_setup();
      send_shadow_light(-60);
      facing_quad(-60, -45, 60, 45, -100);
      if (occluder) facing_quad(-5, -5, 5, 5, -80);
      if (split) {
        easel::gx::fifo::drain();
        enh::flush();
      }
      // A small caster far from the centre, of its own colour so that it does not merge into the draw before.
      GXSetChanMatColor(easel::gx::GX_COLOR0A0, GXColor{250, 250, 250, 255});
      facing_quad(55, 40, 58, 43, -90);
      easel_gx_enhanced_scene_end();
      facing_quad(-60, -45, 60, 45, -100);
      easel_gx_set_option52(0);
    };
  };
  // Just left of the occluder (x 320 +- 26 on screen) both masks darken the wall; the ray-marched one's
  // shadow ring is narrower than the atlas's.
  const uint32_t ring_x = 288, lit_x = 403, y = 240;
  for (const int mode : {1, 0}) {
    set_renderer(true, true, 1, 256, mode);
    frame(scene(true, true)); // pipelines and targets are built by the first frames
    const Frame open = frame(scene(false, true));
    const Frame whole = frame(scene(true, false));
    const Frame split = frame(scene(true, true));
    ASSERT_FALSE(open.empty());
    ASSERT_FALSE(split.empty());
    EXPECT_LT(luma(split.at(ring_x, y)) + 60, luma(open.at(ring_x, y)))
        << "mode " << mode << ": " << luma(split.at(ring_x, y)) << " vs " << luma(open.at(ring_x, y));
    EXPECT_TRUE(gxdraw::near(split.at(ring_x, y), whole.at(ring_x, y), 2)) << "mode " << mode;
    EXPECT_TRUE(gxdraw::near(split.at(lit_x, y), whole.at(lit_x, y), 2)) << "mode " << mode;
  }
}

} // namespace
