// The developer sections of the menu on a headless Dear ImGui context: warp buttons only in play, the
// unused maps, the queued-warp notice, entry points on map 2, the Latin-line switch per release, one
// save per change and none for the info overlay, and the spawn page's note outside play.
#include "menu_imgui.h"

#include "../patches/patch_guest.h"
#include "port/data_dirs.h"
#include "port/install_state.h"
#include "port/settings/settings.h"
#include "recomp/core/hle.h"
#include "recomp/devtools/dev_pages.h"
#include "recomp/devtools/dev_spawn.h"
#include "recomp/devtools/dev_tools.h"
#include "recomp/menu_services.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using menutest::ImGuiTest;
using namespace recomp;

// Opens a tree node of the current window before it is drawn.
void openNode(const char* label) { ImGui::GetStateStorage()->SetInt(ImGui::GetID(label), 1); }

// The node is forced open on every frame this page is drawn, because Dear ImGui does not submit
// the buttons of a closed node and they could not be found or clicked.
void debugTab() {
    openNode("Korvath entry points");
    recomp::devToolsPage();
}

// Guest memory, settings, environment and data folders are shared by the whole process, so each
// test starts from a reset and clears up after itself. The folders live under a temporary
// directory, which keeps the saves counted here away from the user's own settings.
class DevPages : public ImGuiTest {
protected:
    void SetUp() override {
        ImGuiTest::SetUp();
        g = &patchtest::guest();
        patchtest::reset(*g);
        fs::create_directories(tmp.path() / "home");
        setenv("HOME", (tmp.path() / "home").c_str(), 1);
        // A variable set on the machine running the tests must not move the settings folder out of
        // the temporary directory.
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TK_PORTABLE"}) unsetenv(v);
        port::testing::setProgramFolder(tmp.path() / "game");
        port::testing::resetDataLayout();
        // The folder must exist before savesDuring, since inotify can only watch a path that is
        // there.
        fs::create_directories(port::configDir());
        port::settings() = port::Settings{};
        recomp::testing::resetDevTools();
    }
    void TearDown() override {
        // Tests change the running release and SetUp does not set it, so it has to go back to 0
        // here.
        port::installState().runningRelease = 0;
        port::settings() = port::Settings{};
        port::testing::setProgramFolder({});
        port::testing::resetDataLayout();
        recomp::testing::resetDevTools();
        ImGuiTest::TearDown();
    }
    // The game in play on a map: a load, then one frame.
    void play() {
        // Map 4 is written first, then scene 3 both as the loaded scene and as the current one.
        // The load hook and one end of frame follow, because play is only recognised from a load
        // whose two scene words agree.
        wr32(0x804D80C8, 4);
        wr32(0x803A3AE4, 3);
        wr32(0x804D80A0, 3);
        Ctx c;
        hleLookup("fn_8000C188")(c);
        hleLookup("TKChangeFrameBuffer__Fv")(c);
        ASSERT_TRUE(isInGame());
    }
    // settings.ini written (renamed into place) while f runs.
    int savesDuring(const std::function<void()>& f) {
        // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for
        // another event.
        const int fd = inotify_init1(IN_NONBLOCK);
        // The watch starts before f runs. A rename arrives as a move under the final name, so
        // closing a temporary file with another name is not counted as a second save.
        inotify_add_watch(fd, port::configDir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        f();
        int saves = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len && std::string(e->name) == "settings.ini") saves++;
                // Records vary in length: a fixed header is followed by len bytes of padded name.
                // Stepping by the header alone would land inside the name.
                p += sizeof(inotify_event) + e->len;
            }
        }
        close(fd);
        return saves;
    }
    tktest::TempDir tmp{"tk-dev-pages"};
    tktest::FakeGuest* g = nullptr;
};

TEST_F(DevPages, WarpButtonsWaitForPlayAndTheUnusedListHasFourMaps) {
    // Nothing is loaded yet, so the buttons are still listed but must be disabled.
    auto list = items(unusedAreasPage);
    std::vector<std::string> goes;
    for (const auto& i : list)
        if (i.label.rfind("Go##unusedmaps", 0) == 0) {
            goes.push_back(i.label);
            EXPECT_TRUE(i.disabled) << i.label;
        }
    // The number in a label is the map number, not the row, which is why the list goes 0, 5, 7, 8.
    EXPECT_EQ(goes, (std::vector<std::string>{"Go##unusedmaps0", "Go##unusedmaps5", "Go##unusedmaps7",
                                              "Go##unusedmaps8"}));
    EXPECT_NE(frameText(unusedAreasPage).find("Warps are available while playing"), std::string::npos);

    play();
    list = items(recomp::devToolsPage);
    size_t all = 0;
    for (const auto& i : list)
        if (i.label.rfind("Go##allmaps", 0) == 0) {
            all++;
            EXPECT_FALSE(i.disabled);
        }
    EXPECT_EQ(all, 14u);
    const std::string text = frameText(recomp::devToolsPage);
    EXPECT_EQ(text.find("Warps are available while playing"), std::string::npos);
    size_t tags = 0;
    // Only the word followed by a space or a line end counts as a tag, so a longer word such as
    // "unusedmaps" is passed over. Other text may hold the word too, hence at least four and not
    // exactly four.
    for (size_t at = text.find("unused"); at != std::string::npos; at = text.find("unused", at + 1))
        tags += text.compare(at, 7, "unused\n") == 0 || text.compare(at, 7, "unused ") == 0;
    EXPECT_GE(tags, 4u);

    // A Go button queues the warp, and the notice shows until it is applied.
    clickItem("Go##allmaps8", recomp::devToolsPage);
    s32 map = -1, point = -1;
    ASSERT_TRUE(pendingWarp(map, point));
    EXPECT_EQ(map, 8);
    EXPECT_EQ(point, 0);
    EXPECT_NE(frameText(recomp::devToolsPage).find("Warp queued (applied when no transition, event or menu is active)..."),
              std::string::npos);
    // The warp to map 8 is still queued, since no frame has run to apply it. This click replaces
    // it with map 2, point 7.
    clickItem("Go##ap7", debugTab);
    ASSERT_TRUE(pendingWarp(map, point));
    EXPECT_EQ(map, 2);
    EXPECT_EQ(point, 7);
    int n = 0;
    // The table is not indexed by appear point: row 5 holds point 7, and the button's label
    // carries the point.
    EXPECT_EQ(korvathEntryPoints(n)[5].appearPoint, 7);
    EXPECT_EQ(n, 10);
}

TEST_F(DevPages, TheLatinLineNeedsTheFontTestAndTheUsRelease) {
    struct Case {
        int release;
        bool fontTest, disabled;
    };
    // The switch is usable in one combination only, release 0 with the font test on. Releases 1
    // and 2 keep it disabled even with the font test on.
    for (const Case& k : {Case{0, false, true}, Case{0, true, false}, Case{1, true, true}, Case{2, true, true}}) {
        port::installState().runningRelease = k.release;
        port::settings().debug.font_test = k.fontTest;
        EXPECT_EQ(disabled(items(recomp::devToolsPage), "Latin last line (PAL fix)"), k.disabled)
            << k.release << " " << k.fontTest;
    }
    port::installState().runningRelease = 1;
    EXPECT_TRUE(disabled(items(unusedAreasPage), "Go##room0")) << "leftover rooms are for the US release";
}

TEST_F(DevPages, ASwitchSavesOnceAndTheInfoOverlayNever) {
    EXPECT_EQ(savesDuring([&] { clickItem("Debug mode (Tamro debug flags)", recomp::devToolsPage); }), 1);
    EXPECT_TRUE(port::settings().debug.tamro_debug_flags.load());
    // The overlay's state is compared with what it was before the click, so the test does not
    // depend on its default.
    const bool before = infoOverlayOn();
    EXPECT_EQ(savesDuring([&] { clickItem("Info overlay (F3)", recomp::devToolsPage); }), 0);
    EXPECT_NE(infoOverlayOn(), before);
    EXPECT_EQ(savesDuring([&] { clickItem("Unused depth blur pass", unusedAreasPage); }), 1);
    EXPECT_TRUE(port::settings().debug.depth_blur.load());
}

TEST_F(DevPages, TheSpawnPageIsForPlayOnly) {
    for (bool inGame : {false, true}) {
        const auto page = [inGame] {
            openNode("Spawn character (never placed in retail)");
            spawnCharacterPage(inGame);
        };
        // The note and the disabled button go together: both are expected outside play and neither
        // in play.
        EXPECT_EQ(frameText(page).find("Available while playing.") != std::string::npos, !inGame);
        EXPECT_EQ(disabled(items(page), "Spawn##sp6"), !inGame);
    }
    const auto page = [] {
        openNode("Spawn character (never placed in retail)");
        spawnCharacterPage(true);
    };
    // Drops any earlier request, so the load seen below can only come from this click.
    recomp::testing::resetDevSpawn();
    clickItem("Spawn##sp6", page);
    // The request reaches the game thread, which starts loading the lance's model (type 165).
    wr32(0x8033B590 + 28 * 165, 12);
    // With the record emptied, the last call below must have been made by devSpawnFrame.
    g->calls.clear();
    Ctx c;
    devSpawnFrame(c);
    ASSERT_FALSE(g->calls.empty());
    EXPECT_EQ(g->calls.back().name, "fn_800620F4");
    // The loader gets resource 12, read from the first word of type 165's 28-byte row, and not the
    // type number itself.
    EXPECT_EQ(g->calls.back().ctx.r[3], 12u);
}

} // namespace
