// Vertex submission: batch headers, the GX_AUTO size patch, indexed batches, descriptor and format
// words, arrays and the texture-coordinate setters.
#include "api_test_util.h"
#include "easel/gx/api/stream_layout.h"
#include "easel/gx/gx_enums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace easel::gx;
using gxapi::written_by;

namespace {

// Checks the vertex side of the GX API by comparing the bytes a call puts in the stream, or the
// words it leaves in g_apiState, with hand-worked values. written_by runs a lambda and returns its
// bytes, which the tests compare whole against hex or cut into commands with gxapi::split. The
// tests share the global g_apiState, so the fixture resets it first. The last test goes further:
// it lets the processor consume the stream and compares the vertex size each side holds.
std::vector<uint8_t> hex(std::initializer_list<uint8_t> b) { return b; }

class Vertex : public ::testing::Test {
protected:
  void SetUp() override {
    // The threadsafe style re-executes the test binary for each death test, so a child does not
    // inherit a fork of a process with other threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Several tests compare whole words, such as vtxFmtB[5] and dirtyVtxFmts, so bits left by an
    // earlier test would fail them.
    gxapi::zero_api_state();
  }
};

TEST_F(Vertex, BatchHeadersAndTheAutoSize) {
  // The primitive and the format share the first byte, 0x90 | 2, and a 16-bit big-endian vertex
  // count follows.
  EXPECT_EQ(written_by([] { GXBegin(GX_TRIANGLES, 2, 3); }), hex({0x92, 0x00, 0x03}));
  // A count of 0xFFFF selects the sized form: a 32-bit size replaces the count and stays zero
  // until GXEnd patches it.
  EXPECT_EQ(written_by([] { GXBegin(GX_TRIANGLES, 2, 0xFFFF); }), hex({0x50, 0x00, 0x40, 0x92, 0, 0, 0, 0}));
  const auto sized = written_by([] {
    GXBegin(GX_TRIANGLES, 2, 0xFFFF);
    // Nine rounds of two 16-bit writes give 36 bytes, the 0x24 expected in the size field. The 8
    // header bytes are not counted in it.
    for (int i = 0; i < 9; i++) GXPosition1x16(0), GXPosition1x16(0);
    GXEnd();
  });
  ASSERT_EQ(sized.size(), 8u + 36u);
  EXPECT_EQ(std::vector<uint8_t>(sized.begin() + 4, sized.begin() + 8), hex({0, 0, 0, 0x24}));
  const auto empty = written_by([] {
    GXBegin(GX_QUADS, 0, 0xFFFF);
    GXEnd();
  });
  EXPECT_EQ(empty, hex({0x50, 0x00, 0x40, 0x80, 0, 0, 0, 0}));
  EXPECT_TRUE(written_by([] { GXEnd(); }).empty()) << "no open batch: nothing";
}

TEST_F(Vertex, UnevenVertexDataWarns) {
  gxtest::LogCapture log;
  written_by([] {
    GXBegin(GX_TRIANGLES, 0, 4);
    // 30 bytes over 4 vertices leave a remainder of 2, which triggers the warning.
    for (int i = 0; i < 30; i++) GXPosition1x8(0);
    GXEnd();
    GXBegin(GX_TRIANGLES, 0, 0);
    GXPosition1x8(0);
    GXEnd();
  });
  EXPECT_EQ(log.count("GXEnd: vertex data not evenly divisible: 30 bytes for 4 vertices"), 1u);
  EXPECT_EQ(log.count("GXEnd"), 1u) << "a batch of 0 vertices never warns";
}

TEST_F(Vertex, AutoSizedBatchInsideAFrameCapture) {
  // A frame capture records through a recorder: the size is patched inside the capture.
  std::vector<uint8_t> capture(64);
  written_by([&] {
    fifo::begin_record(capture.data(), 64);
    GXBegin(GX_TRIANGLES, 0, 0xFFFF);
    // Three floats make 12 bytes, the value expected in the last size byte of the capture.
    GXPosition3f32(1, 2, 3);
    GXEnd();
    fifo::end_record();
  });
  EXPECT_EQ(std::vector<uint8_t>(capture.begin(), capture.begin() + 8), hex({0x50, 0, 0x40, 0x90, 0, 0, 0, 12}));
  // In a display list it stays refused.
  std::vector<uint8_t> list(64);
  EXPECT_DEATH(written_by([&] {
                 GXBeginDisplayList(list.data(), 64);
                 GXBegin(GX_TRIANGLES, 0, 0xFFFF);
               }),
               "GX_AUTO not supported in display lists");
}

TEST_F(Vertex, IndexedBatches) {
  const uint16_t indices[6] = {0, 1, 2, 2, 1, 3};
  const auto bytes = written_by([&] { GXBeginIndexed(1, 4, indices, 6); });
  // After the 0x91 opcode come a 16-bit vertex count of 4, a 32-bit index count of 6, then the six
  // indices as big-endian 16-bit values: 22 bytes in all.
  EXPECT_EQ(bytes, hex({0x50, 0, 0x41, 0x91, 0, 4, 0, 0, 0, 6, 0, 0, 1, 0, 2, 0, 2, 0, 1, 0, 3, 0}));
  struct Refusal {
    uint16_t vertices;
    const uint16_t* indices;
    uint32_t count;
    const char* message;
  };
  // Each row breaks one rule and keeps the other arguments valid, so the message identifies the
  // check that fired. In the last row, 0x80000001 indices of 2 bytes need 0x100000002 bytes, which
  // would wrap to 2 in 32 bits.
  const Refusal refusals[] = {
      {0, indices, 6, "vertex count must be nonzero"},
      {4, nullptr, 6, "indices must not be null"},
      {4, indices, 0, "index count must be nonzero"},
      {4, indices, 4, "index count must describe whole triangles"},
      {4, indices, 0x80000001u, "index data size overflow"}, // a multiple of 3 past 2^31
  };
  for (const Refusal& r : refusals) {
    EXPECT_DEATH(written_by([&] { GXBeginIndexed(0, r.vertices, r.indices, r.count); }), r.message) << r.message;
  }
}

TEST_F(Vertex, AttributeWriters) {
  // 0.5 * 255 is 127.5 and the expected byte is 0x7F, so the conversion truncates rather than
  // rounds.
  EXPECT_EQ(written_by([] { GXColor4f32(1.0f, 0.5f, 0.0f, 1.0f); }), hex({0xFF, 0x7F, 0x00, 0xFF}));
  // The NaN channel must come out as 0, a case that an ordinary pair of comparisons can let
  // through.
  EXPECT_EQ(written_by([] { GXColor4f32(2.0f, -1.0f, NAN, 1.5f); }), hex({0xFF, 0x00, 0x00, 0xFF}))
      << "out-of-range channels clamp instead of wrapping";
  EXPECT_EQ(written_by([] { GXPosition3s16(-1, 2, -3); }), hex({0xFF, 0xFF, 0, 2, 0xFF, 0xFD}));
  EXPECT_EQ(written_by([] { GXTexCoord2f32(1.0f, -2.0f); }), hex({0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0}));
  EXPECT_EQ(written_by([] { easel_gx_write_u64(0x0102030405060708ull); }), hex({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(written_by([] { GXParam4f32(0, 0, 0, 1); }).size(), 16u);
  EXPECT_EQ(written_by([] { GXInvalidateVtxCache(); }), hex({0x48}));
}

TEST_F(Vertex, DescriptorAndFormatWords) {
  GXSetVtxDesc(GX_VA_NRM, GX_INDEX16);
  EXPECT_EQ(g_apiState.vtxDescLo >> 11 & 3, 3u);
  GXSetVtxDesc(GX_VA_NRM, GX_NONE);
  EXPECT_EQ(g_apiState.vtxDescLo >> 11 & 3, 0u);
  // NBT and the plain normal share the two-bit type at bit 11. INDEX16 is stored first, INDEX8
  // then overwrites it with 2, and turning the plain normal off must not clear it while NBT is on.
  // The getter therefore reports INDEX8 for NBT although it was set with INDEX16.
  GXSetVtxDesc(GX_VA_NBT, GX_INDEX16);
  GXSetVtxDesc(GX_VA_NRM, GX_INDEX8);
  GXSetVtxDesc(GX_VA_NRM, GX_NONE);
  EXPECT_EQ(g_apiState.vtxDescLo >> 11 & 3, 2u) << "NBT still present: its type (the last one given) stays";
  uint32_t type;
  GXGetVtxDesc(GX_VA_NRM, &type);
  EXPECT_EQ(type, GX_NONE);
  GXGetVtxDesc(GX_VA_NBT, &type);
  EXPECT_EQ(type, GX_INDEX8);

  GXSetVtxAttrFmt(0, GX_VA_NRM, GX_NRM_NBT3, GX_S16, 0);
  EXPECT_EQ(g_apiState.vtxFmtA[0] & (1u << 9 | 1u << 31), 1u << 9 | 1u << 31);
  GXSetVtxAttrFmt(0, GX_VA_NRM, GX_NRM_XYZ, GX_S16, 0);
  EXPECT_EQ(g_apiState.vtxFmtA[0] & (1u << 9 | 1u << 31), 0u);
  // Texture coordinate 4 is split across two words: the component count and type go in B at bits
  // 27 and 28, and the 9 fraction bits go at the bottom of C.
  GXSetVtxAttrFmt(5, GX_VA_TEX0 + 4, GX_TEX_ST, GX_F32, 9);
  EXPECT_EQ(g_apiState.vtxFmtB[5], 1u << 27 | GX_F32 << 28);
  EXPECT_EQ(g_apiState.vtxFmtC[5], 9u);
  // One dirty bit per format: formats 0 and 5 were touched, giving 1 | 32.
  EXPECT_EQ(g_apiState.dirtyVtxFmts, 1u << 0 | 1u << 5);
}

TEST_F(Vertex, ArraysAndTexCoordGenerators) {
  int data;
  // One call yields two commands: the first carries the full 64-bit host pointer after its
  // subcommand, the second the stride of 36.
  const auto bytes = written_by([&] { GXSetArray(GX_VA_NBT, &data, 0, 36, 0); });
  const auto cmds = gxapi::split(bytes);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].subcommand(), 0x0011);
  EXPECT_EQ(load_be64(cmds[0].body.data() + 2), reinterpret_cast<uint64_t>(&data));
  EXPECT_EQ(cmds[1].body[0], 0xB1);
  EXPECT_EQ(cmds[1].cp_value(), 36u);

  const auto gen = written_by([] { GXSetTexCoordGen2(0, GX_TG_MTX2x4, GX_TG_TEX0, GX_IDENTITY, 0, GX_PTIDENTITY); });
  EXPECT_EQ(std::vector<uint8_t>(gen.begin(), gen.begin() + 18),
            hex({0x10, 0, 0, 0x10, 0x40, 0, 0, 0x02, 0x80, 0x10, 0, 0, 0x10, 0x50, 0, 0, 0, 0x3D}));
  // The matrix index of coordinate 0 sits in the six bits from bit 6 of the A word; GX_IDENTITY is
  // 60.
  EXPECT_EQ(g_apiState.mtxIndexA >> 6 & 0x3F, 60u);
  const auto idx = gxapi::split(gen);
  ASSERT_EQ(idx.size(), 4u);
  EXPECT_EQ(idx[2].body[0], 0x30);
  EXPECT_EQ(idx[3].xf_address(), 0x1018);
  // Coordinate 5 is in the B word.
  const auto b = gxapi::split(written_by([] { GXSetTexCoordGen2(5, GX_TG_MTX3x4, GX_TG_NRM, 33, 1, 70); }));
  EXPECT_EQ(b[0].xf_word(0), 1u << 7 | 4 | 2);
  // The post-transform matrix 70 is stored relative to 64, hence 6, and the normalise argument
  // sets bit 8.
  EXPECT_EQ(b[1].xf_word(0), 6u | 1u << 8);
  EXPECT_EQ(b[2].body[0], 0x40);
  EXPECT_EQ(b[2].cp_value() >> 6 & 0x3F, 33u);
}

TEST_F(Vertex, LinePointAndOffsets) {
  // The setters merge their fields into the cached word, so the top bytes are seeded here after
  // SetUp zeroed them. The second expected word keeps the line width 6, puts the point size 9 in
  // the next byte, and holds 5 << 3 | 3 = 0x2B for the two offsets.
  g_apiState.linePointSize = 0x22000000;
  g_apiState.texCoordScaleS[2] = 0x34000000;
  EXPECT_EQ(gxapi::bp_words(written_by([] {
              GXSetLineWidth(6, 3);
              GXSetPointSize(9, 5);
              GXEnableTexOffsets(2, 1, 0);
            })),
            (std::vector<uint32_t>{0x22030006, 0x222B0906, 0x34040000}));
}

// The layout the stream holds for the next draw, as the API knows it, is the one the processor decodes
// from the stream: the descriptor and formats written or pending, GXClearVtxDesc's direct position and
// the normal-binormal-tangent set sharing the normal's field included. A display list that loads a
// layout, raw command bytes, or a list recorded without the state saved leave it unknown until the API
// writes the layout again.
TEST_F(Vertex, TheLayoutTheStreamHoldsForTheNextDraw) {
  struct Case {
    const char* name;
    std::function<void()> then;
    uint32_t size; // 0: unknown
  };
  alignas(32) static uint8_t list[64];
  static const uint8_t foreign[32] = {0x08, 0x50, 0x00, 0x00, 0x22, 0x00};
  // Sizes add up from the attributes: a float position is 12 bytes and an RGBA8 colour 4, so the
  // base layout is 16. A float texture coordinate pair adds 8 for 24, and the nine floats of the
  // normal-binormal-tangent set add 36 for 52.
  const Case cases[] = {
      {"written", [] {}, 16},
      {"pending: written by the draw's own flush", [] { GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT); }, 24},
      {"GXClearVtxDesc keeps the position direct",
       [] {
         GXClearVtxDesc();
         GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
       },
       16},
      {"the plain normal off leaves the normal-binormal-tangent set on",
       [] {
         GXSetVtxAttrFmt(0, GX_VA_NBT, GX_NRM_NBT, GX_F32, 0);
         GXSetVtxDesc(GX_VA_NBT, GX_DIRECT);
         GXSetVtxDesc(GX_VA_NRM, GX_NONE);
       },
       52},
      {"a list the game built", [] { GXCallDisplayList(foreign, 32); }, 0},
      {"a recorded list that loads a layout, called",
       [] {
         GXBeginDisplayList(list, sizeof list);
         GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
         const uint32_t n = GXEndDisplayList();
         GXCallDisplayList(list, n);
       },
       0},
      {"a recorded list that loads no layout, called",
       [] {
         GXBeginDisplayList(list, sizeof list);
         GXSetTevOp(0, 4);
         const uint32_t n = GXEndDisplayList();
         GXCallDisplayList(list, n);
       },
       16},
      {"a layout recorded into a list without the state saved",
       [] {
         // The list is never called here: the descriptor change went into the list and not into
         // the stream, yet the API's own state kept it.
         g_apiState.saveStateInDisplayList = 0;
         GXBeginDisplayList(list, sizeof list);
         GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
         GXEndDisplayList();
       },
       0},
      {"raw command bytes", [] { forget_stream_layout(); }, 0},
      {"the descriptor set again after raw bytes, the format not",
       [] {
         forget_stream_layout();
         GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
       },
       0},
      {"both set again after raw bytes",
       [] {
         forget_stream_layout();
         GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
         // Only the position is set again, yet 16 includes the colour's 4 bytes: setting one
         // attribute makes the whole format known again.
         GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
       },
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases change the saved-state flag and the layout knowledge, so each one starts from a fresh
    // API.
    gxapi::fresh_initialised_api();
    uint32_t known = 0;
    gxapi::processed([&] {
      GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
      GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
      GXSetVtxAttrFmt(0, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
      GXClearVtxDesc();
      GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
      GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
      // Writes the base layout to the stream before the case runs, so that only the case's own
      // changes can be pending.
      GXFlush();
      c.then();
      // Asked inside the lambda, before the stream is processed, because the API must know the
      // layout ahead of the draw. The invalid size is mapped to 0 to match the table.
      const uint32_t size = stream_layout(0).size;
      known = size == kInvalidVertexSize ? 0 : size;
    });
    EXPECT_EQ(known, c.size);
    // What the processor read from the stream (pending words written by the drain's flush).
    if (c.size != 0) EXPECT_EQ(vertex_size(0), c.size);
  }
}

} // namespace
