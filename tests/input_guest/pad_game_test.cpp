// A cross-compiled game that calls PADRead, recompiled and built into a module by the program's
// build (a build step), run in a process of its own: a virtual SDL gamepad's button and stick reach the game's
// records, the --input script drives the same game, and in two-player mode the second port loses
// its D-pad, X and Y.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <SDL3/SDL.h>

#include "fixtures.h"
#include "easel/input/pad.h"
#include "input/pad_pump.h"
#include "port/controls/controls.h"
#include "port/launch_options.h"
#include "port/stream_writer.h"
#include "recomp/ctx.h"
#include "recomp/patches/coop.h"
#include "support/own_folders.h"
#include "support/run_program.h"

namespace {

namespace stdfs = std::filesystem;

// One start of the game. "pad": a virtual gamepad holds A with the control stick full right and the
// C-stick full up. "script": no gamepad; the command line's --input script and two-player mode.
int oneStart(const char* module, const char* dolPath, uint32_t padsAddr, const std::string& mode,
             const char* script) {
  if (!SDL_Init(SDL_INIT_GAMEPAD)) {
    std::printf("SDL_Init failed: %s\n", SDL_GetError());
    return 1;
  }
  if (mode == "pad") {
    // In a running game the pad layer is up (the game's PADInit at boot) before the player presses
    // anything; a press routed before it exists reaches no port. The game's own PADInit then finds
    // the layer initialised.
    PADInit();
    SDL_Joystick* joy = tktest::attachVirtualGamepad("Game Test Pad");
    if (joy == nullptr) {
      std::printf("virtual gamepad: %s\n", SDL_GetError());
      return 1;
    }
    tktest::pumpPadEvents();
    {
      // The port takes the gamepad and its bindings before the presses arrive, as in a running game.
      std::lock_guard lock(port::controlsMutex());
      port::updateControls();
    }
    SDL_SetJoystickVirtualButton(joy, SDL_GAMEPAD_BUTTON_SOUTH, true);
    SDL_SetJoystickVirtualAxis(joy, SDL_GAMEPAD_AXIS_LEFTX, 32767);
    SDL_SetJoystickVirtualAxis(joy, SDL_GAMEPAD_AXIS_RIGHTY, -32768);
    tktest::pumpPadEvents();
  } else {
    char prog[] = "tamros-korvath", opt[] = "--input";
    std::string text = script;
    char* argv[] = {prog, opt, text.data(), nullptr};
    if (port::parseCommandLine(3, argv) != port::CommandLineAction::Start) return 1;
    recomp::coopState().modeOn = recomp::coopState().improvementsOn = true;
  }
  std::string error;
  if (!mbtest::loadGame(dolPath, module, error)) {
    std::printf("start failed: %s\n", error.c_str());
    return 1;
  }
  const int frames = mbtest::runGame();
  std::printf("pads:");
  for (uint32_t i = 0; i < 48; ++i) std::printf(" %02X", recomp::rd8(padsAddr + i));
  std::printf("\n");
  port::finishStreamLines(); // what the runtime logged, which its writer thread writes
  std::fflush(stdout);
  // Guest and timer threads may still exist: leave without static destructors.
  _exit(frames < 600 ? 0 : 3);
}

// The address of a data symbol in the game's symbol map; 0 when it is not there.
uint32_t symbolAddress(const std::string& map, const std::string& name) {
  std::istringstream in(map);
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with(name + " = ")) continue;
    const size_t at = l.find(":0x");
    if (at != std::string::npos) return static_cast<uint32_t>(std::strtoul(l.c_str() + at + 3, nullptr, 16));
  }
  return 0;
}

std::string padsLine(const std::string& out) {
  const size_t at = out.find("pads: ");
  return at == std::string::npos ? std::string() : out.substr(at + 6, out.find('\n', at) - at - 6);
}

TEST(PadGame, GamepadAndScriptReachTheGamesRecords) {
  mbtest::Sandbox box;
  mbtest::DiscGame game(TK_PAD_GAME_DIR);
  const uint32_t pads = symbolAddress(game.map, "pads");
  ASSERT_NE(pads, 0u) << game.map;
  auto run = [&](const std::string& mode, const std::string& script) {
    return tktest::runProgram({mbtest::selfPath(), "--run-game", TK_PAD_GAME_MODULE, game.dolPath.string(),
                               std::to_string(pads), mode, script});
  };

  // The gamepad drives port 1, which can rumble; the others have no controller. The stick profile's
  // dead zone leaves a full deflection full.
  tktest::ProgramResult r = run("pad", "");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[boot] main returned 7"), std::string::npos) << r.output;
  EXPECT_EQ(mbtest::gameLines(r.output),
            (std::vector<std::string>{"game: mask 80000000",
                                      "game: port 1 buttons 0100 stick 7F 00 C 00 7F L 00 R 00 err 00 spare AB",
                                      "game: port 2 buttons 0000 stick 00 00 C 00 00 L 00 R 00 err FF spare AB",
                                      "game: port 3 buttons 0000 stick 00 00 C 00 00 L 00 R 00 err FF spare AB",
                                      "game: port 4 buttons 0000 stick 00 00 C 00 00 L 00 R 00 err FF spare AB"}))
      << r.output;
  // Guest memory holds the records big-endian, 12 bytes each, byte 11 untouched.
  EXPECT_EQ(padsLine(r.output).substr(0, 35), "01 00 7F 00 00 7F 00 00 00 00 00 AB") << r.output;

  // The script holds B and the stick left on port 1, and A, X and D-pad up on port 2, which
  // two-player mode reduces to A; port 2 reads as connected although no device drives it.
  r = run("script", "0:B+STICKLEFT*1000000,p2:0:A+X+UP*1000000");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(mbtest::gameLines(r.output),
            (std::vector<std::string>{"game: mask 00000000",
                                      "game: port 1 buttons 0200 stick 9C 00 C 00 00 L 00 R 00 err 00 spare AB",
                                      "game: port 2 buttons 0100 stick 00 00 C 00 00 L 00 R 00 err 00 spare AB",
                                      "game: port 3 buttons 0000 stick 00 00 C 00 00 L 00 R 00 err FF spare AB",
                                      "game: port 4 buttons 0000 stick 00 00 C 00 00 L 00 R 00 err FF spare AB"}))
      << r.output;
  EXPECT_EQ(padsLine(r.output).substr(0, 71),
            "02 00 9C 00 00 00 00 00 00 00 00 AB 01 00 00 00 00 00 00 00 00 00 00 AB")
      << r.output;
}

} // namespace

int main(int argc, char** argv) {
  // A child never falls through to the tests: that would start the test, and its children, again.
  if (argc >= 2 && std::string(argv[1]) == "--run-game") {
    if (argc != 7) return 2;
    return oneStart(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)), argv[5], argv[6]);
  }
  return tktest::runTests(argc, argv);
}
