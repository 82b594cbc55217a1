// Scissor, culling, indirect, queries, transforms, viewport and frame-buffer copies.
#include "api_test_util.h"
#include "easel/gx/gx_enums.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

using namespace easel::gx;
using gxapi::written_by;

namespace {

std::vector<uint8_t> hex(std::initializer_list<uint8_t> b) { return b; }
// The bit pattern of a float, so that XF words can be compared exactly.
uint32_t f(float v) { return std::bit_cast<uint32_t>(v); }

// Starts from an initialised API on a fresh FIFO, so queries made before any setter return
// GXInit's defaults.
class Setters : public ::testing::Test {
protected:
  void SetUp() override {
    gxapi::fresh_initialised_api();
  }
};

TEST_F(Setters, ScissorCullAndCoPlanar) {
  const auto words = gxapi::bp_words(written_by([] { GXSetScissor(0, 0, 640, 480); }));
  // Edges are offset by 342 and inclusive: right is 0 + 342 + 640 - 1 = 981 and bottom 342 + 480 -
  // 1 = 821. Vertical values sit at bit 0, horizontal ones at bit 12.
  EXPECT_EQ(words, (std::vector<uint32_t>{0x20000000 | 342 | 342 << 12, 0x21000000 | 821 | 981 << 12}));
  uint32_t l, t, w, h;
  GXGetScissor(&l, &t, &w, &h);
  EXPECT_EQ(l, 0u);
  EXPECT_EQ(t, 0u);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 480u);
  gxapi::processed([] { GXSetScissor(10, 20, 300, 200); });
  EXPECT_EQ(g_gxState.scissor.left, 10);
  EXPECT_EQ(g_gxState.scissor.top, 20);
  EXPECT_EQ(g_gxState.scissor.width, 300);
  EXPECT_EQ(g_gxState.scissor.height, 200);

  EXPECT_TRUE(written_by([] { GXSetCullMode(GX_CULL_FRONT); }).empty());
  // The register swaps front and back relative to the enum, and GXGetCullMode has to swap them
  // back.
  EXPECT_EQ(g_apiState.generationMode >> 14 & 3, 2u);
  uint32_t mode;
  GXGetCullMode(&mode);
  EXPECT_EQ(mode, GX_CULL_FRONT);

  // Co-planar: the mask load lets only bit 19 of the processor's GEN_MODE change.
  gxapi::processed([] { GXSetCullMode(GX_CULL_NONE); });
  const uint32_t gen_mode = g_gxState.bpRegs[0];
  g_apiState.generationMode ^= 0x3F; // a stale copy must not reach the register
  gxapi::processed([] { GXSetCoPlanar(1); });
  EXPECT_EQ(g_gxState.bpRegs[0], gen_mode | 1u << 19);
}

TEST_F(Setters, Indirect) {
  const uint32_t before = g_apiState.indirectOrder;
  const auto order = gxapi::bp_words(written_by([] { GXSetIndTexOrder(2, 5, 6); }));
  // Each indirect stage takes six bits, map then coordinate, so stage 2 starts at bit 12. The XOR
  // shows that no other stage's bits moved.
  EXPECT_EQ(order[0] ^ before, (6u | 5u << 3) << 12);
  const float offsets[2][3] = {{0.5f, -0.5f, 0}, {0, 0, 0.25f}};
  const auto mtx = gxapi::bp_words(written_by([&] { GXSetIndTexMtx(2, offsets, 3); }));
  ASSERT_EQ(mtx.size(), 3u);
  // Matrix 2 uses registers 0x09 to 0x0B, one per column, with elements in 1/1024 steps: 0.5 is
  // 512, and -0.5 is 0x600 in 11 bits. The scale exponent 3 is stored as 3 + 17 = 20, two bits in
  // each word.
  EXPECT_EQ(mtx[0], 0x09000000 | 512 | (20u & 3) << 22);
  EXPECT_EQ(mtx[1], 0x0A000000 | 0x600 | (20u >> 2 & 3) << 22);
  EXPECT_EQ(mtx[2], 0x0B000000 | 256u << 11 | (20u >> 4 & 3) << 22);
  gxapi::processed([&] { GXSetIndTexMtx(2, offsets, 3); });
  // The processor stores the matrix by column, so row 0, column 1 of the input is read as [1][0].
  EXPECT_FLOAT_EQ(g_gxState.indMtx[1].mtx[1][0], -0.5f);
  EXPECT_EQ(g_gxState.indMtx[1].scaleExp, 3);
  // The first three words load the matrix, the fourth is the stage's indirect word. Tile size 32
  // selects wrap 4, while 48 has no wrap mode of its own and gives 6.
  EXPECT_EQ(gxapi::bp_words(written_by([] { GXSetTevIndTile(0, 1, 32, 48, 16, 16, 0, 1, 0, 0); }))[3] >> 13 & 0x3F,
            4u | 6u << 3);
  const auto bump = gxapi::bp_words(written_by([] { GXSetTevIndBumpST(4, 1, 0); }));
  // One call fills three consecutive stages, 4 to 6, in registers 0x14 to 0x16. The last adds the
  // previous stage's result, shown by bit 20.
  ASSERT_EQ(bump.size(), 3u);
  for (uint32_t w : bump) EXPECT_EQ(w >> 9 & 0xF, 0u) << "matrices off";
  EXPECT_EQ(bump[1] >> 24, 0x15u);
  EXPECT_EQ(bump[2] >> 20 & 1, 1u);
  gxapi::processed([] { GXSetTevIndirect(3, 2, 1, 7, 9, 5, 6, 1, 1, 2); });
  const TevStage& ts = g_gxState.tevStages[3];
  EXPECT_EQ(ts.indStage, 2u);
  EXPECT_EQ(ts.indBias, 7u);
  EXPECT_EQ(ts.indMatrix, 9u);
  EXPECT_EQ(ts.indWrapT, 6u);
  EXPECT_EQ(ts.indAlphaSel, 2u);
  EXPECT_EQ(ts.indAddPrev, 1);
}

TEST_F(Setters, Queries) {
  GXSetVtxDesc(GX_VA_NBT, GX_INDEX16);
  uint32_t type;
  // Normal and NBT share one descriptor field, so a query for the one that was not set must answer
  // GX_NONE.
  GXGetVtxDesc(GX_VA_NRM, &type);
  EXPECT_EQ(type, GX_NONE);
  GXGetVtxDesc(GX_VA_NBT, &type);
  EXPECT_EQ(type, GX_INDEX16);
  uint32_t cnt, ctype;
  uint8_t frac;
  // Matrix indices have no format word, so the query returns fixed values.
  GXGetVtxAttrFmt(0, GX_VA_PNMTXIDX, &cnt, &ctype, &frac);
  EXPECT_EQ(cnt, 1u);
  EXPECT_EQ(ctype, 0u);
  EXPECT_EQ(frac, 0);
  GXSetVtxAttrFmt(2, GX_VA_NRM, GX_NRM_NBT3, GX_S8, 0);
  GXGetVtxAttrFmt(2, GX_VA_NRM, &cnt, &ctype, &frac);
  EXPECT_EQ(cnt, GX_NRM_NBT3);
  // Signed-byte normals always have 6 fraction bits; the 0 passed above has no effect.
  EXPECT_EQ(frac, 6);
  // The list needs 23 entries: 21 attributes, NBT and the GX_VA_NULL terminator.
  GXVtxDescList list[24];
  GXGetVtxDescv(list);
  EXPECT_EQ(list[21].attr, GX_VA_NBT);
  EXPECT_EQ(list[22].attr, GX_VA_NULL);
  // Twelve attributes have a format, so the terminator is the thirteenth entry.
  GXVtxAttrFmtList fmts[14];
  GXGetVtxAttrFmtv(2, fmts);
  EXPECT_EQ(fmts[12].attr, GX_VA_NULL);
  uint8_t width;
  uint32_t offset;
  GXGetLineWidth(&width, &offset);
  EXPECT_EQ(width, 6);
  float vp[6], proj[7];
  GXSetViewportJitter(1, 2, 3, 4, 0.25f, 0.75f, 0);
  GXGetViewportv(vp);
  // Jitter for field 0 moves the top edge up by half a line, and the query returns the moved
  // value: 2 - 0.5.
  EXPECT_EQ(vp[1], 1.5f);
  // The third and fourth columns differ, so the checks can tell which one each projection type
  // takes its second parameter from.
  const float m[4][4] = {{2, 0, 0.5f, 0.25f}, {0, 3, 0.75f, 1}, {0, 0, -1, -2}, {0, 0, -1, 0}};
  GXSetProjection(m, 1);
  GXGetProjectionv(proj);
  EXPECT_EQ(proj[0], 1.0f);
  EXPECT_EQ(proj[2], 0.25f) << "orthographic: p1 from the fourth column";
  GXSetProjection(m, 0);
  GXGetProjectionv(proj);
  EXPECT_EQ(proj[2], 0.5f) << "perspective: from the third";
}

TEST_F(Setters, TransformsAndViewport) {
  const auto vp = written_by([] { GXSetViewport(0, 0, 640, 480, 0, 1); });
  const auto cmds = gxapi::split(vp);
  ASSERT_EQ(cmds.size(), 1u);
  // An XF load header: opcode, word count minus one (5 for six words), then address 0x101A.
  EXPECT_EQ(std::vector<uint8_t>(vp.begin(), vp.begin() + 5), hex({0x10, 0x00, 0x05, 0x10, 0x1A}));
  // Half the width, minus half the height because screen y runs down, and the depth range scaled
  // to 24 bits. The centre is 0 + 320 + 340 = 660 across and 0 + 240 + 340 = 580 down.
  const float expected[6] = {320, -240, 16777215, 660, 580, 16777215};
  for (int i = 0; i < 6; i++) EXPECT_EQ(cmds[0].xf_word(i), f(expected[i])) << i;
  const auto jitter = gxapi::split(written_by([] { GXSetViewportJitter(0, 0, 640, 480, 0, 1, 0); }));
  EXPECT_EQ(jitter[0].xf_word(4), f(579.5f));
  EXPECT_EQ(g_apiState.viewport[1], -0.5f);

  const float m[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  struct Load {
    std::function<void()> call;
    uint16_t address;
    uint32_t words;
  };
  // Matrix ids count rows of four floats: 30 x 4 = 0x78 and 6 x 4 = 24. Id 64 begins the second
  // texture matrix area at 0x500. Normal matrices use three floats per row from 0x400, so id 3 is
  // 0x409.
  const Load loads[] = {
      {[&] { GXLoadTexMtxImm(m, 64, 0); }, 0x500, 12},
      {[&] { GXLoadTexMtxImm(m, 30, 1); }, 0x78, 8},
      {[&] { GXLoadNrmMtxImm(m, 3); }, 0x409, 9},
      {[&] { GXLoadPosMtxImm(m, 6); }, 24, 12},
  };
  for (const Load& l : loads) {
    const auto c = gxapi::split(written_by(l.call));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].xf_address(), l.address);
    // The upper half of the first body word is the load length minus one.
    EXPECT_EQ((load_be32(c[0].body.data()) >> 16) + 1, l.words);
  }
  const auto nrm = gxapi::split(written_by([&] { GXLoadNrmMtxImm(m, 3); }));
  EXPECT_EQ(nrm[0].xf_word(3), f(5)) << "the fourth column is skipped";
  // The second half-word is (12 - 1) << 12 with the XF address 3 x 4 = 12, giving 0xB00C; the
  // first is the array index 7.
  EXPECT_EQ(written_by([] { GXLoadPosMtxIndx(7, 3); }), hex({0x20, 0, 7, 0xB0, 0x0C}));

  // Fills a neighbouring texture matrix index, to show that GXSetCurrentMtx replaces only the low
  // six bits.
  g_apiState.mtxIndexA = 0x3F << 6 | 0;
  const auto cur = gxapi::split(written_by([] { GXSetCurrentMtx(3); }));
  // The index is needed by both CP (0x30) and XF (0x1018), so each gets its own load.
  ASSERT_EQ(cur.size(), 2u);
  EXPECT_EQ(cur[0].body[0], 0x30);
  EXPECT_EQ(cur[0].cp_value(), 0x3Fu << 6 | 3);
  EXPECT_EQ(cur[1].xf_address(), 0x1018);

  // The processor turns the matrices and the viewport back.
  gxapi::processed([&] {
    GXLoadPosMtxImm(m, 3);
    GXSetCurrentMtx(3);
    GXSetViewport(10, 20, 300, 200, 0, 1);
  });
  EXPECT_FLOAT_EQ(g_gxState.posNrmMatrices[1].pos[2][3], 12);
  // The processor counts whole matrices of three rows, so id 3 is matrix 1.
  EXPECT_EQ(g_gxState.currentPnMtx, 1u);
  EXPECT_FLOAT_EQ(g_gxState.viewport.left, 10);
  EXPECT_FLOAT_EQ(g_gxState.viewport.top, 20);
  EXPECT_FLOAT_EQ(g_gxState.viewport.width, 300);
  EXPECT_FLOAT_EQ(g_gxState.viewport.height, 200);
}

TEST_F(Setters, ProjectAPoint) {
  const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  const float viewport[6] = {0, 0, 640, 480, 0, 1};
  float x, y, z;
  const float ortho[7] = {1, 1, 0, 1, 0, 1, 0};
  GXProject(0.5f, 0.5f, 0, identity, ortho, viewport, &x, &y, &z);
  // 0.5 lies halfway from the centre to the right edge: 320 + 0.5 x 320. For y the sign flips: 240
  // - 0.5 x 240.
  EXPECT_FLOAT_EQ(x, 480);
  EXPECT_FLOAT_EQ(y, 120);
  const float nan_type[7] = {NAN, 1, 0, 1, 0, 1, 0};
  GXProject(0.5f, 0.5f, 0, identity, nan_type, viewport, &x, &y, &z);
  EXPECT_FLOAT_EQ(x, 480) << "NaN counts as orthographic";
  // The first entry is the projection type, compared as a float, so -0.0 equals 0. At z = -2 the
  // divisor is 2, and 1 / 2 lands on the same 480.
  const float persp[7] = {-0.0f, 1, 0, 1, 0, -1, -2};
  GXProject(1, 1, -2, identity, persp, viewport, &x, &y, &z);
  EXPECT_FLOAT_EQ(x, 480) << "-0.0 counts as perspective: x / -z";
}

TEST_F(Setters, Copies) {
  EXPECT_EQ(gxapi::bp_words(written_by([] { GXSetCopyClear({0x40, 0x40, 0x40, 0xFF}, 0xFFFFFF); })),
            (std::vector<uint32_t>{0x4F00FF40, 0x50004040, 0x51FFFFFF}));
  uint8_t coefficients[7] = {1, 2, 3, 4, 5, 6, 7};
  // With the vertical filter off the given coefficients are ignored and the centre weights 21, 22,
  // 21 are written: 21 << 12 | 22 << 18 = 0x595000, and 21 = 0x15 in the second word.
  EXPECT_EQ(gxapi::bp_words(written_by([&] { GXSetCopyFilter(0, nullptr, 0, coefficients); })),
            (std::vector<uint32_t>{0x53595000, 0x54000015}));
  // With the filter on, the last three of the seven coefficients fill the second word, six bits
  // each.
  EXPECT_EQ(gxapi::bp_words(written_by([&] { GXSetCopyFilter(0, nullptr, 1, coefficients); }))[1],
            0x54000000u | 5 | 6 << 6 | 7 << 12);
  GXSetCopyClamp(3);
  int target;
  const auto copy = gxapi::split(written_by([&] { GXCopyTex(&target, 1); }));
  // The host pointer does not fit a BP word, so an extension command carries all 64 bits of it
  // ahead of the load to 0x52 that triggers the copy.
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].subcommand(), 0x0037);
  EXPECT_EQ(load_be64(copy[0].body.data() + 2), reinterpret_cast<uint64_t>(&target));
  // The clamp bits set above travel in bits 0-1 of the trigger word and the clear flag in bit 11.
  // Bit 14 must stay 0 for a copy to a texture.
  EXPECT_EQ(copy[1].bp() & (3 | 1 << 11 | 1 << 14), 3u | 1u << 11);
  EXPECT_EQ(copy[1].bp() >> 24, 0x52u);
  // Source and destination setters write extension commands only, so no BP word appears.
  EXPECT_TRUE(gxapi::bp_words(written_by([] {
                GXSetTexCopySrc(0, 0, 64, 64);
                GXSetTexCopyDst(32, 32, 6, 0);
              })).empty());
  EXPECT_EQ(written_by([] { GXSetTexCopySrc(1, 2, 3, 4); }).size(), 19u);
  EXPECT_EQ(written_by([] { GXSetTexCopyDst(1, 2, 3, 1); }).size(), 16u);
  // The copy reaches the texture layer with the destination and the clear flag.
  gxtest::RecordingBackend backend;
  gxtest::ScopedBackend scoped(&backend);
  // Sized for the 32x32 destination at four bytes per texel, and registered so that the processor
  // accepts the pointer.
  std::vector<uint8_t> memory(32 * 32 * 4);
  register_host_range(memory.data(), memory.size());
  gxapi::processed([&] {
    GXSetTexCopyDst(32, 32, 6, 0);
    GXCopyTex(memory.data(), 0);
  });
  ASSERT_EQ(backend.calls.size(), 1u);
  EXPECT_EQ(backend.calls[0], "copy " + std::to_string(reinterpret_cast<uint64_t>(memory.data())));
  clear_host_ranges();
}

} // namespace
