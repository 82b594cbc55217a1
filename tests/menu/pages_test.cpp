// The menu's pages on a headless Dear ImGui context: the panel the page tests draw in, the number rules,
// the menu size's step buttons and tooltip, which widgets are editable under which settings, the
// rules-release choices per install state, the Game page's release choice, data moves and the updates
// section for every updater state (with a fake updater).
#include "menu_imgui.h"

#include "app/menu/menu.h"
#include "app/menu/pages.h"
#include "port/data_dirs.h"
#include "port/install_state.h"
#include "port/menu_state.h"
#include "port/menu_widgets.h"
#include "port/settings/settings.h"
#include "recomp/menu_services.h"
#include "temp_dir.h"
#include "write_override.h"

#include <gtest/gtest.h>

#include "recomp/core/guest_memory.h"
#include "support/captured_output.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using menutest::ImGuiTest;

// Preset 0 is Auto and takes zero and negative percents; from 1 percent up the nearest of 75, 100,
// 125, 150, 175, 200, 250 and 300 wins. 87 is 12 from 75 and 13 from 100, so it gives index 1,
// while 88 gives 2. The tie at 225, 25 from both 200 and 250, goes to the smaller preset, index 6,
// and 1000 stops at the last, index 8.
TEST(MenuPages, MenuSizePresetIndex) {
    const std::map<int, int> cases = {{0, 0}, {-5, 0}, {112, 2}, {87, 1}, {88, 2}, {225, 6}, {300, 8}, {1000, 8}, {1, 1}};
    for (auto [percent, index] : cases) EXPECT_EQ(port::detail::nearestMenuSizeIndex(percent), index) << percent;
}

// The height is 480 times the scale and the width follows the window's shape: 2x gives 960 lines,
// and 960 * 1920 / 1080 = 1706.7 is rounded to 1707. A 1280x1024 window would give 600 columns, so
// the 4:3 width of 640 is used. A window height of 0 must not be divided by and falls back to 4:3
// as well.
TEST(MenuPages, RenderResolutionLabel) {
    EXPECT_EQ(port::detail::renderResolutionLabel(0, 1920, 1080), "Match window");
    EXPECT_EQ(port::detail::renderResolutionLabel(2, 1920, 1080), "2x  (1707 x 960)");
    EXPECT_EQ(port::detail::renderResolutionLabel(1, 1280, 1024), "1x  (640 x 480)") << "never narrower than 4:3";
    EXPECT_EQ(port::detail::renderResolutionLabel(1, 1280, 0), "1x  (640 x 480)");
    EXPECT_EQ(port::detail::renderResolutionLabel(8, 3840, 1600), "8x  (9216 x 3840)");
}

// The first argument is a mask in which each supported sample count is its own bit, so 1 | 4 means
// off and 4x. The second is the stored choice and the third the count in use.
TEST(MenuPages, AntiAliasingChoices) {
    // A device with 1 and 4 samples, 8 stored and 4 in use.
    auto c = port::detail::msaaChoice(1 | 4, 8, 4);
    // The mask 5 leaves the choices 1 and 4. The stored 8 is not among them, so the selection
    // falls on the 4 in use, at index 1, and the note names both counts.
    EXPECT_EQ(c.counts, (std::vector<int>{1, 4}));
    EXPECT_EQ(c.selected, 1);
    EXPECT_EQ(c.note, "8x not supported by this graphics device; 4x in use");
    c = port::detail::msaaChoice(1 | 2 | 4 | 8, 4, 4);
    EXPECT_EQ(c.counts, (std::vector<int>{1, 2, 4, 8}));
    EXPECT_EQ(c.selected, 2);
    EXPECT_EQ(c.note, "next launch");
    c = port::detail::msaaChoice(1, 1, 1);
    EXPECT_EQ(c.counts, (std::vector<int>{1}));
    EXPECT_EQ(c.note, "next launch");
    // With 1 as the sole choice a stored 2 selects index 0. One sample is worded as "off" in the
    // note, not as "1x".
    c = port::detail::msaaChoice(1, 2, 1);
    EXPECT_EQ(c.selected, 0);
    EXPECT_EQ(c.note, "2x not supported by this graphics device; off in use");
}

// The settings, the dirty flag and the click script outlive a test, so they are put back on both
// sides of it or on the way out. A page test can therefore start from default settings without
// setting them itself.
class PageTest : public ImGuiTest {
protected:
    void SetUp() override {
        ImGuiTest::SetUp();
        port::settings() = port::Settings{};
        port::settingsDirty() = false;
    }
    void TearDown() override {
        port::settings() = port::Settings{};
        port::settingsDirty() = false;
        // A script entry left over from this test could otherwise click a widget of the same label
        // in the frames of the next one.
        port::detail::setClickScript({});
        ImGuiTest::TearDown();
    }
};

// The panel the page tests measure is the settings window the menu draws: placed, sized and with its page
// as wide, in the windows players have (a panel of the tests' own stayed as it was when the menu's changed).
TEST_F(PageTest, ThePageTestsPanelIsTheMenusOwn) {
    // Positions and sizes are compared exactly, without a tolerance: both ways of drawing are
    // meant to go through the same placing and scaling rules, so even a pixel of difference is a
    // failure.
    struct Panel {
        float x, y, w, h, pageWidth;
    };
    // Reads the panel out of the current Dear ImGui context, so it has to run before restart()
    // destroys that context. A missing panel leaves all values at -1, and a panel without a page
    // region leaves pageWidth at -1.
    const auto measure = [] {
        const ImGuiWindow* panel = ImGui::FindWindowByName(port::kMenuWindowTitle);
        Panel p{-1, -1, -1, -1, -1};
        if (!panel) return p;
        p = {panel->Pos.x, panel->Pos.y, panel->Size.x, panel->Size.y, -1};
        for (const ImGuiWindow* child : panel->DC.ChildWindows)
            if (std::strstr(child->Name, "##page")) p.pageWidth = child->Size.x;
        return p;
    };
    for (const auto& [width, height] : {std::pair{1280, 720}, {800, 600}}) {
        const std::string window = std::to_string(width) + "x" + std::to_string(height);
        // The panel's place and size are remembered within a context. A fresh one for each window
        // size, and again before the tests' own panel is drawn, keeps the second measurement from
        // inheriting the first.
        restart();
        ImGui::GetIO().DisplaySize = ImVec2(float(width), float(height));
        const EaselWindowSize size{width, height, width, height, width, height, 1.0f};
        port::setMenuOpen(true);
        // As many frames as panelFrames draws, so that both panels have had the same time to
        // settle before they are measured.
        for (int i = 0; i < 3; ++i) {
            port::updateMenuScale(&size);
            ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
            ImGui::NewFrame();
            port::drawMenu();
            ImGui::Render();
        }
        port::setMenuOpen(false);
        const Panel menu = measure();
        restart();
        panelFrames(width, height, [] {});
        const Panel tests = measure();
        // Without this check a page missing from both panels would compare -1 with -1 and pass.
        ASSERT_GE(menu.pageWidth, 0) << window << ": the menu drew no page";
        EXPECT_EQ(tests.x, menu.x) << window;
        EXPECT_EQ(tests.y, menu.y) << window;
        EXPECT_EQ(tests.w, menu.w) << window;
        EXPECT_EQ(tests.h, menu.h) << window;
        EXPECT_EQ(tests.pageWidth, menu.pageWidth) << window;
    }
}

// The label is looked for in the logged text and the locks in the recorded widgets, which takes
// separate frames. An unlimited rate locks the slider and the display match but must leave its own
// checkbox live, or it could not be turned off again.
TEST_F(PageTest, FrameRateLabelsAndLocks) {
    auto& v = port::settings().video;
    EXPECT_NE(frameText(port::drawFrameRateControls).find("Original"), std::string::npos);
    v.unlimited_fps = true;
    const std::string text = frameText(port::drawFrameRateControls);
    EXPECT_NE(text.find("Unlimited"), std::string::npos) << text;
    const auto list = items(port::drawFrameRateControls);
    EXPECT_TRUE(disabled(list, "Frame rate"));
    EXPECT_TRUE(disabled(list, "Match display refresh rate"));
    EXPECT_FALSE(disabled(list, "Unlimited frame rate"));
    v.unlimited_fps = false;
    v.target_fps = 90;
    EXPECT_NE(frameText(port::drawFrameRateControls).find("90 fps"), std::string::npos);
}

// The pacer's label beside "Variable refresh rate" at the menu's size in a 1280x720 and a 1280x960 window: a
// short one on the combo's line, a slow PC's long one on a line of its own, wrapped inside the panel.
TEST_F(PageTest, TheRefreshRateLabelStaysInsideThePanel) {
    const char* slow = "44 fps (variable refresh) (PC too slow for 120: GPU 22.7 ms per frame)";
    // The empty label gives the height of the combo alone. A label that shares the combo's line
    // leaves that height unchanged and moves the right edge; one that goes below the combo
    // increases the height.
    for (const auto& [width, height] : {std::pair{1280, 720}, {1280, 960}}) {
        const PageExtent none = panelFrames(width, height, [] { port::detail::drawVrrCombo(""); });
        const PageExtent shortLabel = panelFrames(width, height, [] { port::detail::drawVrrCombo("60 fps = 60 Hz / 1"); });
        const PageExtent longLabel = panelFrames(width, height, [&] { port::detail::drawVrrCombo(slow); });
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        EXPECT_GT(shortLabel.right, none.right) << size;
        EXPECT_EQ(shortLabel.bottom, none.bottom) << size << ": beside the combo";
        // The right edge is compared with the page's own work area, not the window's, because what
        // lies past the page is cut off even where the window has room left.
        EXPECT_LE(shortLabel.right, shortLabel.pageRight) << size;
        EXPECT_GT(longLabel.bottom, none.bottom) << size << ": under the combo";
        EXPECT_LE(longLabel.right, longLabel.pageRight) << size << ": past the panel's edge";
    }
    // This frame is drawn in the 1200 wide test window and checks the wording alone: the combo
    // puts "now " before the label it is given.
    const std::string text = frameText([&] { port::detail::drawVrrCombo(slow); });
    EXPECT_NE(text.find(std::string("now ") + slow), std::string::npos) << text;
}

// "+" beside Menu size pressed again and again under a pointer that stays where it is, from Auto in a
// window the menu first opens centred in: one preset further each time, the menu as large as it may be
// in that window once it fits no more, and the pointer on "+" throughout. The panel grows away from the
// pointer; where it met the window's right edge it was pushed left, and the next press landed on the
// slider's left end (Auto).
TEST_F(PageTest, MenuSizePlusUnderAStillPointerGrowsTheMenuUpToWhatFits) {
    // The stored preset and the size in effect are followed separately. In the 800x600 window the
    // fourth press stores 150 while the menu stays at the 125 that fits, and later presses go on
    // storing larger presets without a visible change.
    struct Case {
        int width, height;
        std::vector<int> inEffect; // after each press
    } cases[] = {
        {1280, 960, {75, 100, 125, 150, 175, 200, 200, 200, 200}},
        {1280, 720, {75, 100, 125, 150, 175, 200, 200, 200, 200}},
        {800, 600, {75, 100, 125, 125, 125, 125, 125, 125, 125}},
    };
    // The preset expected in the settings after each press, the same for all three windows. It
    // starts one step above Auto and repeats 300 at the end, since "+" has nowhere to go from the
    // last preset.
    const int stored[] = {75, 100, 125, 150, 175, 200, 250, 300, 300};
    for (const Case& c : cases) {
        const std::string window = std::to_string(c.width) + "x" + std::to_string(c.height);
        restart();
        port::settings().interface.menu_scale = 0;
        port::detail::recordItems(true);
        panelFrames(c.width, c.height, port::drawVisualsGeneralPage);
        // The point is worked out once, before the first press, and is not refreshed afterwards:
        // that is what makes the pointer a still one. The loop runs on after a match, so the last
        // recorded slider counts, from a frame in which the panel has had time to settle.
        ImVec2 plus(-1, -1);
        for (const auto& i : port::detail::drawnItems())
            if (i.label == "Menu size")
                plus = ImVec2(i.x0 - ImGui::GetStyle().ItemInnerSpacing.x - ImGui::GetFrameHeight() / 2,
                              (i.y0 + i.y1) / 2);
        port::detail::recordItems(false);
        ASSERT_GE(plus.x, 0) << window << ": no Menu size slider";
        for (size_t press = 0; press < c.inEffect.size(); ++press) {
            // panelClick draws three more frames after the release, so the new size has reached
            // the panel before the next press aims at the same point.
            panelClick(c.width, c.height, plus, port::drawVisualsGeneralPage);
            EXPECT_EQ(port::settings().interface.menu_scale, stored[press]) << window << ", press " << press + 1;
            EXPECT_EQ(port::menuSizePercent(), c.inEffect[press]) << window << ", press " << press + 1;
        }
        // The panel stayed on the window.
        const ImGuiWindow* panel = ImGui::FindWindowByName(port::kMenuWindowTitle);
        // Checked after the last press, when the menu has reached its largest size in this window
        // and is most likely to stick out.
        ASSERT_NE(panel, nullptr);
        EXPECT_GE(panel->Pos.x, 0) << window;
        EXPECT_LE(panel->Pos.x + panel->Size.x, c.width) << window;
        EXPECT_LE(panel->Pos.y + panel->Size.y, c.height) << window;
    }
}

// The size slider's tooltip is text, not a format: its percent signs are single.
TEST_F(PageTest, MenuSizeTooltipSaysItsPercentsOnce) {
    // One frame is drawn just to learn where the slider lies. The starting -1 stays if it was not
    // recorded, and the assertion then stops the test before the pointer is sent nowhere.
    const auto list = items(port::drawMenuSizeSlider);
    float x = -1, y = -1;
    for (const auto& i : list)
        if (i.label == "Menu size") x = (i.x0 + i.x1) / 2, y = (i.y0 + i.y1) / 2;
    ASSERT_GE(x, 0);
    ImGui::GetIO().AddMousePosEvent(x, y);
    // The pointer has to rest on the slider before the tooltip appears. Thirty frames of 1/60
    // second give it half a second on Dear ImGui's clock, without real waiting.
    for (int i = 0; i < 30; ++i) frame(port::drawMenuSizeSlider); // the tooltip's delay
    const std::string text = frameText(port::drawMenuSizeSlider);
    EXPECT_NE(text.find("Auto: 100% at 1080p, 200% on a 4K screen,\n150% on a Steam Deck."), std::string::npos)
        << text;
    // A doubled sign would mean that the text had been escaped for a format string and then drawn
    // as plain text.
    EXPECT_EQ(text.find("%%"), std::string::npos) << text;
}

// A press of "+" on a volume of 0.333 (shown as 33%) stores 0.34 and marks the menu dirty.
TEST_F(PageTest, VolumeStepButton) {
    // The step starts from the shown whole percent, not from the stored fraction: 0.333 becomes
    // 33, one more is 34, and 0.34 is stored. Adding 0.01 to the stored value would give 0.343 and
    // fail the check below.
    port::settings().audio.master_volume = 0.333f;
    clickItem("Master volume", port::drawSoundPage, true);
    EXPECT_NEAR(port::settings().audio.master_volume, 0.34f, 1e-6);
    EXPECT_TRUE(port::settingsDirty());
    const std::string text = frameText(port::drawSoundPage);
    EXPECT_NE(text.find("Playing: No audio device"), std::string::npos) << text;
}

// While enhanced lighting is in effect the framebuffer options show off, cannot be changed, and
// their stored values come back when it is turned off.
TEST_F(PageTest, FramebufferOptionsFrozenWhileEnhancedLightingIsOn) {
    // This reference stays valid through the whole test, because port::settings() hands out the
    // same object each time and its fields are changed in place.
    auto& r = port::settings().rendering;
    r.smooth_banding = true;
    port::settings().enhanced_lighting.enabled = true;
    auto list = items(port::drawRenderingPage);
    for (const char* label : {"EFB color depth (6-bit + dither)", "6-bit blending", "Smooth color banding"})
        EXPECT_TRUE(disabled(list, label)) << label;
    EXPECT_FALSE(disabled(list, "Integer-accurate TEV"));
    // The greyed state alone does not prove that a click is ignored, so one is scripted on the
    // frozen checkbox. Twelve frames leave it time to be carried out; the stored value and the
    // dirty flag must both come through unchanged.
    port::detail::setClickScript({{0, "Smooth color banding"}});
    for (int i = 0; i < 12; ++i) frame(port::drawRenderingPage);
    EXPECT_TRUE(r.smooth_banding) << "a frozen option keeps its stored value";
    EXPECT_FALSE(port::settingsDirty());

    port::settings().enhanced_lighting.enabled = false;
    list = items(port::drawRenderingPage);
    EXPECT_FALSE(disabled(list, "EFB color depth (6-bit + dither)"));
    EXPECT_FALSE(disabled(list, "Smooth color banding"));
    // With enhanced lighting off, the second reason for a lock shows by itself: blending and
    // banding depend on the 6-bit framebuffer and are greyed when it is turned off.
    r.efb_color_depth = false;
    list = items(port::drawRenderingPage);
    EXPECT_TRUE(disabled(list, "6-bit blending")) << "needs the 6-bit framebuffer";
    EXPECT_TRUE(disabled(list, "Smooth color banding"));
}

// Which widgets of the enhanced lighting page are editable, for the settings that gate them.
TEST_F(PageTest, EnhancedLightingEnablingMatrix) {
    // The cases below capture this reference. It survives the reset in the loop because that
    // assigns new values to the same settings object and does not replace the object.
    auto& e = port::settings().enhanced_lighting;
    struct Case {
        const char* what;
        std::function<void()> set;
        // True means greyed. Labels are written with their "##" suffix, which Dear ImGui does not
        // display but which tells apart widgets with the same visible text, such as the "Candles"
        // checkbox and its "Candles##i" companion.
        std::map<std::string, bool> disabledWhen;
    };
    const std::vector<Case> cases = {
        {"master off", [&] { e.enabled = false; },
         {{"Enhanced lighting", false}, {"Quality preset", true}, {"Per-pixel lighting", true}, {"Bloom / glow", true},
          {"Ambient occlusion", true}, {"Candles##i", true}}},
        {"preset High", [&] { e.enabled = true; },
         {{"Quality preset", false}, {"Shadow quality", true}, {"Shadow-casting lights", true},
          {"Light shadow quality", true}, {"Shadow map size##colored", true}, {"Beam quality", true},
          {"Shadow softness", false}, {"Light shadow softness", false}, {"Shadow map size##flashlight", false}}},
        {"preset Custom", [&] { e.enabled = true, e.preset = port::EnhancedPreset::Custom; },
         {{"Shadow quality", false}, {"Shadow-casting lights", false}, {"Light shadow quality", false},
          {"Shadow map size##colored", false}}},
        {"screen-space light shadows", [&] { e.enabled = true, e.preset = port::EnhancedPreset::Custom, e.extra_shadow_mode = 0; },
         {{"Shadow map size##colored", true}, {"Light shadow softness", true}, {"Shadow-casting lights", false}}},
        {"realistic flashlight", [&] { e.enabled = true, e.preset = port::EnhancedPreset::Custom, e.realistic_flashlight = 2; },
         {{"Volumetric flashlight beam", true}, {"Beam intensity", true}, {"Beam quality", true}, {"Beam density", false},
          {"Dust motes", false}}},
        {"no realistic flashlight", [&] { e.enabled = true, e.preset = port::EnhancedPreset::Custom, e.realistic_flashlight = 0; },
         {{"Volumetric flashlight beam", false}, {"Beam intensity", false}, {"Beam quality", false}, {"Beam density", true},
          {"Dust motes", true}}},
        {"no colored lights", [&] { e.enabled = true, e.extra_lights = false; },
         {{"Ghost lights", true}, {"World lights", true}, {"Colored light shadows", true}, {"Light intensity", true},
          {"Soft shadows", false}}},
        {"shadow map not at render resolution", [&] { e.enabled = true, port::settings().rendering.shadow_render_resolution = false; },
         {{"Shadow map size##flashlight", true}}},
        {"candles off", [&] { e.enabled = true, port::settings().world_lights.kind_on[port::kCandles] = false; },
         {{"Candles", false}, {"Candles##i", true}, {"Lamps and chandeliers##i", false}}},
        {"no ghost lights", [&] { e.enabled = true, port::settings().ghost_lights.enabled = false; },
         {{"Ghost lights", false}, {"Max ghost lights", true}, {"Ghost light radius", true}}},
    };
    for (const Case& c : cases) {
        // Each case starts from the defaults, so its outcome does not depend on the order of the
        // table. That is also why the cases after the first turn the master switch on themselves.
        port::settings() = port::Settings{};
        c.set();
        const auto list = items(port::drawEnhancedLightingPage);
        // disabled() also fails the test for a label that was not drawn, so a renamed or dropped
        // widget does not pass as an editable one.
        for (const auto& [label, dis] : c.disabledWhen) EXPECT_EQ(disabled(list, label), dis) << c.what << ": " << label;
    }
    // The preset note leaves the tooltips of the preset-controlled combos under Custom.
    EXPECT_STREQ(port::presetNote(true), "");
    EXPECT_NE(std::string(port::presetNote(false)).find("choose \"Custom\""), std::string::npos);
}

TEST_F(PageTest, ResetGameplayOptionsKeepsTheUnfinishedStates) {
    // The three gameplay values and the poison state are all moved off their defaults first.
    // Otherwise the test could not tell a value that was reset from one that had never changed,
    // nor one that was kept from one that was cleared.
    auto& g = port::settings().gameplay;
    g.damage_scale = 3.0f;
    g.mirror_world = true;
    g.always_ride = true;
    port::settings().unused2.poison_state = true;
    port::detail::setClickScript({{0, "Reset gameplay options"}});
    for (int i = 0; i < 12; ++i) frame(port::drawGameplayPage);
    EXPECT_EQ(g.damage_scale, 1.0f);
    EXPECT_FALSE(g.mirror_world);
    EXPECT_FALSE(g.always_ride);
    EXPECT_TRUE(port::settings().unused2.poison_state);
    EXPECT_TRUE(port::settingsDirty());
}

// The first half relies on two-player mode being off in the default settings the fixture has just
// stored.
TEST_F(PageTest, CoopOptionsNeedTwoPlayerMode) {
    auto list = items(port::drawUnusedContentPage);
    EXPECT_TRUE(disabled(list, "Co-op improvements"));
    EXPECT_TRUE(disabled(list, "Dorvo as player 2"));
    port::settings().enhancements.two_player = true;
    list = items(port::drawUnusedContentPage);
    EXPECT_FALSE(disabled(list, "Co-op improvements"));
    EXPECT_FALSE(disabled(list, "Dorvo as player 2"));
}

// ---- rules releases and the Game page: they read the install state ----

class InstallPageTest : public PageTest {
protected:
    // The home folder, environment and program folder are all set before the layout is reset, so
    // that the paths decided next lie inside the temporary folder. The XDG variables are removed
    // because they would otherwise take precedence over HOME and lead to the real user's folders.
    void SetUp() override {
        PageTest::SetUp();
        saved_ = port::installState();
        fs::create_directories(tmp.path() / "home");
        fs::create_directories(tmp.path() / "game");
        setenv("HOME", (tmp.path() / "home").c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TK_PORTABLE"}) unsetenv(v);
        port::testing::setProgramFolder(tmp.path() / "game");
        port::testing::resetDataLayout();
        // Created last, once the layout can be decided from the new environment; the tests below
        // write files straight into it.
        fs::create_directories(port::configDir());
    }
    // The folder overrides are dropped while the temporary folder still exists, as that is a
    // member of the fixture and is deleted after this has run.
    void TearDown() override {
        port::installState() = saved_;
        port::testing::setFreeSpaceOverride({});
        port::testing::setProgramFolder({});
        port::testing::resetDataLayout();
        PageTest::TearDown();
    }
    // Releases are numbered 0 for the US, 1 for the European and 2 for the Japanese game. The base
    // is set equal to the running release, so no switch is pending at first. The hidden-quest
    // overlay flag is not touched here; a test that depends on it sets it after this call.
    void install(bool us, bool pal, bool jpn, int running) {
        port::InstallState& s = port::installState();
        s.usInstalled = us;
        s.palInstalled = pal;
        s.jpnInstalled = jpn;
        s.usDisc = us ? "/discs/us.iso" : "";
        s.palDisc = pal ? "/discs/pal.iso" : "";
        s.jpnDisc = jpn ? "/discs/jp.iso" : "";
        s.runningRelease = running;
        s.base = running;
    }
    // The items of a rules combo's popup: opened as a click on it would.
    std::vector<port::detail::DrawnItem> comboItems(const char* combo) {
        // The popup's id is derived from the combo's id, which in turn depends on the window it is
        // asked in. Both are therefore computed inside the frame, right after the page is drawn,
        // with the same "##ComboPopup" hash that Dear ImGui's combo uses. The popup's items are
        // drawn from the following frame on.
        frame([&] {
            port::drawEnhancementsGeneralPage();
            const ImGuiID id = ImGui::GetID(combo);
            ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, id));
        });
        return items(port::drawEnhancementsGeneralPage);
    }
    port::InstallState saved_;
    tktest::TempDir tmp{"tk-menu-pages"};
};

// A menu save that fails leaves the change pending, even one no page marked (a reset of the
// defaults saves without the flag), so closing the menu or shutting down saves again; the save
// that then works clears it and the notice.
TEST_F(InstallPageTest, AFailedSaveKeepsTheChangePending) {
    // The folder is given something inside, so it cannot be replaced by a file as an empty one
    // might be. The failure has the same cause for whoever runs the tests, unlike one made with
    // file permissions.
    const fs::path ini = port::settingsPath();
    fs::create_directories(ini / "inside"); // a folder where settings.ini belongs: every save fails
    for (bool markedBefore : {false, true}) {
        SCOPED_TRACE(markedBefore ? "a marked change" : "no marked change");
        // Both starting values must end as pending. The unmarked case is the telling one, since
        // there the failed save has to raise the flag itself.
        port::settingsDirty() = markedBefore;
        tktest::captureStdout();
        EXPECT_FALSE(port::saveMenuSettings());
        const std::string out = tktest::capturedStdout();
        EXPECT_TRUE(port::settingsDirty());
        EXPECT_NE(out.find("[menu] settings not saved; the changes stay pending"), std::string::npos) << out;
        EXPECT_EQ(port::lastSaveFailure(), "Settings could not be saved to " + ini.string() +
                                               " (Is a directory). Your changes stay in effect and are saved again "
                                               "when the menu closes.");
    }
    tktest::captureStdout();
    port::saveSettingsIfChanged(); // the shutdown's save fails as well
    tktest::capturedStdout();
    EXPECT_TRUE(port::settingsDirty());

    // With the obstacle gone the same shutdown call succeeds. It has something to save because the
    // failed attempts left the flag set.
    fs::remove_all(ini);
    tktest::captureStdout();
    port::saveSettingsIfChanged();
    tktest::capturedStdout();
    EXPECT_FALSE(port::settingsDirty());
    EXPECT_EQ(port::lastSaveFailure(), "");
    EXPECT_TRUE(fs::is_regular_file(ini));
}

// The notice of a failed save gives the system's reason: a settings folder that cannot be written.
TEST_F(InstallPageTest, AFailedSaveSaysWhy) {
    const fs::path folder = port::configDir();
    // Read and execute without write: the folder can still be entered and looked through, but no
    // file can be created in it.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    bool saved = true;
    tktest::captureStdout();
    tktest::captureStderr();
    {
        // Permissions do not stop a process that may override them, such as one run by root. The
        // override is given up for the length of this block alone, so the save meets the refusal
        // an ordinary user would.
        tktest::NoWriteOverride asOrdinaryUser;
        saved = port::saveMenuSettings();
    }
    tktest::capturedStdout();
    const std::string log = tktest::capturedStderr();
    // Given back before the results are checked, because the second save below needs a writable
    // folder and so does the removal of the temporary one.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_FALSE(saved);
    EXPECT_EQ(port::lastSaveFailure(), "Settings could not be saved to " + port::settingsPath().string() +
                                           " (Permission denied). Your changes stay in effect and are saved again "
                                           "when the menu closes.")
        << log;
    port::saveSettingsIfChanged();
    EXPECT_EQ(port::lastSaveFailure(), "");
}

// A disc alone does not make its rules selectable. In the second and third rows the discs are the
// same, and the European rules go away with the overlay data. In the fourth, with all three discs,
// the Japanese game still offers just its own.
TEST_F(InstallPageTest, RulesReleasesPerInstallState) {
    struct Case {
        bool us, pal, jpn;
        int running;
        bool overlays;
        bool selectable[3]; // US, European, Japanese
    };
    const Case cases[] = {
        {true, false, false, 0, false, {true, false, false}},
        {true, true, false, 0, true, {true, true, false}},   // the hidden-quest data makes PAL rules usable
        {true, true, false, 0, false, {true, false, false}},
        {true, true, true, 2, true, {false, false, true}},   // no European rules on the Japanese game; no US data
        {true, true, false, 1, true, {true, true, false}},
    };
    for (const Case& c : cases) {
        install(c.us, c.pal, c.jpn, c.running);
        // Set for every case after install(), which leaves the flag as the previous row had it.
        port::installState().hiddenKorvathOverlays = c.overlays;
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(recomp::rulesReleaseSelectable(r), c.selectable[r])
                << "running " << c.running << " release " << r << " overlays " << c.overlays;
    }
}

TEST_F(InstallPageTest, RulesCombosOnTheUsGameWithOneDisc) {
    install(true, false, false, 0);
    std::string text = frameText(port::drawEnhancementsGeneralPage);
    EXPECT_NE(text.find("USA (this disc's own)"), std::string::npos) << text;
    // Labels are matched whole, so "USA (this disc's own)" is the running release while plain
    // "Japan" is one from another disc.
    const auto list = comboItems("Hidden Korvath version");
    EXPECT_FALSE(disabled(list, "USA (this disc's own)"));
    EXPECT_TRUE(disabled(list, "Japan"));
    EXPECT_TRUE(disabled(list, "PAL"));
    // The popup opened by comboItems is still open in this frame, which is why the notes beside
    // its greyed entries appear in the text.
    text = frameText(port::drawEnhancementsGeneralPage);
    EXPECT_NE(text.find("(needs the Japanese disc)"), std::string::npos) << text;
    EXPECT_NE(text.find("(needs the European disc)"), std::string::npos) << text;
}

TEST_F(InstallPageTest, RulesCombosWhileInTheHiddenQuest) {
    install(true, false, false, 0);
    // The game's second-quest flag word.
    if (!recomp::g_mem) recomp::g_mem = recomp::allocGuestMemory();
    // The word lies in guest memory, which has to be allocated before the write. A value other
    // than zero puts the game in the second quest, and both combos lock.
    recomp::wr32(0x804D80C0, 1);
    const auto list = items(port::drawEnhancementsGeneralPage);
    EXPECT_TRUE(disabled(list, "Korvath version"));
    EXPECT_TRUE(disabled(list, "Hidden Korvath version"));
    EXPECT_NE(frameText(port::drawEnhancementsGeneralPage).find("(leave the Hidden Korvath to change)"), std::string::npos);
    // Guest memory is shared by the whole test program, so a flag left at 1 would lock the combos
    // in later tests as well.
    recomp::wr32(0x804D80C0, 0);
}

// The Japanese hidden-rules choice is passed on as release 2 and stored as the Japanese pair.
TEST_F(InstallPageTest, JapaneseHiddenVariantIsAccepted) {
    install(true, false, true, 2);
    const auto list = comboItems("Hidden Korvath version");
    ASSERT_TRUE(drawn(list, "Japan (this disc's own)"));
    recomp::setDefaultHiddenVariant(2);
    EXPECT_EQ(recomp::hiddenRulesRelease(), 2);
    // Releases run from 0 to 2. A 7 has to be ignored: were it clamped or reset to a default, a
    // stored choice would be lost to a bad value.
    recomp::setDefaultHiddenVariant(7);
    EXPECT_EQ(recomp::hiddenRulesRelease(), 2) << "an unknown release changes nothing";
}

TEST_F(InstallPageTest, VersionRadioWritesInstallIniAtOnce) {
    // The chosen base and the running release are both 0 here, so there is nothing to restart for
    // and the button is absent.
    install(true, true, false, 0);
    std::string text = frameText(port::drawGamePage);
    EXPECT_NE(text.find("Version to play:"), std::string::npos) << text;
    EXPECT_EQ(text.find("Restart now"), std::string::npos) << text;

    clickItem("Europe", port::drawGamePage);
    EXPECT_EQ(port::installState().base, 1);
    // No save is called between the click and this read: the file is expected to hold the choice
    // already, since a restart reads it from there.
    std::ifstream in(port::configDir() / "install.ini");
    std::stringstream ini;
    ini << in.rdbuf();
    EXPECT_NE(ini.str().find("base=PAL"), std::string::npos) << ini.str();
    text = frameText(port::drawGamePage);
    EXPECT_NE(text.find("(restart to switch)"), std::string::npos) << text;
    EXPECT_NE(text.find("Restart now"), std::string::npos) << text;

    // Choosing the running release again makes base and running equal once more, which withdraws
    // the restart offer.
    clickItem("USA", port::drawGamePage);
    EXPECT_EQ(port::installState().base, 0);
    text = frameText(port::drawGamePage);
    EXPECT_EQ(text.find("Restart now"), std::string::npos) << text;

    install(true, false, false, 0);
    text = frameText(port::drawGamePage);
    EXPECT_EQ(text.find("Version to play:"), std::string::npos) << "one disc: nothing to choose";
    EXPECT_NE(text.find("Add or change discs..."), std::string::npos);
}

TEST_F(InstallPageTest, LanguageIsClampedForShowOnly) {
    install(false, true, false, 1);
    // A language past the end of the list is shown as the last entry, Italiano, but drawing the
    // page must not write that back: the stored 9 is still there afterwards.
    port::settings().enhancements.pal_language = 9;
    EXPECT_NE(frameText(port::drawGamePage).find("Italiano"), std::string::npos);
    EXPECT_EQ(port::settings().enhancements.pal_language, 9);
}

// A move that is not possible shows its reason and never opens the question.
TEST_F(InstallPageTest, DataMoveShowsItsReason) {
    install(true, false, false, 0);
    // The move needs something to copy, and even these few bytes are more than the 0 bytes of free
    // space reported by the override on the next statement.
    std::ofstream(port::configDir() / "some.dat") << "data";
    port::testing::setFreeSpaceOverride([](const fs::path&) { return uint64_t{0}; });
    tktest::captureStdout();
    port::detail::setClickScript({{0, "Make this installation portable..."}});
    for (int i = 0; i < 12; ++i) frame(port::drawDataFolderSection);
    const std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("[data] make portable: Not enough free space"), std::string::npos) << out;
    const std::string text = frameText(port::drawDataFolderSection);
    EXPECT_NE(text.find("Not enough free space next to the program"), std::string::npos) << text;
    EXPECT_EQ(text.find("Move the data into the portable folder and restart?"), std::string::npos) << text;
}

// ---- the updates section, with a fake updater ----

struct FakeUpdater {
    port::update::Status status;
    bool later = false;
    int checks = 0, downloads = 0, skips = 0;
    std::vector<std::string> opened;
};
// The view's functions are lambdas without captures and cannot hold a pointer to the fixture, so
// they reach the current test's fake through this global. It is null outside an updates test.
FakeUpdater* gFake = nullptr;

// The entries are matched to the view's fields by position, so their order must follow the
// declaration of port::UpdaterView. Actions no test looks at do nothing; the others count their
// calls or record the address.
const port::UpdaterView kFakeView = {
    [] { return gFake->status; },
    [] { return "1.1.6"; },
    [] { return "1.1.6"; },
    [] { gFake->checks++; },
    [] { gFake->downloads++; },
    [] {},
    [] {},
    [] { gFake->skips++; },
    [] {},
    [] { return gFake->later; },
    [](const char* url) {
        gFake->opened.push_back(url);
        return true;
    }};

class UpdatesTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        // Set before the view is installed, because the view's first function dereferences it as
        // soon as the section is drawn.
        gFake = &fake;
        port::detail::setUpdaterView(&kFakeView);
        port::update::Release& r = fake.status.release;
        r.tag = "v1.2.0";
        r.version = "1.2.0";
        // The percent sequences here and in the notes must come out as written. Passed on as a
        // format string they would be replaced by garbage or crash the drawing.
        r.name = "Spring %s release %n";
        r.date = "2026-12-01";
        r.assetName = "TamrosKorvath-linux.tar.gz";
        r.size = 50 * 1048576;
        // Built from the program's own release site rather than written out, so the address check
        // accepts it whatever site is configured.
        r.pageUrl = port::update::releaseSite().siteOrigin + "/" + port::update::releaseSite().owner + "/" +
                    port::update::releaseSite().repository + "/releases/tag/v1.2.0";
        r.notes = {{port::update::NoteLine::Kind::Heading, "What's new %d ## here", 0},
                   {port::update::NoteLine::Kind::Bullet, "Faster %s menus", 1}};
        fake.status.releaseFolder = true;
    }
    void TearDown() override {
        // The view is taken out before the pointer is cleared; in the other order a draw in
        // between would follow a null pointer.
        port::detail::setUpdaterView(nullptr);
        gFake = nullptr;
        PageTest::TearDown();
    }
    FakeUpdater fake;
};

TEST_F(UpdatesTest, EveryState) {
    using port::update::State;
    struct Case {
        State state;
        std::string message;
        std::vector<std::string> shown, absent;
    };
    // The fake holds a complete release throughout, even for the idle and checking rows, so it is
    // the state and not the mere presence of a release that decides whether "Update available" is
    // shown.
    const std::vector<Case> cases = {
        {State::Idle, "", {"Check for updates"}, {"Update available"}},
        {State::Checking, "Checking...", {"checking..."}, {"Update available"}},
        {State::UpToDate, "You have the latest version.", {"You have the latest version."}, {"Update available"}},
        {State::CheckFailed, "Could not reach GitHub.", {"Could not reach GitHub."}, {"Update available"}},
        {State::Available, "", {"Update available: v1.2.0", "Spring %s release %n, 2026-12-01", "What's new %d ## here",
                                "Faster %s menus", "Download and install", "Skip this version", "Later"},
         {"Open download page"}},
        {State::Downloading, "", {"Update available: v1.2.0", "12.5 / 50.0 MB", "Cancel download"}, {"Download and install"}},
        {State::Verifying, "Checking the download...", {"Checking the download...", "Cancel download"}, {}},
        {State::Ready, "", {"v1.2.0 is downloaded and verified", "Install and restart"}, {"Download and install"}},
        {State::Installing, "", {"Installing..."}, {"Cancel download"}},
        {State::Failed, "The download failed.", {"The download failed.", "Open download page", "Download and install"}, {}},
    };
    for (const Case& c : cases) {
        fake.status.state = c.state;
        fake.status.message = c.message;
        // Half of 25 * 1048576 is 13107200 bytes, shown as 12.5 of 50.0 MB. The counts are set for
        // all rows, though the download row is the one that looks for them.
        fake.status.bytesDone = 25 * 1048576 / 2;
        fake.status.bytesTotal = 50 * 1048576;
        const std::string text = frameText(port::drawUpdatesSection);
        for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << int(c.state) << ": " << s << "\n" << text;
        for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << int(c.state) << ": " << s << "\n" << text;
    }
    // A failed state without a release ends the section.
    fake.status.state = State::Failed;
    // An empty tag stands for no known release. The same failed state then has no page to offer
    // and no download to repeat.
    fake.status.release.tag.clear();
    EXPECT_EQ(frameText(port::drawUpdatesSection).find("Open download page"), std::string::npos);
}

TEST_F(UpdatesTest, SkippedAndLaterReleases) {
    fake.status.state = port::update::State::Available;
    // The skipped version is compared with the release's tag, so it carries the leading "v" that
    // the version field lacks.
    port::settings().updates.skip_version = "v1.2.0";
    std::string text = frameText(port::drawUpdatesSection);
    EXPECT_NE(text.find("Version v1.2.0 is available; you chose to skip it"), std::string::npos) << text;
    // A check the player asked for brings the release back in full, although its skip entry is
    // still stored.
    fake.status.manualCheck = true;
    EXPECT_NE(frameText(port::drawUpdatesSection).find("Download and install"), std::string::npos);
    // Cleared so that the short line below comes from Later alone and not from the skipped
    // version.
    port::settings().updates.skip_version.clear();
    fake.later = true;
    text = frameText(port::drawUpdatesSection);
    EXPECT_NE(text.find("Update available: v1.2.0 (Later;"), std::string::npos) << text;
}

TEST_F(UpdatesTest, DownloadImpossibleOutsideAReleaseFolder) {
    fake.status.state = port::update::State::Available;
    // Without a release folder there is nothing the download could be installed over, so its
    // button is greyed and the page link is offered in its place.
    fake.status.releaseFolder = false;
    const auto list = items(port::drawUpdatesSection);
    EXPECT_TRUE(disabled(list, "Download and install"));
    EXPECT_TRUE(drawn(list, "Open download page"));
}

// "Open download page" opens only a page of the program's own release site.
TEST_F(UpdatesTest, DownloadPageIsCheckedBeforeOpening) {
    fake.status.state = port::update::State::Failed;
    // Copied, because the loop below overwrites the release's address while still deriving its
    // variants from this one.
    const std::string good = fake.status.release.pageUrl;
    port::detail::setClickScript({{0, "Open download page"}});
    for (int i = 0; i < 12; ++i) frame(port::drawUpdatesSection);
    EXPECT_EQ(fake.opened, std::vector<std::string>{good});

    for (const std::string& bad : {std::string("https://example.com/releases"), std::string("file:///etc/passwd"),
                                   good + "/../../../evil", good + "?x=\"a\"", "http" + good.substr(5),
                                   good.substr(0, good.find("/releases")) + "x/releases/tag/v1"}) {
        EXPECT_FALSE(port::detail::isReleasePageUrl(bad)) << bad;
        fake.status.release.pageUrl = bad;
        // Scripted anew for each address: the click above opened one page in twelve frames, so an
        // entry is spent once it has been carried out.
        port::detail::setClickScript({{0, "Open download page"}});
        tktest::captureStdout();
        for (int i = 0; i < 12; ++i) frame(port::drawUpdatesSection);
        tktest::capturedStdout();
    }
    // Still the single page from the first click; the addresses in the loop added none.
    EXPECT_EQ(fake.opened.size(), 1u);
    EXPECT_TRUE(port::detail::isReleasePageUrl(good));
}

// A browser opener that fails is said beside "Open download page", with the page to open by hand; the
// button's click never waits for the opener.
TEST_F(UpdatesTest, AFailedBrowserOpenerIsSaidBesideTheButton) {
    // Static, because the section keeps using the view through the pointer it was given. It is the
    // fake with one function replaced: a click now goes through the real page opener, which runs a
    // program.
    static const port::UpdaterView opening = [] {
        port::UpdaterView view = kFakeView;
        view.openUrl = [](const char* url) {
            port::detail::downloadPageOpener().openPage(url);
            return true;
        };
        return view;
    }();
    port::detail::setUpdaterView(&opening);
    fake.status.state = port::update::State::Failed;
    const std::string page = fake.status.release.pageUrl;
    tktest::TempDir tmp{"menu-opener"};
    const fs::path opener = tmp.path() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
    fs::permissions(opener, fs::perms::owner_all);
    port::detail::setOpenerProgram(opener.string());
    const std::string failed = "Could not open the download page: no web browser is set up to open it (xdg-open found "
                               "none). Open it in your web browser: " + page;
    port::detail::setClickScript({{0, "Open download page"}});
    std::string text;
    // The opener runs beside the frames, so its failure arrives some frames after the click. The
    // loop ends as soon as the notice appears and gives up after 1000 frames, at least ten seconds
    // with the 10 ms pauses.
    for (int frames = 0; frames < 1000 && text.find(failed) == std::string::npos; ++frames) {
        text = frameText(port::drawUpdatesSection);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The program name is shared state and points into the temporary folder, so it is put back
    // before that folder is deleted.
    port::detail::setOpenerProgram("xdg-open");
    // Dear ImGui's log writes a button as "[ label ]" and each item on its own line, so this also
    // proves that the notice comes directly after the button.
    EXPECT_NE(text.find("[ Open download page ]\n" + failed), std::string::npos) << text;
}

} // namespace
