// The runtime log, the fatal path and the guest call trace.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "port/install_state.h"
#include "port/log_line.h"
#include "port/run_log.h"
#include "port/run_state.h"
#include "recomp/core/trace.h"
#include "recomp/log.h"
#include "support/captured_output.h"
#include "support/child_run.h"
#include "temp_dir.h"

namespace {

using namespace recomp;
namespace fs = std::filesystem;

// Points the data folders at a private place and opens the run log there.
struct RunLogFolder {
    // The destructor's body runs before this member is destroyed, so the run log is reset while
    // the folder object still exists.
    tktest::TempDir dir{"tk-runlog"};
    RunLogFolder() {
        setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
        // A TK_PORTABLE inherited from the caller's environment would make the tests depend on
        // where they are started.
        unsetenv("TK_PORTABLE");
        port::testing::resetRunLog();
    }
    ~RunLogFolder() { port::testing::resetRunLog(); }
    // Searches the whole tree, so the tests need not know which of the three folders the log lands
    // in. With no such file the path is empty.
    fs::path logFile() const {
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            if (e.path().filename() == "last_run.log") return e.path();
        return {};
    }
    // A missing file reads as empty text, which would satisfy a check that something is absent.
    // That is why the tests also look for a line that must be present.
    std::string logText() const {
        fs::path p = logFile();
        return p.empty() ? std::string() : tktest::readFile(p);
    }
};

// A null value unsets the variable, which the tests tell apart from an empty one. initTrace()
// reads the setting again, and the mode stays set after the test, so each trace test chooses its
// own first.
void setTrace(const char* value) {
    if (value)
        setenv("TK_TRACE", value, 1);
    else
        unsetenv("TK_TRACE");
    initTrace();
}

TEST(Log, LineOnStdoutAndInTheRunLog) {
    RunLogFolder folder;
    port::setupRunLogs();
    ASSERT_NE(port::runLogFile(), nullptr);
    tktest::captureStdout();
    log("[test] %d and %s", 5, "five");
    std::string longLine(3000, 'y');
    log("%s|END", longLine.c_str());
    std::string out = tktest::capturedStdout();
    EXPECT_EQ(out, "[test] 5 and five\n" + longLine + "|END\n");
    std::string logged = folder.logText();
    // The newline before the text shows that the line begins right at its tag in the log, with
    // nothing in front.
    EXPECT_NE(logged.find("\n[test] 5 and five\n"), std::string::npos) << logged;
    // The run-log copy is cut to 2047 characters.
    EXPECT_NE(logged.find("\n" + std::string(2047, 'y') + "\n"), std::string::npos);
    // The marker sits behind 3000 characters, well past the cut at 2047, so it may appear on
    // standard output only.
    EXPECT_EQ(logged.find("|END"), std::string::npos);
}

// The runtime's lines and the shell's (the thread policy's "[cpu]" lines) written at once from two
// threads each stay whole on standard output.
TEST(Log, LinesOfTwoThreadsNeverRunTogether) {
    constexpr int kLines = 3000;
    tktest::captureStdout();
    std::thread shell([] {
        for (int i = 0; i < kLines; ++i) port::detail::logLine("[cpu] shell line " + std::to_string(i));
    });
    for (int i = 0; i < kLines; ++i) log("[alarm] runtime line %d", i);
    // Both writers must be done before the capture ends, or the counts below would miss lines.
    shell.join();
    const std::string out = tktest::capturedStdout();
    int runtime = 0, fromShell = 0;
    size_t at = 0;
    // Walks the output line by line. Each piece must match one of the two forms in full, so a line
    // with another's text inside it, or two run together, fails the test.
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (::testing::internal::RE::FullMatch(line, "\\[alarm\\] runtime line [0-9]+")) runtime++;
        else if (::testing::internal::RE::FullMatch(line, "\\[cpu\\] shell line [0-9]+")) fromShell++;
        else FAIL() << "a line of two threads: \"" << line << "\"";
    }
    // The exact counts show that no line was lost, which the matching alone would not notice.
    EXPECT_EQ(runtime, kLines);
    EXPECT_EQ(fromShell, kLines);
}

TEST(Log, TimePrefixOnStdoutOnly) {
    // The switch is read once per process, on the first line.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1)
        GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
    RunLogFolder folder;
    setenv("TK_LOG_TIME", "0", 1); // any value, even 0, turns it on
    port::setupRunLogs();
    tktest::captureStdout();
    log("[test] timed");
    // printRaw adds neither a time nor a newline: the expected output ends right after "50%".
    printRaw("progress %d%%", 50);
    std::string out = tktest::capturedStdout();
    EXPECT_TRUE(::testing::internal::RE::FullMatch(out, "^ *[0-9]+\\.[0-9][0-9] \\[test\\] timed\nprogress 50%$")) << out;
    EXPECT_NE(folder.logText().find("\n[test] timed\n"), std::string::npos);
}

TEST(FatalDeath, PrintsTheLineAndAborts) {
    // The pattern is anchored at both ends, so without a probable cause the message must be the
    // only text on the error stream.
    EXPECT_EXIT(fatal("boom %d at %08X", 42, 0x80001234u), ::testing::KilledBySignal(SIGABRT),
                "^\\[recomp FATAL\\] boom 42 at 80001234\n$");
}

// Reports the kept crash reason from the abort, as the shell's crash handler would.
void reportReason(int) {
    std::string text = "reason=[" + port::fatalReason() + "]\n";
    ssize_t n = write(2, text.data(), text.size());
    (void)n;
    // Exit code 3 tells the test that the handler ran, as a plain abort would end with SIGABRT.
    // _exit leaves at once, without exit handlers or a flush of stdio buffers.
    _exit(3);
}

TEST(FatalDeath, LongMessagesAreCutInTheRunLogButNotOnTheErrorStream) {
    RunLogFolder folder;
    // The message has 1023 a's, 477 b's and the marker, 1504 characters in all. A cut at 1023
    // therefore leaves only a's, and one character more would show a b.
    std::string tail(1500 - 1023, 'b');
    std::string message = std::string(1023, 'a') + tail + "|END";
    // The block runs in a child process, so its cause and signal handler do not reach later tests,
    // while the log file stays readable here. The kept reason ends with the a's: a message that
    // long leaves no cause behind it, unlike the short one in the next test.
    EXPECT_EXIT(
        {
            port::setupRunLogs();
            port::installState().probableCause = "disc image damaged";
            signal(SIGABRT, reportReason);
            fatal("%s", message.c_str());
        },
        ::testing::ExitedWithCode(3),
        "\\[recomp FATAL\\] a+b+\\|END\n\\[recomp FATAL\\] probable cause: disc image damaged\n"
        "reason=\\[a+\\]");
    std::string logged = folder.logText();
    // The newline straight after the last a pins the cut to exactly 1023 characters, shorter than
    // the 2047 of an ordinary log line.
    EXPECT_NE(logged.find("\n[recomp FATAL] " + std::string(1023, 'a') + "\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("\n[recomp FATAL] probable cause: disc image damaged\n"), std::string::npos);
    EXPECT_EQ(logged.find("|END"), std::string::npos);
}

TEST(FatalDeath, ReasonCarriesTheProbableCause) {
    EXPECT_EXIT(
        {
            port::installState().probableCause = "the disc image is damaged or modified: a.bin";
            signal(SIGABRT, reportReason);
            fatal("short");
        },
        ::testing::ExitedWithCode(3),
        "reason=\\[short; probable cause: the disc image is damaged or modified: a\\.bin\\]");
}

// With standard error a pipe that is full and never read, the fatal error's report reaches the run log and
// the abort comes once the writer's bound is over: the process ends as with a stream that is read.
TEST(FatalDeath, TheReportReachesTheRunLogAndTheAbortComesWhileStandardErrorTakesNothing) {
    RunLogFolder folder;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The kernel may round the size up, so the filler is sized by the capacity returned and not by
    // the 4096 asked for.
    const int room = fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(room, 0);
    const std::string filler(size_t(room), 'f');
    // Exactly fills the pipe without blocking; the next write to it finds no room.
    ASSERT_EQ(write(fds[1], filler.data(), filler.size()), ssize_t(filler.size()));
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The copies made by dup2 do not carry the close-on-exec flag of the original.
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        port::setupRunLogs();
        port::installState().probableCause = "a test's cause";
        fatal("held %d", 42);
    }
    // A correct child ends about a second after its report.
    int status = 0;
    // The read end stays open until the child has ended. With no reader left, its writes would
    // fail or raise SIGPIPE instead of finding a full pipe.
    const bool hung = !tktest::endedWithin(pid, 15, &status);
    close(fds[0]);
    close(fds[1]);
    const std::string logged = folder.logText();
    ASSERT_FALSE(hung) << "the fatal error waited on standard error\n" << logged;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_NE(logged.find("\n[recomp FATAL] held 42\n[recomp FATAL] probable cause: a test's cause\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("\n[log] the run ends with "), std::string::npos) << logged;
}

TEST(Trace, SettingSelectsTheMode) {
    struct Case {
        const char* value;
        TraceMode mode;
        bool on;
    };
    // The keywords are matched by case: "RING" is no mode name and is taken as an address list.
    const Case cases[] = {
        {nullptr, TraceMode::Off, false}, {"", TraceMode::Off, false},       {"ring", TraceMode::Ring, true},
        {"all", TraceMode::All, true},     {"80003100", TraceMode::List, true}, {"RING", TraceMode::List, true},
    };
    for (const auto& tc : cases) {
        setTrace(tc.value);
        EXPECT_EQ(traceMode(), tc.mode) << (tc.value ? tc.value : "(unset)");
        EXPECT_EQ(g_traceOn, tc.on) << (tc.value ? tc.value : "(unset)");
    }
}

TEST(Trace, ListModeLogsOnlyTheListedFunctionsAndAllModeEvery) {
    // Addresses are accepted with or without 0x and in either letter case. The piece "zz" is there
    // for the address 0 call below.
    setTrace("80003100,0x8000abcd,zz");
    Ctx c;
    c.lr = 0x80000010;
    c.r[3] = 3;
    c.r[4] = 4;
    c.r[5] = 5;
    tktest::captureStdout();
    // 80003104 is not listed and gives no line, while 80003100 is entered twice and gives two.
    for (u32 a : {0x80003100u, 0x80003104u, 0x8000ABCDu, 0x80003100u}) trace_enter(a, c);
    c.r[3] = 0;
    trace_enter(0, c); // an unparsable piece lists address 0
    std::string out = tktest::capturedStdout();
    EXPECT_EQ(out,
              "[trace] 80003100 lr 80000010 r3 00000003 r4 00000004 r5 00000005\n"
              "[trace] 8000ABCD lr 80000010 r3 00000003 r4 00000004 r5 00000005\n"
              "[trace] 80003100 lr 80000010 r3 00000003 r4 00000004 r5 00000005\n"
              "[trace] 00000000 lr 80000010 r3 00000000 r4 00000004 r5 00000005\n");

    setTrace("all");
    tktest::captureStdout();
    trace_enter(0x80003104, c);
    EXPECT_EQ(tktest::capturedStdout(),
              "[trace] 80003104 lr 80000010 r3 00000000 r4 00000004 r5 00000005\n");
}

TEST(Trace, RingModeRecordsQuietlyAndListsTheLast64) {
    setTrace("ring");
    Ctx c;
    tktest::captureStdout();
    // 70 calls overrun both rings, the context's 32 entries and the thread's 64. Each call gets
    // its own address and return address, so a shifted entry would show.
    for (u32 i = 0; i < 70; i++) {
        c.lr = i;
        trace_enter(0x80000000 + 4 * i, c);
    }
    EXPECT_EQ(tktest::capturedStdout(), "");
    // The context's own ring.
    EXPECT_EQ(c.lastFn, 0x80000000u + 4 * 69);
    // ringPos counts on without wrapping; only the index into the ring is taken modulo 32.
    EXPECT_EQ(c.ringPos, 70u);
    EXPECT_EQ(c.ring[69 % 32], 0x80000000u + 4 * 69);
    // Call 38 is the oldest of the 32 kept. It sits in slot 6, the one that call 70 would
    // overwrite, while the newest, call 69, is in slot 5.
    EXPECT_EQ(c.ring[(69 - 31) % 32], 0x80000000u + 4 * 38);

    tktest::captureStderr();
    printRecentGuestCalls();
    std::string err = tktest::capturedStderr();
    std::string want = "last guest calls on this thread (oldest first):\n";
    // Of the calls 0 to 69 the last 64 remain, so the list begins at 70 - 64 = 6.
    for (u32 i = 6; i < 70; i++) {
        char line[40];
        std::snprintf(line, sizeof line, "  %08X (from %08X)\n", 0x80000000 + 4 * i, i);
        want += line;
    }
    EXPECT_EQ(err, want);

    GuestCall newest[3];
    // recentGuestCalls puts the newest call first, the reverse of the printed list.
    ASSERT_EQ(recentGuestCalls(newest, 3), 3u);
    EXPECT_EQ(newest[0].fn, 0x80000000u + 4 * 69);
    EXPECT_EQ(newest[0].lr, 69u);
    EXPECT_EQ(newest[2].fn, 0x80000000u + 4 * 67);

    // Another host thread has a ring of its own.
    u32 otherCount = 99;
    std::thread([&] {
        GuestCall g[1];
        otherCount = recentGuestCalls(g, 1);
    }).join();
    EXPECT_EQ(otherCount, 0u);
}

TEST(Trace, NothingIsListedWhileTracingIsOff) {
    setTrace(nullptr);
    tktest::captureStderr();
    printRecentGuestCalls();
    EXPECT_EQ(tktest::capturedStderr(), "");
    GuestCall g[1];
    EXPECT_EQ(recentGuestCalls(g, 1), 0u);
}

TEST(TraceDeath, FatalErrorsListTheRecentCalls) {
    setTrace("ring");
    Ctx c;
    c.lr = 0x80000044;
    trace_enter(0x80001230, c);
    // Earlier tests in the same process may have left calls in this thread's ring, so the pattern
    // allows other entries before the one made here, which must come last.
    EXPECT_DEATH(fatal("late"), "\\[recomp FATAL\\] late\nlast guest calls on this thread \\(oldest first\\):\n"
                                "(  [0-9A-F]{8} \\(from [0-9A-F]{8}\\)\n)*"
                                "  80001230 \\(from 80000044\\)\n$");
}

// Translated calls are host calls: runaway guest recursion is host recursion.
[[clang::optnone]] void recurse(Ctx& c, u32 depth) {
    // Makes each level use at least 1 KiB of host stack; volatile keeps the array from being
    // dropped.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    c.r[1] -= 0x20;
    trace_enter(0x80002000, c);
    // 100000 levels would need about 100 MB, so on the 1 MiB stack below the guard has to act long
    // before the depth limit.
    if (depth < 100000) recurse(c, depth + 1);
    // Work after the call keeps it from becoming a tail call, which would reuse the frame.
    frame[1] = frame[0];
}

void* recurseThread(void*) {
    Ctx c;
    c.r[1] = 0x80400000;
    recurse(c, 0);
    return nullptr;
}

TEST(TraceDeath, HostStackGuardStopsRunawayRecursion) {
    setTrace("ring");
    // The message must come with 800 to 999 KiB of the 1 MiB stack used. At 1 KiB or more a level
    // that is fewer than 1000 levels, and 1000 steps of 0x20 take r1 from 80400000 to 803F8300,
    // hence the 803F in the pattern.
    EXPECT_DEATH(
        {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, 1 << 20);
            pthread_t t;
            pthread_create(&t, &attr, recurseThread, nullptr);
            pthread_join(t, nullptr);
        },
        "host stack exhausted \\(([89][0-9][0-9]) KiB used; runaway guest recursion\\?\\) guest r1=803F[0-9A-F]{4}");
}

} // namespace
