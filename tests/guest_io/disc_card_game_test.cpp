// A cross-compiled game on a disc image, recompiled and built into a module by the program's
// build: it reads a disc file with an asynchronous read and a callback and keeps it as a memory-card
// save. Each run of the game is a process of its own (this program started with --run-game), as
// the player's starts are; the second run finds the save the first one wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "easel/dvd/dvd.h"
#include "fixtures.h"
#include "recomp/frame_gate.h"
#include "recomp/guest_boot.h"
#include "recomp/guest_memory.h"
#include "recomp/time_base.h"
#include "setup/disc_image.h"
#include "setup/embedded_texts.h"
#include "setup/main_dol.h"
#include "setup/installed_module.h"
#include "setup/module_build.h"
#include "setup/module_key.h"
#include "support/gcm_writer.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;

const std::vector<std::string> kSdk = {"OSInit",   "OSReport",   "OSInitMessageQueue", "OSSendMessage",
                                       "OSReceiveMessage", "DVDOpen", "DVDReadAsyncPrio", "DVDClose",
                                       "CARDInit", "CARDMount",  "CARDOpen", "CARDCreate",  "CARDWrite",
                                       "CARDRead", "CARDClose"};

std::vector<std::string> gameLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("game: ")) lines.push_back(l);
  return lines;
}

std::string selfPath() {
  std::array<char, 4096> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// One start of the game: module, main.dol, disc image and card folder as the program would have them.
int runGame(const char* module, const char* dolPath, const char* disc, const char* cardDir) {
  setenv("TK_CARD_DIR", cardDir, 1);
  const std::string dolText = tktest::readFile(dolPath);
  const std::vector<uint8_t> dol(dolText.begin(), dolText.end());
  std::string error;
  recomp::g_mem = recomp::allocGuestMemory();
  recomp::resetTimeBase();
  if (!recomp::g_mem || !recomp::loadDol(dol, error) || !setup::loadInstalledModule(module, error) ||
      !easel_dvd_open_image(disc)) {
    std::printf("start failed: %s\n", error.c_str());
    return 1;
  }
  recomp::frame::start(&recomp::bootGuest);
  int frames = 0;
  while (recomp::frame::runLockstepFrame() && ++frames < 600) {}
  std::fflush(stdout);
  // Guest and timer threads may still exist: leave without static destructors.
  _exit(frames < 600 ? 0 : 3);
}

TEST(DiscAndCardGame, ReadsTheDiscAndKeepsASaveAcrossRuns) {
  mbtest::Sandbox box;

  const stdfs::path gameDir = TK_DISC_CARD_GAME_DIR;
  const std::string dolText = tktest::readFile(gameDir / "game.dol");
  const std::vector<uint8_t> dol(dolText.begin(), dolText.end());
  const std::string map = tktest::readFile(gameDir / "game.map");

  tktest::GcmOptions gcm;
  gcm.dol = dol;
  const std::string text = "hello from the disc";
  gcm.files.emplace_back("/save/greeting.txt", std::vector<uint8_t>(text.begin(), text.end()));
  const std::string discPath = (box.root() / "game.iso").string();
  std::string error;
  ASSERT_TRUE(tktest::writeGcm(discPath, gcm, &error)) << error;
  setup::RetailDolDigests digests{};
  std::array<uint8_t, 20> sha{};
  setup::sha1Digest(sha.data(), dol.data(), dol.size());
  digests[0] = sha;
  setup::overrideRetailDolDigests(&digests);
  setup::DiscImage image;
  ASSERT_TRUE(setup::identifyDiscImage(image, discPath, error)) << error;

  setup::testing::EmbeddedTextOverride texts;
  texts.symbolMap = map;
  texts.splits = mbtest::sdkSplits(map, kSdk);
  texts.hooks = "";
  setup::testing::overrideEmbeddedTexts(&texts);
  setup::BuildProgress progress;
  ::testing::internal::CaptureStdout();
  const bool built = setup::buildGameModule(image, progress, error);
  const std::string buildOut = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(built) << error << "\n" << buildOut;
  const stdfs::path module = setup::modulePath(0);

  const stdfs::path cards = box.root() / "cards";
  stdfs::create_directories(cards);
  auto run = [&] {
    return tktest::runProgram({selfPath(), "--run-game", module.string(), (gameDir / "game.dol").string(), discPath,
                               cards.string()});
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

  setup::testing::overrideEmbeddedTexts(nullptr);
  setup::overrideRetailDolDigests(nullptr);
  setup::freeNodResult(image);
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--run-game") return runGame(argv[2], argv[3], argv[4], argv[5]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
