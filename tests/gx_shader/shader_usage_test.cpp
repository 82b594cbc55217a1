// Shader usage of a configuration, the uniform block written from the GX state, and the GX names in logs.
#include "config_corpus.h"

#include "easel/gx/backend.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/shader_usage.h"
#include "easel/gx/uniform_window.h"
#include "easel/gx/uniforms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace easel::gx;

namespace {

// A one-stage configuration that reads only constants: no register, channel, texture or extra.
ShaderConfig minimal() {
  // Tests start from this and switch on one feature at a time, so a set bit or an extra member can
  // be traced to the field just changed.
  ShaderConfig c;
  c.numTevStages = 1;
  c.tevStages[0].colorIn[3] = 12; // ONE
  c.tevStages[0].alphaIn[3] = 6;  // KONST with selector 0 (1.0)
  c.tevStages[0].colorOp.outReg = 0;
  c.attrs[GX_VA_POS] = {1, 3, 4, 0, 0, 0, 0, 0};
  return c;
}

// The record starts zeroed on every call, so no mask bit carries over from a configuration
// measured earlier.
ShaderUsage usage_of(const ShaderConfig& c) {
  ShaderUsage u{};
  return build_shader_info(u, c);
}

// memcpy reads the float without alignment or aliasing trouble. There is no bounds check, so at +
// 4 must not exceed the size of the block.
float f32_at(const std::vector<uint8_t>& b, size_t at) {
  float v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// The alignment is global to the library. The destructor puts back 256, not the previous value, so
// a nested scope does not return the outer one's setting.
struct AlignmentScope {
  explicit AlignmentScope(uint32_t a) { set_uniform_alignment(a); }
  ~AlignmentScope() { set_uniform_alignment(256); }
};

} // namespace

TEST(ShaderUsage, MinimalBlockIs1664Bytes) {
  AlignmentScope align(16);
  const ShaderUsage u = usage_of(minimal());
  // In order: two viewport rows (32), proj (64), 20 postex_mtx entries of 48 bytes (960), 10
  // nrm_mtx entries (480) and 8 texcoord_scale rows (128), 1664 in total.
  EXPECT_EQ(u.uniformSize, 32u + 64 + 960 + 480 + 128);
  EXPECT_EQ(u.loadedTevRegs, 0u) << "PREV's alpha is written by the stage";
  EXPECT_EQ(u.writtenTevRegs, 1u);
  EXPECT_EQ(u.sampledTextures | u.usedKColors | u.usedChannels | u.usedTexCoords, 0u);
  AlignmentScope align256(256);
  // 1664 is 6.5 times 256, so the size rounds up to 7 * 256 = 1792.
  EXPECT_EQ(usage_of(minimal()).uniformSize, 1792u);
}

TEST(ShaderUsage, StageReads) {
  ShaderConfig c = minimal();
  TevStage& t = c.tevStages[0];
  t.alphaOp.outReg = 1; // REG0's alpha, never written before: its value on entry is carried
  EXPECT_EQ(usage_of(c).loadedTevRegs, 2u);
  t.alphaOp.outReg = 0;
  t.colorIn[0] = 8; // TEXC with no texture map
  t.texCoord = 3;
  EXPECT_EQ(usage_of(c).usedTexCoords, 0u);
  EXPECT_EQ(usage_of(c).sampledTextures, 0u);
  // The same TEXC input now counts, because a coordinate and a map are marked as used only once
  // the stage has a texture map.
  t.texMap = 5;
  EXPECT_EQ(usage_of(c).usedTexCoords, 1u << 3);
  EXPECT_EQ(usage_of(c).sampledTextures, 1u << 5);
  t.colorIn[1] = 14;
  t.kcSel = 0x14; // K0_G
  t.alphaIn[1] = 6;
  t.kaSel = 0x1F; // K3_A
  // One bit per constant register: the colour selector picks K0 and the alpha selector K3, giving
  // bits 0 and 3.
  EXPECT_EQ(usage_of(c).usedKColors, 0b1001u);
  t.kcSel = 7; // a fixed fraction
  t.kaSel = 3;
  EXPECT_EQ(usage_of(c).usedKColors, 0u);
  // Input 10 is the rasterised colour, so t.channel now matters. The pairs below map channel IDs
  // to a mask: bit 0 for channel 0, bit 1 for channel 1, and nothing for zero, bump and null.
  t.colorIn[2] = 10;
  for (auto [channel, used] : {std::pair{GX_COLOR1A1, 2u}, {GX_ALPHA0, 1u}, {GX_COLOR_ZERO, 0u}, {GX_ALPHA_BUMP, 0u}, {0xFFu, 0u}}) {
    t.channel = channel;
    EXPECT_EQ(usage_of(c).usedChannels, used) << channel;
  }
}

TEST(ShaderUsage, GeneratorsChannelsAndMatrices) {
  ShaderConfig c = minimal();
  TevStage& t = c.tevStages[0];
  t.colorIn[0] = 8;
  t.texCoord = 1;
  t.texMap = 0;
  // Post matrices are numbered from 64 in steps of three, so 70 is entry (70 - 64) / 3 = 2, which
  // is the bit expected below.
  c.texGens[1] = {GX_TG_SRTG, GX_TG_COLOR1, GX_IDENTITY, 70, 0, 0};
  ShaderUsage u = usage_of(c);
  EXPECT_EQ(u.usedChannels, 2u) << "SRTG of colour 1";
  EXPECT_EQ(u.usedPostMatrices, 1u << 2);
  // A bump generator brings its emboss source and lighting; an emboss source below it is looked at too.
  c.texGens[1] = {GX_TG_BUMP0 + 3, 0, GX_IDENTITY, GX_PTIDENTITY, 0, 0};
  c.texGens[0] = {GX_TG_SRTG, GX_TG_COLOR0, GX_IDENTITY, GX_PTIDENTITY, 0, 0};
  u = usage_of(c);
  // The stage samples coordinate 1 only. Bit 0 is there because the bump generator needs generator
  // 0, and that generator's colour 0 source is what marks channel 0.
  EXPECT_EQ(u.usedTexCoords, 0b11u);
  EXPECT_TRUE(u.flags & kUsageLighting);
  EXPECT_EQ(u.usedChannels, 1u);
  // Lighting of a used channel.
  c = minimal();
  c.tevStages[0].colorIn[0] = 10;
  c.tevStages[0].channel = GX_COLOR0A0;
  EXPECT_FALSE(usage_of(c).flags & kUsageLighting);
  // Channels are indexed colour 0, colour 1, alpha 0, alpha 1, so this lights only the alpha half
  // of channel 0. Lighting in either half is enough to set the flag.
  c.channels[2].lightingEnabled = 1;
  EXPECT_TRUE(usage_of(c).flags & kUsageLighting);
}

TEST(ShaderUsage, IndirectReferences) {
  ShaderConfig c = minimal();
  c.numIndStages = 2;
  // Indirect stage 1 reads texture map 4 at coordinate 6, which are the bits expected once a stage
  // refers to it.
  c.indStages[1] = {6, 4, 0, 0};
  TevStage& t = c.tevStages[0];
  t.indStage = 1;
  t.texCoord = 2;
  t.texMap = 3;
  EXPECT_EQ(usage_of(c).usedIndStages, 0u) << "no matrix, wrap or add-previous";
  // A bump alpha channel makes the indirect stage count even without a matrix. The stage's own
  // coordinate 2 stays unmarked, since no input reads its texture.
  t.channel = GX_ALPHA_BUMPN;
  ShaderUsage u = usage_of(c);
  EXPECT_EQ(u.usedIndStages, 2u);
  EXPECT_EQ(u.indTextures, 1u << 4);
  EXPECT_EQ(u.usedTexCoords, 1u << 6);
  t.channel = 0xFF;
  t.indMatrix = 10; // dynamic T form of matrix 1
  u = usage_of(c);
  EXPECT_EQ(u.usedIndMatrices, 2u);
  // With a matrix the stage's own coordinate 2 and map 3 are marked as well, although no colour
  // input is TEXC.
  EXPECT_EQ(u.usedTexCoords, (1u << 6) | (1u << 2));
  EXPECT_EQ(u.sampledTextures, (1u << 4) | (1u << 3));
  t.indStage = 2; // beyond the count: not an indirect reference
  EXPECT_EQ(usage_of(c).usedIndStages, 0u);
}

TEST(ShaderUsage, ProjectionOffsetsAndTheLargestBlock) {
  // proj follows the viewport members and the line and wireframe rows.
  ShaderConfig c = minimal();
  auto proj_offset = [](const ShaderConfig& s) { return 32u + (s.primitiveKind ? 16u : 0u) + (s.wireframe ? 16u : 0u); };
  EXPECT_EQ(proj_offset(c), 32u);
  EXPECT_EQ(proj_offset(c) + 64 + 960, 1056u) << "nrm_mtx of a triangle draw";
  c.primitiveKind = 3;
  EXPECT_EQ(proj_offset(c), 48u);
  c.wireframe = 1;
  EXPECT_EQ(proj_offset(c), 64u);

  // Every member present: 3920 bytes, the window holds it (it used to end the program).
  AlignmentScope align(16);
  // Above the 1664 bytes of the minimal block: 4 TEV registers (64), lights and light state (656),
  // ambient and material for 4 channels (128), 4 constants (64), post matrices (960), fog (80),
  // indirect matrices (96), 8 texture rows (128) and the enhanced member (80), 3920 in total.
  ShaderConfig big = minimal();
  big.numTevStages = 9;
  big.numIndStages = 1;
  big.fogType = 2;
  big.enhancedVariant = 1;
  for (uint32_t i = 0; i < 4; i++) big.channels[i] = {0, 0, 1, 1, 1};
  for (uint32_t s = 0; s < 8; s++) {
    TevStage& t = big.tevStages[s];
    t.colorIn[0] = 8;
    // Yields 0, 2, 4 and 6, the colour inputs of PREV, REG0, REG1 and REG2, so all four registers
    // are loaded.
    t.colorIn[1] = 2 * (s % 4);
    t.colorIn[2] = 10;
    t.colorIn[3] = 14;
    t.kcSel = 12 + s % 4;
    t.texCoord = s;
    t.texMap = s;
    t.channel = s % 2 ? GX_COLOR1A1 : GX_COLOR0A0;
    t.colorOp.outReg = 0; // each stage reads one register before any stage writes it
    big.texGens[s].postMatrix = 64;
  }
  // The ninth stage brings in the indirect matrices. Its own coordinate 0 and map 0 are already
  // used by stage 0, so they add nothing.
  TevStage& ind = big.tevStages[8];
  ind.indStage = 0;
  ind.indMatrix = 1;
  ind.texCoord = 0;
  ind.texMap = 0;
  const ShaderUsage u = usage_of(big);
  EXPECT_EQ(u.uniformSize, 3920u);
  EXPECT_LE(u.uniformSize, kUniformWindow);
  // With the Z texture and line members too, and 256-byte alignment, the block still fits.
  big.primitiveKind = 1;
  big.zTexOp = 1;
  AlignmentScope align256(256);
  // The line row and the Z texture row add 16 bytes each: 3952, rounded up to 16 * 256 = 4096.
  EXPECT_EQ(usage_of(big).uniformSize, 4096u);
}

TEST(ShaderUsage, ComponentHelpersAndChannels) {
  EXPECT_EQ(comp_cnt_count(GX_VA_NRM, GX_NRM_NBT3), 9u);
  EXPECT_EQ(comp_cnt_count(GX_VA_POS, GX_POS_XY), 2u);
  EXPECT_EQ(comp_cnt_count((GX_VA_TEX0 + 5), GX_TEX_S), 1u);
  // A colour counts as one component whatever its count value, because comp_type_size gives the
  // bytes of the whole packed colour, such as 3 for RGBA6.
  EXPECT_EQ(comp_cnt_count(GX_VA_CLR1, 1), 1u);
  EXPECT_EQ(comp_type_size(GX_VA_CLR0, GX_RGBA6), 3u);
  // A matrix index takes one byte; the component type passed with it has no effect.
  EXPECT_EQ(comp_type_size(GX_VA_TEX0MTXIDX + 3, GX_F32), 1u);
  EXPECT_EQ(comp_type_size(GX_VA_NRM, GX_S16), 2u);
  // The six IDs run COLOR0, COLOR1, ALPHA0, ALPHA1, COLOR0A0, COLOR1A1, so the channel alternates
  // between 0 and 1.
  const uint32_t expected[6] = {0, 1, 0, 1, 0, 1};
  for (uint32_t ch = 0; ch < 6; ch++) EXPECT_EQ(color_channel_index(ch), expected[ch]);
}

TEST(ShaderUsageDeathTest, UnknownValuesAreFatal) {
  // EXPECT_DEATH runs the call in a child process, so the abort does not end the test run. The
  // message names raw value 2 as GX_NRM_NBT3 even for a position, because names are looked up by
  // number alone.
  EXPECT_DEATH(comp_cnt_count(GX_VA_POS, 2), "comp_cnt_count: Unsupported attr/cnt GX_VA_POS GX_NRM_NBT3");
  EXPECT_DEATH(comp_type_size(GX_VA_POS, 5), "comp_type_size: Unsupported component type GX_RGBA8");
  EXPECT_DEATH(color_channel_index(7), "unimplemented color channel GX_ALPHA_BUMP");
}

TEST(ShaderUsage, EnumerationNames) {
  // Where several enumerators share a number, all their names are printed, joined by a bar; a
  // number without a name falls back to the type and value.
  EXPECT_EQ(fmt::format("{}", GXCompType{4}), "GX_F32|GX_RGBA6");
  EXPECT_EQ(fmt::format("{}", GXCompType{9}), "GXCompType(9)");
  EXPECT_EQ(fmt::format("{}", GXCompCnt{1}), "GX_POS_XYZ|GX_NRM_NBT|GX_CLR_RGBA|GX_TEX_ST");
  EXPECT_EQ(fmt::format("{}", GXAttr{4}), "GX_VA_TEX3MTXIDX");
  EXPECT_EQ(fmt::format("{}", GXAttr{20}), "GX_VA_TEX7");
  EXPECT_EQ(fmt::format("{}", GXAttr{255}), "GX_VA_NULL");
  EXPECT_EQ(fmt::format("{}", GXAttr{26}), "GXAttr(26)");
  EXPECT_EQ(fmt::format("{}", GXChannelID{8}), "GX_ALPHA_BUMPN");
  EXPECT_EQ(fmt::format("{}", GXChannelID{255}), "GX_COLOR_NULL");
  EXPECT_EQ(fmt::format("{}", GXChannelID{9}), "GXChannelID(9)");
  EXPECT_EQ(fmt::format("{:>12}", GXChannelID{0}), "   GX_COLOR0") << "width applies to the name";
  // Texture matrices are numbered from 30 in steps of three: 57 is 30 + 3 * 9, while 31 falls
  // between two matrices and has no name.
  EXPECT_EQ(fmt::format("{}", GXTexMtx{57}), "GX_TEXMTX9");
  EXPECT_EQ(fmt::format("{}", GXTexMtx{31}), "GXTexMtx(31)");
  EXPECT_EQ(fmt::format("{}", GXAttrType{4}), "GXAttrType(4)");
}

// [SECTION] The uniform block

namespace {

// State and alignment are global, so each test begins with a reset and 16-byte alignment, which
// leaves little padding in the sizes. Which members are present follows from the configuration,
// while their values come from g_gxState, so a test usually has to set both.
struct UniformBlock : ::testing::Test {
  void SetUp() override {
    gxcorpus::reset_gx_state();
    set_uniform_alignment(16);
  }
  void TearDown() override { set_uniform_alignment(256); }
  std::vector<uint8_t> block(const ShaderConfig& c) {
    std::vector<uint8_t> out;
    write_uniform_block(out, usage_of(c), g_gxState);
    return out;
  }
};

} // namespace

TEST_F(UniformBlock, LayoutOfTheAlwaysPresentMembers) {
  GXState& s = g_gxState;
  s.viewport = {10, 20, 640, 480, 0, 1};
  s.effectiveViewport = {0, 0, 1280, 960, 0, 1};
  for (int r = 0; r < 4; r++) s.projMtx[r][r] = 1.0f; // identity
  s.posNrmMatrices[3].pos[1][2] = 7.0f;
  s.posNrmMatrices[9].nrm[2][0] = -3.0f;
  s.texMatrices[4][0][3] = 5.5f;
  s.texCoordScales[6] = {63, 127, 0, 0, 0, 0, 0, 0};
  const ShaderConfig c = minimal();
  const std::vector<uint8_t> b = block(c);
  // ASSERT rather than EXPECT: the readers below do not check bounds, so a block of the wrong size
  // must stop the test here.
  ASSERT_EQ(b.size(), 1664u);
  // The two viewports differ so that each value shows its source: the effective width comes first,
  // the logical height is at 12 and the logical origin at 16 and 20.
  EXPECT_EQ(f32_at(b, 0), 1280.0f);
  EXPECT_EQ(f32_at(b, 12), 480.0f);
  EXPECT_EQ(f32_at(b, 16), 10.0f);
  EXPECT_EQ(f32_at(b, 20), 20.0f);
  EXPECT_EQ(f32_at(b, 32 + 4 * (2 * 4 + 2)), -1.0f) << "proj row 2 negated: depth is reversed";
  EXPECT_EQ(f32_at(b, 32 + 4 * (3 * 4 + 3)), 1.0f);
  EXPECT_EQ(f32_at(b, 96 + 48 * 3 + 4 * (1 * 4 + 2)), 7.0f) << "postex_mtx entry 3, row 1, column 2";
  EXPECT_EQ(f32_at(b, 96 + 48 * 14 + 4 * 3), 5.5f) << "texture matrix 4 is entry 14";
  EXPECT_EQ(f32_at(b, 1056 + 48 * 9 + 4 * (2 * 4)), -3.0f) << "nrm_mtx entry 9";
  // The state holds the scale minus one, so 63 and 127 become 64 and 128.
  EXPECT_EQ(f32_at(b, 1536 + 16 * 6), 64.0f) << "texcoord_scale 6";
  EXPECT_EQ(f32_at(b, 1536 + 16 * 6 + 4), 128.0f);
}

TEST_F(UniformBlock, LinesPointsAndWireframe) {
  GXState& s = g_gxState;
  s.pointSize = 6;
  s.lineWidth = 9;
  s.lineHalfAspect = 1;
  s.pointTexOffset = 3;
  s.lineTexOffset = 7;
  s.texCoordScales[2].pointOffset = 1;
  s.texCoordScales[5].lineOffset = 1;
  // The bytes are red, green, blue, alpha from the top: 0xFF gives 1, 0x80 gives 128/255, 0x00
  // gives 0 and 0xCC gives 204/255.
  s.wireframeColor = 0xFF8000CC;
  ShaderConfig c = minimal();
  // Kind 3 takes the point settings and kind 2 the line settings. Both write the same row at
  // offset 32: size, aspect, texture offset, and a mask of the coordinates that receive the
  // offset.
  c.primitiveKind = 3;
  std::vector<uint8_t> b = block(c);
  EXPECT_EQ(f32_at(b, 32), 1.0f) << "point size 6 sixths";
  EXPECT_EQ(f32_at(b, 36), 1.0f) << "points ignore the half aspect";
  EXPECT_EQ(f32_at(b, 40), 0.25f);
  EXPECT_EQ(u32_at(b, 44), 1u << 2);
  c.primitiveKind = 2;
  b = block(c);
  EXPECT_EQ(f32_at(b, 32), 1.5f);
  EXPECT_EQ(f32_at(b, 36), 0.5f);
  EXPECT_EQ(f32_at(b, 40), 0.0f) << "offset 7 is none";
  EXPECT_EQ(u32_at(b, 44), 1u << 5);
  // Without a line or point row the wireframe colour moves up to offset 32.
  c.primitiveKind = 0;
  c.wireframe = 1;
  b = block(c);
  EXPECT_EQ(f32_at(b, 32), 1.0f);
  EXPECT_FLOAT_EQ(f32_at(b, 36), 128.0f / 255.0f);
  EXPECT_EQ(f32_at(b, 40), 0.0f);
  EXPECT_FLOAT_EQ(f32_at(b, 44), 204.0f / 255.0f);
}

TEST_F(UniformBlock, OptionalMembersInOrder) {
  GXState& s = g_gxState;
  s.tevRegs[2][1] = 0.25f;
  s.kColors[3][0] = 0.75f;
  s.lights[7].distAtt[2] = 9.0f;
  s.chanColors[0].lightMask = 0x81;
  s.chanColors[3].lightMask = 0x02;
  // The same channel settings are repeated in c.channels below, because usage_of sees only the
  // configuration and never the state.
  s.chanCtrl[0] = {0, 0, 1, 2, 1};
  s.chanColors[0].ambColor[0] = 0.5f;
  s.chanColors[0].matColor[1] = 0.125f;
  s.chanCtrl[2] = {1, 0, 0, 2, 0}; // vertex material, unlit: nothing
  s.postMatrices[19][2][3] = 4.0f;
  s.fogColor[0] = 0.5f;
  s.fogA = 2.0f;
  s.fogC = 0x3F800000;
  // The centre is taken relative to the logical viewport: 330 less the left edge 10 is 320, half
  // of the width 640, so the result is 2 * 320 / 640 - 1 = 0.
  s.fogRangeCenter = 330;
  s.viewport = {10, 0, 640, 480, 0, 1};
  s.effectiveViewport = {0, 0, 1280, 960, 0, 1};
  // The factors are in units of 1/64, so entry i reads back as i + 1.
  for (uint16_t i = 0; i < 10; i++) s.fogRangeK[i] = static_cast<uint16_t>(64 * (i + 1));
  s.indMtx[2] = {{{0.5f, -0.25f}, {0.125f, 1.0f}, {-1.0f, 0.75f}}, -17, 0};
  // Only the low 24 bits reach the block, so the top byte 0xAB must disappear.
  s.zTexBias = 0xAB123456;

  ShaderConfig c = minimal();
  TevStage& t = c.tevStages[0];
  t.colorIn[0] = 4;   // REG1 colour, read before written
  t.colorIn[1] = 10;  // rasterised colour 0
  t.colorIn[2] = 14;
  t.kcSel = 15;       // K3
  t.channel = GX_COLOR0A0;
  t.indMatrix = 3;
  t.indStage = 0;
  t.texCoord = 0;
  t.texMap = 2;
  c.numIndStages = 1;
  c.indStages[0] = {1, 5, 0, 0};
  // Coordinate 1 is used only by the indirect stage, and that is enough to bring in the post
  // matrices. 64 + 3 * 19 selects entry 19.
  c.texGens[1].postMatrix = 64 + 3 * 19;
  c.channels[0] = {0, 0, 1, 2, 1};
  c.channels[2] = {1, 0, 0, 2, 0};
  c.fogType = 4;
  c.zTexOp = 2;
  c.enhancedVariant = 1;
  const ShaderUsage u = usage_of(c);
  const std::vector<uint8_t> b = block(c);
  ASSERT_EQ(b.size(), u.uniformSize);
  // The optional members start right after nrm_mtx. From here at steps over each member in layout
  // order, so one with a wrong size shifts every check after it.
  size_t at = 1536;
  EXPECT_EQ(f32_at(b, at + 4), 0.25f) << "tevreg1";
  // Only registers that are loaded get a row, so REG1 stands alone here; the same holds for K3
  // further down.
  at += 16;
  EXPECT_EQ(f32_at(b, at + 80 * 7 + 64 + 8), 9.0f) << "lights[7].dist_att.z";
  at += 640;
  EXPECT_EQ(u32_at(b, at), 0x81u);
  EXPECT_EQ(u32_at(b, at + 12), 0x02u) << "lightState1a";
  at += 16;
  EXPECT_EQ(f32_at(b, at), 0.5f) << "cc0_amb";
  EXPECT_EQ(f32_at(b, at + 16 + 4), 0.125f) << "cc0_mat";
  at += 32;
  EXPECT_EQ(f32_at(b, at), 0.75f) << "kcolor3";
  at += 16;
  // Row 2, column 3 of a matrix with four floats per row is float 2 * 4 + 3 = 11.
  EXPECT_EQ(f32_at(b, at + 48 * 19 + 4 * 11), 4.0f) << "postmtx 19";
  at += 960;
  EXPECT_EQ(f32_at(b, at), 0.5f) << "fog colour";
  EXPECT_EQ(f32_at(b, at + 16), 2.0f) << "fog a";
  EXPECT_EQ(u32_at(b, at + 24), 0x3F800000u) << "fog c bits";
  EXPECT_FLOAT_EQ(f32_at(b, at + 28), 2.0f * 320 / 640 - 1.0f) << "range centre";
  EXPECT_EQ(f32_at(b, at + 32), 2.0f) << "k1 before k0";
  EXPECT_EQ(f32_at(b, at + 36), 1.0f);
  // The factors are stored in swapped pairs, pair n at 32 + 8 * n, so pair 4 puts k9 at 64 and k8
  // at 68.
  EXPECT_EQ(f32_at(b, at + 64), 10.0f) << "k9";
  EXPECT_EQ(f32_at(b, at + 68), 9.0f) << "k8";
  // Steps over fog (80) and texcoord_scale (128), which comes after the optional members above.
  at += 80 + 128;
  const size_t ind2 = at + 32 * 2;
  EXPECT_EQ(f32_at(b, ind2 + 0), 0.5f);
  EXPECT_EQ(f32_at(b, ind2 + 4), -0.25f);
  EXPECT_EQ(f32_at(b, ind2 + 8), 0.125f);
  EXPECT_EQ(f32_at(b, ind2 + 16), -1.0f);
  EXPECT_EQ(f32_at(b, ind2 + 24), std::ldexp(1.0f, -17)) << "scale of exponent -17";
  // All three indirect matrices are written, 32 bytes each, even though the stage uses only the
  // third.
  at += 96;
  EXPECT_EQ(f32_at(b, at), 0.0f) << "tex2_size_bias: no texture";
  at += 16 * 2; // maps 2 and 5
  EXPECT_EQ(u32_at(b, at), 0x123456u) << "ztex_bias";
  at += 16;
  EXPECT_EQ(f32_at(b, at + 16), 1.0f) << "enh_extra_scale default";
  EXPECT_EQ(at + 80, b.size());
}

TEST_F(UniformBlock, TextureSizeAndBias) {
  GXState& s = g_gxState;
  BoundTexture& bound = s.boundTextures[1];
  // Width and height are stored minus one in neighbouring 10-bit fields, so this encodes 640 by
  // 480.
  bound.map.image0 = (639) | (479 << 10);
  // The bias is a signed byte in units of 1/32, so -16 is -0.5. Going through uint8_t keeps the
  // sign from spreading into the bits above the field.
  bound.map.mode0 = static_cast<uint32_t>(static_cast<uint8_t>(-16)) << 9; // LOD bias -0.5
  ShaderConfig c = minimal();
  c.tevStages[0].colorIn[0] = 8;
  c.tevStages[0].texCoord = 0;
  c.tevStages[0].texMap = 1;
  std::vector<uint8_t> b = block(c);
  EXPECT_EQ(f32_at(b, 1664), 640.0f);
  EXPECT_EQ(f32_at(b, 1668), 480.0f);
  EXPECT_EQ(f32_at(b, 1672), -0.5f);
  // An explicit size in the map takes precedence over the 640 by 480 still encoded in image0.
  bound.map.width = 32;
  bound.map.height = 16;
  b = block(c);
  EXPECT_EQ(f32_at(b, 1664), 32.0f);
  EXPECT_EQ(f32_at(b, 1668), 16.0f);
}

namespace {
// A backend whose textures all carry non-reducing mipmaps of a given base width.
struct CustomMips : GxBackend {
  uint32_t width = 0;
  bool custom_mip_width(const easel::gfx::TextureRef&, uint32_t& w) override {
    w = width;
    return true;
  }
  std::vector<uint8_t> pushed;
  // Keeps a copy of the block for the test to measure, and reports a fixed offset of 512 that can
  // be recognised in the packed range.
  StorageRange push_uniform(const void* data, uint32_t size) override {
    pushed.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return {512, size};
  }
};
} // namespace

TEST_F(UniformBlock, CustomMipsFollowTheRenderScale) {
  CustomMips mips;
  set_backend(&mips);
  GXState& s = g_gxState;
  s.viewport = {0, 0, 640, 480, 0, 1};
  s.effectiveViewport = {0, 0, 1280, 960, 0, 1};
  BoundTexture& bound = s.boundTextures[0];
  // A one-byte allocation serves as the texture, since custom_mip_width ignores the reference it
  // is given. The deleter casts back to char so that delete[] matches new char[1] and no
  // TextureRef destructor runs.
  bound.texture = std::shared_ptr<easel::gfx::TextureRef>(reinterpret_cast<easel::gfx::TextureRef*>(new char[1]),
                                                          [](easel::gfx::TextureRef* p) { delete[] reinterpret_cast<char*>(p); });
  bound.map.width = 64;
  bound.map.height = 64;
  ShaderConfig c = minimal();
  c.tevStages[0].colorIn[0] = 8;
  c.tevStages[0].texCoord = 0;
  c.tevStages[0].texMap = 0;
  mips.width = 64;
  std::vector<uint8_t> b = block(c);
  // The bias is log2 of the rendered size over the mip width: the render scale is 1280 / 640 = 2,
  // so 2 * 64 / 64 gives 1, and a 128-wide replacement gives 0.
  EXPECT_FLOAT_EQ(f32_at(b, 1664 + 8), 1.0f) << "twice the logical size";
  mips.width = 128;
  b = block(c);
  EXPECT_FLOAT_EQ(f32_at(b, 1664 + 8), 0.0f) << "a replacement twice as wide";
  const uint64_t range = build_uniforms(usage_of(c));
  // The range packs the size into the upper 32 bits and the offset into the lower 32.
  EXPECT_EQ(range, (uint64_t{mips.pushed.size()} << 32) | 512u);
  EXPECT_EQ(mips.pushed.size(), 1680u);
  bound.texture.reset();
  // mips lives on this test's stack, so the backend must be detached before the test returns.
  set_backend(nullptr);
  EXPECT_EQ(build_uniforms(usage_of(c)), 0u) << "no frame";
}
