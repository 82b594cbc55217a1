// The host API's shadow state: the flush of pending groups, GXInit's bytes, the sync functions.
#include "api_test_util.h"
#include "easel/gx/gx_enums.h"

#include <gtest/gtest.h>

using namespace easel::gx;
using gxapi::written_by;

namespace {

std::vector<uint8_t> hex(std::initializer_list<uint8_t> b) { return b; }

// Bytes written by `after` once `before` ran (both on one fresh FIFO).
std::vector<uint8_t> written_after(const std::function<void()>& before, const std::function<void()>& after) {
  // The API shadow state is not reset here, only the FIFO, so anything `before` leaves pending is
  // still there for `after` to flush.
  gxapi::fresh_fifo();
  before();
  // The offset is taken after `before` has run, so its bytes stay in the buffer and are cut off
  // the result. `after` must not drain or reset the FIFO, because the end of the range would then
  // no longer belong to this start.
  const uint32_t start = fifo::buffer_size();
  after();
  // Both pointers are read after `after` returns, so growth of the buffer while it writes cannot
  // leave them stale.
  return {fifo::buffer() + start, fifo::buffer() + fifo::buffer_size()};
}

// Starts each test from a zeroed shadow state with no group pending. GXInit is not run, so a test
// that needs the API defaults calls it itself.
class Flush : public ::testing::Test {
protected:
  void SetUp() override { gxapi::zero_api_state(); }
};

TEST_F(Flush, WorkedExampleOfTheVertexGroups) {
  const auto bytes = written_by([] {
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
    GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
    GXBegin(GX_TRIANGLES, 0, 3);
  });
  const auto cmds = gxapi::split(bytes);
  ASSERT_GE(cmds.size(), 6u);
  // The first three commands take 6 + 6 + 9 = 21 bytes. CP register 0x50 gets 0x2200, which is
  // direct position at bit 9 plus direct colour 0 at bit 13; register 0x60 gets 0; the XF load
  // puts 1 into 0x1008 for the single colour.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 21),
            hex({0x08, 0x50, 0, 0, 0x22, 0, 0x08, 0x60, 0, 0, 0, 0, 0x10, 0, 0, 0x10, 0x08, 0, 0, 0, 1}));
  // Setting one attribute marks the whole of format 0, so its three registers 0x70, 0x80 and 0x90
  // are all sent.
  EXPECT_EQ(cmds[3].body[0], 0x70);
  EXPECT_EQ(cmds[3].cp_value(), 1u | GX_F32 << 1);
  EXPECT_EQ(cmds[4].body[0], 0x80);
  EXPECT_EQ(cmds[5].body[0], 0x90);
}

TEST_F(Flush, NothingPendingWritesNothing) {
  EXPECT_TRUE(written_by([] { GXFlush(); }).empty());
  EXPECT_EQ(written_by([] { GXDrawDone(); }), hex({})) << "the drain processes and rebases what was written";
  // Unlike GXDrawDone this does not drain, so its token (BP register 0x45, value 2) is still in
  // the buffer to compare.
  const auto bytes = written_by([] { GXSetDrawDone(); });
  EXPECT_EQ(bytes, hex({0x61, 0x45, 0x00, 0x00, 0x02}));
  EXPECT_EQ(written_by([] { GXTexModeSync(); }), hex({0x61, 0x63, 0, 0, 0}));
}

TEST_F(Flush, DrawDoneWritesOnlyTheTokenBeforeDraining) {
  std::vector<uint8_t> seen;
  // The consumer captures nothing, so it reaches the local vector through this static pointer. The
  // pointer is assigned again on each run because the vector ends with the test.
  static std::vector<uint8_t>* g_seen = nullptr;
  g_seen = &seen;
  fifo::set_consumer([](const uint8_t* d, uint32_t n, uint64_t) -> uint64_t {
    g_seen->insert(g_seen->end(), d, d + n);
    // Returning n reports the whole block as consumed.
    return n;
  });
  written_by([] { GXDrawDone(); });
  // The consumer has to go before `seen` is destroyed, or a later drain would append through a
  // dangling pointer.
  fifo::set_consumer(nullptr);
  EXPECT_EQ(seen, hex({0x61, 0x45, 0x00, 0x00, 0x02}));
}

TEST_F(Flush, TexCoordScales) {
  // Texture map 1 is 64x32, repeating on S and clamped on T; stages 0 and 1 read coordinate 2 from
  // maps 0 and 1; coordinate 3 is scaled by hand.
  auto setup = [] {
    GXApiState& a = g_apiState;
    for (uint32_t n = 0; n < 8; n++) {
      // The register number sits in the top byte, S and T alternating: coordinate 2 gets 0x30 + 4
      // = 0x34 for S and 0x35 for T.
      a.texCoordScaleS[n] = (0x30 + 2 * n) << 24;
      a.texCoordScaleT[n] = (0x31 + 2 * n) << 24;
    }
    // Image words hold width - 1 in the low ten bits and height - 1 in the next ten, so this is
    // 8x8 and the next line is 64x32.
    a.texMapImage[0] = 7 | 7 << 10;
    a.texMapImage[1] = 63 | 31 << 10;
    a.texMapMode[1] = 1 | 0 << 2;
    a.generationMode = 2 << 10; // three stages
    a.stageTexMap[0] = 0;
    a.stageTexMap[1] = 1;
    // A stage with 0xFF has no map. The third stage is counted in generationMode but adds no scale
    // words.
    a.stageTexMap[2] = 0xFF;
    // One order word serves two stages: the coordinate of stage 0 starts at bit 3 and that of
    // stage 1 at bit 15, and both are 2 here.
    a.tevOrder[0] = 0x28000000 | 2 << 3 | 2 << 15;
    a.manualScaleMask = 1 << 3;
    a.dirtyGroups = kGroupTexCoordScales;
  };
  const auto words = gxapi::bp_words(written_by([&] {
    setup();
    GXFlush();
  }));
  // A scale word carries the size minus one, and bit 16 is set when the map repeats on that axis.
  // Map 1 repeats on S only, so 63 gets the bit and 31 does not.
  const std::vector<uint32_t> expected = {0x34000000 | 7, 0x35000000 | 7, 0x34000000 | 63 | 1u << 16, 0x35000000 | 31};
  EXPECT_EQ(words, expected) << "a coordinate read by two stages is written twice, the later map last";
  EXPECT_EQ(g_apiState.dirtyGroups, 0u);
  // A manual coordinate is left alone; 0xFF turns the whole group off (and still clears its bit).
  EXPECT_TRUE(gxapi::bp_words(written_by([&] {
                setup();
                g_apiState.tevOrder[0] = 0x28000000 | 3 << 3 | 3 << 15;
                GXFlush();
              })).empty());
  EXPECT_TRUE(written_by([&] {
                setup();
                g_apiState.manualScaleMask = 0xFF;
                GXFlush();
              }).empty());
  EXPECT_EQ(g_apiState.dirtyGroups, 0u);
}

TEST_F(Flush, IndirectMaskIsWrittenOnChangeOnly) {
  // The last mask written is kept here. Seeding it with 0xFF makes the computed mask of 0 count as
  // a change, and the mask goes out ahead of GEN_MODE.
  g_apiState.texMapMask = 0x0F0000FF;
  EXPECT_EQ(gxapi::bp_words(written_by([] {
              GXSetNumIndStages(0);
              GXFlush();
            })),
            (std::vector<uint32_t>{0x0F000000, 0x00000000}));
  EXPECT_EQ(gxapi::bp_words(written_by([] {
              g_apiState.dirtyGroups = kGroupIndirectMask;
              GXFlush();
            })),
            std::vector<uint32_t>{}) << "the same mask again: nothing";
  // GXSetIndTexOrder marks scales and mask; scales come first.
  g_apiState.indirectOrder = 0x27000000;
  // A stage field of 0 still means one TEV stage. Without a map it writes no scales, so the 0x3A
  // and 0x3B words can only come from the indirect stage.
  g_apiState.stageTexMap[0] = 0xFF;
  g_apiState.texCoordScaleS[5] = 0x3A000000;
  g_apiState.texCoordScaleT[5] = 0x3B000000;
  const auto words = gxapi::bp_words(written_by([] {
    g_apiState.generationMode = 1u << 16; // one indirect stage
    GXSetIndTexOrder(0, 5, 3);
    GXFlush();
  }));
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0] >> 24, 0x27u);
  EXPECT_EQ(words[1] >> 24, 0x3Au);
  EXPECT_EQ(words[2] >> 24, 0x3Bu);
  // The mask has one bit for each map read by an indirect stage: map 3 gives 1 << 3 = 8.
  EXPECT_EQ(words[3], 0x0F000008u);
}

TEST_F(Flush, VertexDescriptorAndFormats) {
  auto cmds = gxapi::split(written_by([] {
    GXSetVtxDesc(GX_VA_NRM, GX_DIRECT);
    GXSetVtxDesc(GX_VA_NBT, GX_DIRECT);
    GXSetVtxDesc(GX_VA_TEX0 + 2, GX_DIRECT);
    GXSetVtxDesc(GX_VA_CLR1, GX_INDEX8);
    GXFlush();
  }));
  ASSERT_EQ(cmds.size(), 3u);
  // The XF word counts colours from bit 0, normals from bit 2 and texture coordinates from bit 4.
  // CLR1 without CLR0 counts as one colour, and TEX2 alone as one coordinate.
  EXPECT_EQ(cmds[2].xf_word(0), 1u | 2u << 2 | 1u << 4) << "NBT counts 2 even with NRM set";
  cmds = gxapi::split(written_by([] {
    GXSetVtxAttrFmt(3, GX_VA_POS, 1, GX_F32, 0);
    GXSetVtxAttrFmt(1, GX_VA_POS, 1, GX_S16, 4);
    GXFlush();
  }));
  // Each dirty format costs three register loads, so two formats give six commands. They leave in
  // index order, not in the order they were set.
  ASSERT_EQ(cmds.size(), 6u);
  EXPECT_EQ(cmds[0].body[0], 0x71) << "format 1 before format 3";
  EXPECT_EQ(cmds[3].body[0], 0x73);
  EXPECT_EQ(g_apiState.dirtyVtxFmts, 0);
}

TEST_F(Flush, GXInitThenFlushWritesTheDefaults) {
  const auto bytes = written_after([] { GXInit(nullptr, 0); }, [] { GXFlush(); });
  // What GXInit leaves pending goes out in group order: coordinate scales, indirect mask,
  // GEN_MODE, then the vertex descriptor with its XF counts. GEN_MODE is 0x004001, one texture
  // generator at bit 0 and the culling field 1 at bit 14.
  EXPECT_EQ(bytes, hex({0x61, 0x30, 0, 0, 0,    0x61, 0x31, 0, 0, 0,    0x61, 0x0F, 0, 0, 0,
                        0x61, 0x00, 0, 0x40, 0x01, 0x08, 0x50, 0, 0, 0x02, 0, 0x08, 0x60, 0, 0, 0, 0,
                        0x10, 0, 0, 0x10, 0x08, 0, 0, 0, 0}));
  // Every format's VAT_B word reaches the stream as 0x80000000.
  const auto init = gxapi::split(written_by([] { GXInit(nullptr, 0); }));
  int vat_b = 0;
  for (const auto& c : init) {
    // Registers 0x80 to 0x87 are the VAT_B words of the eight formats, so masking off the low
    // three bits matches them all.
    if (c.op == 0x08 && (c.body[0] & 0xF8) == 0x80) {
      EXPECT_EQ(c.cp_value(), 0x80000000u);
      vat_b++;
    }
  }
  EXPECT_EQ(vat_b, 8);
  EXPECT_EQ(init[8].op, 0x10) << "XF 0x1000 after the eight VAT_B loads";
  EXPECT_EQ(init[8].xf_address(), 0x1000);
  EXPECT_EQ(init[8].xf_word(0), 0x3Fu);
  EXPECT_EQ(init[10].bp(), 0x5800000Fu);
  EXPECT_EQ(GXGetCPUFifo(), GXGetGPFifo());
  EXPECT_NE(GXGetCPUFifo(), nullptr);
}

TEST_F(Flush, GXInitSetsTheProcessorsDefaults) {
  // The checks below read the processor's state, not the shadow, so it is reset first to keep
  // values of an earlier test from passing for GXInit's.
  gxtest::reset_gx();
  gxapi::processed([] { GXInit(nullptr, 0); });
  const GXState& s = g_gxState;
  EXPECT_EQ(s.numTevStages, 1);
  EXPECT_EQ(s.numTexGens, 1);
  // GEN_MODE carries back culling as 1 and front culling as 2, so this also checks that the
  // processor maps the field back to the enum.
  EXPECT_EQ(s.cullMode, GX_CULL_BACK);
  EXPECT_FLOAT_EQ(s.clearColor[0], 64 / 255.0f);
  EXPECT_EQ(s.clearDepth, 0xFFFFFFu);
  EXPECT_FLOAT_EQ(s.viewport.width, 640);
  EXPECT_FLOAT_EQ(s.viewport.height, 480);
  EXPECT_EQ(s.scissor.width, 640);
  EXPECT_EQ(s.tevStages[0].colorIn[3], 8u) << "GX_REPLACE: TEXC";
  EXPECT_EQ(s.tevStages[0].texMap, 0u);
  EXPECT_EQ(s.tevStages[9].texMap, 0xFFu);
  EXPECT_FLOAT_EQ(s.posNrmMatrices[0].pos[1][1], 1.0f);
  EXPECT_EQ(s.copyVFilter[3], 12);
  EXPECT_EQ(s.texGens[3].source, GX_TG_TEX0 + 3);
  EXPECT_EQ(stream_error_count(), 0u);
}

TEST_F(Flush, PendingStateStaysOutsideADisplayList) {
  std::vector<uint8_t> list(64);
  const auto outer = written_by([&] {
    GXSetCullMode(GX_CULL_FRONT);
    // The pending cull mode is flushed to the outer FIFO before recording begins. That is why
    // `outer` holds GEN_MODE with 2 << 14 = 0x8000 and the list holds only the two five-byte
    // tokens.
    GXBeginDisplayList(list.data(), 64);
    GXSetDrawDone(); // recorded into the list, nothing published
    EXPECT_EQ(fifo::is_recording(), 1);
    GXDrawDone(); // does not wait while recording
    GXEndDisplayList();
  });
  EXPECT_EQ(outer, hex({0x61, 0x00, 0x00, 0x80, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(list.begin(), list.begin() + 10),
            hex({0x61, 0x45, 0, 0, 2, 0x61, 0x45, 0, 0, 2}));
}

} // namespace
