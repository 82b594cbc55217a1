// Stack dumps of other threads: each one is asked by a signal to capture its own return addresses.
#include "port/diagnostics/stack_dump.h"

#include "port/diagnostics/code_address.h"
#include "port/diagnostics/safe_text.h"
#include "port/log_line.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <thread>

namespace port {

namespace {

constexpr int kMaxFrames = 40;

// One request at a time (the dump mutex); the signalled thread fills it.
struct DumpSlot {
    std::atomic<pid_t> tid{0};
    std::atomic<int> state{0}; // 0 idle, 1 asked, 2 answered
    void* frames[kMaxFrames];
    int count = 0;
};

DumpSlot g_slot;
std::mutex g_dumpMutex;
std::once_flag g_installOnce;

int dumpSignal() { return SIGRTMIN + 3; }

void onDumpSignal(int, siginfo_t*, void*) {
    int saved = errno;
    pid_t self = pid_t(syscall(SYS_gettid));
    if (g_slot.state.load() == 1 && g_slot.tid.load() == self) {
        g_slot.count = backtrace(g_slot.frames, kMaxFrames);
        g_slot.state.store(2);
    }
    errno = saved;
}

void install() {
    void* warm[1];
    backtrace(warm, 1); // loads the unwinder before any signal needs it
    detail::prepareCodeAddresses();
    struct sigaction sa{};
    sa.sa_sigaction = onDumpSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(dumpSignal(), &sa, nullptr);
}

// One line of the dump: the run log, then standard error.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    detail::logLineV(format, ap, true);
    va_end(ap);
}

// "name+0xdisp", demangled where possible, or the module's name and offset. Names are looked up without the
// loader's lock, so a main thread stuck inside dlopen does not stop the report about it.
void printFrame(int index, void* addr) {
    detail::CodeAddress where = detail::describeCodeAddress(addr);
    const char* name = "?";
    char* demangled = nullptr;
    uintptr_t disp = uintptr_t(addr);
    if (where.symbol) {
        int status = 0;
        demangled = abi::__cxa_demangle(where.symbol, nullptr, nullptr, &status);
        name = demangled ? demangled : where.symbol;
        disp = where.symbolOffset;
    } else if (where.module[0] != '?') {
        name = detail::baseName(where.module);
        disp = where.moduleOffset;
    }
    say("  #%02d %s+0x%llx", index, name, (unsigned long long)disp);
    std::free(demangled);
}

} // namespace

bool dumpThreadStack(pid_t tid) {
    std::call_once(g_installOnce, install);
    std::lock_guard lock(g_dumpMutex);
    g_slot.count = 0;
    g_slot.tid.store(tid);
    g_slot.state.store(1);
    if (syscall(SYS_tgkill, getpid(), tid, dumpSignal()) != 0) {
        g_slot.state.store(0);
        return false;
    }
    // A thread that does not answer in time (blocked signals, stopped) is left out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (g_slot.state.load() != 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_slot.state.exchange(0) != 2)
        return false;
    say("--- thread %d ---", int(tid));
    for (int i = 0; i < g_slot.count; ++i)
        printFrame(i, g_slot.frames[i]);
    return true;
}

void dumpAllThreadStacks(const char* title) {
    detail::logLine("", true);
    say("=== %s: all thread stacks ===", title);
    pid_t self = pid_t(syscall(SYS_gettid));
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            pid_t tid = pid_t(std::atoi(e->d_name));
            if (tid > 0 && tid != self)
                dumpThreadStack(tid);
        }
        closedir(dir);
    }
    detail::logLine("=== end of thread stacks ===", true);
}

} // namespace port
