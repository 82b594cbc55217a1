// Shared pieces of the setup job tests: a data and settings folder of the test's own,
// disc images the overlays can be built from, identified by digests of their own, and
// a record of every status the job shows.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "overlay_discs.h"
#include "setup/embedded_texts.h"
#include "setup/setup_slots.h"

namespace sjtest {

namespace fs = std::filesystem;

// Lab message tables in three languages, as the overlays expect them.
const std::map<std::string, std::string>& labTables();

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the release's disc (main.dol = mbtest::smallDol(release)) and makes it known as that release.
    std::string writeDisc(int release, tktest::OverlayDiscSpec spec = {});
    // An identified slot of the release holding the image, checked and undamaged.
    static setup::Slot slot(const std::string& path, int release);
    // Installs a module for the image that the key rule takes as current, without building.
    void installCurrentModule(const std::string& path);
    // Stand-in clang++ and ld.lld (see mbtest::fakeToolchain) found through TK_LLVM_DIR.
    void fakeTools(const std::string& clangExtra = "");
    // Step texts and fractions seen so far, without the per-file compile counts.
    std::vector<std::pair<std::string, float>> statuses();

    mbtest::Sandbox box;
    setup::testing::EmbeddedTextOverride texts;
    std::array<std::optional<std::array<uint8_t, 20>>, 3> digests{};

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, float>> seen_;
    std::string oldConfig_;
    bool hadConfig_ = false;
};

// Expects the statuses to be these, fractions within a rounding error.
void expectStatuses(const std::vector<std::pair<std::string, float>>& actual,
                    const std::vector<std::pair<std::string, float>>& expected);

} // namespace sjtest
