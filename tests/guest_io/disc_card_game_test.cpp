// A cross-compiled game on a disc image, recompiled and built into a module by the program's build
// (a build step): it reads a disc file with an asynchronous read and a callback and keeps it as a
// memory-card save. Each run of the game is a process of its own (this program started with
// --run-game), as the player's starts are; the second run finds the save the first one wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "easel/dvd/dvd.h"
#include "fixtures.h"
#include "port/stream_writer.h"
#include "support/own_folders.h"
#include "support/run_program.h"

namespace {

namespace stdfs = std::filesystem;
using mbtest::gameLines;

// One start of the game: module, main.dol, disc image and card folder as the program would have them.
int oneStart(const char* module, const char* dolPath, const char* disc, const char* cardDir) {
  setenv("TK_CARD_DIR", cardDir, 1);
  std::string error;
  if (!mbtest::loadGame(dolPath, module, error) || !easel_dvd_open_image(disc)) {
    std::printf("start failed: %s\n", error.c_str());
    return 1;
  }
  const int frames = mbtest::runGame();
  port::finishStreamLines(); // what the runtime logged, which its writer thread writes
  std::fflush(stdout);
  // Guest and timer threads may still exist: leave without static destructors.
  _exit(frames < 600 ? 0 : 3);
}

TEST(DiscAndCardGame, ReadsTheDiscAndKeepsASaveAcrossRuns) {
  mbtest::Sandbox box;
  mbtest::DiscGame game(TK_DISC_CARD_GAME_DIR);
  const std::string text = "hello from the disc";
  game.disc.files.emplace_back("/save/greeting.txt", std::vector<uint8_t>(text.begin(), text.end()));
  const stdfs::path discPath = box.root() / "game.iso";
  std::string error;
  ASSERT_TRUE(tktest::writeGcm(discPath.string(), game.disc, &error)) << error;

  const stdfs::path cards = box.root() / "cards";
  stdfs::create_directories(cards);
  auto run = [&] {
    return tktest::runProgram({mbtest::selfPath(), "--run-game", TK_DISC_CARD_GAME_MODULE, game.dolPath.string(),
                               discPath.string(), cards.string()});
  };
  tktest::ProgramResult first = run();
  ASSERT_EQ(first.exitCode, 0) << first.output;
  EXPECT_EQ(gameLines(first.output), (std::vector<std::string>{"game: disc says hello from the disc",
                                                               "game: saved", "game: done"}))
      << first.output;
  EXPECT_NE(first.output.find("[boot] main returned 7"), std::string::npos) << first.output;
  const stdfs::path saveFile = cards / "USA" / "Card A" / "52-GTKE-tk save.gci";
  ASSERT_TRUE(stdfs::exists(saveFile));
  EXPECT_EQ(stdfs::file_size(saveFile), 64u + 8192);

  tktest::ProgramResult second = run();
  ASSERT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(gameLines(second.output), (std::vector<std::string>{"game: disc says hello from the disc",
                                                                "game: loaded hello from the disc", "game: done"}))
      << second.output;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--run-game") return oneStart(argv[2], argv[3], argv[4], argv[5]);
  return tktest::runTests(argc, argv);
}
