// The "Texture packs" page on a headless Dear ImGui context: what is editable when, moving packs (missing
// ones stay last), the budget combo, the dump switches and what they save, and the write-back that keeps
// packs a scan added meanwhile.
#include "menu_imgui.h"
#include "port/texture_packs/texture_packs.h"
#include "port/texture_packs/texture_packs_state.h"

#include <gtest/gtest.h>

using namespace port;

namespace {

TexturePack pack(const std::string& name, bool usable, bool loaded, uint64_t files, uint64_t registered) {
    TexturePack p;
    p.name = name;
    p.folder = "/packs/" + name;
    if (usable) {
        p.root = p.folder;
        p.layout = "whole folder (every region)";
    } else {
        p.regions = {"GTKP52", "GTKJ52"};
    }
    p.files = files;
    p.registered = registered;
    p.loaded = loaded;
    return p;
}

class Page : public menutest::ImGuiTest {
protected:
    void SetUp() override {
        ImGuiTest::SetUp();
        reset();
        detail::TexturePackState& s = detail::texturePackState();
        std::lock_guard lock(s.settingsMutex);
        s.settings.enabled = true;
        s.settings.packs = {{"A", true}, {"Gone", true}, {"B", false}, {"C", true}};
        s.packs = {pack("A", true, true, 12, 10), pack("B", true, false, 7, 0), pack("C", false, false, 0, 0)};
        s.status = "10 replacement textures from 1 pack (scanned in 3 ms).";
    }
    void TearDown() override {
        reset();
        detail::setTextureDumpOn(false);
        easel::texture::shutdown();
        easel::texture::set_budget(easel::texture::kDefaultBudget);
        ImGuiTest::TearDown();
    }
    static void reset() {
        resetTexturePackSettings();
        detail::TexturePackState& s = detail::texturePackState();
        {
            std::lock_guard lock(s.settingsMutex);
            s.packs.clear();
        }
        // No scanner runs here: a request only leaves its flags.
        detail::takeTexturePackRescan();
        detail::finishTexturePackScan();
    }
    bool changedBy(const std::string& label) {
        // The table sizes its columns in its first frames.
        for (int i = 0; i < 2; ++i) frame([] { drawTexturePacksPage(); });
        bool changed = false;
        clickItem(label, [&] { changed |= drawTexturePacksPage(); });
        return changed;
    }
    static std::string order() {
        std::string out;
        for (const PackSetting& p : texturePackSettings().packs) out += (out.empty() ? "" : " ") + p.name + (p.enabled ? "" : "-");
        return out;
    }
};

TEST_F(Page, TableAndWhatIsEditable) {
    auto list = items(drawTexturePacksPage);
    EXPECT_FALSE(disabled(list, "On: A"));
    EXPECT_FALSE(disabled(list, "On: B"));
    EXPECT_TRUE(disabled(list, "On: C")) << "another release's pack";
    EXPECT_TRUE(disabled(list, "Up: A"));
    EXPECT_FALSE(disabled(list, "Down: A"));
    EXPECT_TRUE(disabled(list, "Down: C"));
    const std::string text = frameText(drawTexturePacksPage);
    EXPECT_NE(text.find("10 replacement textures from 1 pack"), std::string::npos) << text;
    EXPECT_NE(text.find("other region"), std::string::npos) << text;
    EXPECT_NE(text.find("Reload packs"), std::string::npos) << text;

    // With packs off every switch is disabled, the table stays, and ticking the master switch rescans.
    {
        detail::TexturePackState& s = detail::texturePackState();
        std::lock_guard lock(s.settingsMutex);
        s.settings.enabled = false;
    }
    list = items(drawTexturePacksPage);
    for (const char* label : {"On: A", "On: B", "On: C"}) EXPECT_TRUE(disabled(list, label)) << label;
    EXPECT_TRUE(changedBy("Use texture packs"));
    EXPECT_TRUE(texturePackSettings().enabled);
    EXPECT_TRUE(detail::texturePackBusy()) << "a rescan was asked for";
    EXPECT_NE(frameText(drawTexturePacksPage).find("Loading..."), std::string::npos);
    EXPECT_TRUE(disabled(items(drawTexturePacksPage), "Loading...###reload"));
}

TEST_F(Page, MovingPacksKeepsMissingOnesLast) {
    EXPECT_TRUE(changedBy("Down: A"));
    EXPECT_EQ(order(), "B- A C Gone") << "swapped, the missing pack behind the listed ones";
    EXPECT_TRUE(changedBy("On: B"));
    EXPECT_EQ(order(), "B A C Gone");
}

TEST_F(Page, BudgetCombo) {
    {
        detail::TexturePackState& s = detail::texturePackState();
        std::lock_guard lock(s.settingsMutex);
        s.settings.budget_mb = 3000;
    }
    EXPECT_NE(frameText(drawTexturePacksPage).find("2 GB"), std::string::npos);
    bool changed = false;
    for (int i = 0; i < 3; ++i) frame([&] { changed |= drawTexturePacksPage(); });
    EXPECT_FALSE(changed);
    EXPECT_EQ(texturePackSettings().budget_mb, 3000) << "shown as 2 GB, kept until an item is chosen";
}

TEST_F(Page, DumpSwitchesAndWhatTheySave) {
    EXPECT_FALSE(changedBy("Dump textures")) << "never saved";
    EXPECT_TRUE(detail::textureDumpOn());
    EXPECT_TRUE(changedBy("Include mipmaps"));
    EXPECT_FALSE(texturePackSettings().dump_mips);
    const std::string text = frameText(drawTexturePacksPage);
    EXPECT_NE(text.find("Dumped this session:"), std::string::npos) << "shown while dumping is on";
}

// The page writes back what it changed; packs a scan appended after the frame's copy stay.
TEST_F(Page, WriteBackKeepsPacksAppendedMeanwhile) {
    const TexturePackSettings before = texturePackSettings();
    TexturePackSettings copy = before;
    std::swap(copy.packs[0], copy.packs[2]);
    {
        detail::TexturePackState& s = detail::texturePackState();
        std::lock_guard lock(s.settingsMutex);
        detail::appendNewPacks(s, {{"New", true}});
    }
    detail::storePageChanges(before, copy);
    EXPECT_EQ(order(), "B- Gone A C New");
    // A frame that changed only the budget leaves the list alone.
    copy = texturePackSettings();
    TexturePackSettings budget = copy;
    budget.budget_mb = 4096;
    {
        detail::TexturePackState& s = detail::texturePackState();
        std::lock_guard lock(s.settingsMutex);
        detail::appendNewPacks(s, {{"Newer", true}});
    }
    detail::storePageChanges(copy, budget);
    EXPECT_EQ(order(), "B- Gone A C New Newer");
    EXPECT_EQ(texturePackSettings().budget_mb, 4096);
}

} // namespace
