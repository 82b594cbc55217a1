// Crash handlers in forked children: exit codes, crash reports on stderr and in the run log, fault chaining.
#include "port/diagnostics/crash_handlers.h"
#include "port/cpu_policy.h"
#include "port/diagnostics/hang_watch.h"
#include "port/diagnostics/stack_dump.h"
#include "port_fixture.h"
#include "support/child_run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>

#include <exception>

namespace porttest {
namespace {

using tktest::readFile;

struct ChildResult {
    int exitCode = -1; // -1 when it died by a signal
    int signal = 0;
    bool hung = false; // killed after a minute without ending
    std::string err;
};

class CrashTest : public ShellTest {
protected:
    // Runs fn in a child whose stderr goes to a file (or to errFd); the run log and run state are set up
    // first. A child still running after `seconds` is killed and said to have hung.
    ChildResult crashChild(const std::function<void()>& fn, int errFd = -1, int seconds = 60) {
        fs::path errFile = tmp / "stderr.txt";
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = errFd >= 0 ? errFd : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDERR_FILENO);
            port::setupRunLogs();
            port::decideRecovery(true);
            port::installCrashHandlers();
            fn();
            _exit(0);
        }
        ChildResult r;
        // A correct child ends at once.
        int status = 0;
        r.hung = !tktest::endedWithin(pid, seconds, &status);
        if (WIFEXITED(status))
            r.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            r.signal = WTERMSIG(status);
        if (errFd < 0)
            r.err = readFile(errFile);
        return r;
    }
    std::string runLog() { return readFile(configFolder() / "last_run.log"); }
    std::string runState() { return readFile(configFolder() / "last_run_state.ini"); }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

TEST_F(CrashTest, AbortAndTerminateExitWithCodeThreeAndReportEverywhere) {
    struct Case {
        const char* reason;
        std::function<void()> crash;
    };
    const Case cases[] = {
        {"abort()", [] { std::abort(); }},
        {"std::terminate", [] { std::terminate(); }},
        // abort() from another thread ends the process just the same
        {"abort()", [] { std::thread([] { std::abort(); }).join(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ChildResult r = crashChild(c.crash);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        std::string header = std::string("=== crash: ") + c.reason + " ===";
        EXPECT_NE(r.err.find(header), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", raw frames:\n  #00 "), std::string::npos) << r.err;
        std::string log = runLog();
        EXPECT_NE(log.find(header), std::string::npos) << log;
        EXPECT_NE(log.find(", raw frames:\n  #00 "), std::string::npos) << log;
        // The raw list and the symbolised list: every frame number twice.
        EXPECT_EQ(count(r.err, "  #00 "), 2u) << r.err;
        std::string state = runState();
        EXPECT_NE(state.find("state=crashed\n"), std::string::npos) << state;
        EXPECT_NE(state.find(std::string("reason=") + c.reason + "\n"), std::string::npos) << state;
        restart();
    }
}

TEST_F(CrashTest, UnhandledSegfaultPrintsItsFirstLineAndDiesBySignal) {
    ChildResult r = crashChild([] { *static_cast<volatile int*>(nullptr) = 1; });
    EXPECT_EQ(r.signal, SIGSEGV) << r.err;
    EXPECT_EQ(count(r.err, "=== exception SIGSEGV at 0x"), 1u) << r.err;
    EXPECT_NE(r.err.find("), rsp 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("=== crash: signal 11 (SIGSEGV) ==="), std::string::npos) << r.err;
    EXPECT_NE(runState().find("reason=signal 11 (SIGSEGV)\n"), std::string::npos);
}

TEST_F(CrashTest, CrashIsRecordedWhileAnotherThreadIsInsideDlopen) {
    struct Case {
        const char* reason;
        void (*crash)();
        int exitCode; // -1: dies by SIGSEGV
    };
    const Case cases[] = {
        {"abort()", [] { std::abort(); }, 3},
        {"std::terminate", [] { std::terminate(); }, 3},
        {"signal 11 (SIGSEGV)", [] { *static_cast<volatile int*>(nullptr) = 1; }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        ChildResult r = crashChild([&] {
            setenv("PORT_BLOCKING_LIB_FD", std::to_string(ready[1]).c_str(), 1);
            std::thread([] { dlopen(PORT_BLOCKING_LIB, RTLD_NOW); }).detach();
            char byte;
            if (read(ready[0], &byte, 1) != 1) // the constructor runs: the loader's lock is held from here on
                _exit(50);
            c.crash();
        });
        close(ready[0]);
        close(ready[1]);
        const std::string& err = r.err;
        ASSERT_FALSE(r.hung) << "the crash handler hung:\n" << err;
        if (c.exitCode < 0) {
            EXPECT_EQ(r.signal, SIGSEGV) << err;
            EXPECT_NE(err.find("=== exception SIGSEGV at 0x"), std::string::npos) << err;
            EXPECT_NE(err.find("port_tests+0x"), std::string::npos) << "the module is named: " << err;
        } else {
            EXPECT_EQ(r.exitCode, c.exitCode) << err;
        }
        std::string state = runState();
        EXPECT_NE(state.find("state=crashed\nphase=startup\nreason=" + std::string(c.reason) + "\n"), std::string::npos)
            << state;
        // Frames are still named, from the program's exported symbols.
        EXPECT_NE(err.find("  #00 _ZN4port16writeBacktraceToEiPKc+0x"), std::string::npos) << err;
        EXPECT_NE(runLog().find("=== crash: " + std::string(c.reason) + " ==="), std::string::npos);
        restart();
    }
}

// Standard error into a pipe that is full and never read: the hang watch's report, a stack dump and the
// crash report reach the run log, and the crash ends the process as it would with a stream that is read.
TEST_F(CrashTest, ReportsReachTheRunLogWhileStandardErrorTakesNothing) {
    HeldPipe held;
    ASSERT_TRUE(held.ok());
    const ChildResult r = crashChild(
        [] {
            port::writeDiagnostic("[hang] a report while standard error takes nothing\n");
            port::dumpAllThreadStacks("a dump while standard error takes nothing");
            std::abort();
        },
        held.fds[1], 15);
    const std::string log = runLog();
    ASSERT_FALSE(r.hung) << "a report waited on standard error\n" << log;
    EXPECT_EQ(r.exitCode, 3);
    for (const char* line : {"\n[hang] a report while standard error takes nothing\n",
                             "\n=== a dump while standard error takes nothing: all thread stacks ===\n",
                             "\n=== end of thread stacks ===\n", "\n=== crash: abort() ===\n",
                             "\n  #00 _ZN4port16writeBacktraceToEiPKc+0x"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(runState().find("state=crashed\n"), std::string::npos) << runState();
}

// Deliberately unbounded: it ends in a stack overflow.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[512];
    frame[0] = char(depth);
    return recurse(depth + 1) + frame[0];
}
#pragma clang diagnostic pop

TEST_F(CrashTest, StackOverflowOnADeclaredThreadIsReported) {
    ChildResult r = crashChild([] {
        std::thread([] {
            port::applyThreadPolicy(port::ThreadKind::Guest);
            recurse(0);
        }).join();
    });
    EXPECT_EQ(r.signal, SIGSEGV) << r.err;
    EXPECT_EQ(count(r.err, "=== exception SIGSEGV at 0x"), 1u) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find("=== crash: signal 11 (SIGSEGV) ==="), std::string::npos) << r.err.substr(0, 2000);
}

// An earlier handler that resolves faults (as a write watch does) keeps working; only the first fault is printed.
int g_resolved = 0;
void unprotect(int, siginfo_t* info, void*) {
    char* page = reinterpret_cast<char*>(uintptr_t(info->si_addr) & ~uintptr_t(4095));
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
    ++g_resolved;
}

TEST_F(CrashTest, FaultsResolvedByAnEarlierHandlerPassThroughAfterOneLine) {
    fs::path errFile = tmp / "stderr2.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        struct sigaction sa{};
        sa.sa_sigaction = unprotect;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &sa, nullptr);
        port::installCrashHandlers();
        void* mem = mmap(nullptr, 3 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        volatile char* p = static_cast<volatile char*>(mem);
        p[0] = 1;
        p[4096] = 2;
        p[8192] = 3;
        _exit(g_resolved == 3 && p[0] == 1 && p[8192] == 3 ? 0 : 10 + g_resolved);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string err = readFile(errFile);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_EQ(count(err, "=== exception SIGSEGV"), 1u) << err;
    EXPECT_EQ(err.find("=== crash"), std::string::npos) << err;
}

} // namespace
} // namespace porttest
