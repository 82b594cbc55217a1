// A cross-compiled game, recompiled and built into a module by the program's build (a build step), whose GX calls
// and write-gather pipe stores reach the GX replacements: the stream it leaves is the one the same
// calls on the host GX API write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "fixtures.h"
#include "gx_api/api_test_util.h"
#include "port/stream_writer.h"
#include "support/own_folders.h"
#include "support/run_program.h"

namespace {

std::string hex(const uint8_t* b, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(two, sizeof two, "%02X", b[i]);
    out += two;
  }
  return out;
}

// One start of the game; prints the GX stream it wrote.
int oneStart(const char* module, const char* dolPath) {
  setenv("EASEL_FIFO_INLINE", "1", 1);
  easel::gx::fifo::init();
  std::string error;
  if (!mbtest::loadGame(dolPath, module, error)) {
    std::printf("start failed: %s\n", error.c_str());
    return 1;
  }
  const int frames = mbtest::runGame();
  std::printf("stream: %s\n", hex(easel::gx::fifo::buffer(), easel::gx::fifo::buffer_size()).c_str());
  port::finishStreamLines(); // what the runtime logged, which its writer thread writes
  std::fflush(stdout);
  _exit(frames < 600 ? 0 : 3);
}

// The same calls made directly on the host GX API.
std::string expectedStream() {
  gxapi::zero_api_state();
  gxtest::reset_gx();
  gxapi::fresh_fifo();
  static uint8_t fifo[0x10000];
  GXInit(fifo, sizeof fifo);
  GXClearVtxDesc();
  GXSetVtxDesc(9, 1);
  GXSetVtxDesc(11, 1);
  GXSetVtxDesc(13, 1);
  GXSetVtxAttrFmt(0, 9, 0, 3, 0);
  GXSetVtxAttrFmt(0, 11, 1, 5, 0);
  GXSetVtxAttrFmt(0, 13, 0, 0, 0);
  GXBegin(0x80, 0, 4);
  for (int i = 0; i < 4; i++) {
    GXPosition2s16(static_cast<int16_t>(10 * i), static_cast<int16_t>(-20 * i));
    GXColor1u32(0x11223300u + i);
    GXTexCoord1u8(static_cast<uint8_t>(i));
  }
  GXEnd();
  GXSetTevOp(0, 4);
  GXClearVtxDesc();
  GXSetVtxDesc(9, 1);
  GXSetVtxAttrFmt(1, 9, 1, 4, 0);
  GXBegin(0x90, 1, 3);
  for (int i = 0; i < 3; i++) GXPosition3f32(1.5f * i, -2.0f, 0.25f);
  GXEnd();
  GXFlush();
  return hex(easel::gx::fifo::buffer(), easel::gx::fifo::buffer_size());
}

TEST(GxGame, CrossCompiledGuestDrawsReachTheReplacements) {
  mbtest::Sandbox box;
  mbtest::DiscGame game(TK_GX_GAME_DIR);
  tktest::ProgramResult run =
      tktest::runProgram({mbtest::selfPath(), "--run-game", TK_GX_GAME_MODULE, game.dolPath.string()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[boot] main returned 7"), std::string::npos) << run.output;
  const size_t at = run.output.find("stream: ");
  ASSERT_NE(at, std::string::npos) << run.output;
  const std::string got = run.output.substr(at + 8, run.output.find('\n', at) - at - 8);
  EXPECT_EQ(got, expectedStream());
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--run-game") return oneStart(argv[2], argv[3]);
  return tktest::runTests(argc, argv);
}
