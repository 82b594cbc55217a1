// The whole program under the X server, as a new player meets it: a fresh start opens the setup
// window; a disc image typed into the path field is checked, built into a game module and booted;
// the second start goes straight to the game; closing the window during a build cancels it; and
// each start-up failure ends with its message and exit code.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "screen.h"
#include "setup/module_key.h"
#include "support/gcm_writer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One run of a program: its own HOME and XDG folders (a fresh machine), output in a file.
class Launch {
public:
    explicit Launch(const fs::path& home) : home_(home) {}

    // Starts the program; the environment is the test's plus the fresh folders and `extra`.
    void start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra = {}) {
        static int runs = 0;
        output_ = home_ / ("output-" + std::to_string(++runs) + ".txt");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.starts_with("HOME=") || (v.starts_with("XDG_") && !v.starts_with("XDG_RUNTIME_DIR=")) ||
                v.starts_with("TK_"))
                continue;
            env.push_back(v);
        }
        env.push_back("HOME=" + home_.string());
        env.push_back("SDL_VIDEO_DRIVER=x11");
        // A later entry replaces an earlier one of the same name.
        for (const auto& e : extra) {
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string& v) { return v.starts_with(name); });
            env.push_back(e);
        }
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        for (auto& e : env) ev.push_back(e.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &fa, nullptr, av.data(), ev.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
    }

    // Waits for the end; the exit code, or 128 + the signal.
    // A program that has not ended within `seconds` is killed: -2 (the test fails instead of
    // hanging until ctest's own limit).
    int wait(int seconds = 600) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (r < 0) return -1;
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string output() const { return slurp(output_); }
    pid_t pid() const { return pid_; }
    fs::path config() const { return home_ / ".config/Tamro's Korvath Recompiled"; }
    fs::path data() const { return home_ / ".local/share/Tamro's Korvath Recompiled"; }
    std::string runState() const { return slurp(config() / "last_run_state.ini"); }

    ~Launch() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    fs::path home_;
    fs::path output_;
    pid_t pid_ = -1;
};

// Windows of other tests' processes can vanish while the tree is walked; Xlib's default handler
// would end this test on the BadWindow that follows.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The process that made a window (_NET_WM_PID), or -1.
long windowPid(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && count == 1 && format == 32)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

// Finds the window with this title that the given process made, below w.
Window findWindow(Display* d, Window w, const char* title, pid_t pid) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        const bool match = std::strcmp(name, title) == 0;
        XFree(name);
        if (match && windowPid(d, w) == pid) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = findWindow(d, children[i], title, pid);
    if (children) XFree(children);
    return found;
}

// Asks the window to close, as its title bar's close button does.
void closeWindow(Display* d, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
}

template <typename Pred>
bool eventually(Pred pred, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string shotsDir(const char* test) {
    const fs::path dir = fs::path(TK_SHOTS_DIR) / test;
    fs::create_directories(dir);
    return dir.string();
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
    }
    // The fixture game on a disc image, identified as the US release by the driven program.
    std::string writeDisc() {
        const std::string dol = slurp(fs::path(TK_GAME_DIR) / "game.dol");
        tktest::GcmOptions gcm;
        gcm.dol.assign(dol.begin(), dol.end());
        const std::string path = (tmp.path() / "my game.iso").string();
        std::string error;
        EXPECT_TRUE(tktest::writeGcm(path, gcm, &error)) << error;
        return path;
    }
    std::vector<std::string> fixtureEnv(const char* test) {
        return {std::string("TK_TEST_GAME_DIR=") + TK_GAME_DIR, "TK_TEST_SHOTS=" + shotsDir(test), "TK_BACKGROUND=1"};
    }
    tktest::TempDir tmp{"tk-program"};
};

// The program as scripts/run.sh starts it, with no arguments on a fresh machine: the setup window
// opens with its three slots; closing it ends the program cleanly without writing an install.
TEST_F(ProgramTest, FreshStartOpensTheSetupWindow) {
    Launch run(tmp.path());
    run.start(TK_PROGRAM, {}, {"TK_BACKGROUND=1"});
    ASSERT_TRUE(eventually([&] { return run.output().find("[ui] menu size") != std::string::npos; }, 120))
        << run.output();
    XSetErrorHandler(ignoreXError);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window w = 0;
    ASSERT_TRUE(eventually([&] { return (w = findWindow(d, DefaultRootWindow(d), "Tamro's Korvath Recompiled", run.pid())) != 0; }, 60));
    // The first frames need a moment under a software renderer.
    tktest::Image img;
    const auto fieldCount = [&] {
        img = tktest::screenshotX11(w);
        return tktest::findRegions(img, [](uint32_t c) { return tktest::nearColor(c, 0x1D2E48, 2); }, 300, 12).size();
    };
    EXPECT_TRUE(eventually([&] { return fieldCount() == 3; }, 60)) << "three path fields";
    const fs::path png = fs::path(shotsDir("FreshStart")) / "setup-window.png";
    ASSERT_TRUE(tktest::writePng(img, png));
    std::printf("[test] screenshot %s\n", png.c_str());
    // "Browse..." and "Use" of each slot, and "Quit"; the main button is disabled without a disc.
    const auto enabled =
        tktest::findRegions(img, [](uint32_t c) { return tktest::nearColor(c, 0x23446C, 3) || tktest::nearColor(c, 0x4296FA, 3); }, 20, 12);
    EXPECT_EQ(enabled.size(), 7u);

    closeWindow(d, w);
    EXPECT_EQ(run.wait(), 0) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find("Tamro's Korvath Recompiled "), std::string::npos) << out;
    EXPECT_NE(out.find("[cpu] host thread: priority highest"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(run.config() / "install.ini"));
    EXPECT_NE(run.runState().find("state=exited"), std::string::npos) << run.runState();
    const std::string firstLog = slurp(run.config() / "last_run.log");
    EXPECT_NE(firstLog.find("[ui] menu size"), std::string::npos) << firstLog;

    // The next start keeps the first run's log as previous_run.log and reports allocation tracking.
    Launch second(tmp.path());
    second.start(TK_PROGRAM, {}, {"TK_BACKGROUND=1", "TK_MEM_TRACK=1"});
    ASSERT_TRUE(eventually([&] { return (w = findWindow(d, DefaultRootWindow(d), "Tamro's Korvath Recompiled", second.pid())) != 0 &&
                                        second.output().find("[ui] menu size") != std::string::npos; }, 120));
    closeWindow(d, w);
    XCloseDisplay(d);
    EXPECT_EQ(second.wait(), 0) << second.output();
    EXPECT_EQ(slurp(second.config() / "previous_run.log"), firstLog);
    EXPECT_NE(second.output().find("[mem] TK_MEM_TRACK=1: recording C++ allocations (operator new)"), std::string::npos)
        << second.output();
}

// The whole road: a typed path, the check, the build with the real toolchain, the boot and frames
// until TK_QUIT_AFTER; then the quiet second start; then a module that does not load.
TEST_F(ProgramTest, TypedDiscIsBuiltAndBootedThenStartsQuietly) {
    const std::string disc = writeDisc();
    Launch run(tmp.path());
    std::vector<std::string> env = fixtureEnv("Install");
    env.push_back("TK_TEST_DRIVE=install:" + disc);
    env.push_back("TK_QUIT_AFTER=6");
    run.start(TK_DRIVEN, {}, env);
    ASSERT_EQ(run.wait(), 0) << run.output();
    std::string out = run.output();
    EXPECT_NE(out.find("[disc] USA image check: all "), std::string::npos) << out;
    EXPECT_NE(out.find("[setup] game module built in"), std::string::npos) << out;
    EXPECT_NE(out.find("Opened " + disc + " (GTKE52)"), std::string::npos) << out;
    EXPECT_NE(out.find("game: first frame done"), std::string::npos) << out;
    EXPECT_NE(out.find("[frame] 3 presents"), std::string::npos) << out;
    EXPECT_EQ(out.find("[hang]"), std::string::npos) << out;
    EXPECT_NE(run.runState().find("state=exited"), std::string::npos) << run.runState();
    EXPECT_NE(slurp(run.config() / "install.ini").find(disc), std::string::npos);
    const fs::path module = run.data() / "game/GTKE52/module.so";
    ASSERT_TRUE(fs::exists(module));

    // The second start: nothing to check or build, one frame of setup, then the game, until the
    // menu's "Quit game" is confirmed (scripted clicks timed by the game's frames).
    Launch second(tmp.path());
    std::vector<std::string> quiet = fixtureEnv("Quiet");
    quiet.push_back("TK_QUIT_AFTER=60");
    quiet.push_back("TK_MENU_CLICK=3:open=Game;3:Quit game;3:Quit");
    const auto quietStart = std::chrono::steady_clock::now();
    second.start(TK_DRIVEN, {}, quiet);
    ASSERT_EQ(second.wait(), 0) << second.output();
    EXPECT_LT(std::chrono::steady_clock::now() - quietStart, std::chrono::seconds(55)) << "ended by the menu, not the limit";
    out = second.output();
    EXPECT_NE(out.find("[setup] GTKE52 is ready (setup frames drawn: 1)"), std::string::npos) << out;
    EXPECT_EQ(out.find("building the"), std::string::npos) << out;
    EXPECT_EQ(out.find("image read in"), std::string::npos) << out;
    EXPECT_NE(out.find("game: first frame done"), std::string::npos) << out;
    EXPECT_NE(out.find("[menu-click] open=Game frame "), std::string::npos) << out;
    EXPECT_NE(out.find("[menu-click] Quit game frame "), std::string::npos) << out;
    EXPECT_NE(second.runState().find("state=exited"), std::string::npos);

    // A module the loader refuses (its digest and key still match): the start ends with its text.
    tktest::writeFile(module, "not a shared object");
    // module.sha256 names the bytes now installed, so only the loader can refuse them.
    tktest::writeFile(module.parent_path() / "module.sha256", setup::fileSha256(module));
    Launch third(tmp.path());
    std::vector<std::string> bad = fixtureEnv("BadModule");
    bad.push_back("TK_QUIT_AFTER=2");
    third.start(TK_DRIVEN, {}, bad);
    EXPECT_EQ(third.wait(), 1) << third.output();
    EXPECT_NE(third.output().find("could not load " + module.string()), std::string::npos) << third.output();
}

// Closing the window while the module compiles: the build is cancelled, its compilers are gone,
// no module is installed, and the program ends cleanly.
TEST_F(ProgramTest, ClosingTheWindowDuringABuildCancelsIt) {
    const std::string disc = writeDisc();
    const fs::path tools = tmp.path() / "llvm";
    const fs::path marker = tmp.path() / "compiler.pid";
    fs::create_directories(tools);
    // A compiler that says it runs, then would run for ten minutes.
    tktest::writeFile(tools / "clang++", "#!/bin/sh\necho $$ > '" + marker.string() + ".tmp'\nmv '" + marker.string() +
                                             ".tmp' '" + marker.string() + "'\nexec sleep 600\n");
    tktest::writeFile(tools / "ld.lld", "#!/bin/sh\nexit 1\n");
    fs::permissions(tools / "clang++", fs::perms::owner_all);
    fs::permissions(tools / "ld.lld", fs::perms::owner_all);
    Launch run(tmp.path());
    std::vector<std::string> env = fixtureEnv("CloseInBuild");
    env.push_back("TK_TEST_DRIVE=close-in-build:" + disc + ":" + marker.string());
    env.push_back("TK_LLVM_DIR=" + tools.string());
    run.start(TK_DRIVEN, {}, env);
    ASSERT_EQ(run.wait(), 0) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find("[setup] setup job ended: Cancelled."), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(run.data() / "game/GTKE52/module.so"));
    const pid_t compiler = std::atoi(slurp(marker).c_str());
    ASSERT_GT(compiler, 0);
    EXPECT_NE(kill(compiler, 0), 0) << "the compiler is still running";
    EXPECT_NE(run.runState().find("state=exited"), std::string::npos);
}

// Each start-up failure prints its message and returns its code; "Quit" ends with 0.
TEST_F(ProgramTest, StartupExits) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        bool noHome;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"DiscMissing", {"--disc", "/nonexistent/game.iso"}, {}, false, 1,
         "Could not open the disc image /nonexistent/game.iso given with --disc: "},
        {"NoDataFolder", {}, {}, true, 1, "No folder for the game's settings and data can be found"},
        {"Quit", {}, {"TK_TEST_DRIVE=quit"}, false, 0, ""},
        {"Fatal", {}, {"TK_TEST_DRIVE=fatal"}, false, 3, "[FATAL: easel::test] test fatal error from the driver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tktest::TempDir home{"tk-program-home"};
        Launch run(home.path());
        std::vector<std::string> env = fixtureEnv(c.name);
        env.insert(env.end(), c.env.begin(), c.env.end());
        if (c.noHome) env.push_back("HOME=");
        run.start(TK_DRIVEN, c.args, env);
        EXPECT_EQ(run.wait(), c.code) << run.output();
        EXPECT_NE(run.output().find(c.message), std::string::npos) << run.output();
        if (c.code == 3) {
            EXPECT_NE(run.runState().find("state=crashed"), std::string::npos) << run.runState();
            EXPECT_NE(run.runState().find("test fatal error from the driver"), std::string::npos) << run.runState();
        }
        if (std::string(c.name) == "Quit") EXPECT_FALSE(fs::exists(run.config() / "install.ini"));
    }
}

} // namespace
