// The BP, CP and XF register handlers: shadows, written bits, twins, decoders and XF memory.
#include "easel/gx/gx_enums.h"
#include "easel/gx/registers.h"
#include "gx_test_util.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

using namespace easel::gx;
namespace cp = easel::gx::command_processor;
using gxtest::Bytes;

namespace {

// Calls the BP, CP and XF register handlers directly, without going through stream dispatch, and
// checks the fields they decode into the live GX state. BP words carry the register number in the
// top byte and 24 data bits below it; CP writes pass register and value apart; XF loads go through
// the xf helper as one block of words. Every test starts from a reset state, because the shadows
// and written bits left by earlier writes decide whether a write takes effect. Dirty bits add up,
// so tests clear them just before the write whose effect they check.
class Registers : public ::testing::Test {
protected:
  void SetUp() override { gxtest::reset_gx(); }
  GXState& s = g_gxState;
  // Packs the words in stream byte order and loads them in a single call. Blocks such as the
  // viewport depend on that, as they are applied only when loaded whole.
  void xf(uint16_t address, std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words) b.u32(w);
    cp::load_xf(address, b.data(), static_cast<uint32_t>(words.size()));
  }
};

TEST_F(Registers, BpMaskLastsOneWrite) {
  cp::write_bp(0x41FFFFFF);
  // Register 0xFE sets the mask for the next BP write: with 0x0F, bits 4-23 keep their old ones
  // while bits 0-3 become zero.
  cp::write_bp(0xFE00000F);
  cp::write_bp(0x41000000);
  EXPECT_EQ(s.bpRegs[0x41], 0x41FFFFF0u) << "only bits 0-3 changed";
  cp::write_bp(0x41000000);
  EXPECT_EQ(s.bpRegs[0x41], 0x41000000u) << "the next write uses the full mask";
  // A skipped (unchanged) write still consumes the mask.
  cp::write_bp(0xFE000001);
  cp::write_bp(0x41000000);
  // Had the mask of 1 survived, just bit 0 of 0x17 would get through.
  cp::write_bp(0x40000017);
  EXPECT_EQ(s.bpRegs[0x40], 0x40000017u);
}

TEST_F(Registers, UnchangedWritesSetNothingExceptTheAlwaysRegisters) {
  struct Case {
    uint32_t word;
    uint8_t dirty_again;
    size_t calls_again; ///< backend calls made by the repeated write
  };
  // The last two rows are commands rather than state: a repeated 0x52 must copy again and a
  // repeated 0x65 must load again, even with an equal word.
  const Case cases[] = {{0x41000011, 0, 0}, {0x40000017, 0, 0}, {0xC008F000, 0, 0}, {0x52000001, 0, 1},
                        {0x65000003, kDirtyTextures, 0}};
  gxtest::RecordingBackend backend;
  gxtest::ScopedBackend scoped(&backend);
  for (const Case& c : cases) {
    cp::write_bp(c.word);
    // Clears what the first write caused, so the checks see the repeated one alone.
    s.dirty = 0;
    backend.calls.clear();
    cp::write_bp(c.word);
    EXPECT_EQ(s.dirty, c.dirty_again) << std::hex << c.word;
    EXPECT_EQ(backend.calls.size(), c.calls_again) << std::hex << c.word;
  }
}

TEST_F(Registers, FirstWriteTakesEffectEvenWhenEqualToTheShadow) {
  cp::write_cp(0x50, 0); // the shadow already holds 0
  EXPECT_EQ(s.dirty, kDirtyPipeline);
  // The written bit tells "never written" from "written with the reset value"; without it this
  // first write would be skipped as unchanged. XF bits are indexed by the address less 0x1000.
  EXPECT_TRUE(test_bit(s.cpWritten, 0x50));
  s.dirty = 0;
  cp::write_cp(0x50, 0);
  EXPECT_EQ(s.dirty, 0);
  xf(0x1009, {0});
  EXPECT_TRUE(test_bit(s.xfWritten, 0x09));
}

TEST_F(Registers, TwinsInvalidateEachOther) {
  // The texture generator count can come from XF register 0x103F or from GEN_MODE. A write to one
  // clears the other's written bit, so that repeating an old raw value there is not skipped.
  xf(0x103F, {2});
  EXPECT_EQ(s.numTexGens, 2);
  cp::write_bp(0x00000001); // GEN_MODE: one texture generator
  EXPECT_EQ(s.numTexGens, 1);
  xf(0x103F, {2}); // same raw value as its last write, still takes effect
  EXPECT_EQ(s.numTexGens, 2);
  xf(0x1009, {1});
  cp::write_bp(0x00000001); // same GEN_MODE value again: NUMCHAN cleared its written bit
  // GEN_MODE holds 0 channels in this word, so reapplying it also takes back the count of 1 set
  // through XF.
  EXPECT_EQ(s.numChans, 0);
  EXPECT_EQ(s.numTexGens, 1);

  // The matrix index counts rows of three: 6 selects matrix 2, and 9 below selects matrix 3. The
  // CP and XF registers are twins in the same way as the counts above.
  cp::write_cp(0x30, 6);
  EXPECT_EQ(s.currentPnMtx, 2u);
  xf(0x1018, {9});
  EXPECT_EQ(s.currentPnMtx, 3u);
  cp::write_cp(0x30, 6);
  EXPECT_EQ(s.currentPnMtx, 2u);
  xf(0x1018, {9});
  EXPECT_EQ(s.currentPnMtx, 3u);
}

TEST_F(Registers, GenModeCountsAndCull) {
  EXPECT_EQ(s.numTevStages, 0) << "0 until GEN_MODE is first written";
  cp::write_bp(0x00000000);
  // The stage field stores the count minus one, so a zero word already means one stage.
  EXPECT_EQ(s.numTevStages, 1);
  // Indexed by the register's own cull code, where 1 is back and 2 is front.
  const uint32_t expected_cull[4] = {GX_CULL_NONE, GX_CULL_BACK, GX_CULL_FRONT, GX_CULL_ALL};
  for (uint32_t reg = 0; reg < 4; reg++) {
    // Besides the cull code this holds 4 texture generators, 2 channels, a stage field of 3 (read
    // as 4 stages) and 3 indirect stages.
    cp::write_bp(reg << 14 | 3 << 10 | 2 << 4 | 4 | 3u << 16);
    EXPECT_EQ(s.cullMode, expected_cull[reg]);
    EXPECT_EQ(s.numTevStages, 4);
    EXPECT_EQ(s.numChans, 2);
    EXPECT_EQ(s.numTexGens, 4);
    EXPECT_EQ(s.numIndStages, 3);
  }
}

TEST_F(Registers, TevDecoding) {
  // Colour: bias field 3 (compare), scale field 2, subtract: op 13 with bias and scale 0.
  cp::write_bp(0xC0u << 24 | 3u << 16 | 1u << 18 | 1u << 19 | 2u << 20 | 2u << 22 | 0xABCD);
  const TevStage& t = s.tevStages[0];
  // In compare mode the scale and subtract fields become part of the operation: 8 + 2 x 2 + 1 =
  // 13. They no longer scale anything, so bias and scale must read 0.
  EXPECT_EQ(t.colorOp.op, 13u);
  EXPECT_EQ(t.colorOp.bias, 0u);
  EXPECT_EQ(t.colorOp.scale, 0u);
  EXPECT_EQ(t.colorOp.clamp, 1);
  EXPECT_EQ(t.colorOp.outReg, 2u);
  // The four colour inputs are the nibbles of 0xABCD, with the highest one first.
  EXPECT_EQ(t.colorIn[0], 0xAu);
  EXPECT_EQ(t.colorIn[3], 0xDu);
  // Alpha on stage 3: add with bias 1 and scale 3; compare op 15 is the alpha equal compare.
  cp::write_bp(0xC7u << 24 | 1u << 16 | 3u << 20 | 5u << 13 | 1u << 4 | 2 | 1 << 2);
  // Even registers from 0xC0 hold a stage's colour setup and odd ones its alpha setup, so 0xC7 is
  // the alpha of stage 3.
  EXPECT_EQ(s.tevStages[3].alphaOp.op, 0u);
  EXPECT_EQ(s.tevStages[3].alphaOp.bias, 1u);
  EXPECT_EQ(s.tevStages[3].alphaOp.scale, 3u);
  EXPECT_EQ(s.tevStages[3].alphaIn[0], 5u);
  EXPECT_EQ(s.tevStages[3].alphaIn[3], 1u);
  EXPECT_EQ(s.tevStages[3].rasSwap, 2u);
  EXPECT_EQ(s.tevStages[3].texSwap, 1u);
  cp::write_bp(0xC7u << 24 | 3u << 16 | 1u << 18 | 3u << 20);
  // By the same rule as for colour: 8 + 2 x 3 + 1 = 15.
  EXPECT_EQ(s.tevStages[3].alphaOp.op, 15u);

  // Order with bit 6 clear: no texture map, the coordinate is still stored.
  cp::write_bp(0x28u << 24 | 5 | 3 << 3 | 1u << 7 | (2 | 4 << 3 | 1 << 6 | 5 << 7) << 12);
  // One order register serves two stages, 12 bits each. Here 0xFF stands for no texture map,
  // although the map field holds 5.
  EXPECT_EQ(s.tevStages[0].texMap, 0xFFu);
  EXPECT_EQ(s.tevStages[0].texCoord, 3u);
  EXPECT_EQ(s.tevStages[0].channel, GX_COLOR1A1);
  EXPECT_EQ(s.tevStages[1].texMap, 2u);
  EXPECT_EQ(s.tevStages[1].texCoord, 4u);
  EXPECT_EQ(s.tevStages[1].channel, GX_ALPHA_BUMP);

  // Colour registers: signed 11-bit; konst: unsigned 8-bit.
  cp::write_bp(0xE2u << 24 | (1u << 10 | 5) | 0x0FFu << 12);
  // Bit 10 is the sign: 1029 reads as -1019, giving about -4.0. The alpha in the upper field, 255,
  // gives 1.0.
  EXPECT_FLOAT_EQ(s.tevRegs[1][0], (1029.0f - 2048.0f) / 255.0f);
  EXPECT_FLOAT_EQ(s.tevRegs[1][3], 1.0f);
  cp::write_bp(0xE3u << 24 | 1u << 23 | 0x56 | 0x34u << 12);
  // Bit 23 sends the same register number to the konst colours instead, leaving the tevRegs value
  // alone. Blue is the low field and green the one at bit 12.
  EXPECT_FLOAT_EQ(s.kColors[1][2], 0x56 / 255.0f);
  EXPECT_FLOAT_EQ(s.kColors[1][1], 0x34 / 255.0f);

  // Konst selections and swap tables.
  cp::write_bp(0xF7u << 24 | 2 | 3 << 2 | 12 << 4 | 28 << 9 | 13u << 14 | 29u << 19);
  // 0xF7 is the second register of a pair and so carries blue and alpha of swap table 0. Its konst
  // selections belong to stages 2 and 3.
  EXPECT_EQ(s.tevSwapTable[0].blue, 2u);
  EXPECT_EQ(s.tevSwapTable[0].alpha, 3u);
  EXPECT_EQ(s.tevStages[2].kcSel, 12u);
  EXPECT_EQ(s.tevStages[2].kaSel, 28u);
  EXPECT_EQ(s.tevStages[3].kcSel, 13u);
  EXPECT_EQ(s.tevStages[3].kaSel, 29u);
}

TEST_F(Registers, FogDecoding) {
  // A = 1.5 with shift 3: 12.0 perspective, unscaled 1.5 orthographic.
  const uint32_t a_bits = std::bit_cast<uint32_t>(1.5f) >> 12;
  // Dropping the low 12 bits leaves the sign, the exponent and 11 mantissa bits. The values 1.5
  // and 0.25 survive that exactly, so the test can expect exact results.
  cp::write_bp(0xEEu << 24 | a_bits);
  cp::write_bp(0xEFu << 24 | 8388638);
  cp::write_bp(0xF0u << 24 | 3);
  cp::write_bp(0xF1u << 24 | 2u << 21 | (std::bit_cast<uint32_t>(0.25f) >> 12));
  // Perspective fog multiplies A by 2 to the power of the shift: 1.5 x 8 = 12.
  EXPECT_FLOAT_EQ(s.fogA, 12.0f);
  EXPECT_FLOAT_EQ(s.fogB, 4.0f); // magnitude 1.0 times 2^(3-1)
  EXPECT_EQ(s.fogType, 2u);
  EXPECT_EQ(s.fogC, std::bit_cast<uint32_t>(0.25f));
  // Bit 20 selects orthographic fog and adds 8 to the type, so 2 becomes 10. A is worked out again
  // from its stored bits, without a new write to 0xEE.
  cp::write_bp(0xF1u << 24 | 1u << 20 | 2u << 21);
  EXPECT_EQ(s.fogType, 10u);
  EXPECT_FLOAT_EQ(s.fogA, 1.5f) << "orthographic fog leaves A unscaled";
  // The shift alone is rewritten, yet fogB must follow: 1.0 x 2^(0-1) = 0.5.
  cp::write_bp(0xF0u << 24 | 0);
  EXPECT_FLOAT_EQ(s.fogB, 0.5f) << "shift 0 halves the magnitude ratio";
  cp::write_bp(0xF2u << 24 | 0xFF8000);
  EXPECT_FLOAT_EQ(s.fogColor[0], 1.0f);
  EXPECT_FLOAT_EQ(s.fogColor[1], 128.0f / 255.0f);
  EXPECT_FLOAT_EQ(s.fogColor[3], 1.0f);
  // The centre is stored with 342 added, so 362 decodes to 20. Bit 10 is the enable flag.
  cp::write_bp(0xE8u << 24 | (342 + 20) | 1u << 10);
  EXPECT_EQ(s.fogRangeCenter, 20);
  EXPECT_EQ(s.fogRangeEnabled, 1);
  EXPECT_TRUE(s.dirty & kDirtyPipeline);
}

TEST_F(Registers, PixelEngineDecoding) {
  gxtest::LogCapture log;
  // Bits 0 and 11 are both set, and subtract wins over ordinary blending. Bit 4 is clear, so alpha
  // updates are off.
  cp::write_bp(0x41000000 | 1u << 11 | 1 | 6 << 8 | 7 << 5 | 1 << 3 | 0xF << 12);
  EXPECT_EQ(s.blendMode, GX_BM_SUBTRACT);
  EXPECT_EQ(s.blendSrcFactor, 6u);
  EXPECT_EQ(s.blendDstFactor, 7u);
  EXPECT_EQ(s.logicOp, 15u);
  EXPECT_EQ(s.alphaUpdate, 0);
  cp::write_bp(0x43000005);
  EXPECT_EQ(s.pixelFormat, GX_PF_YUV420);
  cp::write_bp(0x43000006);
  // An unknown format falls back to RGB8_Z24 and leaves a log line.
  EXPECT_EQ(s.pixelFormat, GX_PF_RGB8_Z24);
  EXPECT_EQ(log.count("unsupported PE pixel format 6"), 1u);
  // Format 4 is a family whose member is chosen by the subtype in bits 9-10 of register 0x42.
  // Either register can change the result: the write of subtype 3 below moves the format to Y8
  // without touching 0x43.
  cp::write_bp(0x42000000 | 2u << 9 | 1u << 8 | 0x80);
  cp::write_bp(0x43000004 | 1u << 6 | 2u << 3);
  EXPECT_EQ(s.pixelFormat, GX_PF_V8);
  EXPECT_EQ(s.dstAlpha, 0x80);
  EXPECT_EQ(s.zCompLoc, 1);
  EXPECT_EQ(s.zFormat, 2u);
  cp::write_bp(0x42000000 | 3u << 9);
  EXPECT_EQ(s.pixelFormat, GX_PF_Y8);
  // -1 means that no constant alpha is in use; bit 8 turns it on and the low byte is its value.
  EXPECT_EQ(s.dstAlpha, -1);
  EXPECT_EQ(log.count("unsupported cmode1 pixel subtype 3"), 1u);
  // The clear colour is split over two registers: alpha and red here, green and blue in the next.
  cp::write_bp(0x4F00FF40);
  cp::write_bp(0x50004080);
  cp::write_bp(0x51123456);
  EXPECT_FLOAT_EQ(s.clearColor[0], 0x40 / 255.0f);
  EXPECT_FLOAT_EQ(s.clearColor[1], 0x40 / 255.0f);
  EXPECT_FLOAT_EQ(s.clearColor[2], 0x80 / 255.0f);
  EXPECT_FLOAT_EQ(s.clearColor[3], 1.0f);
  EXPECT_EQ(s.clearDepth, 0x123456u);
}

TEST_F(Registers, CopyExecute) {
  gxtest::RecordingBackend backend;
  gxtest::ScopedBackend scoped(&backend);
  gxtest::LogCapture log;
  s.copyDest = 0x1234;
  // Bit 11 asks for a clear after the copy and the low two bits are the clamp. The backend prints
  // the destination in decimal: 0x1234 is 4660.
  cp::write_bp(0x52000000 | 1u << 11 | 2);
  EXPECT_EQ(s.copyClamp, 2);
  ASSERT_EQ(backend.calls.size(), 1u);
  EXPECT_EQ(backend.calls[0], "copy 4660 clear");
  // Bit 14 makes this a display copy, which logs a line and must not reach the backend. Its clamp
  // bits are 0, so copyClamp becomes 0.
  cp::write_bp(0x52000000 | 1u << 14);
  EXPECT_EQ(log.count("STUB: display copy is not implemented"), 1u);
  EXPECT_EQ(backend.calls.size(), 1u);
  s.copiesSuppressed = 1;
  // This word has clamp bits 3; the 0 left by the display copy shows that the handler returned
  // before storing them.
  cp::write_bp(0x52000003);
  EXPECT_EQ(s.copyClamp, 0) << "a suppressed copy changes nothing";
  EXPECT_EQ(backend.calls.size(), 1u);
}

TEST_F(Registers, TlutLoadAndTextureRegisters) {
  // 0x64 just records the source; the load happens on the write to 0x65, which names slot and size
  // and keeps a copy of this word.
  cp::write_bp(0x64001234);
  s.dirty = 0;
  cp::write_bp(0x65000000 | 255u << 10 | 20); // slot 20: ignored, still dirty
  EXPECT_EQ(s.dirty, kDirtyTextures);
  for (const auto& t : s.tluts) EXPECT_EQ(t.entryCount, 0);
  cp::write_bp(0x65000000 | 255u << 10 | 2);
  // The count field is one less than the number of entries: 255 means 256.
  EXPECT_EQ(s.tluts[2].entryCount, 256);
  EXPECT_EQ(s.tluts[2].loadWord, 0x64001234u);

  // Planted by hand to show that a raw image register write discards size and format set by other
  // means, leaving width 0 and format 0xFFFFFFFF.
  s.texMaps[5].width = 64;
  s.texMaps[5].format = 3;
  cp::write_bp(0xA9577E7F);
  EXPECT_EQ(s.texMaps[5].image0, 0xA9577E7Fu);
  EXPECT_EQ(s.texMaps[5].width, 0u);
  EXPECT_EQ(s.texMaps[5].format, 0xFFFFFFFFu);
  cp::write_bp(0x83000011);
  EXPECT_EQ(s.texMaps[3].mode0, 0x83000011u);
  cp::write_bp(0xB6000001);
  EXPECT_EQ(s.texMaps[6].image3, 0xB6000001u);
}

TEST_F(Registers, ScissorAndLinePointAndIndirect) {
  gxtest::RecordingBackend backend;
  gxtest::ScopedBackend scoped(&backend);
  // Scissor edges carry an offset of 342 and the far edge is inclusive, with y in the low field
  // and x at bit 12: 981 - 342 + 1 = 640 wide and 821 - 342 + 1 = 480 high.
  cp::write_bp(0x20000000 | 342 | 342u << 12);
  cp::write_bp(0x21000000 | 821 | 981u << 12);
  EXPECT_EQ(s.scissor.left, 0);
  EXPECT_EQ(s.scissor.top, 0);
  EXPECT_EQ(s.scissor.width, 640);
  EXPECT_EQ(s.scissor.height, 480);
  cp::write_bp(0x21000000 | 821 | 300u << 12); // right left of left
  // An inverted rectangle gives an empty one: plain arithmetic would yield 300 - 342 + 1 = -41.
  EXPECT_EQ(s.scissor.width, 0);

  cp::write_bp(0x22000000 | 6 | 7 << 8 | 3 << 16 | 5 << 19 | 1 << 22);
  EXPECT_EQ(s.lineWidth, 6);
  EXPECT_EQ(s.pointSize, 7);
  EXPECT_EQ(s.lineTexOffset, 3u);
  EXPECT_EQ(s.pointTexOffset, 5u);
  EXPECT_EQ(s.lineHalfAspect, 1);

  // Matrix 1 column B: 0.5 and -0.5; scale bits 2-3 from bits 22-23.
  cp::write_bp(0x0A000000 | 512 | 0x600u << 11 | 2u << 22);
  // Elements are signed 11-bit values over 1024: 512 is 0.5, and 0x600 reads as 1536 - 2048 =
  // -512, or -0.5.
  EXPECT_FLOAT_EQ(s.indMtx[1].mtx[1][0], 0.5f);
  EXPECT_FLOAT_EQ(s.indMtx[1].mtx[1][1], -0.5f);
  // Each of a matrix's three column registers supplies two bits of the scale. Column B owns bits
  // 2-3, so a field of 2 counts as 8.
  EXPECT_EQ(s.indMtx[1].scaleBits, 8);
  EXPECT_EQ(s.indMtx[1].scaleExp, 8 - 17);
  cp::write_bp(0x12000000 | 3 | 2 << 2 | 4 << 4 | 1 << 7 | 9 << 9 | 5 << 13 | 6 << 16 | 1 << 19 | 1 << 20);
  const TevStage& t = s.tevStages[2];
  EXPECT_EQ(t.indStage, 3u);
  EXPECT_EQ(t.indFormat, 2u);
  EXPECT_EQ(t.indBias, 4u);
  EXPECT_EQ(t.indAlphaSel, 1u);
  EXPECT_EQ(t.indMatrix, 9u);
  EXPECT_EQ(t.indWrapS, 5u);
  EXPECT_EQ(t.indWrapT, 6u);
  EXPECT_EQ(t.indUtcLod, 1);
  EXPECT_EQ(t.indAddPrev, 1);
  // Each indirect stage has 6 bits here, a map and a coordinate of 3 bits each, so stage 3 starts
  // at bit 18.
  cp::write_bp(0x27000000 | (5 | 6 << 3) << 18);
  EXPECT_EQ(s.indStages[3].texMap, 5u);
  EXPECT_EQ(s.indStages[3].texCoord, 6u);
  // 0x26 covers stages 2 and 3, one nibble per scale, with the lowest nibble first.
  cp::write_bp(0x26000000 | 0x4321);
  EXPECT_EQ(s.indStages[2].scaleS, 1u);
  EXPECT_EQ(s.indStages[2].scaleT, 2u);
  EXPECT_EQ(s.indStages[3].scaleS, 3u);
  EXPECT_EQ(s.indStages[3].scaleT, 4u);
}

TEST_F(Registers, VertexLayoutAndArrays) {
  gxtest::LogCapture log;
  // Matrix indices take one bit each from bit 0 on, and the attributes after them two bits each,
  // starting with the position at bit 9.
  cp::write_cp(0x50, 1 | 1 << 8 | 3u << 9 | 2u << 11 | 1u << 13 | 3u << 15);
  EXPECT_EQ(s.vtxDesc[GX_VA_PNMTXIDX], 1u);
  EXPECT_EQ(s.vtxDesc[GX_VA_TEX7MTXIDX], 1u);
  EXPECT_EQ(s.vtxDesc[GX_VA_POS], 3u);
  EXPECT_EQ(s.vtxDesc[GX_VA_NRM], 2u);
  EXPECT_EQ(s.vtxDesc[GX_VA_CLR1], 3u);
  cp::write_cp(0x71, 1 | GX_S16 << 1 | 7 << 4 | 1u << 31 | GX_U16 << 10 | 1u << 21 | GX_S8 << 22 | 5u << 25);
  const VtxAttrFmt* f = s.vtxFmts[1];
  EXPECT_EQ(f[GX_VA_POS].type, GX_S16);
  EXPECT_EQ(f[GX_VA_POS].frac, 7);
  // Bit 31 asks for three separate indices, and by itself turns the normal into NBT3.
  EXPECT_EQ(f[GX_VA_NRM].cnt, GX_NRM_NBT3);
  EXPECT_EQ(f[GX_VA_NRM].frac, 14) << "unsigned 16-bit normals get 14 fraction bits too";
  EXPECT_EQ(f[GX_VA_TEX0].type, GX_S8);
  EXPECT_EQ(f[GX_VA_TEX0].frac, 5);
  cp::write_cp(0x81, 1u << 27 | GX_F32 << 28);
  // The fields of texture coordinate 4 straddle two registers: count and type come from 0x81, the
  // fraction bits from this one.
  cp::write_cp(0x91, 9 | 1u << 23 | GX_U16 << 24 | 31u << 27);
  EXPECT_EQ(f[GX_VA_TEX0 + 4].type, GX_F32);
  EXPECT_EQ(f[GX_VA_TEX0 + 4].frac, 9);
  EXPECT_EQ(f[GX_VA_TEX7].type, GX_U16);
  EXPECT_EQ(f[GX_VA_TEX7].frac, 31);
  cp::write_cp(0xB0, 0x10C);
  // A stride is one byte, so 0x10C is cut to 0x0C.
  EXPECT_EQ(s.arrays[GX_VA_POS].stride, 0x0C);
  cp::write_cp(0xBF, 0x30);
  EXPECT_EQ(s.arrays[GX_LIGHT_ARRAY].stride, 0x30);
  cp::write_cp(0xA0, 0x1234);
  cp::write_cp(0xA0, 0x1234);
  EXPECT_EQ(log.count("CP_REG_ARRAYBASE_ID is not supported"), 2u) << "the first writes are each logged";
  // A base address from the stream is logged and otherwise ignored, even when repeated, so the
  // host pointer stays unset.
  EXPECT_EQ(s.arrays[GX_VA_POS].data, 0u);
}

TEST_F(Registers, ChannelsAndTexGens) {
  xf(0x100A, {0xFF8000FF});
  EXPECT_FLOAT_EQ(s.chanColors[0].ambColor[1], 128.0f / 255.0f);
  EXPECT_FLOAT_EQ(s.chanColors[2].ambColor[3], 1.0f);
  xf(0x100D, {0x10203040});
  // The second material colour also feeds two entries, 1 and 3; the alpha one is checked here.
  EXPECT_FLOAT_EQ(s.chanColors[3].matColor[0], 0x10 / 255.0f);
  xf(0x100E, {1 | 2 | 0xF << 2 | 1 << 6 | 2 << 7 | 1 << 9 | 1 << 10 | 0x5 << 11});
  EXPECT_EQ(s.chanCtrl[0].attnFn, GX_AF_SPOT);
  EXPECT_EQ(s.chanCtrl[0].diffFn, 2u);
  EXPECT_EQ(s.chanCtrl[0].lightingEnabled, 1);
  // The light mask is stored in two halves: 0xF at bit 2 for lights 0-3 and 0x5 at bit 11 for
  // lights 4-7, joined to 0x5F.
  EXPECT_EQ(s.chanColors[0].lightMask, 0x5Fu);
  xf(0x100F, {1 << 10});
  // The attenuation function comes from bits 9 and 10 together: both set give SPOT, bit 10 alone
  // NONE, and bit 9 alone SPEC.
  EXPECT_EQ(s.chanCtrl[1].attnFn, GX_AF_NONE);
  xf(0x1010, {1 << 9});
  EXPECT_EQ(s.chanCtrl[2].attnFn, GX_AF_SPEC);

  xf(0x1040, {2u << 4 | 7u << 7}); // colour kind 2: SRTG from COLOR0 whatever the row
  EXPECT_EQ(s.texGens[0].type, GX_TG_SRTG);
  EXPECT_EQ(s.texGens[0].source, GX_TG_COLOR0);
  xf(0x1041, {1u << 4 | 6u << 7 | 3u << 12 | 5u << 15});
  // A bump generator adds its light number to the type: light 5 gives GX_TG_BUMP0 + 5. Row 6 is
  // the second texture coordinate, as row 5 is the first.
  EXPECT_EQ(s.texGens[1].type, GX_TG_BUMP0 + 5);
  EXPECT_EQ(s.texGens[1].source, GX_TG_TEX0 + 1);
  EXPECT_EQ(s.texGens[1].embossSource, 3);
  xf(0x1042, {2u | 0u << 4 | 14u << 7});
  EXPECT_EQ(s.texGens[2].type, GX_TG_MTX3x4);
  EXPECT_EQ(s.texGens[2].source, 21u) << "rows of 13 and up leave the source alone";
  xf(0x1053, {5 | 1 << 8});
  // Post matrices are numbered from 64, so a field of 5 becomes 69.
  EXPECT_EQ(s.texGens[3].postMatrix, 69u);
  EXPECT_EQ(s.texGens[3].normalize, 1);
  s.dirty = 0;
  // One word packs 6-bit indices: the position matrix in bits 0-5, then texture matrices 0-3.
  // Matrices 4-7 follow in 0x1019, which puts number 7 at bit 18.
  xf(0x1018, {3 | 30u << 6});
  EXPECT_EQ(s.texGens[0].matrix, 30u);
  EXPECT_EQ(s.dirty, kDirtyArrays | kDirtyPipeline);
  xf(0x1019, {33u << 18});
  EXPECT_EQ(s.texGens[7].matrix, 33u);
}

TEST_F(Registers, ViewportAndProjectionBlocks) {
  gxtest::RecordingBackend backend;
  gxtest::ScopedBackend scoped(&backend);
  auto f = [](float v) { return std::bit_cast<uint32_t>(v); };
  // In order: half width, negated half height, depth range, x centre, y centre, far depth. The
  // centres include an offset of 340, so left is 660 - 340 - 320 = 0, and the near depth is far
  // minus range, also 0.
  const std::initializer_list<uint32_t> viewport = {f(320), f(-240), f(16777215), f(660), f(580), f(16777215)};
  xf(0x101A, viewport);
  EXPECT_FLOAT_EQ(s.viewport.left, 0.0f);
  EXPECT_FLOAT_EQ(s.viewport.top, 0.0f);
  EXPECT_FLOAT_EQ(s.viewport.width, 640.0f);
  EXPECT_FLOAT_EQ(s.viewport.height, 480.0f);
  EXPECT_FLOAT_EQ(s.viewport.znear, 0.0f);
  EXPECT_FLOAT_EQ(s.viewport.zfar, 1.0f);
  xf(0x101A, viewport); // no shadow: applied on every load
  EXPECT_EQ(backend.viewports.size(), 2u);
  xf(0x101A, {f(1), f(2), f(3), f(4), f(5)}); // 5 words: nothing
  // Six words, but starting two registers late, so the block is not complete and must be ignored
  // like the short load before it.
  xf(0x101C, {f(1), f(2), f(3), f(4), f(5), f(6)});
  EXPECT_EQ(backend.viewports.size(), 2u);
  EXPECT_FLOAT_EQ(s.viewport.width, 640.0f);

  s.dirty = 0;
  // The seventh word is the projection type, 0 for perspective. The second and fourth values then
  // go to column 2, and row 3 gets the fixed -1.
  xf(0x1020, {f(2), f(0.5f), f(3), f(0.25f), f(-1), f(-2), 0});
  EXPECT_EQ(s.dirty, kDirtyUniforms);
  EXPECT_FLOAT_EQ(s.projMtx[0][0], 2);
  EXPECT_FLOAT_EQ(s.projMtx[0][2], 0.5f);
  EXPECT_FLOAT_EQ(s.projMtx[1][2], 0.25f);
  EXPECT_FLOAT_EQ(s.projMtx[3][2], -1.0f);
  EXPECT_FLOAT_EQ(s.projMtx[2][3], -2.0f);
  EXPECT_FLOAT_EQ(s.projMtx[3][3], 0.0f);
  s.dirty = 0;
  xf(0x1020, {f(2), f(0.5f), f(3), f(0.25f), f(-1), f(-2), 0});
  EXPECT_EQ(s.dirty, 0) << "an identical projection changes nothing";
  // The type word alone differs. The same values must move to column 3 and the perspective entries
  // be cleared, or the matrix would mix both kinds.
  xf(0x1020, {f(2), f(0.5f), f(3), f(0.25f), f(-1), f(-2), 1});
  EXPECT_EQ(s.projType, 1u);
  EXPECT_FLOAT_EQ(s.projMtx[0][3], 0.5f);
  EXPECT_FLOAT_EQ(s.projMtx[1][3], 0.25f);
  EXPECT_FLOAT_EQ(s.projMtx[3][3], 1.0f);
  EXPECT_FLOAT_EQ(s.projMtx[0][2], 0.0f);
  EXPECT_FLOAT_EQ(s.projMtx[3][2], 0.0f);
}

TEST_F(Registers, XfMemoryIsOneLinearArray) {
  // 12 words at address 3 fill position matrix 0 from element 3 on and run into matrix 1.
  Bytes words;
  for (uint32_t k = 0; k < 12; k++) words.f32(static_cast<float>(k + 1));
  // Nine words fill elements 3-11 of matrix 0, and the last three, 10 to 12, begin matrix 1.
  EXPECT_TRUE(cp::write_xf_memory(3, words.data(), 12, true));
  EXPECT_FLOAT_EQ(s.posNrmMatrices[0].pos[0][3], 1.0f);
  EXPECT_FLOAT_EQ(s.posNrmMatrices[0].pos[2][3], 9.0f);
  EXPECT_FLOAT_EQ(s.posNrmMatrices[1].pos[0][0], 10.0f);
  EXPECT_FLOAT_EQ(s.posNrmMatrices[1].pos[0][2], 12.0f);
  EXPECT_FLOAT_EQ(s.posNrmMatrices[0].pos[0][0], 0.0f);

  // Normal matrices: 3x3 rows; light words: colour, attenuation, position, direction.
  s.dirty = 0;
  EXPECT_TRUE(cp::write_xf_memory(0x409, words.data(), 9, true));
  // Normal matrices start at 0x400 with 9 words each, so 0x409 is the first word of matrix 1 and
  // the fourth word opens its second row.
  EXPECT_FLOAT_EQ(s.posNrmMatrices[1].nrm[1][0], 4.0f);
  EXPECT_FLOAT_EQ(s.posNrmMatrices[1].nrm[2][2], 9.0f);
  EXPECT_EQ(s.dirty, kDirtyUniforms);
  s.dirty = 0;
  EXPECT_TRUE(cp::write_xf_memory(0x409, words.data(), 9, true));
  EXPECT_EQ(s.dirty, 0) << "unchanged memory words set nothing";

  Bytes light;
  // A light takes 16 words: three leading ones, a packed RGBA colour, then four groups of three
  // floats.
  light.u32(0).u32(0).u32(0).u32(0xFF8000FF);
  for (uint32_t k = 0; k < 12; k++) light.f32(static_cast<float>(k + 1));
  // 0x600 + 3 x 16 = 0x630, the start of light 3.
  EXPECT_TRUE(cp::write_xf_memory(0x630, light.data(), 16, true));
  const Light& l = s.lights[3];
  EXPECT_FLOAT_EQ(l.color[0], 1.0f);
  EXPECT_FLOAT_EQ(l.color[1], 128.0f / 255.0f);
  EXPECT_FLOAT_EQ(l.color[2], 0.0f);
  EXPECT_FLOAT_EQ(l.color[3], 1.0f);
  EXPECT_FLOAT_EQ(l.cosAtt[0], 1.0f);
  EXPECT_FLOAT_EQ(l.distAtt[2], 6.0f);
  EXPECT_FLOAT_EQ(l.pos[0], 7.0f);
  EXPECT_FLOAT_EQ(l.dir[2], 12.0f);

  // Host-order words are taken without swapping.
  const float host[1] = {42.0f};
  // The last argument says whether the words are in stream byte order; a big-endian reading of
  // these bytes would not give 42.
  EXPECT_TRUE(cp::write_xf_memory(0x500, host, 1, false));
  EXPECT_FLOAT_EQ(s.postMatrices[0][0][0], 42.0f);

  EXPECT_FALSE(cp::write_xf_memory(0xF0, words.data(), 1, true)) << "a gap is not XF memory";
  // From 0x1000 on come registers, which load_xf handles and the memory writer refuses.
  EXPECT_FALSE(cp::write_xf_memory(0x1000, words.data(), 1, true));
}

TEST_F(Registers, XfLoadsOfAnyCountStayInsideTheState) {
  // Loads that run past the last light, or the largest load the stream can carry, only change
  // what lies inside XF memory (AddressSanitizer watches the rest).
  std::vector<uint8_t> words(65536 * 4, 0x3F);
  const GXState before = s;
  cp::load_xf(0x67F, words.data(), 16);
  // 0x67F is the last word of light 7, so one of the sixteen words lands there and the other
  // fifteen lie past the lights.
  EXPECT_NE(std::bit_cast<uint32_t>(s.lights[7].dir[2]), 0u);
  cp::load_xf(0, words.data(), 65536);
  cp::load_xf(0x5F8, words.data(), 4096);
  cp::load_xf(0x1050, words.data(), 65536); // registers 0x50-0x57, the rest past the end
  // The BP shadows serve as a canary: no XF load may alter them, however long it is.
  EXPECT_EQ(std::memcmp(s.bpRegs, before.bpRegs, sizeof s.bpRegs), 0);
  // The low six bits of 0x3F3F3F3F are 63, plus 64 gives 127. It shows that the registers in range
  // were still written before the excess was dropped.
  EXPECT_EQ(s.texGens[7].postMatrix, (0x3F3F3F3Fu & 0x3F) + 64);
}

} // namespace
