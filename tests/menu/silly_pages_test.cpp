// The hero appearance and playful world sections of the menu on a headless Dear ImGui context: the
// "Original sizes" button only when a size differs, presets that leave the device alone, colour rows
// greyed out while their switch is off, and a dragged slider that saves once, on release.
#include "menu_imgui.h"

#include "port/data_dirs.h"
#include "port/settings/settings.h"
#include "recomp/patches/silly_world.h"
#include "recomp/patches/tamro_looks.h"
#include "recomp/patches/tamro_options_page.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using menutest::ImGuiTest;

// Each test starts from default settings inside its own temporary folder, so a settings file found
// later was written by the test itself and not left behind by an earlier run.
class SillyPages : public ImGuiTest {
protected:
    void SetUp() override {
        ImGuiTest::SetUp();
        fs::create_directories(tmp.path() / "home");
        setenv("HOME", (tmp.path() / "home").c_str(), 1);
        // Under the XDG rules these paths take precedence over HOME, so an inherited value would
        // lead the test out of the temporary folder.
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TK_PORTABLE", "TK_HEAD_SCALE",
                              "TK_OUTFIT"})
            unsetenv(v);
        port::testing::setProgramFolder(tmp.path() / "game");
        // The order matters: the environment and program folder are in place before the layout is
        // reset, and configDir() is first asked for afterwards.
        port::testing::resetDataLayout();
        fs::create_directories(port::configDir());
        port::settings() = port::Settings{};
        recomp::testing::resetTamroLooks();
    }
    void TearDown() override {
        // Settings and folder layout are global and outlive the fixture, so they are put back
        // here. The temporary folder still exists at this point, because members are destroyed
        // after TearDown().
        port::settings() = port::Settings{};
        port::testing::setProgramFolder({});
        port::testing::resetDataLayout();
        ImGuiTest::TearDown();
    }
    tktest::TempDir tmp{"tk-silly-pages"};
};

TEST_F(SillyPages, OriginalSizesOnlyWhenASizeDiffers) {
    EXPECT_FALSE(drawn(items(recomp::drawTamroOptions), "Original sizes"));
    recomp::setBodyScale(0.5f);
    EXPECT_TRUE(drawn(items(recomp::drawTamroOptions), "Original sizes"));
    clickItem("Original sizes", recomp::drawTamroOptions);
    EXPECT_EQ(recomp::tamroLooks().bodyScale, 1.0f);
    EXPECT_FALSE(drawn(items(recomp::drawTamroOptions), "Original sizes"));
    EXPECT_TRUE(fs::exists(port::settingsPath())) << "the press was saved";
}

// Classic switches the cap off but keeps its custom colour, and the draftmaw stays on. Dorvo,
// pressed next, does write colours, the draftmaw's included.
TEST_F(SillyPages, ClassicLeavesTheDraftmawAndTheColours) {
    recomp::setPartOn(recomp::kOutfitCap, true);
    recomp::setPartColour(recomp::kOutfitCap, 0x123456);
    recomp::setPartOn(recomp::kOutfitDraftmaw, true);
    clickItem("Classic", recomp::drawTamroOptions);
    const recomp::TamroLooks l = recomp::tamroLooks();
    EXPECT_FALSE(l.partOn[recomp::kOutfitCap]);
    EXPECT_EQ(l.colour[recomp::kOutfitCap], 0x123456u);
    EXPECT_TRUE(l.partOn[recomp::kOutfitDraftmaw]);
    clickItem("Dorvo", recomp::drawTamroOptions);
    EXPECT_EQ(recomp::tamroLooks().colour[recomp::kOutfitOveralls], 0x2848C8u);
    EXPECT_EQ(recomp::tamroLooks().colour[recomp::kOutfitDraftmaw], 0xD82020u);
}

TEST_F(SillyPages, AColourRowIsGreyedOutWhileItsSwitchIsOff) {
    auto list = items(recomp::drawTamroOptions);
    EXPECT_TRUE(disabled(list, "##preset"));
    EXPECT_TRUE(disabled(list, "Wobble strength"));
    recomp::setPartOn(recomp::kOutfitCap, true);
    recomp::setWobble(true);
    // The list is a snapshot of drawn items, so the page has to be drawn again before the changed
    // switches show in it.
    list = items(recomp::drawTamroOptions);
    EXPECT_FALSE(disabled(list, "##preset"));
    EXPECT_FALSE(disabled(list, "Wobble strength"));
}

// Drags a slider by its middle across a few frames; whether settings.ini was written after each.
std::vector<bool> dragSaves(ImGuiTest& t, const std::vector<port::detail::DrawnItem>& list, const char* label,
                            const std::function<void()>& body, const std::function<void(const std::function<void()>&)>& frame) {
    // Holds one entry per drawn frame. If no item has the label it stays empty, and the caller's
    // comparison with eight values fails.
    std::vector<bool> saved;
    for (const auto& i : list) {
        if (i.label != label) continue;
        const float y = (i.y0 + i.y1) / 2;
        ImGuiIO& io = ImGui::GetIO();
        // The file is removed before each frame, so an entry tells only whether that frame wrote
        // it, not an earlier one.
        auto step = [&] {
            std::error_code ec;
            fs::remove(port::settingsPath(), ec);
            frame(body);
            saved.push_back(fs::exists(port::settingsPath()));
        };
        // The pointer arrives one frame before the press, so the slider is already hovered when
        // the button goes down.
        io.AddMousePosEvent((i.x0 + i.x1) / 2, y);
        step();
        io.AddMouseButtonEvent(0, true);
        step();
        // Four moves, 20 to 80 pixels right of the middle, give the slider several value changes
        // while the button is held.
        for (int k = 1; k <= 4; k++) {
            io.AddMousePosEvent((i.x0 + i.x1) / 2 + 20.0f * k, y);
            step();
        }
        io.AddMouseButtonEvent(0, false);
        step();
        // Dear ImGui reads -FLT_MAX as no mouse position, so the next drag starts without a
        // hovered item.
        io.AddMousePosEvent(-FLT_MAX, -FLT_MAX);
        step();
    }
    (void)t;
    return saved;
}

TEST_F(SillyPages, ADraggedSliderSavesOnceWhenReleased) {
    const float before = recomp::tamroLooks().headScale;
    auto frameFn = [this](const std::function<void()>& b) { frame(b); };
    const std::vector<bool> saves = dragSaves(*this, items(recomp::drawTamroOptions), "Head size", recomp::drawTamroOptions, frameFn);
    // The entries are hover, press, four moves, release and pointer gone; only the release, at
    // index 6, may write the file.
    EXPECT_EQ(saves, (std::vector<bool>{false, false, false, false, false, false, true, false}));
    // Shows that the drag really moved the value, so the single save was not that of an idle
    // click.
    EXPECT_NE(recomp::tamroLooks().headScale, before);

    const std::vector<bool> world =
        dragSaves(*this, items(recomp::drawSillyWorldOptions), "Ghost size", recomp::drawSillyWorldOptions, frameFn);
    EXPECT_EQ(world, (std::vector<bool>{false, false, false, false, false, false, true, false}));
    EXPECT_NE(port::settings().silly_world.ghost_size.load(), 1.0f);
}

} // namespace
