// The game's own report of a malformed GX command says where processing went on, in the words the
// processor uses; what cannot be read of a display list the host did not record is no malformed command.
#include "gx_game_util.h"

#include "easel/gx/easel_gx.h"
#include "support/captured_output.h"

namespace {

using namespace gxgame;
using namespace easel::gx;

constexpr u32 kList = 0x80310000;

std::string reportOf(const std::function<void()>& gameWork) {
  tktest::captureStdout();
  fifo::begin_frame();
  gameWork();
  call("GXFlush");
  fifo::drain();
  fifo::end_frame();
  return tktest::capturedStdout();
}

TEST(GxMalformedReport, NamesTheDisplayListOrTheBlockWhoseRestWasDropped) {
  freshReplacements();
  recomp::installFifoErrorReport();

  // A guest list of NOPs whose last byte is no opcode: the list's data, not a corrupted stream. The
  // processor drops the rest of the list with a warning; the game has no malformed command to report.
  for (u32 i = 0; i < 32; i++) wr8(kList + i, i == 31 ? 0xFF : 0x00);
  std::string out;
  {
    gxtest::LogCapture log;
    out = reportOf([] { call("GXCallDisplayList", {kList, 32}); });
    EXPECT_EQ(log.count("unknown opcode 0xFF in a display list the host did not record: the rest of the list"), 1u);
  }
  EXPECT_EQ(out.find("malformed GX command"), std::string::npos) << out;
  EXPECT_EQ(stream_error_count(), 0u);

  // The same byte as the last the game puts into the pipe: the rest of the block goes.
  out = reportOf([] { pipe(0xFF, 1); });
  EXPECT_NE(out.find("rest of the block dropped"), std::string::npos) << out;
  set_malformed_command_callback(nullptr);
}

} // namespace
