// The fixed-function states, variants and early-Z split a GX configuration turns into, the draw log's
// switches and the range-fog table, checked without a device.
#include "easel/gx/gpu/bind_group_cache.h"
#include "easel/gx/config_build.h"
#include "easel/gx/gpu/draw_log.h"
#include "easel/gx/gpu/draw_submit.h"
#include "easel/gx/gpu/early_z.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/gx/uniforms.h"
#include "easel/gx/viewport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace easel;
using namespace easel::gx;

namespace {

// Feeds plain GX configuration values to the functions that turn them into WebGPU state
// descriptors, draw plans, lookup tables and cache keys, and compares the returned fields with
// expected ones. The pipeline tests start from base_config, change the few fields under test, and
// pass the result with a target layout and a variant to the code that derives states. The later
// tests check draw-log parsing, the fog table, bind-group keys and viewport clamping on values
// alone. Nothing is submitted to a GPU and the tests share no state, so they can run in any order.
constexpr uint32_t GX_NEVER = 0, GX_LESS = 1, GX_EQUAL = 2, GX_GREATER = 4, GX_NEQUAL = 5, GX_GEQUAL = 6;

// An opaque, depth-tested draw that writes colour, alpha and depth. The tests change single fields
// of it, so a different default here changes what many of them prove.
PipelineConfig base_config() {
  PipelineConfig c;
  c.depthCompare = 1;
  c.depthUpdate = 1;
  c.depthFunc = GX_LEQUAL;
  c.colorUpdate = 1;
  c.alphaUpdate = 1;
  // A negative value means no destination alpha. 0 is a real destination alpha value, so it cannot
  // serve as the off state.
  c.dstAlpha = -1;
  c.blendMode = GX_BM_NONE;
  c.blendSrcFactor = 1;
  c.blendDstFactor = 0;
  return c;
}

// Colour slot 0 is the scene and slot 1, when asked for, the normals target. The hash is refreshed
// last, once the formats and counts are set.
gfx::RenderTargetLayout scene_layout(bool normals = false, bool depth = true) {
  gfx::RenderTargetLayout l = gfx::RenderTargetLayout::empty();
  l.color_count = normals ? 2 : 1;
  l.color[0] = {0, WGPUTextureFormat_RGBA8Unorm, 640, 480};
  if (normals) l.color[1] = {1, WGPUTextureFormat_RGBA16Float, 640, 480};
  l.depth_format = depth ? WGPUTextureFormat_Depth32Float : WGPUTextureFormat_Undefined;
  l.update_hash();
  return l;
}

// The variant's four values are the variant number, then the colour, alpha and depth write
// switches. Passing false for core stands for a device without the core feature, which costs the
// depth bias clamp.
PipelineStates states(const PipelineConfig& c, PipelineVariant v = {0, 1, 1, 1}, bool core = true,
                      const gfx::RenderTargetLayout& l = scene_layout()) {
  return pipeline_states(c, l, v, core, false);
}

TEST(PipelineStates, DepthTestWritesAndMirroredComparisons) {
  struct Case {
    uint8_t compare, update;
    uint32_t func;
    WGPUCompareFunction expected;
    WGPUOptionalBool writes;
  };
  // Depth is stored reversed, so the ordered comparisons swap direction: LESS becomes Greater and
  // GEQUAL becomes LessEqual. EQUAL, NEQUAL, NEVER and ALWAYS have no direction and stay as they
  // are. In the first row the test is off, which must also stop depth writes although depthUpdate
  // is 1.
  const Case cases[] = {
      {0, 1, GX_LEQUAL, WGPUCompareFunction_Always, WGPUOptionalBool_False},
      {1, 1, GX_LEQUAL, WGPUCompareFunction_GreaterEqual, WGPUOptionalBool_True},
      {1, 0, GX_LESS, WGPUCompareFunction_Greater, WGPUOptionalBool_False},
      {1, 1, GX_GREATER, WGPUCompareFunction_Less, WGPUOptionalBool_True},
      {1, 1, GX_GEQUAL, WGPUCompareFunction_LessEqual, WGPUOptionalBool_True},
      {1, 1, GX_NEVER, WGPUCompareFunction_Never, WGPUOptionalBool_True},
      {1, 1, GX_EQUAL, WGPUCompareFunction_Equal, WGPUOptionalBool_True},
      {1, 1, GX_NEQUAL, WGPUCompareFunction_NotEqual, WGPUOptionalBool_True},
      {1, 1, GX_ALWAYS, WGPUCompareFunction_Always, WGPUOptionalBool_True},
  };
  for (const Case& k : cases) {
    PipelineConfig c = base_config();
    c.depthCompare = k.compare;
    c.depthUpdate = k.update;
    c.depthFunc = k.func;
    // The update flag goes into both the configuration and the variant, so the table never has the
    // two disagree; the check after the loop covers that case.
    const PipelineStates s = states(c, {0, 1, 1, k.update});
    EXPECT_EQ(s.depth.depthCompare, k.expected) << "func " << k.func;
    EXPECT_EQ(s.depth.depthWriteEnabled, k.writes) << "func " << k.func;
  }
  // The variant's depth-write byte is ANDed in.
  EXPECT_EQ(states(base_config(), {0, 1, 1, 0}).depth.depthWriteEnabled, WGPUOptionalBool_False);
  // No depth attachment: no depth state whatever the configuration says.
  EXPECT_FALSE(states(base_config(), {0, 1, 1, 1}, true, scene_layout(false, false)).hasDepth);
}

TEST(PipelineStates, DepthBiasIsNegatedAndRoundedAwayFromZero) {
  // Reversed depth flips the sign of the bias, and WebGPU takes it as an integer. 1.5 becomes -1.5
  // and then -2; 0.3 becomes -1 rather than 0, so a small bias is not lost.
  const float biases[][2] = {{1.5f, -2}, {0.3f, -1}, {-0.3f, 1}, {0, 0}, {-2.0f, 2}};
  for (const auto& b : biases) {
    PipelineConfig c = base_config();
    c.depthBias = b[0];
    c.depthBiasSlopeScale = 0.75f;
    c.depthBiasClamp = 0.5f;
    EXPECT_EQ(states(c).depth.depthBias, static_cast<int32_t>(b[1])) << b[0];
    // The slope scale is negated too but stays a float, so it needs no rounding. The clamp is
    // passed on with its sign unchanged.
    EXPECT_EQ(states(c).depth.depthBiasSlopeScale, -0.75f);
    EXPECT_EQ(states(c).depth.depthBiasClamp, 0.5f);
    EXPECT_EQ(states(c, {0, 1, 1, 1}, false).depth.depthBiasClamp, 0.0f); // without the core feature
  }
}

TEST(PipelineStates, CullModesAndTopology) {
  // WebGPU has no mode that culls both faces, so GX_CULL_ALL maps to None. The pipeline alone
  // therefore does not hide such a draw; it has to be dropped before it is submitted.
  const std::pair<uint32_t, WGPUCullMode> cases[] = {
      {GX_CULL_NONE, WGPUCullMode_None}, {1, WGPUCullMode_Front}, {2, WGPUCullMode_Back}, {GX_CULL_ALL, WGPUCullMode_None}};
  for (auto [mode, expected] : cases) {
    PipelineConfig c = base_config();
    c.cullMode = mode;
    const PipelineStates s = states(c);
    EXPECT_EQ(s.primitive.cullMode, expected);
    // The winding is the same for every cull mode: clockwise triangles are GX front faces.
    EXPECT_EQ(s.primitive.frontFace, WGPUFrontFace_CW);
    EXPECT_EQ(s.primitive.topology, WGPUPrimitiveTopology_TriangleList);
  }
  PipelineConfig wire = base_config();
  wire.shader.wireframe = 1;
  EXPECT_EQ(states(wire).primitive.topology, WGPUPrimitiveTopology_LineList);
}

TEST(PipelineStates, BlendFactorsLogicOperationsAndDualSource) {
  PipelineConfig c = base_config();
  c.blendMode = GX_BM_BLEND;
  c.blendSrcFactor = 4; // source alpha
  c.blendDstFactor = 5; // inverse source alpha
  WGPUBlendState b = states(c).blend;
  EXPECT_EQ(b.color.srcFactor, WGPUBlendFactor_SrcAlpha);
  EXPECT_EQ(b.color.dstFactor, WGPUBlendFactor_OneMinusSrcAlpha);
  EXPECT_EQ(b.alpha.srcFactor, WGPUBlendFactor_SrcAlpha); // alpha follows colour without destination alpha
  // Variant 2 takes the blend factors from the alpha of a second fragment output, which leaves the
  // first output's alpha free to be the value stored in the target.
  b = states(c, {2, 1, 1, 1}).blend;
  EXPECT_EQ(b.color.srcFactor, WGPUBlendFactor_Src1Alpha);
  EXPECT_EQ(b.color.dstFactor, WGPUBlendFactor_OneMinusSrc1Alpha);
  // With a destination alpha the alpha equation parts from the colour equation: source alpha times
  // the blend constant, plus nothing of the stored alpha.
  c.dstAlpha = 255;
  b = states(c).blend;
  EXPECT_EQ(b.alpha.operation, WGPUBlendOperation_Add);
  EXPECT_EQ(b.alpha.srcFactor, WGPUBlendFactor_Constant);
  EXPECT_EQ(b.alpha.dstFactor, WGPUBlendFactor_Zero);
  // Colours of the other side for factors 2 and 3.
  c.blendSrcFactor = 2;
  c.blendDstFactor = 3;
  b = states(c).blend;
  EXPECT_EQ(b.color.srcFactor, WGPUBlendFactor_Dst);
  EXPECT_EQ(b.color.dstFactor, WGPUBlendFactor_OneMinusSrc);

  c.blendMode = GX_BM_LOGIC;
  // These four share one blend state, which replaces the target with the fragment's colour. What
  // sets them apart must already be in that colour: INVCOPY of 255,0,100 has to leave the shader
  // as 0,255,155.
  for (uint32_t op : {3u, 11u, 12u, 15u}) { // COPY, REVOR, INVCOPY, SET
    c.logicOp = op;
    b = states(c).blend;
    EXPECT_EQ(b.color.operation, WGPUBlendOperation_Add) << op;
    EXPECT_EQ(b.color.srcFactor, WGPUBlendFactor_One) << op;
    EXPECT_EQ(b.color.dstFactor, WGPUBlendFactor_Zero) << op;
  }
  c.logicOp = 0;
  EXPECT_EQ(states(c).blend.color.srcFactor, WGPUBlendFactor_Zero);
  c.logicOp = 1;
  // AND is approximated by the smaller channel value: 255,0,100 over grey 128 gives 128,0,100.
  EXPECT_EQ(states(c).blend.color.operation, WGPUBlendOperation_Min);
  c.blendMode = 3; // subtract
  b = states(c).blend;
  // GX subtracts the source from the target, which WebGPU calls ReverseSubtract: 128 in the target
  // less 100 from the source leaves 28. Plain Subtract would give the opposite sign.
  EXPECT_EQ(b.color.operation, WGPUBlendOperation_ReverseSubtract);
}

TEST(PipelineStates, WriteMasksOfTheVariantAndTheNormalsTarget) {
  // The configuration allows colour and alpha writes, so the masks below come from the variant's
  // switches.
  const PipelineConfig c = base_config();
  EXPECT_EQ(states(c, {0, 0, 1, 1}).masks[0], WGPUColorWriteMask_Alpha);
  EXPECT_EQ(states(c, {0, 1, 0, 1}).masks[0], WGPUColorWriteMask_Red | WGPUColorWriteMask_Green | WGPUColorWriteMask_Blue);
  EXPECT_EQ(states(c, {0, 0, 0, 1}).masks[0], WGPUColorWriteMask_None);
  const gfx::RenderTargetLayout normals = scene_layout(true);
  EXPECT_EQ(states(c, {0, 1, 1, 1}, true, normals).masks[1], WGPUColorWriteMask_All);
  // The normals target follows the depth buffer: a draw that leaves depth alone must not replace
  // the normals of the surface in front. Switching the depth test off has the same effect, since
  // it stops depth writes too.
  EXPECT_EQ(states(c, {0, 1, 1, 0}, true, normals).masks[1], WGPUColorWriteMask_None);
  PipelineConfig no_test = c;
  no_test.depthCompare = 0;
  EXPECT_EQ(states(no_test, {0, 1, 1, 1}, true, normals).masks[1], WGPUColorWriteMask_None);
}

TEST(PipelineVariants, DestinationAlphaDecidesTheVariants) {
  struct Case {
    uint8_t alphaUpdate;
    int32_t dstAlpha;
    uint32_t src, dst;
    bool dual;
    uint8_t mainVariant, mainAlpha;
    bool prepass;
  };
  // Factors 4 and 5 read the source alpha, which then has to drive blending while another value is
  // stored. With dual source, one draw of variant 2 does both; without it, an alpha-only draw goes
  // with a main draw that leaves alpha alone. Factors 1 and 1 do not read alpha, so variant 1 can
  // output the forced value directly.
  const Case cases[] = {
      {0, 255, 4, 5, false, 0, 0, false}, // alpha writes off
      {1, 0, 4, 5, false, 0, 1, false},   // destination alpha 0
      {1, -1, 4, 5, false, 0, 1, false},
      {1, 255, 4, 5, true, 2, 1, false},  // dual source
      {1, 255, 4, 5, false, 0, 0, true},  // the pair: main without alpha writes
      {1, 255, 1, 1, false, 1, 1, false}, // no alpha factor: alpha forced
  };
  for (const Case& k : cases) {
    PipelineConfig c = base_config();
    c.blendMode = GX_BM_BLEND;
    c.alphaUpdate = k.alphaUpdate;
    c.dstAlpha = k.dstAlpha;
    c.blendSrcFactor = k.src;
    c.blendDstFactor = k.dst;
    const gfx::VariantPlan p = gfx::plan_gx_variants(c, scene_layout(), k.dual);
    EXPECT_EQ(p.main.variant, k.mainVariant) << int(k.alphaUpdate) << " " << k.dstAlpha;
    EXPECT_EQ(p.main.alphaWrites, k.mainAlpha) << int(k.alphaUpdate) << " " << k.dstAlpha;
    EXPECT_EQ(p.hasPrepass, k.prepass);
    if (k.prepass) {
      EXPECT_EQ(p.prepass.variant, 1);
      EXPECT_EQ(p.prepass.colorWrites, 0);
      EXPECT_EQ(p.prepass.alphaWrites, 1);
      // If the prepass wrote depth, a main draw under LESS would meet its own depth as equal and
      // fail.
      EXPECT_EQ(p.prepass.depthWrites, 0);
    }
  }
  // Dual source needs exactly one colour target.
  PipelineConfig c = base_config();
  c.blendMode = GX_BM_BLEND;
  c.dstAlpha = 255;
  // One alpha factor is enough to need the pair: the destination factor is still 0 from
  // base_config. Dual source is offered here, and the second colour target is what rules it out.
  c.blendSrcFactor = 4;
  EXPECT_TRUE(gfx::plan_gx_variants(c, scene_layout(true), true).hasPrepass);
}

TEST(EarlyZ, QualificationAndTheSplitPair) {
  struct Case {
    AlphaCompare compare;
    uint8_t depthUpdate;
    bool split;
  };
  // A split needs depth writes and at least one alpha value that fails. GREATER than 0 fails for
  // alpha 0 alone, and that suffices. In the last row the two tests are joined by or, so alphas 10
  // to 128 fail both.
  const Case cases[] = {
      {{GX_GREATER, 0, 0, GX_ALWAYS, 0}, 1, true},
      {{GX_ALWAYS, 0, 0, GX_ALWAYS, 0}, 1, false},  // always passes
      {{GX_GEQUAL, 0, 0, GX_ALWAYS, 0}, 1, false},  // no value fails
      {{GX_GREATER, 0, 0, GX_ALWAYS, 0}, 0, false}, // no depth writes
      {{GX_GREATER, 128, 1, GX_LESS, 10}, 1, true},
  };
  for (const Case& k : cases) {
    PipelineConfig c = base_config();
    // The strict comparison is chosen so that the change to LEQUAL in the colour half shows up.
    c.depthFunc = GX_LESS;
    c.depthUpdate = k.depthUpdate;
    c.shader.alphaCompare = k.compare;
    c.blendMode = GX_BM_BLEND;
    c.dstAlpha = 255;
    PipelineConfig depth, color;
    ASSERT_EQ(split_early_z_config(c, depth, color), k.split) << k.compare.comp0 << " " << k.compare.ref0;
    // Without a split the two outputs are not examined, so callers should go by the return value.
    if (!k.split) continue;
    // 7 is GX_ALWAYS. The depth half drops the alpha test so that rejected pixels still write
    // depth, and it must not touch colour or alpha, whatever blending and destination alpha were
    // configured.
    EXPECT_EQ(depth.shader.alphaCompare.comp0, 7u);
    EXPECT_EQ(depth.shader.alphaCompare.comp1, 7u);
    EXPECT_EQ(depth.colorUpdate, 0);
    EXPECT_EQ(depth.alphaUpdate, 0);
    EXPECT_EQ(depth.blendMode, GX_BM_NONE);
    EXPECT_EQ(depth.dstAlpha, -1);
    EXPECT_EQ(depth.depthFunc, static_cast<uint32_t>(GX_LESS));
    EXPECT_EQ(color.depthUpdate, 0);
    // The depth half has already stored this surface's depth. Under LESS the colour half would
    // fail against it and draw nothing; LEQUAL lets the equal depth pass.
    EXPECT_EQ(color.depthFunc, static_cast<uint32_t>(GX_LEQUAL));
  }
  PipelineConfig lines = base_config();
  lines.shader.alphaCompare = {GX_GREATER, 0, 0, GX_ALWAYS, 0};
  // The alpha test and depth writes match the first row, which does split, so it is the primitive
  // kind that refuses here.
  lines.shader.primitiveKind = 1;
  PipelineConfig d, c;
  EXPECT_FALSE(split_early_z_config(lines, d, c));
}

TEST(EarlyZ, AlphaTestFunctionsAndCombiners) {
  EXPECT_TRUE(alpha_test_passes({GX_GREATER, 100, 0, GX_ALWAYS, 0}, 101));
  EXPECT_FALSE(alpha_test_passes({GX_GREATER, 100, 0, GX_ALWAYS, 0}, 100));
  EXPECT_TRUE(alpha_test_passes({GX_NEVER, 0, 1, GX_EQUAL, 5}, 5));         // or
  EXPECT_TRUE(alpha_test_passes({GX_NEVER, 0, 2, GX_EQUAL, 5}, 5));         // xor
  // Both sides pass at 5, and xor wants exactly one. Equivalence wants the sides to agree, so in
  // the next check two failures at 6 count as a pass.
  EXPECT_FALSE(alpha_test_passes({GX_ALWAYS, 0, 2, GX_EQUAL, 5}, 5));
  EXPECT_TRUE(alpha_test_passes({GX_NEVER, 0, 3, GX_EQUAL, 5}, 6));         // equivalence
}

TEST(DrawLog, SkipListsAndMatchGroups) {
  EXPECT_EQ(parse_draw_skip("3,5-7"), (std::vector<uint32_t>{3, 5, 6, 7}));
  EXPECT_TRUE(parse_draw_skip("7-5").empty());
  // Semicolons and spaces separate numbers as commas do, but the 4 behind the x is not picked up.
  EXPECT_EQ(parse_draw_skip("1;2 x4"), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(parse_draw_skip(nullptr).empty());
  // A bar separates groups and an ampersand the terms within one. Empty terms and groups left
  // without terms are dropped, while a space inside a term is kept.
  const auto groups = parse_skip_match("prim=168&cull=0|tex0 64x64||&");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (std::vector<std::string>{"prim=168", "cull=0"}));
  EXPECT_EQ(groups[1], (std::vector<std::string>{"tex0 64x64"}));
}

TEST(DrawSubmission, RangeFogTable) {
  uint16_t k[10];
  // The k values are fixed point with 256 as 1.0, so ten equal entries must give a flat table at
  // any distance from the centre.
  std::fill(k, k + 10, 256);
  std::vector<float> table(640);
  build_fog_range_table(k, 320, 1.0f, 640, table.data());
  for (float v : table) EXPECT_FLOAT_EQ(v, 1.0f);
  // Far from the centre the last k; never below 1/256.
  for (int i = 0; i < 10; ++i) k[i] = static_cast<uint16_t>(300 + 10 * i);
  // Overwrites the 390 the loop stored, so that the far end of the table runs into the lower
  // limit.
  k[9] = 0;
  build_fog_range_table(k, 0, 1.0f, 640, table.data());
  EXPECT_FLOAT_EQ(table[639], 1.0f / 256);
  // Pixel 0 is sampled at its centre, 0.5 pixels from the fog centre. The factor runs from 1.0
  // there to k[0] at 32 pixels: 1 + 0.171875 * 0.5 / 32 is about 1.0027.
  EXPECT_FLOAT_EQ(table[0], 1.0f + (300 / 256.0f - 1.0f) * (0.5f / 32));
  EXPECT_EQ(line_point_class(GX_LINES), 1u);
  EXPECT_EQ(line_point_class(GX_LINESTRIP), 2u);
  EXPECT_EQ(line_point_class(GX_POINTS), 3u);
  EXPECT_EQ(line_point_class(GX_QUADS), 0u);
}

TEST(BindGroupCache, KeysIgnoreLabelsAndFollowLayoutsAndEntries) {
  WGPUBindGroupEntry entries[2];
  std::memset(entries, 0, sizeof entries);
  entries[1].binding = 1;
  WGPUBindGroupDescriptor a{};
  a.label = {"one", WGPU_STRLEN};
  // An invented handle: it only has to differ from the other one, and must never reach a WebGPU
  // call.
  a.layout = reinterpret_cast<WGPUBindGroupLayout>(0x1000);
  a.entryCount = 2;
  a.entries = entries;
  WGPUBindGroupDescriptor b = a;
  b.label = {"another", WGPU_STRLEN};
  EXPECT_EQ(gfx::bind_group_key(a), gfx::bind_group_key(b));
  b.layout = reinterpret_cast<WGPUBindGroupLayout>(0x2000);
  EXPECT_NE(gfx::bind_group_key(a), gfx::bind_group_key(b));
  // Both descriptors point at the same entries array. The key is taken before the edit because the
  // change below reaches it through that pointer, with the descriptor itself untouched.
  const uint64_t before = gfx::bind_group_key(a);
  entries[1].binding = 3;
  EXPECT_NE(gfx::bind_group_key(a), before);

  WGPUSamplerDescriptor s{};
  s.label = {"x", WGPU_STRLEN};
  s.maxAnisotropy = 1;
  WGPUSamplerDescriptor t = s;
  t.label = {"y", WGPU_STRLEN};
  EXPECT_EQ(gfx::sampler_key(s), gfx::sampler_key(t));
  t.maxAnisotropy = 4;
  EXPECT_NE(gfx::sampler_key(s), gfx::sampler_key(t));
}

} // namespace

namespace {

// A viewport clamped to the target keeps its picture: the clip-space fix maps the clamped rectangle back.
TEST(ViewportClamp, ClipFixKeepsThePictureInPlace) {
  // Three pairs of scale and offset, for x, y and z in that order, applied as n * scale + offset.
  float fix[6];
  viewport_clip_fix({0, 0, 640, 480, 0, 1}, 640, 480, fix);
  EXPECT_EQ(fix[0], 1.0f);
  EXPECT_EQ(fix[1], 0.0f);
  EXPECT_EQ(fix[2], 1.0f);
  EXPECT_EQ(fix[3], 0.0f);
  // Field 0 of the viewport jitter: y -0.5. The top edge (clip y 1) must land at pixel row -0.5.
  viewport_clip_fix({0, -0.5f, 640, 480, 0, 1}, 640, 480, fix);
  // Rows -0.5 to 479.5 are cut to 0 to 479.5. Clip y 1 must then map to about 1.0021, just outside
  // the clip range, so the missing half row is clipped instead of the picture being squeezed.
  // Pixel rows grow downwards, hence 1 - y in the checks.
  const float h = 479.5f; // the clamped height
  const float top = 1.0f * fix[2] + fix[3];
  EXPECT_NEAR(0 + (1 - top) / 2 * h, -0.5f, 1e-3);
  const float bottom = -1.0f * fix[2] + fix[3];
  EXPECT_NEAR(0 + (1 - bottom) / 2 * h, 479.5f, 1e-3);
  // Wider than the target on both sides.
  viewport_clip_fix({-40, 0, 720, 480, 0, 1}, 640, 480, fix);
  // Columns -40 to 680 are cut to 0 to 640, so the x scale is 720 / 640 = 1.125. At n = 1 this
  // gives (1.125 + 1) / 2 * 640 = 680, where the uncut viewport ends.
  for (float n : {-1.0f, 0.0f, 1.0f}) {
    const float clamped = n * fix[0] + fix[1];
    EXPECT_NEAR(0 + (clamped + 1) / 2 * 640, -40 + (n + 1) / 2 * 720, 1e-3) << n;
  }
  // An unknown target size changes nothing.
  viewport_clip_fix({-40, 0, 720, 480, 0, 1}, 0, 0, fix);
  // The previous call left 1.125 here, so a 1 shows that the identity is written out and the array
  // is not just left alone.
  EXPECT_EQ(fix[0], 1.0f);
}

// Depth ranges beyond 0..1 (or far before near) are handed to WebGPU clamped and in order; the projection's
// z row then lands every depth that 0..1 can hold where the unclamped range puts it.
TEST(ViewportClamp, DepthRangeIsClampedAndCompensated) {
  struct Case {
    float znear, zfar;
  };
  // Covers ranges inside 0..1, past one or both ends, reversed, empty, and wholly outside.
  const Case cases[] = {{0, 1}, {0.1f, 0.6f}, {0, 2}, {-1, 1}, {-0.5f, 1.5f}, {1, 0}, {1.5f, -0.25f}, {0.3f, 0.3f}, {2, 3}};
  for (const Case& c : cases) {
    const Viewport v{0, 0, 640, 480, c.znear, c.zfar};
    const TargetViewport t = clamp_viewport(v, 640, 480);
    EXPECT_LE(0.0f, t.min_depth) << c.znear << " " << c.zfar;
    EXPECT_LE(t.min_depth, t.max_depth) << c.znear << " " << c.zfar;
    EXPECT_LE(t.max_depth, 1.0f) << c.znear << " " << c.zfar;
    float fix[6];
    viewport_clip_fix(v, 640, 480, fix);
    if (c.znear >= 0 && c.znear <= 1 && c.zfar >= c.znear && c.zfar <= 1) {
      EXPECT_EQ(fix[4], 1.0f); // nothing clamped: the projection is left exactly as it was
      EXPECT_EQ(fix[5], 0.0f);
      // Reversal swaps the ends: 0.1 to 0.6 becomes 0.4 to 0.9.
      EXPECT_FLOAT_EQ(t.min_depth, 1 - c.zfar);
      EXPECT_FLOAT_EQ(t.max_depth, 1 - c.znear);
    }
    if (t.max_depth == t.min_depth) continue; // nothing of the range can be held
    for (float z : {0.0f, 0.125f, 0.25f, 0.5f, 0.75f, 1.0f}) { // reversed clip-space depth over w
      // z = 0 is the far plane and z = 1 the near one. For the range 0 to 2, z = 0.75 wants -1 +
      // 0.75 * 2 = 0.5; the clamped range is 0 to 1, so the fix must be scale 2 and offset -1.
      const float want = (1 - c.zfar) + z * (c.zfar - c.znear);
      // The depth buffer cannot hold these values, so there is no position to preserve.
      if (want < 0 || want > 1) continue;
      const float got = t.min_depth + (fix[4] * z + fix[5]) * (t.max_depth - t.min_depth);
      EXPECT_NEAR(got, want, 1e-5) << c.znear << " " << c.zfar << " at " << z;
    }
  }
}

} // namespace
