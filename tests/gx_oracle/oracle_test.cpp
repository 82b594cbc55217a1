// Host-API streams in their console form, replayed by the emulator's FIFO player: the dumped frames
// show what was drawn. Later GPU tests compare their own frames with these.
#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "easel/gx/gx_enums.h"
#include "fifo_log.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace easel::gx;

namespace {

// Records what `draw` writes after GXInit and a flat-colour setup.
std::vector<uint8_t> record(const std::function<void()>& draw) {
  setenv("EASEL_FIFO_INLINE", "1", 1);
  fifo::init();
  std::vector<uint8_t> buffer(1 << 20);
  fifo::begin_record(buffer.data(), static_cast<uint32_t>(buffer.size()));
  GXInit(nullptr, 0);
  // 2D: an orthographic projection of 640 x 480 pixels.
  const float ortho[4][4] = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
  GXSetProjection(ortho, 1);
  const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  GXLoadPosMtxImm(identity, 0);
  GXSetCurrentMtx(0);
  GXSetCullMode(GX_CULL_NONE);
  GXSetZMode(0, GX_ALWAYS, 0);
  draw();
  buffer.resize(fifo::end_record());
  return buffer;
}

void color_triangle() {
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXSetNumChans(1);
  GXSetChanCtrl(GX_COLOR0A0, 0, 0, 1, 0, 0, GX_AF_NONE);
  GXSetNumTexGens(0);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0xFF, 0xFF, GX_COLOR0A0);
  GXSetTevOp(0, 4); // pass the rasterised colour
  GXBegin(GX_TRIANGLES, 0, 3);
  GXPosition3f32(320, 60, -0.5f);
  GXColor4u8(255, 0, 0, 255);
  GXPosition3f32(580, 420, -0.5f);
  GXColor4u8(0, 255, 0, 255);
  GXPosition3f32(60, 420, -0.5f);
  GXColor4u8(0, 0, 255, 255);
  GXEnd();
}

class Oracle : public ::testing::Test {
protected:
  void SetUp() override {
    if (!gxoracle::player()) GTEST_SKIP() << "no X display or no emulator: the oracle cannot run";
  }
  tktest::TempDir dir{"gx-oracle"};
  std::vector<gxoracle::Image> replay(const std::vector<uint8_t>& stream) {
    std::string error;
    auto frame = gxoracle::to_console_form(stream.data(), stream.size(), &error);
    EXPECT_TRUE(frame) << error;
    if (!frame) return {};
    gxoracle::finish_frame(*frame, 16, 32, 48);
    EXPECT_TRUE(gxoracle::write_fifo_log(dir / "stream.dff", {*frame}, &error)) << error;
    std::string log;
    auto frames = gxoracle::replay(dir / "stream.dff", dir.path(), &log);
    EXPECT_FALSE(frames.empty()) << "the player dumped no frame:\n" << log;
    return frames;
  }
};

void expect_near(const uint8_t* px, int r, int g, int b, int tolerance, const char* where) {
  EXPECT_NEAR(px[0], r, tolerance) << where;
  EXPECT_NEAR(px[1], g, tolerance) << where;
  EXPECT_NEAR(px[2], b, tolerance) << where;
}

TEST_F(Oracle, DumpsTheDrawnTriangle) {
  const auto frames = replay(record(color_triangle));
  ASSERT_FALSE(frames.empty());
  const gxoracle::Image& f = frames[0];
  ASSERT_EQ(f.width, 640u);
  ASSERT_EQ(f.height, 480u);
  // Outside: the clear colour. Near each corner inside: that corner's colour dominates.
  expect_near(f.at(20, 20), 16, 32, 48, 2, "background");
  expect_near(f.at(620, 460), 16, 32, 48, 2, "background");
  const uint8_t* top = f.at(320, 80);
  EXPECT_GT(top[0], 200) << "red corner";
  EXPECT_LT(top[1], 40);
  const uint8_t* right = f.at(550, 410);
  EXPECT_GT(right[1], 200) << "green corner";
  const uint8_t* left = f.at(90, 410);
  EXPECT_GT(left[2], 200) << "blue corner";
  // Gouraud shading: the centroid mixes all three.
  const uint8_t* mid = f.at(320, 300);
  for (int c = 0; c < 3; c++) EXPECT_NEAR(mid[c], 85, 20) << c;
}

TEST_F(Oracle, TexturesTravelAsMemoryUpdates) {
  // A 4x4 I8 texture (one 8x4 tile): dark on the left, light on the right.
  static uint8_t texels[32];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 8; x++) texels[y * 8 + x] = x < 2 ? 0x20 : 0xE0;
  const auto stream = record([] {
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
    GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
    GXSetVtxAttrFmt(0, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
    GXTexObj tex;
    GXInitTexObj(&tex, texels, 4, 4, 1, 0, 0, 0); // I8, clamped
    GXInitTexObjLOD(&tex, 0, 0, 0, 0, 0, 0, 0, 0); // nearest
    GXLoadTexObj(&tex, 0);
    GXSetNumChans(0);
    GXSetNumTexGens(1);
    GXSetTexCoordGen2(0, GX_TG_MTX2x4, GX_TG_TEX0, GX_IDENTITY, 0, GX_PTIDENTITY);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0, 0, GX_COLOR_NULL);
    GXSetTevOp(0, 3); // replace with the texture
    GXBegin(GX_QUADS, 0, 4);
    GXPosition3f32(100, 100, -0.5f);
    GXTexCoord2f32(0, 0);
    GXPosition3f32(540, 100, -0.5f);
    GXTexCoord2f32(1, 0);
    GXPosition3f32(540, 380, -0.5f);
    GXTexCoord2f32(1, 1);
    GXPosition3f32(100, 380, -0.5f);
    GXTexCoord2f32(0, 1);
    GXEnd();
  });
  const auto frames = replay(stream);
  ASSERT_FALSE(frames.empty());
  const gxoracle::Image& f = frames[0];
  expect_near(f.at(150, 240), 0x20, 0x20, 0x20, 3, "left half of the texture");
  expect_near(f.at(490, 240), 0xE0, 0xE0, 0xE0, 3, "right half");
  expect_near(f.at(50, 50), 16, 32, 48, 2, "outside the quad");
}

TEST(OracleConversion, RefusesWhatTheConsoleFormCannotCarry) {
  std::string error;
  const uint8_t palette[] = {0x50, 0x00, 0x31, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 16, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(gxoracle::to_console_form(palette, sizeof palette, &error));
  EXPECT_EQ(error, "offset 0: palettes have no console form here");
  // Host-only state is dropped; a sized draw becomes a counted one.
  const uint8_t cmds[] = {0x50, 0x00, 0x51, 0x01,                         // no-cull: dropped
                          0x08, 0x50, 0, 0, 0x02, 0x00,                   // position direct
                          0x08, 0x70, 0, 0, 0, 0x09,                      // XYZ F32
                          0x50, 0x00, 0x40, 0x90, 0, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto frame = gxoracle::to_console_form(cmds, sizeof cmds, &error);
  ASSERT_TRUE(frame) << error;
  const std::vector<uint8_t> expected = {0x61, 0x59, 0x02, 0xAC, 0xAB, 0x08, 0x50, 0, 0, 0x02, 0x00, 0x08, 0x70, 0, 0, 0, 0x09,
                                         0x90, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(frame->fifo, expected);
}

} // namespace
