// The main button over a disc image of a cross-compiled game: the job identifies it,
// builds and installs its module with the real toolchain, and the next press has nothing to do.
#include <gtest/gtest.h>

#include "setup/module_key.h"
#include "setup/setup_start.h"
#include "setup_fixtures.h"
#include "support/captured_output.h"
#include "support/temp_dir.h"

namespace {

using namespace sjtest;

TEST_F(SetupTest, JobBuildsTheGameModuleOnceFromTheDisc) {
    const fs::path gameDir = TK_GAME_DIR;
    const std::string dolText = tktest::readFile(gameDir / "game.dol");
    const std::string map = tktest::readFile(gameDir / "game.map");
    texts.symbolMap = map;
    texts.splits = mbtest::sdkSplits(map);
    setup::testing::overrideEmbeddedTexts(&texts);

    tktest::OverlayDiscSpec spec;
    spec.dol.assign(dolText.begin(), dolText.end());
    setup::WindowState state;
    state.slots[0] = slot(writeDisc(0, spec), 0);

    tktest::captureStdout();
    setup::startSetupJob(state);
    ASSERT_TRUE(state.job && state.job->thread.joinable());
    state.job->thread.join();
    const std::string out = tktest::capturedStdout();
    {
        std::lock_guard lock(state.job->mutex);
        EXPECT_TRUE(state.job->done);
        ASSERT_TRUE(state.job->ok) << state.job->error << "\n" << out;
        EXPECT_EQ(state.job->step, "Done");
    }
    expectStatuses(statuses(), {{"Reading the USA disc", 0.0f},
                                {"USA: Translating the game code", 0.0f},
                                {"USA: Compiling the game", 0.02f},
                                {"USA: Linking the game module", 0.96f},
                                {"USA: Done", 1.0f},
                                {"Done", 1.0f}});
    EXPECT_NE(out.find("[setup] game module built in "), std::string::npos) << out;

    setup::DiscImage image;
    std::string error;
    ASSERT_TRUE(setup::identifyDiscImage(image, state.slots[0].path, error)) << error;
    EXPECT_TRUE(setup::isModuleCurrent(image));
    EXPECT_TRUE(setup::checkInstalledModule(setup::modulePath(0), error)) << error;
    setup::freeNodResult(image);

    // The next press: nothing to build, the job ends at once without a thread.
    setup::startSetupJob(state);
    EXPECT_TRUE(state.plan.empty());
    EXPECT_TRUE(state.job->done && state.job->ok);
    EXPECT_FALSE(state.job->thread.joinable());
}

} // namespace
