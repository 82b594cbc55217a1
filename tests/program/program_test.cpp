// The whole program under the X server, as a new player meets it: a fresh start opens the setup
// window; a disc image typed into the path field is checked, built into a game module and booted;
// the second start goes straight to the game; closing the window during a build cancels it; and
// each start-up failure ends with its message and exit code.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/hang_lines.h"
#include "present_record.h"
#include "screen.h"
#include "setup/module_key.h"
#include "support/gcm_writer.h"
#include "support/kept_shots.h"
#include "support/run_program.h"
#include "support/special_files.h"
#include "support/temp_dir.h"
#include "support/tree_state.h"
#include "support/wait_until.h"
#include "support/x_windows.h"

namespace {

namespace fs = std::filesystem;
using tktest::closeWindow;
using tktest::findWindow;
using tktest::findWindowWhere;
using tktest::openDisplay;
using tktest::windowPid;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Launch;
// The runs under way, whose presents every wait judges.
std::vector<Launch*>& liveRuns() {
    static std::vector<Launch*> runs;
    return runs;
}

// One run of a program: its own HOME and XDG folders (a fresh machine), output in a file, and the record
// of every picture it presents, judged while the test waits for the run (present_record.h).
class Launch {
public:
    explicit Launch(const fs::path& home, tktest::PresentJudge::Rules rules = {}) : home_(home), rules_(rules) {
        liveRuns().push_back(this);
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    // Starts the program; the environment is the test's plus the fresh folders, the present record and `extra`.
    // Its standard output and error go to the output file, or to `outputFd` (output() is then empty).
    void start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra = {}, int outputFd = -1) {
        static int runs = 0;
        output_ = home_ / ("output-" + std::to_string(++runs) + ".txt");
        outputRead_ = linesWritten_ = 0;
        unfinishedLine_.clear();
        const fs::path presents = home_ / ("presents-" + std::to_string(runs));
        std::vector<std::string> extraEnv = tktest::presentRecordEnv(presents);
        extraEnv.push_back("SDL_VIDEO_DRIVER=x11");
        record_.emplace(presents, rules_, fs::path(TK_SHOTS_DIR) / "faults");
        extraEnv.insert(extraEnv.end(), extra.begin(), extra.end());
        std::vector<std::string> env = tktest::scratchEnvironment(home_, extraEnv);
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        for (auto& e : env) ev.push_back(e.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (outputFd >= 0)
            posix_spawn_file_actions_adddup2(&fa, outputFd, 1);
        else
            posix_spawn_file_actions_addopen(&fa, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (!workingFolder_.empty()) posix_spawn_file_actions_addchdir_np(&fa, workingFolder_.c_str());
        // The program starts as from a shell, whatever this process ignores (a suite under nohup ignores
        // SIGHUP; a test's pipes make it ignore SIGPIPE): what the program ignores, it ignores itself.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGHUP);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        const int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, av.data(), ev.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(rc, 0);
    }

    // The folder the next start begins in, as a terminal's current folder (the test's own when empty).
    void setWorkingFolder(const fs::path& folder) { workingFolder_ = folder; }

    // Waits for the end; the exit code, or 128 + the signal.
    // A program that has written no line (but the hang watch's) and made no present for `seconds` is killed: -2
    // (the test fails instead of hanging until ctest's own limit); one that goes on, however slowly, is waited for.
    // Its presents are judged meanwhile: a fault (tktest::PictureFault) ends the wait and, with the
    // Launch, the program.
    int wait(int seconds = 300) { return waitUntilEnded([this] { return progress(); }, std::chrono::seconds(seconds)); }
    // The same within `limit` in all, for a test that times how long the program takes to end.
    int waitFor(std::chrono::milliseconds limit) {
        return waitUntilEnded([] { return uint64_t{0}; }, limit);
    }

    // Reads and judges the presents made so far; throws tktest::PictureFault at the first fault.
    void judge() {
        if (record_) record_->update();
    }
    // What the run has done so far: the lines of its output but the hang watch's (which say that it has
    // stopped), and its presents read (judge() reads them).
    uint64_t progress() {
        if (std::ifstream in{output_, std::ios::binary}) {
            in.seekg(std::streamoff(outputRead_));
            const std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            outputRead_ += chunk.size();
            unfinishedLine_ += chunk;
            size_t at = 0;
            for (size_t end; (end = unfinishedLine_.find('\n', at)) != std::string::npos; at = end + 1)
                linesWritten_ += unfinishedLine_.compare(at, 7, "[hang] ") != 0;
            unfinishedLine_.erase(0, at);
        }
        return linesWritten_ + (record_ ? record_->presents().size() : 0);
    }
    // Judges presents until `more` beyond those read so far have come, the program has ended or it has made none
    // for a minute: a picture is judged by the presents after it, so a run is ended only once its last look has
    // some.
    void judgeMore(size_t more = 30) {
        if (!record_) return;
        judge();
        const size_t until = record_->presents().size() + more;
        tktest::waitWhileMoving([&] { return judge(), record_->presents().size() >= until || !running(); },
                                [&] { return uint64_t(record_->presents().size()); }, std::chrono::minutes(1));
    }
    // The record of the run's presents (started runs only).
    tktest::PresentRecord& record() { return *record_; }
    // The whole picture of the run's next present, as the program presented it; empty when the program has
    // presented nothing for `seconds`, or has ended.
    tktest::Image nextPicture(double seconds = 60) {
        return record_->nextPicture(seconds, [this] { return running(); });
    }
    bool running() const {
        if (pid_ <= 0) return false;
        siginfo_t info{};
        return !(waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_);
    }

    // Ends the program as a player's kill does: no handler runs.
    void killNow() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string output() const { return slurp(output_); }
    pid_t pid() const { return pid_; }
    fs::path config() const { return home_ / ".config/Tamro's Korvath Recompiled"; }
    fs::path data() const { return home_ / ".local/share/Tamro's Korvath Recompiled"; }
    std::string runState() const { return slurp(config() / "last_run_state.ini"); }

    ~Launch() {
        std::erase(liveRuns(), this);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    // Waits for the end while `moved` moves, judging the presents; kills the program once it has stood still for
    // `idle`.
    int waitUntilEnded(const std::function<uint64_t()>& moved, std::chrono::milliseconds idle) {
        int status = 0;
        bool lost = false;
        const bool ended = tktest::waitWhileMoving([&] {
            judge();
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            lost = r < 0;
            return r == pid_ || lost;
        }, moved, idle, std::chrono::milliseconds(10));
        if (lost) return -1;
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -2;
        }
        pid_ = -1;
        judge(); // the presents made up to the end
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    fs::path home_;
    fs::path output_;
    uint64_t outputRead_ = 0, linesWritten_ = 0; // what progress() has read of the output
    std::string unfinishedLine_;
    fs::path workingFolder_;
    pid_t pid_ = -1;
    tktest::PresentJudge::Rules rules_;
    std::optional<tktest::PresentRecord> record_;
};

// Judges the presents of every run under way.
void judgeLiveRuns() {
    for (Launch* run : liveRuns()) run->judge();
}

// Windows of other tests' processes can vanish while the tree is walked; Xlib's default handler
// would end this test on the BadWindow that follows.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// With no X server on the display the tests are given, a test that needs one says that it waited for one
// and how long, instead of failing on a bare null connection a minute later.
TEST(XServerWait, NoServerIsSaidWithTheWait) {
    int free = 900;
    const auto taken = [](int n) {
        const std::string number = std::to_string(n);
        return fs::exists("/tmp/.X11-unix/X" + number) || fs::exists("/tmp/.X" + number + "-lock");
    };
    while (taken(free)) ++free;
    const char* before = std::getenv("DISPLAY");
    const std::string saved = before ? before : "";
    const std::string display = ":" + std::to_string(free);
    setenv("DISPLAY", display.c_str(), 1);
    ::testing::internal::CaptureStdout();
    Display* d = openDisplay(std::chrono::milliseconds(500));
    const std::string said = ::testing::internal::GetCapturedStdout();
    if (before) setenv("DISPLAY", saved.c_str(), 1);
    else unsetenv("DISPLAY");
    if (d) XCloseDisplay(d);
    ASSERT_EQ(d, nullptr) << "a server answered on " << display;
    EXPECT_NE(said.find("[test] no X server took a connection on DISPLAY=" + display + ": waited "), std::string::npos)
        << said;
}

// What the runs under way have done so far.
uint64_t liveProgress() {
    uint64_t done = 0;
    for (Launch* run : liveRuns()) done += run->progress();
    return done;
}

// Polls until pred holds, judging the presents of the runs under way meanwhile; false once no run under way has
// written a line (but the hang watch's) or made a present for `seconds` (with none under way: once `seconds`
// have passed).
template <typename Pred>
bool eventually(Pred pred, int seconds) {
    return tktest::waitWhileMoving([&] { return judgeLiveRuns(), bool(pred()); }, liveProgress,
                                   std::chrono::seconds(seconds), std::chrono::milliseconds(50));
}

// The window of the program's game, once the game has ended its first frame; 0 when that does not happen
// within two minutes.
Window gameWindow(Display* d, const Launch& run) {
    Window w = 0;
    const bool up = eventually([&] { return (w = findWindow(d, DefaultRootWindow(d), "Tamro's Korvath Recompiled", run.pid())) != 0 &&
                                            run.output().find("game: first frame done") != std::string::npos; }, 120);
    return up ? w : 0;
}

// Closes the run's window as its player does, once the presents after the test's last look are judged.
void closeRun(Launch& run, Display* d, Window w) {
    run.judgeMore();
    closeWindow(d, w);
}

// Ends a run as its player does, by the window's close button once what the test waited for is there
// and the presents after it are judged (a run that has no window is sent SIGTERM, as a logout would).
void endRun(Launch& run) {
    run.judgeMore();
    if (!run.running()) return;
    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    const Window w = d ? findWindow(d, DefaultRootWindow(d), "Tamro's Korvath Recompiled", run.pid()) : 0;
    if (w)
        closeWindow(d, w);
    else
        kill(run.pid(), SIGTERM);
    if (d) XCloseDisplay(d);
}

// Whether the driven program's driver says `text` within `seconds`; false as soon as it gives up (its
// reason, a flickering window say, is in the output).
bool driverSays(const Launch& run, const char* text, int seconds) {
    bool gaveUp = false;
    eventually([&] {
        const std::string out = run.output();
        gaveUp = out.find("[test] driver gives up") != std::string::npos;
        return gaveUp || out.find(text) != std::string::npos;
    }, seconds);
    return !gaveUp && run.output().find(text) != std::string::npos;
}

// Whether the program presents regions of both colours, each at least a fraction of the picture (1 / divW
// of its width, 1 / divH of its height), within a minute; the last picture looked at is written to `png`.
bool showsColours(Launch& run, uint32_t first, uint32_t second, int divW, int divH, const fs::path& png) {
    tktest::Image img;
    auto region = [&](uint32_t colour) {
        return !tktest::findRegions(img, [colour](uint32_t px) { return tktest::nearColor(px, colour, 6); },
                                    int(img.width) / divW, int(img.height) / divH)
                    .empty();
    };
    const bool shown = eventually([&] {
        tktest::Image picture = run.nextPicture();
        if (picture.empty()) return false;
        img = std::move(picture);
        return region(first) && region(second);
    }, 60);
    tktest::writePng(img, png);
    return shown;
}

// A P6 picture as the frame dumps write it; 0 x 0 when the file is missing or damaged.
struct Ppm {
    unsigned w = 0, h = 0;
    std::string rgb;
    uint32_t at(double fx, double fy) const {
        const size_t i = (size_t(fy * h) * w + size_t(fx * w)) * 3;
        return uint32_t(uint8_t(rgb[i])) << 16 | uint32_t(uint8_t(rgb[i + 1])) << 8 | uint8_t(rgb[i + 2]);
    }
};

Ppm readPpm(const fs::path& p) {
    Ppm img;
    std::ifstream in(p, std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> img.w >> img.h >> max;
    in.get();
    img.rgb.resize(size_t(img.w) * img.h * 3);
    in.read(img.rgb.data(), std::streamsize(img.rgb.size()));
    if (magic != "P6" || !in) img.w = img.h = 0;
    return img;
}

// The screenshots of a test are kept only when it fails (each test's in a folder of its own, in
// TK_SHOTS_DIR); the judge's pictures of a fault stay in its faults/ whatever the verdict.
const bool kShotsOfFailingTestsKept = (tktest::keepShotsOfFailingTests(TK_SHOTS_DIR), true);

// The folder `name` of the running test's screenshots.
std::string shotsDir(const char* name) { return tktest::testShotsDir(TK_SHOTS_DIR, name).string(); }

// The SDK functions of the drawing test games (TK_TEST_SDK): OS, VI and the GX calls they make.
constexpr const char* kDrawingSdk =
    "TK_TEST_SDK=OSInit,OSReport,VIInit,VISetNextFrameBuffer,VIFlush,VIWaitForRetrace,GXInit,GXSetCopyClear,"
    "GXCopyDisp,GXSetViewport,GXSetProjection,GXLoadPosMtxImm,GXSetCurrentMtx,GXClearVtxDesc,GXSetVtxDesc,"
    "GXSetVtxAttrFmt,GXSetNumChans,GXSetChanCtrl,GXSetNumTexGens,GXSetNumTevStages,GXSetTevOrder,GXSetTevOp,"
    "GXSetZMode,GXSetCullMode,GXSetBlendMode,GXBegin";

class DrawShapes;

class ProgramTest : public ::testing::Test {
    friend class DrawShapes;

protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
    }
    // The fixture game on a disc image, identified as the US release by the driven program; in the
    // test's folder, or in `folder`.
    std::string writeDisc(const char* gameDir = TK_GAME_DIR, std::vector<tktest::GcmFile> files = {},
                          const fs::path& folder = {}) {
        const std::string dol = slurp(fs::path(gameDir) / "game.dol");
        tktest::GcmOptions gcm;
        gcm.dol.assign(dol.begin(), dol.end());
        gcm.files = std::move(files);
        const std::string path = ((folder.empty() ? tmp.path() : folder) / "my game.iso").string();
        std::string error;
        EXPECT_TRUE(tktest::writeGcm(path, gcm, &error)) << error;
        return path;
    }
    std::vector<std::string> fixtureEnv(const char* test, const char* gameDir = TK_GAME_DIR) {
        return {std::string("TK_TEST_GAME_DIR=") + gameDir, "TK_TEST_SHOTS=" + shotsDir(test), "TK_BACKGROUND=1"};
    }
    // The clear-colour game installed from its disc image (in `home`, or in the test's folder) as a first
    // start does, in `home` (the test's own when empty); that run's output. The run ends as its driver ends
    // it, once the game's frames came.
    std::string installClearGame(const char* test, const fs::path& home = {}) {
        const std::string disc = writeDisc(TK_CLEAR_GAME_DIR, {}, home);
        Launch install(home.empty() ? tmp.path() : home);
        std::vector<std::string> env = fixtureEnv(test, TK_CLEAR_GAME_DIR);
        env.push_back("TK_TEST_DRIVE=install:" + disc);
        env.push_back("TK_TEST_REUSE_MODULE=1");
        install.start(TK_DRIVEN, {}, env);
        EXPECT_EQ(install.wait(), 0) << install.output();
        EXPECT_NE(install.output().find("[test] closing the game's window\n"), std::string::npos) << install.output();
        return install.output();
    }
    // A game with its own SDK list and hooks (`game`) installed from its disc as a first start does.
    void installGame(const char* test, const char* gameDir, const std::string& disc, const std::vector<std::string>& game) {
        Launch install(tmp.path());
        std::vector<std::string> env = fixtureEnv(test, gameDir);
        env.insert(env.end(), game.begin(), game.end());
        env.push_back("TK_TEST_DRIVE=install:" + disc);
        install.start(TK_DRIVEN, {}, env);
        EXPECT_EQ(install.wait(), 0) << install.output();
    }
    // The wide game (a 3D scene and a HUD quad) installed from its disc, then started with `settings` in its
    // settings.ini and `args`, on the software adapter.
    void startWideGame(Launch& run, const char* test, const std::string& settings, const std::vector<std::string>& args) {
        const std::vector<std::string> game = {kDrawingSdk, "TK_TEST_HOOKS=fn_800417F8 us"};
        installGame(test, TK_WIDE_GAME_DIR, writeDisc(TK_WIDE_GAME_DIR), game);
        if (HasFailure()) return;
        tktest::writeFile(run.config() / "settings.ini", settings);
        std::vector<std::string> env = fixtureEnv(test, TK_WIDE_GAME_DIR);
        env.insert(env.end(), game.begin(), game.end());
        env.push_back("TK_ALLOW_CPU_GPU=1");
        run.start(TK_DRIVEN, args, env);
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
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    Window w = 0;
    ASSERT_TRUE(eventually([&] { return (w = findWindow(d, DefaultRootWindow(d), "Tamro's Korvath Recompiled", run.pid())) != 0; }, 60));
    // The first frames need a moment under a software renderer.
    tktest::Image img;
    const auto fieldCount = [&] {
        img = run.nextPicture();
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

    closeRun(run, d, w);
    EXPECT_EQ(run.wait(), 0) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find("Tamro's Korvath Recompiled "), std::string::npos) << out;
    EXPECT_NE(out.find("[cpu] host thread: priority "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(run.config() / "install.ini"));
    EXPECT_NE(run.runState().find("state=exited"), std::string::npos) << run.runState();
    const std::string firstLog = slurp(run.config() / "last_run.log");
    EXPECT_NE(firstLog.find("[ui] menu size"), std::string::npos) << firstLog;

    // The next start keeps the first run's log as previous_run.log and reports allocation tracking.
    Launch second(tmp.path());
    second.start(TK_PROGRAM, {}, {"TK_BACKGROUND=1", "TK_MEM_TRACK=1"});
    ASSERT_TRUE(eventually([&] { return (w = findWindow(d, DefaultRootWindow(d), "Tamro's Korvath Recompiled", second.pid())) != 0 &&
                                        second.output().find("[ui] menu size") != std::string::npos; }, 120));
    closeRun(second, d, w);
    XCloseDisplay(d);
    EXPECT_EQ(second.wait(), 0) << second.output();
    EXPECT_EQ(slurp(second.config() / "previous_run.log"), firstLog);
    EXPECT_NE(second.output().find("[mem] TK_MEM_TRACK=1: recording C++ allocations (operator new)"), std::string::npos)
        << second.output();
}

// A passing test's screenshots are gone once it has ended (the fresh start's above, run by this program
// again), so the build folder keeps those of failing tests alone.
TEST_F(ProgramTest, APassingTestLeavesNoScreenshots) {
    const tktest::ProgramResult run =
        tktest::runProgram({"/proc/self/exe", "--gtest_filter=ProgramTest.FreshStartOpensTheSetupWindow"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string said = "[test] screenshot ";
    const size_t at = run.output.find(said);
    ASSERT_NE(at, std::string::npos) << run.output;
    const fs::path png = run.output.substr(at + said.size(), run.output.find('\n', at) - at - said.size());
    EXPECT_EQ(png.filename(), "setup-window.png") << run.output;
    EXPECT_FALSE(fs::exists(png));
    EXPECT_FALSE(fs::exists(fs::path(TK_SHOTS_DIR) / "ProgramTest.FreshStartOpensTheSetupWindow"));
}

// A disc path typed as ~/... or pasted as a file manager's file:/// address (spaces as %20) is the disc
// image it names: it is checked, installed under its plain path and booted, where the window refused it as
// "No such file or directory" while the file was there.
TEST_F(ProgramTest, ADiscTypedAsTheHomeFolderOrAFileAddressIsInstalled) {
    struct Case {
        const char* name;
        std::string typed; // with the disc at HOME/my game.iso
    };
    const fs::path home = tmp.path() / "home";
    const Case cases[] = {
        {"the home folder", "~/my game.iso"},
        {"a file address", "file://" + (home / "my%20game.iso").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(home);
        const std::string disc = writeDisc(TK_CLEAR_GAME_DIR, {}, home);
        ASSERT_EQ(disc, (home / "my game.iso").string());
        Launch run(home);
        std::vector<std::string> env = fixtureEnv("TypedAddress", TK_CLEAR_GAME_DIR);
        env.push_back("TK_TEST_DRIVE=install:" + c.typed);
        env.push_back("TK_TEST_REUSE_MODULE=1");
        run.start(TK_DRIVEN, {}, env);
        ASSERT_EQ(run.wait(), 0) << run.output();
        const std::string out = run.output();
        EXPECT_EQ(out.find("refused"), std::string::npos) << out;
        EXPECT_NE(out.find("[disc] USA image check: all "), std::string::npos) << out;
        EXPECT_NE(out.find("Opened " + disc + " (GTKE52)"), std::string::npos) << out;
        EXPECT_NE(out.find("[test] closing the game's window\n"), std::string::npos) << out;
        EXPECT_NE(slurp(run.config() / "install.ini").find("=" + disc + "\n"), std::string::npos)
            << slurp(run.config() / "install.ini");
    }
}

// A screenshot the driver cannot write is said with what failed: the run goes on where the picture was for the
// log alone (a test that reads one ends the run instead).
TEST_F(ProgramTest, AScreenshotThatCannotBeWrittenIsSaidWithWhatFailed) {
    const fs::path notAFolder = tmp.path() / "shots";
    tktest::writeFile(notAFolder, "a file where the screenshots' folder should be");
    Launch run(tmp.path());
    run.start(TK_DRIVEN, {}, {"TK_TEST_SHOTS=" + notAFolder.string(), "TK_BACKGROUND=1", "TK_TEST_DRIVE=notices"});
    ASSERT_EQ(run.wait(), 0) << run.output();
    const std::string out = run.output();
    const std::string png = (notAFolder / "setup-notices.png").string();
    EXPECT_NE(out.find("[test] screenshot " + png + " not written: cannot create the file: Not a directory\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("[test] screenshot " + png + "\n"), std::string::npos) << out;
}

// The driver's waits go on while what they wait on goes on, however long the run takes, and end once it has
// stopped. A run whose program is stopped (SIGSTOP) twice for longer than the driver waits without progress,
// and continued, the game's frames coming between, ends as its driver meant it to; a run whose game thread
// stops for good (TK_TEST_GUEST_STALL) ends with the driver giving up once the game has made no frame for that
// long.
TEST_F(ProgramTest, TheDriversWaitsGoOnWhileTheGameGoesOnAndGiveUpOnceItStops) {
    installClearGame("DriverWaits");
    ASSERT_FALSE(HasFailure());
    // The driver's wait without progress: above the longest a loaded machine has held the game's frames here.
    constexpr int kIdle = 20;
    const fs::path marker = tmp.path() / "go on";
    auto start = [&](Launch& run, const std::vector<std::string>& extra) {
        std::vector<std::string> env = fixtureEnv("DriverWaits", TK_CLEAR_GAME_DIR);
        env.push_back("TK_TEST_REUSE_MODULE=1");
        env.push_back("TK_TEST_WAIT_IDLE=" + std::to_string(kIdle));
        env.push_back("TK_TEST_DRIVE=frames-until:" + marker.string());
        env.insert(env.end(), extra.begin(), extra.end());
        run.start(TK_DRIVEN, {}, env);
    };
    const std::string waits = "[test] waits for " + marker.string() + " while the game's frames come";
    // The last game frame the run has presented.
    auto lastFrame = [](Launch& run) {
        run.judge();
        const std::vector<tktest::Present>& presents = run.record().presents();
        return presents.empty() ? int64_t{-1} : presents.back().frame;
    };
    {
        Launch held(tmp.path());
        start(held, {});
        ASSERT_TRUE(driverSays(held, waits.c_str(), 120)) << held.output();
        // Frames since it said so: the driver is in its wait.
        const auto framesCame = [&](int64_t since) {
            return eventually([&] { return lastFrame(held) >= since + 10 || !held.running(); }, 120) && held.running();
        };
        ASSERT_TRUE(framesCame(lastFrame(held))) << held.output();
        for (int hold = 0; hold < 2; hold++) {
            const int64_t before = lastFrame(held);
            ASSERT_EQ(kill(held.pid(), SIGSTOP), 0);
            std::this_thread::sleep_for(std::chrono::seconds(kIdle + 5));
            ASSERT_EQ(kill(held.pid(), SIGCONT), 0);
            ASSERT_TRUE(framesCame(before)) << "no game frames after hold " << hold << "\n" << held.output();
        }
        tktest::writeFile(marker, "");
        EXPECT_EQ(held.wait(), 0) << held.output();
        EXPECT_NE(held.output().find("[test] the marker came at game frame "), std::string::npos) << held.output();
    }
    fs::remove(marker);
    Launch stopped(tmp.path());
    start(stopped, {"TK_TEST_GUEST_STALL=40,600"});
    EXPECT_EQ(stopped.wait(), 90) << stopped.output();
    const std::string out = stopped.output();
    EXPECT_NE(out.find("[test] game thread stalls for 600 s at frame 40"), std::string::npos) << out;
    EXPECT_NE(out.find("[test] driver gives up: waited too long for the test's marker: no game frame for " +
                       std::to_string(kIdle) + " s"),
              std::string::npos)
        << out;
}

// The whole road: a typed path, the check, the build with the real toolchain, the boot and the game's
// first frames; then the quiet second start; then a module that does not load.
TEST_F(ProgramTest, TypedDiscIsBuiltAndBootedThenStartsQuietly) {
    const std::string disc = writeDisc();
    Launch run(tmp.path());
    std::vector<std::string> env = fixtureEnv("Install");
    env.push_back("TK_TEST_DRIVE=install:" + disc);
    run.start(TK_DRIVEN, {}, env);
    ASSERT_EQ(run.wait(), 0) << run.output();
    std::string out = run.output();
    EXPECT_NE(out.find("[disc] USA image check: all "), std::string::npos) << out;
    EXPECT_NE(out.find("[setup] game module built in"), std::string::npos) << out;
    EXPECT_NE(out.find("Opened " + disc + " (GTKE52)"), std::string::npos) << out;
    EXPECT_NE(out.find("game: first frame done"), std::string::npos) << out;
    EXPECT_NE(out.find("[frame] 3 presents"), std::string::npos) << out;
    // A slow start on a loaded machine may be reported, but the program went on after it.
    EXPECT_EQ(tktest::standingHang(out), "") << out;
    EXPECT_NE(run.runState().find("state=exited"), std::string::npos) << run.runState();
    EXPECT_NE(slurp(run.config() / "install.ini").find(disc), std::string::npos);
    const fs::path module = run.data() / "game/GTKE52/module.so";
    ASSERT_TRUE(fs::exists(module));

    // The second start: nothing to check or build, one frame of setup, then the game, until the
    // menu's "Quit game" is confirmed (scripted clicks timed by the game's frames).
    Launch second(tmp.path());
    std::vector<std::string> quiet = fixtureEnv("Quiet");
    quiet.push_back("TK_MENU_CLICK=3:open=Game;3:Quit game;3:Quit");
    second.start(TK_DRIVEN, {}, quiet);
    ASSERT_EQ(second.wait(), 0) << second.output();
    out = second.output();
    EXPECT_NE(out.find("[setup] GTKE52 is ready (setup frames drawn: 1)"), std::string::npos) << out;
    EXPECT_EQ(out.find("building the"), std::string::npos) << out;
    EXPECT_EQ(out.find("image read in"), std::string::npos) << out;
    EXPECT_NE(out.find("game: first frame done"), std::string::npos) << out;
    EXPECT_NE(out.find("[menu-click] open=Game frame "), std::string::npos) << out;
    EXPECT_NE(out.find("[menu-click] Quit game frame "), std::string::npos) << out;
    EXPECT_NE(second.runState().find("state=exited"), std::string::npos);

    // A file put at the module's path after the start-up checked it is not what runs: the checked
    // bytes are loaded, and the game starts.
    const fs::path notAModule = tmp.path() / "not a module.so";
    tktest::writeFile(notAModule, "not a shared object");
    Launch swapped(tmp.path());
    std::vector<std::string> swap = fixtureEnv("Swapped");
    swap.push_back("TK_TEST_DRIVE=started");
    swap.push_back("TK_TEST_SWAP_MODULE=" + notAModule.string());
    swapped.start(TK_DRIVEN, {}, swap);
    ASSERT_EQ(swapped.wait(), 0) << swapped.output();
    out = swapped.output();
    EXPECT_NE(out.find("[test] module swapped after its check"), std::string::npos) << out;
    EXPECT_NE(out.find("game: first frame done"), std::string::npos) << out;
    EXPECT_EQ(tktest::readFile(module), "not a shared object");

    // A module the loader refuses (its digest and key still match): the start ends with its text.
    tktest::writeFile(module, "not a shared object");
    // module.sha256 names the bytes now installed, so only the loader can refuse them.
    tktest::writeFile(module.parent_path() / "module.sha256", setup::fileSha256(module));
    Launch third(tmp.path());
    std::vector<std::string> bad = fixtureEnv("BadModule");
    third.start(TK_DRIVEN, {}, bad);
    EXPECT_EQ(third.wait(), 1) << third.output();
    EXPECT_NE(third.output().find("could not load " + module.string()), std::string::npos) << third.output();
}

// Write transactions of this process on SQLite files: another program busy with the caches.
class HeldDatabases {
public:
    explicit HeldDatabases(const std::vector<fs::path>& files) {
        for (const fs::path& f : files) {
            sqlite3* c = nullptr;
            held_ = sqlite3_open(f.c_str(), &c) == SQLITE_OK && sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK && held_;
            conns_.push_back(c);
        }
    }
    ~HeldDatabases() {
        for (sqlite3* c : conns_) sqlite3_close_v2(c);
    }
    bool held() const { return held_; }

private:
    std::vector<sqlite3*> conns_;
    bool held_ = true;
};

// The pipeline cache database damaged, its folder unwritable, its disk full, or the caches in use by
// another process, at start: the program says so and the game's picture still appears, its clear
// pipeline made on demand (the game's picture is two clear colours, one of them drawn over half of the
// EFB). Only a damaged file is deleted.
TEST_F(ProgramTest, ADamagedOrUnwritablePipelineCacheStillShowsTheGame) {
    const std::string installed = installClearGame("CacheFaults");
    ASSERT_FALSE(HasFailure());
    const fs::path cache = tmp.path() / ".cache/Tamro's Korvath Recompiled";
    const fs::path db = cache / "pipeline_cache.db";
    ASSERT_TRUE(fs::exists(db)) << installed;
    const std::string good = slurp(db);
    ASSERT_GT(good.size(), 100u);

    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    const fs::path dawn = cache / "dawn_cache.db";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string cacheDir; // TK_CACHE_DIR, or the usual folder
        std::vector<std::string> said;
        bool fullDisk = false; // the cache folder is a small tmpfs that is full
        bool held = false;     // this test holds write transactions on both caches during the run
    };
    const fs::path locked = tmp.path() / "locked cache";
    const fs::path full = tmp.path() / "full cache";
    fs::create_directories(full);
    const std::vector<Case> cases = {
        {"truncated", [&] { tktest::writeFile(db, good.substr(0, 100)); }, "", {"is unusable; deleting and recreating it"}},
        {"garbage", [&] { tktest::writeFile(db, std::string(good.size(), '\x5A')); }, "",
         {"is unusable; deleting and recreating it"}},
        // No one may create files here, root included.
        {"unwritable for everyone", [] {}, "/proc/self/fdinfo", {"Failed to open pipeline cache database"}},
        {"read-only by permissions",
         [&] {
             fs::create_directories(locked);
             fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
         },
         locked.string(), {"Failed to open pipeline cache database"}},
        // No free block for the crash journal's file: no journal this run, no SIGBUS.
        {"full disk", [] {}, full.string(), {"Could not open the pipeline crash journal"}, true},
        {"in use by another process", [&] { tktest::writeFile(db, good); }, "",
         {"Pipeline cache database '" + db.string() + "' cannot be used now (database is locked)",
          "Dawn cache database '" + dawn.string() + "' cannot be used now (database is locked)"},
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cacheDir == locked.string() && geteuid() == 0) {
            std::printf("[test] %s: skipped as root, who writes into any folder (the /proc case binds root)\n", c.name);
            continue;
        }
        if (c.fullDisk) {
            // A user namespace of its own gives the program its full disk, as root or not; a system that
            // grants none cannot run this case.
            const tktest::ProgramResult probe = tktest::runProgram({TK_FULL_DISK_RUN, c.cacheDir, "/bin/true"});
            if (probe.exitCode == 77) {
                std::printf("[test] %s: skipped, this system grants no user namespace: %s\n", c.name, probe.output.c_str());
                continue;
            }
            ASSERT_EQ(probe.exitCode, 0) << probe.output;
        }
        for (const char* companion : {"-wal", "-shm", "-journal"}) fs::remove(db.string() + companion);
        c.prepare();
        const std::string dawnBefore = slurp(dawn);
        std::optional<HeldDatabases> holder;
        if (c.held) {
            holder.emplace(std::vector<fs::path>{db, dawn});
            ASSERT_TRUE(holder->held());
        }
        Launch run(tmp.path());
        std::vector<std::string> runEnv = fixtureEnv("CacheFaults", TK_CLEAR_GAME_DIR);
        // The software Vulkan driver draws the picture (the null device would show nothing).
        runEnv.push_back("TK_ALLOW_CPU_GPU=1");
        if (!c.cacheDir.empty()) runEnv.push_back("TK_CACHE_DIR=" + c.cacheDir);
        if (c.fullDisk)
            run.start(TK_FULL_DISK_RUN, {c.cacheDir, TK_DRIVEN}, runEnv);
        else
            run.start(TK_DRIVEN, {}, runEnv);
        const Window w = gameWindow(d, run);
        ASSERT_NE(w, 0u) << run.output();
        // The left half of the picture is the orange of the partial clear, the right half teal.
        const fs::path png = fs::path(shotsDir("CacheFaults")) / (std::string(c.name) + ".png");
        EXPECT_TRUE(showsColours(run, 0xF08010, 0x209080, 3, 2, png))
            << "not the two clear colours on screen, see " << png << "\n" << run.output();
        closeRun(run, d, w);
        EXPECT_EQ(run.wait(), 0) << run.output();
        const std::string out = run.output();
        for (const std::string& said : c.said) EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
        EXPECT_EQ(out.find("=== crash:"), std::string::npos) << out;
        if (c.held) {
            // Busy is not damaged: both files are as the other process has them.
            EXPECT_EQ(slurp(db), good);
            EXPECT_EQ(slurp(dawn), dawnBefore);
            holder.reset();
        }
        if (c.cacheDir.empty()) {
            // Recreated: the next start finds a database it can use.
            EXPECT_EQ(slurp(db).substr(0, 16), std::string("SQLite format 3\0", 16));
        }
    }
    XCloseDisplay(d);
    std::error_code ec;
    fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// TK_CARD_DIR and TK_CACHE_DIR naming folders that are not there yet, nor the folders above them: the
// start makes them, so the game's save, the menu's window places and the pipeline cache land in them and
// nothing beside them or in the usual folders. The next start's game loads the save from there, and the
// start after it puts those card folders aside when recovery is asked to. A TK_CARD_DIR that is set but
// empty names no folder: that start keeps its save and window places in the usual folder.
TEST_F(ProgramTest, SavesAndCachesLandInNamedFoldersThatWereNotThere) {
    const std::string disc = writeDisc(TK_CARD_GAME_DIR);
    const fs::path cards = tmp.path() / "my saves" / "gc";
    const fs::path cache = tmp.path() / "my caches" / "tk";
    const std::vector<std::string> game = {
        "TK_TEST_SDK=OSInit,OSReport,VIInit,VISetNextFrameBuffer,VIFlush,VIWaitForRetrace,CARDInit,CARDMount,"
        "CARDOpen,CARDCreate,CARDWrite,CARDRead,CARDClose",
        "TK_CARD_DIR=" + cards.string(), "TK_CACHE_DIR=" + cache.string()};
    installGame("NamedFolders", TK_CARD_GAME_DIR, disc, game);
    ASSERT_FALSE(HasFailure());
    const Launch usual(tmp.path());
    const fs::path slotA = cards / "USA" / "Card A";
    EXPECT_EQ(fs::file_size(slotA / "52-GTKE-tk save.gci"), 64u + 8192);
    EXPECT_TRUE(fs::is_regular_file(cards / "imgui.ini"));
    EXPECT_TRUE(fs::is_regular_file(cache / "pipeline_cache.db"));
    for (const fs::path& beside : {tmp.path() / "my saves" / "USA", usual.data() / "USA", usual.data() / "imgui.ini",
                                   tmp.path() / ".cache/Tamro's Korvath Recompiled/pipeline_cache.db"})
        EXPECT_FALSE(fs::exists(beside)) << beside;

    struct Start {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> said;
    };
    const Start starts[] = {
        {"the next start", {}, {"game: loaded a saved game\n"}},
        {"recovery puts the saves aside",
         {"TK_RECOVERY=3"},
         {"[recovery] memory card " + slotA.string() + " moved to Card A (put aside ", "game: saved\n"}},
        {"an empty TK_CARD_DIR", {"TK_CARD_DIR="}, {"game: saved\n"}},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        Launch run(tmp.path());
        std::vector<std::string> env = fixtureEnv("NamedFolders", TK_CARD_GAME_DIR);
        env.insert(env.end(), game.begin(), game.end());
        env.insert(env.end(), start.env.begin(), start.env.end());
        env.push_back("TK_TEST_DRIVE=started");
        run.start(TK_DRIVEN, {}, env);
        EXPECT_EQ(run.wait(), 0) << run.output();
        for (const std::string& said : start.said)
            EXPECT_NE(run.output().find(said), std::string::npos) << said << "\n" << run.output();
    }
    EXPECT_EQ(fs::file_size(usual.data() / "USA" / "Card A" / "52-GTKE-tk save.gci"), 64u + 8192);
    EXPECT_TRUE(fs::is_regular_file(usual.data() / "imgui.ini"));
    // The saves put aside stay beside the new card, in the named folder.
    std::vector<std::string> region;
    for (const auto& e : fs::directory_iterator(cards / "USA")) region.push_back(e.path().filename().string());
    std::sort(region.begin(), region.end());
    ASSERT_EQ(region.size(), 2u);
    EXPECT_EQ(region[0], "Card A");
    EXPECT_EQ(region[1].rfind("Card A (put aside ", 0), 0u) << region[1];
    EXPECT_EQ(fs::file_size(cards / "USA" / region[1] / "52-GTKE-tk save.gci"), 64u + 8192);
}

// "Rebuild game data" with TK_CACHE_DIR naming the caches' folder: the pipeline and shader caches there,
// the ones the game opens, are removed with the game module, so that the rebuilt game starts on new caches
// (a damaged cache in that folder is what the player asks the rebuild to mend).
TEST_F(ProgramTest, RebuildGameDataClearsTheCachesOfTheNamedCacheFolder) {
    const std::string disc = writeDisc(TK_CLEAR_GAME_DIR);
    const fs::path cache = tmp.path() / "my caches";
    const std::string named = "TK_CACHE_DIR=" + cache.string();
    installGame("RebuildNamedCache", TK_CLEAR_GAME_DIR, disc, {named, "TK_TEST_REUSE_MODULE=1"});
    ASSERT_FALSE(HasFailure());
    // A table of the test's own in each cache the first start left: gone once the file is made anew.
    const auto marked = [](const fs::path& file) {
        sqlite3* db = nullptr;
        int64_t tables = -1;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'tk_test_marker'", -1, &s,
                                   nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                tables = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return tables;
    };
    std::vector<fs::path> caches;
    for (const char* name : {"pipeline_cache.db", "dawn_cache.db"})
        if (fs::exists(cache / name)) caches.push_back(cache / name);
    ASSERT_FALSE(caches.empty() || caches[0].filename() != "pipeline_cache.db") << "no pipeline cache in " << cache;
    for (const fs::path& file : caches) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
        const int rc = sqlite3_exec(db, "CREATE TABLE tk_test_marker(x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << file;
        ASSERT_EQ(marked(file), 1) << file;
    }

    Launch run(tmp.path());
    std::vector<std::string> env = fixtureEnv("RebuildNamedCache", TK_CLEAR_GAME_DIR);
    env.insert(env.end(), {named, "TK_RECOVERY=2", "TK_TEST_DRIVE=started"});
    run.start(TK_DRIVEN, {}, env);
    EXPECT_EQ(run.wait(), 0) << run.output();
    const std::string out = run.output();
    for (const char* said : {"[recovery] game data and shader caches will be rebuilt\n", "[setup] game module built in",
                             "game: first frame done"})
        EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    for (const fs::path& file : caches)
        EXPECT_TRUE(!fs::exists(file) || marked(file) == 0) << file << " was kept\n" << out;
}

// The lines of text a "texts" run of the driven program drew, each once.
std::vector<std::string> drawnTexts(const std::string& out) {
    std::vector<std::string> lines;
    const std::string mark = "[test] text ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
        if (at == 0 || out[at - 1] == '\n')
            lines.push_back(out.substr(at + mark.size(), out.find('\n', at) - at - mark.size()));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// Whether one of the lines holds the text: Dear ImGui's log joins the texts drawn at one height, a notice
// at the top and the "Press F1" hint in the corner say.
bool drawn(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A folder the player cannot write: another user's (nobody's) where the test runs as root, whose right to
// write anywhere the program then goes without (TK_NO_OVERRIDE_RUN); the player's own, read-only, where it
// does not. Undone by writableAgain.
bool makeUnwritable(const fs::path& folder) {
    fs::create_directories(folder);
    if (geteuid() != 0) {
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        return true;
    }
    if (chown(folder.c_str(), 65534, 65534) == 0) return true;
    ADD_FAILURE() << folder << ": " << std::strerror(errno);
    return false;
}

void writableAgain(const fs::path& folder) {
    if (geteuid() == 0 && chown(folder.c_str(), 0, 0) != 0) ADD_FAILURE() << folder << ": " << std::strerror(errno);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
}

// A memory card folder that cannot be written is said over the game, with the log line, as the settings
// and data folders are: a folder TK_CARD_DIR names that the player cannot write, and the usual USA/Card A
// when another user owns it. Without the notice the first starts no card and the second fails every save,
// and nothing on screen says why. Another account's folder of the game's is said as theirs, with the command
// that gives back the game's data folder whole on a line of its own, not as one to make writable: what a
// start with sudo leaves (USA and Card A, mode 750, holding the save) is such a folder the player cannot
// even look into. Another account's folder TK_CARD_DIR names is no folder of the game's: no command takes it.
TEST_F(ProgramTest, AMemoryCardFolderThatCannotBeWrittenIsSaidOnScreen) {
    installClearGame("UnwritableCards");
    ASSERT_FALSE(HasFailure());
    const Launch usual(tmp.path());
    const fs::path named = tmp.path() / "cards of another";
    const fs::path region = usual.data() / "USA";
    const fs::path slotA = region / "Card A";
    // As root the folders are another account's (nobody's), and the program is root without its rights
    // over them; an ordinary user's own folders are made read-only instead.
    const bool root = geteuid() == 0;
    const std::string theirs = ", not to you (root), so the game cannot keep ";
    const std::string takeBack = ". Give it back to yourself by running this in a terminal, and start the game again:";
    const std::string command = "sudo chown -R root: \"" + usual.data().string() + "\"";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        fs::path folder; // made unwritable
        std::string said;
        std::string command;  // on a line of its own after the text; empty: none
        bool sudo = false; // the folder and the one below it (slot A's), nobody's with mode 750, hold a save: root only
    };
    const Case cases[] = {
        {"a folder TK_CARD_DIR names", {"TK_CARD_DIR=" + named.string()}, named,
         root ? "The folder TK_CARD_DIR names for the memory cards, " + named.string() + ", belongs to the account nobody" +
                    theirs + "its saves, controller files or window places there. Set TK_CARD_DIR to a folder you own, "
                    "and start the game again."
              : "The folder TK_CARD_DIR names for the memory cards, " + named.string() +
                    ", cannot be written (Permission denied), so the game cannot keep its saves, controller files or "
                    "window places there. Make it writable, or set TK_CARD_DIR to a folder you can write, and start "
                    "the game again.",
         ""},
        {"another user's USA/Card A", {}, slotA,
         root ? "The game's memory card folder " + slotA.string() + " belongs to the account nobody" + theirs +
                    "its saves there" + takeBack
              : "The game's memory card folder " + slotA.string() +
                    " cannot be written (Permission denied), so the game cannot keep its saves. Make it writable (or "
                    "set TK_CARD_DIR to a folder you own) and start the game again.",
         root ? command : ""},
        {"what a start with sudo leaves: USA and Card A another's, mode 750, with the save", {}, region,
         "The game's memory card folder " + slotA.string() + " cannot be used: " + region.string() +
             " belongs to the account nobody" + theirs + "its saves there" + takeBack,
         command, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sudo && !root) {
            std::printf("[test] %s: skipped, only root can make folders another account owns\n", c.name);
            continue;
        }
        if (c.sudo) {
            fs::create_directories(slotA);
            tktest::writeFile(slotA / "01-GTKE-save.gci", "the player's save");
            for (const fs::path& f : {region, slotA}) {
                ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0) << f << ": " << std::strerror(errno);
                fs::permissions(f, fs::perms(0750));
            }
        } else {
            ASSERT_TRUE(makeUnwritable(c.folder));
        }
        Launch run(tmp.path());
        std::vector<std::string> env = fixtureEnv("UnwritableCards", TK_CLEAR_GAME_DIR);
        env.insert(env.end(), c.env.begin(), c.env.end());
        env.push_back("TK_TEST_DRIVE=texts");
        run.start(TK_NO_OVERRIDE_RUN, {TK_DRIVEN}, env);
        const int code = run.wait();
        if (c.sudo) {
            for (const fs::path& f : {region, slotA})
                EXPECT_EQ(chown(f.c_str(), 0, 0), 0) << f << ": " << std::strerror(errno);
            EXPECT_EQ(tktest::readFile(slotA / "01-GTKE-save.gci"), "the player's save");
        } else {
            writableAgain(c.folder);
        }
        EXPECT_EQ(code, 0) << run.output();
        const std::vector<std::string> texts = drawnTexts(run.output());
        EXPECT_TRUE(drawn(texts, c.said)) << "not on screen\n" << joined(texts);
        if (!c.command.empty()) EXPECT_TRUE(drawn(texts, c.command)) << "not on screen\n" << joined(texts);
        const std::string logged = "[data] " + c.said + (c.command.empty() ? "" : "\n\n" + c.command) + "\n";
        EXPECT_NE(run.output().find(logged), std::string::npos) << run.output();
        EXPECT_NE(slurp(run.config() / "last_run.log").find(logged), std::string::npos);
    }
}

// A save copied into the card folder under a name the card does not read ("tk save.GCI", as some tools write
// it) is said over the game, with the name it needs, while the game makes its save anew beside it: without
// the notice the player's progress is gone without a word. The next start says that the name is taken now. A
// save the card reads is not named.
TEST_F(ProgramTest, ASaveTheCardCannotReadIsSaidOnScreenWithTheNameItNeeds) {
    const std::string disc = writeDisc(TK_CARD_GAME_DIR);
    const std::vector<std::string> game = {
        "TK_TEST_SDK=OSInit,OSReport,VIInit,VISetNextFrameBuffer,VIFlush,VIWaitForRetrace,CARDInit,CARDMount,"
        "CARDOpen,CARDCreate,CARDWrite,CARDRead,CARDClose"};
    installGame("MisnamedSave", TK_CARD_GAME_DIR, disc, game);
    ASSERT_FALSE(HasFailure());
    const fs::path slotA = Launch(tmp.path()).data() / "USA" / "Card A";
    // The save the install's start made, as the player brings it back from elsewhere; and a save of another
    // name that the card reads.
    std::string save = slurp(slotA / "52-GTKE-tk save.gci");
    ASSERT_EQ(save.size(), 64u + 8192);
    fs::rename(slotA / "52-GTKE-tk save.gci", slotA / "tk save.GCI");
    save.replace(8, 32, std::string("other").append(27, '\0'));
    tktest::writeFile(slotA / "52-GTKE-other.gci", save);

    const std::string head = "The memory card folder " + slotA.string() +
                             " holds a save the game cannot use: its file name is not one the card reads.";
    struct Start {
        const char* name;
        std::string game;  // what the game says of its save
        std::string told;  // what the notice tells the player to do
        std::string logged;
    };
    const Start starts[] = {
        {"the start after the save was brought in", "game: saved\n",
         "Rename tk save.GCI to 52-GTKE-tk save.gci; should the game have made a save of that name meanwhile, move "
         "that one out of the folder first.",
         "' is not read: the card reads it only as '52-GTKE-tk save.gci'\n"},
        {"the start after the game made its save anew", "game: loaded a saved game\n",
         "Move 52-GTKE-tk save.gci out of the folder (the game may have made it anew, without that progress), then "
         "rename tk save.GCI to 52-GTKE-tk save.gci.",
         "' is not read: the card reads it only as '52-GTKE-tk save.gci', and a file of that name is there already\n"},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        Launch run(tmp.path());
        std::vector<std::string> env = fixtureEnv("MisnamedSave", TK_CARD_GAME_DIR);
        env.insert(env.end(), game.begin(), game.end());
        env.push_back("TK_TEST_DRIVE=texts");
        run.start(TK_DRIVEN, {}, env);
        EXPECT_EQ(run.wait(), 0) << run.output();
        const std::string out = run.output();
        EXPECT_NE(out.find(start.game), std::string::npos) << out;
        const std::vector<std::string> texts = drawnTexts(out);
        for (const std::string& line :
             {head, start.told, std::string("Quit the game before you do, and start it again afterwards.")})
            EXPECT_TRUE(drawn(texts, line)) << line << "\nnot on screen\n" << joined(texts);
        EXPECT_FALSE(drawn(texts, "52-GTKE-other.gci")) << joined(texts);
        const std::string logged = "The save '" + (slotA / "tk save.GCI").string() + start.logged;
        EXPECT_NE(out.find(logged), std::string::npos) << logged << "\n" << out;
        EXPECT_EQ(out.find("The save '", out.find(logged) + 1), std::string::npos) << "said once\n" << out;
        EXPECT_NE(slurp(run.config() / "last_run.log").find(logged), std::string::npos);
    }
    EXPECT_EQ(fs::file_size(slotA / "tk save.GCI"), 64u + 8192) << "the player's file is left as it is";
}

// F1 > Game > Data folder names the folders the saves, texture packs and caches are in where TK_CARD_DIR,
// TK_TEXPACK_DIR and TK_CACHE_DIR put them, with the variable that did: a player backing up the saves
// looks there, not in the data folder.
TEST_F(ProgramTest, TheMenuNamesTheFoldersTheVariablesPutTheSavesAndCachesIn) {
    installClearGame("FoldersInTheMenu");
    ASSERT_FALSE(HasFailure());
    const Launch usual(tmp.path());
    const fs::path cards = tmp.path() / "my saves" / "gc";
    const fs::path packs = tmp.path() / "my packs";
    const fs::path cache = tmp.path() / "my caches" / "tk";
    Launch run(tmp.path());
    std::vector<std::string> env = fixtureEnv("FoldersInTheMenu", TK_CLEAR_GAME_DIR);
    env.insert(env.end(), {"TK_CARD_DIR=" + cards.string(), "TK_TEXPACK_DIR=" + packs.string(),
                           "TK_CACHE_DIR=" + cache.string(), "TK_MENU=Game", "TK_TEST_DRIVE=texts"});
    run.start(TK_DRIVEN, {}, env);
    ASSERT_EQ(run.wait(), 0) << run.output();
    const std::vector<std::string> texts = drawnTexts(run.output());
    for (const std::string& line : {"Settings and run logs: " + usual.config().string(),
                                    "Game module and disc checks: " + usual.data().string(),
                                    "Saves, controller files and window places: " + cards.string() +
                                        " (named by TK_CARD_DIR)",
                                    "Texture packs: " + packs.string() + " (named by TK_TEXPACK_DIR)",
                                    "Pipeline and shader caches: " + cache.string() + " (named by TK_CACHE_DIR)"})
        EXPECT_TRUE(drawn(texts, line)) << line << "\n" << joined(texts);
    for (const std::string& line : texts)
        EXPECT_EQ(line.find(".cache/Tamro's Korvath Recompiled"), std::string::npos) << "the caches are elsewhere: " << line;
}

// A TK_TEXPACK_DIR of ~/packs, as a desktop file gives it, names no folder: the start says so, the packs stay
// in the usual folder, which F1 > Visuals > Texture packs shows, and its "Open texture packs folder" opens
// that one, never making a folder named ~ in the folder the game was started from. An opener that fails
// (here: no file manager set up, as xdg-open says it) is said beside the button and in last_run.log.
TEST_F(ProgramTest, ARelativePacksFolderIsSaidAndAFailedOpenerBesideItsButton) {
    installClearGame("PacksFolder");
    ASSERT_FALSE(HasFailure());
    const Launch usual(tmp.path());
    const fs::path packs = usual.data() / "texture_packs";
    const fs::path bin = tmp.path() / "bin";
    const fs::path opened = tmp.path() / "opened.txt";
    fs::create_directories(bin);
    tktest::writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() +
                                            "'\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const fs::path started = tmp.path() / "started here";
    fs::create_directories(started);

    const std::string notice = "The folder TK_TEXPACK_DIR names for the texture packs, ~/packs, cannot be used "
                               "(TK_TEXPACK_DIR must name an absolute folder, one that starts with /; a ~ is not read "
                               "as the home folder there), so the game looks for its texture packs in the usual folder " +
                               packs.string() + ". Set TK_TEXPACK_DIR to an absolute folder.";
    const std::string failed = "Could not open the texture packs folder: no file manager is set up to open it "
                               "(xdg-open found none). Open it yourself: " + packs.string();
    Launch run(tmp.path());
    run.setWorkingFolder(started);
    std::vector<std::string> env = fixtureEnv("PacksFolder", TK_CLEAR_GAME_DIR);
    const char* path = std::getenv("PATH");
    env.insert(env.end(), {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"), "TK_TEXPACK_DIR=~/packs",
                           "TK_MENU=Visuals", "TK_MENU_TAB=Texture packs", "TK_MENU_CLICK=3:Open texture packs folder",
                           "TK_TEST_DRIVE=texts-until:Could not open the texture packs folder"});
    run.start(TK_DRIVEN, {}, env);
    ASSERT_EQ(run.wait(), 0) << run.output();
    const std::vector<std::string> texts = drawnTexts(run.output());
    for (const std::string& line : {"Folder: " + packs.string(), notice, failed})
        EXPECT_TRUE(drawn(texts, line)) << line << "\n" << joined(texts);
    EXPECT_FALSE(drawn(texts, "Folder: ~")) << joined(texts);
    const std::string log = slurp(run.config() / "last_run.log");
    for (const std::string& line :
         {notice + "\n", "[menu] " + failed + " (xdg-open said: xdg-open: no method available for opening '" +
                              packs.string() + "')\n"}) {
        EXPECT_NE(run.output().find(line), std::string::npos) << line << "\n" << run.output();
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(tktest::readFile(opened), packs.string() + "\n") << "the usual folder is the one opened";
    EXPECT_TRUE(fs::is_directory(packs));
    EXPECT_TRUE(fs::is_empty(started)) << "nothing may be made in the folder the game was started from";
}

// A 16:9 window shows the game Hor+: the 3D view keeps its vertical field and shows more at the
// sides (a square the 4:3 view leaves out appears at the left, the square ahead stays square), and
// with the HUD free to reach the edges the health meter's quad sits at the window's left edge.
TEST_F(ProgramTest, ASixteenByNineWindowShowsMoreSceneAndAnchorsTheHud) {
    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    Launch run(tmp.path());
    startWideGame(run, "Widescreen", "[video]\nhud_keep_4x3=false\n", {"--window", "1280x720"});
    ASSERT_FALSE(HasFailure());
    Window w = 0;
    ASSERT_TRUE(eventually([&] { return (w = findWindow(d, DefaultRootWindow(d), "Tamro's Korvath Recompiled", run.pid())) != 0 &&
                                        run.output().find("game: first frame done") != std::string::npos; }, 120))
        << run.output();
    tktest::Image img;
    std::vector<tktest::Rect> green, red, blue;
    const bool shown = eventually([&] {
        tktest::Image picture = run.nextPicture();
        if (picture.empty()) return false;
        img = std::move(picture);
        auto near = [](uint32_t c) { return [c](uint32_t px) { return tktest::nearColor(px, c, 24); }; };
        green = tktest::findRegions(img, near(0x20C040), 8, 8);
        red = tktest::findRegions(img, near(0xE02020), 4, 4);
        blue = tktest::findRegions(img, near(0x2040F0), 4, 4);
        return !green.empty() && !red.empty() && !blue.empty();
    }, 60);
    const fs::path png = fs::path(shotsDir("Widescreen")) / "16x9.png";
    tktest::writePng(img, png);
    closeRun(run, d, w);
    EXPECT_EQ(run.wait(), 0) << run.output();
    XCloseDisplay(d);
    ASSERT_TRUE(shown) << "the three colours are not all on screen, see " << png << "\n" << run.output();
    const double width = img.width, height = img.height;
    EXPECT_GT(width / height, 1.7) << "not a 16:9 picture";
    // The square ahead: in the middle, as wide as high (not stretched).
    const tktest::Rect& g = green.front();
    EXPECT_NEAR(g.cx() / width, 0.5, 0.02);
    EXPECT_NEAR(static_cast<double>(g.w) / g.h, 1.0, 0.1) << g.w << " x " << g.h;
    // The square beyond the 4:3 view's left edge shows in the left eighth of the window.
    EXPECT_LT(red.front().cx() / width, 0.125) << red.front().cx();
    // The health meter's quad: at the left edge, not 4:3 in from it (about 175 of 1280 pixels).
    EXPECT_LT(blue.front().x / width, 0.03) << blue.front().x;
    EXPECT_NE(run.output().find("[ws] widescreen factor 0.7500"), std::string::npos) << run.output();
}

// Where the wide game's drawing lies in a window of `width` x `height` whose picture has the shape
// `ratio` (0: the window's own), centred with black bars around it: the picture, the square ahead, the
// square beyond the 4:3 view's left edge (when the view reaches it) and the HUD quad, in window pixels.
struct AspectLayout {
    tktest::Rect picture, ahead, beyond, hud;
    bool beyondShown = false;
};

AspectLayout aspectLayout(int width, int height, double ratio, bool hudAtEdges) {
    const double r = ratio > 0 ? ratio : double(width) / height;
    const double pw = std::min<double>(width, height * r), ph = std::min<double>(height, width / r);
    const double px = (width - pw) / 2, py = (height - ph) / 2;
    const auto rect = [](double x0, double y0, double x1, double y1) {
        const int left = int(std::lround(x0)), top = int(std::lround(y0));
        return tktest::Rect{left, top, int(std::lround(x1)) - left, int(std::lround(y1)) - top};
    };
    // The game's 4:3 projection of 60 degrees vertical, widened (Hor+) to the picture's shape, never below
    // 4:3; its squares lie at a distance of 10.
    const double view = std::max(4.0 / 3.0, pw / ph), cot = 1.7320508;
    const auto sx = [&](double x) { return px + (x * cot / (10 * view) + 1) / 2 * pw; };
    const auto sy = [&](double y) { return py + (1 - y * cot / 10) / 2 * ph; };
    AspectLayout l;
    l.picture = rect(px, py, px + pw, py + ph);
    l.ahead = rect(sx(-1), sy(1), sx(1), sy(-1));
    const double beyondLeft = std::max(sx(-9.5), px), beyondRight = sx(-8.5);
    l.beyondShown = beyondRight - beyondLeft >= 4;
    l.beyond = rect(beyondLeft, sy(1), beyondRight, sy(-1));
    // The HUD quad (10..60 x 400..440 of the 640 x 480 plane) keeps its 4:3 shape, shrunk toward the
    // picture's centre, or toward its left edge when the HUD may reach the edges.
    const double k = 4.0 / 3.0 / view;
    const auto hx = [&](double x) { return px + (hudAtEdges ? x * k : (x - 320) * k + 320) / 640 * pw; };
    l.hud = rect(hx(10), py + 400.0 / 480 * ph, hx(60), py + 440.0 / 480 * ph);
    return l;
}

std::string describe(const tktest::Rect& r) {
    return std::to_string(r.w) + "x" + std::to_string(r.h) + " at " + std::to_string(r.x) + "," + std::to_string(r.y);
}

// What differs between the layout and a picture the program presented ("" nothing): every pixel outside
// the picture exactly black and none inside it, and each drawing where the layout has it, within 2 pixels.
std::string aspectFaults(const tktest::Image& img, const AspectLayout& want) {
    std::string faults;
    const tktest::Rect& p = want.picture;
    // The picture's edge may round either way: the pixel on each side of it counts as either.
    size_t lit = 0, dark = 0;
    int x0 = int(img.width), y0 = int(img.height), x1 = -1, y1 = -1;
    for (int y = 0; y < int(img.height); ++y)
        for (int x = 0; x < int(img.width); ++x) {
            const bool black = img.at(uint32_t(x), uint32_t(y)) == 0;
            if (!black) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            if (x > p.x && x < p.x + p.w - 1 && y > p.y && y < p.y + p.h - 1)
                dark += black;
            else if (x < p.x - 1 || x > p.x + p.w || y < p.y - 1 || y > p.y + p.h)
                lit += !black;
        }
    if (lit || dark)
        faults += "\n  the picture (all but black) is " + describe({x0, y0, x1 - x0 + 1, y1 - y0 + 1}) + ", not " +
                  describe(p) + ": " + std::to_string(lit) + " lit pixels in the bars, " + std::to_string(dark) +
                  " black ones in the picture";
    const auto near = [](const tktest::Rect& a, const tktest::Rect& b) {
        return std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2 && std::abs(a.x + a.w - b.x - b.w) <= 2 &&
               std::abs(a.y + a.h - b.y - b.h) <= 2;
    };
    // Notes where a drawing is not as the layout has it; the regions of its colour.
    const auto check = [&](const char* what, uint32_t colour, bool shown, const tktest::Rect& at) {
        const auto found = tktest::findRegions(img, [colour](uint32_t px) { return tktest::nearColor(px, colour, 24); }, 3, 3);
        if (!shown) {
            if (!found.empty()) faults += std::string("\n  ") + what + " is shown (" + describe(found.front()) + ")";
        } else if (found.size() != 1 || !near(found.front(), at)) {
            faults += std::string("\n  ") + what + " should be " + describe(at) + ", is";
            for (const tktest::Rect& r : found) faults += " " + describe(r);
            if (found.empty()) faults += " not shown";
        }
        return found;
    };
    for (const tktest::Rect& r : check("the square ahead", 0x20C040, true, want.ahead))
        if (std::abs(r.w - r.h) > 2) faults += "\n  the square ahead is " + describe(r) + ": not square";
    check("the square beyond the 4:3 view", 0xE02020, want.beyondShown, want.beyond);
    check("the HUD quad", 0x2040F0, true, want.hud);
    return faults;
}

// One start of the wide game for the aspect tests: its settings, its arguments and the window sizes it
// is seen in (the first as it opens, the others resized to in turn).
struct AspectCase {
    const char* name;
    const char* settings; // [video] lines
    std::vector<std::string> args;
    double ratio;         // the picture's shape, 0: the window's
    bool hudAtEdges;
    std::vector<std::pair<int, int>> windows;
};

// Named in the test's messages, not dumped as bytes.
void PrintTo(const AspectCase& c, std::ostream* os) { *os << c.name; }

class AspectTest : public ProgramTest, public ::testing::WithParamInterface<AspectCase> {};

// A fixed aspect ratio shows the picture at that ratio whatever the window's shape, with black bars
// where the window is wider or taller: the square ahead stays square, the view shows as much at the
// sides as that ratio does (Hor+), and the HUD lies inside the picture as it would on a screen of that
// shape. Original 4:3 keeps its bars, Match window fills the window at its shape, and --aspect, which
// sizes the window to its ratio, is a fixed ratio once the window is resized.
TEST_P(AspectTest, ThePictureKeepsItsShapeInTheWindow) {
    const AspectCase& c = GetParam();
    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    Launch run(tmp.path());
    startWideGame(run, "Aspect",
                  std::string("[interface]\nstart_hint=false\n[video]\n") + c.settings +
                      "hud_keep_4x3=" + (c.hudAtEdges ? "false" : "true") + "\n",
                  c.args);
    ASSERT_FALSE(HasFailure());
    const Window w = gameWindow(d, run);
    ASSERT_NE(w, 0u) << run.output();
    for (size_t i = 0; i < c.windows.size(); ++i) {
        const auto [width, height] = c.windows[i];
        const std::string name = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(name);
        if (i > 0) {
            XMoveResizeWindow(d, w, 0, 0, unsigned(width), unsigned(height));
            XFlush(d);
        }
        const AspectLayout want = aspectLayout(width, height, c.ratio, c.hudAtEdges);
        // Pictures until one of the window's size shows the layout; a steady fault shows in every one.
        tktest::Image img;
        std::string faults = "no picture came";
        for (int looks = 0; looks < 30 && !faults.empty(); ++looks) {
            img = run.nextPicture();
            if (img.empty()) break;
            faults = img.width == uint32_t(width) && img.height == uint32_t(height)
                         ? aspectFaults(img, want)
                         : "the picture is " + std::to_string(img.width) + "x" + std::to_string(img.height);
        }
        const fs::path png = fs::path(shotsDir("Aspect")) / (name + ".png");
        tktest::writePng(img, png);
        EXPECT_EQ(faults, "") << "see " << png;
    }
    closeRun(run, d, w);
    XCloseDisplay(d);
    EXPECT_EQ(run.wait(), 0) << run.output();
}

// Each fixed ratio in a window taller and one wider than it (21:9 drawn at twice the console's lines and
// scaled to the window); 4:3, the window's shape and --aspect beside.
INSTANTIATE_TEST_SUITE_P(
    Ratios, AspectTest,
    ::testing::Values(
        AspectCase{"Wide16x9", "aspect=2\n", {}, 16.0 / 9, false, {{1280, 960}, {1280, 800}, {1920, 800}}},
        AspectCase{"Wide16x10", "aspect=3\n", {"--window", "1280x960"}, 1.6, true, {{1280, 960}, {1280, 720}}},
        AspectCase{"Wide21x9", "aspect=4\nresolution_scale=2\n", {"--window", "1280x720"}, 21.0 / 9, false, {{1280, 720}, {1920, 640}}},
        AspectCase{"Wide32x9", "aspect=5\n", {"--window", "1280x720"}, 32.0 / 9, true, {{1280, 720}, {1920, 480}}},
        AspectCase{"Original4x3", "aspect=0\n", {"--window", "1280x720"}, 4.0 / 3, true, {{1280, 720}, {1280, 1024}}},
        AspectCase{"MatchWindow", "aspect=1\n", {"--window", "1280x800"}, 0, true, {{1280, 800}, {1920, 640}}},
        AspectCase{"LaunchAspect", "aspect=1\n", {"--aspect", "16:9"}, 16.0 / 9, false, {{1707, 960}, {1280, 960}}}),
    [](const ::testing::TestParamInfo<AspectCase>& info) { return std::string(info.param.name); });

// The menu's render resolution names the size the picture is drawn at, of the picture's shape: a fixed
// ratio's or 4:3's where the window has another, the window's own where the picture matches it.
TEST_F(ProgramTest, TheRenderResolutionHasThePicturesShape) {
    installClearGame("ResolutionLabel");
    ASSERT_FALSE(HasFailure());
    struct Case {
        const char* aspect;
        const char* label;
    };
    const Case cases[] = {{"4", "2x  (2240 x 960)"}, {"0", "2x  (1280 x 960)"}, {"1", "2x  (1707 x 960)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("aspect=") + c.aspect);
        Launch run(tmp.path());
        tktest::writeFile(run.config() / "settings.ini",
                          std::string("[video]\nresolution_scale=2\naspect=") + c.aspect + "\n");
        std::vector<std::string> env = fixtureEnv("ResolutionLabel", TK_CLEAR_GAME_DIR);
        env.insert(env.end(), {"TK_ALLOW_CPU_GPU=1", "TK_MENU=Visuals", "TK_MENU_TAB=General", "TK_TEST_DRIVE=texts"});
        run.start(TK_DRIVEN, {"--window", "1280x720"}, env);
        ASSERT_EQ(run.wait(), 0) << run.output();
        const std::vector<std::string> texts = drawnTexts(run.output());
        EXPECT_TRUE(drawn(texts, c.label)) << joined(texts);
        for (const std::string& line : texts)
            if (line.find("Render resolution") != std::string::npos)
                EXPECT_TRUE(line.find(c.label) != std::string::npos) << "not " << c.label << ": " << line;
    }
}

// Two players on two gamepads: with co-op on, the screen shows two views side by side (the game's
// green view 0 on the left, its blue view 1 on the right, where the game alone draws both over the
// whole screen), and the stick of port 2 moves player 2 only.
TEST_F(ProgramTest, TwoGamepadsDriveTheTwoViewsOfCoop) {
    const std::string disc = writeDisc(TK_COOP_GAME_DIR);
    const std::vector<std::string> game = {
        std::string(kDrawingSdk) + ",PADInit,PADRead",
        "TK_TEST_HOOKS=fn_8000C188 us;fn_80011150 us;fn_80020654 us;fn_800112F8 us"};
    installGame("Coop", TK_COOP_GAME_DIR, disc, game);
    ASSERT_FALSE(HasFailure());

    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    Launch run(tmp.path());
    std::vector<std::string> runEnv = fixtureEnv("Coop", TK_COOP_GAME_DIR);
    runEnv.insert(runEnv.end(), game.begin(), game.end());
    runEnv.push_back("TK_TEST_DRIVE=coop");
    runEnv.push_back("TK_COOP=1");
    runEnv.push_back("TK_COOP_FIXES=1");
    runEnv.push_back("TK_ALLOW_CPU_GPU=1");
    run.start(TK_DRIVEN, {}, runEnv);
    const Window w = gameWindow(d, run);
    ASSERT_NE(w, 0u) << run.output();
    const fs::path png = fs::path(shotsDir("Coop")) / "two-views.png";
    EXPECT_TRUE(showsColours(run, 0x20C040, 0x2040F0, 3, 2, png)) << "not two views, see " << png << "\n" << run.output();
    const bool played = driverSays(run, "[test] coop halves", 240);
    closeRun(run, d, w);
    EXPECT_EQ(run.wait(), 0) << run.output();
    XCloseDisplay(d);
    ASSERT_TRUE(played) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find("[coop] 2-player mode on"), std::string::npos) << out;
    EXPECT_NE(out.find("[coop] controller port 2 pad created at"), std::string::npos) << out;
    auto positions = [&](const std::string& tag) {
        std::array<float, 4> p{};
        const size_t at = out.find("[test] coop " + tag + " ");
        if (at != std::string::npos)
            std::sscanf(out.c_str() + at + 13 + tag.size(), "%f,%f %f,%f", &p[0], &p[1], &p[2], &p[3]);
        return p;
    };
    // Camera 0's green view on the left half, camera 1's blue view on the right.
    unsigned left = 0, right = 0;
    const size_t halves = out.find("[test] coop halves ");
    ASSERT_NE(halves, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + halves + 19, "%x %x", &left, &right), 2) << out;
    auto near = [](unsigned got, unsigned want) {
        for (int shift : {0, 8, 16})
            if (std::abs(int(got >> shift & 0xFF) - int(want >> shift & 0xFF)) > 24) return false;
        return true;
    };
    EXPECT_TRUE(near(left, 0x20C040)) << std::hex << "left half " << left << ", see " << png;
    EXPECT_TRUE(near(right, 0x2040F0)) << std::hex << "right half " << right << ", see " << png;
    const std::array<float, 4> before = positions("before"), after = positions("after");
    EXPECT_EQ(before[0], -100.0f) << out;
    EXPECT_EQ(before[2], 100.0f) << out;
    EXPECT_EQ(after[0], before[0]) << "player 1 stays";
    EXPECT_EQ(after[1], before[1]);
    EXPECT_GT(after[2], before[2] + 100) << "player 2 moved right";
    EXPECT_EQ(after[3], before[3]);
}

// Fast-forward from game frame 200 at four times the speed, in the clear-colour game, which waits for one
// retrace a frame. What fast-forward changes shows on any machine, however loaded: the retrace schedule calls
// for four times as many retraces as at normal speed, and no more; a frame still waits for a retrace; and where
// each frame was presented before, at most one in two is now (the frame end that opens a 12 ms window is never
// handed off). How many of the scheduled retraces come depends on the machine: the rate is judged where it
// kept up, else the test says skipped with what was lost.
TEST_F(ProgramTest, FastForwardRunsTheGameByItsFactor) {
    installClearGame("FastForward");
    ASSERT_FALSE(HasFailure());
    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    Launch run(tmp.path());
    std::vector<std::string> env = fixtureEnv("FastForward", TK_CLEAR_GAME_DIR);
    for (const char* v : {"TK_TEST_DRIVE=frame-rates:200", "TK_FF=1", "TK_FF_FROM=200", "TK_FF_SPEED=4",
                          "TK_ALLOW_CPU_GPU=1"})
        env.push_back(v);
    // A small window: the software GPU's cost per frame must not decide how often the game hands off.
    run.start(TK_DRIVEN, {"--window", "640x480"}, env);
    const Window w = gameWindow(d, run);
    const bool measured =
        w != 0 && eventually([&] { return run.output().find("[test] frame rates ") != std::string::npos; }, 150);
    if (w) closeRun(run, d, w);
    EXPECT_EQ(run.wait(), 0) << run.output();
    XCloseDisplay(d);
    ASSERT_TRUE(measured) << run.output();
    const std::string out = run.output();
    // Per second, before and during fast-forward.
    double frames[2], presents[2], retraces[2], scheduled[2], seconds = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + out.find("[test] frame rates ") + 19,
                          "%lf %lf presents %lf %lf retraces %lf %lf of %lf %lf scheduled a second over %lf s",
                          &frames[0], &frames[1], &presents[0], &presents[1], &retraces[0], &retraces[1],
                          &scheduled[0], &scheduled[1], &seconds),
              9)
        << out;
    std::printf("[ fast-forward ] game frames %.1f -> %.1f, presented %.1f -> %.1f, retraces %.1f of %.1f -> %.1f of "
                "%.1f scheduled a second\n",
                frames[0], frames[1], presents[0], presents[1], retraces[0], scheduled[0], retraces[1], scheduled[1]);
    constexpr double kFactor = 4, kRetraces = 59.94;
    // Counts read a moment apart.
    const double slack = 2 / seconds;
    EXPECT_NEAR(presents[0], frames[0], slack) << "every frame is presented at normal speed\n" << out;
    EXPECT_NEAR(scheduled[0], kRetraces, slack) << "the schedule at normal speed\n" << out;
    EXPECT_LE(retraces[0], scheduled[0] + slack) << out;
    EXPECT_NEAR(scheduled[1], kFactor * kRetraces, kFactor * slack)
        << "the schedule not four times as fast as at normal speed\n" << out;
    EXPECT_LE(retraces[1], scheduled[1] + slack) << out;
    EXPECT_LE(frames[1], retraces[1] + slack) << "a frame waits for a retrace\n" << out;
    EXPECT_GT(presents[1], 0) << out;
    EXPECT_GE(frames[1] + slack, 2 * presents[1]) << "fast-forward presents every frame\n" << out;
    ASSERT_FALSE(HasFailure());
    // A machine that lost more than a tenth of the scheduled retraces (a late retrace thread, a game still
    // busy with the last one) says nothing about the rate the program reaches.
    if (retraces[1] < 0.9 * scheduled[1])
        GTEST_SKIP() << "this machine could not keep up with fast-forward: " << std::fixed << std::setprecision(1)
                     << retraces[1] << " of " << scheduled[1] << " scheduled retraces a second came";
    EXPECT_GT(retraces[1], 3 * kRetraces) << "retraces not four times as fast as at normal speed\n" << out;
    EXPECT_LT(retraces[1], kFactor * kRetraces * 1.1) << out;
}

// A player makes a texture pack: a run with TK_TEXDUMP=1 writes the game's texture under its pack name into
// the dump folder; that file recoloured in a pack folder replaces the texture on screen at the next start
// with packs switched on by TK_TEXPACKS, which settings.ini never keeps.
TEST_F(ProgramTest, ADumpedTextureRecolouredInAPackReplacesTheGamesTexture) {
    const std::string disc = writeDisc(TK_TEXTURE_GAME_DIR);
    Launch install(tmp.path());
    std::vector<std::string> env = fixtureEnv("TexturePacks", TK_TEXTURE_GAME_DIR);
    env.push_back("TK_TEST_DRIVE=install:" + disc);
    install.start(TK_DRIVEN, {}, env);
    ASSERT_EQ(install.wait(), 0) << install.output();

    // The dump: one file, 8 x 8, top half red and bottom half blue. The run ends once it is written.
    Launch dump(tmp.path());
    std::vector<std::string> dumpEnv = fixtureEnv("TexturePacks", TK_TEXTURE_GAME_DIR);
    dumpEnv.push_back("TK_TEXDUMP=1");
    dumpEnv.push_back("TK_ALLOW_CPU_GPU=1");
    dump.start(TK_DRIVEN, {}, dumpEnv);
    const fs::path dumps = dump.data() / "texture_dump" / "GTKE52";
    const bool written = eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dumps, ec))
            if (e.path().extension() == ".png") return true;
        return false;
    }, 240);
    endRun(dump);
    ASSERT_EQ(dump.wait(), 0) << dump.output();
    ASSERT_TRUE(written) << dump.output();
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dumps)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u) << dump.output();
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(name.starts_with("tex1_8x8_") && name.ends_with("_4.png") && name.size() == 9 + 16 + 6) << name;
    tktest::Image dumped;
    std::string error;
    ASSERT_TRUE(tktest::readPng(files[0], dumped, &error)) << error;
    ASSERT_EQ(dumped.width, 8u);
    EXPECT_TRUE(tktest::nearColor(dumped.at(3, 1), 0xFF0000, 0));
    EXPECT_TRUE(tktest::nearColor(dumped.at(3, 6), 0x0000FF, 0));

    // The pack: the top half green, the bottom half yellow.
    tktest::Image recoloured = dumped;
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++) recoloured.rgb[y * 8 + x] = y < 4 ? 0x00FF00 : 0xFFFF00;
    const fs::path pack = dump.data() / "texture_packs" / "Recolour" / name;
    fs::create_directories(pack.parent_path());
    ASSERT_TRUE(tktest::writePng(recoloured, pack, &error)) << error;

    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    Launch run(tmp.path());
    std::vector<std::string> runEnv = fixtureEnv("TexturePacks", TK_TEXTURE_GAME_DIR);
    runEnv.push_back("TK_TEXPACKS=1");
    runEnv.push_back("TK_ALLOW_CPU_GPU=1");
    run.start(TK_DRIVEN, {}, runEnv);
    const Window w = gameWindow(d, run);
    ASSERT_NE(w, 0u) << run.output();
    const fs::path png = fs::path(shotsDir("TexturePacks")) / "replaced.png";
    EXPECT_TRUE(showsColours(run, 0x00FF00, 0xFFFF00, 2, 4, png))
        << "not the pack's colours on screen, see " << png << "\n" << run.output();
    closeRun(run, d, w);
    EXPECT_EQ(run.wait(), 0) << run.output();
    XCloseDisplay(d);
    EXPECT_NE(run.output().find("[texpacks]   Recolour: loaded, 1 files, 1 registered (whole folder (every region))"),
              std::string::npos)
        << run.output();
    const fs::path ini = run.config() / "settings.ini";
    if (fs::exists(ini)) EXPECT_EQ(slurp(ini).find("[texture_packs]\nenabled=1"), std::string::npos) << slurp(ini);
}

// A texture dump that cannot be written (a file where the dump folder should be) is counted with its reason on
// the Texture packs page and in the end line, where both said "0 written, 0 already there" and only a log
// warning per texture told of it.
TEST_F(ProgramTest, ATextureDumpThatCannotBeWrittenIsCountedWithItsReason) {
    const std::string disc = writeDisc(TK_TEXTURE_GAME_DIR);
    Launch install(tmp.path());
    std::vector<std::string> env = fixtureEnv("DumpFailed", TK_TEXTURE_GAME_DIR);
    env.push_back("TK_TEST_DRIVE=install:" + disc);
    install.start(TK_DRIVEN, {}, env);
    ASSERT_EQ(install.wait(), 0) << install.output();
    const fs::path dumps = install.data() / "texture_dump" / "GTKE52";
    fs::create_directories(dumps.parent_path());
    tktest::writeFile(dumps, "a file where the dump folder should be");

    Launch run(tmp.path());
    std::vector<std::string> runEnv = fixtureEnv("DumpFailed", TK_TEXTURE_GAME_DIR);
    runEnv.insert(runEnv.end(), {"TK_TEXDUMP=1", "TK_ALLOW_CPU_GPU=1", "TK_MENU=Visuals", "TK_MENU_TAB=Texture packs",
                                 "TK_TEST_DRIVE=texts-after-log:texture dump: could not write"});
    run.start(TK_DRIVEN, {}, runEnv);
    ASSERT_EQ(run.wait(), 0) << run.output();
    const std::string out = run.output();
    const std::vector<std::string> texts = drawnTexts(out);
    const std::string counts = "0 written, 0 already there, 1 failed (Not a directory)";
    EXPECT_TRUE(drawn(texts, "Dumped this session: " + counts)) << joined(texts);
    EXPECT_NE(out.find("texture dump: off (" + counts + ")\n"), std::string::npos) << out;
    const size_t warned = out.find("texture dump: could not write " + dumps.string() + "/tex1_8x8_");
    ASSERT_NE(warned, std::string::npos) << out;
    EXPECT_NE(out.find(".png: Not a directory (later dumps that fail for this reason are counted, not logged)\n",
                       warned),
              std::string::npos)
        << out;
    EXPECT_EQ(slurp(dumps), "a file where the dump folder should be");
}

// Mirror mode on the game's own final screen copy: with TK_MIRROR=1 the picture is the unmirrored
// run's picture flipped left to right, and the game's stick read sees the horizontal value negated.
TEST_F(ProgramTest, MirrorModeFlipsThePictureAndTheStick) {
    const std::string disc = writeDisc(TK_MIRROR_GAME_DIR);
    const std::string hooks = "TK_TEST_HOOKS=fn_8005F8B8 us;fn_800807EC us";
    Launch install(tmp.path());
    std::vector<std::string> env = fixtureEnv("Mirror", TK_MIRROR_GAME_DIR);
    env.push_back(hooks);
    env.push_back("TK_TEST_DRIVE=install:" + disc);
    install.start(TK_DRIVEN, {}, env);
    ASSERT_EQ(install.wait(), 0) << install.output();

    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    tktest::Image shots[2];
    std::string outputs[2];
    for (int mirrored = 0; mirrored < 2; mirrored++) {
        Launch run(tmp.path());
        std::vector<std::string> runEnv = fixtureEnv("Mirror", TK_MIRROR_GAME_DIR);
        runEnv.push_back(hooks);
        runEnv.push_back(mirrored ? "TK_MIRROR=1" : "TK_MIRROR=0");
        runEnv.push_back("TK_ALLOW_CPU_GPU=1");
        run.start(TK_DRIVEN, {}, runEnv);
        const Window w = gameWindow(d, run);
        ASSERT_NE(w, 0u) << run.output();
        const fs::path png = fs::path(shotsDir("Mirror")) / (mirrored ? "mirrored.png" : "plain.png");
        // Red on one half and blue on the other, each at least a third of the width.
        EXPECT_TRUE(showsColours(run, 0xFF0000, 0x0000FF, 3, 2, png)) << "see " << png << "\n" << run.output();
        shots[mirrored] = run.nextPicture();
        closeRun(run, d, w);
        EXPECT_EQ(run.wait(), 0) << run.output();
        outputs[mirrored] = run.output();
    }
    XCloseDisplay(d);
    EXPECT_NE(outputs[0].find("game: stick x as stored"), std::string::npos) << outputs[0];
    EXPECT_NE(outputs[1].find("game: stick x negated"), std::string::npos) << outputs[1];
    EXPECT_NE(outputs[1].find("[mirror] on at guest frame"), std::string::npos) << outputs[1];

    for (int mirrored = 0; mirrored < 2; mirrored++)
        ASSERT_FALSE(shots[mirrored].empty()) << "no whole picture of the " << (mirrored ? "mirrored" : "plain")
                                              << " run's window\n" << outputs[mirrored];
    const tktest::Image& a = shots[0];
    const tktest::Image& b = shots[1];
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    size_t differ = 0;
    for (uint32_t y = 0; y < a.height; y++)
        for (uint32_t x = 0; x < a.width; x++)
            differ += !tktest::nearColor(b.at(x, y), a.at(a.width - 1 - x, y), 24);
    EXPECT_LT(differ, size_t{a.width} * a.height / 50) << "the mirrored picture is not the plain one flipped";
    EXPECT_TRUE(tktest::nearColor(a.at(a.width / 4, a.height / 2), 0xFF0000, 24)) << "red on the left unmirrored";
    EXPECT_TRUE(tktest::nearColor(b.at(a.width / 4, a.height / 2), 0x0000FF, 24)) << "blue on the left mirrored";
}

// A "bmd" model file as the viewer game's stand-in functions draw it: a cube of this half size and
// colour (header bytes 0x18..0x1F, big-endian), whose eight corners are its position data; flag 'X'
// makes the game's loader refuse it, a zero alpha draws nothing.
std::vector<uint8_t> cubeModel(float half, uint32_t rgba, char flag = 0) {
    std::vector<uint8_t> b(32 + 96 + 96, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    auto putFloat = [&](size_t at, float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        put32(at, v);
    };
    std::memcpy(b.data(), "QMD2bmd3", 8);
    put32(8, uint32_t(b.size()));
    put32(12, 1);
    b[16] = uint8_t(flag);
    putFloat(24, half);
    put32(28, rgba);
    const size_t vtx = 32;
    std::memcpy(b.data() + vtx, "VTX1", 4);
    put32(vtx + 4, uint32_t(b.size() - vtx));
    put32(vtx + 8, 64);                               // attribute list
    put32(vtx + 12, 96);                              // positions
    put32(vtx + 64, 9), put32(vtx + 68, 1), put32(vtx + 72, 4); // position, XYZ, F32
    put32(vtx + 80, 255);                             // end of the list
    for (int i = 0; i < 8; i++)
        for (int a = 0; a < 3; a++) putFloat(vtx + 96 + 12 * i + 4 * a, (i >> a) & 1 ? half : -half);
    return b;
}

// An "mdl" model file as the viewer game's stand-ins draw it: a cube of this half size and colour
// (header bytes 0x18..0x1F), one joint and no inverse-bind matrices, its eight corners the position
// section.
std::vector<uint8_t> mdlCube(float half, uint32_t rgba) {
    std::vector<uint8_t> b(128 + 96, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    auto putFloat = [&](size_t at, float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        put32(at, v);
    };
    put32(0, 0x04B40000);
    b[9] = 1;           // joints
    putFloat(24, half);
    put32(28, rgba);
    put32(72, 128);     // positions
    for (int i = 0; i < 8; i++)
        for (int a = 0; a < 3; a++) putFloat(128 + 12 * i + 4 * a, (i >> a) & 1 ? half : -half);
    return b;
}

// The model viewer in the whole program on a disc of cube models. F4 opens it over the running
// game: the preselected red cube, drawn by the game's own draw calls through the GX path, sits in the
// middle of the viewer's backdrop; in fly mode the W key brings the camera closer, so the cube grows.
// Then the sweep over the disc's catalogue judges every model: three drawn (an "mdl" one among
// them, in its bind pose), one that draws nothing and one the game cannot load.
TEST_F(ProgramTest, TheModelViewerShowsAModelMovesItsCameraAndSweepsTheDisc) {
    const std::string disc = writeDisc(TK_VIEWER_GAME_DIR, {{"/Objects/red.bmd", cubeModel(50, 0xD03030FF)},
                                                            {"/Objects/green.bmd", cubeModel(20, 0x30C040FF)},
                                                            {"/Objects/blank.bmd", cubeModel(30, 0x80808000)},
                                                            {"/Objects/broken.bmd", cubeModel(30, 0x3030D0FF, 'X')},
                                                            {"/Objects/cube.mdl", mdlCube(40, 0x3050E0FF)}});
    const std::vector<std::string> game = {
        std::string(kDrawingSdk) + ",GXSetScissor,GXSetChanMatColor,GXSetChanAmbColor,"
        "GXSetNumIndStages,GXSetTevDirect,GXSetAlphaCompare,GXSetColorUpdate,GXSetAlphaUpdate,GXSetDstAlpha,"
        "GXSetZCompLoc,GXSetFog,GXSetTexCoordGen2,GXInitLightPos,GXInitLightColor,GXInitLightAttn,GXLoadLightObjImm",
        "TK_TEST_HOOKS=TKChangeFrameBuffer__Fv us"};
    installGame("Viewer", TK_VIEWER_GAME_DIR, disc, game);
    ASSERT_FALSE(HasFailure());

    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    Launch run(tmp.path());
    std::vector<std::string> runEnv = fixtureEnv("Viewer", TK_VIEWER_GAME_DIR);
    runEnv.insert(runEnv.end(), game.begin(), game.end());
    runEnv.push_back("TK_TEST_DRIVE=viewer:D03030");
    // The model chosen at start; the viewer itself stays closed until F4 (its toggle frame 0 never comes).
    runEnv.push_back("TK_DEV_VIEWER=/Objects/red.bmd");
    runEnv.push_back("TK_DEV_VIEWER_TOGGLE=0");
    runEnv.push_back("TK_ALLOW_CPU_GPU=1");
    run.start(TK_DRIVEN, {}, runEnv);
    const Window w = gameWindow(d, run);
    ASSERT_NE(w, 0u) << run.output();
    const bool played = driverSays(run, "[test] viewer moved box", 300);
    closeRun(run, d, w);
    EXPECT_EQ(run.wait(), 0) << run.output();
    XCloseDisplay(d);
    ASSERT_TRUE(played) << run.output();
    std::string out = run.output();
    auto numbers = [&](const std::string& tag, int* v, int n) {
        const size_t at = out.find("[test] " + tag + " ");
        if (at == std::string::npos) return false;
        std::istringstream in(out.substr(at + 8 + tag.size()));
        for (int i = 0; i < n; i++) in >> std::dec >> v[i];
        return bool(in);
    };
    int size[2] = {}, box[4] = {}, moved[4] = {};
    ASSERT_TRUE(numbers("viewer picture", size, 2)) << out;
    ASSERT_TRUE(numbers("viewer model box", box, 4)) << out;
    ASSERT_TRUE(numbers("viewer moved box", moved, 4)) << out;
    EXPECT_NE(out.find("[viewer] loaded /Objects/red.bmd"), std::string::npos) << out;
    EXPECT_NE(out.find("game: a model was made\n"), std::string::npos) << out;
    // The cube in the middle of the picture, a fair part of it, on the viewer's backdrop.
    EXPECT_GT(box[2], size[0] / 20) << out;
    EXPECT_GT(box[3], size[1] / 20) << out;
    EXPECT_NEAR(box[0] + box[2] / 2.0, size[0] / 2.0, size[0] / 8.0) << out;
    EXPECT_NEAR(box[1] + box[3] / 2.0, size[1] / 2.0, size[1] / 8.0) << out;
    const size_t corner = out.find("[test] viewer corner ");
    ASSERT_NE(corner, std::string::npos) << out;
    EXPECT_TRUE(tktest::nearColor(uint32_t(std::stoul(out.substr(corner + 21, 6), nullptr, 16)), 0x30343C, 6))
        << "not the viewer's backdrop\n" << out;
    // Closer: larger on screen.
    EXPECT_GT(double(moved[2]) * moved[3], 1.3 * box[2] * box[3]) << out;

    // The sweep over the catalogue, to its end.
    const fs::path pictures = tmp.path() / "sweep";
    fs::create_directories(pictures);
    Launch sweep(tmp.path());
    std::vector<std::string> sweepEnv = fixtureEnv("ViewerSweep", TK_VIEWER_GAME_DIR);
    sweepEnv.insert(sweepEnv.end(), game.begin(), game.end());
    sweepEnv.push_back("TK_DEV_VIEWER_SWEEP=@8");
    sweepEnv.push_back("TK_DEV_VIEWER_SWEEP_EXIT=1");
    sweepEnv.push_back("TK_DEV_VIEWER_SHOTS=" + pictures.string());
    sweepEnv.push_back("TK_ALLOW_CPU_GPU=1");
    sweep.start(TK_DRIVEN, {}, sweepEnv);
    ASSERT_EQ(sweep.wait(), 0) << sweep.output();
    out = sweep.output();
    EXPECT_NE(out.find("[viewer-sweep] 5 models to check, 8 frames each"), std::string::npos) << out;
    const std::pair<const char*, const char*> verdicts[] = {{"EMPTY", "bmd /Objects/blank.bmd"}, {"FAIL ", "bmd /Objects/broken.bmd"},
                                                            {"ok   ", "mdl /Objects/cube.mdl"}, {"ok   ", "bmd /Objects/green.bmd"},
                                                            {"ok   ", "bmd /Objects/red.bmd"}};
    for (const auto& [verdict, model] : verdicts)
        EXPECT_NE(out.find(std::string(verdict) + " " + model), std::string::npos) << verdict << model << "\n" << out;
    EXPECT_NE(out.find("[viewer-sweep] done: 3 ok, 1 empty, 1 failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("a model was made with a fourth argument"), std::string::npos) << out;
    EXPECT_NE(out.find("[viewer] loaded /Objects/cube.mdl"), std::string::npos) << out;
    EXPECT_NE(out.find("game: an mdl model was made"), std::string::npos) << out;
    // The pictures the sweep judged: the "mdl" cube drawn by the game's draw steps, in the middle.
    EXPECT_TRUE(fs::exists(pictures / "0004bmd__Objects_red.bmd.ppm")) << out;
    const Ppm cube = readPpm(pictures / "0002mdl__Objects_cube.mdl.ppm");
    ASSERT_GT(cube.w, 0u) << out;
    EXPECT_TRUE(tktest::nearColor(cube.at(0.5, 0.5), 0x3050E0, 24)) << std::hex << cube.at(0.5, 0.5);
    EXPECT_TRUE(tktest::nearColor(cube.at(0.02, 0.02), 0x30343C, 6)) << std::hex << cube.at(0.02, 0.02);
}

// Enhanced lighting switched on and off in the menu on a game whose view function draws a lit wall
// with a candle, a sapphire sparkle and a violet candle in front of it (particle emitters made through
// the game's own resource getter and emitter constructor), then its actors through the actor draw
// pass: a body and a ghost square beside the violet candle, which burns behind their faces. On, the
// wall brightens around each emitter and stays as it was far from them; the ghost draw is lit from
// behind, the body draw with the character material a little; off again, the picture is the first
// one exactly. A second start with the pipeline cache of the first and lighting on from its start
// waits for no pipeline.
TEST_F(ProgramTest, EnhancedLightingFromTheMenuLightsTheWallAroundItsEmitters) {
    const std::string disc = writeDisc(TK_LIT_GAME_DIR);
    const std::vector<std::string> game = {
        "TK_TEST_SDK=OSInit,OSReport,VIInit,VISetNextFrameBuffer,VIFlush,VIWaitForRetrace,GXInit,GXSetCopyClear,"
        "GXCopyDisp,GXSetViewport,GXSetProjection,GXLoadPosMtxImm,GXLoadNrmMtxImm,GXSetCurrentMtx,GXClearVtxDesc,"
        "GXSetVtxDesc,GXSetVtxAttrFmt,GXSetNumChans,GXSetChanCtrl,GXSetChanAmbColor,GXSetChanMatColor,"
        "GXSetNumTexGens,GXSetTexCoordGen2,GXSetNumTevStages,GXSetTevOrder,GXSetTevOp,GXSetZMode,GXSetCullMode,"
        "GXSetBlendMode,GXInitTexObj,GXInitTexObjLOD,GXLoadTexObj,GXBegin",
        "TK_TEST_HOOKS=fn_8000BB98 us;getResource__Q24Mirl7ArchiveFUlPCc us;fn_8015FE9C us;fn_80060E70 us"};
    Launch install(tmp.path());
    std::vector<std::string> env = fixtureEnv("Lighting", TK_LIT_GAME_DIR);
    env.insert(env.end(), game.begin(), game.end());
    env.push_back("TK_TEST_DRIVE=install:" + disc);
    install.start(TK_DRIVEN, {}, env);
    ASSERT_EQ(install.wait(), 0) << install.output();
    // Steady flames, so two lit frames are alike; no start hint over the first screenshot; ambient
    // occlusion on, which must leave the flat wall as it was where no light falls.
    const std::string settings = "[interface]\nstart_hint=false\n[world_lights]\nflicker=false\n";
    tktest::writeFile(install.config() / "settings.ini", settings + "[enhanced_lighting]\nssao=true\n");

    const std::string shots = shotsDir("Lighting");
    for (const char* name : {"lighting-off", "lighting-on", "lighting-off-again", "lit"})
        fs::remove(fs::path(shots) / (std::string(name) + ".png"));
    Launch run(tmp.path());
    std::vector<std::string> runEnv = fixtureEnv("Lighting", TK_LIT_GAME_DIR);
    runEnv.insert(runEnv.end(), game.begin(), game.end());
    // The driver switches lighting on and off again through the menu's Enhanced lighting page.
    runEnv.push_back("TK_TEST_DRIVE=lighting");
    runEnv.push_back("TK_ALLOW_CPU_GPU=1");
    // A small window keeps the software device's passes short.
    run.start(TK_DRIVEN, {"--window", "320x240"}, runEnv);
    ASSERT_EQ(run.wait(), 0) << run.output();
    const std::string out = run.output();
    // The light list, draw class and scene end follow the view's last draw instead of landing in it.
    EXPECT_EQ(out.find("vertex data not evenly divisible"), std::string::npos) << out;
    EXPECT_NE(out.find("[menu-click] Enhanced lighting frame"), out.rfind("[menu-click] Enhanced lighting frame")) << out;

    auto read = [&](const char* name) {
        tktest::Image img;
        std::string error;
        EXPECT_TRUE(tktest::readPng(fs::path(shots) / (std::string(name) + ".png"), img, &error)) << name << ": " << error;
        return img;
    };
    const tktest::Image off = read("lighting-off"), on = read("lighting-on"), offAgain = read("lighting-off-again");
    ASSERT_FALSE(HasFailure()) << out;
    ASSERT_GT(off.width, 0u);
    ASSERT_EQ(on.width, off.width);
    ASSERT_EQ(on.height, off.height);
    ASSERT_EQ(offAgain.width, off.width);
    ASSERT_EQ(offAgain.height, off.height);
    EXPECT_TRUE(off.rgb == offAgain.rgb) << "switched off, the picture is not the unlit one";

    // Mean colour of a box given in the game's 640 x 480 units.
    struct Mean {
        double r = 0, g = 0, b = 0;
    };
    auto mean = [&](const tktest::Image& img, int x0, int y0, int x1, int y1) {
        const double sx = img.width / 640.0, sy = img.height / 480.0;
        Mean m;
        size_t n = 0;
        for (uint32_t y = uint32_t(y0 * sy); y < uint32_t(y1 * sy); y++)
            for (uint32_t x = uint32_t(x0 * sx); x < uint32_t(x1 * sx); x++, n++) {
                const uint32_t px = img.at(x, y);
                m.r += (px >> 16) & 0xFF;
                m.g += (px >> 8) & 0xFF;
                m.b += px & 0xFF;
            }
        m.r /= double(n), m.g /= double(n), m.b /= double(n);
        return m;
    };
    // The candle stands in front of the wall at (154, 240) on the screen, the sapphire at (507, 136).
    const Mean candleOff = mean(off, 134, 220, 174, 260), candleOn = mean(on, 134, 220, 174, 260);
    EXPECT_GT(candleOn.r, candleOff.r + 40) << "no candle light";
    EXPECT_GT(candleOn.r - candleOff.r, candleOn.b - candleOff.b + 20) << "the candle's light is not warm";
    const Mean sapphireOff = mean(off, 497, 126, 517, 146), sapphireOn = mean(on, 497, 126, 517, 146);
    EXPECT_GT(sapphireOn.b, sapphireOff.b + 10) << "no sapphire light";
    EXPECT_GT(sapphireOn.b - sapphireOff.b, sapphireOn.r - sapphireOff.r) << "the sapphire's light is not blue";
    // The actors: the violet candle lies 10 units behind their faces, so an ordinary draw there would get
    // none of its light. The ghost square (centred at 194, 435) takes it in the ghost form (half of
    // the light even from behind); the body square (at 302, 435), with the character material, the
    // little that wraps round past the edge, about half of the ghost's.
    const Mean ghostOff = mean(off, 188, 429, 200, 441), ghostOn = mean(on, 188, 429, 200, 441);
    const Mean bodyOff = mean(off, 296, 429, 308, 441), bodyOn = mean(on, 296, 429, 308, 441);
    const double ghostLit = ghostOn.b - ghostOff.b, bodyLit = bodyOn.b - bodyOff.b;
    EXPECT_GT(ghostLit, 30) << "the ghost draw is not lit from behind";
    EXPECT_GT(bodyLit, 10) << "the body draw has no character material";
    EXPECT_LT(bodyLit, 0.7 * ghostLit) << "the body draw is lit like a ghost";
    EXPECT_GT(ghostOn.b - ghostOff.b, ghostOn.g - ghostOff.g) << "the violet candle's light is not violet";
    // Far from both lights (beyond their radii on the wall): the same picture, within 2 of 255 a channel.
    size_t differ = 0, seen = 0;
    for (uint32_t y = uint32_t(330 * on.height / 480); y < on.height; y++)
        for (uint32_t x = uint32_t(400 * on.width / 640); x < on.width; x++, seen++)
            differ += !tktest::nearColor(on.at(x, y), off.at(x, y), 2);
    EXPECT_EQ(differ, 0u) << "of " << seen << " pixels away from the lights";
    // The candle, the sapphire and the violet candle (the beam markers sent with them are kept apart).
    EXPECT_NE(out.find("[test] lights in the renderer: 3\n"), std::string::npos) << out;

    // The warm start: lighting on from the first frame, every pipeline it needs known to the cache.
    tktest::writeFile(install.config() / "settings.ini", settings + "[enhanced_lighting]\nssao=true\nenabled=true\n");
    Launch warm(tmp.path());
    std::vector<std::string> warmEnv = fixtureEnv("Lighting", TK_LIT_GAME_DIR);
    warmEnv.insert(warmEnv.end(), game.begin(), game.end());
    warmEnv.push_back("TK_TEST_DRIVE=lit");
    warmEnv.push_back("TK_ALLOW_CPU_GPU=1");
    warm.start(TK_DRIVEN, {"--window", "320x240"}, warmEnv);
    ASSERT_EQ(warm.wait(), 0) << warm.output();
    const std::string warmOut = warm.output();
    EXPECT_NE(warmOut.find("[test] pipelines: waits 0, skipped draws 0,"), std::string::npos) << warmOut;
    for (const std::string* o : {&out, &warmOut})
        if (const size_t at = o->find("[test] pipelines:"); at != std::string::npos)
            std::printf("%s\n", o->substr(at, o->find('\n', at) - at).c_str());
    const tktest::Image lit = read("lit");
    ASSERT_EQ(lit.width, on.width);
    size_t unlike = 0;
    for (uint32_t y = 0; y < lit.height; y++)
        for (uint32_t x = 0; x < lit.width; x++) unlike += !tktest::nearColor(lit.at(x, y), on.at(x, y), 2);
    EXPECT_EQ(unlike, 0u) << "the warm start's lit picture is not the one the menu switched on";
}

// An export run that ends at game start (TK_PIPELINE_EXPORT_EXIT) closes the pipeline crash journal
// first, so the next start does not take that exit for a kill.
TEST_F(ProgramTest, AnExportThatExitsIsNotTakenForAKill) {
    installClearGame("ExportExit");
    ASSERT_FALSE(HasFailure());

    const fs::path list = tmp.path() / "exported precache.bin";
    Launch exporting(tmp.path());
    std::vector<std::string> exportEnv = fixtureEnv("ExportExit", TK_CLEAR_GAME_DIR);
    exportEnv.push_back("TK_ALLOW_CPU_GPU=1");
    exportEnv.push_back("TK_PIPELINE_EXPORT=" + list.string());
    exportEnv.push_back("TK_PIPELINE_EXPORT_EXIT=1");
    exporting.start(TK_DRIVEN, {}, exportEnv);
    ASSERT_EQ(exporting.wait(), 0) << exporting.output();
    EXPECT_NE(exporting.output().find("Exported"), std::string::npos) << exporting.output();
    EXPECT_TRUE(fs::exists(list)) << exporting.output();

    Launch next(tmp.path());
    std::vector<std::string> nextEnv = fixtureEnv("ExportExit", TK_CLEAR_GAME_DIR);
    nextEnv.push_back("TK_ALLOW_CPU_GPU=1");
    nextEnv.push_back("TK_TEST_DRIVE=started");
    next.start(TK_DRIVEN, {}, nextEnv);
    ASSERT_EQ(next.wait(), 0) << next.output();
    EXPECT_EQ(next.output().find("without a crash report"), std::string::npos) << next.output();
    EXPECT_EQ(next.output().find("previous run crashed"), std::string::npos) << next.output();
}

// A window wider than the graphics device's largest texture (SwiftShader's 8192) and one resized taller
// than that: the picture is drawn at the largest size the device takes and scaled to the window, with
// one line in the log, and the program ends as usual.
TEST_F(ProgramTest, AWindowLargerThanTheDeviceAllowsShowsTheGame) {
    installClearGame("HugeWindow");
    ASSERT_FALSE(HasFailure());

    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    Launch run(tmp.path());
    std::vector<std::string> runEnv = fixtureEnv("HugeWindow", TK_CLEAR_GAME_DIR);
    runEnv.push_back("TK_ALLOW_CPU_GPU=1");
    run.start(TK_DRIVEN, {"--window", "9000x600"}, runEnv);
    Window w = 0;
    ASSERT_TRUE(eventually([&] { return (w = findWindow(d, DefaultRootWindow(d), "Tamro's Korvath Recompiled", run.pid())) != 0 &&
                                        run.output().find("game: first frame done") != std::string::npos; }, 120))
        << run.output();
    struct Size {
        int width, height;
        const char* drawn;
    };
    // Started at the first size, resized to the second while running.
    const Size sizes[] = {{9000, 600, "8192x546"}, {700, 9000, "637x8192"}};
    for (const Size& size : sizes) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        SCOPED_TRACE(name);
        // Bring the middle of the window onto the screen.
        XMoveResizeWindow(d, w, (DisplayWidth(d, DefaultScreen(d)) - size.width) / 2,
                          (DisplayHeight(d, DefaultScreen(d)) - size.height) / 2, size.width, size.height);
        XFlush(d);
        const std::string said = "The window of " + name +
                                 " pixels is larger than the graphics device allows (8192 pixels a side); drawing at " +
                                 size.drawn + " and scaling the picture";
        EXPECT_TRUE(eventually([&] { return run.output().find(said) != std::string::npos; }, 60)) << run.output();
        // The game's picture is two clear colours side by side, scaled up to the window.
        tktest::Image img;
        const bool shown = eventually([&] {
            img = run.nextPicture();
            const auto orange = tktest::findRegions(img, [](uint32_t px) { return tktest::nearColor(px, 0xF08010, 6); }, 150, 300);
            const auto teal = tktest::findRegions(img, [](uint32_t px) { return tktest::nearColor(px, 0x209080, 6); }, 150, 300);
            return !orange.empty() && !teal.empty();
        }, 60);
        const fs::path png = fs::path(shotsDir("HugeWindow")) / (name + ".png");
        tktest::writePng(img, png);
        EXPECT_TRUE(shown) << "not the two clear colours on screen, see " << png << "\n" << run.output();
    }
    closeRun(run, d, w);
    XCloseDisplay(d);
    ASSERT_EQ(run.wait(), 0) << run.output();
    EXPECT_EQ(run.output().find("FATAL"), std::string::npos) << run.output();
    EXPECT_NE(run.runState().find("state=exited"), std::string::npos) << run.runState();
}

// The headline colour of the notices of what the player should put right.
constexpr uint32_t kNoticeHeadline = 0xFF8C73;

// Text of the notice headline colour in the window's top quarter: letters of at least 1 x 5 pixels.
size_t headlineLetters(const tktest::Image& img) {
    size_t n = 0;
    for (const tktest::Rect& r : tktest::findRegions(img, [](uint32_t px) { return tktest::nearColor(px, kNoticeHeadline, 24); }, 1, 5))
        if (r.y < int(img.height) / 4) ++n;
    return n;
}

// This machine's only adapter is a software one: without TK_ALLOW_CPU_GPU the game runs on the null
// backend and draws nothing. The window says why for the whole run, after the F1 hint has faded too,
// and the log says it once.
TEST_F(ProgramTest, AStartWithoutAUsableAdapterSaysSoOnScreen) {
    installClearGame("NoAdapter");
    ASSERT_FALSE(HasFailure());

    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    Launch run(tmp.path());
    std::vector<std::string> env = fixtureEnv("NoAdapter", TK_CLEAR_GAME_DIR);
    run.start(TK_DRIVEN, {}, env);
    const Window w = gameWindow(d, run);
    ASSERT_NE(w, 0u) << run.output();
    const fs::path dir = shotsDir("NoAdapter");
    tktest::Image img;
    EXPECT_TRUE(eventually([&] { return headlineLetters(img = run.nextPicture()) >= 20; }, 20))
        << "no notice on screen, see " << (dir / "first.png") << "\n" << run.output();
    tktest::writePng(img, dir / "first.png");
    // Still there once the "Press F1" hint (8 s) is gone.
    ASSERT_TRUE(eventually([&] { return run.output().find("[ui] \"Press F1\" hint shown") != std::string::npos; }, 60));
    std::this_thread::sleep_for(std::chrono::seconds(9));
    img = run.nextPicture();
    tktest::writePng(img, dir / "later.png");
    EXPECT_GE(headlineLetters(img), 20u) << "the notice went away, see " << (dir / "later.png");
    closeRun(run, d, w);
    XCloseDisplay(d);
    ASSERT_EQ(run.wait(), 0) << run.output();
    const std::string said = "[video] No usable graphics adapter was found: the game runs, but it cannot be drawn. "
                             "Update your graphics driver and start the game again. To draw on the software adapter ";
    const std::string out = run.output(), log = slurp(run.config() / "last_run.log");
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_NE(out.find(" instead, start the game with TK_ALLOW_CPU_GPU=1 (it draws slowly)."), std::string::npos) << out;
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_NE(out.find("API: Null"), std::string::npos) << "not the null backend\n" << out;
}

// The setup window's colour of the notices that stand in the way of a new player.
constexpr uint32_t kSetupNotice = 0xFFBF66;

// This machine's only adapter is a software one: the setup window of a fresh start says, before the
// install, that the game cannot be drawn, in a line of its own above the disc slots; with
// TK_ALLOW_CPU_GPU=1 it says nothing of the kind.
TEST_F(ProgramTest, TheSetupWindowSaysWhenTheGameCannotBeDrawn) {
    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    struct Case {
        const char* name;
        bool allowCpu;
    };
    for (const Case c : {Case{"no usable adapter", false}, Case{"the software adapter accepted", true}}) {
        SCOPED_TRACE(c.name);
        tktest::TempDir home{"tk-program-adapter"};
        Launch run(home.path());
        std::vector<std::string> env = {"TK_BACKGROUND=1"};
        if (c.allowCpu) env.push_back("TK_ALLOW_CPU_GPU=1");
        run.start(TK_PROGRAM, {}, env);
        // The window the setup draws in: the graphics layer may make a new one for the back end it falls to.
        ASSERT_TRUE(eventually([&] { return run.output().find("[ui] menu size") != std::string::npos; }, 120))
            << run.output();
        Window w = 0;
        ASSERT_TRUE(eventually([&] { return (w = findWindow(d, DefaultRootWindow(d), "Tamro's Korvath Recompiled", run.pid())) != 0; }, 60))
            << run.output();
        tktest::Image img;
        std::vector<tktest::Rect> slots;
        ASSERT_TRUE(eventually([&] {
            img = run.nextPicture();
            slots = tktest::findRegions(img, [](uint32_t px) { return tktest::nearColor(px, 0x1D2E48, 2); }, 300, 12);
            return slots.size() == 3;
        }, 60)) << "three path fields\n" << run.output();
        const fs::path png = fs::path(shotsDir("SetupAdapter")) / (std::string(c.allowCpu ? "cpu" : "none") + ".png");
        tktest::writePng(img, png);
        // Letters of the notice colour above the first slot's field.
        const int top = std::min_element(slots.begin(), slots.end(), [](auto& a, auto& b) { return a.y < b.y; })->y;
        size_t letters = 0;
        for (const tktest::Rect& r : tktest::findRegions(img, [](uint32_t px) { return tktest::nearColor(px, kSetupNotice, 24); }, 1, 5))
            if (r.y < top) ++letters;
        if (c.allowCpu)
            EXPECT_EQ(letters, 0u) << "a notice with the adapter accepted, see " << png;
        else
            EXPECT_GE(letters, 20u) << "no notice, see " << png;
        closeRun(run, d, w);
        EXPECT_EQ(run.wait(60), 0) << run.output();
        EXPECT_EQ(run.output().find("API: Null") != std::string::npos, !c.allowCpu) << run.output();
    }
    XCloseDisplay(d);
}

// A frame dump of the display copy shows what the window showed for the same game frame: the clear
// game's orange left half and teal right half, in a 640 x 480 dump and in the screenshot.
TEST_F(ProgramTest, AFrameDumpEqualsTheScreenshotOfTheSameFrame) {
    installClearGame("FrameDump");
    ASSERT_FALSE(HasFailure());

    const fs::path out = tmp.path() / "dumps";
    fs::create_directories(out);
    Launch run(tmp.path());
    std::vector<std::string> runEnv = fixtureEnv("FrameDump", TK_CLEAR_GAME_DIR);
    runEnv.push_back("TK_ALLOW_CPU_GPU=1");
    runEnv.push_back("TK_FRAME_DUMP=" + out.string() + ",10,10");
    runEnv.push_back("TK_SHOT=" + out.string() + ",10,10");
    run.start(TK_DRIVEN, {}, runEnv);
    // The run ends once both files are written, however long the frame's readbacks take.
    const bool written = eventually([&] { return fs::exists(out / "f00010.ppm") && fs::exists(out / "s00010.ppm"); }, 240);
    endRun(run);
    ASSERT_EQ(run.wait(), 0) << run.output();
    ASSERT_TRUE(written) << run.output();

    const Ppm dump = readPpm(out / "f00010.ppm");
    const Ppm shot = readPpm(out / "s00010.ppm");
    ASSERT_EQ(dump.w, 640u) << run.output();
    ASSERT_EQ(dump.h, 480u);
    ASSERT_GT(shot.w, 0u) << run.output();
    for (double fy : {0.1, 0.5, 0.9})
        for (double fx : {0.1, 0.3, 0.7, 0.9}) {
            const uint32_t d = dump.at(fx, fy), s = shot.at(fx, fy);
            EXPECT_TRUE(tktest::nearColor(d, s, 8)) << std::hex << fx << "," << fy << ": dump " << d << " shot " << s;
            EXPECT_TRUE(tktest::nearColor(d, fx < 0.5 ? 0xF08010 : 0x209080, 8)) << std::hex << d;
        }
}

// What the X server shows in a window now; empty when it cannot be read.
tktest::Image windowPixels(Display* d, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.width <= 0 || a.height <= 0) return {};
    XImage* x = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!x) return {};
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        if (mask == 0) return 0u;
        const int shift = __builtin_ctzl(mask);
        const unsigned long top = mask >> shift;
        return unsigned(((pixel & mask) >> shift) * 255 / top);
    };
    tktest::Image img{unsigned(a.width), unsigned(a.height), {}};
    img.rgb.resize(size_t{img.width} * img.height);
    for (unsigned y = 0; y < img.height; y++)
        for (unsigned px = 0; px < img.width; px++) {
            const unsigned long v = XGetPixel(x, int(px), int(y));
            img.rgb[size_t{y} * img.width + px] = channel(v, x->red_mask) << 16 | channel(v, x->green_mask) << 8 | channel(v, x->blue_mask);
        }
    XDestroyImage(x);
    return img;
}

// Pixels of two pictures of one size more than `tolerance` apart in a channel (all of them for two sizes).
size_t unlikePixels(const tktest::Image& a, const tktest::Image& b, int tolerance) {
    if (a.width != b.width || a.height != b.height) return std::max(a.rgb.size(), b.rgb.size()) + 1;
    size_t unlike = 0;
    for (size_t i = 0; i < a.rgb.size(); i++) unlike += !tktest::nearColor(a.rgb[i], b.rgb[i], tolerance);
    return unlike;
}

// The present record stands for the window: what the X server shows in the window is the picture the
// program presented (the clear game's still picture, without the start hint over it), within two of 255
// a channel, once the server has copied it there, and at every look while 30 more presents are made: a
// window that shows another picture every other present matches now and then.
TEST_F(ProgramTest, TheWindowShowsThePresentedPicture) {
    installClearGame("WindowShows");
    ASSERT_FALSE(HasFailure());
    Launch run(tmp.path());
    tktest::writeFile(run.config() / "settings.ini", "[interface]\nstart_hint=false\n");
    std::vector<std::string> env = fixtureEnv("WindowShows", TK_CLEAR_GAME_DIR);
    env.push_back("TK_ALLOW_CPU_GPU=1");
    run.start(TK_DRIVEN, {"--window", "640x480"}, env);
    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    const Window w = gameWindow(d, run);
    ASSERT_NE(w, 0u) << run.output();
    tktest::Image presented, shown;
    size_t unlike = 0;
    uint64_t still = 0; // the hash of the still picture
    const bool same = eventually([&] {
        presented = run.nextPicture();
        shown = windowPixels(d, w);
        if (presented.empty()) return false;
        // The picture compared is the still one: the two presents before it showed it too.
        const std::vector<tktest::Present>& ps = run.record().presents();
        size_t k = ps.size();
        while (k > 0 && ps[k - 1].picture.empty()) k--;
        if (k < 3 || ps[k - 1].hash != ps[k - 2].hash || ps[k - 2].hash != ps[k - 3].hash) return false;
        still = ps[k - 1].hash;
        unlike = unlikePixels(shown, presented, 2);
        return unlike == 0;
    }, 60);
    const fs::path dir = shotsDir("WindowShows");
    tktest::writePng(presented, dir / "presented.png");
    tktest::writePng(shown, dir / "window.png");
    // The window keeps showing it: each look while 30 more presents are made, and 20 looks at least.
    size_t looks = 0, unlikeLooks = 0, from = 0;
    if (same) {
        from = run.record().presents().size();
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while ((run.record().presents().size() < from + 30 || looks < 20) && run.running() &&
               std::chrono::steady_clock::now() < end) {
            const tktest::Image look = windowPixels(d, w);
            looks++;
            if (const size_t n = unlikePixels(look, presented, 2); n > 0 && unlikeLooks++ == 0) {
                unlike = n;
                tktest::writePng(look, dir / "window-unlike.png");
            }
            run.judge();
        }
    }
    const std::vector<tktest::Present> presents = run.record().presents();
    closeRun(run, d, w);
    XCloseDisplay(d);
    EXPECT_EQ(run.wait(), 0) << run.output();
    ASSERT_TRUE(same) << "the window shows " << shown.width << "x" << shown.height << " pixels, " << unlike
                      << " of them unlike the presented picture's " << presented.width << "x" << presented.height
                      << "; see " << dir;
    EXPECT_TRUE(tktest::nearColor(presented.at(presented.width / 4, presented.height / 2), 0xF08010, 8));
    ASSERT_GE(presents.size(), from + 30) << "the window was looked at for " << presents.size() - from << " presents only";
    EXPECT_GE(looks, 20u);
    EXPECT_EQ(unlikeLooks, 0u) << unlikeLooks << " of " << looks << " looks at the window over " << presents.size() - from
                               << " presents found another picture (" << unlike << " pixels unlike the presented "
                               << "picture's); see " << dir / "window-unlike.png";
    // What was presented meanwhile was the picture compared, present after present.
    for (size_t i = from; i < presents.size(); i++)
        EXPECT_EQ(presents[i].hash, still) << presents[i].name() << " presented another picture";
}

// Where the present record says the program drew over the game is where it drew, as the judge takes it
// (it judges the game's part of the pictures outside those rectangles): the clear game's still picture in
// a window of 1280 x 960, then the menu open over it. Every pixel the menu changed lies in the rectangles of
// its present's line, and each rectangle is the box around the pixels it changed inside it (within a few
// pixels, where Dear ImGui's smoothed edges fade out), so neither a draw command's clip rectangle (the
// whole window for some) nor the whole window while the menu is up passes for where it drew.
TEST_F(ProgramTest, ThePresentRecordSaysWhereTheMenuWasDrawnOverTheGame) {
    installClearGame("DrawnOver");
    ASSERT_FALSE(HasFailure());
    Launch run(tmp.path());
    tktest::writeFile(run.config() / "settings.ini", "[interface]\nstart_hint=false\n");
    std::vector<std::string> env = fixtureEnv("DrawnOver", TK_CLEAR_GAME_DIR);
    env.push_back("TK_ALLOW_CPU_GPU=1");
    // The menu opens once the still picture had time to be seen alone; the test waits for it.
    env.push_back("TK_MENU_CLICK=40:open=Visuals/General");
    run.start(TK_DRIVEN, {"--window", "1280x960"}, env);
    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    const Window w = gameWindow(d, run);
    ASSERT_NE(w, 0u) << run.output();
    // A picture that stayed for three presents, drawn over as `overlays` says, and its present.
    auto still = [&](const std::string& overlays, tktest::Image& img, tktest::Present& shown) {
        return eventually([&] {
            img = run.nextPicture();
            const std::vector<tktest::Present>& ps = run.record().presents();
            size_t k = ps.size();
            while (k > 0 && ps[k - 1].picture.empty()) k--;
            if (img.empty() || k < 3) return false;
            shown = ps[k - 1];
            return shown.scene == "game" && shown.overlays == overlays && ps[k - 2].hash == shown.hash &&
                   ps[k - 3].hash == shown.hash;
        }, 120);
    };
    tktest::Image game, menu;
    tktest::Present alone, over;
    const bool sawGame = still("none", game, alone);
    const bool sawMenu = sawGame && still("menu", menu, over);
    const fs::path dir = shotsDir("DrawnOver");
    tktest::writePng(game, dir / "game.png");
    tktest::writePng(menu, dir / "menu.png");
    closeRun(run, d, w);
    XCloseDisplay(d);
    EXPECT_EQ(run.wait(), 0) << run.output();
    ASSERT_TRUE(sawGame && sawMenu) << "the still picture alone, then with the menu over it, see " << dir << "\n" << run.output();
    EXPECT_TRUE(alone.drawn.empty()) << "nothing drawn over the game alone";
    ASSERT_EQ(menu.width, 1280u);
    ASSERT_EQ(menu.height, 960u);
    ASSERT_EQ(game.width, menu.width);
    ASSERT_FALSE(over.drawn.empty()) << "no rectangle given for the menu";
    auto changed = [&](uint32_t x, uint32_t y) { return !tktest::nearColor(menu.at(x, y), game.at(x, y), 2); };
    auto inside = [](const tktest::Rect& r, uint32_t x, uint32_t y) {
        return int(x) >= r.x && int(x) < r.x + r.w && int(y) >= r.y && int(y) < r.y + r.h;
    };
    size_t outsideAll = 0, changedPixels = 0;
    std::string firstOutside;
    std::vector<tktest::Rect> around(over.drawn.size(), tktest::Rect{INT32_MAX, INT32_MAX, -1, -1});
    for (uint32_t y = 0; y < menu.height; y++)
        for (uint32_t x = 0; x < menu.width; x++) {
            if (!changed(x, y)) continue;
            changedPixels++;
            bool in = false;
            for (size_t i = 0; i < over.drawn.size(); i++) {
                if (!inside(over.drawn[i], x, y)) continue;
                in = true;
                // The box as edges: x, y the least, w, h the greatest.
                tktest::Rect& a = around[i];
                a = {std::min(a.x, int(x)), std::min(a.y, int(y)), std::max(a.w, int(x)), std::max(a.h, int(y))};
            }
            if (!in && outsideAll++ == 0) firstOutside = std::to_string(x) + "," + std::to_string(y);
        }
    EXPECT_GT(changedPixels, size_t{menu.width} * menu.height / 20) << "the menu changed little of the picture, see " << dir;
    EXPECT_EQ(outsideAll, 0u) << "pixels the menu changed outside the rectangles " << over.name()
                              << " gives, the first at " << firstOutside << ", see " << dir;
    constexpr int kFade = 3;
    for (size_t i = 0; i < over.drawn.size(); i++) {
        std::printf("[test] %s drawn over at %dx%d+%d+%d\n", over.name().c_str(), over.drawn[i].w, over.drawn[i].h,
                    over.drawn[i].x, over.drawn[i].y);
        const tktest::Rect& r = over.drawn[i];
        const tktest::Rect& a = around[i];
        const std::string said = "the rectangle " + std::to_string(r.w) + "x" + std::to_string(r.h) + "+" +
                                 std::to_string(r.x) + "+" + std::to_string(r.y) + " of " + over.name() +
                                 " against the pixels the menu changed inside it, " +
                                 (a.w < 0 ? std::string("none")
                                          : std::to_string(a.w - a.x + 1) + "x" + std::to_string(a.h - a.y + 1) + "+" +
                                                std::to_string(a.x) + "+" + std::to_string(a.y)) +
                                 ", see " + dir.string();
        ASSERT_GE(a.w, 0) << said;
        EXPECT_LE(a.x - r.x, kFade) << said;
        EXPECT_LE(a.y - r.y, kFade) << said;
        EXPECT_LE(r.x + r.w - 1 - a.w, kFade) << said;
        EXPECT_LE(r.y + r.h - 1 - a.h, kFade) << said;
    }
}

// A game that does nothing wrong on the console: its frame buffers are swapped by the post-retrace
// callback, which ends the program's frame at a poll inside a vertex loop of the next frame, while a
// periodic alarm interrupts the loops too and a busy sibling thread runs whenever the drawing thread
// waits. Every draw reaches the command processor whole: no malformed command, and the game keeps
// running to the end. At the 30 fps target the frame's end cuts the FIFO; at 60 the game's frames
// are recorded for interpolated presenting and the frame's end cuts the recording, whose next tape
// must neither begin with the rest of the interrupted draw nor lack the vertex state its draws need.
// Each run lasts until what it looks at happened, however late a loaded machine gets there: at 30 fps the
// game's line at its 60th frame (whether a swap came inside a draw), at 60 that line and then 60 presents
// of pictures between two game frames. The pictures are what the game had drawn by each swap, often part
// of a frame (a limit the README gives), the clear colour alone at times: they are judged for black and
// for a picture that comes back every other present, besides every present made and read.
TEST_F(ProgramTest, DrawsInterruptedByTheRetracesBufferSwapReachTheProcessorWhole) {
    const std::string disc = writeDisc(TK_PIPE_GAME_DIR);
    const std::vector<std::string> game = {
        std::string(kDrawingSdk) + ",GXSetTexCoordGen2,GXInitTexObjCI,GXInitTexObjLOD,GXLoadTexObj,GXInitTlutObj,"
                                   "GXLoadTlut,OSCreateThread,OSResumeThread,OSInitThreadQueue,OSSleepThread,"
                                   "OSWakeupThread,OSCreateAlarm,OSSetPeriodicAlarm,OSGetTick,VISetPostRetraceCallback"};
    installGame("Pipe", TK_PIPE_GAME_DIR, disc, game);
    ASSERT_FALSE(HasFailure());
    const tktest::JudgeRules partFrames{.wholePictures = false};
    Launch run(tmp.path(), partFrames);
    std::vector<std::string> runEnv = fixtureEnv("Pipe", TK_PIPE_GAME_DIR);
    runEnv.insert(runEnv.end(), game.begin(), game.end());
    runEnv.push_back("TK_ALLOW_CPU_GPU=1");
    run.start(TK_DRIVEN, {}, runEnv);
    const char* swapped = "game: the retrace swapped buffers inside draws";
    eventually([&] { return run.output().find(swapped) != std::string::npos; }, 300);
    endRun(run);
    EXPECT_EQ(run.wait(), 0) << run.output();
    const std::string out = run.output();
    // The case this test is about happened: a swap, and so a frame's end, inside a draw.
    EXPECT_NE(out.find("game: the retrace swapped buffers inside draws"), std::string::npos) << out;
    EXPECT_EQ(out.find("FIFO:"), std::string::npos) << out;
    EXPECT_EQ(out.find("malformed GX command"), std::string::npos) << out;

    tktest::writeFile(run.config() / "settings.ini", "[video]\ntarget_fps=60\n");
    Launch sixty(tmp.path(), partFrames);
    std::vector<std::string> sixtyEnv = fixtureEnv("Pipe", TK_PIPE_GAME_DIR);
    sixtyEnv.insert(sixtyEnv.end(), game.begin(), game.end());
    sixtyEnv.push_back("TK_ALLOW_CPU_GPU=1");
    sixty.start(TK_DRIVEN, {}, sixtyEnv);
    eventually([&] {
        const auto& presents = sixty.record().presents();
        return sixty.output().find(swapped) != std::string::npos &&
               std::count_if(presents.begin(), presents.end(), [](const tktest::Present& p) { return p.inBetween(); }) >= 60;
    }, 300);
    endRun(sixty);
    EXPECT_EQ(sixty.wait(), 0) << sixty.output();
    const std::string interp = sixty.output();
    EXPECT_NE(interp.find("[frame] interpolated presenting from game frame "), std::string::npos)
        << "interpolated presenting ran\n" << interp;
    EXPECT_NE(interp.find("game: the retrace swapped buffers inside draws"), std::string::npos) << interp;
    EXPECT_EQ(interp.find("FIFO:"), std::string::npos) << interp;
    EXPECT_EQ(interp.find("malformed GX command"), std::string::npos) << interp;
    EXPECT_EQ(interp.find("vertex data not evenly divisible"), std::string::npos) << interp;
}

// The draw-shapes game (guest/draw_shapes_game.c): its SDK list, and the runs of its shapes.
class DrawShapes {
public:
    static constexpr uint32_t kGrey = 0x424142, kGreen = 0x20C040, kWhite = 0xFFFFFF;
    // A pixel of the 640 x 480 picture that a shape expects in every screenshot it looks at.
    struct Pixel {
        double x, y;
        uint32_t colour;
        int tolerance;
        const char* what;
    };
    struct Shape {
        std::string name; // its screenshot folder: Shapes-NAME
        int value;        // the game's gShape
        const char* said; // the game's line that the shape happened
        unsigned first, last, every;
        std::vector<Pixel> pixels;          // besides the main thread's quad, marker and the grey clear
        std::vector<std::string> extraEnv;  // TK_MENU_CLICK and the like
        std::string settings;               // settings.ini of the run ("" leaves it as it is)
        unsigned quitAt = 0;                // the run's last game frame (0: ten after the last screenshot)
        // Interpolated presenting shows a frame some game frames older (the game runs ahead, up to a
        // frame a retrace): the marker may be anywhere along its line.
        bool interpolated = false;
        unsigned count = 1; // screenshots of frames in a row at each `every`
    };
    struct Run {
        std::string log;
        int exit = -1;
        int looked = 0;                  // screenshots found and checked
        int atSwitches = 0;              // of them, of a switch's frame or the two after it
        std::map<uint32_t, int> seen;    // pixels of `pixels` seen, by colour (for shapes whose drawer draws once)
    };

    explicit DrawShapes(ProgramTest& test) : test_(test) {}

    static std::vector<std::string> game() {
        return {std::string(kDrawingSdk) +
                ",OSCreateThread,OSResumeThread,OSInitThreadQueue,OSSleepThread,OSWakeupThread,OSExitThread,OSCancelThread,OSGetTick,"
                "VISetPostRetraceCallback,GXCallDisplayList"};
    }

    // Builds the game's module once (a first start from its disc image).
    void install(const char* test) {
        const std::string disc = test_.writeDisc(TK_SHAPES_GAME_DIR);
        test_.installGame(test, TK_SHAPES_GAME_DIR, disc, game());
        const std::string map = slurp(fs::path(TK_SHAPES_GAME_DIR) / "game.map");
        shapeAddress_ = symbol(map, "gShape");
        siblingAddress_ = symbol(map, "siblingRecord");
    }
    const std::string& siblingAddress() const { return siblingAddress_; }

    // One run of a shape. Every screenshot asked for in [first, last] (`count` frames in a row every
    // `every`) shows the main thread's green quad, its marker near where the frame put it, the grey
    // clear and the shape's own pixels (by `every` only when `expectEveryShot`); the log has the game's
    // line and no stream error.
    // `whileRunning` looks at the running program before the run's end is waited for.
    Run run(const Shape& shape, bool expectEveryShot = true, const std::function<void(Launch&)>& whileRunning = {}) {
        SCOPED_TRACE(shape.name);
        Run r;
        const fs::path out = shotsDir(("Shapes-" + shape.name).c_str());
        for (const auto& old : fs::directory_iterator(out)) fs::remove(old.path());
        Launch launch(test_.tmp.path(), {.truth = truth(shape)});
        if (!shape.settings.empty()) tktest::writeFile(launch.config() / "settings.ini", shape.settings);
        std::vector<std::string> env = test_.fixtureEnv("Shapes", TK_SHAPES_GAME_DIR);
        const std::vector<std::string> g = game();
        env.insert(env.end(), g.begin(), g.end());
        env.insert(env.end(), shape.extraEnv.begin(), shape.extraEnv.end());
        env.push_back("TK_ALLOW_CPU_GPU=1");
        env.push_back("TK_TEST_DRIVE=floats:" + shapeAddress_ + ":" + std::to_string(shape.value));
        env.push_back("TK_SHOT=" + out.string() + "," + std::to_string(shape.first) + "," + std::to_string(shape.last) +
                      "," + std::to_string(shape.every) + "," + std::to_string(shape.count));
        env.push_back("TK_TEST_QUIT_AT_FRAME=" + std::to_string(shape.quitAt ? shape.quitAt : shape.last + 10));
        launch.start(TK_DRIVEN, {}, env);
        if (whileRunning) whileRunning(launch);
        r.exit = launch.wait();
        r.log = launch.output();
        EXPECT_EQ(r.exit, 0) << r.log;
        EXPECT_NE(r.log.find(shape.said), std::string::npos) << r.log;
        for (const char* fault : {"FIFO:", "malformed GX command", "vertex data not evenly divisible"})
            EXPECT_EQ(r.log.find(fault), std::string::npos) << fault << "\n" << r.log;
        // A switch to interpolated presenting comes before the first tape of the game: the frames up to
        // it keep the last whole picture, none is blank. The screenshots of the switch's frame and the
        // two after it that were asked for must all be there.
        std::vector<unsigned> switches;
        const std::string interpolated = "[frame] interpolated presenting from game frame ";
        for (size_t at = r.log.find(interpolated); at != std::string::npos; at = r.log.find(interpolated, at + 1))
            switches.push_back(unsigned(std::strtoul(r.log.c_str() + at + interpolated.size(), nullptr, 10)));
        auto asked = [&](unsigned frame) {
            return frame >= shape.first && frame <= shape.last && (frame - shape.first) % shape.every < shape.count;
        };
        for (unsigned frame = shape.first; frame <= shape.last; frame++) {
            if (!asked(frame)) continue;
            SCOPED_TRACE(frame);
            char name[16];
            std::snprintf(name, sizeof name, "s%05u.ppm", frame);
            const Ppm shot = readPpm(out / name);
            const bool atSwitch =
                std::any_of(switches.begin(), switches.end(), [&](unsigned s) { return frame >= s && frame <= s + 2; });
            if (shot.w == 0) {
                EXPECT_FALSE(atSwitch) << "the screenshot of a frame at a switch to interpolated presenting";
                continue;
            }
            r.looked++;
            if (atSwitch) r.atSwitches++;
            auto px = [&](double x, double y) { return shot.at(x / 640, y / 480); };
            EXPECT_TRUE(tktest::nearColor(px(100, 100), kGreen, 24)) << "the main thread's quad: " << std::hex << px(100, 100);
            // The picture shown for a frame can be a frame or two older (on a loaded machine, and more
            // with interpolated presenting, where the game runs ahead): the marker is looked for at its
            // places of this frame and the two before, wrapping as the game wraps it.
            const unsigned x = 100 + (frame - 1) * 7 % 400;
            bool marker = false;
            for (unsigned back = 0; back <= (shape.interpolated ? 400u : 2u); back++) {
                const unsigned at = 100 + (frame - 1 + 400 - back) * 7 % 400;
                marker |= tktest::nearColor(px(at + 20, 240), kWhite, 24);
            }
            EXPECT_TRUE(marker) << "the main thread's marker near x " << x;
            EXPECT_TRUE(tktest::nearColor(px(320, 400), kGrey, 8)) << std::hex << px(320, 400);
            for (const Pixel& p : shape.pixels) {
                const bool shown = tktest::nearColor(px(p.x, p.y), p.colour, p.tolerance);
                if (shown) r.seen[p.colour]++;
                if (expectEveryShot) EXPECT_TRUE(shown) << p.what << ": " << std::hex << px(p.x, p.y);
            }
        }
        EXPECT_GE(r.looked, 5) << r.log;
        return r;
    }

    // What the game draws, as the judge holds each present of a run against it: the main thread's green
    // quad and its marker over the grey clear at the game frame the present names, or the one before (an
    // in-between picture shows the marker of its tape as captured, a box too small to blend), and the
    // drawer's magenta quad from the first present that showed it on. The quads other shapes draw at the
    // right may be there or not. The game's first frame is drawn before it sets its clear colour.
    static std::function<std::vector<tktest::Truth>(const tktest::Present&)> truth(const Shape& shape) {
        const bool right = shape.value == 1 || shape.value == 2 || shape.value == 5 || shape.value == 6 || shape.value == 7;
        const bool drawer = shape.value == 4;
        auto drawerSeen = std::make_shared<bool>(false);
        return [right, drawer, drawerSeen](const tktest::Present& p) {
            std::vector<tktest::Truth> truths;
            if (p.scene != "game" || p.frame < 2) return truths;
            for (const int64_t frame : {p.frame, p.frame - 1}) {
                if (frame < 2) continue;
                for (const bool magenta : {true, false}) {
                    if (magenta != drawer && !(drawer && !*drawerSeen)) continue;
                    tktest::FlatPicture game;
                    game.background = kShownGrey;
                    game.boxes.push_back({40, 40, 160, 160, kGreen});
                    if (magenta) game.boxes.push_back({40, 320, 160, 440, kMagenta});
                    const double x = 100 + double((frame - 1) * 7 % 400);
                    game.boxes.push_back({x, 220, x + 40, 260, kWhite});
                    if (right) game.unsure = {{480, 40, 600, 160, 0}, {480, 320, 600, 440, 0}};
                    truths.push_back(tktest::truthOf(game, p.width, p.height));
                }
            }
            // Once a present shows the drawer's quad, every present after it does.
            if (drawer && !*drawerSeen && !truths.empty() && p.fine.rgb.size() == truths.front().fine.rgb.size()) {
                int shown = 0;
                for (size_t i = 0; i < p.fine.rgb.size(); i++)
                    shown += !truths.front().unknown[i] && truths.front().fine.rgb[i] == kMagenta &&
                             tktest::nearColor(p.fine.rgb[i], kMagenta, 24);
                *drawerSeen = shown >= 4;
            }
            return truths;
        };
    }

private:
    // The grey clear as presented (the screenshots of the game's copies read it as kGrey).
    static constexpr uint32_t kShownGrey = 0x404040, kMagenta = 0xFF00FF;
    static std::string symbol(const std::string& map, const std::string& name) {
        const size_t at = map.find("\n" + name + " = ");
        EXPECT_NE(at, std::string::npos) << name;
        return at == std::string::npos ? std::string() : map.substr(map.find(":0x", at) + 3, 8);
    }
    ProgramTest& test_;
    std::string shapeAddress_, siblingAddress_;
};

// Three ways a game's draws meet other drawers, each in a run of its own (the game's gShape): its
// retrace callback draws a quad while the main thread waits for the retrace; a sibling thread draws a
// quad once and then sleeps for good; the main thread begins each frame with a draw that stores four
// of the eight vertices it declares. A draw whose vertices are all stored is whole, and no context's
// open draw holds back the others' drawing: every screenshot shows the main thread's quad and marker
// (and the callback's quad; the sibling's in a frame after it drew), with no stream error. The short
// draw is the game's own fault: it is dropped with a warning that names it, and nothing else is lost.
// Under load the game's own race can switch the sibling out in the middle of its draw: the main
// thread's calls then leave it open for a while, which the pictures must not show.
TEST_F(ProgramTest, EveryContextsDrawingReachesTheScreen) {
    DrawShapes shapes(*this);
    shapes.install("Shapes");
    ASSERT_FALSE(HasFailure());
    const std::string dropped = "stored 64 of its 128 bytes of vertices; the short draw is dropped";
    {
        const DrawShapes::Run r = shapes.run({"callback", 1, "game: the retrace callback draws", 40, 100, 10,
                                              {{540, 100, 0x2040FF, 24, "the callback's quad"}}, {}, {}});
        EXPECT_EQ(r.log.find("dropped"), std::string::npos) << r.log;
    }
    {
        // The sibling draws in frame 30: its quad is in a frame after it, not before.
        const DrawShapes::Run r = shapes.run({"sibling", 2, "game: the sibling thread drew and parks", 26, 60, 1,
                                              {{540, 380, 0xFFE000, 24, "the sibling's quad"}}, {}, {}},
                                             false);
        EXPECT_GE(r.seen.count(0xFFE000) ? r.seen.at(0xFFE000) : 0, 1) << "the sibling's quad, in a frame after it drew";
        EXPECT_EQ(r.log.find("dropped"), std::string::npos) << r.log;
    }
    {
        const DrawShapes::Run r = shapes.run({"short", 3, "game: a short draw begins the frame", 40, 100, 10,
                                              {{310, 50, DrawShapes::kGrey, 8, "nothing of the short draw"}}, {}, {}});
        // One warning, and at most one more every 10 s that counts the drops it left out (a loaded
        // machine runs the shape for longer).
        const size_t warned = r.log.find(dropped);
        EXPECT_NE(warned, std::string::npos) << r.log;
        if (warned != std::string::npos)
            for (size_t at = r.log.find(dropped, warned + 1); at != std::string::npos; at = r.log.find(dropped, at + 1))
                EXPECT_EQ(r.log.compare(at + dropped.size(), 2, " ("), 0) << "a later one counts what it left out\n" << r.log;
    }
}

// A drawer thread of higher priority than the main thread stores two of its quad's four vertices and
// sleeps while the main thread draws its frame and ends it (the main thread's calls are set aside
// behind the open draw), and stores the rest when the main thread wakes it in the next frame. The
// switch to interpolated presenting, at the 60th present of a 60 fps target and again whenever the
// player turns the frame rate back up after lockstep frames (the menu's unlimited frame rate, switched
// on, off and on again over a 30 fps target), starts a frame capture on the main thread while its
// writes are set aside: they reach the capture's recording in order, and the program keeps running.
// Every screenshot, at 30 fps, at 60 and across the switches, shows the main thread's drawing and the
// drawer's quad, with no stream error; so do those of each switch's frame and the two after it, before
// the first tape of the game can be shown (no frame is blank: the last whole picture stays).
TEST_F(ProgramTest, ADrawerAsleepInsideItsDrawSurvivesEverySwitchToInterpolatedPresenting) {
    DrawShapes shapes(*this);
    shapes.install("Drawer");
    ASSERT_FALSE(HasFailure());
    const DrawShapes::Pixel magenta{100, 380, 0xFF00FF, 24, "the drawer's quad"};
    const char* said = "game: the drawer thread sleeps inside its draw";
    auto count = [](const std::string& log, const std::string& line) {
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
        return n;
    };
    const std::string interpolated = "[frame] interpolated presenting from game frame ";
    // At a 60 fps target the switch comes at the 61st frame: screenshots of three frames in a row
    // every 20 show it and the two after it. The game thread stalls for 4 s at its first frame end
    // after the switch, so the window shows frames before the first tape for that long: what the player
    // sees then is the last whole picture, never the bare clear colour. Each look is a picture the program
    // presented then (its present record).
    int whole = 0, blank = 0;
    fs::path png;
    auto lookDuringStall = [&](Launch& run) {
        const bool stalls =
            eventually([&] { return run.output().find("[test] game thread stalls for 4 s at frame 62") != std::string::npos; },
                       120);
        for (int i = 0; stalls && i < 10; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const tktest::Image img = run.nextPicture(5);
            auto regions = [&](uint32_t colour) {
                return tktest::findRegions(img, [colour](uint32_t px) { return tktest::nearColor(px, colour, 24); },
                                           int(img.width) / 16, int(img.height) / 16)
                    .size();
            };
            // The clear colour where the main thread's quad belongs: a frame without the game's picture.
            const bool cleared = !img.empty() && tktest::nearColor(img.at(img.width * 100 / 640, img.height * 100 / 480),
                                                                   DrawShapes::kGrey, 8);
            const bool shown = regions(DrawShapes::kGreen) > 0 && regions(0xFF00FF) > 0;
            whole += shown;
            blank += cleared;
            if (png.empty() || cleared) {
                png = fs::path(shotsDir("Shapes-drawer-60")) / "before-the-first-tape.png";
                tktest::writePng(img, png);
            }
        }
        EXPECT_TRUE(stalls) << "the game did not stall\n" << run.output();
    };
    const DrawShapes::Run sixty = shapes.run({"drawer-60", 4, said, 41, 281, 20, {magenta}, {"TK_TEST_GUEST_STALL=62,4"},
                                              "[video]\ntarget_fps=60\n", 300, true, 3},
                                             true, lookDuringStall);
    EXPECT_EQ(count(sixty.log, interpolated), 1u) << sixty.log;
    EXPECT_NE(sixty.log.find(interpolated + "61 "), std::string::npos) << sixty.log;
    EXPECT_EQ(sixty.atSwitches, 3) << "the switch's frame and the two after it\n" << sixty.log;
    EXPECT_GT(whole, 0) << "the window before the first tape, see " << png;
    EXPECT_EQ(blank, 0) << "the window before the first tape, see " << png;
    std::string clicks = "TK_MENU_CLICK=";
    for (const char* f : {"90", "170", "250"})
        for (const char* item : {"open=Visuals/General", "Unlimited frame rate", "close"})
            clicks += std::string(f) + ":" + item + ";";
    // A click is made as the menu's frames come, and with interpolated presenting those trail the game's
    // frames, far on a loaded machine: the second and third clicks can come a hundred game frames late.
    // So the run ends once the second switch to interpolated presenting was made and its screenshot
    // written, not at a game frame (one far off only ends a run that never gets there). A screenshot of
    // every third frame: each switch's frame or one of the two after it is among them, wherever it falls.
    constexpr unsigned kFirstShot = 33, kEvery = 3;
    const fs::path toggledShots = shotsDir("Shapes-drawer-toggled");
    auto endOnceSwitchedBack = [&](Launch& run) {
        eventually([&] {
            if (!run.running()) return true;
            const std::string log = run.output();
            const size_t first = log.find(interpolated);
            const size_t second = first == std::string::npos ? first : log.find(interpolated, first + 1);
            if (second == std::string::npos) return false;
            const unsigned at = unsigned(std::strtoul(log.c_str() + second + interpolated.size(), nullptr, 10));
            char name[16];
            std::snprintf(name, sizeof name, "s%05u.ppm", at + (kEvery - (at - kFirstShot) % kEvery) % kEvery);
            return fs::exists(toggledShots / name);
        }, 300);
        endRun(run);
    };
    const DrawShapes::Run toggled = shapes.run({"drawer-toggled", 4, said, kFirstShot, 900, kEvery, {magenta}, {clicks},
                                                "[video]\ntarget_fps=30\n", 1000, true, 1},
                                               true, endOnceSwitchedBack);
    EXPECT_EQ(count(toggled.log, "[menu-click] Unlimited frame rate"), 3u) << "on, off and on again\n" << toggled.log;
    EXPECT_EQ(count(toggled.log, interpolated), 2u) << toggled.log;
    EXPECT_EQ(count(toggled.log, "[frame] lockstep frames from game frame "), 1u) << toggled.log;
    EXPECT_EQ(toggled.atSwitches, 2) << "each switch's frame or the two after it\n" << toggled.log;
}

// A draw's size comes from the layout the stream holds: a quad drawn in the layout GXClearVtxDesc
// leaves (the position direct, as on the console) with only the colour set, and a quad drawn in the
// layout a display list the game built loads (without the texture coordinate the game set before it),
// both valid on the console, reach the screen whole, and the main thread's drawing after them too,
// with no stream error and nothing dropped as short.
TEST_F(ProgramTest, DrawsInALayoutTheReplacementsDidNotSetReachTheScreenWhole) {
    DrawShapes shapes(*this);
    shapes.install("Layouts");
    ASSERT_FALSE(HasFailure());
    for (const DrawShapes::Shape& shape :
         {DrawShapes::Shape{"cleared-layout", 5, "game: a quad in the layout GXClearVtxDesc leaves", 40, 100, 10,
                            {{540, 100, 0x00E0E0, 24, "the quad in GXClearVtxDesc's layout"}}, {}, {}},
          DrawShapes::Shape{"list-layout", 6, "game: a quad in the layout a display list loads", 40, 100, 10,
                            {{540, 380, 0xFF8000, 24, "the quad in the display list's layout"}}, {}, {}}}) {
        const DrawShapes::Run r = shapes.run(shape);
        EXPECT_EQ(r.log.find("short draw"), std::string::npos) << r.log;
    }
}

// The retrace callback begins a quad and stores two of its vertices at one retrace, and the next
// retrace's callback stores the other two, the main thread waiting for both: on the console the pipe
// carries the quad whole, and here it reaches the screen whole too, in every screenshot, with no
// stream error and nothing dropped.
TEST_F(ProgramTest, ACallbackDrawSplitAcrossTwoRetracesReachesTheScreenWhole) {
    DrawShapes shapes(*this);
    shapes.install("Split");
    ASSERT_FALSE(HasFailure());
    const DrawShapes::Run r = shapes.run({"split-callback", 7, "game: the retrace callbacks draw a quad across two retraces",
                                          40, 100, 10, {{540, 100, 0x8020C0, 24, "the callbacks' quad"}}, {}, {}});
    EXPECT_EQ(r.log.find("dropped"), std::string::npos) << r.log;
}

// A sibling thread begins a quad, stores two of its four vertices and ends: it exits (OSExitThread), is
// cancelled by the main thread while it sleeps (OSCancelThread) or returns from its entry function. Its
// draw is dropped as short with one warning that names the thread, and the main thread's drawing goes on
// as before: its pictures stay right and its draws are not held behind a draw that never ends. Cancel and
// return run at 30 fps, where the cancelled thread's end waits at the frame gate closed between frames,
// and at 60, where interpolated presenting has begun by then. At 30 fps the retrace callback also cancels
// the ended thread again, which can come while that wait is under way: its end still runs whole. With the
// exit, the main thread's 300 quads a frame are streamed, not held and copied: their drawing time per frame
// is printed beside a control run whose sibling exits without drawing (a figure for the report, not a
// check: the machine's load moves it).
TEST_F(ProgramTest, AThreadThatExitsInsideItsDrawHoldsNoOtherDrawBack) {
    DrawShapes shapes(*this);
    shapes.install("Exit");
    ASSERT_FALSE(HasFailure());
    const std::string took = "game: the main thread's 300 quads took us a frame: ";
    auto figure = [&](const std::string& log) {
        const size_t at = log.find(took);
        return at == std::string::npos ? std::string("?") : log.substr(at + took.size(), log.find('\n', at) - at - took.size());
    };
    const std::string warning = "[gx] guest thread " + shapes.siblingAddress() + " ended inside its draw GXBegin(80, 0, 4)";
    auto warnedOnce = [&](const DrawShapes::Run& r) {
        const size_t warned = r.log.find(warning);
        EXPECT_NE(warned, std::string::npos) << r.log;
        if (warned == std::string::npos) return;
        const std::string line = r.log.substr(warned, r.log.find('\n', warned) - warned);
        EXPECT_NE(line.find(" after 32 bytes of vertices; the short draw (64 bytes declared) is dropped"), std::string::npos)
            << line;
        EXPECT_EQ(r.log.find("ended inside its draw", warned + warning.size()), std::string::npos) << "one warning\n" << r.log;
    };
    const char* thirty = "[video]\ntarget_fps=30\n";
    const char* sixty = "[video]\ntarget_fps=60\n";
    const DrawShapes::Run exits =
        shapes.run({"exit-inside", 8, "game: the sibling thread exits inside its draw", 40, 180, 20, {}, {}, thirty, 190});
    warnedOnce(exits);
    const DrawShapes::Run control =
        shapes.run({"exit-control", 9, "game: the sibling thread exits", 40, 180, 20, {}, {}, thirty, 190});
    EXPECT_EQ(control.log.find("ended inside its draw"), std::string::npos) << control.log;
    std::printf("[figure] main thread's 300 quads a frame (frames 60 to 179): %s us with the sibling exiting inside "
                "its draw, %s us in the control\n",
                figure(exits.log).c_str(), figure(control.log).c_str());

    struct Case {
        std::string name;
        int shape;
        const char* said;
        const char* settings;
    };
    const char* cancels = "game: the main thread cancels the sibling thread";
    const char* returns = "game: the sibling thread returns inside its draw";
    for (const Case& c : {Case{"cancel-30", 10, cancels, thirty}, Case{"return-30", 11, returns, thirty},
                          Case{"cancel-60", 10, cancels, sixty}, Case{"return-60", 11, returns, sixty},
                          Case{"cancel-again-30", 12, cancels, thirty}}) {
        SCOPED_TRACE(c.name);
        const bool interpolated = c.settings == sixty;
        const DrawShapes::Run r = shapes.run({c.name, c.shape, c.said, 40, 150, 10, {}, {}, c.settings, 160, interpolated});
        warnedOnce(r);
        const size_t switched = r.log.find("[frame] interpolated presenting from game frame ");
        if (interpolated) {
            EXPECT_LT(switched, r.log.find(c.said)) << "interpolated presenting before the sibling ends\n" << r.log;
        } else {
            EXPECT_EQ(switched, std::string::npos) << r.log;
        }
    }
}

// Textures whose palettes have a format the console does not have are skipped, and nothing else changes:
// over the first two seconds of the palette game every screenshot shows the four quads as the first one
// did (drawn, in one colour, at their places) and the grey texture around them as it is. Under load an
// interrupt poll in the game's loop fires now and then; a poll that lost the loop's wide registers moved
// the quads away from then on.
TEST_F(ProgramTest, TexturesWithUnknownPalettesDisturbNoOtherDraw) {
    const std::string disc = writeDisc(TK_PALETTE_GAME_DIR);
    const std::string sdk = std::string(kDrawingSdk) +
                            ",GXSetTexCoordGen2,GXInitTexObj,GXInitTexObjCI,GXInitTexObjLOD,GXLoadTexObj,GXInitTlutObj,GXLoadTlut";
    installGame("Palettes", TK_PALETTE_GAME_DIR, disc, {sdk});
    ASSERT_FALSE(HasFailure());
    // Kept with the screenshots when the test fails, to be looked at.
    const fs::path out = shotsDir("Palettes");
    for (const auto& old : fs::directory_iterator(out)) fs::remove(old.path());
    Launch run(tmp.path());
    std::vector<std::string> runEnv = fixtureEnv("Palettes", TK_PALETTE_GAME_DIR);
    runEnv.push_back(sdk);
    runEnv.push_back("TK_ALLOW_CPU_GPU=1");
    runEnv.push_back("TK_SHOT=" + out.string() + ",2,116,6");
    runEnv.push_back("TK_DUMP_EXIT=1");
    run.start(TK_DRIVEN, {}, runEnv);
    ASSERT_EQ(run.wait(), 0) << run.output();
    constexpr uint32_t kGrey = 0x424142;
    uint32_t skipped = 0;
    for (int frame = 2; frame <= 116; frame += 6) {
        SCOPED_TRACE(frame);
        char name[16];
        std::snprintf(name, sizeof name, "s%05d.ppm", frame);
        const Ppm shot = readPpm(out / name);
        ASSERT_GT(shot.w, 0u) << run.output();
        auto at = [&](double x, double y) { return shot.at(x / 640, y / 480); };
        if (frame == 2) {
            skipped = at(120, 240);
            EXPECT_FALSE(tktest::nearColor(skipped, kGrey, 8)) << "the skipped quads are drawn";
        }
        for (int q = 0; q < 4; q++) {
            EXPECT_EQ(at(120 + 160 * q, 240), skipped) << "skipped quad " << q << ": " << std::hex << at(120 + 160 * q, 240);
            EXPECT_TRUE(tktest::nearColor(at(40 + 160 * q, 240), kGrey, 8)) << "before quad " << q;
            EXPECT_TRUE(tktest::nearColor(at(120 + 160 * q, 150), kGrey, 8)) << "above quad " << q;
        }
    }
    EXPECT_EQ(run.output().find("FIFO:"), std::string::npos) << run.output();
}

// Interpolated presenting as a player sees it: the paced game runs 30 frames a second; at a 60 fps
// target the program shows 60, alternating between the two quarter steps of each game frame; each
// picture it showed is the game's own drawing of that moment (reference runs at the 30 fps target,
// interpolation off, draw frame k at time k - 1 + the weight it was shown at); each present's weight
// puts it at the moment its time says; each present labelled game frame k shows the picture the
// program made for it (its dump) and not another; and at the 30 fps target it shows the game's 30. The
// rates are measured over 10 s of presenting after the dumps, from the pacing trace's present times. A
// machine that cannot draw a frame within the 60 Hz period (the late-frame limiter lowers the rate)
// cannot show 60, and shows fewer in-between pictures: there everything but the rates and the counts a
// loaded machine lowers is judged, and the test says it is skipped with what the machine lost.
TEST_F(ProgramTest, ThirtyGameFramesAreShownAtSixtyWithTheGamesOwnInBetweenPictures) {
    const std::string disc = writeDisc(TK_PACED_GAME_DIR);
    const std::vector<std::string> game = {
        "TK_TEST_SDK=OSInit,OSReport,VIInit,VISetNextFrameBuffer,VIFlush,VIWaitForRetrace,GXInit,GXSetCopyClear,"
        "GXCopyDisp,GXSetViewport,GXSetProjection,GXLoadPosMtxImm,GXSetCurrentMtx,GXClearVtxDesc,GXSetVtxDesc,"
        "GXSetVtxAttrFmt,GXSetNumChans,GXSetChanCtrl,GXSetNumTexGens,GXSetNumTevStages,GXSetTevOrder,GXSetTevOp,"
        "GXSetZMode,GXSetCullMode,GXBegin",
        "TK_TEST_SITES=drawObject:4"};
    Launch install(tmp.path());
    std::vector<std::string> env = fixtureEnv("Paced", TK_PACED_GAME_DIR);
    env.insert(env.end(), game.begin(), game.end());
    env.push_back("TK_TEST_DRIVE=install:" + disc);
    install.start(TK_DRIVEN, {}, env);
    ASSERT_EQ(install.wait(), 0) << install.output();

    const std::string map = slurp(fs::path(TK_PACED_GAME_DIR) / "game.map");
    const size_t at = map.find("gShift = ");
    ASSERT_NE(at, std::string::npos);
    const std::string shiftAddress = map.substr(map.find(":0x", at) + 3, 8);

    // The run shown at 60 dumps its presents of every fourth game frame from 100 on (interpolated
    // presenting is steady by then) until it has kInBetween pictures between two game frames among the
    // first three presents of each frame, which the reference runs draw. A dumped present reads its
    // picture back, which on a software GPU under load costs a tenth of a second or more: the presents of
    // the frames between are not held up by it (dumping them all, a loaded machine shows a present a
    // second, each a whole frame), and on a loaded machine few dumped frames are shown at all, so the dumps
    // go on for longer. The run ends its dumps (the file 'end' in their folder), presents for 10 s more,
    // from which the rates are measured, and is closed. The reference runs dump the frames they draw
    // alone (the file 'frames' in their folder lists them), and end once they have them; the first, shown
    // as the game's own 30, presents for 10 s more. The menu's hint stays off: every present shows the
    // game's picture alone, as its dump does.
    constexpr unsigned kFirst = 100, kLast = 1100, kStep = 4;
    static_assert(kLast - kFirst < 1024, "the game keeps 1024 shifts: no two dumped frames may share one");
    constexpr size_t kInBetween = 8, kCompared = 3;
    constexpr double kRateWindowMs = 10000;
    // The present dumps "f<frame>_p<present>_a<weight x 1000>", per game frame in the order shown.
    using Shown = std::map<unsigned, std::map<unsigned, int>>;
    auto shownIn = [](const fs::path& folder) {
        Shown shown;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            unsigned frame = 0, present = 0;
            int alpha = 0;
            if (entry.path().extension() == ".ppm" &&
                std::sscanf(entry.path().stem().c_str(), "f%u_p%u_a%d", &frame, &present, &alpha) == 3)
                shown[frame][present] = alpha;
        }
        return shown;
    };
    // Pictures at weight 0 or 1 are whole game frames and match the game's own drawing trivially: only
    // those strictly between show that in-between pictures are the game's own.
    auto inBetweenOf = [](const Shown& shown) {
        size_t n = 0;
        for (const auto& [frame, alphas] : shown) {
            size_t k = 0;
            for (auto it = alphas.begin(); it != alphas.end() && k < kCompared; ++it, ++k) n += it->second > 50 && it->second < 950;
        }
        return n;
    };
    // The frame lines of a pacing trace written so far ("F" and 25 fields or more), split into their fields.
    auto frameLines = [](const fs::path& trace) {
        std::vector<std::vector<std::string>> lines;
        std::istringstream in(slurp(trace));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string x; words >> x;) w.push_back(x);
            if (w.size() >= 26 && w[0] == "F") lines.push_back(std::move(w));
        }
        return lines;
    };
    // The last present time (ms) in a pacing trace written so far; 0 before the first.
    auto lastPresentMs = [&](const fs::path& trace) {
        double last = 0;
        for (const std::vector<std::string>& w : frameLines(trace))
            if (std::stod(w[14]) != 0) last = std::stod(w[14]);
        return last;
    };
    const std::string dumpsEnd = "[efb] frame dumps end at guest frame ";
    struct RunResult {
        std::string output;
        std::vector<tktest::Present> presents;
    };
    // One run, dumping `frames` (all from kFirst to `dumpLast` when empty), ended once `has` says it has
    // what the test compares (`rateWindow`: and 10 s of presenting after its dumps ended), or once it ended
    // by itself.
    auto run = [&](const std::string& name, int fps, const std::string& drive, unsigned dumpLast,
                   const std::vector<unsigned>& frames, bool rateWindow,
                   const std::function<bool(const fs::path& dumps)>& has, fs::path& dumps, fs::path& trace) {
        dumps = tmp.path() / name;
        trace = tmp.path() / (name + "-pacing.txt");
        fs::create_directories(dumps);
        std::string list;
        for (unsigned frame : frames) list += std::to_string(frame) + "\n";
        if (!list.empty()) tktest::writeFile(dumps / "frames", list);
        tktest::writeFile(install.config() / "settings.ini",
                          "[interface]\nstart_hint=false\n[video]\ntarget_fps=" + std::to_string(fps) + "\n");
        // Shown at 60, every present is another moment of the turning, circling quads.
        Launch launch(tmp.path(), {.moving = fps == 60});
        std::vector<std::string> runEnv = fixtureEnv("Paced", TK_PACED_GAME_DIR);
        runEnv.insert(runEnv.end(), game.begin(), game.end());
        runEnv.push_back("TK_ALLOW_CPU_GPU=1");
        runEnv.push_back("TK_PACING_LOG=" + trace.string());
        runEnv.push_back("TK_FRAME_DUMP=" + dumps.string() + "," + std::to_string(kFirst) + "," + std::to_string(dumpLast) +
                         "," + std::to_string(kStep));
        runEnv.push_back(drive.empty() ? "TK_PRESENT_DUMP=1" : "TK_TEST_DRIVE=" + drive);
        launch.start(TK_DRIVEN, {"--window", "640x480"}, runEnv);
        bool asked = false;
        double endedAt = -1;
        const bool had = eventually([&] {
            if (!launch.running()) return true;
            const std::string out = launch.output();
            if (!asked && has(dumps)) {
                tktest::writeFile(dumps / "end", "");
                asked = true;
            }
            if (endedAt < 0 && out.find(dumpsEnd) != std::string::npos) {
                // The trace is flushed once a second: the window starts a little later than this says.
                endedAt = lastPresentMs(trace) + 2000;
                asked = true;
            }
            if (endedAt < 0) return false;
            // The dumps' last readbacks come after their end; a run whose dumps ended without what the test
            // compares is judged by what it has.
            const double last = lastPresentMs(trace);
            return (has(dumps) || last >= endedAt + 5000) && (!rateWindow || last >= endedAt + kRateWindowMs);
        }, 240);
        const bool ranOn = launch.running();
        endRun(launch);
        EXPECT_EQ(launch.wait(), 0) << launch.output();
        EXPECT_TRUE(had && ranOn) << name << " ended by itself, or made no present and wrote no line for 4 minutes "
                                  << "before its dumps ended\n" << launch.output();
        return RunResult{launch.output(), launch.record().presents()};
    };
    // The pacing trace's F lines of the last 10 s of presenting in the run's mode: target and needed
    // period, the times the frame was entered, scheduled, woken, ended and presented (ms), frame and
    // GPU cost (ms), shown tape, alpha and whether the presenter held the newest tape.
    struct Frame {
        double target, need, enter, sched, woke, ended, present, cost, gpu, alpha;
        unsigned long long tape;
        bool stalled;
        char mode;
        double period;
    };
    auto steady = [&](const fs::path& trace, bool interpolated) {
        std::vector<Frame> out;
        for (const std::vector<std::string>& w : frameLines(trace)) {
            if (std::stod(w[14]) == 0 || (w[2] != "L") != interpolated) continue;
            out.push_back({std::stod(w[3]), std::stod(w[4]), std::stod(w[7]), std::stod(w[8]), std::stod(w[9]),
                           std::stod(w[12]), std::stod(w[14]), std::stod(w[17]), std::stod(w[19]), std::stod(w[24]),
                           std::stoull(w[21]), w[25] != "0", w[2][0], std::stod(w[5])});
        }
        while (!out.empty() && out.back().present - out.front().present > kRateWindowMs) out.erase(out.begin());
        return out;
    };
    auto rate = [](const std::vector<Frame>& f) {
        return f.size() < 2 ? 0.0 : (f.size() - 1) * 1000.0 / (f.back().present - f.front().present);
    };
    // What the machine took from a run: the present time lost around frames it could not give their
    // period (the frame cost more, the GPU did, or the main thread came back to the next frame or
    // woke for it more than 2 ms late because another process had the core), and the frames whose
    // game frame came late.
    struct Losses {
        double ms = 0;
        size_t frames = 0, stalls = 0;
    };
    auto losses = [](const std::vector<Frame>& f, bool interpolated) {
        Losses l;
        auto slow = [&](size_t i) {
            const Frame& x = f[i];
            return x.gpu > x.target || (i > 0 && x.enter - f[i - 1].ended > 2.0) ||
                   (interpolated && (x.cost > x.target || x.need > 0 || x.woke - x.sched > 2.0));
        };
        for (size_t i = 0; i < f.size(); i++) {
            if (slow(i)) l.frames++;
            if (interpolated && f[i].stalled) l.stalls++;
            const double gap = i > 0 ? f[i].present - f[i - 1].present : 0;
            if (gap > 1.5 * f[i].target && (slow(i) || slow(i - 1))) l.ms += gap - f[i].target;
        }
        return l;
    };
    // Why the machine did not keep up with a run ("" when it did): a run may lose half the rates' tolerance to the
    // machine, and a fortieth of its frames to slow or late game frames; beyond that its rates and the counts a
    // loaded machine lowers say nothing about the program.
    auto notKeptUp = [&](const std::vector<Frame>& f, bool interpolated) {
        const Losses l = losses(f, interpolated);
        const double span = f.size() < 2 ? 0 : f.back().present - f.front().present;
        if (l.ms <= 0.01 * span && (!interpolated || l.stalls + l.frames <= f.size() / 40)) return std::string();
        char text[200];
        std::snprintf(text, sizeof text, "at %d fps %zu frames over their period lost %.0f ms%s, shown %.1f fps",
                      interpolated ? 60 : 30, l.frames, l.ms,
                      interpolated ? (" and " + std::to_string(l.stalls) + " game frames came late").c_str() : "", rate(f));
        return std::string(text);
    };
    fs::path shownDumps, shownTrace;
    const RunResult interp = run("interp", 60, "", kLast, {}, true, [&](const fs::path& dumps) {
        const Shown s = shownIn(dumps);
        return s.size() >= 3 && inBetweenOf(s) >= kInBetween;
    }, shownDumps, shownTrace);
    const std::string& interpOutput = interp.output;
    ASSERT_FALSE(HasFailure());
    fs::remove(shownDumps / "end");
    const Shown presented = shownIn(shownDumps);
    const std::vector<Frame> shown = steady(shownTrace, true);
    ASSERT_GT(shown.size(), 2u) << interpOutput;
    // A loaded machine shows few of the dumped frames: too few to compare are a fault only where it kept up.
    if (presented.size() < 3) {
        if (const std::string lost = notKeptUp(shown, true); !lost.empty())
            GTEST_SKIP() << presented.size() << " dumped frames shown; this machine could not keep up: " << lost;
        FAIL() << presented.size() << " dumped frames shown, where the machine kept up\n" << interpOutput;
    }

    // Each present labelled game frame k + 1 (the tape's frame) at weight w shows the picture the program
    // made for it, its dump of display copy k at w: the same thumbnail, cell for cell, as the present
    // record's fingerprint takes it. The present before it shows another moment of the quads, a change
    // of 8 or more in a channel over a tenth of the thumbnail or more, even at 60 fps.
    auto thumbOf = [](const Ppm& p) {
        tktest::Image t{16, 12, std::vector<uint32_t>(16 * 12)};
        std::vector<uint64_t> sums(16 * 12 * 3), counts(16 * 12);
        for (unsigned y = 0; y < p.h; y++)
            for (unsigned x = 0; x < p.w; x++) {
                const size_t cell = size_t(y * 12 / p.h) * 16 + x * 16 / p.w;
                for (int c = 0; c < 3; c++) sums[cell * 3 + c] += uint8_t(p.rgb[(size_t(y) * p.w + x) * 3 + c]);
                counts[cell]++;
            }
        for (size_t cell = 0; cell < counts.size(); cell++) {
            uint32_t v = 0;
            for (int c = 0; c < 3; c++) v = v << 8 | uint32_t(counts[cell] ? (sums[cell * 3 + c] + counts[cell] / 2) / counts[cell] : 0);
            t.rgb[cell] = v;
        }
        return t;
    };
    auto cellsApart = [](const tktest::Image& a, const tktest::Image& b) {
        size_t n = 0;
        for (size_t i = 0; i < a.rgb.size() && i < b.rgb.size(); i++)
            for (int shift : {0, 8, 16})
                if (std::abs(int((a.rgb[i] >> shift) & 0xFF) - int((b.rgb[i] >> shift) & 0xFF)) >= 8) {
                    n++;
                    break;
                }
        return n;
    };
    size_t labelled = 0, unlike = 0, unlabelled = 0;
    std::string unlikeShown, unlabelledShown;
    for (const auto& [frame, alphas] : presented)
        for (const auto& [present, alpha] : alphas) {
            char name[64];
            std::snprintf(name, sizeof name, "f%05u_p%06u_a%04d.ppm", frame, present, alpha);
            const Ppm dump = readPpm(shownDumps / name);
            ASSERT_EQ(dump.w, 640u) << name;
            const tktest::Image want = thumbOf(dump);
            size_t found = 0;
            for (const tktest::Present& p : interp.presents) {
                if (p.scene != "game" || p.frame != int64_t(frame) + 1 || p.blend != alpha || !p.unread.empty()) continue;
                found++;
                const size_t apart = cellsApart(p.thumb, want);
                if (apart > 2 && unlike++ < 5)
                    unlikeShown += "\n  " + p.name() + " against " + name + ": " + std::to_string(apart) + " cells";
            }
            if (found == 0 && unlabelled++ < 5) unlabelledShown += std::string("\n  ") + name;
            labelled += found;
        }
    std::printf("[test] %zu presents labelled as a dump shows, %zu of them showing another picture\n", labelled, unlike);
    EXPECT_EQ(unlike, 0u) << "presents that show another picture than their dump (of the thumbnail's 192 cells, those "
                          << "8 or more apart in a channel):" << unlikeShown;
    EXPECT_EQ(unlabelled, 0u) << "dumps of presents that no present of the record is labelled as:" << unlabelledShown;

    // Presents between two game frames in the pacing trace whose weights are judged.
    size_t weightsJudged = 0;
    // Each present's weight against its time. The pick clock is given the frame's scheduled start (its
    // opening where the swap chain paces) and shows the game moment a latency before it: from one present
    // to the next, the moment it shows (its tape plus its weight, in game frames of two retraces) moves on
    // as its time does, whatever the rate. The clock smooths the times it is given and slews the moment by
    // a twentieth of a step at most: some hundredths of a game frame. A present is judged against the
    // presents on both sides, and is off when it is off both: a weight stuck at one value, or another
    // present's, is off by up to a game frame at most presents, while a resync of the clock, or the game's
    // own time faltering on a starved machine, moves the moments on one side only. Presents at a whole
    // frame (the weight clamped), those that held the newest tape and those more than 100 ms from a
    // neighbour (where the clock resyncs) are left out.
    {
        struct Weighed {
            unsigned long long frame, tape;
            double at, alpha, moment;
            bool judged;
        };
        std::vector<Weighed> weighed;
        constexpr double kGameFrameMs = 2 * 1001.0 / 60, kNearMs = 100, kOff = 0.15;
        for (const std::vector<std::string>& w : frameLines(shownTrace)) {
            if (w[2] == "L") continue;
            const double alpha = std::stod(w[24]), at = std::stod(w[2] == "F" ? w[11] : w[8]);
            const unsigned long long tape = std::stoull(w[21]);
            weighed.push_back({std::stoull(w[1]), tape, at, alpha, double(tape) + alpha - at / kGameFrameMs,
                               w[25] == "0" && alpha > 0.001 && alpha < 0.999});
        }
        auto near = [&](size_t a, size_t b) {
            return weighed[a].judged && weighed[b].judged && weighed[b].at - weighed[a].at <= kNearMs;
        };
        size_t judged = 0, off = 0;
        std::string offShown;
        for (size_t i = 1; i + 1 < weighed.size(); i++) {
            if (!near(i - 1, i) || !near(i, i + 1)) continue;
            judged++;
            const Weighed &x = weighed[i], &before = weighed[i - 1], &after = weighed[i + 1];
            const double offBefore = x.moment - before.moment, offAfter = x.moment - after.moment;
            if (std::min(std::fabs(offBefore), std::fabs(offAfter)) <= kOff) continue;
            if (off++ < 5) {
                char text[240];
                std::snprintf(text, sizeof text,
                              "\n  display frame %llu at %.1f ms, tape %llu at weight %.3f: %+.2f game frames against "
                              "display frame %llu before it (tape %llu at %.3f), %+.2f against %llu after it (tape %llu at %.3f)",
                              x.frame, x.at, x.tape, x.alpha, offBefore, before.frame, before.tape, before.alpha, offAfter,
                              after.frame, after.tape, after.alpha);
                offShown += text;
            }
        }
        std::printf("[test] %zu of %zu presents' weights off their times by more than %.2f game frames\n", off, judged, kOff);
        weightsJudged = judged;
        EXPECT_LE(off, judged / 10) << "presents whose weight puts them off the moment their time says:" << offShown;
    }

    // Reference run n draws each frame at the weight of its n-th present. Tolerance: at most 0.1% of
    // the picture (307 pixels) more than 24 apart in a channel; a frame's motion moves thousands.
    auto differing = [](const Ppm& a, const Ppm& b) {
        size_t n = 0;
        for (size_t i = 0; i + 2 < a.rgb.size() && i + 2 < b.rgb.size(); i += 3)
            for (int c = 0; c < 3; c++)
                if (std::abs(uint8_t(a.rgb[i + c]) - uint8_t(b.rgb[i + c])) > 24) {
                    n++;
                    break;
                }
        return n;
    };
    constexpr size_t kTolerance = 307;
    // The game's own drawing shows its clear colour around its nine quads, each of its own red with
    // blue 0xA0 (green runs across a quad): a picture of one colour (a device that draws nothing,
    // the Null backend) matches another such picture trivially.
    auto showsTheGame = [](const Ppm& p) {
        std::vector<int> reds;
        for (uint32_t i = 0; i < 9; i++) reds.push_back(int((0x40200000u * (i + 1) + 0x30A0FFu) >> 24));
        auto near = [](int v, int want, int by) { return std::abs(v - want) <= by; };
        size_t clear = 0, quads = 0;
        for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
            const int r = uint8_t(p.rgb[i]), g = uint8_t(p.rgb[i + 1]), b = uint8_t(p.rgb[i + 2]);
            if (near(r, 0x20, 12) && near(g, 0x30, 12) && near(b, 0x40, 12)) clear++;
            else if (near(b, 0xA0, 24) && std::any_of(reds.begin(), reds.end(), [&](int q) { return near(r, q, 24); }))
                quads++;
        }
        const size_t n = p.rgb.size() / 3;
        return clear >= n * 3 / 10 && quads >= n / 20;
    };
    EXPECT_EQ(interpOutput.find("API: Null"), std::string::npos) << "the run drew on the Null backend";
    size_t notTheGame = 0;
    size_t compared = 0, inBetween = 0;
    fs::path originalTrace;
    for (size_t n = 0; n < kCompared; n++) {
        std::vector<float> shifts(1024, 0.0f);
        std::vector<unsigned> frames;
        for (const auto& [frame, alphas] : presented)
            if (alphas.size() > n) {
                shifts[frame % 1024] = 1.0f - static_cast<float>(std::next(alphas.begin(), long(n))->second) / 1000.0f;
                frames.push_back(frame);
            }
        if (frames.empty()) break;
        std::string drive = "floats:" + shiftAddress + ":";
        for (float v : shifts) drive += std::to_string(v) + ",";
        drive.pop_back();
        fs::path dumps, trace;
        auto hasFrames = [&](const fs::path& folder) {
            return std::all_of(frames.begin(), frames.end(), [&](unsigned frame) {
                char reference[32];
                std::snprintf(reference, sizeof reference, "f%05u.ppm", frame);
                return fs::exists(folder / reference);
            });
        };
        const std::string output =
            run("reference" + std::to_string(n), 30, drive, frames.back(), frames, n == 0, hasFrames, dumps, trace).output;
        ASSERT_FALSE(HasFailure());
        if (n == 0) originalTrace = trace;
        for (const auto& [frame, alphas] : presented) {
            if (alphas.size() <= n) continue;
            const auto& [present, alpha] = *std::next(alphas.begin(), long(n));
            char name[64], reference[32];
            std::snprintf(name, sizeof name, "f%05u_p%06u_a%04d.ppm", frame, present, alpha);
            std::snprintf(reference, sizeof reference, "f%05u.ppm", frame);
            const Ppm shownPicture = readPpm(shownDumps / name), own = readPpm(dumps / reference);
            ASSERT_EQ(shownPicture.w, 640u) << name;
            ASSERT_EQ(own.w, 640u) << reference << "\n" << output;
            if (!showsTheGame(own) && notTheGame++ == 0)
                ADD_FAILURE() << reference << " does not show the game's colours\n" << output;
            EXPECT_LE(differing(shownPicture, own), kTolerance) << name << " against the game's own drawing";
            compared++;
            if (alpha > 50 && alpha < 950) inBetween++;
        }
    }
    std::printf("[test] %zu pictures compared, %zu of them between two game frames\n", compared, inBetween);
    EXPECT_EQ(notTheGame, 0u) << "of " << compared << " reference pictures do not show the game's colours";

    const std::vector<Frame> original = steady(originalTrace, false);
    ASSERT_GT(original.size(), 2u);
    // The timer grid: each scheduled start follows the one before by the period, however late the
    // wake before it came (a schedule anchored on its wakes slips by their lateness). A start more
    // than 1.4 periods on re-anchors the grid after a stall; a changed period starts a new grid.
    size_t onGrid = 0, gridSteps = 0;
    for (size_t i = 1; i < shown.size(); i++) {
        const Frame &x = shown[i], &before = shown[i - 1];
        if (x.mode != 'G' || before.mode != 'G' || x.period != before.period) continue;
        const double step = x.sched - before.sched;
        if (step > 1.4 * x.period) continue;
        gridSteps++;
        if (std::fabs(step - x.period) <= 0.0025) onGrid++;
    }
    std::printf("[test] %zu of %zu scheduled starts on the grid (of %zu frames; the others followed a stall)\n",
                onGrid, gridSteps, shown.size());
    EXPECT_GE(onGrid, gridSteps * 95 / 100) << "scheduled starts a period after the one before";
    // The rates, and the counts a loaded machine lowers, once the machine is found to have kept up with both runs.
    const std::string shownLost = notKeptUp(shown, true), originalLost = notKeptUp(original, false);
    if (!shownLost.empty() || !originalLost.empty())
        GTEST_SKIP() << compared << " pictures matched (" << inBetween << " between two game frames), the weights of "
                     << weightsJudged << " presents judged; this machine could not keep up: " << shownLost
                     << (shownLost.empty() || originalLost.empty() ? "" : "; ") << originalLost;
    EXPECT_GE(weightsJudged, 20u) << "presents between two game frames in the pacing trace\n" << interpOutput;
    EXPECT_GE(inBetween, kInBetween) << "pictures between two game frames compared, of " << compared;

    const double shownSpan = shown.back().present - shown.front().present;
    EXPECT_GE(shownSpan, kRateWindowMs - 100);
    EXPECT_NEAR(rate(shown), 60.0, 1.2) << slurp(shownTrace).substr(0, 4000);
    EXPECT_NEAR(rate(original), 30.0, 0.6) << slurp(originalTrace).substr(0, 4000);
    // Each present is half a game frame after the one before, and at least every second one is an
    // in-between picture (the pick clock puts presents at quarter steps; a resync shows one at a
    // game frame).
    size_t halfSteps = 0, inBetweenShown = 0;
    for (size_t i = 0; i < shown.size(); i++) {
        const double a = shown[i].alpha;
        if (std::fabs(a - std::round(a)) > 0.05) inBetweenShown++;
        if (i > 0 && std::fabs((shown[i].tape + a) - (shown[i - 1].tape + shown[i - 1].alpha) - 0.5) < 0.1) halfSteps++;
    }
    EXPECT_GE(halfSteps, (shown.size() - 1) * 95 / 100) << "of " << shown.size();
    EXPECT_GE(inBetweenShown, shown.size() * 95 / 200) << "of " << shown.size();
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

// What stands in a new player's way is said in the setup window and kept in last_run.log: an
// install.ini that cannot be read, a GTKE52 disc that is not the first printing, a damaged image, a
// desktop without a file dialog; and, in a second start, a settings folder on a full disk. The
// screenshots "setup-notices" of both starts show the window as the player sees it.
TEST_F(ProgramTest, TheSetupWindowSaysWhatStandsInTheWay) {
    const fs::path otherPrinting = tmp.path() / "later printing.iso";
    fs::rename(writeDisc(TK_CLEAR_GAME_DIR), otherPrinting); // GTKE52, but not the fixture's main.dol
    const fs::path damaged = tmp.path() / "damaged.iso";
    fs::rename(writeDisc(), damaged);
    {
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0x428);
        f.write("\0\0\0\x04", 4); // the file-system table's size: 4 bytes
    }
    Launch run(tmp.path());
    fs::create_directories(run.config() / "install.ini" / "a folder where the file should be");
    std::vector<std::string> env = fixtureEnv("SetupNotices");
    env.push_back("TK_TEST_DRIVE=notices");
    run.start(TK_DRIVEN, {"--us-disc", otherPrinting.string(), "--pal-disc", damaged.string()}, env);
    ASSERT_EQ(run.wait(), 0) << run.output();
    const std::string out = run.output(), log = slurp(run.config() / "last_run.log");
    for (const std::string& said :
         {"[install] " + (run.config() / "install.ini").string() + " could not be read (Is a directory)",
          "[disc] USA slot: " + otherPrinting.string() +
              " refused: This Tamro's Korvath disc (GTKE52) is not the first printing",
          "[disc] European slot: " + damaged.string() +
              " refused: The disc image is damaged: the file-system table is too small (4 bytes)"}) {
        EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
        EXPECT_NE(log.find(said), std::string::npos) << said << " in last_run.log\n" << log;
    }
    // Without a portal or zenity the dialog fails; its text names no SDL setting.
    const size_t dialog = out.find("[test] dialog: ");
    ASSERT_NE(dialog, std::string::npos) << out;
    const std::string dialogLine = out.substr(dialog, out.find('\n', dialog) - dialog);
    if (dialogLine.find("a dialog opened") == std::string::npos) {
        const std::string failure = "The file dialog could not be opened: this desktop has no file dialog to offer "
                                    "(neither a file-chooser portal nor zenity is there). Type or paste the path of "
                                    "the disc image instead.";
        EXPECT_EQ(dialogLine, "[test] dialog: " + failure);
        // Kept for a bug report as the refused images are, naming the slot whose button failed.
        EXPECT_NE(out.find("[disc] USA slot: " + failure), std::string::npos) << out;
        EXPECT_NE(log.find("[disc] USA slot: " + failure), std::string::npos) << log;
    }
    EXPECT_EQ(out.find("Device lost"), std::string::npos) << "a normal exit loses no device\n" << out;
    EXPECT_EQ(out.find("(failed)"), std::string::npos) << out;
    EXPECT_NE(run.runState().find("the next start reads it"), std::string::npos) << run.runState();
    EXPECT_EQ(run.runState().find("docs/"), std::string::npos) << run.runState();

    // The settings folder on a full disk: named as full, not as one to make writable.
    const tktest::ProgramResult probe = tktest::runProgram({TK_FULL_DISK_RUN, tmp.path().string(), "/bin/true"});
    if (probe.exitCode == 77) {
        std::printf("[test] full disk: skipped, this system grants no user namespace: %s\n", probe.output.c_str());
        return;
    }
    tktest::TempDir home{"tk-program-full"};
    Launch full(home.path());
    fs::create_directories(full.config());
    std::vector<std::string> fullEnv = fixtureEnv("SetupNoticesFullDisk");
    fullEnv.push_back("TK_TEST_DRIVE=notices");
    full.start(TK_FULL_DISK_RUN, {full.config().string(), TK_DRIVEN}, fullEnv);
    ASSERT_EQ(full.wait(), 0) << full.output();
    EXPECT_NE(full.output().find("[data] The game's settings folder " + full.config().string() +
                                 " is on a full disk (No space left on device)"),
              std::string::npos)
        << full.output();
}

// Each start-up failure prints its message and returns its code; "Quit" ends with 0. A card folder that
// cannot be made, or a relative one, ends the start before it reads or records anything; such a cache
// folder is said and the start goes on.
TEST_F(ProgramTest, StartupExits) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        bool noHome;
        int code;
        std::string message;
        bool beforeRecord = false; // ends before this start's run state is written
    };
    const fs::path file = tmp.path() / "a file";
    tktest::writeFile(file, "in the way");
    const std::vector<Case> cases = {
        // The driver quits the setup window at once, should the start get that far.
        {"CardFolderBlocked", {}, {"TK_CARD_DIR=" + (file / "gc").string(), "TK_TEST_DRIVE=quit"}, false, 1,
         "The folder TK_CARD_DIR names for the memory cards, " + (file / "gc").string() +
             ", cannot be made (a file is in the way), so the game could not keep its saves there.",
         true},
        {"CacheFolderBlocked", {}, {"TK_CACHE_DIR=" + (file / "tk").string(), "TK_TEST_DRIVE=quit"}, false, 0,
         "The folder TK_CACHE_DIR names for the game's caches, " + (file / "tk").string() +
             ", cannot be made (a file is in the way), so the game runs without its pipeline and shader caches"},
        // As a desktop file starts the game, the value quoted: a folder would be made below any folder.
        {"CardFolderRelative", {}, {"TK_CARD_DIR=~/saves", "TK_TEST_DRIVE=quit"}, false, 1,
         "The folder TK_CARD_DIR names for the memory cards, ~/saves, cannot be used (TK_CARD_DIR must name an "
         "absolute folder, one that starts with /; a ~ is not read as the home folder there), so the game could not "
         "keep its saves there.",
         true},
        {"CacheFolderRelative", {}, {"TK_CACHE_DIR=caches", "TK_TEST_DRIVE=quit"}, false, 0,
         "The folder TK_CACHE_DIR names for the game's caches, caches, cannot be used (TK_CACHE_DIR must name an "
         "absolute folder, one that starts with /), so the game keeps its pipeline and shader caches in the usual "
         "folder "},
        {"DiscMissing", {"--disc", "/nonexistent/game.iso"}, {}, false, 1,
         "Could not open the disc image /nonexistent/game.iso given with --disc: "},
        {"NoDisplay", {}, {"DISPLAY=", "WAYLAND_DISPLAY="}, false, 1, "No display is available for the game's window ("},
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
        } else if (c.beforeRecord) {
            EXPECT_FALSE(fs::exists(run.config() / "last_run_state.ini"));
        } else if (!c.noHome) {
            // A refused start is no crash and no failed start: the next start asks nothing.
            EXPECT_NE(run.runState().find("state=exited"), std::string::npos) << run.runState();
            EXPECT_EQ(run.output().find("=== crash:"), std::string::npos) << run.output();
        }
        if (std::string(c.name) == "Quit") EXPECT_FALSE(fs::exists(run.config() / "install.ini"));
    }
}

// What a start with sudo left to another account beside the saves (~/.cache with the cache folder and its
// journal, imgui.ini in the player's data folder, beside 30,000 screenshots of the player's) is said at the
// next start in a box, with the one short command that gives back the game's folders that hold it and where
// that command can be copied from; once it has run, the start after says nothing and has its crash journal.
// Here root plays the player, without its right to write into other accounts' folders, and nobody is the
// account the files were left to (TK_NO_OVERRIDE_RUN).
TEST_F(ProgramTest, WhatAStartWithSudoLeftIsSaidInABoxWithTheOneCommandThatGivesItBack) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make files of another account for the program to meet";
    tktest::TempDir home{"tk-program-sudo"};
    ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
    Launch run(home.path());
    const fs::path dotCache = home.path() / ".cache";
    const fs::path cache = dotCache / "Tamro's Korvath Recompiled";
    const fs::path places = run.data() / "imgui.ini";
    fs::create_directories(cache);
    fs::create_directories(run.data() / "screenshots");
    tktest::writeFile(cache / "pipeline_cache.journal", std::string(4096, '\0'));
    tktest::writeFile(places, "[Window][Debug##Default]\nPos=60,60\n");
    for (const fs::path& p : {dotCache, cache, cache / "pipeline_cache.journal", places})
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    // More screenshots than the look's bound: the look goes into none of them.
    for (int i = 0; i < 30000; ++i) {
        const int fd = open((run.data() / "screenshots" / ("shot-" + std::to_string(i) + ".png")).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
    }
    const auto start = [&](Launch& launch) {
        launch.start(TK_NO_OVERRIDE_RUN, {TK_DRIVEN},
                     {std::string("TK_TEST_GAME_DIR=") + TK_GAME_DIR, "TK_TEST_SHOTS=" + shotsDir("SudoLeftovers"),
                      "TK_BOX_ANSWER_MS=0", "TK_TEST_DRIVE=quit"});
        EXPECT_EQ(launch.wait(300), 0) << launch.output();
        return launch.output();
    };
    const std::string out = start(run);
    const std::string said =
        "The folder " + dotCache.string() + " and the game's files in " + run.data().string() +
        " belong to the account nobody, not to you (root), so the game cannot keep its window places, pipeline and "
        "shader caches (it runs without them and may stutter while it makes them) or crash journal (crash recovery is "
        "off) there. Give them back to yourself by running this in a terminal, and start the game again:";
    const std::string command = "sudo chown -R root: \"" + run.data().string() + "\" " + dotCache.string();
    EXPECT_NE(out.find("[box] shown, to be answered in 0 ms: " + said + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(said + "\n\n" + command + "\n\nThe same command is in " +
                       (run.config() / "last_run.log").string() + ", to be copied from there.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(tktest::readFile(run.config() / "last_run.log").find("\n" + command + "\n"), std::string::npos);

    // The command as the program gave it, run as sudo would.
    const size_t at = out.find("\nsudo ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string given = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    const tktest::ProgramResult ran = tktest::runProgram({"/bin/sh", "-c", given.substr(5)});
    EXPECT_EQ(ran.exitCode, 0) << ran.output;
    Launch next(home.path());
    const std::string after = start(next);
    EXPECT_EQ(after.find("[box] shown"), std::string::npos) << after;
    EXPECT_EQ(after.find("crash recovery disabled"), std::string::npos) << after;
}

// A --disc path that is a named pipe, a socket or a device is refused by what it is, as fast as a
// missing path: a pipe nothing writes to must not hold the start for good.
TEST_F(ProgramTest, ADiscPathThatIsNoFileIsRefusedWithoutWaiting) {
    const auto refuse = [&](const std::string& path, std::chrono::milliseconds limit, double& seconds) {
        tktest::TempDir home{"tk-program-home"};
        Launch run(home.path());
        const auto start = std::chrono::steady_clock::now();
        run.start(TK_PROGRAM, {"--disc", path}, {"TK_BACKGROUND=1"});
        const int code = run.waitFor(limit);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(code, 1) << (code == -2 ? "still waiting, killed" : "") << "\n" << run.output();
        return run.output();
    };
    // The same start with a missing path: how long a refusal takes on this machine at the moment.
    double missing = 0;
    refuse((tmp.path() / "missing.iso").string(), std::chrono::seconds(120), missing);
    const auto limit = std::chrono::milliseconds(1000 + long(2000 * missing));
    for (const tktest::SpecialFile& f : tktest::makeSpecialFiles(tmp.path())) {
        SCOPED_TRACE(f.path);
        double seconds = 0;
        const std::string out = refuse(f.path, limit, seconds);
        std::printf("[test] %s refused in %.2f s (a missing path: %.2f s)\n", f.kind.c_str(), seconds, missing);
        EXPECT_NE(out.find("Could not open the disc image " + f.path + " given with --disc: Could not read the disc "
                           "image: " + f.path + " is " + f.kind + ", not a disc image file"),
                  std::string::npos)
            << out;
    }
}

// The process whose parent is `pid`, or `pid` itself.
bool isOrChildOf(long candidate, pid_t pid) {
    if (candidate == pid) return true;
    std::ifstream stat("/proc/" + std::to_string(candidate) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return parent == pid;
}

// A window's title as UTF-8 (_NET_WM_NAME), which the system's box sets in place of a Latin-1 name.
std::string utf8Title(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data && format == 8)
        title.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return title;
}

// Finds a window of this title made by the process or by a child of it (the system's box runs in one;
// it names no process).
Window findWindowOf(Display* d, Window w, const char* title, pid_t pid) {
    return findWindowWhere(d, w, [&](Window c) {
        if (utf8Title(d, c) != title) return false;
        const long owner = windowPid(d, c);
        return owner < 0 || isOrChildOf(owner, pid);
    });
}

// A refused --disc path deep enough to make one line of its message several screens wide: the box the
// player gets fits the screen (its text broken into lines), and closing it ends the start.
TEST_F(ProgramTest, ARefusedDiscBoxFitsTheScreen) {
    std::string deep = "/nonexistent";
    for (int i = 0; i < 12; ++i) deep += "/a folder of my games number " + std::to_string(i);
    deep += "/Tamro's Korvath.iso";
    XSetErrorHandler(ignoreXError);
    Display* d = openDisplay();
    ASSERT_NE(d, nullptr);
    const int screenWidth = DisplayWidth(d, DefaultScreen(d));
    Launch run(tmp.path());
    run.start(TK_PROGRAM, {"--disc", deep}, {});
    // The box runs in a child process, which a kill of the program would leave on the screen: once it is
    // up, the program's children are held by descriptors (no other process can take their numbers).
    struct BoxReaper {
        std::vector<int> pidfds;
        void holdChildrenOf(pid_t program) {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos || std::stol(name) == program ||
                    !isOrChildOf(std::stol(name), program))
                    continue;
                const int fd = int(syscall(SYS_pidfd_open, pid_t(std::stol(name)), 0));
                if (fd >= 0) pidfds.push_back(fd);
            }
        }
        ~BoxReaper() {
            for (int fd : pidfds) {
                syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                close(fd);
            }
        }
    } reaper;
    Window box = 0;
    const bool found = eventually([&] { return (box = findWindowOf(d, DefaultRootWindow(d), "Tamro's Korvath Recompiled", run.pid())) != 0; }, 60);
    reaper.holdChildrenOf(run.pid());
    ASSERT_TRUE(found) << run.output();
    XWindowAttributes attrs{};
    // The box sizes itself once mapped.
    EXPECT_TRUE(eventually([&] { return XGetWindowAttributes(d, box, &attrs) && attrs.map_state == IsViewable; }, 30));
    const tktest::Image img = tktest::screenshotX11(box);
    const fs::path png = fs::path(shotsDir("RefusedDiscBox")) / "box.png";
    tktest::writePng(img, png);
    std::printf("[test] the box is %d x %d on a screen %d wide, see %s\n", attrs.width, attrs.height, screenWidth,
                png.c_str());
    EXPECT_GT(attrs.width, 0);
    EXPECT_LE(attrs.width, screenWidth) << "the box is wider than the screen";
    EXPECT_GT(attrs.height, 100) << "the text takes several lines";
    closeWindow(d, box);
    XCloseDisplay(d);
    EXPECT_EQ(run.wait(60), 1) << run.output();
    EXPECT_NE(run.output().find("Could not open the disc image " + deep + " given with --disc: "), std::string::npos)
        << run.output();
}

// The three kinds of message box a player can meet, shown (TK_BOX_ANSWER_MS: through the program's
// own wait, nothing drawn) in fresh homes: a --disc path that does not open, the recovery question
// after a crash, and a fatal error of the graphics layer on the main thread.
struct BoxCase {
    const char* name;
    std::vector<std::string> args;
    std::string drive;         // TK_TEST_DRIVE, or empty
    bool afterCrash;           // the last run's record says it crashed
    int answeredCode;          // the exit code once the box is answered
    std::string answeredState; // last_run_state.ini's state line then
    std::string killedState;   // that line after a kill during the box
    std::string nextStart;     // what the start after that kill says of it; empty: nothing
};

const std::vector<BoxCase>& boxCases() {
    static const std::vector<BoxCase> cases = {
        {"StartupBox", {"--disc", "/nonexistent/game.iso"}, "", false, 1, "state=exited", "state=exited", ""},
        {"RecoveryBox", {}, "quit", true, 0, "state=exited", "state=starting",
         "ended during start-up in startup; failed starts in a row 1, crashes in a row 0"},
        {"FatalBox", {}, "fatal-on-main", false, 3, "state=crashed", "state=crashed",
         "ended with a crash in startup: test fatal error from the driver; failed starts in a row 1, crashes in a row 1"},
    };
    return cases;
}

class MessageBoxTest : public ProgramTest {
protected:
    // Starts the case's program in its own home, its box answered after `answerMs`.
    void start(const BoxCase& c, Launch& run, long answerMs) {
        if (c.afterCrash) {
            fs::create_directories(run.config());
            tktest::writeFile(run.config() / "last_run_state.ini",
                              "state=crashed\nphase=play\nreason=an earlier crash\nversion=0.0.0\n"
                              "failed_starts=0\ncrashes_in_row=0\n");
        }
        std::vector<std::string> env = {std::string("TK_TEST_GAME_DIR=") + TK_GAME_DIR, "TK_TEST_SHOTS=" + shotsDir(c.name),
                                        "TK_BOX_ANSWER_MS=" + std::to_string(answerMs)};
        if (!c.drive.empty()) env.push_back("TK_TEST_DRIVE=" + c.drive);
        run.start(TK_DRIVEN, c.args, env);
    }
};

// A box stays up longer than the hang watchdog's 15 s without a stall reported, however long the
// player reads it (a slow start before it may be said to have ended then); once answered the start goes
// on (or ends) as the box said.
TEST_F(MessageBoxTest, ABoxTheMainThreadWaitsOnIsNoHang) {
    constexpr long kAnswerMs = 18000;
    std::vector<std::unique_ptr<tktest::TempDir>> homes;
    std::vector<std::unique_ptr<Launch>> runs;
    for (const BoxCase& c : boxCases()) {
        homes.push_back(std::make_unique<tktest::TempDir>("tk-program-box"));
        runs.push_back(std::make_unique<Launch>(homes.back()->path()));
        start(c, *runs.back(), kAnswerMs);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const BoxCase& c = boxCases()[i];
        Launch& run = *runs[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run.wait(300), c.answeredCode) << run.output();
        const std::string out = run.output();
        const size_t shown = out.find("[box] shown, to be answered in 18000 ms: ");
        const size_t answered = out.find("[box] answered after ", shown);
        ASSERT_NE(shown, std::string::npos) << out;
        ASSERT_NE(answered, std::string::npos) << out;
        EXPECT_EQ(tktest::stallReported(out, shown, answered), "") << out;
        EXPECT_NE(run.runState().find(c.answeredState), std::string::npos) << run.runState();
        if (c.afterCrash) EXPECT_NE(out.find("[recovery] starting normally"), std::string::npos) << out;
    }
}

// Ending the program while its box is up leaves the record the box's own outcome would have: a
// refused --disc is no failed start, a fatal error stays a crash with its reason, and an unanswered
// recovery question is a start that did not finish.
TEST_F(MessageBoxTest, AKillDuringABoxLeavesTheRunStateItsOutcomeGives) {
    std::vector<std::unique_ptr<tktest::TempDir>> homes;
    std::vector<std::unique_ptr<Launch>> runs;
    for (const BoxCase& c : boxCases()) {
        homes.push_back(std::make_unique<tktest::TempDir>("tk-program-box"));
        runs.push_back(std::make_unique<Launch>(homes.back()->path()));
        start(c, *runs.back(), 600000);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const BoxCase& c = boxCases()[i];
        Launch& run = *runs[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(eventually([&] { return run.output().find("[box] shown") != std::string::npos; }, 180)) << run.output();
        run.killNow();
        EXPECT_NE(run.runState().find(c.killedState), std::string::npos) << run.runState();
        // The next start, refused at once, says how it reads the killed one.
        Launch next(homes[i]->path());
        next.start(TK_PROGRAM, {"--disc", "/nonexistent/game.iso"}, {"TK_BACKGROUND=1"});
        EXPECT_EQ(next.wait(120), 1) << next.output();
        const std::string out = next.output();
        if (c.nextStart.empty())
            EXPECT_EQ(out.find("[recovery]"), std::string::npos) << out;
        else
            EXPECT_NE(out.find(c.nextStart), std::string::npos) << out;
    }
}

// The X display the test looks at windows on; null without one.
struct XConnection {
    Display* d = openDisplay();
    XConnection() { XSetErrorHandler(ignoreXError); }
    ~XConnection() {
        if (d) XCloseDisplay(d);
    }
};

// Ends a run while its fatal error's box is up: by closing its game window, or by SIGTERM.
void endDuringBox(Display* d, const Launch& run, bool closeTheWindow) {
    if (!closeTheWindow) {
        kill(run.pid(), SIGTERM);
        return;
    }
    const Window w = findWindow(d, DefaultRootWindow(d), "Tamro's Korvath Recompiled", run.pid());
    ASSERT_NE(w, 0u) << run.output();
    closeWindow(d, w);
}

// A fatal error raised on a thread other than the main one records the crash before its box; the main
// thread runs on, and whatever ends the run while the box is up (SIGTERM, the game window closed in the
// setup window or in the game) keeps it a crash: exit code 3, and the next start offers recovery.
TEST_F(MessageBoxTest, ARunEndedDuringItsFatalErrorBoxStaysACrash) {
    struct Case {
        const char* name;
        bool inGame; // the game installed and running, else the setup window of a fresh start
        bool closeWindow; // else SIGTERM
    };
    const Case cases[] = {{"SIGTERM in the setup window", false, false},
                          {"the setup window closed", false, true},
                          {"the game window closed", true, true}};
    XConnection x;
    ASSERT_NE(x.d, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tktest::TempDir home{"tk-program-fatal"};
        if (c.inGame) {
            installClearGame("FatalInGame", home.path());
            ASSERT_FALSE(HasFailure());
        }
        Launch run(home.path());
        run.start(TK_DRIVEN, {},
                  {std::string("TK_TEST_GAME_DIR=") + TK_CLEAR_GAME_DIR,
                   std::string("TK_TEST_DRIVE=") + (c.inGame ? "fatal-in-game" : "fatal"), "TK_BOX_ANSWER_MS=600000"});
        ASSERT_TRUE(eventually([&] { return run.output().find("[box] shown") != std::string::npos; }, 180)) << run.output();
        if (c.inGame) EXPECT_NE(run.output().find("game: first frame done"), std::string::npos) << run.output();
        EXPECT_NE(run.runState().find("state=crashed"), std::string::npos) << run.runState();
        ASSERT_NO_FATAL_FAILURE(endDuringBox(x.d, run, c.closeWindow));
        EXPECT_EQ(run.wait(60), 3) << run.output();
        const std::string state = run.runState();
        EXPECT_NE(state.find("state=crashed\n"), std::string::npos) << state;
        EXPECT_NE(state.find("reason=test fatal error from the driver\n"), std::string::npos) << state;

        // The player starts again: the recovery box appears, with the error.
        Launch next(home.path());
        next.start(TK_PROGRAM, {"--disc", "/nonexistent/game.iso"}, {"TK_BOX_ANSWER_MS=0"});
        EXPECT_EQ(next.wait(120), 1) << next.output();
        const std::string out = next.output();
        EXPECT_NE(out.find("[box] shown, to be answered in 0 ms: The last start of Tamro's Korvath Recompiled "
                           "stopped with an error:\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(") ended with a crash in startup: test fatal error from the driver; "), std::string::npos) << out;
    }
}

// The pipeline cache's reading of the previous run, from a start's output: "crash" (with a crash
// report), "no report" (closed or killed) or "clean".
std::string journalReading(const std::string& out) {
    if (out.find("] The previous run crashed") != std::string::npos) return "crash";
    if (out.find(" without a crash report (closed or killed)") != std::string::npos) return "no report";
    return "clean";
}

// A fatal error while the F1 menu holds a change not yet saved: the change is the player's, not the
// crashed game's, so whatever ends the run during the error's box (SIGTERM, the window closed) or after
// it (the player's button, then the abort) keeps it in settings.ini. The pipeline cache's journal has
// the crash too, also of the runs whose box was never answered, where no abort could record it.
TEST_F(MessageBoxTest, AChangeInTheOpenMenuOutlivesAFatalError) {
    installClearGame("FatalInMenu");
    ASSERT_FALSE(HasFailure());
    XConnection x;
    ASSERT_NE(x.d, nullptr);
    const fs::path ini = Launch(tmp.path()).config() / "settings.ini";
    enum class End { Sigterm, CloseWindow, Answer };
    struct Case {
        const char* name;
        bool showFps; // what the menu sets "Show FPS" to
        End end;
    };
    const Case cases[] = {{"SIGTERM", true, End::Sigterm},
                          {"the window closed", false, End::CloseWindow},
                          {"the box answered", true, End::Answer}};
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string set = std::string("show_fps=") + (c.showFps ? "true" : "false");
        if (fs::exists(ini)) EXPECT_EQ(slurp(ini).find(set), std::string::npos) << slurp(ini);
        Launch run(tmp.path());
        run.start(TK_DRIVEN, {},
                  {std::string("TK_TEST_GAME_DIR=") + TK_CLEAR_GAME_DIR,
                   std::string("TK_TEST_DRIVE=fatal-in-menu:") + (c.showFps ? "1" : "0"),
                   "TK_MENU_CLICK=5:open=Enhancements/General;5:Show FPS",
                   std::string("TK_BOX_ANSWER_MS=") + (c.end == End::Answer ? "3000" : "600000"), "TK_RECOVERY=0",
                   "TK_ALLOW_CPU_GPU=1"});
        ASSERT_TRUE(eventually([&] { return run.output().find("[box] shown") != std::string::npos; }, 180)) << run.output();
        // Still only in the open menu: nothing has saved it yet.
        if (fs::exists(ini)) EXPECT_EQ(slurp(ini).find(set), std::string::npos) << slurp(ini);
        // End::Answer: the player's button, and the program aborts on its own.
        if (c.end != End::Answer) ASSERT_NO_FATAL_FAILURE(endDuringBox(x.d, run, c.end == End::CloseWindow));
        EXPECT_EQ(run.wait(60), 3) << run.output();
        EXPECT_NE(run.runState().find("state=crashed\n"), std::string::npos) << run.runState();
        EXPECT_NE(slurp(ini).find(set + "\n"), std::string::npos) << slurp(ini) << "\n" << run.output();
        // The pipeline cache's reading of the run before (the install's clean end, then this loop's SIGTERM).
        if (!first) EXPECT_EQ(journalReading(run.output()), "crash") << run.output();
        first = false;
    }
}

// Whether the process ignores the signal (SigIgn of /proc/PID/status: bit n - 1 for signal n).
bool ignoresSignal(pid_t pid, int sig) {
    std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// Closing the terminal the program was started from (SIGHUP) ends a run as SIGTERM does: the open menu's
// change not yet saved is kept, and the run is a clean exit, not a failed start. The test itself ignores
// hang-ups meanwhile, as a suite started under nohup does: the program it starts does not.
TEST_F(ProgramTest, AHangUpEndsTheRunAsSigtermDoes) {
    struct IgnoredHangUp {
        struct sigaction saved{};
        IgnoredHangUp() {
            struct sigaction ignore{};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGHUP, &ignore, &saved);
        }
        ~IgnoredHangUp() { sigaction(SIGHUP, &saved, nullptr); }
    } ignoredHangUp;
    installClearGame("HangUp");
    ASSERT_FALSE(HasFailure());
    const fs::path ini = Launch(tmp.path()).config() / "settings.ini";
    struct Case {
        const char* name;
        int signal;
        bool showFps; // what the menu sets "Show FPS" to
    };
    const Case cases[] = {{"SIGTERM", SIGTERM, true}, {"SIGHUP", SIGHUP, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string set = std::string("show_fps=") + (c.showFps ? "true" : "false");
        Launch run(tmp.path());
        run.start(TK_DRIVEN, {},
                  {std::string("TK_TEST_GAME_DIR=") + TK_CLEAR_GAME_DIR, "TK_BACKGROUND=1",
                   std::string("TK_TEST_DRIVE=menu-changed:") + (c.showFps ? "1" : "0"),
                   "TK_MENU_CLICK=5:open=Enhancements/General;5:Show FPS"});
        ASSERT_TRUE(driverSays(run, "[test] the open menu holds a change", 180)) << run.output();
        if (fs::exists(ini)) EXPECT_EQ(slurp(ini).find(set), std::string::npos) << slurp(ini);
        // Told at once, not by a run that never ends: a program started with the signal ignored keeps it so.
        ASSERT_FALSE(ignoresSignal(run.pid(), c.signal)) << slurp("/proc/" + std::to_string(run.pid()) + "/status");
        kill(run.pid(), c.signal);
        EXPECT_EQ(run.wait(60), 0) << run.output();
        EXPECT_NE(run.runState().find("state=exited\n"), std::string::npos) << run.runState();
        EXPECT_NE(slurp(ini).find(set + "\n"), std::string::npos) << slurp(ini) << "\n" << run.output();
    }
}

// A reader of the program's output that goes away (`| head -n 1`, a pager that was quit) ends nothing: the
// run goes on with every line in last_run.log, which says once that nothing more goes into the closed pipe
// (standard output and error are the null device from then on), and closing the window keeps the open
// menu's change as an unpiped run does.
TEST_F(ProgramTest, AReaderOfTheOutputThatGoesAwayEndsNothing) {
    installClearGame("ClosedPipe");
    ASSERT_FALSE(HasFailure());
    XConnection x;
    ASSERT_NE(x.d, nullptr);
    const fs::path ini = Launch(tmp.path()).config() / "settings.ini";
    const fs::path log = Launch(tmp.path()).config() / "last_run.log";
    const std::string set = "show_fps=true";
    if (fs::exists(ini)) ASSERT_EQ(slurp(ini).find(set), std::string::npos) << slurp(ini);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    struct stat piped;
    ASSERT_EQ(fstat(pipeFds[0], &piped), 0);
    const std::string pipeLink = "pipe:[" + std::to_string(piped.st_ino) + "]";
    Launch run(tmp.path());
    run.start(TK_DRIVEN, {},
              {std::string("TK_TEST_GAME_DIR=") + TK_CLEAR_GAME_DIR, "TK_BACKGROUND=1", "TK_TEST_DRIVE=menu-changed:1",
               "TK_MENU_CLICK=5:open=Enhancements/General;5:Show FPS"},
              pipeFds[1]);
    close(pipeFds[1]);
    // The reader takes the banner's line and goes.
    std::string read;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (read.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;
        read.append(buf, size_t(n));
    }
    close(pipeFds[0]);
    ASSERT_NE(read.find("Tamro's Korvath Recompiled "), std::string::npos) << read;

    // Everything after the banner went into the closed pipe: the menu's clicks, the driver's lines.
    const auto logHas = [&](const char* text) { return slurp(log).find(text) != std::string::npos; };
    ASSERT_TRUE(eventually([&] { return logHas("[test] the open menu holds a change") || !run.running(); }, 180))
        << slurp(log);
    ASSERT_TRUE(run.running()) << "exit " << run.wait(0) << "\n" << slurp(log);
    const std::string note = "[log] the reader of standard output and error went away (a closed pipe): nothing more "
                             "is written there; this log goes on\n";
    const std::string before = slurp(log);
    const size_t said = before.find(note);
    EXPECT_NE(said, std::string::npos) << before;
    if (said != std::string::npos) EXPECT_EQ(before.find(note, said + 1), std::string::npos) << before;
    // No descriptor of the program leads to the closed pipe: the streams' own (kept above 2 while what
    // libraries print there is captured, else 1 and 2) are the null device.
    std::error_code ec;
    bool nullDevice = false;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(run.pid()) + "/fd", ec)) {
        std::error_code linkEc;
        const fs::path link = fs::read_symlink(fd.path(), linkEc);
        EXPECT_NE(link, fs::path(pipeLink)) << fd.path() << " still leads to the closed pipe";
        nullDevice = nullDevice || link == fs::path("/dev/null");
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(nullDevice) << "no descriptor of the program is the null device";
    if (fs::exists(ini)) EXPECT_EQ(slurp(ini).find(set), std::string::npos) << slurp(ini);

    const Window w = findWindow(x.d, DefaultRootWindow(x.d), "Tamro's Korvath Recompiled", run.pid());
    ASSERT_NE(w, 0u) << slurp(log);
    closeRun(run, x.d, w);
    EXPECT_EQ(run.wait(60), 0) << slurp(log);
    EXPECT_NE(run.runState().find("state=exited\n"), std::string::npos) << run.runState();
    EXPECT_NE(slurp(ini).find(set + "\n"), std::string::npos) << slurp(ini) << "\n" << slurp(log);
    const std::string after = slurp(log);
    EXPECT_GT(after.size(), before.size()) << "the end's lines are in the log too\n" << after;
    EXPECT_EQ(after.find(note, said + 1), std::string::npos) << after;
}

// The threads of a process, other than the streams' writer, that are in a write to the pipe its output goes
// to now ("TID NAME" each), through whichever descriptor (standard output and error, or the copies the program
// keeps of them), or why its threads cannot be looked at.
struct StreamWaiters {
    std::string held;
    std::string unreadable;
};

StreamWaiters threadsInAStreamWrite(pid_t pid, const std::string& pipeLink) {
    StreamWaiters out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        // "NUMBER ARG1 ..." for a thread in a system call, "running" or "-1 ..." else; nothing when the
        // account may not look (or the thread has just ended).
        std::istringstream in(slurp(task.path() / "syscall"));
        std::string first, fd;
        if (!(in >> first)) {
            if (fs::exists(task.path())) out.unreadable = (task.path() / "syscall").string() + " cannot be read";
            continue;
        }
        if (first == "running") continue;
        const long number = std::strtol(first.c_str(), nullptr, 10);
        in >> fd;
        if (number != SYS_write && number != SYS_writev) continue;
        std::error_code linkEc;
        const fs::path target = fs::read_symlink(
            "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(std::strtol(fd.c_str(), nullptr, 16)), linkEc);
        if (target != fs::path(pipeLink)) continue;
        std::string name = slurp(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        if (name != "stream writer") out.held += task.path().filename().string() + " " + name + "; ";
    }
    return out;
}

// A thread seen in a stream write twice in a row, 50 ms apart, is held there (a write into the full pipe).
class StreamWatch {
public:
    StreamWatch(pid_t pid, std::string pipeLink) : pid_(pid), pipeLink_(std::move(pipeLink)) {}
    // False once a thread was held; each call is one look.
    bool look() {
        StreamWaiters now = threadsInAStreamWrite(pid_, pipeLink_);
        if (!now.unreadable.empty()) unreadable_ = now.unreadable;
        if (!now.held.empty() && now.held == last_) held_ = now.held;
        last_ = now.held;
        return held_.empty();
    }
    const std::string& held() const { return held_; }
    const std::string& unreadable() const { return unreadable_; }

private:
    pid_t pid_;
    std::string pipeLink_;
    std::string last_, held_, unreadable_;
};

// A pipe of one page whose room the test takes first and that it never reads: the program's output.
struct FullPipe {
    int fds[2] = {-1, -1};
    std::string filler;
    FullPipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const int size = fcntl(fds[1], F_SETPIPE_SZ, 4096);
        filler = std::string(size_t(size > 0 ? size : fcntl(fds[1], F_GETPIPE_SZ)) - 1, 'f') + '\n';
        if (write(fds[1], filler.data(), filler.size()) != ssize_t(filler.size())) filler.clear();
    }
    ~FullPipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // What /proc/PID/fd shows for a descriptor of it ("pipe:[INODE]").
    std::string link() const {
        struct stat st;
        return fstat(fds[0], &st) == 0 ? "pipe:[" + std::to_string(st.st_ino) + "]" : "";
    }
    // What is in the pipe now.
    std::string contents() {
        std::string out;
        char buf[8192];
        for (pollfd p{fds[0], POLLIN, 0}; poll(&p, 1, 0) == 1;) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
};

// The number in the run log's count of lines its output did not show at the end of the run; -1 when it is
// not there once.
long long linesNotShown(const std::string& log) {
    const std::regex count("\\[log\\] the run ends with ([0-9]+) lines? not shown on standard output and error "
                           "\\(it took none in the end's 1 s wait\\)");
    long long n = -1;
    int seen = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), count), end; it != end; ++it, ++seen) n = std::stoll((*it)[1]);
    return seen == 1 ? n : -1;
}

// An output that takes nothing (Ctrl+S in the terminal, a pager left unscrolled; here a full pipe never
// read) holds no thread of the game or the setup window, whether the program logs its lines or a library
// prints on standard error itself: no thread but the streams' writer waits in a write to it, the presents go
// on, the window's close ends the run as usual (the open menu's change kept), and last_run.log has every
// line and the count of lines not shown.
TEST_F(ProgramTest, AnOutputNobodyReadsHoldsNoThreadOfTheGame) {
    XConnection x;
    ASSERT_NE(x.d, nullptr);
    struct Case {
        const char* name;
        const char* folder; // the home in the test's folder, the game installed there; null: a fresh home's setup window
        const char* drive;  // the scenario that logs or prints the lines
        const char* line;   // each of those lines in last_run.log, before its number
    };
    const Case cases[] = {
        {"the game's log lines", "game", "held-output:1", "[test] line "},
        {"a library's text on the game's main thread", "library", "library-output:1", "[stdout/stderr] [library] line "},
        {"the setup window", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool game = c.folder != nullptr;
        const fs::path home = game ? tmp.path() / c.folder : tmp.path() / "fresh";
        fs::create_directories(home);
        if (game) installClearGame("HeldOutput", home);
        ASSERT_FALSE(HasFailure());
        const fs::path ini = Launch(home).config() / "settings.ini";
        const fs::path log = Launch(home).config() / "last_run.log";
        const std::string set = "show_fps=true";
        if (fs::exists(ini)) ASSERT_EQ(slurp(ini).find(set), std::string::npos) << slurp(ini);
        FullPipe pipe;
        ASSERT_FALSE(pipe.filler.empty());
        Launch run(home);
        std::vector<std::string> env = {"TK_BACKGROUND=1"};
        if (game) {
            env.push_back(std::string("TK_TEST_GAME_DIR=") + TK_CLEAR_GAME_DIR);
            env.push_back(std::string("TK_TEST_DRIVE=") + c.drive);
            env.push_back("TK_MENU_CLICK=5:open=Enhancements/General;5:Show FPS");
        }
        run.start(TK_DRIVEN, {}, env, pipe.fds[1]);
        close(pipe.fds[1]);
        pipe.fds[1] = -1;

        // What the test waits for, looking at the program's threads meanwhile: a held thread ends the wait.
        StreamWatch watch(run.pid(), pipe.link());
        const auto logHas = [&](const char* text) { return slurp(log).find(text) != std::string::npos; };
        Window w = 0;
        const auto ready = [&] {
            if (game) return logHas("[test] the open menu holds a change");
            return (w = findWindow(x.d, DefaultRootWindow(x.d), "Tamro's Korvath Recompiled", run.pid())) != 0 &&
                   run.record().presents().size() >= 5;
        };
        eventually([&] { return !watch.look() || !run.running() || ready(); }, 240);
        ASSERT_TRUE(watch.held().empty()) << "held in a write to the full pipe: " << watch.held() << "\n" << slurp(log);
        if (!watch.unreadable().empty())
            std::printf("[test] skipped: whether a thread waits on the pipe (%s)\n", watch.unreadable().c_str());
        ASSERT_TRUE(run.running()) << "exit " << run.wait(0) << "\n" << slurp(log);
        ASSERT_TRUE(ready()) << slurp(log);

        // The presents go on, the threads still free.
        const size_t before = run.record().presents().size();
        ASSERT_TRUE(eventually([&] { return !watch.look() || run.record().presents().size() >= before + 30; }, 120))
            << slurp(log);
        ASSERT_TRUE(watch.held().empty()) << "held in a write to the full pipe: " << watch.held() << "\n" << slurp(log);

        if (!w) w = findWindow(x.d, DefaultRootWindow(x.d), "Tamro's Korvath Recompiled", run.pid());
        ASSERT_NE(w, 0u) << slurp(log);
        closeRun(run, x.d, w);
        EXPECT_EQ(run.wait(60), 0) << slurp(log);
        EXPECT_NE(run.runState().find("state=exited\n"), std::string::npos) << run.runState();
        const std::string text = slurp(log);
        // Nothing of the program's reached the full pipe, not even part of a line.
        EXPECT_EQ(pipe.contents(), pipe.filler);
        const long long notShown = linesNotShown(text);
        EXPECT_GE(notShown, 1) << text;
        if (!game) {
            EXPECT_NE(text.find("[ui] menu size"), std::string::npos) << text;
            continue;
        }
        EXPECT_NE(slurp(ini).find(set + "\n"), std::string::npos) << slurp(ini) << "\n" << text;
        // Every line, in order; all of them, and the lines around, were not shown.
        size_t at = 0;
        int inOrder = 0;
        for (; inOrder < 6000; ++inOrder) {
            at = text.find("\n" + std::string(c.line) + std::to_string(inOrder) + "\n", at);
            if (at == std::string::npos) break;
        }
        EXPECT_EQ(inOrder, 6000) << text;
        std::istringstream lines(text);
        long long logged = 0;
        for (std::string l; std::getline(lines, l);) ++logged;
        EXPECT_GE(notShown, 6000 + 2) << text;
        EXPECT_LE(notShown, logged + 10) << text;
    }
}

// Three start-up crashes in a row reset the pipeline caches, also when each was a fatal error whose
// run was ended during its box, by SIGTERM or by closing the window: each start counts the one before.
// The boxes are never answered, so no abort could record a crash that the error did not.
TEST_F(MessageBoxTest, FatalErrorsEndedDuringTheirBoxCountAsStartupCrashes) {
    XConnection x;
    ASSERT_NE(x.d, nullptr);
    const std::vector<std::string> env = {std::string("TK_TEST_GAME_DIR=") + TK_GAME_DIR, "TK_BOX_ANSWER_MS=600000",
                                          "TK_RECOVERY=0", "TK_ALLOW_CPU_GPU=1"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("fatal run " + std::to_string(i + 1));
        Launch run(tmp.path());
        std::vector<std::string> runEnv = env;
        runEnv.push_back("TK_TEST_DRIVE=fatal");
        run.start(TK_DRIVEN, {}, runEnv);
        ASSERT_TRUE(eventually([&] { return run.output().find("[box] shown") != std::string::npos; }, 180)) << run.output();
        if (i > 0)
            EXPECT_NE(run.output().find("The previous run crashed during startup (" + std::to_string(i) + " time(s) in a row"),
                      std::string::npos)
                << run.output();
        ASSERT_NO_FATAL_FAILURE(endDuringBox(x.d, run, i == 1));
        ASSERT_EQ(run.wait(60), 3) << run.output();
    }
    Launch next(tmp.path());
    std::vector<std::string> nextEnv = env;
    nextEnv.push_back("TK_TEST_DRIVE=quit");
    next.start(TK_DRIVEN, {}, nextEnv);
    EXPECT_EQ(next.wait(180), 0) << next.output();
    const std::string out = next.output();
    EXPECT_NE(out.find("The previous run crashed during startup (3 time(s) in a row"), std::string::npos) << out;
    EXPECT_NE(out.find("Repeated startup crashes: deleting the pipeline cache"), std::string::npos) << out;
}

// The processes of a box's child, when one of the program's children is a copy of it (SDL draws its X11
// boxes in a forked process).
std::vector<pid_t> boxProcesses(pid_t program) {
    std::vector<pid_t> found;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(program) + "/exe", ec);
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program) + "/task", ec)) {
        std::istringstream children(slurp(task.path() / "children"));
        for (pid_t child; children >> child;)
            if (std::error_code e; fs::read_symlink("/proc/" + std::to_string(child) + "/exe", e) == exe && !e)
                found.push_back(child);
    }
    return found;
}

// Whether a process is gone (ended, also when only its exit status is left).
bool processGone(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0 ||
           stat.compare(close + 2, 1, "X") == 0;
}

// A window property's bytes (any type); empty when it has none.
std::string windowProperty(Display* d, Window w, Atom property) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(d, w, property, 0, 256, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data)
        value.assign(reinterpret_cast<const char*>(data), format == 32 ? count * sizeof(long) : count * (format / 8));
    if (data) XFree(data);
    return value;
}

// Whether a window is a dialog titled as the program's boxes (SDL names them in UTF-8, which XFetchName
// does not read).
bool isProgramBox(Display* d, Window w) {
    const Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    const std::string dialogType(reinterpret_cast<const char*>(&dialog), sizeof(long));
    return windowProperty(d, w, XA_WM_NAME) == "Tamro's Korvath Recompiled" &&
           windowProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False)) == dialogType;
}

// Top-level windows of the program's boxes.
int boxWindows(Display* d) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
    int found = 0;
    for (unsigned i = 0; i < n; ++i)
        if (isProgramBox(d, children[i])) ++found;
    if (children) XFree(children);
    return found;
}

// A message box really drawn (no TK_BOX_ANSWER_MS) lives in a process of its own: SIGTERM or SIGKILL
// during the start-up box (the recovery question) or the fatal error's box, on the main thread or another,
// ends the program and that process with it, and the box leaves the screen. A SIGKILL leaves the program
// no moment to end the box itself.
TEST_F(MessageBoxTest, ABoxEndsWithTheProgram) {
    struct Case {
        const char* name;
        bool afterCrash;
        std::string drive;
        int signal;
    };
    const Case cases[] = {{"the recovery question at start-up, SIGTERM", true, "", SIGTERM},
                          {"a fatal error on another thread, SIGTERM", false, "fatal", SIGTERM},
                          {"a fatal error on the main thread, SIGTERM", false, "fatal-on-main", SIGTERM},
                          {"the recovery question at start-up, SIGKILL", true, "", SIGKILL},
                          {"a fatal error on another thread, SIGKILL", false, "fatal", SIGKILL}};
    XConnection x;
    ASSERT_NE(x.d, nullptr);
    ASSERT_EQ(boxWindows(x.d), 0) << "a box of another program is up";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tktest::TempDir home{"tk-program-box"};
        Launch run(home.path());
        if (c.afterCrash) {
            fs::create_directories(run.config());
            tktest::writeFile(run.config() / "last_run_state.ini", "state=crashed\nphase=play\nreason=an earlier crash\n");
        }
        std::vector<std::string> env = {std::string("TK_TEST_GAME_DIR=") + TK_GAME_DIR};
        if (!c.drive.empty()) env.push_back("TK_TEST_DRIVE=" + c.drive);
        run.start(TK_DRIVEN, {}, env);
        std::vector<pid_t> boxes;
        ASSERT_TRUE(eventually([&] { return !(boxes = boxProcesses(run.pid())).empty() && boxWindows(x.d) == 1; }, 180))
            << run.output();
        kill(run.pid(), c.signal);
        EXPECT_NE(run.wait(30), -2) << "the program did not end\n" << run.output();
        EXPECT_TRUE(eventually([&] { return processGone(boxes[0]); }, 10)) << "box process " << boxes[0] << " outlived the program";
        EXPECT_TRUE(eventually([&] { return boxWindows(x.d) == 0; }, 10)) << "the box is still on the screen";
        for (pid_t box : boxes) kill(box, SIGKILL);
    }
}

// A window's rectangle on the screen (no window manager: top-level windows are the root's children).
struct ScreenRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool overlaps(const ScreenRect& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
    bool holds(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

ScreenRect screenRect(Display* d, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) return {};
    return {a.x, a.y, a.width, a.height};
}

// The real fatal error's box answered as a player does, from the keyboard with the game paused: the box
// has the focus, as a window manager gives a new dialog, and Return answers it. The paused game's loop
// sleeps until an event comes; the save of the open menu's change that the answer hands it must wake it,
// or the abort comes first and the change is lost. The box lies beside the game window and the pointer
// on neither, so that no other event (the game window uncovered, the pointer entering it) wakes the loop.
TEST_F(MessageBoxTest, ReturnOnTheFatalErrorsBoxKeepsTheOpenMenusChangeWhileTheGameIsPaused) {
    installClearGame("FatalReturn");
    ASSERT_FALSE(HasFailure());
    XConnection x;
    ASSERT_NE(x.d, nullptr);
    int xtestEvent = 0, xtestError = 0, xtestMajor = 0, xtestMinor = 0;
    ASSERT_TRUE(XTestQueryExtension(x.d, &xtestEvent, &xtestError, &xtestMajor, &xtestMinor)) << "no XTEST";
    ASSERT_EQ(boxWindows(x.d), 0) << "a box of another program is up";
    Launch run(tmp.path());
    run.start(TK_DRIVEN, {"--window", "640x480"},
              {std::string("TK_TEST_GAME_DIR=") + TK_CLEAR_GAME_DIR, "TK_TEST_DRIVE=fatal-in-menu:1",
               "TK_MENU_CLICK=5:open=Enhancements/General;5:Show FPS", "TK_RECOVERY=0", "TK_ALLOW_CPU_GPU=1"});
    Window box = 0;
    ASSERT_TRUE(eventually([&] {
        XWindowAttributes a{};
        box = findWindowWhere(x.d, DefaultRootWindow(x.d), [&](Window w) { return isProgramBox(x.d, w); });
        return box != 0 && XGetWindowAttributes(x.d, box, &a) && a.map_state == IsViewable;
    }, 180)) << run.output();
    const Window game = findWindow(x.d, DefaultRootWindow(x.d), "Tamro's Korvath Recompiled", run.pid());
    ASSERT_NE(game, 0u) << run.output();

    // The box into the screen's corner farthest from the game window, the pointer into a corner of neither.
    const ScreenRect gameRect = screenRect(x.d, game);
    ScreenRect boxRect = screenRect(x.d, box);
    const int screenW = DisplayWidth(x.d, DefaultScreen(x.d)), screenH = DisplayHeight(x.d, DefaultScreen(x.d));
    const bool right = gameRect.x + gameRect.w / 2 < screenW / 2, bottom = gameRect.y + gameRect.h / 2 < screenH / 2;
    boxRect.x = right ? screenW - boxRect.w : 0;
    boxRect.y = bottom ? screenH - boxRect.h : 0;
    ASSERT_FALSE(boxRect.overlaps(gameRect)) << "no room for the box beside the game window";
    int pointerX = -1, pointerY = -1;
    const std::pair<int, int> corners[] = {{0, 0}, {screenW - 1, 0}, {0, screenH - 1}, {screenW - 1, screenH - 1}};
    for (const auto& [cx, cy] : corners)
        if (pointerX < 0 && !gameRect.holds(cx, cy) && !boxRect.holds(cx, cy)) pointerX = cx, pointerY = cy;
    ASSERT_GE(pointerX, 0) << "no corner of the screen free of both windows";
    XMoveWindow(x.d, box, boxRect.x, boxRect.y);
    XTestFakeMotionEvent(x.d, -1, pointerX, pointerY, CurrentTime);
    XSetInputFocus(x.d, box, RevertToNone, CurrentTime);
    XSync(x.d, False);
    ASSERT_TRUE(eventually([&] { return run.output().find("[test] game paused") != std::string::npos; }, 60))
        << run.output();

    const KeyCode enter = XKeysymToKeycode(x.d, XK_Return);
    XTestFakeKeyEvent(x.d, enter, True, CurrentTime);
    XTestFakeKeyEvent(x.d, enter, False, CurrentTime);
    XSync(x.d, False);
    EXPECT_EQ(run.wait(60), 3) << run.output();
    EXPECT_NE(run.runState().find("state=crashed\n"), std::string::npos) << run.runState();
    const std::string ini = slurp(run.config() / "settings.ini");
    EXPECT_NE(ini.find("show_fps=true\n"), std::string::npos) << ini << "\n" << run.output();
}

// SIGTERM while a fatal error's box is up on a thread the main loop waits for (a player's logout): the
// loop cannot read the quit SDL would make of it, yet the program ends within seconds, still a crash with
// its reason, and its box with it.
TEST_F(MessageBoxTest, SigtermDuringAFatalErrorsBoxOnAThreadTheMainLoopWaitsForEndsTheRun) {
    installClearGame("FatalHeld");
    ASSERT_FALSE(HasFailure());
    XConnection x;
    ASSERT_NE(x.d, nullptr);
    ASSERT_EQ(boxWindows(x.d), 0) << "a box of another program is up";
    Launch run(tmp.path());
    run.start(TK_DRIVEN, {}, {std::string("TK_TEST_GAME_DIR=") + TK_CLEAR_GAME_DIR, "TK_TEST_DRIVE=fatal-held", "TK_RECOVERY=0"});
    std::vector<pid_t> boxes;
    ASSERT_TRUE(eventually([&] { return !(boxes = boxProcesses(run.pid())).empty() && boxWindows(x.d) == 1; }, 180))
        << run.output();
    EXPECT_NE(run.output().find("[test] the main loop waits for the driver"), std::string::npos) << run.output();
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(20), 3) << run.output();
    const std::string state = run.runState();
    EXPECT_NE(state.find("state=crashed\n"), std::string::npos) << state;
    EXPECT_NE(state.find("reason=test fatal error from the driver\n"), std::string::npos) << state;
    EXPECT_TRUE(eventually([&] { return processGone(boxes[0]); }, 10)) << "box process " << boxes[0] << " outlived the program";
    EXPECT_TRUE(eventually([&] { return boxWindows(x.d) == 0; }, 10)) << "the box is still on the screen";
    for (pid_t p : boxes) kill(p, SIGKILL);
}

// A stall the hang watch reported is said to have ended when the program exits straight after it, with no
// loop in between that would say so: a run ended during a fatal error's box while the main loop is held
// (the end of a run), and a start held after its module check that then fails (the return from the
// program's main). Each stall is the watch's own 15 s; the two runs wait for theirs side by side, the
// second started once the first's loop is held, as a window that loses the focus to another before
// that would pause its game.
TEST_F(MessageBoxTest, AStallReportedBeforeTheExitIsSaidToEndAtTheExit) {
    tktest::TempDir heldHome{"tk-program-stall"}, failedHome{"tk-program-stall"};
    installClearGame("StallHeld", heldHome.path());
    installClearGame("StallFailed", failedHome.path());
    ASSERT_FALSE(HasFailure());
    const fs::path heldMarker = tmp.path() / "held-stall-seen", failedMarker = tmp.path() / "failed-stall-seen";
    const std::string game = std::string("TK_TEST_GAME_DIR=") + TK_CLEAR_GAME_DIR;
    Launch held(heldHome.path()), failed(failedHome.path());
    held.start(TK_DRIVEN, {}, {game, "TK_TEST_DRIVE=fatal-held:" + heldMarker.string(), "TK_RECOVERY=0",
                               "TK_BOX_ANSWER_MS=600000"});
    ASSERT_TRUE(eventually([&] { return held.output().find("[test] the main loop waits for the driver") != std::string::npos; },
                           240))
        << held.output();
    failed.start(TK_DRIVEN, {}, {game, "TK_TEST_HOLD_AFTER_CHECK=" + failedMarker.string(), "TK_BACKGROUND=1"});
    const tktest::HangKind& mainThread = tktest::kHangKinds[0];
    // The stall reported after the hold began; then the run goes on to its end.
    const auto reportedAfter = [&](const Launch& run, const std::string& holds) {
        const std::string out = run.output();
        const size_t at = out.find("[test] " + holds);
        return at != std::string::npos && out.find(mainThread.report, at) != std::string::npos;
    };
    bool heldSeen = false, failedSeen = false;
    ASSERT_TRUE(eventually([&] {
        if (!heldSeen && reportedAfter(held, "the main loop waits for the driver")) {
            heldSeen = true;
            tktest::writeFile(heldMarker, "");
        }
        if (!failedSeen && reportedAfter(failed, "the start waits after the module check")) {
            failedSeen = true;
            // The disc goes, so the start that goes on cannot open it.
            fs::remove(failedHome.path() / "my game.iso");
            tktest::writeFile(failedMarker, "");
        }
        return heldSeen && failedSeen;
    }, 240)) << held.output() << "\n" << failed.output();
    ASSERT_TRUE(eventually([&] { return held.output().find("[box] shown") != std::string::npos; }, 60)) << held.output();
    kill(held.pid(), SIGTERM);
    EXPECT_EQ(held.wait(60), 3) << held.output();
    EXPECT_EQ(failed.wait(60), 1) << failed.output();
    EXPECT_NE(failed.output().find("Could not open the Tamro's Korvath disc image"), std::string::npos) << failed.output();
    for (const auto& [what, run] : {std::pair<const char*, Launch*>{"the held loop's run, ended during its box", &held},
                                    {"the held start, which failed", &failed}}) {
        SCOPED_TRACE(what);
        const std::string out = run->output();
        EXPECT_NE(out.find(mainThread.endAtExit), std::string::npos) << out;
        EXPECT_EQ(tktest::standingHang(out), "") << out;
    }
}

// A second copy of the program on the HOME of a running one says that the game is already running
// and ends with exit code 1, before it writes anything there: the first copy runs on, its folders as
// they were. Once the first has ended, a new start goes ahead.
TEST_F(ProgramTest, ASecondCopyOnOneHomeEndsWithoutTouchingIt) {
    XConnection x;
    ASSERT_NE(x.d, nullptr);
    Launch first(tmp.path());
    first.start(TK_PROGRAM, {}, {"TK_BACKGROUND=1"});
    // The setup window up and settled: its layout file written, nothing changing any more.
    // The folders of the game's files: the config, data and cache folders.
    const auto folders = [&] {
        std::map<std::string, std::string> all;
        for (const char* f : {".config", ".local", ".cache"}) all.merge(tktest::treeState(tmp.path() / f));
        return all;
    };
    std::map<std::string, std::string> before;
    ASSERT_TRUE(eventually([&] {
        if (!fs::exists(first.data() / "imgui.ini")) return false;
        auto now = folders();
        const bool settled = now == before;
        before = std::move(now);
        return settled;
    }, 120)) << first.output();

    // The first copy is held while the second runs, so what changes in the folders then is the second's:
    // on a loaded machine the first may still write its log and caches after they looked settled.
    ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
    before = folders();
    // A --disc that does not open ends a start that got past the check within seconds.
    Launch second(tmp.path());
    second.start(TK_PROGRAM, {"--disc", "/nonexistent/game.iso"}, {"TK_BOX_ANSWER_MS=0"});
    const int secondExit = second.wait(60);
    const std::map<std::string, std::string> after = folders();
    kill(first.pid(), SIGCONT);
    EXPECT_EQ(secondExit, 1) << second.output();
    const std::string out = second.output();
    const std::string said = "Tamro's Korvath Recompiled is already running: another copy of the game uses its data folder";
    EXPECT_NE(out.find("[box] shown, to be answered in 0 ms: " + said + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(said + "\n\n" + first.config().string() + "\n\nTwo copies would overwrite"), std::string::npos) << out;
    EXPECT_EQ(after, before);
    EXPECT_EQ(waitpid(first.pid(), nullptr, WNOHANG), 0) << "the first copy ended\n" << first.output();

    const Window w = findWindow(x.d, DefaultRootWindow(x.d), "Tamro's Korvath Recompiled", first.pid());
    ASSERT_NE(w, 0u) << first.output();
    closeWindow(x.d, w);
    EXPECT_EQ(first.wait(60), 0) << first.output();
    Launch third(tmp.path());
    third.start(TK_PROGRAM, {"--disc", "/nonexistent/game.iso"}, {"TK_BACKGROUND=1"});
    EXPECT_EQ(third.wait(120), 1) << third.output();
    EXPECT_NE(third.output().find("Could not open the disc image /nonexistent/game.iso given with --disc: "),
              std::string::npos)
        << third.output();
}

} // namespace
