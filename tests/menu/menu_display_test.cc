// The settings menu on a real window under the X server, driven like a player would: F1 and
// Escape, scripted clicks, real mouse clicks on a slider's step button; screenshots of every page
// go to the test log.
#include "run_program.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class MenuDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
        fs::create_directories(home());
    }
    fs::path home() const { return tmp.path() / "home"; }
    fs::path config() const { return home() / ".config" / "Tamro's Korvath Recompiled"; }
    fs::path settingsIni() const { return config() / "settings.ini"; }

    // Runs the harness with these variables on top of a fresh home folder, in a new player's environment,
    // started through `wrapper` when one is given; its output.
    std::string run(const std::vector<std::string>& vars, const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> extra = {"SDL_VIDEO_DRIVER=x11", "TK_BACKGROUND=1"};
        extra.insert(extra.end(), vars.begin(), vars.end());
        std::vector<std::string> argv = {"/usr/bin/env", "-i"};
        for (const std::string& e : tktest::scratchEnvironment(home(), extra)) argv.push_back(e);
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        argv.push_back(TK_MENU_HARNESS);
        const tktest::ProgramResult r = tktest::runProgram(argv);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    }
    tktest::TempDir tmp{"tk-menu"};
};

// F1 opens, a held F1 (key repeats) changes nothing, Escape closes and a second Escape does nothing;
// opening and closing without a change writes no settings.ini.
TEST_F(MenuDisplayTest, F1TogglesOnceAndEscapeCloses) {
    const std::string out = run({"TK_TEST_FRAMES=40", "TK_TEST_KEYS=5:F1;6:F1+;7:F1+;8:F1+;20:Esc;30:Esc"});
    EXPECT_NE(out.find("[harness] start menu closed"), std::string::npos) << out;
    EXPECT_NE(out.find("[harness] frame 5: menu open"), std::string::npos) << out;
    EXPECT_NE(out.find("[harness] frame 20: menu closed"), std::string::npos) << out;
    EXPECT_EQ(count(out, ": menu open"), 1u) << out;
    EXPECT_EQ(count(out, ": menu closed"), 1u) << out;
    EXPECT_EQ(out.find("settings.ini written"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(settingsIni()));
}

// TK_MENU_TAB starts the menu open on the Enhancements tab and keeps that second-level tab selected;
// an "open=" script item picks a tab and "close" closes the menu after the given game frames.
TEST_F(MenuDisplayTest, TabRequests) {
    std::string out = run({"TK_TEST_FRAMES=12", "TK_MENU_TAB=Gameplay", "TK_TEST_LIST_AT=10:x"});
    EXPECT_NE(out.find("[harness] start menu open"), std::string::npos) << out;
    EXPECT_NE(out.find("[harness] drawn 'Reset gameplay options'"), std::string::npos) << out;

    out = run({"TK_TEST_FRAMES=30", "TK_MENU_CLICK=0:open=Visuals/Rendering;10:close", "TK_TEST_LIST_AT=5:x"});
    EXPECT_NE(out.find("[menu-click] open=Visuals/Rendering frame 0"), std::string::npos) << out;
    EXPECT_NE(out.find("[harness] drawn 'Integer-accurate TEV'"), std::string::npos) << out;
    EXPECT_NE(out.find("[menu-click] close frame 10"), std::string::npos) << out;
    EXPECT_NE(out.find("[harness] frame 10: menu closed"), std::string::npos) << out;
}

// "Quit game" only asks; "Quit" in the question ends the loop.
TEST_F(MenuDisplayTest, QuitAsksAndQuits) {
    std::string out = run({"TK_TEST_FRAMES=60", "TK_MENU_CLICK=0:open=Sound;5:Quit game"});
    EXPECT_NE(out.find("[menu-click] Quit game frame"), std::string::npos) << out;
    EXPECT_EQ(out.find(": quit"), std::string::npos) << out;
    EXPECT_NE(out.find("end after 60 frames"), std::string::npos) << out;

    out = run({"TK_TEST_FRAMES=200", "TK_MENU_CLICK=0:open=Sound;5:Quit game;5:Quit"});
    const size_t asked = out.find("[menu-click] Quit game frame");
    ASSERT_NE(asked, std::string::npos) << out;
    EXPECT_NE(out.find(": quit", asked), std::string::npos) << out;
    EXPECT_EQ(out.find("end after 200 frames"), std::string::npos) << out;
}

// Timed settings: due entries are applied in order, an unknown key is reported, a malformed item is
// skipped, and none of it counts as a change to save.
TEST_F(MenuDisplayTest, TimedSettings) {
    const std::string out =
        run({"TK_TEST_FRAMES=30", "TK_SETTINGS_AT=12:video.vsync=0,video.nosuchkey=1;0:video.hud_keep_4x3=0,video=1.5"});
    EXPECT_NE(out.find("[settings] frame 0: video.hud_keep_4x3=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[settings] frame 12: video.vsync=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[settings] frame 12: video.nosuchkey=1 (unknown key)"), std::string::npos) << out;
    EXPECT_EQ(out.find("video=1.5"), std::string::npos) << out;
    EXPECT_EQ(out.find("settings.ini written"), std::string::npos) << out;
}

// The timed settings are an environment switch: when the player changes a setting in the menu, the
// save writes that change and the player's own values beneath the switch's.
TEST_F(MenuDisplayTest, TimedSettingsAreNotSavedWithThePlayersChange) {
    const std::string out = run({"TK_TEST_FRAMES=50", "TK_SETTINGS_AT=0:video.vsync=0,video.hud_keep_4x3=0",
                                 "TK_MENU_CLICK=2:open=Visuals/General;30:close", "TK_TEST_PRESS=10:Field of view"});
    EXPECT_EQ(count(out, "settings.ini written"), 1u) << out;
    const std::string ini = tktest::readFile(settingsIni());
    for (const char* line : {"fov_scale=1.01\n", "vsync=true\n", "hud_keep_4x3=true\n"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << " in\n" << ini;
}

// The tab bars stay in place while a long page scrolls under them: after the wheel has scrolled the
// General page, a click where the player saw the "Rendering" tab opens that page and changes nothing
// on the General page (the field of view, "Keep HUD at 4:3").
TEST_F(MenuDisplayTest, TheTabBarsStayWhileThePageScrolls) {
    fs::create_directories(TK_SHOTS_DIR);
    const std::string out =
        run({"TK_TEST_FRAMES=60", "TK_MENU_CLICK=0:open=Visuals/General", "TK_TEST_WHEEL=15:10;16:10",
             "TK_TEST_PLACE_AT=10:VSync;25:VSync", "TK_TEST_TAB_CLICK=30:Rendering", "TK_TEST_LIST_AT=45:x",
             "TK_TEST_SHOTS_AT=25:scrolled-general;45:rendering-after-click",
             "TK_TEST_SHOTS_DIR=" + std::string(TK_SHOTS_DIR)});
    // The wheel scrolled the page: its widgets moved up.
    float top = 0, scrolled = 0;
    const size_t first = out.find("[harness] frame 10: 'VSync' at y "), second = out.find("[harness] frame 25: 'VSync' at y ");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + first, "[harness] frame 10: 'VSync' at y %f", &top), 1);
    ASSERT_EQ(std::sscanf(out.c_str() + second, "[harness] frame 25: 'VSync' at y %f", &scrolled), 1);
    EXPECT_LT(scrolled, top - 50) << out;
    const size_t clicked = out.find("[harness] shot ", out.find("[harness] shot ") + 1);
    ASSERT_NE(clicked, std::string::npos) << out;
    const std::string after = out.substr(second, clicked - second);
    EXPECT_NE(after.find("drawn 'Integer-accurate TEV'"), std::string::npos) << "the Rendering page\n" << out;
    EXPECT_EQ(after.find("drawn 'Keep HUD at 4:3'"), std::string::npos) << out;
    EXPECT_EQ(out.find("dirty 1"), std::string::npos) << "the click changed a setting\n" << out;
    EXPECT_EQ(out.find("settings.ini written"), std::string::npos) << out;
}

// "Restore defaults" writes the defaults and leaves nothing pending; when settings.ini cannot be
// written the change stays pending and the menu says so.
TEST_F(MenuDisplayTest, RestoreDefaults) {
    const std::string clicks = "TK_MENU_CLICK=0:open=Game;5:Restore all defaults;5:Restore defaults";
    std::string out = run({"TK_TEST_FRAMES=120", clicks});
    EXPECT_NE(out.find("[menu-click] Restore defaults"), std::string::npos) << out;
    EXPECT_EQ(count(out, "settings.ini written"), 1u) << out;
    EXPECT_EQ(out.find("dirty 1"), std::string::npos) << out;
    ASSERT_TRUE(fs::exists(settingsIni()));

    // settings.ini is a folder: kept at load, so every save of the run refuses.
    fs::remove(settingsIni());
    fs::create_directories(settingsIni() / "inside");
    out = run({"TK_TEST_FRAMES=120", clicks, "TK_TEST_SHOTS_AT=60:save-failed",
               "TK_TEST_SHOTS_DIR=" + std::string(TK_SHOTS_DIR)});
    EXPECT_NE(out.find("dirty 1"), std::string::npos) << out;
    EXPECT_EQ(out.find("dirty 0"), std::string::npos) << out;
    EXPECT_NE(out.find("[menu] settings not saved; the changes stay pending"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(settingsIni()));
}

// A settings folder on a full or read-only disk, as an installed game meets it (no setup window):
// the menu layer says so from the start, and a change that cannot be saved says why, on screen.
TEST_F(MenuDisplayTest, AnUnwritableSettingsFolderIsSaidOnScreenWithItsReason) {
    const tktest::ProgramResult probe = tktest::runProgram({TK_FULL_DISK_RUN, tmp.path().string(), "/bin/true"});
    if (probe.exitCode == 77) GTEST_SKIP() << "this system grants no user namespace: " << probe.output;
    struct Case {
        const char* name;
        std::vector<std::string> cover; // full_disk_run's arguments before the folder
        std::string folder;             // what the folder notice says of it
        std::string reason;
    };
    const Case cases[] = {
        {"full", {}, " is on a full disk (No space left on device), so the game cannot be installed or keep its "
                     "settings. Free some space on that disk and start the game again.",
         "No space left on device"},
        {"read-only", {"--read-only"}, " cannot be written (Read-only file system), so the game cannot be installed "
                                       "or keep its settings. Make it writable (or set XDG_CONFIG_HOME to a folder "
                                       "you own) and start the game again.",
         "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(config());
        std::vector<std::string> wrapper = {TK_FULL_DISK_RUN};
        wrapper.insert(wrapper.end(), c.cover.begin(), c.cover.end());
        wrapper.push_back(config().string());
        const std::string out = run({"TK_TEST_FRAMES=50", "TK_MENU_CLICK=2:open=Visuals/General;30:close",
                                     "TK_TEST_PRESS=10:Field of view", "TK_TEST_TEXT_AT=40:x",
                                     "TK_TEST_SHOTS_AT=40:unwritable-" + std::string(c.name),
                                     "TK_TEST_SHOTS_DIR=" + std::string(TK_SHOTS_DIR)},
                                    wrapper);
        EXPECT_NE(out.find("[harness] text The game's settings folder " + config().string() + c.folder),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("[harness] text Settings could not be saved to " + settingsIni().string() + " (" + c.reason +
                           "). Your changes stay in effect and are saved again when the menu closes."),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("[harness] frame 30: menu closed"), std::string::npos) << out;
    }
}

// A settings.ini linked to a place that is not there (a dotfiles folder not there yet, a drive not
// mounted) is left alone by every save: the menu layer says so from the start, on screen, so that the player
// does not lose the run's changes unawares; the link stays as it is and its place is not made.
TEST_F(MenuDisplayTest, ASettingsLinkThatLeadsNowhereIsSaidOnScreenFromTheStart) {
    fs::create_directories(config());
    const fs::path nowhere = tmp.path() / "unmounted" / "settings.ini";
    fs::create_symlink(nowhere, settingsIni());
    const std::string out = run({"TK_TEST_FRAMES=40", "TK_MENU_CLICK=2:open=Visuals/General;20:close",
                                 "TK_TEST_PRESS=10:Field of view", "TK_TEST_TEXT_AT=5:x"});
    EXPECT_NE(out.find("[harness] text The game's settings file " + settingsIni().string() +
                       " is a link to a place that is not there, " + nowhere.string() +
                       ", so the game cannot keep its settings: what you change in the menu lasts until the game "
                       "ends. Make the link lead to a file, or remove it, and start the game again."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[harness] frame 20: menu closed"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_symlink(settingsIni()));
    EXPECT_EQ(fs::read_symlink(settingsIni()), nowhere);
    EXPECT_FALSE(fs::exists(nowhere.parent_path())) << "a link is never followed to make its place";
}

// The ID sweep walks all 15 pages and quits: the planted pair of buttons on the Game page is the
// one conflict it reports, so the real pages have none.
TEST_F(MenuDisplayTest, IdConflictSweep) {
    const std::string out = run({"TK_TEST_FRAMES=40000", "TK_MENU_ID_CHECK=selftest"});
    EXPECT_NE(out.find("[menu-id] sweep start (15 pages)"), std::string::npos) << out;
    EXPECT_EQ(count(out, "[menu-id] CONFLICT 0x"), 1u) << out;
    EXPECT_NE(out.find(" on Game at ("), std::string::npos) << out;
    EXPECT_NE(out.find("ID check self-test"), std::string::npos) << "the tool's path names the widget\n" << out;
    EXPECT_NE(out.find("[menu-id] sweep done: 1 ID conflict\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[menu-id] shot Visuals-General scroll 0"), std::string::npos) << out;
    EXPECT_NE(out.find("[menu-id] shot Controls-DSU scroll 0"), std::string::npos) << out;
    EXPECT_NE(out.find(": quit"), std::string::npos) << out;
}

// Every page draws: a screenshot of each goes to the test log. A real click on a slider's "+"
// changes it, and closing the menu then writes settings.ini once.
TEST_F(MenuDisplayTest, PagesDrawAndAChangeIsSavedOnce) {
    const char* pages[][2] = {{"Visuals/General", "visuals-general"},
                              {"Visuals/Rendering", "visuals-rendering"},
                              {"Visuals/Enhanced lighting", "visuals-enhanced-lighting"},
                              {"Visuals/Texture packs", "visuals-texture-packs"},
                              {"Sound", "sound"},
                              {"Controls/Bindings", "controls"},
                              {"Enhancements/General", "enhancements-general"},
                              {"Enhancements/Gameplay", "enhancements-gameplay"},
                              {"Enhancements/Silly", "enhancements-silly"},
                              {"Enhancements/Unused content", "enhancements-unused-content"},
                              {"Enhancements/Debug", "enhancements-debug"},
                              {"Game", "game"}};
    std::string clicks = "TK_MENU_CLICK=", shots = "TK_TEST_SHOTS_AT=";
    uint32_t frame = 0;
    for (const auto& p : pages) {
        clicks += std::to_string(frame) + ":open=" + p[0] + ";";
        shots += std::to_string(frame + 8) + ":" + p[1] + ";";
        frame += 10;
    }
    // Back to General: one press of "+" on "Field of view", then close.
    clicks += std::to_string(frame) + ":open=Visuals/General;" + std::to_string(frame + 20) + ":close";
    const std::string press = "TK_TEST_PRESS=" + std::to_string(frame + 8) + ":Field of view";
    const fs::path dir = fs::path(TK_SHOTS_DIR) / "pages";
    fs::create_directories(dir);
    const std::string out = run({"TK_TEST_FRAMES=" + std::to_string(frame + 40), clicks, shots, press,
                                 "TK_TEST_SHOTS_DIR=" + dir.string()});
    for (const auto& p : pages) {
        const fs::path png = dir / (std::string(p[1]) + ".png");
        EXPECT_TRUE(fs::exists(png)) << png;
        std::printf("[test] screenshot %s\n", png.c_str());
    }
    EXPECT_EQ(out.find("no slider"), std::string::npos) << out;
    EXPECT_EQ(count(out, "settings.ini written"), 1u) << out;
    EXPECT_NE(out.find("dirty 1"), std::string::npos) << out;
    EXPECT_NE(out.find("dirty 0"), std::string::npos) << out;
    ASSERT_TRUE(fs::exists(settingsIni()));
    EXPECT_NE(tktest::readFile(settingsIni()).find("fov_scale=1.01\n"), std::string::npos);
}

// The Texture packs page: moving the top pack down puts it below the second, and the pack missing from
// the folder stays behind both in the saved order. A timed budget of 10 MB becomes 64 MB for the run and
// is never saved.
TEST_F(MenuDisplayTest, TexturePacksOrderAndBudget) {
    const fs::path packs = tmp.path() / "packs";
    for (const char* p : {"Alpha", "Beta"}) tktest::writeFile(packs / p / "tex1_4x4_0123_5.png", "x");
    tktest::writeFile(settingsIni(), "[texture_packs]\nenabled=1\nbudget_mb=2048\npack0=1,Alpha\npack1=1,Gone\n"
                                     "pack2=0,Beta\n");
    const std::string out = run({"TK_TEST_FRAMES=60", "TK_TEXPACK_DIR=" + packs.string(), "TK_TEXPACK_AT=0:budget=10",
                                 "TK_MENU_CLICK=0:open=Visuals/Texture packs;20:Down: Alpha;40:close"});
    EXPECT_NE(out.find("[menu-click] Down: Alpha"), std::string::npos) << out;
    EXPECT_NE(out.find("[texpacks] frame 0: budget=10"), std::string::npos) << out;
    EXPECT_NE(out.find("(0 MB of 64 MB budget)"), std::string::npos) << out;
    const std::string ini = tktest::readFile(settingsIni());
    EXPECT_NE(ini.find("[texture_packs]\nenabled=1\nbudget_mb=2048\ndump_mips=1\npack0=0,Beta\npack1=1,Alpha\n"
                       "pack2=1,Gone\n"),
              std::string::npos)
        << ini;
}

// With the game's controllers read every frame, port 1 has the keyboard profile, which binds the
// mouse buttons to L and R. A click in the open menu still reaches the menu, both when the pointer
// rests on the "+" first (the X pointer itself moves) and when it arrives with the press in one frame.
TEST_F(MenuDisplayTest, MenuClicksWithTheMouseBoundToAPort) {
    for (const char* hover : {"TK_TEST_HOVER=6:Field of view", "TK_TEST_HOVER="}) {
        fs::remove_all(home());
        fs::create_directories(home());
        const std::string out = run({"TK_TEST_FRAMES=40", "TK_VIRTUAL_PAD=0:attach",
                                     "TK_MENU_CLICK=0:open=Visuals/General;30:close", hover,
                                     "TK_TEST_PRESS=10:Field of view"});
        EXPECT_NE(out.find("[controls] port 1: keyboard"), std::string::npos) << out;
        EXPECT_NE(out.find("dirty 1"), std::string::npos) << hover << "\n" << out;
        ASSERT_TRUE(fs::exists(settingsIni())) << hover << "\n" << out;
        EXPECT_NE(tktest::readFile(settingsIni()).find("fov_scale=1.01\n"), std::string::npos) << hover;
    }
}

// "+" beside Menu size pressed again and again by a pointer that stays where it is, in a 1280x960 window with
// the menu opened at Auto: each press one preset further, up to 300 % (200 % in effect, the largest that
// fits the window). The panel was pushed left from under the pointer at 150 %, and the next press chose Auto.
TEST_F(MenuDisplayTest, MenuSizePlusUnderAStillPointer) {
    std::string presses = "TK_TEST_PRESS_STILL=";
    for (int frame = 10; frame <= 90; frame += 10) presses += std::to_string(frame) + ":Menu size;";
    const std::string out =
        run({"TK_TEST_FRAMES=110", "TK_TEST_WINDOW=1280x960", "TK_MENU_CLICK=0:open=Visuals/General", presses});
    const std::string line = "[ui] menu size set to ";
    std::vector<std::string> set;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
        set.push_back(out.substr(at + line.size(), out.find('\n', at) - at - line.size()));
    EXPECT_EQ(set, (std::vector<std::string>{"75%", "100%", "125%", "150%", "175%", "200%", "250%", "300%"})) << out;
    EXPECT_NE(out.find("[ui] menu size 200% (set; auto 100%, fits 200%; window 1280x960"), std::string::npos) << out;
    EXPECT_EQ(out.find("no slider"), std::string::npos) << out;
}

// The Controls tab: TK_CONTROLS_CAPTURE waits on the controller of port 1 (a virtual pad here), whose
// East press binds B; X keeps East too, so both rows are drawn in red (the screenshot goes to the
// test log). Closing the menu saves the new binding.
TEST_F(MenuDisplayTest, ControlsCaptureBindsAPadButton) {
    const fs::path dir = fs::path(TK_SHOTS_DIR) / "controls";
    fs::create_directories(dir);
    const std::string out = run({"TK_TEST_FRAMES=90", "TK_VIRTUAL_PAD=1:attach,40:east=1,43:east=0",
                                 "TK_MENU_CLICK=5:open=Controls/Bindings;80:close", "TK_CONTROLS_CAPTURE=pad:b:1",
                                 "TK_TEST_LIST_AT=30:x;60:x", "TK_TEST_SHOTS_AT=60:conflict",
                                 "TK_TEST_SHOTS_DIR=" + dir.string()});
    const size_t waiting = out.find("[harness] drawn 'Press a button... 6###bind.b.0'");
    EXPECT_NE(waiting, std::string::npos) << "the capture waits and does not time out\n" << out;
    // East reads "B" on this pad's type.
    const size_t bound = out.find("[harness] drawn 'B###bind.b.0'", waiting);
    EXPECT_NE(bound, std::string::npos) << out;
    EXPECT_NE(out.find("[harness] drawn 'B###bind.x.0'", bound), std::string::npos) << out;
    std::printf("[test] screenshot %s\n", (dir / "conflict.png").c_str());
    EXPECT_TRUE(fs::exists(dir / "conflict.png"));
    ASSERT_TRUE(fs::exists(settingsIni())) << out;
    const std::string ini = tktest::readFile(settingsIni());
    EXPECT_NE(ini.find("\nb=button:east\n"), std::string::npos) << ini;
}

// Escape ends a waiting capture without closing the menu (its release does not close it either);
// the next Escape closes it. A capture begun by a click ends by itself after 6 s.
TEST_F(MenuDisplayTest, ControlsCaptureEscapeAndTimeout) {
    std::string out = run({"TK_TEST_FRAMES=60", "TK_MENU_CLICK=0:open=Controls/Bindings",
                           "TK_CONTROLS_CAPTURE=keyboard:a:1", "TK_TEST_KEYS=20:Esc;40:Esc",
                           "TK_TEST_LIST_AT=15:x;30:x"});
    const size_t waiting = out.find("[harness] drawn 'Press a key... 6###bind.a.0'");
    EXPECT_NE(waiting, std::string::npos) << out;
    EXPECT_NE(out.find("[harness] drawn 'E###bind.a.0'", waiting), std::string::npos) << out;
    EXPECT_EQ(out.find("frame 20: menu closed"), std::string::npos) << out;
    EXPECT_NE(out.find("frame 40: menu closed"), std::string::npos) << out;
    EXPECT_EQ(count(out, ": menu closed"), 1u) << out;

    // 25 ms frames: the countdown starts at 6 and the old binding is back after 6 s.
    out = run({"TK_TEST_FRAMES=330", "TK_TEST_FRAME_MS=25", "TK_MENU_CLICK=0:open=Controls/Bindings;10:###bind.b.0",
               "TK_TEST_LIST_AT=40:x;320:x"});
    const size_t clicked = out.find("[harness] drawn 'Press a key... ");
    ASSERT_NE(clicked, std::string::npos) << out;
    EXPECT_NE(out.find("###bind.b.0'", clicked), std::string::npos) << out;
    EXPECT_NE(out.find("[harness] drawn 'Q###bind.b.0'", clicked), std::string::npos) << out;
    EXPECT_EQ(out.find(": menu closed"), std::string::npos) << out;
}

} // namespace
