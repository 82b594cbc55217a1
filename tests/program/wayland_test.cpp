// The whole program on a Wayland desktop: a headless weston of each test's own that offers fifo-v1, as GNOME 48
// and current KDE do (SDL takes its Wayland driver by itself on such a compositor, an X display beside it or
// not). The graphics library makes no Wayland surfaces: with the tests' X display beside the compositor the
// window opens there, whether the player names no driver or SDL_VIDEODRIVER=wayland, the setup window on a
// fresh home and the game on an installed one; with Wayland alone the start ends with the one sentence of what
// the game needs, no crash recorded, and the next start offers no recovery.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "present_record.h"
#include "support/gcm_writer.h"
#include "support/kept_shots.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/x_windows.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "Tamro's Korvath Recompiled";
constexpr const char* kNeedsX =
    "The game's window needs an X display, which this Wayland desktop does not offer (DISPLAY is not set): turn on "
    "XWayland in the desktop's settings, or start the game in an X11 session.";
// A wait gives up once nothing it watches has moved for this long.
constexpr auto kStill = std::chrono::seconds(60);

const bool kShotsOfFailingTestsKept = (tktest::keepShotsOfFailingTests(TK_SHOTS_DIR), true);

// Polls `done` while `moved` (a fingerprint of what the waited-for process did: its output, its presents)
// changes; false once it stood still for kStill, or `alive` says the process ended before `done` held.
bool waitWhileMoving(const std::function<bool()>& done, const std::function<uintmax_t()>& moved,
                     const std::function<bool()>& alive) {
    return tktest::waitWhileMoving([&] { return done() || !alive(); }, [&] { return uint64_t(moved()); }, kStill) &&
           done();
}

uintmax_t sizeOf(const fs::path& file) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(file, ec);
    return ec ? 0 : n;
}

bool ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Starts argv[0] with `env`, standard output and error into their files (one file when they are the same), as
// from a shell: the signals this process ignores (a suite under nohup ignores SIGHUP) at their defaults. It gets
// SIGTERM when this process ends, a test killed midway included. The pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
            const fs::path& err) {
    std::vector<char*> av, ev;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = err == out ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    for (const int fd : {in, o, e})
        if (fd > 2) close(fd);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(av[0], av.data(), ev.data());
    _exit(127);
}

// The environment `env` without the entries of these names.
std::vector<std::string> without(std::vector<std::string> env, const std::vector<std::string>& names) {
    std::erase_if(env, [&](const std::string& e) {
        for (const std::string& n : names)
            if (e.starts_with(n + "=")) return true;
        return false;
    });
    return env;
}

// The globals a Wayland client is offered at `socket` (an absolute path); nullopt when it takes no client.
std::optional<std::vector<std::string>> waylandGlobals(const fs::path& socket) {
    wl_display* display = wl_display_connect(socket.c_str());
    if (display == nullptr) return std::nullopt;
    std::vector<std::string> names;
    wl_registry* registry = wl_display_get_registry(display);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry*, uint32_t, const char* name, uint32_t) {
            static_cast<std::vector<std::string>*>(data)->push_back(name);
        },
        [](void*, wl_registry*, uint32_t) {},
    };
    wl_registry_add_listener(registry, &listener, &names);
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!answered) return std::nullopt;
    return names;
}

// weston's headless compositor with a runtime folder of its own (0700, as a session's), offering fifo-v1.
class Compositor {
public:
    explicit Compositor(const fs::path& folder)
        : runtime_(folder / "runtime"), socket_("tk-wayland-" + std::to_string(getpid())), log_(folder / "weston.txt") {
        fs::create_directories(runtime_);
        chmod(runtime_.c_str(), 0700);
        std::vector<std::string> env = without(tktest::scratchEnvironment(folder), {"DISPLAY", "WAYLAND_DISPLAY",
                                                                                   "WAYLAND_SOCKET", "XDG_RUNTIME_DIR"});
        env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
        env.push_back(std::string("LD_PRELOAD=") + TK_FIFO_GLOBAL);
        pid_ = spawn({TK_WESTON, "--backend=headless-backend.so", "--socket=" + socket_, "--no-config", "--idle-time=0"},
                     env, log_, log_);
        if (pid_ < 0) {
            failure_ = std::string("weston could not be started from ") + TK_WESTON;
            return;
        }
        std::vector<std::string> globals;
        const bool up = waitWhileMoving(
            [&] {
                auto offered = waylandGlobals(runtime_ / socket_);
                if (offered) globals = std::move(*offered);
                return offered.has_value();
            },
            [&] { return sizeOf(log_); }, [&] { return !ended(pid_); });
        if (!up)
            failure_ = "weston took no client at " + (runtime_ / socket_).string() + ":\n" + tktest::readFile(log_);
        else if (std::find(globals.begin(), globals.end(), "wp_fifo_manager_v1") == globals.end())
            failure_ = "weston offers no wp_fifo_manager_v1 (the preloaded " + std::string(TK_FIFO_GLOBAL) + ")";
    }
    ~Compositor() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitWhileMoving([&] { return ended(pid_); }, [&] { return sizeOf(log_); }, [] { return true; });
        if (!ended(pid_)) kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // Why the compositor is not there to test with; empty when it is.
    const std::string& failure() const { return failure_; }
    // The environment entries of a session on it.
    std::vector<std::string> session() const {
        return {"XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=" + socket_, "XDG_SESSION_TYPE=wayland"};
    }

private:
    fs::path runtime_;
    std::string socket_;
    fs::path log_;
    pid_t pid_ = -1;
    std::string failure_;
};

// One start of a program in `home`: its output and error in files of their own, every present judged.
class Start {
public:
    Start(const fs::path& home, const std::string& name) : home_(home), name_(name) {}
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;
    ~Start() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The environment is this process's as a new player's machine has it (scratchEnvironment) without a video
    // driver or a Wayland session, then `env`, where "NAME=" unsets NAME.
    void start(const std::string& program, const std::vector<std::string>& env) {
        const fs::path presents = home_ / ("presents-" + name_);
        std::vector<std::string> extra = tktest::presentRecordEnv(presents);
        extra.insert(extra.end(), env.begin(), env.end());
        std::vector<std::string> full = without(tktest::scratchEnvironment(home_),
                                                {"SDL_VIDEO_DRIVER", "SDL_VIDEODRIVER", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"});
        for (const std::string& e : extra) {
            full = without(std::move(full), {e.substr(0, e.find('='))});
            if (!e.ends_with("=")) full.push_back(e);
        }
        record_.emplace(presents, tktest::PresentJudge::Rules{}, fs::path(TK_SHOTS_DIR) / "faults");
        out_ = home_ / ("out-" + name_ + ".txt");
        err_ = home_ / ("err-" + name_ + ".txt");
        pid_ = spawn({program}, full, out_, err_);
        ASSERT_GT(pid_, 0) << "could not start " << program;
    }

    // Waits until `done` holds while the run moves: its output grows, or, with `presents`, it presents. False
    // once it ended first or stood still for kStill. Presents are judged meanwhile.
    bool waitFor(const std::function<bool()>& done, bool presents = true) {
        return waitWhileMoving(
            [&] {
                judge();
                return done();
            },
            [&] { return sizeOf(out_) + sizeOf(err_) + (presents ? record_->presents().size() : 0); },
            [&] { return !ended(pid_); });
    }
    // The exit code once the run ended, or -2 when its output stood still before that (it is killed then):
    // presenting on is no way to the end.
    int wait() {
        const bool over = waitFor([&] { return ended(pid_); }, false);
        int status = 0;
        if (!over) kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        judge();
        if (!over) return -2;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Whether a present of the scene ("setup", "game") was recorded.
    bool presented(const std::string& scene) const {
        for (const tktest::Present& p : record_->presents())
            if (p.scene == scene) return true;
        return false;
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return tktest::readFile(out_); }
    std::string err() const { return tktest::readFile(err_); }
    std::string output() const { return out() + err(); }
    fs::path config() const { return home_ / ".config/Tamro's Korvath Recompiled"; }
    std::string runLog() const { return tktest::readFile(config() / "last_run.log"); }
    std::string runState() const { return tktest::readFile(config() / "last_run_state.ini"); }

private:
    // A fault the judge finds (tktest::PictureFault) ends the test, and with the start the program.
    void judge() { record_->update(); }

    fs::path home_;
    std::string name_;
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<tktest::PresentRecord> record_;
};

class WaylandDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TK_WESTON).ends_with("NOTFOUND"))
            GTEST_SKIP() << "weston is not installed (scripts/install-deps.sh installs it for the tests)";
        compositor_.emplace(tmp_.path());
        ASSERT_EQ(compositor_->failure(), "");
    }

    std::vector<std::string> session(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> env = compositor_->session();
        env.push_back("TK_ALLOW_CPU_GPU=1");
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    // The clear-colour game installed from its disc image in `home` as a first start on X does.
    void install(const fs::path& home) {
        const std::string dol = tktest::readFile(fs::path(TK_CLEAR_GAME_DIR) / "game.dol");
        tktest::GcmOptions gcm;
        gcm.dol.assign(dol.begin(), dol.end());
        const std::string disc = (home / "my game.iso").string();
        std::string error;
        ASSERT_TRUE(tktest::writeGcm(disc, gcm, &error)) << error;
        Start run(home, "install");
        run.start(TK_DRIVEN, {std::string("TK_TEST_GAME_DIR=") + TK_CLEAR_GAME_DIR, "TK_TEST_DRIVE=install:" + disc,
                              "TK_TEST_REUSE_MODULE=1", "TK_BACKGROUND=1", "TK_ALLOW_CPU_GPU=1",
                              "TK_TEST_SHOTS=" + tktest::testShotsDir(TK_SHOTS_DIR, "install").string()});
        ASSERT_EQ(run.wait(), 0) << run.output();
    }

    // The run's window comes up on the tests' X server and shows `scene`; the test closes it as a player does.
    void closesOnX(Start& run, const std::string& scene, const std::string& also = {}) {
        // Windows of other processes can vanish while the tree is walked: Xlib's default handler would end
        // this test on the BadWindow that follows.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        Display* d = tktest::openDisplay();
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(run.waitFor([&] { return run.presented(scene) && run.output().find(also) != std::string::npos; }))
            << "no " << scene << " presented\n"
            << run.output();
        // The window is made before anything is presented in it.
        const Window w = tktest::findWindow(d, DefaultRootWindow(d), kTitle, run.pid());
        EXPECT_NE(w, 0u) << "no window of the program on " << std::getenv("DISPLAY") << "\n" << run.output();
        if (w) tktest::closeWindow(d, w);
        XCloseDisplay(d);
        EXPECT_EQ(run.wait(), 0) << run.output();
        EXPECT_NE(run.runState().find("state=exited"), std::string::npos) << run.runState();
        EXPECT_EQ(run.output().find("=== crash:"), std::string::npos) << run.output();
    }

    tktest::TempDir tmp_{"tk-wayland"};
    std::optional<Compositor> compositor_;
};

// A Wayland desktop with its X display (XWayland): the window opens on X, and last_run.log says why, whether the
// player names no driver (SDL would take Wayland on this compositor by itself) or SDL2's SDL_VIDEODRIVER=wayland,
// as guides for Wayland desktops have players export.
TEST_F(WaylandDesktop, WithAnXDisplayTheWindowOpensThere) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string line;
    };
    const std::string display = std::getenv("DISPLAY");
    const std::vector<Case> cases = {
        {"NoDriverNamed", {}, "[video] Wayland desktop: the window opens on the X display " + display + " (XWayland)"},
        {"Sdl2DriverNamed", {"SDL_VIDEODRIVER=wayland"},
         "[video] SDL_VIDEODRIVER=wayland: the window opens on the X display " + display + " (XWayland)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tktest::TempDir home{"tk-wayland-home"};
        Start run(home.path(), c.name);
        std::vector<std::string> env = session(c.env);
        env.push_back("TK_BACKGROUND=1");
        run.start(TK_PROGRAM, env);
        closesOnX(run, "setup", "[ui] menu size");
        EXPECT_NE(run.runLog().find(c.line), std::string::npos) << run.runLog();
    }
}

// An installed game started on a Wayland desktop with its X display: the game runs in its window on X.
TEST_F(WaylandDesktop, AnInstalledGameRunsOnTheXDisplay) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
    install(tmp_.path());
    ASSERT_FALSE(HasFailure());
    Start run(tmp_.path(), "game");
    run.start(TK_DRIVEN, session({std::string("TK_TEST_GAME_DIR=") + TK_CLEAR_GAME_DIR, "TK_BACKGROUND=1"}));
    closesOnX(run, "game", "game: first frame done");
    EXPECT_NE(run.runLog().find("[video] Wayland desktop: the window opens on the X display "), std::string::npos)
        << run.runLog();
}

// Wayland alone, the player naming no driver or Wayland by either variable: the start ends with the one sentence
// of what the game needs (on stderr, in last_run.log, in a box), no crash recorded; the next start offers no
// recovery and ends the same way.
TEST_F(WaylandDesktop, WaylandAloneSaysTheGameNeedsAnXDisplay) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
    };
    const std::vector<Case> cases = {
        {"NoDriverNamed", {}},
        {"Sdl2DriverNamed", {"SDL_VIDEODRIVER=wayland"}},
        {"DriverNamed", {"SDL_VIDEO_DRIVER=wayland"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tktest::TempDir home{"tk-wayland-home"};
        for (const char* start : {"first", "next"}) {
            SCOPED_TRACE(start);
            Start run(home.path(), std::string(c.name) + "-" + start);
            std::vector<std::string> env = session(c.env);
            env.push_back("DISPLAY=");
            env.push_back("TK_BOX_ANSWER_MS=0");
            run.start(TK_PROGRAM, env);
            EXPECT_EQ(run.wait(), 1) << run.output();
            EXPECT_NE(run.err().find(std::string(kNeedsX) + "\n"), std::string::npos) << run.output();
            EXPECT_NE(run.runLog().find(kNeedsX), std::string::npos) << run.runLog();
            // The one box is the sentence's: no recovery is offered.
            const std::string out = run.output();
            const std::string box = "[box] shown, to be answered in 0 ms: ";
            EXPECT_NE(out.find(box + kNeedsX), std::string::npos) << out;
            EXPECT_EQ(out.find(box), out.rfind(box)) << out;
            EXPECT_EQ(out.find("[recovery]"), std::string::npos) << out;
            EXPECT_EQ(out.find("=== crash:"), std::string::npos) << out;
            EXPECT_EQ(run.runLog().find("=== crash:"), std::string::npos) << run.runLog();
            EXPECT_NE(run.runState().find("state=exited"), std::string::npos) << run.runState();
        }
    }
}

} // namespace
