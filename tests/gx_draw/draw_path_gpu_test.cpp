// The draw path's rules seen from a running frame: culled and counted draws, instance counts, rebuilds only
// on dirty state, the draw log's skips, the bind-group sweep, the module cache's eviction, and offscreen
// passes and pass splits issued from the FIFO thread.
#include "draw_fixture.h"
#include "easel/frame/frame_core.h"
#include "easel/device/gpu.h"
#include "easel/gx/gpu/bind_group_cache.h"
#include "easel/gx/gpu/draw_log.h"
#include "easel/gx/draw_record.h"
#include "easel/gx/gpu/draw_submit.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/config_build.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/frame/recording.h"

#include <fstream>
#include <sstream>

using namespace easel;
using namespace easel::gx;
using namespace gxdraw;

namespace {

// A triangle, then a line across the cell row at y = 200 (2 pixels wide).
void triangle_and_line() {
  setup_2d();
  color_format();
  GXSetCullMode(GX_CULL_ALL);
  quad(10, 10, 90, 90, -0.5f, 255, 0, 0);
  GXSetLineWidth(12, 0); // 2 pixels
  GXBegin(GX_LINES, 0, 2);
  GXPosition3f32(100, 200, -0.5f);
  GXColor4u8(0, 255, 0, 255);
  GXPosition3f32(500, 200, -0.5f);
  GXColor4u8(0, 255, 0, 255);
  GXEnd();
  GXSetCullMode(GX_CULL_NONE);
}

TEST_F(DrawTest, CullAllSkipsAllButLines) {
  const Frame f = frame(triangle_and_line);
  ASSERT_FALSE(f.empty());
  EXPECT_TRUE(near(f.at(50, 50), {16, 32, 48}, 0));
  EXPECT_TRUE(near(f.at(300, 200), {0, 255, 0}, 2));
  EXPECT_TRUE(near(f.at(300, 205), {16, 32, 48}, 0));
}

// Records a draw of the primitive inside an open frame and returns the recorded draw.
DrawRecord record_of(uint8_t primitive, uint16_t vertices) {
  color_format();
  GXBegin(primitive, 0, vertices);
  for (uint16_t i = 0; i < vertices; ++i) {
    GXPosition3f32(10.0f * i, 10.0f * (i & 1), -0.5f);
    GXColor4u8(255, 255, 255, 255);
  }
  GXEnd();
  fifo::drain();
  const DrawRecord* r = gfx::last_gx_draw();
  return r ? *r : DrawRecord{};
}

TEST_F(DrawTest, InstanceCountsAndRebuildsOnlyOnDirtyState) {
  ASSERT_TRUE(easel_begin_frame());
  setup_2d();
  EXPECT_EQ(record_of(GX_LINESTRIP, 5).instanceCount, 4u);
  EXPECT_EQ(record_of(GX_LINES, 5).instanceCount, 2u);
  EXPECT_EQ(record_of(GX_POINTS, 5).instanceCount, 5u);
  EXPECT_EQ(record_of(GX_TRIANGLES, 6).instanceCount, 1u);
  // The same state again (a new draw since the primitive class changes): no configuration build for the
  // second of two identical line strips.
  record_of(GX_LINESTRIP, 3);
  const uint64_t builds = config_builds();
  GXBegin(GX_LINESTRIP, 0, 3);
  for (int i = 0; i < 3; ++i) {
    GXPosition3f32(1, 1, -0.5f);
    GXColor4u8(1, 2, 3, 4);
  }
  GXEnd();
  fifo::drain();
  EXPECT_EQ(config_builds(), builds);
  // A register change that shapes the pipeline rebuilds it.
  GXSetBlendMode(GX_BM_BLEND, GX_BL_SRCALPHA, GX_BL_INVSRCALPHA, 0);
  record_of(GX_LINESTRIP, 3);
  EXPECT_EQ(config_builds(), builds + 1);
  easel_end_frame();
}

TEST_F(DrawTest, DrawSkipListAndLogLines) {
  DrawLogSettings settings;
  settings.path = dir_ + "draws.log";
  settings.skip = parse_draw_skip("3,5-7");
  set_draw_log_settings(settings);
  const Frame f = frame([] {
    setup_2d();
    color_format();
    // Nine draws that never merge: the blend mode changes between them.
    for (int i = 0; i < 9; ++i) {
      GXSetBlendMode(GX_BM_BLEND, (i & 1) ? 1 : GX_BL_SRCALPHA, 0, 0);
      quad(70.0f * i, 0, 70.0f * i + 60, 60, -0.5f, 255, 255, 255);
    }
  });
  set_draw_log_settings({});
  ASSERT_FALSE(f.empty());
  // Skipped draws leave the clear colour; the others are drawn.
  for (int i = 0; i < 9; ++i) {
    const bool skipped = i == 3 || (i >= 5 && i <= 7);
    EXPECT_EQ(near(f.at(70 * i + 30, 30), {16, 32, 48}, 0), skipped) << "draw " << i;
  }
  std::ifstream in(settings.path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  for (int d = 0; d < 9; ++d) {
    const bool skipped = d == 3 || (d >= 5 && d <= 7);
    const std::string head = " D" + std::to_string(d) + " prim=128 n=4";
    const size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << d;
    const size_t line = log.rfind('\n', at) + 1;
    EXPECT_EQ(log.substr(line, 8) == "SKIPPED ", skipped) << d;
  }
  EXPECT_NE(log.find("(9 draws)"), std::string::npos) << log.substr(0, 400);
}

uint32_t g_cache_frame = 0;
uint32_t cache_frame() { return g_cache_frame; }

TEST_F(DrawTest, BindGroupSweepAndResizeClear) {
  gfx::detail::set_cache_frame_source(cache_frame);
  const auto group_with = [](float lod) {
    WGPUSamplerDescriptor sd{};
    sd.lodMaxClamp = lod;
    sd.maxAnisotropy = 1;
    WGPUSampler s = gfx::get_sampler(sd);
    WGPUBindGroupEntry e[16];
    std::memset(e, 0, sizeof e);
    for (uint32_t i = 0; i < 8; ++i) {
      e[2 * i].binding = 2 * i;
      e[2 * i].textureView = g_emptyTextureView.get();
      e[2 * i + 1].binding = 2 * i + 1;
      e[2 * i + 1].sampler = s;
    }
    wgpuSamplerRelease(s);
    WGPUBindGroupDescriptor d{};
    d.layout = g_textureBindGroupLayout.get();
    d.entryCount = 16;
    d.entries = e;
    return gfx::get_bind_group(d);
  };
  g_cache_frame = 100;
  const uint64_t old_key = group_with(4);
  const uint64_t renewed = group_with(5);
  ASSERT_NE(old_key, renewed);
  const auto cached = [](uint64_t key) {
    WGPUBindGroup g = gfx::add_ref_bind_group(key);
    if (g) wgpuBindGroupRelease(g);
    return g != nullptr;
  };
  for (uint32_t f : {112u, 128u, 129u}) {
    g_cache_frame = f;
    gfx::update_bind_group_cache();
    EXPECT_TRUE(cached(old_key)) << f;
  }
  g_cache_frame = 130;
  EXPECT_EQ(group_with(5), renewed); // requested again: its count restarts
  g_cache_frame = 144;
  gfx::update_bind_group_cache();
  EXPECT_FALSE(cached(old_key));
  EXPECT_TRUE(cached(renewed));
  g_cache_frame = 160;
  gfx::update_bind_group_cache();
  EXPECT_TRUE(cached(renewed));
  g_cache_frame = 1000; // not a multiple of 16: nothing released
  gfx::update_bind_group_cache();
  EXPECT_TRUE(cached(renewed));
  const uint32_t samplers = gfx::detail::cached_samplers();
  gfx::clear_bind_group_cache();
  EXPECT_FALSE(cached(renewed));
  EXPECT_EQ(gfx::detail::cached_samplers(), samplers);
  gfx::detail::set_cache_frame_source(nullptr);
}

TEST_F(DrawTest, ShaderModuleCacheEvictsItsOldestAt385) {
  gfx::clear_gx_shader_modules();
  WGPUShaderSourceWGSL wgsl{};
  wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
  wgsl.code = {"@vertex fn vs_main() -> @builtin(position) vec4f { return vec4f(0.0); }", WGPU_STRLEN};
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &wgsl.chain;
  WGPUShaderModule module = wgpuDeviceCreateShaderModule(webgpu::g_device.get(), &md);
  ASSERT_NE(module, nullptr);
  for (uint64_t key = 1; key <= 384; ++key) gfx::detail::insert_shader_module(key, module);
  EXPECT_EQ(gfx::count_gx_shader_modules(), 384u);
  gfx::detail::insert_shader_module(385, module);
  const std::vector<uint64_t> keys = gfx::detail::shader_module_keys();
  ASSERT_EQ(keys.size(), 384u);
  EXPECT_EQ(keys.front(), 2u);
  EXPECT_EQ(keys.back(), 385u);
  gfx::detail::insert_shader_module(200, module); // already cached: nothing changes
  EXPECT_EQ(gfx::detail::shader_module_keys(), keys);
  gfx::clear_gx_shader_modules();
  wgpuShaderModuleRelease(module);
}

// Offscreen passes and 6-bit pass splits requested from the stream run on the FIFO thread; they never wait
// for that thread's own drain.
TEST_F(DrawTest, OffscreenPassesAndPassSplitsFromTheFifoThread) {
  const Frame f = frame([] {
    setup_2d();
    color_format();
    for (int i = 0; i < 4; ++i) {
      easel_gx_begin_offscreen(64, 64);
      quad(0, 0, 64, 64, -0.5f, 255, 0, 0);
      easel_gx_end_offscreen();
      // The 6-bit EFB with blending, dithered and not: draws of the two classes split the pass.
      GXSetPixelFmt(1, 0);
      GXSetBlendMode(GX_BM_BLEND, GX_BL_SRCALPHA, GX_BL_INVSRCALPHA, 0);
      GXSetDither(i & 1);
      quad(100.0f * i, 300, 100.0f * i + 80, 380, -0.5f, 0, 255, 0);
    }
    GXSetPixelFmt(0, 0);
    GXSetBlendMode(GX_BM_NONE, 1, 0, 0);
  });
  ASSERT_FALSE(f.empty());
  EXPECT_GT(f.at(340, 340).g, 200);
}

} // namespace

namespace {

// A viewport reaching past the target's top left: clamped for WebGPU, and the picture stays where the
// viewport puts it (the logical quad 0..320 x 0..240 lands at -80..280 x -80..200, not 0..320 x 0..240).
TEST_F(DrawTest, ClampedViewportKeepsThePicture) {
  const Frame f = frame([] {
    setup_2d();
    color_format();
    GXSetViewport(-80, -80, 720, 560, 0, 1);
    quad(0, 0, 320, 240, -0.5f, 255, 0, 0);
    GXSetViewport(0, 0, 640, 480, 0, 1);
  });
  ASSERT_FALSE(f.empty());
  EXPECT_TRUE(near(f.at(250, 180), {255, 0, 0}, 2));
  EXPECT_TRUE(near(f.at(300, 180), {16, 32, 48}, 0));
  EXPECT_TRUE(near(f.at(250, 220), {16, 32, 48}, 0));
}

// Depth ranges beyond 0..1 are clamped for WebGPU, and the draws keep the depths the unclamped ranges give.
TEST_F(DrawTest, ClampedDepthRangeKeepsTheDepths) {
  const Frame f = frame([] {
    setup_2d();
    depth_range_quads();
  });
  ASSERT_FALSE(f.empty());
  struct Probe {
    uint32_t x, y;
    Rgb want;
  };
  const Probe probes[] = {
      {220, 160, {255, 0, 0}},   {350, 220, {0, 255, 0}}, // far 2: red in front
      {420, 370, {0, 0, 255}},   {550, 440, {255, 255, 0}}, // near -1: blue in front
      {540, 150, {0, 255, 255}}, {460, 80, {255, 0, 255}}, // near 1, far 0: cyan in front
  };
  for (const Probe& p : probes) {
    const Rgb got = f.at(p.x, p.y);
    EXPECT_TRUE(near(got, p.want, 2)) << p.x << "," << p.y << ": " << got.r << " " << got.g << " " << got.b;
  }
}

} // namespace

namespace {

// Destination alpha with source-alpha blending: one dual-source pipeline where the device can blend with a
// second source (Mesa's lavapipe), else the alpha prepass and the main pipeline. Either way the colour
// blends by the shader's alpha and the destination alpha is the constant: a later quad blended by the
// destination alpha shows it (white where 255, the blended alpha where constant alpha is off).
TEST_F(DrawTest, DestinationAlphaVariantsBuild) {
  const bool dual_expected = std::getenv("TK_EXPECT_DUAL_SOURCE") != nullptr;
  if (dual_expected) ASSERT_TRUE(webgpu::g_has_dual_source_blending) << "this run's device must blend two sources";
  // A configuration the builder made from a position-only vertex format, then given destination alpha.
  g_gxState.vtxDesc[GX_VA_POS] = GX_DIRECT;
  g_gxState.vtxFmts[0][GX_VA_POS] = {1, 4, 0}; // XYZ, F32
  PipelineConfig c;
  populate_pipeline_config(c, GX_TRIANGLES, 0);
  c.depthCompare = 1;
  c.depthUpdate = 1;
  c.depthFunc = GX_LEQUAL;
  c.colorUpdate = 1;
  c.alphaUpdate = 1;
  c.dstAlpha = 255;
  c.blendMode = GX_BM_BLEND;
  c.blendSrcFactor = GX_BL_SRCALPHA;
  c.blendDstFactor = GX_BL_INVSRCALPHA;
  normalize_pipeline_config(c);
  gfx::RenderTargetLayout layout = gfx::RenderTargetLayout::empty();
  layout.color_count = 1;
  layout.color[0] = {0, WGPUTextureFormat_RGBA8Unorm, 64, 64};
  layout.depth_format = WGPUTextureFormat_Depth32Float;
  layout.update_hash();
  const gfx::CompiledPipeline p = gfx::create_gx_pipeline(c, layout);
  ASSERT_TRUE(p.main);
  EXPECT_EQ(static_cast<bool>(p.prepass), !webgpu::g_has_dual_source_blending);

  const Frame f = frame([] {
    setup_2d();
    color_format();
    GXSetPixelFmt(GX_PF_RGBA6_Z24, 0);
    GXSetAlphaUpdate(1);
    quad(100, 100, 540, 380, -0.5f, 128, 128, 128); // opaque grey, alpha 255
    GXSetBlendMode(GX_BM_BLEND, GX_BL_SRCALPHA, GX_BL_INVSRCALPHA, 0);
    GXSetDstAlpha(1, 255);
    quad(120, 120, 300, 360, -0.5f, 255, 0, 0, 64);
    GXSetDstAlpha(0, 0);
    quad(340, 120, 520, 360, -0.5f, 255, 0, 0, 64);
    // White times the destination alpha over the lower halves of both.
    GXSetBlendMode(GX_BM_BLEND, 6, 0, 0); // destination alpha, zero
    quad(100, 260, 540, 380, -0.5f, 255, 255, 255);
    GXSetBlendMode(GX_BM_NONE, 1, 0, 0);
    GXSetPixelFmt(GX_PF_RGB8_Z24, 0);
  });
  ASSERT_FALSE(f.empty());
  // Red at alpha 64 over grey: 255 * 64/255 + 128 * 191/255 = 160, and 128 * 191/255 = 96 (6-bit EFB).
  const Rgb blended{160, 96, 96};
  EXPECT_TRUE(near(f.at(210, 200), blended, 5)) << f.at(210, 200).r << "," << f.at(210, 200).g;
  EXPECT_TRUE(near(f.at(430, 200), blended, 5)) << f.at(430, 200).r << "," << f.at(430, 200).g;
  EXPECT_TRUE(near(f.at(210, 320), {255, 255, 255}, 5)) << "constant destination alpha 255: " << f.at(210, 320).r;
  // Without it the alpha blends too: 64 * 64/255 + 255 * 191/255 = 207.
  EXPECT_TRUE(near(f.at(430, 320), {207, 207, 207}, 6)) << "blended destination alpha: " << f.at(430, 320).r;
}

} // namespace
