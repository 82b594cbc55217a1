// A whole game from a disc image: identified by its digest, recompiled, built
// by parallel compilers, linked, installed with its key, loaded and run on the
// scheduler with the OS replacements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "setup/module_key.h"
#include "support/captured_output.h"

namespace {

using namespace mbtest;

TEST(WholeBuild, DiscImageToRunningGame) {
    Sandbox box;
    // The disc, and a digest table that knows it as the US release.
    DiscGame game(TK_GAME_DIR);
    std::string error;
    ASSERT_TRUE(game.prepare(box.root() / "game.iso", {}, error)) << error;
    ASSERT_EQ(game.image.release, 0);

    ASSERT_FALSE(setup::isModuleCurrent(game.image));
    std::string buildOut;
    ASSERT_TRUE(game.build(error, buildOut)) << error << "\n" << buildOut;
    EXPECT_NE(buildOut.find("compile jobs)"), std::string::npos) << buildOut;
    // A second start finds the module current and builds nothing.
    EXPECT_TRUE(setup::isModuleCurrent(game.image));

    ASSERT_TRUE(loadGame(game.dolPath, game.module(), error)) << error;

    tktest::captureStdout();
    const int frames = runGame();
    std::string out = tktest::capturedStdout();
    EXPECT_LT(frames, 600) << out;
    std::vector<std::string> expected = {"game: constructor",      "game: main after constructors",
                                         "game: worker started",   "game: message from the worker",
                                         "game: alarm fired",      "game: done"};
    EXPECT_EQ(gameLines(out), expected) << out;
    EXPECT_NE(out.find("[boot] main returned 7"), std::string::npos) << out;
}

} // namespace
