// Host-API streams in their console form, replayed by the emulator's FIFO player: the dumped frames
// show what was drawn. Later GPU tests compare their own frames with these.
#include "easel/gx/api/gx_api.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/fifo.h"
#include "easel/gx/gx_enums.h"
#include "fifo_log.h"
#include "host_draws.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace easel::gx;

namespace {

// Records what `draw` writes after GXInit and the 2D set-up.
std::vector<uint8_t> record(const std::function<void()>& draw) {
  setenv("EASEL_FIFO_INLINE", "1", 1);
  fifo::init();
  return gxoracle::record_2d(draw);
}

class Oracle : public ::testing::Test {
protected:
  void SetUp() override {
    if (!gxoracle::player()) GTEST_SKIP() << "no X display or no emulator: the oracle cannot run";
  }
  tktest::TempDir dir{"gx-oracle"};
  std::vector<gxoracle::Image> replay(const std::vector<uint8_t>& stream) {
    std::string error;
    auto frame = gxoracle::console_frame(stream, 16, 32, 48, &error);
    EXPECT_TRUE(frame) << error;
    if (!frame) return {};
    std::string log;
    auto frames = gxoracle::replay_frames({*frame}, dir.path(), &log);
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
  const auto frames = replay(record(gxoracle::rgb_triangle));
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
  // Registered as the game's memory is: the stream may point into it.
  easel_gx_register_memory(texels, sizeof texels);
  const auto frames = replay(record([] { gxoracle::i8_texture_quad(texels); }));
  easel_gx_unregister_memory(texels);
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

TEST(OracleConversion, TextureCopiesBecomeTheConsolesCopyRegisters) {
  std::string error;
  // Pixel format RGB8_Z24 with early depth; a Z16 copy of 32 x 8 pixels at (8, 4) with clear and clamps.
  const uint8_t cmds[] = {0x61, 0x43, 0x00, 0x00, 0x40,                                    //
                          0x50, 0x00, 0x35, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 32, 0, 0, 0, 8, // source
                          0x50, 0x00, 0x36, 0, 0, 0, 32, 0, 0, 0, 8, 0, 0, 0, 0x13, 0,       // destination, Z16
                          0x50, 0x00, 0x37, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x00,           // host address
                          0x61, 0x52, 0x00, 0x08, 0x03};                                   // execute: clear, clamps
  const auto frame = gxoracle::to_console_form(cmds, sizeof cmds, &error);
  ASSERT_TRUE(frame) << error;
  const std::vector<uint8_t> expected = {
      0x61, 0x59, 0x02, 0xAC, 0xAB, 0x61, 0x43, 0x00, 0x00, 0x40, //
      0x61, 0x49, 0x00, 0x10, 0x08,                               // left 8, top 4
      0x61, 0x4A, 0x00, 0x1C, 0x1F,                               // 31 x 7
      0x61, 0x4D, 0x00, 0x00, 0x08,                               // 8 tiles of 32 bytes a row
      0x61, 0x4B, 0x06, 0x00, 0x00,                               // the first copy destination
      0x61, 0x43, 0x00, 0x00, 0x43,                               // the copy reads depth
      0x61, 0x52, 0x01, 0x08, 0x3B,                               // Z16's code 0xB, conversion on
      0x61, 0x43, 0x00, 0x00, 0x40};
  EXPECT_EQ(frame->fifo, expected);

  const uint8_t yuva[] = {0x50, 0x00, 0x36, 0, 0, 0, 32, 0, 0, 0, 8, 0, 0, 0, 0x26, 0};
  EXPECT_FALSE(gxoracle::to_console_form(yuva, sizeof yuva, &error));
  EXPECT_EQ(error, "offset 0: copy format 38 has no console form here");
  const uint8_t unplaced[] = {0x61, 0x52, 0x00, 0x08, 0x03};
  EXPECT_FALSE(gxoracle::to_console_form(unplaced, sizeof unplaced, &error));
  EXPECT_EQ(error, "offset 0: a texture copy without a destination");
}

} // namespace
