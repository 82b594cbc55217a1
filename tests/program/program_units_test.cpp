// Pieces of start-up and the main loop that need no window: the loop's stall checks on a made-up
// clock, hang details, the present record's frame labels, the start-up configuration rules, the log
// callback's box text, TK_PEEK and the window's video driver.
#include "app/program/app_main.h"
#include "app/program/main_loop.h"
#include "app/program/video_driver.h"
#include "support/captured_output.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t kSec = 1'000'000'000;

std::vector<std::string> g_reports;
std::vector<std::string> g_lines;
void report(const char* text, bool dump) { g_reports.push_back(std::string(dump ? "dump: " : "") + text); }
void line(const char* text) { g_lines.emplace_back(text); }
int g_dumps = 0;
void dump() { ++g_dumps; }

class Stalls : public ::testing::Test {
protected:
    void SetUp() override {
        g_reports.clear();
        g_lines.clear();
        g_dumps = 0;
    }
    // Iterations every 100 ms from `from` to `to` seconds with the given state.
    void run(port::detail::StallChecks& s, double from, double to, bool pipelined, uint32_t count, bool hidden = false,
             bool held = false, bool begin = false) {
        for (int64_t t = int64_t(from * kSec); t <= int64_t(to * kSec); t += kSec / 10) {
            s.iteration(t, hidden, held, false, pipelined, count);
            if (begin) s.frameBegun(t);
        }
    }
};

TEST_F(Stalls, AGameThatStopsFinishingFramesIsReportedOnceAndItsReturnLogged) {
    port::detail::StallChecks s(0, 5, report, line, dump);
    run(s, 0.1, 15.0, true, 5, false, false, true);
    EXPECT_TRUE(g_reports.empty()) << "15 s exactly is not yet a stall";
    run(s, 15.1, 40.0, true, 5, false, false, true);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0], "dump: the game has not finished a frame for 15 s while the display loop runs "
                            "(interpolated presentation replays its last frame)");
    EXPECT_EQ(g_dumps, 1) << "with the scheduler's state";
    run(s, 40.1, 40.1, true, 6, false, false, true);
    EXPECT_EQ(g_lines, std::vector<std::string>{"[hang] the game finishes frames again"});
    EXPECT_FALSE(s.gameStallReported());
}

TEST_F(Stalls, LockstepHeldAndHiddenGamesAreNotStalls) {
    port::detail::StallChecks s(0, 5, report, line, dump);
    run(s, 0.1, 30.0, false, 5, false, false, true); // lockstep: the watchdog thread reports instead
    run(s, 30.1, 60.0, true, 5, false, true, true);  // held by the pipeline precache
    run(s, 60.1, 90.0, true, 5, true, false, false); // hidden: no frames begun either
    EXPECT_TRUE(g_reports.empty()) << g_reports.front();
}

TEST_F(Stalls, FramesThatCannotBeBegunAreReportedOnce) {
    port::detail::StallChecks s(0, 0, report, line, dump);
    run(s, 0.1, 10.0, false, 0);
    EXPECT_TRUE(g_reports.empty());
    run(s, 10.1, 30.0, false, 0);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0], "dump: the main loop runs but no frame could be begun for 10 s (easel_begin_frame fails)");
    s.frameBegun(int64_t(30.2 * kSec));
    EXPECT_EQ(g_lines, std::vector<std::string>{"[hang] frames are presented again"});
    s.frameEnded();
    EXPECT_FALSE(s.beginStallReported());
}

TEST_F(Stalls, APauseOfTheProcessRestartsTheTimers) {
    port::detail::StallChecks s(0, 0, report, line, dump);
    run(s, 0.1, 9.0, false, 0);
    // Twenty seconds pass without an iteration (a debugger, a suspended machine).
    run(s, 29.0, 38.0, false, 0);
    EXPECT_TRUE(g_reports.empty());
    run(s, 38.1, 39.1, false, 0);
    EXPECT_EQ(g_reports.size(), 1u);
}

TEST(HangDetails, Text) {
    char buf[200];
    port::detail::formatHangDetails(buf, sizeof buf, 1234, false, 0, false, "");
    EXPECT_STREQ(buf, "game frames 1234 (lockstep)");
    port::detail::formatHangDetails(buf, sizeof buf, 1234, true, 1200, true, "render worker: presenting for 2.0 s");
    EXPECT_STREQ(buf, "game frames 1234, 34 since the main thread stopped (interpolated presentation); easel: "
                      "render worker: presenting for 2.0 s");
    port::detail::formatHangDetails(buf, 12, 1234, false, 0, false, "");
    EXPECT_STREQ(buf, "game frames");
}

// The game frame each display frame is labelled with, across two switches to interpolated presenting as
// the drawer test makes them: every display frame names the frame it shows, and one that keeps the last
// picture (no tape yet after a switch) names that picture's frame, never none or the frame the presenter
// showed last before it went back to lockstep.
TEST(FrameLabels, EachDisplayFrameNamesTheFrameItShows) {
    struct Step {
        const char* what;
        bool lockstep;
        uint32_t gameFramesEnded, presents, tapeFrame;
        float alpha;
        int64_t frame;
        float blend;
    };
    const std::vector<Step> steps = {
        {"lockstep", true, 59, 0, 0, 0.0f, 59, 1.0f},
        {"lockstep", true, 60, 0, 0, 0.0f, 60, 1.0f},
        {"the switch to interpolated presenting, a lockstep frame", true, 61, 0, 0, 0.0f, 61, 1.0f},
        {"no tape yet: the last picture kept", false, 63, 0, 0, 0.0f, 61, 1.0f},
        {"no tape yet, again", false, 64, 0, 0, 0.0f, 61, 1.0f},
        {"the first tape", false, 65, 1, 62, 0.25f, 62, 0.25f},
        {"the next", false, 66, 2, 62, 0.75f, 62, 0.75f},
        {"no new tape", false, 66, 2, 62, 0.75f, 62, 0.75f},
        {"the switch back to lockstep, through the presenter", true, 221, 3, 221, 1.0f, 221, 1.0f},
        {"lockstep", true, 254, 3, 221, 1.0f, 254, 1.0f},
        {"the second switch to interpolated presenting", true, 255, 3, 221, 1.0f, 255, 1.0f},
        {"no tape yet after it, the presenter's last present an older frame", false, 257, 3, 221, 1.0f, 255, 1.0f},
        {"its first tape", false, 258, 4, 256, 0.5f, 256, 0.5f},
    };
    port::detail::FrameLabels labels;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const port::detail::FrameLabels::Shown shown = labels.next(s.lockstep, s.gameFramesEnded, s.presents, s.tapeFrame, s.alpha);
        EXPECT_EQ(shown.frame, s.frame);
        EXPECT_FLOAT_EQ(shown.blend, s.blend);
    }
}

TEST(StartupRules, BackendWindowSizeArguments) {
    using port::detail::backendFromText;
    EXPECT_EQ(backendFromText("gles"), EASEL_BACKEND_OPENGLES);
    EXPECT_EQ(backendFromText("vulkan"), EASEL_BACKEND_VULKAN);
    EXPECT_EQ(backendFromText("d3d12"), EASEL_BACKEND_D3D12);
    EXPECT_EQ(backendFromText("D3D12"), EASEL_BACKEND_AUTO) << "names are case-sensitive";
    EXPECT_EQ(backendFromText(""), EASEL_BACKEND_AUTO);

    using port::detail::launchWindowSize;
    EXPECT_EQ(launchWindowSize(0, 0, 21.0f / 9.0f).width, 2240);
    EXPECT_EQ(launchWindowSize(0, 0, 21.0f / 9.0f).height, 960);
    EXPECT_EQ(launchWindowSize(1280, 720, 21.0f / 9.0f).width, 1280) << "--window wins over --aspect";
    EXPECT_EQ(launchWindowSize(0, 0, 0.0f).width, 0) << "auto keeps the default size";

    char a0[] = "prog", a1[] = "--setup", a2[] = "--us-disc", a3[] = "/d/us.iso", a4[] = "--pal-disc";
    char* argv[] = {a0, a1, a2, a3, a4};
    EXPECT_TRUE(port::hasArg(5, argv, "--setup"));
    EXPECT_FALSE(port::hasArg(5, argv, "--setup-auto"));
    EXPECT_FALSE(port::hasArg(5, argv, "prog")) << "argv[0] is not an option";
    EXPECT_EQ(port::argValue(5, argv, "--us-disc"), "/d/us.iso");
    EXPECT_EQ(port::argValue(5, argv, "--pal-disc"), "") << "an option given last has no value";
}

TEST(StartupRules, FatalBoxText) {
    const std::string text = port::detail::fatalBoxText("Device lost", false);
    EXPECT_TRUE(text.starts_with("The game stopped with an error:\n\nDevice lost\n\nThe log of this run (last_run.log)"));
    EXPECT_EQ(port::detail::fatalBoxText("Device lost", true),
              "No usable graphics adapter was found (Direct3D 12, Direct3D 11 or Vulkan).\n\nUpdate your graphics driver.");
}

// The setup window's line offers TK_ALLOW_CPU_GPU=1 only where a software adapter was passed over: with no
// adapter at all, or with the switch on already, it would not help.
TEST(StartupRules, TheNoAdapterLineOffersTheSwitchOnlyWhereItHelps) {
    EXPECT_EQ(port::detail::noAdapterLine(""),
              "No usable graphics adapter: the game cannot be drawn. Update the graphics driver.");
    EXPECT_EQ(port::detail::noAdapterLine("SwiftShader Device (Subzero)"),
              "No usable graphics adapter: the game cannot be drawn. Update the graphics driver, or start with "
              "TK_ALLOW_CPU_GPU=1 to draw on the software adapter SwiftShader Device (Subzero) (slow).");
}

TEST(StartupRules, PeekLine) {
    auto read = [](uint32_t a) { return a ^ 0xFFFFFFFFu; };
    EXPECT_EQ(port::detail::peekLine("80000000,cc002000", read), "[peek] 80000000=7FFFFFFF CC002000=33FFDFFF");
    EXPECT_EQ(port::detail::peekLine("80000000;80000004", read), "[peek] 80000000=7FFFFFFF") << "a semicolon ends it";
    EXPECT_EQ(port::detail::peekLine("", read), "[peek]");
}

// A module that fails its check is never handed on: setup runs again, shown, with the reason.
TEST(StartupRules, AChangedModuleSendsThePlayerBackToSetup) {
    static std::vector<setup::Options> seen;
    static int checks = 0;
    seen.clear();
    checks = 0;
    auto run = [](const setup::Options& o, setup::LaunchInfo& l) {
        seen.push_back(o);
        l.release = 0;
        return true;
    };
    auto check = [](const setup::LaunchInfo&, setup::CheckedModule&, std::string& why) {
        if (checks++ > 0) return true;
        why = "The game module was changed since it was built.";
        return false;
    };
    setup::Options options;
    setup::LaunchInfo launch;
    setup::CheckedModule checked;
    tktest::captureStdout();
    tktest::captureStderr();
    EXPECT_TRUE(port::detail::setupUntilModuleIntact(options, launch, checked, run, check));
    tktest::capturedStdout();
    EXPECT_EQ(tktest::capturedStderr(), "[setup] The game module was changed since it was built.\n");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].forceSetup);
    EXPECT_TRUE(seen[1].forceSetup);
    EXPECT_EQ(seen[1].notice, "The game module was changed since it was built. It was not loaded; press the button "
                              "below to build it again.");
    // Quitting the window there ends the start.
    checks = 0;
    EXPECT_FALSE(port::detail::setupUntilModuleIntact(options, launch, checked,
                                                      [](const setup::Options&, setup::LaunchInfo&) { return false; },
                                                      check));
}

// A program a test or benchmark starts finds only the scratch folders: the inherited HOME, XDG folders
// and TK_ switches are replaced, not merely followed by entries a child's getenv never reaches.
TEST(StartupRules, ChildrenRunInAScratchHome) {
    const char* const names[] = {"HOME",         "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_RUNTIME_DIR", "TK_CACHE_DIR",   "TK_SCRATCH_TEST"};
    std::vector<std::pair<const char*, const char*>> saved;
    for (const char* name : names) saved.emplace_back(name, std::getenv(name) ? strdup(std::getenv(name)) : nullptr);
    setenv("HOME", "/real/home", 1);
    setenv("XDG_CONFIG_HOME", "/real/config", 1);
    setenv("XDG_CACHE_HOME", "/real/cache-home", 1);
    setenv("XDG_RUNTIME_DIR", "/run/user/test", 1);
    setenv("TK_CACHE_DIR", "/real/cache", 1);
    setenv("TK_SCRATCH_TEST", "inherited", 1);
    const std::vector<std::string> env =
        tktest::scratchEnvironment("/scratch", {"TK_SCRATCH_TEST=given", "SDL_VIDEO_DRIVER=x11", "SDL_VIDEO_DRIVER=dummy"});
    // What the child's getenv sees: the first entry of the name.
    auto seen = [&](const std::string& name) -> std::string {
        for (const std::string& e : env)
            if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
        return "<unset>";
    };
    auto count = [&](const std::string& name) {
        return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
    };
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"HOME", "/scratch"},         {"XDG_CONFIG_HOME", "<unset>"}, {"XDG_RUNTIME_DIR", "/run/user/test"},
        {"TK_CACHE_DIR", "<unset>"},  {"TK_SCRATCH_TEST", "given"},   {"SDL_VIDEO_DRIVER", "dummy"},
        {"XDG_CACHE_HOME", "/scratch/.cache"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(seen(c.name), c.value) << c.name;
        EXPECT_LE(count(c.name), 1) << c.name;
    }
    for (const auto& [name, value] : saved) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
        std::free(const_cast<char*>(value));
    }
}

// The window's video driver: X wherever the graphics library cannot present to Wayland, whatever SDL would pick
// (Wayland on a compositor with fifo-v1, or where the player names it in either variable), the player's other
// choices kept; Wayland alone is refused with the sentence of what the game needs.
TEST(StartupRules, TheWindowOpensOnXUnlessTheLibraryMakesWaylandSurfaces) {
    struct Case {
        const char* name;
        port::VideoEnvironment env;
        bool waylandSurfaces;
        std::string driver;  // empty: SDL's own choice
        std::string line;    // the start of the line, empty: none
        bool refused;
    };
    const char* x = ":1";
    const char* wl = "wayland-0";
    const std::vector<Case> cases = {
        {"XAlone", {nullptr, nullptr, x, nullptr, nullptr}, false, "x11", "", false},
        {"WaylandDesktopWithX", {nullptr, nullptr, x, wl, nullptr}, false, "x11",
         "[video] Wayland desktop: the window opens on the X display :1 (XWayland), as the graphics library makes no "
         "surfaces for Wayland windows",
         false},
        {"WaylandSessionWithoutItsVariable", {nullptr, nullptr, x, nullptr, "Wayland"}, false, "x11",
         "[video] Wayland desktop: ", false},
        {"WaylandAlone", {nullptr, nullptr, nullptr, wl, nullptr}, false, "", "", true},
        {"WaylandAloneAnEmptyDisplay", {nullptr, nullptr, "", wl, "wayland"}, false, "", "", true},
        // SDL says that no X display answers.
        {"NoDisplayAtAll", {nullptr, nullptr, nullptr, nullptr, nullptr}, false, "x11", "", false},
        {"Sdl2NamesWayland", {nullptr, "wayland", x, wl, nullptr}, false, "x11",
         "[video] SDL_VIDEODRIVER=wayland: the window opens on the X display :1 (XWayland)", false},
        {"NamesWaylandWithoutCase", {"Wayland", nullptr, x, wl, nullptr}, false, "x11",
         "[video] SDL_VIDEO_DRIVER=Wayland: the window opens on the X display :1", false},
        {"NamesWaylandAlone", {"wayland", nullptr, nullptr, wl, nullptr}, false, "", "", true},
        {"Sdl2NamesWaylandAlone", {nullptr, "wayland,", nullptr, wl, nullptr}, false, "", "", true},
        {"NamesWaylandThenX", {"wayland,x11", nullptr, x, wl, nullptr}, false, "x11",
         "[video] SDL_VIDEO_DRIVER=wayland,x11: the window opens with x11 and not on Wayland", false},
        {"NamesX", {"x11", nullptr, x, wl, nullptr}, false, "", "", false},
        {"NamesXWithoutAnXDisplay", {"x11", nullptr, nullptr, wl, nullptr}, false, "", "", false},
        {"NamesOffscreen", {"offscreen", "wayland", nullptr, wl, nullptr}, false, "", "", false},
        // SDL reads SDL2's name only where its own is unset; an empty list is its own choice.
        {"AnEmptyNameHidesSdl2s", {"", "wayland", x, wl, nullptr}, false, "x11", "[video] Wayland desktop: ", false},
        {"LibraryWithWaylandSurfaces", {"wayland", nullptr, nullptr, wl, nullptr}, true, "", "", false},
        {"LibraryWithWaylandSurfacesOnAWaylandDesktop", {nullptr, nullptr, x, wl, nullptr}, true, "", "", false},
    };
    const std::string needsX =
        "The game's window needs an X display, which this Wayland desktop does not offer (DISPLAY is not set): turn "
        "on XWayland in the desktop's settings, or start the game in an X11 session.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const port::VideoChoice choice = port::detail::chooseVideoDriver(c.env, c.waylandSurfaces);
        EXPECT_EQ(choice.driver, c.driver);
        EXPECT_EQ(choice.line.substr(0, c.line.size()), c.line) << choice.line;
        EXPECT_EQ(choice.line.empty(), c.line.empty()) << choice.line;
        EXPECT_EQ(choice.refusal, c.refused ? needsX : "");
    }
}

} // namespace
