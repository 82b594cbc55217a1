// A whole game from a disc image: identified by its digest, recompiled, built
// by parallel compilers, linked, installed with its key, loaded and run on the
// scheduler with the OS replacements.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "fixtures.h"
#include "recomp/frame_gate.h"
#include "recomp/guest_boot.h"
#include "recomp/guest_memory.h"
#include "recomp/module_loader.h"
#include "recomp/time_base.h"
#include "setup/installed_module.h"
#include "setup/main_dol.h"
#include "setup/module_build.h"
#include "setup/module_key.h"
#include "support/gcm_writer.h"

namespace {

using namespace mbtest;

std::vector<std::string> gameLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.starts_with("game: ")) lines.push_back(l);
    return lines;
}

TEST(WholeBuild, DiscImageToRunningGame) {
    Sandbox box;
    const fs::path gameDir = TK_GAME_DIR;
    const std::string dolText = tktest::readFile(gameDir / "game.dol");
    const std::vector<uint8_t> dol(dolText.begin(), dolText.end());
    const std::string map = tktest::readFile(gameDir / "game.map");

    // The disc, and a digest table that knows it as the US release.
    tktest::GcmOptions gcm;
    gcm.dol = dol;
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
    ASSERT_EQ(image.release, 0);

    setup::testing::EmbeddedTextOverride texts;
    texts.symbolMap = map;
    texts.splits = sdkSplits(map);
    texts.hooks = "";
    setup::testing::overrideEmbeddedTexts(&texts);

    ASSERT_FALSE(setup::isModuleCurrent(image));
    setup::BuildProgress progress;
    testing::internal::CaptureStdout();
    bool built = setup::buildGameModule(image, progress, error);
    std::string buildOut = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(built) << error << "\n" << buildOut;
    EXPECT_NE(buildOut.find("compile jobs)"), std::string::npos) << buildOut;
    // A second start finds the module current and builds nothing.
    EXPECT_TRUE(setup::isModuleCurrent(image));

    const fs::path module = setup::modulePath(0);
    recomp::g_mem = recomp::allocGuestMemory();
    ASSERT_NE(recomp::g_mem, nullptr);
    recomp::resetTimeBase();
    ASSERT_TRUE(recomp::loadDol(dol, error)) << error;
    ASSERT_TRUE(setup::loadInstalledModule(module, error)) << error;

    testing::internal::CaptureStdout();
    recomp::frame::start(&recomp::bootGuest);
    int frames = 0;
    while (recomp::frame::runLockstepFrame() && ++frames < 600) {}
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(frames, 600) << out;
    std::vector<std::string> expected = {"game: constructor",      "game: main after constructors",
                                         "game: worker started",   "game: message from the worker",
                                         "game: alarm fired",      "game: done"};
    EXPECT_EQ(gameLines(out), expected) << out;
    EXPECT_NE(out.find("[boot] main returned 7"), std::string::npos) << out;

    setup::testing::overrideEmbeddedTexts(nullptr);
    setup::overrideRetailDolDigests(nullptr);
    setup::freeNodResult(image);
}

} // namespace
