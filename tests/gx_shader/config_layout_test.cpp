// The stored layout of a GX pipeline configuration: every named field lands at the byte offset the
// stored format gives, every other byte is zero, and the defaults.
#include "easel/gx/pipeline_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace easel::gx;

namespace {

// Expected bytes, written at the stored format's offsets (little-endian).
struct Blob {
  // The size is one past the last field, the colorUpdate byte at 2771. Bytes that no call below
  // writes stay zero and are compared as zero, which covers the padding.
  std::vector<uint8_t> b = std::vector<uint8_t>(2772, 0);
  void u8(size_t at, uint8_t v) { b[at] = v; }
  // Copies the host's own byte order, so the expected bytes are little-endian only on a
  // little-endian host. memcpy also allows an offset that isn't aligned.
  void u32(size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
  void f32(size_t at, float v) { std::memcpy(&b[at], &v, 4); }
};

} // namespace

// Sets each field by name and writes the same value at a literal offset in the blob, then compares
// byte by byte. Neighbouring fields mostly get different values, so a swapped pair shows up. A
// layout change needs both sides edited together.
TEST(ConfigLayout, EveryFieldAtItsStoredOffset) {
  PipelineConfig c;
  // Clears the padding and drops the constructor's defaults, so a nonzero byte can only come from
  // an assignment below.
  std::memset(static_cast<void*>(&c), 0, sizeof c);
  Blob e;
  ShaderConfig& s = c.shader;
  constexpr size_t S = 8; // the shader part's offset in the configuration

  c.version = 15;
  e.u32(0, 15);
  c.header = 1;
  e.u32(4, 1);
  // Mode bytes: each bit field at its bits.
  s.fogType = 13;
  s.logicOpSource = 2;
  s.enhancedDepthPass = 1;
  // 13 fills bits 0 to 3, 2 lands in bits 4 and 5, and 1 in bit 6: 13 + 32 + 64 = 109.
  e.u8(S + 0, 13 | 2 << 4 | 1 << 6);
  s.vertexSize = 0xB7;
  e.u8(S + 1, 0xB7);
  s.primitiveKind = 2;
  s.fogRangeEnabled = 1;
  s.integerTev = 0;
  s.ditherQuantize = 1;
  s.blendQuantize = 0;
  s.wireframe = 1;
  s.enhancedAuxPass = 1;
  // The fields set to 0 leave bits 3 and 5 clear between set ones, so a flag shifted by one bit is
  // noticed. The byte is 2 + 4 + 16 + 64 + 128 = 214.
  e.u8(S + 2, 2 | 1 << 2 | 1 << 4 | 1 << 6 | 1 << 7);
  s.zTexOp = 1;
  s.zTexFormat = 2;
  s.efbFormat = 1;
  s.enhancedVariant = 3;
  e.u8(S + 3, 1 | 2 << 2 | 1 << 4 | 3 << 6);
  // 26 records of 8 bytes take 208 bytes after the 4 mode bytes, so the swap tables start at 212.
  // The largest value, 25 * 8 + 8 = 208, still fits in a byte.
  for (uint32_t a = 0; a < 26; a++) {
    VertexAttributeRecord& r = s.attrs[a];
    const uint8_t v = static_cast<uint8_t>(a * 8);
    r = {uint8_t(v + 1), uint8_t(v + 2), uint8_t(v + 3), uint8_t(v + 4), uint8_t(v + 5), uint8_t(v + 6), uint8_t(v + 7), 0};
    r.nbt3 = uint8_t(v + 8);
    for (uint32_t i = 0; i < 8; i++) e.u8(S + 4 + 8 * a + i, uint8_t(v + 1 + i));
  }
  for (uint32_t t = 0; t < 4; t++) {
    s.tevSwapTable[t] = {t * 4 + 1, t * 4 + 2, t * 4 + 3, t * 4 + 4};
    for (uint32_t i = 0; i < 4; i++) e.u32(S + 212 + 16 * t + 4 * i, t * 4 + 1 + i);
  }
  for (uint32_t k = 0; k < 16; k++) {
    TevStage& t = s.tevStages[k];
    // Steps of 1000 keep the stages apart, since offsets within a stage stay below 44. Stage 2
    // uses 3000 to 3043.
    const uint32_t v = 1000 * (k + 1);
    // A stage takes 132 bytes, so 16 of them end at 276 + 2112 = 2388, where numTevStages follows.
    const size_t at = S + 276 + 132 * k;
    uint32_t* words[] = {&t.colorIn[0], &t.colorIn[1], &t.colorIn[2], &t.colorIn[3],
                         &t.alphaIn[0], &t.alphaIn[1], &t.alphaIn[2], &t.alphaIn[3]};
    for (uint32_t i = 0; i < 8; i++) {
      *words[i] = v + i;
      e.u32(at + 4 * i, v + i);
    }
    t.colorOp = {v + 10, v + 11, v + 12, v + 13, 1};
    t.alphaOp = {v + 20, v + 21, v + 22, v + 23, 1};
    for (uint32_t i = 0; i < 4; i++) {
      // An operation is four words and a clamp byte padded to 20 bytes, so the colour one starts
      // at 32 and the alpha one at 52.
      e.u32(at + 32 + 4 * i, v + 10 + i);
      e.u32(at + 52 + 4 * i, v + 20 + i);
    }
    e.u8(at + 48, 1);
    e.u8(at + 68, 1);
    uint32_t* rest[] = {&t.kcSel,     &t.kaSel,      &t.texCoord,  &t.texMap,     &t.channel,   &t.rasSwap, &t.texSwap,
                        &t.indStage,  &t.indFormat,  &t.indBias,   &t.indAlphaSel, &t.indMatrix, &t.indWrapS, &t.indWrapT};
    for (uint32_t i = 0; i < 14; i++) {
      *rest[i] = v + 30 + i;
      e.u32(at + 72 + 4 * i, v + 30 + i);
    }
    t.indUtcLod = 1;
    t.indAddPrev = 1;
    e.u8(at + 128, 1);
    e.u8(at + 129, 1);
  }
  // Four different bytes, so a wrong byte order or a narrower field would show.
  s.numTevStages = 0xA1B2C3D4;
  e.u32(S + 2388, 0xA1B2C3D4);
  for (uint32_t ch = 0; ch < 4; ch++) {
    s.channels[ch] = {ch + 1, ch + 2, ch + 3, ch + 4, 1};
    for (uint32_t i = 0; i < 4; i++) e.u32(S + 2392 + 20 * ch + 4 * i, ch + 1 + i);
    e.u8(S + 2392 + 20 * ch + 16, 1);
  }
  for (uint32_t g = 0; g < 8; g++) {
    s.texGens[g] = {g + 11, g + 12, g + 13, g + 14, 1, uint8_t(g + 5)};
    for (uint32_t i = 0; i < 4; i++) e.u32(S + 2472 + 20 * g + 4 * i, g + 11 + i);
    e.u8(S + 2472 + 20 * g + 16, 1);
    e.u8(S + 2472 + 20 * g + 17, uint8_t(g + 5));
  }
  // References are 8-bit values followed by three zero bytes.
  s.alphaCompare = {6, 200, 3, 4, 17};
  e.u32(S + 2632, 6);
  e.u8(S + 2636, 200);
  e.u32(S + 2640, 3);
  e.u32(S + 2644, 4);
  e.u8(S + 2648, 17);
  for (uint32_t i = 0; i < 4; i++) {
    s.indStages[i] = {i + 1, i + 2, i + 3, i + 4};
    for (uint32_t j = 0; j < 4; j++) e.u32(S + 2652 + 16 * i + 4 * j, i + 1 + j);
  }
  s.numIndStages = 4;
  e.u32(S + 2716, 4);
  c.depthFunc = 5;
  c.cullMode = 2;
  c.blendMode = 3;
  c.blendSrcFactor = 6;
  c.blendDstFactor = 7;
  c.logicOp = 12;
  c.dstAlpha = -1;
  c.depthBias = 1.5f;
  c.depthBiasSlopeScale = -2.25f;
  c.depthBiasClamp = 0.125f;
  c.depthCompare = 1;
  c.depthUpdate = 0;
  c.alphaUpdate = 1;
  c.colorUpdate = 1;
  // From here the offsets count from the start of the configuration: the shader part ends at 2716
  // + 4, and its own offset of 8 gives 2728.
  e.u32(2728, 5);
  e.u32(2732, 2);
  e.u32(2736, 3);
  e.u32(2740, 6);
  e.u32(2744, 7);
  e.u32(2748, 12);
  e.u32(2752, 0xFFFFFFFF);
  e.f32(2756, 1.5f);
  e.f32(2760, -2.25f);
  e.f32(2764, 0.125f);
  // Byte 2769 isn't written because depthUpdate is 0 and the blob already holds zero there.
  e.u8(2768, 1);
  e.u8(2770, 1);
  e.u8(2771, 1);

  const auto* got = reinterpret_cast<const uint8_t*>(&c);
  for (size_t i = 0; i < sizeof c; i++) {
    // Stops at the first mismatch, so the message names the earliest wrong byte.
    ASSERT_EQ(got[i], e.b[i]) << "byte " << i << " (shader part offset " << (i >= S ? i - S : 0) << ")";
  }
}

TEST(ConfigLayout, Defaults) {
  const PipelineConfig c;
  EXPECT_EQ(c.version, 15u);
  EXPECT_EQ(c.header, 1u);
  const ShaderConfig& s = c.shader;
  EXPECT_EQ(s.numTevStages, 0u);
  for (const VertexAttributeRecord& a : s.attrs) {
    EXPECT_EQ(a.attrType, 0);
    EXPECT_EQ(a.compCount, 0xFF);
    EXPECT_EQ(a.compType, 0xFF);
    EXPECT_EQ(a.arrayHostOrder, 1);
  }
  for (const TevSwap& t : s.tevSwapTable) EXPECT_TRUE(t.red == 0 && t.green == 1 && t.blue == 2 && t.alpha == 3);
  for (const TevStage& t : s.tevStages) {
    // 15 for colour and 7 for alpha are the inputs that read as zero in GX.
    EXPECT_EQ(t.colorIn[0], 15u);
    EXPECT_EQ(t.alphaIn[3], 7u);
    EXPECT_EQ(t.colorOp.clamp, 1);
    EXPECT_EQ(t.texCoord, 0xFFu);
    EXPECT_EQ(t.texMap, 0xFFu);
    EXPECT_EQ(t.channel, 0xFFu);
  }
  for (const ColorChannelConfig& ch : s.channels) EXPECT_EQ(ch.attnFn, 2u);
  for (const TexGen& g : s.texGens) EXPECT_TRUE(g.type == 1 && g.source == 21 && g.matrix == 60 && g.postMatrix == 125);
  EXPECT_EQ(s.alphaCompare.comp0, 7u);
  EXPECT_EQ(s.alphaCompare.comp1, 7u);
  // Default construction defines every byte: two defaults are byte-identical.
  PipelineConfig other;
  // The constructor runs over a nonzero pattern. A padding byte or field it leaves unwritten would
  // keep 0xAB and fail the comparison, where zeroed memory could hide it.
  std::memset(static_cast<void*>(&other), 0xAB, sizeof other);
  new (&other) PipelineConfig();
  EXPECT_EQ(std::memcmp(&c, &other, sizeof c), 0);
}
