// The "Texture packs" page on a headless Dear ImGui context: what is editable when, moving packs (missing
// ones stay last), the budget combo, the dump switches and what they save, and the write-back that keeps
// packs a scan added meanwhile.
#include "easel/replacement/engine_state.h"
#include "easel/replacement/texture_hashes.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_convert.h"
#include "menu_imgui.h"
#include "port/opener.h"
#include "port/texture_packs/texture_packs.h"
#include "port/texture_packs/texture_packs_state.h"
#include "support/saved_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace port;

namespace {

// A usable pack gets a root and a layout. An unusable one keeps its root empty and lists the
// regions it was made for instead, which is the state the page shows as "other region" with a dead
// switch.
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

// Fills the shared page state by hand, so no folder is scanned and every expectation follows from
// the settings and packs set here. The state, the dump switch and the engine outlive a test, so
// both SetUp and TearDown clear what they can leave behind.
class Page : public menutest::ImGuiTest {
protected:
    void SetUp() override {
        ImGuiTest::SetUp();
        reset();
        detail::TexturePackState& s = detail::texturePackState();
        // Held to the end of SetUp. reset() locks the same mutex itself, so it has to run before
        // this line.
        std::lock_guard lock(s.settingsMutex);
        s.settings.enabled = true;
        // "Gone" has a setting but no entry in s.packs below, which makes it the missing pack. B
        // is usable but switched off.
        s.settings.packs = {{"A", true}, {"Gone", true}, {"B", false}, {"C", true}};
        // C is enabled in the settings yet unusable, so its disabled switch can only come from the
        // pack and not from its setting.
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
            // The lock covers the clearing alone and is released before the scan flags are
            // touched.
            std::lock_guard lock(s.settingsMutex);
            s.packs.clear();
        }
        // No scanner runs here: a request only leaves its flags.
        detail::takeTexturePackRescan();
        // Taking the request and then finishing it leaves nothing pending, so a rescan asked for
        // by one test does not show as loading in the next.
        detail::finishTexturePackScan();
    }
    // Clicks an item and tells whether the page reported a change to save. The results are ORed,
    // since a later frame that reports nothing must not erase an earlier report.
    bool changedBy(const std::string& label) {
        // The table sizes its columns in its first frames.
        for (int i = 0; i < 2; ++i) frame([] { drawTexturePacksPage(); });
        bool changed = false;
        clickItem(label, [&] { changed |= drawTexturePacksPage(); });
        return changed;
    }
    // The settings' order as one string, with a minus after each pack that is switched off.
    // SetUp's list reads "A Gone B- C".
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
    // A is the first row and C the last, so neither can move further that way. The missing pack
    // has no row of its own.
    EXPECT_TRUE(disabled(list, "Up: A"));
    EXPECT_FALSE(disabled(list, "Down: A"));
    EXPECT_TRUE(disabled(list, "Down: C"));
    const std::string text = frameText(drawTexturePacksPage);
    EXPECT_NE(text.find("10 replacement textures from 1 pack"), std::string::npos) << text;
    EXPECT_NE(text.find("other region"), std::string::npos) << text;
    EXPECT_NE(text.find("Reload packs"), std::string::npos) << text;

    // With packs off every switch is disabled, the table stays, and ticking the master switch rescans.
    {
        // The lock ends with this block, before the page is drawn again and reads the settings.
        detail::TexturePackState& s = detail::texturePackState();
        std::lock_guard lock(s.settingsMutex);
        s.settings.enabled = false;
    }
    list = items(drawTexturePacksPage);
    for (const char* label : {"On: A", "On: B", "On: C"}) EXPECT_TRUE(disabled(list, label)) << label;
    EXPECT_TRUE(changedBy("Use texture packs"));
    EXPECT_TRUE(texturePackSettings().enabled);
    // With no scanner running nobody takes the request, so the loading state stays for the checks
    // below however long they take.
    EXPECT_TRUE(detail::texturePackBusy()) << "a rescan was asked for";
    EXPECT_NE(frameText(drawTexturePacksPage).find("Loading..."), std::string::npos);
    // Dear ImGui builds an item's ID from the part after ###, so the button stays the same item
    // while its caption changes.
    EXPECT_TRUE(disabled(items(drawTexturePacksPage), "Loading...###reload"));
}

TEST_F(Page, MovingPacksKeepsMissingOnesLast) {
    EXPECT_TRUE(changedBy("Down: A"));
    // From "A Gone B- C", A trades places with B, the next listed pack, and not with Gone, which
    // has no row. Gone then moves behind C.
    EXPECT_EQ(order(), "B- A C Gone") << "swapped, the missing pack behind the listed ones";
    EXPECT_TRUE(changedBy("On: B"));
    EXPECT_EQ(order(), "B A C Gone");
}

TEST_F(Page, BudgetCombo) {
    {
        detail::TexturePackState& s = detail::texturePackState();
        std::lock_guard lock(s.settingsMutex);
        // 3000 MB is about 2.9 GB and matches no whole number of gigabytes, so the combo has to
        // show a neighbouring choice.
        s.settings.budget_mb = 3000;
    }
    EXPECT_NE(frameText(drawTexturePacksPage).find("2 GB"), std::string::npos);
    bool changed = false;
    // Frames without input must neither report a change nor write the shown choice back over the
    // stored 3000.
    for (int i = 0; i < 3; ++i) frame([&] { changed |= drawTexturePacksPage(); });
    EXPECT_FALSE(changed);
    EXPECT_EQ(texturePackSettings().budget_mb, 3000) << "shown as 2 GB, kept until an item is chosen";
}

TEST_F(Page, DumpSwitchesAndWhatTheySave) {
    EXPECT_FALSE(changedBy("Dump textures")) << "never saved";
    EXPECT_TRUE(detail::textureDumpOn());
    // Unlike the dump switch, this one is part of the saved settings, so the click reports a
    // change. It starts ticked, so one click clears it.
    EXPECT_TRUE(changedBy("Include mipmaps"));
    EXPECT_FALSE(texturePackSettings().dump_mips);
    const std::string text = frameText(drawTexturePacksPage);
    EXPECT_NE(text.find("Dumped this session:"), std::string::npos) << "shown while dumping is on";
}

// Dumps that cannot be written are counted on the page with the reason of the first, in the warning colour,
// where "0 written, 0 already there" said nothing of them.
TEST_F(Page, FailedDumpsAreCountedWithTheirReason) {
    easel::texture::Dumper& d = easel::texture::dumper();
    // The dumper's counters run for the whole process, so the test measures from this value and
    // puts it back at the end.
    const uint64_t failedAtStart = d.failed.load();
    tktest::TempDir tmp{"texpack-page"};
    detail::TexturePackState& s = detail::texturePackState();
    const std::filesystem::path kept = s.dumpFolder;
    s.dumpFolder = tmp.path() / "dump";
    // With a regular file in the folder's place, nothing can be created beneath it. This gives the
    // "Not a directory" reason expected below.
    tktest::writeFile(s.dumpFolder, "a file where the dump folder should be");
    detail::setTextureDumpOn(true);
    std::vector<uint8_t> texels(easel::gfx::gx_texture_buffer_size(GX_TF_RGBA8, 8, 8, 1), 7);
    easel::gx::TexMapSlot t = easel::gx::default_tex_map_slot();
    // The slot holds only the address of the texels, so the vector has to live until the dumps
    // have been waited for.
    t.data = reinterpret_cast<uint64_t>(texels.data());
    t.width = t.height = 8;
    t.format = GX_TF_RGBA8;
    easel::texture::dump_texture(t, nullptr, easel::texture::texture_hash(t));
    // The failure has to be counted before the statistics are read and the page is drawn.
    easel::texture::wait_for_dumps();
    const easel::texture::ReplacementStats stats = easel::texture::get_stats();
    EXPECT_EQ(stats.dumps_failed - failedAtStart, 1u);
    const std::string text = frameText(drawTexturePacksPage);
    // Built from the running totals rather than from this test's difference, because the page
    // shows the totals. The newline at the end proves that the reason closes the line.
    const std::string line = "Dumped this session: " + std::to_string(stats.dumps_written) + " written, " +
                             std::to_string(stats.dumps_existing) + " already there, " +
                             std::to_string(stats.dumps_failed) + " failed (Not a directory)\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;

    detail::setTextureDumpOn(false);
    s.dumpFolder = kept;
    d.failed.store(failedAtStart);
    // The failure texts are guarded by the dumper's mutex, while the counter above is stored
    // without it. Both are cleared so that a later test does not see this reason.
    std::lock_guard lock(d.mutex);
    d.first_failure.clear();
    d.failures_logged.clear();
}

// The folder line says which variable named the folder, and why a TK_TEXPACK_DIR that names none is not
// used; a folder opener that fails is said beside its own button, the packs folder's and the dump
// folder's apart.
TEST_F(Page, TheFolderLineAndAFailedOpenerBesideItsButton) {
    tktest::TempDir tmp{"texpack-page"};
    const std::filesystem::path packs = tmp.path() / "packs";
    const std::filesystem::path dump = tmp.path() / "dump";
    detail::TexturePackState& s = detail::texturePackState();
    s.packsFolder = packs;
    s.dumpFolder = dump;
    tktest::SavedEnv saved{"TK_TEXPACK_DIR"};
    // Three cases follow: the variable names the folder in use, it is unset, and it is set to
    // something unusable while the folder stays the same. Only the first gets the suffix.
    setenv("TK_TEXPACK_DIR", packs.c_str(), 1);
    EXPECT_NE(frameText(drawTexturePacksPage).find("Folder: " + packs.string() + " (named by TK_TEXPACK_DIR)\n"),
              std::string::npos);
    unsetenv("TK_TEXPACK_DIR");
    EXPECT_NE(frameText(drawTexturePacksPage).find("Folder: " + packs.string() + "\n"), std::string::npos);
    // No shell is involved, so the tilde stays a literal character and the value is not an
    // absolute path.
    setenv("TK_TEXPACK_DIR", "~/packs", 1);
    s.packsFolderNotice = "The folder TK_TEXPACK_DIR names for the texture packs, ~/packs, cannot be used.";
    std::string text = frameText(drawTexturePacksPage);
    EXPECT_NE(text.find("Folder: " + packs.string() + "\n" + s.packsFolderNotice + "\n"), std::string::npos) << text;
    s.packsFolderNotice.clear();

    const std::filesystem::path opener = tmp.path() / "xdg-open";
    tktest::writeFile(opener, "#!/bin/sh\nexit 3\n");
    // The script is started as a program, so it needs the execute bit.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    detail::setOpenerProgram(opener.string());
    const std::string packsFailed = "Could not open the texture packs folder: no file manager is set up to open it "
                                    "(xdg-open found none). Open it yourself: " + packs.string();
    const std::string dumpFailed = "Could not open the dump folder: no file manager is set up to open it (xdg-open "
                                   "found none). Open it yourself: " + dump.string();
    // The opener's result arrives some time after the click, so the page is redrawn until the
    // message appears, with 1000 pauses of 10 ms or about ten seconds at most. The last frame
    // stays in text for the checks that follow.
    const auto shownWithin = [&](const std::string& said) {
        for (int frames = 0; frames < 1000; ++frames) {
            text = frameText(drawTexturePacksPage);
            if (text.find(said) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    clickItem("Open texture packs folder", [] { drawTexturePacksPage(); });
    EXPECT_TRUE(shownWithin(packsFailed)) << text;
    // Beside the packs folder's buttons, before the status line under them.
    EXPECT_NE(text.find("[ Reload packs ]\n" + packsFailed + "\n"), std::string::npos) << text;
    // Only the packs folder has been tried so far, so a message shared by both buttons would fail
    // here.
    EXPECT_EQ(text.find(dumpFailed), std::string::npos) << text;
    clickItem("Open dump folder", [] { drawTexturePacksPage(); });
    EXPECT_TRUE(shownWithin(dumpFailed)) << text;
    EXPECT_NE(text.find("[ Open dump folder ]\n" + dumpFailed), std::string::npos) << text;
    // The opener and the folders are shared state and would otherwise still point into the
    // temporary folder after it is gone.
    detail::setOpenerProgram("xdg-open");
    s.packsFolder.clear();
    s.dumpFolder.clear();
}

// The page writes back what it changed; packs a scan appended after the frame's copy stay.
// The packs folder's line and the dump folder's at the menu's size in a 1280x720 and a 1280x960 window stay
// inside the panel, drawn whole: wrapped at its blanks, and anywhere in a path that has none.
TEST_F(Page, LongFolderPathsWrapInsideThePanel) {
    // This path has blanks to wrap at. The dump path below has none and must break inside a name.
    const std::string packs = "/home/a-player-with-a-long-account-name/.local/share/Tamro's Korvath Recompiled/texture_packs";
    const std::string dump =
        "/mnt/storage-of-the-second-disk/texture-work/dumps-for-the-high-resolution-pack-of-the-whole-game/GTKE52";
    detail::TexturePackState& s = detail::texturePackState();
    s.packsFolder = packs;
    s.dumpFolder = dump;
    tktest::SavedEnv saved{"TK_TEXPACK_DIR"};
    setenv("TK_TEXPACK_DIR", packs.c_str(), 1);
    for (const auto& [width, height] : {std::pair{1280, 720}, {1280, 960}}) {
        const PageExtent page = panelFrames(width, height, [] { drawTexturePacksPage(); });
        EXPECT_LE(page.right, page.pageRight) << width << "x" << height << ": the page runs past the panel's edge";
    }
    const std::string text = frameText(drawTexturePacksPage);
    // Finding each path in one piece shows that wrapping neither cut characters nor put line
    // breaks into the text.
    EXPECT_NE(text.find("Folder: " + packs + " (named by TK_TEXPACK_DIR)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Folder: " + dump + "\n"), std::string::npos) << text;
}

// Calls the write-back directly with the copy a frame started from and the copy it edited, while
// the live settings grow in between.
TEST_F(Page, WriteBackKeepsPacksAppendedMeanwhile) {
    const TexturePackSettings before = texturePackSettings();
    TexturePackSettings copy = before;
    // Swaps A and B in "A Gone B- C", giving "B- Gone A C". Gone keeps its place because the
    // page's own move is not involved.
    std::swap(copy.packs[0], copy.packs[2]);
    {
        detail::TexturePackState& s = detail::texturePackState();
        std::lock_guard lock(s.settingsMutex);
        // Called with settingsMutex held, like a scan that ends between the frame's copy and its
        // write-back.
        detail::appendNewPacks(s, {{"New", true}});
    }
    detail::storePageChanges(before, copy);
    // New is in neither copy, so it is kept behind the reordered packs instead of being lost with
    // the old list.
    EXPECT_EQ(order(), "B- Gone A C New");
    // A frame that changed only the budget leaves the list alone.
    copy = texturePackSettings();
    // Both copies now hold the same pack list and differ only in the budget. Writing the whole
    // copy back would drop Newer, which is added after it was taken.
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
