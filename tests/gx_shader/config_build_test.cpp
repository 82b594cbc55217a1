// Building pipeline configurations from the GX state, canonical form, and the stored-configuration check.
#include "config_corpus.h"
#include "log_capture.h"

#include "easel/gx/config_build.h"
#include "easel/gx/config_validate.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/shader/shader_gen.h"

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <array>
#include <cstring>
#include <random>

using namespace easel::gx;
using easel::gfx::pipeline_cache::validate_gx_config;

namespace {

// Fixture for tests that edit the global g_gxState and look at the configuration built from it.
// SetUp resets that state before each test, so a test states only how its draw differs from the
// plain one prepared here.
class ConfigBuild : public ::testing::Test {
protected:
  void SetUp() override {
    gxcorpus::reset_gx_state();
    // Both switches are process-wide. Accuracy 0 keeps the quantising and integer shader paths out
    // of the results until a test asks for them. The second switch is turned on again here because
    // GeneratorsReadBeyondTheirCount leaves it off.
    easel_gx_set_accuracy(0);
    easel_gx_set_texgen_beyond(1);
    // A draw of one stage with position and colour 0, both direct, float XYZ and RGBA8.
    GXState& s = g_gxState;
    s.numTevStages = 1;
    s.vtxDesc[GX_VA_POS] = GX_DIRECT;
    s.vtxDesc[GX_VA_CLR0] = GX_DIRECT;
    s.vtxFmts[0][GX_VA_POS] = {GX_POS_XYZ, GX_F32, 0};
    s.vtxFmts[0][GX_VA_CLR0] = {GX_CLR_RGBA, GX_RGBA8, 0};
  }
  // Accuracy is not part of g_gxState, so the reset in SetUp would not restore it for tests
  // outside this fixture.
  void TearDown() override { easel_gx_set_accuracy(3); }

  // Builds from the current g_gxState with vertex format 0 and returns the result before
  // normalisation. Building also sets globals such as g_blend6Draw, so a test that reads them must
  // do so after the build it means.
  PipelineConfig build(uint8_t primitive = GX_TRIANGLES) {
    PipelineConfig c;
    // The fill also wipes the constructor's defaults. A field that populate_pipeline_config skips
    // therefore shows up as 0xCD instead of passing as a plausible default.
    std::memset(static_cast<void*>(&c), 0xCD, sizeof c); // every byte must be written
    populate_pipeline_config(c, primitive, 0);
    return c;
  }
  // The validator takes raw bytes, the form in which configurations are stored. The pointer
  // borrows c and must not outlive it.
  static const uint8_t* bytes(const PipelineConfig& c) { return reinterpret_cast<const uint8_t*>(&c); }
};

// The eight wanted values follow the order of got: kind, component count, component type, offset,
// stride, fraction bits, host order, three-index normal. So {1, 3, 4, 0, ...} is a direct
// attribute of three components of type 4 at offset 0, and "field 3" in a failure means the
// offset.
void expect_attr(const VertexAttributeRecord& r, std::array<uint8_t, 8> want) {
  const uint8_t got[8] = {r.attrType, r.compCount, r.compType, r.offset, r.arrayStride, r.frac, r.arrayHostOrder, r.nbt3};
  for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], want[i]) << "field " << i;
}

} // namespace

TEST_F(ConfigBuild, PositionAndColourAttributes) {
  const PipelineConfig c = build();
  expect_attr(c.shader.attrs[GX_VA_POS], {1, 3, 4, 0, 0, 0, 0, 0});
  expect_attr(c.shader.attrs[GX_VA_CLR0], {1, 1, 5, 12, 0, 0, 0, 0});
  // An attribute the draw does not send must still have all eight fields written: kind 0 and 0xFF
  // for count and type, with none of the fill left behind.
  expect_attr(c.shader.attrs[GX_VA_NRM], {0, 0xFF, 0xFF, 0, 0, 0, 1, 0});
  // Three floats take 12 bytes and the RGBA8 colour 4, which also puts the colour at offset 12.
  EXPECT_EQ(c.shader.vertexSize, 16);
  EXPECT_EQ(c.version, 15u);
  EXPECT_EQ(c.header, 1u);
  EXPECT_EQ(validate_gx_config(bytes(c)), nullptr);
}

// With NBT3 the vertex carries separate indices for normal, binormal and tangent. Three 16-bit
// indices take 6 bytes, so the normal sits at 12, the colour moves to 18 and the vertex is 22
// bytes long.
TEST_F(ConfigBuild, IndexedNormalWithThreeIndices) {
  GXState& s = g_gxState;
  s.vtxDesc[GX_VA_NRM] = GX_INDEX16;
  s.vtxFmts[0][GX_VA_NRM] = {GX_NRM_NBT3, GX_S16, 14};
  // One array element is nine 16-bit components, hence 18 bytes.
  s.arrays[GX_VA_NRM].stride = 18;
  s.arrays[GX_VA_NRM].hostOrder = 1;
  const PipelineConfig c = build();
  expect_attr(c.shader.attrs[GX_VA_NRM], {3, 9, 3, 12, 18, 14, 1, 1});
  expect_attr(c.shader.attrs[GX_VA_CLR0], {1, 1, 5, 18, 0, 0, 0, 0});
  EXPECT_EQ(c.shader.vertexSize, 22);
}

// The validator refuses an indexed matrix index (see "indexed matrix index" in Rules), so the
// builder has to turn the kind into direct. The index takes one byte at the start of the vertex,
// which moves the position to offset 1.
TEST_F(ConfigBuild, MatrixIndexSentAsIndexIsReadDirectly) {
  g_gxState.vtxDesc[GX_VA_PNMTXIDX] = GX_INDEX8;
  LogCapture log;
  const PipelineConfig c = build();
  EXPECT_EQ(c.shader.attrs[GX_VA_PNMTXIDX].attrType, 1);
  EXPECT_EQ(c.shader.attrs[GX_VA_POS].offset, 1);
  EXPECT_EQ(validate_gx_config(bytes(c)), nullptr);
}

// In a pixel format without alpha, destination alpha counts as 1. Factor 6 (destination alpha)
// then becomes 1 (one) and factor 7 (its inverse) becomes 0 (zero). There is no alpha to write
// either, so the alpha update goes off and the constant alpha becomes -1, meaning none.
TEST_F(ConfigBuild, BlendFactorsWithoutDestinationAlpha) {
  GXState& s = g_gxState;
  s.blendMode = GX_BM_BLEND;
  s.blendSrcFactor = 6; // GX_BL_DSTALPHA
  s.blendDstFactor = 7; // GX_BL_INVDSTALPHA
  s.alphaUpdate = 1;
  s.dstAlpha = 77;
  for (uint32_t pf : {GX_PF_RGB8_Z24, GX_PF_RGB565_Z16}) {
    s.pixelFormat = pf;
    const PipelineConfig c = build();
    EXPECT_EQ(c.blendSrcFactor, 1u);
    EXPECT_EQ(c.blendDstFactor, 0u);
    EXPECT_EQ(c.alphaUpdate, 0);
    EXPECT_EQ(c.dstAlpha, -1);
  }
  // This format stores alpha, so the same state passes through unchanged. The constant stays 77
  // here; normalisation would later turn it into 255.
  s.pixelFormat = GX_PF_RGBA6_Z24;
  PipelineConfig c = build();
  EXPECT_EQ(c.blendSrcFactor, 6u);
  EXPECT_EQ(c.blendDstFactor, 7u);
  EXPECT_EQ(c.alphaUpdate, 1);
  EXPECT_EQ(c.dstAlpha, 77);
  // The constant replaces the alpha being written, so it is dropped when alpha writes are off,
  // even in a format that has alpha.
  s.alphaUpdate = 0;
  EXPECT_EQ(build().dstAlpha, -1);
}

TEST_F(ConfigBuild, CullingAndDepthBiasPerDraw) {
  GXState& s = g_gxState;
  s.cullMode = GX_CULL_FRONT;
  // Each entry holds the constant bias and then the slope scale. Entry 0 serves draws without
  // culling, and entry 1 is the one picked under front culling below. The distinct numbers show
  // which entry was taken.
  s.depthBias[0] = {1.0f, 2.0f};
  s.depthBias[1] = {3.0f, 4.0f};
  s.depthBiasClamp = 0.5f;
  s.wireframe = 1;
  // Lines have no facing, so the culling in the state is ignored and entry 0 applies. The
  // wireframe flag is not passed on for them either.
  PipelineConfig lines = build(GX_LINES);
  EXPECT_EQ(lines.cullMode, 0u);
  EXPECT_EQ(lines.shader.wireframe, 0);
  EXPECT_EQ(lines.shader.primitiveKind, 1);
  EXPECT_EQ(lines.depthBias, 1.0f) << "no culling: entry 0";
  // A wireframe triangle loses its culling and all three bias values, although the state sets them
  // to non-zero numbers.
  PipelineConfig wire = build(GX_TRIANGLES);
  EXPECT_EQ(wire.shader.wireframe, 1);
  EXPECT_EQ(wire.cullMode, 0u);
  EXPECT_EQ(wire.depthBias, 0.0f);
  EXPECT_EQ(wire.depthBiasSlopeScale, 0.0f);
  EXPECT_EQ(wire.depthBiasClamp, 0.0f);
  s.wireframe = 0;
  // With wireframe off again, the cull mode reaches the configuration and selects entry 1, which
  // gives bias 3 and slope scale 4.
  PipelineConfig front = build(GX_QUADS);
  EXPECT_EQ(front.cullMode, 1u);
  EXPECT_EQ(front.depthBias, 3.0f);
  EXPECT_EQ(front.depthBiasSlopeScale, 4.0f);
  EXPECT_EQ(front.depthBiasClamp, 0.5f);
  // This flag overrides cullMode, which still asks for front culling.
  s.noCull = 1;
  EXPECT_EQ(build(GX_TRIANGLESTRIP).cullMode, 0u);
  EXPECT_EQ(build(GX_POINTS).shader.primitiveKind, 3);
  EXPECT_EQ(build(GX_LINESTRIP).shader.primitiveKind, 2);
}

// Bit 0x01 turns on integer TEV arithmetic. Bit 0x02 turns on the EFB format, dithering and blend
// quantising in the shader. With 0x08 added to 0x02, a blended 6-bit draw goes to the deferred
// path instead, which is reported through g_blend6Draw and leaves the shader fields at 0.
TEST_F(ConfigBuild, AccuracyBits) {
  GXState& s = g_gxState;
  s.pixelFormat = GX_PF_RGBA6_Z24;
  s.dither = 1;
  s.blendMode = GX_BM_BLEND;
  s.blendSrcFactor = 4;
  s.blendDstFactor = 5;
  struct Case {
    uint32_t accuracy;
    uint8_t integer, efb, dither, blend, blend6;
  };
  const Case cases[] = {
      {0x00, 0, 0, 0, 0, 0},
      {0x01, 1, 0, 0, 0, 0},
      {0x02, 0, 1, 1, 1, 0},
      {0x0A, 0, 0, 0, 0, 3}, // deferred 6-bit blending takes the draw (dithered)
  };
  for (const Case& k : cases) {
    easel_gx_set_accuracy(k.accuracy);
    const PipelineConfig c = build();
    EXPECT_EQ(c.shader.integerTev, k.integer) << k.accuracy;
    EXPECT_EQ(c.shader.efbFormat, k.efb) << k.accuracy;
    EXPECT_EQ(c.shader.ditherQuantize, k.dither) << k.accuracy;
    EXPECT_EQ(c.shader.blendQuantize, k.blend) << k.accuracy;
    // The global belongs to the latest build, so it has to be read before the next one.
    EXPECT_EQ(g_blend6Draw, k.blend6) << k.accuracy;
  }
  // A blend that copies the source keeps the draw in the shader.
  s.blendSrcFactor = 1;
  // Factors one and zero need nothing from the destination. The deferred path is therefore not
  // taken, and the EFB format is back in the shader even with 0x0A.
  s.blendDstFactor = 0;
  easel_gx_set_accuracy(0x0A);
  EXPECT_EQ(build().shader.efbFormat, 1);
  EXPECT_EQ(g_blend6Draw, 0);
  // RGB565 is format 2, and with dithering off in the state the accuracy bit alone does not turn
  // it on.
  s.pixelFormat = GX_PF_RGB565_Z16;
  s.dither = 0;
  easel_gx_set_accuracy(0x02);
  const PipelineConfig c = build();
  EXPECT_EQ(c.shader.efbFormat, 2);
  EXPECT_EQ(c.shader.ditherQuantize, 0);
  // The 8-bit format needs no reduction and gives 0, so the builder's values here stay within the
  // 0 to 2 that the validator accepts.
  s.pixelFormat = GX_PF_RGB8_Z24;
  EXPECT_EQ(build().shader.efbFormat, 0);
}

TEST_F(ConfigBuild, LogicOpSource) {
  const uint32_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 1, 0, 2, 2, 1, 1};
  for (uint32_t op = 0; op < 16; op++) EXPECT_EQ(logic_op_source(op), expected[op]) << op;
  // An operation outside the table's 16 entries falls back to 0.
  EXPECT_EQ(logic_op_source(99), 0u);
  // Operation 12 has source 2 in the table, so the 0 expected next can only come from the blend
  // mode not being logic.
  g_gxState.logicOp = 12;
  EXPECT_EQ(build().shader.logicOpSource, 0) << "only with the logic blend mode";
  g_gxState.blendMode = GX_BM_LOGIC;
  EXPECT_EQ(build().shader.logicOpSource, 2);
}

// Stage 0 samples with coordinate 2 while the state declares one generator. With the switch on,
// the builder takes generator 2 from the state anyway, provided the vertex sends the attribute it
// reads.
TEST_F(ConfigBuild, GeneratorsReadBeyondTheirCount) {
  GXState& s = g_gxState;
  s.numTexGens = 1;
  s.tevStages[0].colorIn[3] = 8; // TEXC
  s.tevStages[0].texCoord = 2;
  s.tevStages[0].texMap = 0;
  s.texGens[2] = {GX_TG_MTX2x4, GX_TG_TEX0 + 1, GX_IDENTITY, GX_PTIDENTITY, 0, 0};
  s.vtxDesc[(GX_VA_TEX0 + 1)] = GX_DIRECT;
  s.vtxFmts[0][(GX_VA_TEX0 + 1)] = {GX_TEX_ST, GX_F32, 0};
  // The message is logged once per process until this marker is cleared, so an earlier test could
  // otherwise have used it up.
  g_texgenBeyondLogged = 0;
  {
    LogCapture log;
    const PipelineConfig c = build();
    EXPECT_EQ(c.shader.texGens[2].source, GX_TG_TEX0 + 1);
    EXPECT_EQ(log.count("texcoord 2 read beyond numTexGens 1: generated from its texgen (src 5, mtx GX_IDENTITY)"), 1u);
    build();
    EXPECT_EQ(log.count("read beyond numTexGens"), 1u) << "logged once";
  }
  // With its attribute absent the generator falls back to source 21. Keeping the source would fail
  // validation, as "source TEX2 absent" in Rules shows.
  s.vtxDesc[(GX_VA_TEX0 + 1)] = GX_NONE;
  EXPECT_EQ(build().shader.texGens[2].source, 21u);
  s.vtxDesc[(GX_VA_TEX0 + 1)] = GX_DIRECT;
  // The attribute is present again, so the fallback to 21 now comes from the switch alone.
  easel_gx_set_texgen_beyond(0);
  EXPECT_EQ(build().shader.texGens[2].source, 21u);
}

// Each value set here is undefined for its register or does not suit this draw. The builder must
// replace it, because the result has to pass the validator, and must warn rather than report a
// fatal error.
TEST_F(ConfigBuild, UnknownGuestValuesGetDefinedOnesWithAWarning) {
  GXState& s = g_gxState;
  s.fogType = 3;
  s.tevStages[0].kcSel = 9;
  s.tevStages[0].kaSel = 12;
  s.tevStages[0].indMatrix = 4;
  s.tevStages[0].indWrapS = 7;
  s.chanCtrl[0].diffFn = 3;
  s.chanCtrl[0].lightingEnabled = 1;
  // A count is clamped to the limit of 4 rather than set to 0 like the unknown selectors.
  s.numIndStages = 6;
  s.indStages[1].scaleS = 12;
  s.numTexGens = 2;
  // Texture matrix numbers go up in steps of three, so 61 and 71 name no matrix. They become the
  // identities, 60 and 125.
  s.texGens[0] = {GX_TG_MTX2x4, 14, 61, 71, 0, 0}; // source TEXCOORD2, unknown matrices
  // The fixture's vertex has no normal, so the bump generator is built as an ordinary 2x4 matrix
  // one.
  s.texGens[1] = {GX_TG_BUMP0, 0, GX_IDENTITY, GX_PTIDENTITY, 0, 0};
  LogCapture log;
  const PipelineConfig c = build();
  const ShaderConfig& sh = c.shader;
  EXPECT_EQ(sh.fogType, 0);
  EXPECT_EQ(sh.tevStages[0].kcSel, 0u);
  EXPECT_EQ(sh.tevStages[0].kaSel, 0u);
  EXPECT_EQ(sh.tevStages[0].indMatrix, 0u);
  EXPECT_EQ(sh.tevStages[0].indWrapS, 0u);
  EXPECT_EQ(sh.channels[0].diffFn, 0u);
  EXPECT_EQ(sh.numIndStages, 4u);
  EXPECT_EQ(sh.indStages[1].scaleS, 0u);
  EXPECT_EQ(sh.texGens[0].source, 21u);
  EXPECT_EQ(sh.texGens[0].matrix, 60u);
  EXPECT_EQ(sh.texGens[0].postMatrix, 125u);
  EXPECT_EQ(sh.texGens[1].type, 1u) << "bump mapping needs normal, binormal and tangent";
  EXPECT_EQ(validate_gx_config(bytes(c)), nullptr);
  EXPECT_GE(log.count_level(EASEL_LOG_WARNING), 1u);
  EXPECT_EQ(log.count_level(EASEL_LOG_FATAL), 0u);
}

// The validator refuses a count of 0, so the builder raises it to 1 to keep such a draw usable.
TEST_F(ConfigBuild, NoStageBeforeTheFirstGenModeWriteBuildsOne) {
  g_gxState.numTevStages = 0;
  const PipelineConfig c = build();
  EXPECT_EQ(c.shader.numTevStages, 1u);
  EXPECT_EQ(validate_gx_config(bytes(c)), nullptr);
}

// Any state the register handlers can leave gives a configuration that validates and generates.
TEST(ConfigBuildProperty, RandomStatesValidateAndGenerate) {
  // The fixed seed makes a failing state number repeatable. All choices come from this one
  // sequence, so adding or removing a draw from it changes the states that follow.
  std::mt19937 rng(2024);
  LogCapture log;
  for (int i = 0; i < 1500; i++) {
    const uint8_t primitive = gxcorpus::random_gx_state(rng);
    // The mask lets through bits 0x01, 0x02 and 0x08 in any combination, the ones AccuracyBits
    // exercises.
    easel_gx_set_accuracy(rng() & 0x0B);
    PipelineConfig c;
    populate_pipeline_config(c, primitive, rng() & 7);
    const char* reason = validate_gx_config(reinterpret_cast<const uint8_t*>(&c));
    ASSERT_EQ(reason, nullptr) << "state " << i << ": " << reason;
    // Validation runs on both sides of this call because normalisation rewrites fields and must
    // not make a valid configuration invalid.
    normalize_pipeline_config(c);
    ASSERT_EQ(validate_gx_config(reinterpret_cast<const uint8_t*>(&c)), nullptr) << i;
    // The two arguments cycle with periods 3 and 2, so six successive states cover all their
    // combinations.
    EXPECT_FALSE(easel::gfx::build_wgsl_source(c.shader, static_cast<uint8_t>(i % 3), i % 2 ? -1 : 1).empty());
  }
  // There is no fixture here to restore the accuracy.
  easel_gx_set_accuracy(3);
  EXPECT_EQ(log.count_level(EASEL_LOG_FATAL), 0u);
}

TEST(ConfigNormalize, DestinationAlphaAndEnhancedBits) {
  PipelineConfig c;
  // The count must be in range for full normalisation; the end of this test shows what happens
  // otherwise.
  c.shader.numTevStages = 1;
  // -1 (no constant) and 0 are kept, and any other value becomes 255. So 128 and -7 both end as
  // 255.
  for (auto [in, out] : {std::pair{-1, -1}, {0, 0}, {128, 255}, {255, 255}, {-7, 255}}) {
    c.dstAlpha = in;
    normalize_pipeline_config(c);
    EXPECT_EQ(c.dstAlpha, out) << in;
  }
  c.shader.enhancedVariant = 2;
  normalize_pipeline_config(c);
  EXPECT_EQ(c.shader.enhancedVariant, 2);
  // The variant survived normalisation on its own; setting the auxiliary pass is what clears it.
  c.shader.enhancedAuxPass = 1;
  normalize_pipeline_config(c);
  EXPECT_EQ(c.shader.enhancedVariant, 0);
  // Out-of-range counts: only the two canonical fields are touched.
  c.shader.numTevStages = 17;
  // No stage reads generator 5, so with a valid count it would be reset. With 17 stages the used
  // generators cannot be worked out, and its source must stay 3.
  c.shader.texGens[5].source = 3;
  c.dstAlpha = 9;
  normalize_pipeline_config(c);
  EXPECT_EQ(c.dstAlpha, 255);
  EXPECT_EQ(c.shader.texGens[5].source, 3u);
}

// Two states that differ only in things no stage reads must end up as equal configurations. Stage
// 0 reads coordinate 0 and colour 0, so generator 3 and the second colour channel are free to
// differ.
TEST_F(ConfigBuild, NormalisedConfigurationsShareBytes) {
  GXState& s = g_gxState;
  s.numTexGens = 4;
  s.tevStages[0].colorIn[3] = 8;
  s.tevStages[0].texCoord = 0;
  s.tevStages[0].texMap = 0;
  s.tevStages[0].colorIn[2] = 10; // RASC of colour 0
  s.tevStages[0].channel = GX_COLOR0A0;
  s.texGens[0] = {GX_TG_MTX2x4, GX_TG_POS, GX_IDENTITY, GX_PTIDENTITY, 0, 0};
  s.texGens[3] = {GX_TG_MTX3x4, GX_TG_POS, 33, 67, 1, 0};
  s.chanCtrl[1] = {1, 1, 2, 1, 1};
  PipelineConfig a = build();
  s.texGens[3] = {GX_TG_MTX2x4, GX_TG_NRM, 36, GX_PTIDENTITY, 0, 0};
  s.chanCtrl[1] = {0, 0, 0, 2, 0};
  s.chanCtrl[3] = {1, 0, 1, 0, 1};
  PipelineConfig b = build();
  // Shows that the differences really reach the configuration; otherwise the equality below would
  // prove nothing.
  EXPECT_FALSE(a == b);
  normalize_pipeline_config(a);
  normalize_pipeline_config(b);
  EXPECT_TRUE(a == b) << "generator 3 and colour 1 are read by nothing";
  // Guards against reaching equality by resetting generators that are in use.
  EXPECT_EQ(a.shader.texGens[0].source, GX_TG_POS) << "a used generator stays";
}

// Normalisation runs once here, so random_valid_config must already return the normalised form for
// the comparison to hold.
TEST(ConfigNormalize, IsIdempotent) {
  std::mt19937 rng(99);
  for (int i = 0; i < 500; i++) {
    PipelineConfig c = gxcorpus::random_valid_config(rng);
    PipelineConfig again = c;
    normalize_pipeline_config(again);
    ASSERT_TRUE(c == again) << i;
  }
}

// The stored bytes of two fixed configurations; a change here changes the stored format.
TEST_F(ConfigBuild, GoldenBlobs) {
  // Hashes what the constructor leaves, without the builder. The hash covers the whole object,
  // padding included, so a moved field or a changed default alters it.
  const PipelineConfig defaults;
  EXPECT_EQ(XXH3_64bits(&defaults, sizeof defaults), 7721726271100915287ull) << "default configuration";
  GXState& s = g_gxState;
  s.tevStages[0] = {{2, 8, 10, 15}, {1, 4, 5, 7}, {1, 2, 3, 1, 0}, {0, 1, 0, 2, 1}, 14, 17, 0, 0, GX_COLOR0A0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  s.numTexGens = 1;
  s.texGens[0] = {GX_TG_MTX3x4, GX_TG_POS, 33, 67, 1, 0};
  s.fogType = 4;
  s.alphaCompare = {4, 128, 1, 1, 32};
  PipelineConfig c = build();
  // Normalised first, so the hash does not depend on leftovers in parts this draw does not read.
  normalize_pipeline_config(c);
  EXPECT_EQ(XXH3_64bits(&c, sizeof c), 8752182079097610408ull) << "populated configuration";
}

// The check of stored configurations: one case per rule, each the smallest change of a valid configuration.
TEST(ConfigValidate, Rules) {
  // The smallest valid configuration: the defaults, one stage and a direct float position. It is
  // checked first, since a fault in it would blur the reason reported for each case.
  PipelineConfig base;
  base.shader.numTevStages = 1;
  base.shader.attrs[GX_VA_POS] = {1, 3, 4, 0, 0, 0, 0, 0};
  ASSERT_EQ(validate_gx_config(reinterpret_cast<const uint8_t*>(&base)), nullptr);
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(PipelineConfig&);
    const char* reason;
  };
  const Case cases[] = {
      {"version", [](PipelineConfig& c) { c.version = 14; }, "config version"},
      {"depth function 8", [](PipelineConfig& c) { c.depthFunc = 8; }, "depth/cull/blend state"},
      {"logic op 16", [](PipelineConfig& c) { c.logicOp = 16; }, "depth/cull/blend state"},
      {"update byte", [](PipelineConfig& c) { c.colorUpdate = 2; }, "update flags"},
      {"logic source 3", [](PipelineConfig& c) { c.shader.logicOpSource = 3; }, "logic op source"},
      {"reserved bit", [](PipelineConfig& c) { c.shader.modeReserved0 = 1; }, "logic op source"},
      {"fog 3", [](PipelineConfig& c) { c.shader.fogType = 3; }, "fog type"},
      {"fog 11", [](PipelineConfig& c) { c.shader.fogType = 11; }, "fog type"},
      {"EFB format 3", [](PipelineConfig& c) { c.shader.efbFormat = 3; }, "z texture / EFB format"},
      {"no stage", [](PipelineConfig& c) { c.shader.numTevStages = 0; }, "TEV stage count"},
      {"17 stages", [](PipelineConfig& c) { c.shader.numTevStages = 17; }, "TEV stage count"},
      {"5 indirect stages", [](PipelineConfig& c) { c.shader.numIndStages = 5; }, "indirect stage count"},
      {"swap 4", [](PipelineConfig& c) { c.shader.tevSwapTable[2].blue = 4; }, "TEV swap table"},
      {"attribute kind 4", [](PipelineConfig& c) { c.shader.attrs[(GX_VA_TEX0 + 3)].attrType = 4; }, "vertex attribute"},
      {"indexed matrix index", [](PipelineConfig& c) { c.shader.attrs[GX_VA_TEX0MTXIDX] = {2, 1, 0, 12, 4, 0, 0, 0}; }, "vertex attribute"},
      {"position of 4 components", [](PipelineConfig& c) { c.shader.attrs[GX_VA_POS].compCount = 4; }, "vertex attribute"},
      {"colour type 6", [](PipelineConfig& c) { c.shader.attrs[GX_VA_CLR1] = {1, 1, 6, 0, 0, 0, 0, 0}; }, "vertex component type"},
      {"position of packed bytes", [](PipelineConfig& c) { c.shader.attrs[GX_VA_POS].compType = 5; }, "vertex component type"},
      {"no position", [](PipelineConfig& c) { c.shader.attrs[GX_VA_POS].attrType = 0; }, "no position attribute"},
      {"channel padding", [](PipelineConfig& c) { reinterpret_cast<uint8_t*>(&c.shader.channels[2])[18] = 1; }, "color channel"},
      {"diffuse 3", [](PipelineConfig& c) { c.shader.channels[1].diffFn = 3; }, "color channel"},
      {"colour input 16", [](PipelineConfig& c) { c.shader.tevStages[0].colorIn[1] = 16; }, "TEV argument"},
      {"operation 5", [](PipelineConfig& c) { c.shader.tevStages[0].alphaOp.op = 5; }, "TEV operation"},
      {"operation padding", [](PipelineConfig& c) { reinterpret_cast<uint8_t*>(&c.shader.tevStages[0])[49] = 1; }, "TEV operation"},
      {"konst colour 10", [](PipelineConfig& c) { c.shader.tevStages[0].kcSel = 10; }, "TEV konst selection"},
      {"konst alpha 13", [](PipelineConfig& c) { c.shader.tevStages[0].kaSel = 13; }, "TEV konst selection"},
      {"channel 9", [](PipelineConfig& c) { c.shader.tevStages[0].channel = 9; }, "TEV order"},
      {"raster swap 4", [](PipelineConfig& c) { c.shader.tevStages[0].rasSwap = 4; }, "TEV swap selection"},
      {"indirect matrix 4", [](PipelineConfig& c) { c.shader.tevStages[0].indMatrix = 4; }, "TEV indirect state"},
      {"wrap 7", [](PipelineConfig& c) { c.shader.tevStages[0].indWrapT = 7; }, "TEV indirect state"},
      {"texture without coordinate",
       [](PipelineConfig& c) {
         // Input 8 makes the stage read a texture, and map 1 is named, but the base configuration
         // gives the stage no coordinate.
         c.shader.tevStages[0].colorIn[0] = 8;
         c.shader.tevStages[0].texMap = 1;
       },
       "texture without texcoord"},
      {"indirect scale 9",
       [](PipelineConfig& c) {
         // The indirect stage is within the count and stage 0 uses an indirect matrix, so the bad
         // scale sits on a stage that is in use.
         c.shader.numIndStages = 1;
         c.shader.tevStages[0].indMatrix = 1;
         c.shader.indStages[0].scaleT = 9;
       },
       "indirect stage"},
      {"z texture without texture", [](PipelineConfig& c) { c.shader.zTexOp = 1; }, "z texture without texture"},
      {"emboss without NBT",
       [](PipelineConfig& c) {
         // Unused generators are not checked, so the stage has to sample with coordinate 1 to
         // bring generator 1 into play. Type 2 then fails because the base sends no normals.
         c.shader.tevStages[0] = {{15, 15, 15, 8}, {7, 7, 7, 7}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, 0, 0, 1, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         c.shader.texGens[1].type = 2;
       },
       "emboss texgen"},
      {"source TEXCOORD0",
       [](PipelineConfig& c) {
         c.shader.tevStages[0] = {{15, 15, 15, 8}, {7, 7, 7, 7}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, 0, 0, 3, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         c.shader.texGens[3].source = 12;
       },
       "texgen source"},
      {"source TEX2 absent",
       [](PipelineConfig& c) {
         // Source 6 is a legal number, but it reads TEX2 and the base sends only a position. That
         // gives a different reason from the illegal source 12 above.
         c.shader.tevStages[0] = {{15, 15, 15, 8}, {7, 7, 7, 7}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, 0, 0, 3, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         c.shader.texGens[3].source = 6;
       },
       "texgen source attribute"},
      {"texgen matrix 31",
       [](PipelineConfig& c) {
         c.shader.tevStages[0] = {{15, 15, 15, 8}, {7, 7, 7, 7}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, 0, 0, 3, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         // Valid texture matrices are three apart, and 31 falls between 30 and 33.
         c.shader.texGens[3].matrix = 31;
       },
       "texgen"},
      {"alpha compare 8", [](PipelineConfig& c) { c.shader.alphaCompare.comp1 = 8; }, "alpha compare"},
      {"reference 256", [](PipelineConfig& c) { c.shader.alphaCompare.ref0 = 256; }, "alpha compare"},
  };
  for (const Case& k : cases) {
    // Each case starts from a fresh copy, so changes do not add up. The validator returns a single
    // reason, so a change must not trip another rule that is tested earlier.
    PipelineConfig c = base;
    k.change(c);
    const char* got = validate_gx_config(reinterpret_cast<const uint8_t*>(&c));
    EXPECT_STREQ(got ? got : "(none)", k.reason) << k.name;
  }
  // An unused generator is not tested; an emboss source below its bump generator is (second pass).
  PipelineConfig unused = base;
  // The same type fails in "emboss without NBT", where a stage reads the generator; here no stage
  // reads generator 6.
  unused.shader.texGens[6].type = 2;
  EXPECT_EQ(validate_gx_config(reinterpret_cast<const uint8_t*>(&unused)), nullptr);
  PipelineConfig emboss = base;
  // Nine components supply normal, binormal and tangent, so the bump generator itself is
  // acceptable and the error must come from its source.
  emboss.shader.attrs[GX_VA_NRM] = {1, 9, 4, 12, 0, 0, 0, 0};
  emboss.shader.tevStages[0] = {{15, 15, 15, 8}, {7, 7, 7, 7}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, 0, 0, 4, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The last value names generator 1 as the emboss source of generator 4, which the stage reads.
  emboss.shader.texGens[4] = {2, 21, 60, 125, 0, 1};
  // No stage reads generator 1 directly. Its bad source is found only if the check follows the
  // link from generator 4.
  emboss.shader.texGens[1].source = 15;
  EXPECT_STREQ(validate_gx_config(reinterpret_cast<const uint8_t*>(&emboss)), "texgen source");
}
