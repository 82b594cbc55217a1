// Menu size and UI scale: the size table, a rescale about the window's centre or the point pressed, and
// the per-window scale entries of the ImGui ini file.
#include "port/menu_scale.h"
#include "port/settings/settings.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

namespace {

using port::detail::MenuSizeInput;

TEST(MenuSize, Table) {
    struct Case {
        const char* name;
        MenuSizeInput in;
        int size, autoSize, fits;
    };
    // width, height, native width, display scale, mode, Steam Deck, menu_scale setting
    const Case cases[] = {
        {"1080p", {1920, 1080, 1920, 1.0f, 0, false, 0}, 100, 100, 300},
        {"2160p", {3840, 2160, 3840, 1.0f, 0, false, 0}, 200, 200, 300},
        {"DeckSized", {1280, 800, 1280, 1.0f, 0, true, 0}, 150, 150, 200},
        {"SetAboveFit", {800, 600, 800, 1.0f, 0, false, 300}, 125, 100, 125},
        {"SmallWindow", {500, 300, 500, 1.0f, 0, false, 0}, 75, 75, 75},
        {"SetupWindow1080p", {1920, 1080, 1920, 1.0f, 1, false, 0}, 175, 175, 300},
        {"Set90", {1920, 1080, 1920, 1.0f, 0, false, 90}, 100, 100, 300},
        {"Set225", {1920, 1080, 1920, 1.0f, 0, false, 225}, 200, 100, 300},
        {"NegativeIsAuto", {1920, 1080, 1920, 1.0f, 0, false, -5}, 100, 100, 300},
        // Display scale 2 with a window of 2x density: the display term is 1.
        {"HighDensity", {1280, 720, 2560, 2.0f, 0, false, 0}, 100, 100, 200},
        // Display scale 2 on a plain window: 200 %, capped by what fits.
        {"DisplayScale2", {1280, 720, 1280, 2.0f, 0, false, 0}, 200, 200, 200},
        {"ZeroSizeWindow", {0, 0, 0, 0.0f, 0, false, 0}, 75, 75, 75},
    };
    for (const Case& c : cases) {
        const port::detail::MenuSize r = port::detail::computeMenuSize(c.in);
        EXPECT_EQ(r.size, c.size) << c.name;
        EXPECT_EQ(r.autoSize, c.autoSize) << c.name;
        EXPECT_EQ(r.fits, c.fits) << c.name;
    }
}

TEST(MenuSize, StepsSnapDownAndToTheNearest) {
    EXPECT_EQ(port::detail::snapDownPercent(3.27f), 300);
    EXPECT_EQ(port::detail::snapDownPercent(1.43f), 125);
    EXPECT_EQ(port::detail::snapDownPercent(0.5f), 75);
    EXPECT_EQ(port::detail::snapDownPercent(1.75f), 175);
    EXPECT_EQ(port::detail::snapDownPercent(1.996f), 200) << "rounded to the percent first";
    EXPECT_EQ(port::detail::nearestStep(225), 200) << "a tie goes to the smaller step";
    EXPECT_EQ(port::detail::nearestStep(88), 100);
    EXPECT_EQ(port::detail::nearestStep(87), 75);
    EXPECT_EQ(port::detail::nearestStep(1000), 300);
}

TEST(MenuSize, RescaleKeepsTheCentreAndStaysOnTheDisplay) {
    // 100 % to 200 %: the settings window at (100, 100), 680 x 400, doubles about its centre (440, 300).
    port::detail::Rect r = port::detail::rescaleRect({100, 100, 680, 400}, 2.0f, 440, 300, 1920, 1080);
    EXPECT_FLOAT_EQ(r.w, 1360);
    EXPECT_FLOAT_EQ(r.h, 800);
    EXPECT_FLOAT_EQ(r.x, 0) << "-240 is clamped to the display";
    EXPECT_FLOAT_EQ(r.y, 0) << "-100 is clamped to the display";
    // Away from the edges the centre stays where it was.
    r = port::detail::rescaleRect({600, 300, 400, 200}, 1.5f, 800, 400, 1920, 1080);
    EXPECT_FLOAT_EQ(r.x + r.w / 2, 800);
    EXPECT_FLOAT_EQ(r.y + r.h / 2, 400);
    // Larger than the display: the display's size at its origin.
    r = port::detail::rescaleRect({10, 10, 1500, 900}, 3.0f, 760, 460, 1920, 1080);
    EXPECT_FLOAT_EQ(r.w, 1920);
    EXPECT_FLOAT_EQ(r.h, 1080);
    EXPECT_FLOAT_EQ(r.x, 0);
    EXPECT_FLOAT_EQ(r.y, 0);
}

// About the point pressed (a step button), the point stays: a window that grows past the display's right or
// bottom edge ends there instead of moving; only the left and top edges still push it.
TEST(MenuSize, RescaleAboutThePointPressedKeepsIt) {
    struct Case {
        const char* name;
        port::detail::Rect from;
        float k, ax, ay;
        port::detail::Rect to;
    } cases[] = {
        // 100 % to 150 % with the pointer on "+" of a 680 x 400 panel in 1280 x 960.
        {"PastTheRightAndBottom", {300, 500, 680, 400}, 1.5f, 340, 600, {280, 450, 1000, 510}},
        {"InsideTheDisplay", {300, 280, 680, 400}, 1.25f, 340, 380, {290, 255, 850, 500}},
        {"Smaller", {280, 230, 1000, 600}, 0.5f, 340, 380, {310, 305, 500, 300}},
        {"PushedByTheLeftAndTop", {0, 0, 680, 400}, 1.5f, 40, 50, {0, 0, 1020, 600}},
    };
    for (const Case& c : cases) {
        const port::detail::Rect r = port::detail::rescaleRect(c.from, c.k, c.ax, c.ay, 1280, 960, true);
        EXPECT_FLOAT_EQ(r.x, c.to.x) << c.name;
        EXPECT_FLOAT_EQ(r.y, c.to.y) << c.name;
        EXPECT_FLOAT_EQ(r.w, c.to.w) << c.name;
        EXPECT_FLOAT_EQ(r.h, c.to.h) << c.name;
    }
}

// A context of its own with the handler registered, as the setup window does at its start.
class UiScaleIni : public ::testing::Test {
protected:
    void SetUp() override {
        port::detail::resetUiScale();
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().DisplaySize = ImVec2(1920, 1080);
        port::registerUiScaleHandler(port::kUiScaleMenu);
    }
    void TearDown() override {
        ImGui::DestroyContext();
        port::detail::resetUiScale();
    }
};

TEST_F(UiScaleIni, EntriesRoundTripAndOutOfRangeScalesAreIgnored) {
    ImGui::LoadIniSettingsFromMemory("[TKUiScale][Settings###menu]\nScale=1.500\n\n"
                                     "[TKUiScale][Huge]\nScale=12\n\n"
                                     "[TKUiScale][Tiny]\nScale=0.1\n\n"
                                     "[TKUiScale][Notes]\nScale=2.000\n\n");
    EXPECT_FLOAT_EQ(port::detail::storedScale("Settings###menu"), 1.5f);
    EXPECT_FLOAT_EQ(port::detail::storedScale("Other title###menu"), 1.5f) << "### restarts the identity";
    EXPECT_FLOAT_EQ(port::detail::storedScale("Huge"), 0.0f);
    EXPECT_FLOAT_EQ(port::detail::storedScale("Tiny"), 0.0f);

    const std::string saved = ImGui::SaveIniSettingsToMemory();
    EXPECT_NE(saved.find("[TKUiScale][Settings###menu]\nScale=1.500\n\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[TKUiScale][Notes]\nScale=2.000\n\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("Huge"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("Tiny"), std::string::npos) << saved;

    // Loading the saved text again gives the same entries.
    port::detail::resetUiScale();
    ImGui::DestroyContext();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    port::registerUiScaleHandler(port::kUiScaleMenu);
    ImGui::LoadIniSettingsFromMemory(saved.c_str());
    const std::string again = ImGui::SaveIniSettingsToMemory();
    EXPECT_EQ(again.size(), saved.size());
    EXPECT_NE(again.find("[TKUiScale][Settings###menu]\nScale=1.500\n\n"), std::string::npos) << again;
    EXPECT_NE(again.find("[TKUiScale][Notes]\nScale=2.000\n\n"), std::string::npos) << again;
}

} // namespace
