// The restored content's menu pages on a headless Dear ImGui context: a change is saved with the
// page call, the sliders follow their option, and the viewers block offers both windows.
#include "menu_imgui.h"

#include "patches/patch_guest.h"
#include "port/data_dirs.h"
#include "port/settings/settings.h"
#include "recomp/menu_services.h"
#include "recomp/unused2/gallery.h"
#include "recomp/unused2/text_archive.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class RestoredPages : public menutest::ImGuiTest {
protected:
    // The folder variables and the program folder are set before resetDataLayout(), so that
    // configDir() is worked out from the test's own folders and a page's save doesn't land in the
    // user's real settings. Settings, gallery and text archive live outside the fixture, so they
    // are put back to defaults here for each test.
    void SetUp() override {
        ImGuiTest::SetUp();
        patchtest::reset(patchtest::guest());
        fs::create_directories(tmp.path() / "home");
        setenv("HOME", (tmp.path() / "home").c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TK_PORTABLE"}) unsetenv(v);
        port::testing::setProgramFolder(tmp.path() / "game");
        port::testing::resetDataLayout();
        fs::create_directories(port::configDir());
        port::settings() = port::Settings{};
        recomp::testing::resetGallery();
        recomp::unused2::testing::resetTextArchive();
    }
    // The program folder is cleared before the layout is reset, the same order as in SetUp, so
    // that later tests don't inherit a path inside this test's folder.
    void TearDown() override {
        port::settings() = port::Settings{};
        port::testing::setProgramFolder({});
        port::testing::resetDataLayout();
        ImGuiTest::TearDown();
    }
    // Reads the file from disk, not the settings in memory, so it shows whether the page call
    // really saved. A missing file gives an empty string, which makes the find() checks fail
    // plainly.
    std::string savedSettings() const {
        std::ifstream in(port::configDir() / "settings.ini");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    tktest::TempDir tmp{"tk-restored-pages"};
};

TEST_F(RestoredPages, AChangeIsSavedAtOnceAndTheSlidersFollowTheirOption) {
    const auto page = [] { recomp::unused2::drawTamroStatesPage(); };
    // The list describes one drawn frame. It has to be taken again after a click before the new
    // disabled states can be seen.
    auto list = items(page);
    EXPECT_TRUE(disabled(list, "Poison damage"));
    EXPECT_TRUE(disabled(list, "Burn damage"));
    clickItem("Poison mushrooms poison Tamro", page);
    EXPECT_TRUE(port::settings().unused2.poison_state);
    EXPECT_NE(savedSettings().find("poison_state"), std::string::npos) << savedSettings();
    list = items(page);
    EXPECT_FALSE(disabled(list, "Poison damage"));
    // This slider stays disabled because turning on poison must not enable the sliders of other
    // options.
    EXPECT_TRUE(disabled(list, "Time to overheat"));

    const auto group1 = [] { recomp::unused2::drawUnusedOptionsPage(1); };
    clickItem("Extra Zipwraiths 16-20 (not original)", group1);
    EXPECT_TRUE(port::settings().unused2.extra_zipwraiths);
    EXPECT_NE(savedSettings().find("extra_zipwraiths"), std::string::npos);
}

TEST_F(RestoredPages, TheViewersBlockTogglesTheGalleryAndTheTextArchive) {
    const auto header = [] { recomp::unused2::drawViewersHeader(); };
    const std::string text = frameText(header);
    EXPECT_NE(text.find("Unused content viewers"), std::string::npos) << text;
    // Dear ImGui takes a widget's identity from the part after ###, so the visible label can
    // change to "Close gallery" while it remains the same button.
    clickItem("Gallery (unused textures)###gallery", header);
    EXPECT_TRUE(recomp::galleryOpen());
    clickItem("Text archive (unused lines)###textarchive", header);
    EXPECT_TRUE(recomp::unused2::textArchiveOpen());
    clickItem("Close gallery###gallery", header);
    EXPECT_FALSE(recomp::galleryOpen());
}

} // namespace
