// The CRT filter's settings section on a headless Dear ImGui context: what is enabled, which signal
// controls appear, and the preset switching to Custom when an advanced value moves.
#include "menu_imgui.h"

#include "port/crt/crt_filter.h"

#include <gtest/gtest.h>

namespace {

class CrtPageTest : public menutest::ImGuiTest {
protected:
    void SetUp() override {
        ImGuiTest::SetUp();
        port::settings() = port::Settings{};
    }
    // The page with both collapsible nodes open, as a player who opened them sees it.
    void page() {
        ImGui::GetStateStorage()->SetInt(ImGui::GetID("Signal advanced"), 1);
        ImGui::GetStateStorage()->SetInt(ImGui::GetID("CRT advanced"), 1);
        changed_ |= port::crtFilterSettingsUi();
    }
    std::function<void()> body() {
        return [this] { page(); };
    }
    bool changed_ = false;
};

} // namespace

TEST_F(CrtPageTest, OffDisablesEverythingButTheCheckbox) {
    const auto list = items(body());
    EXPECT_FALSE(disabled(list, "CRT filter"));
    for (const char* label : {"CRT preset", "Scanlines", "Signal", "Bloom", "Reset to preset"}) {
        EXPECT_TRUE(disabled(list, label)) << label;
    }
    clickItem("CRT filter", body());
    EXPECT_TRUE(port::settings().crt.enabled);
    EXPECT_TRUE(changed_);
    EXPECT_FALSE(disabled(items(body()), "Bloom"));
}

TEST_F(CrtPageTest, SignalControlsFollowTheSignal) {
    port::settings().crt.enabled = true;
    EXPECT_FALSE(drawn(items(body()), "Luma bandwidth")) << "no signal controls for RGB";
    port::crtApplySignal(port::settings().crt, 2);
    auto list = items(body());
    for (const char* label : {"Luma bandwidth", "Color", "Y/C separation", "Artifact strength", "Reset signal"})
        EXPECT_TRUE(drawn(list, label)) << label;
    EXPECT_FALSE(drawn(list, "Noise"));
    port::crtApplySignal(port::settings().crt, 3);
    list = items(body());
    for (const char* label : {"Noise", "Ghost", "Ghost delay", "Jitter", "Hum bar", "Interference"})
        EXPECT_TRUE(drawn(list, label)) << label;
    port::crtApplySignal(port::settings().crt, 1);
    list = items(body());
    EXPECT_TRUE(drawn(list, "Sharpening"));
    EXPECT_FALSE(drawn(list, "Y/C separation")) << "S-Video has no Y/C separation";
}

TEST_F(CrtPageTest, MovingBloomMakesThePresetCustomAndResetBringsItBack) {
    port::CrtSettings& crt = port::settings().crt;
    crt.enabled = true;
    port::crtApplyPreset(crt, 2);
    clickItem("Bloom", body(), true);
    EXPECT_FLOAT_EQ(crt.bloom, 0.21f);
    EXPECT_EQ(crt.preset, port::CrtPreset::Custom);
    EXPECT_TRUE(changed_);
    // Reset from Custom applies the aperture grille and its preset number.
    changed_ = false;
    clickItem("Reset to preset", body());
    EXPECT_TRUE(changed_);
    EXPECT_EQ(crt.preset, port::CrtPreset::ApertureGrille);
    EXPECT_FLOAT_EQ(crt.bloom, 0.15f);
    EXPECT_EQ(crt.mask, port::CrtMask::ApertureGrille);
    // Pressing reset alone keeps the named preset.
    port::crtApplyPreset(crt, 1);
    clickItem("Reset to preset", body());
    EXPECT_EQ(crt.preset, port::CrtPreset::SlotMask);
}
