// The menu's widgets and scripts on a headless Dear ImGui context: step sizes and step values,
// scripted clicks through the real widgets, and the parsers of the menu's test variables.
#include "menu_imgui.h"

#include "app/menu/menu.h"
#include "port/menu_state.h"
#include "port/menu_widgets.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using port::detail::ClickItem;

// The step is one unit of the last decimal shown: "%.3f" gives 0.001. An escaped "%%" is skipped,
// so "100%% %.1f" still gives 0.1, while integer formats, "%s", null and a format without a
// conversion fall back to 1.
TEST(MenuWidgets, StepSizeFromTheFormat) {
    const struct {
        const char* format;
        float step;
    } cases[] = {{"%.2f", 0.01f}, {"100%% %.1f", 0.1f}, {"%.0f fps", 1.0f}, {"%d%%", 1.0f},
                 {"%s", 1.0f},    {nullptr, 1.0f},     {"%%", 1.0f},       {"%.3f texels", 0.001f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(port::formatStep(c.format), c.step) << (c.format ? c.format : "null");
}

// A press lands on a multiple of the format's step instead of just adding it: 33.3 with a step of
// 1 goes to 34, not 34.3.
TEST(MenuWidgets, StepButtonValues) {
    const struct {
        float value;
        int direction;
        float min, max;
        const char* format;
        float expected;
    } cases[] = {
        {0.996f, 1, 0.0f, 1.0f, "%.2f", 1.0f},     // rounds to the step, then clamps
        {0.0f, -1, 0.0f, 1.0f, "%.2f", 0.0f},      // stays at the limit
        {33.3f, 1, 0.0f, 100.0f, "%.0f%%", 34.0f}, // a volume of 0.333 shown as 33%
        {1.0f, 1, 0.75f, 1.5f, "%.2fx", 1.01f},
        {5.0f, 1, 10.0f, 0.0f, "%.0f", 6.0f},      // reversed limits clamp to [0, 10]
        {10.0f, 1, 10.0f, 0.0f, "%.0f", 10.0f},
    };
    // Steps such as 0.01 have no exact binary form, hence the tolerance.
    for (const auto& c : cases)
        EXPECT_NEAR(port::detail::steppedFloat(c.value, c.direction, c.min, c.max, c.format), c.expected, 1e-5)
            << c.value << " " << c.direction << " " << c.format;
}

TEST(MenuWidgets, ClickScriptParsing) {
    // Semicolons separate items and the first colon ends the frame number, so later colons, commas
    // and hashes stay in the label. Of the six pieces, the empty one, "x" and "7" have no colon
    // and are dropped.
    const auto items = port::detail::parseClickScript("0:open=Controls/Bindings;;x;10:close;abc:Apply###a:b,c#d;7");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].frame, 0u);
    EXPECT_EQ(items[0].label, "open=Controls/Bindings");
    EXPECT_EQ(items[1].frame, 10u);
    EXPECT_EQ(items[1].label, "close");
    EXPECT_EQ(items[2].frame, 0u) << "a frame that is not a number reads as 0";
    EXPECT_EQ(items[2].label, "Apply###a:b,c#d");
    // Null, which getenv returns for an unset variable, gives an empty script.
    EXPECT_TRUE(port::detail::parseClickScript(nullptr).empty());
}

// When both labels have a "###" part, only that part is compared, as it is what Dear ImGui builds
// the ID from; the visible text may change. If just one has it they never match, and a plain "##"
// label is compared whole.
TEST(MenuWidgets, ClickLabelMatching) {
    EXPECT_TRUE(port::detail::clickLabelMatches("Apply###apply", "Reset###apply"));
    EXPECT_FALSE(port::detail::clickLabelMatches("Apply###apply", "Apply###other"));
    EXPECT_TRUE(port::detail::clickLabelMatches("Apply", "Apply"));
    EXPECT_FALSE(port::detail::clickLabelMatches("Apply", "Apply###apply"));
    EXPECT_FALSE(port::detail::clickLabelMatches("Apply###apply", "Apply"));
    EXPECT_TRUE(port::detail::clickLabelMatches("Bloom##x", "Bloom##x"));
}

TEST(MenuFrame, TimedSettingsParsing) {
    // Commas separate assignments within a group. The name before the first "=" needs a dot, so
    // "video=1.5" and "a=b.c" are dropped although their values contain one, while "x.y=1=2" keeps
    // "1=2" as its value. "nogroup" has no colon and is dropped too.
    const auto t = port::detail::parseTimedSettings("120:video.vsync=0,video.hud_keep_4x3=0;0:video.fullscreen=1;"
                                                    "5:video=1.5,a=b.c,x.y=1=2;nogroup");
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].frame, 120u);
    EXPECT_EQ(t[0].section, "video");
    EXPECT_EQ(t[0].key, "vsync");
    EXPECT_EQ(t[0].value, "0");
    EXPECT_EQ(t[1].key, "hud_keep_4x3");
    EXPECT_EQ(t[2].frame, 0u);
    EXPECT_EQ(t[2].key, "fullscreen");
    EXPECT_EQ(t[3].section, "x");
    EXPECT_EQ(t[3].key, "y");
    EXPECT_EQ(t[3].value, "1=2");
}

// The first number fills the upper 16 bits, the low byte of the second comes next (0x1AB leaves
// 0xAB), and the fraction is scaled to the last byte: 0.5 gives 0x80. Fractions outside 0 to 1 are
// clamped, so 7 gives 0xFF and -1 gives 0.
TEST(MenuFrame, FrameTagValue) {
    EXPECT_EQ(port::detail::frameTagValue(0x1234, 0x1AB, 0.5f), 0x1234AB80u);
    EXPECT_EQ(port::detail::frameTagValue(1, 2, 7.0f), 0x000102FFu);
    EXPECT_EQ(port::detail::frameTagValue(0, 0, -1.0f), 0u);
}

// Scripted clicks go through the real widgets: found, seen twice more, activated, finished.
class ScriptedClicks : public menutest::ImGuiTest {
protected:
    void TearDown() override {
        // The script is global, and a test may end with items still queued; without this they
        // would act on the next test's widgets.
        port::detail::setClickScript({});
        menutest::ImGuiTest::TearDown();
    }
};

// "Apply###apply" reaches the button drawn as "Reset###apply" through the shared ID part. One
// press over 30 frames shows that a finished item does not fire again.
TEST_F(ScriptedClicks, CheckboxAndButtonAreClickedInOrder) {
    port::detail::setClickScript({{0, "Show FPS"}, {0, "Apply###apply"}});
    bool show = false;
    int presses = 0;
    for (int i = 0; i < 30; ++i) {
        frame([&] {
            port::checkbox("Show FPS", &show);
            if (port::button("Reset###apply")) ++presses;
        });
    }
    EXPECT_TRUE(show);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(port::detail::pendingClicks(), 0u);
}

// Only the head of the queue is looked for: the checkbox is drawn in all 20 frames, yet its item
// waits behind "Missing" and both stay pending.
TEST_F(ScriptedClicks, LabelNeverSeenWaitsAndHoldsTheQueue) {
    port::detail::setClickScript({{0, "Missing"}, {0, "Show FPS"}});
    bool show = false;
    for (int i = 0; i < 20; ++i) frame([&] { port::checkbox("Show FPS", &show); });
    EXPECT_FALSE(show);
    EXPECT_EQ(port::detail::pendingClicks(), 2u);
}

TEST_F(ScriptedClicks, WidgetGoneAfterTheClickFinishesTheItem) {
    port::detail::setClickScript({{0, "Once"}});
    bool shown = true;
    tktest::captureStdout();
    for (int i = 0; i < 20; ++i) {
        frame([&] {
            // Once the button is gone, this is the only call into the script left in the frame
            // body.
            port::runMenuScript();
            // With shown false, button() is not called at all, so the clicked item cannot be seen
            // again.
            if (shown && port::button("Once")) shown = false;
        });
    }
    const std::string out = tktest::capturedStdout();
    EXPECT_FALSE(shown);
    EXPECT_NE(out.find("[menu-click] Once (gone after the click) frame"), std::string::npos) << out;
    EXPECT_EQ(port::detail::pendingClicks(), 0u);
}

TEST_F(ScriptedClicks, OpenAndCloseItems) {
    port::setMenuOpen(false);
    port::settingsDirty() = false;
    // These two are commands, not widget labels. Both are due at frame 0, but one is taken per
    // frame, so the open state can be checked before the close runs.
    port::detail::setClickScript({{0, "open=Visuals/Rendering"}, {0, "close"}});
    frame([] { port::runMenuScript(); });
    EXPECT_TRUE(port::menuOpen());
    EXPECT_EQ(port::pendingTab(), "Visuals");
    EXPECT_EQ(port::pendingSubTab(), "Rendering");
    // Asking for another name returns 0 and leaves the request in place for "Rendering".
    EXPECT_EQ(port::subTabFlags("General"), 0);
    EXPECT_EQ(port::subTabFlags("Rendering"), ImGuiTabItemFlags_SetSelected);
    EXPECT_EQ(port::subTabFlags("Rendering"), 0) << "a request is taken once";
    frame([] { port::runMenuScript(); });
    EXPECT_FALSE(port::menuOpen());
    // Nothing here takes the main tab request, so it is cleared to keep it from later tests.
    port::pendingTab().clear();
}

} // namespace
