// Crash handlers: the abort and terminate handlers end with code 3, fatal signals get a first-exception line.
// Everything reached from a signal handler writes with write() from stack buffers and takes no lock: no stdio,
// no heap, no dladdr (the loader's lock may be held by a thread inside dlopen).
#include "port/diagnostics/crash_handlers.h"

#include "port/diagnostics/code_address.h"
#include "port/diagnostics/safe_text.h"
#include "port/run_log.h"
#include "port/run_state.h"
#include "port/stream_capture.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>

namespace port {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGILL, SIGBUS, SIGFPE};
constexpr size_t kAltStackSize = 256 * 1024;

std::atomic<void (*)()> g_journalHook{nullptr};
std::atomic<int> g_firstException{0};
std::atomic<int> g_crashing{0};
// Standard error took nothing in time during a report: the rest of the report skips it.
std::atomic<bool> g_errorHeld{false};
constexpr int kErrorWaitMs = 100;

// A report's text on standard error, which may be held; the run log has it already. Written to the stream's
// own descriptor, not into the capture's pipe at 2: the process ends before the pipe's reader and the
// streams' writer would pass it on.
int writeToError(const char* data, size_t size) {
    if (g_errorHeld.load())
        return EAGAIN;
    const int error = detail::writeWhileTaken(streamFd(StdStream::Error), data, size, kErrorWaitMs);
    if (error == EAGAIN)
        g_errorHeld.store(true);
    return error;
}

// A piece of a report: standard error, where it may be held, or another descriptor (the run log).
template <size_t N> void emit(int fd, const detail::SafeText<N>& t) {
    if (fd == STDERR_FILENO)
        writeToError(t.buf, t.len);
    else
        detail::writeText(fd, t);
}
struct sigaction g_oldAbort{};
struct sigaction g_oldFault[32]{};

const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGILL: return "SIGILL";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    }
    return "signal";
}

void callJournal() {
    if (auto hook = g_journalHook.load())
        hook();
}

// Runs an earlier handler; false when there was none (default or ignore).
bool chain(const struct sigaction& old, int sig, siginfo_t* info, void* uctx) {
    if (old.sa_flags & SA_SIGINFO) {
        if (old.sa_sigaction) {
            old.sa_sigaction(sig, info, uctx);
            return true;
        }
        return false;
    }
    if (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN)
        return false;
    old.sa_handler(sig);
    return true;
}

// The crash record first: it is what the next start reads, whatever happens to the report after it.
void recordCrash(const char* reason) {
    markCrashed(reason);
    callJournal();
    writeCrashBacktrace(reason);
}

void onAbortSignal(int sig, siginfo_t* info, void* uctx) {
    if (g_crashing.exchange(1) == 0)
        recordCrash("abort()");
    chain(g_oldAbort, sig, info, uctx);
    _exit(3);
}

void onTerminate() {
    if (g_crashing.exchange(1) == 0)
        recordCrash("std::terminate");
    _exit(3);
}

void* faultPc(void* uctx) {
#if defined(__x86_64__)
    return reinterpret_cast<void*>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(static_cast<ucontext_t*>(uctx)->uc_mcontext.pc);
#else
    return nullptr;
#endif
}

void* faultSp(void* uctx) {
#if defined(__x86_64__)
    return reinterpret_cast<void*>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(static_cast<ucontext_t*>(uctx)->uc_mcontext.sp);
#else
    return nullptr;
#endif
}

void onFaultSignal(int sig, siginfo_t* info, void* uctx) {
    int savedErrno = errno;
    // First-chance line: only for the first fault of the process, also when a later handler resolves it.
    if (sig != SIGFPE && g_firstException.exchange(1) == 0) {
        void* pc = uctx ? faultPc(uctx) : nullptr;
        detail::CodeAddress where = detail::describeCodeAddress(pc);
        detail::SafeText<512> t;
        t.add("\n=== exception ").add(signalName(sig)).add(" at ").addPtr(pc).add(" (").add(where.module).add("+0x");
        t.addHex(uint32_t(where.moduleOffset)).add("), rsp ").addPtr(uctx ? faultSp(uctx) : nullptr).add(" ===\n");
        emit(STDERR_FILENO, t);
    }
    size_t slot = size_t(sig) < 32 ? size_t(sig) : 0;
    if (chain(g_oldFault[slot], sig, info, uctx)) {
        errno = savedErrno;
        return;
    }
    // Nobody else handles it: this is the crash.
    if (g_crashing.exchange(1) == 0) {
        detail::SafeText<64> reason;
        reason.add("signal ").addDec(uint64_t(sig)).add(" (").add(signalName(sig)).add(")");
        recordCrash(reason.c_str());
    }
    // Default action: the process ends by the signal, as an unhandled fault would.
    signal(sig, SIG_DFL);
    raise(sig);
    errno = savedErrno;
}

// One signal stack per thread; unmapped when the thread ends.
struct AltStack {
    void* mem = nullptr;
    ~AltStack() {
        if (!mem)
            return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        munmap(mem, kAltStackSize);
    }
};
thread_local AltStack t_altStack;

} // namespace

void setCrashJournalHook(void (*hook)()) { g_journalHook.store(hook); }

void recordFatalError() {
    markCrashed(nullptr);
    callJournal();
}

void ensureCrashStack() {
    if (t_altStack.mem)
        return;
    void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) == 0)
        t_altStack.mem = mem;
    else
        munmap(mem, kAltStackSize);
}

void writeBacktraceTo(int fd, const char* reason) {
    detail::SafeText<256> head;
    head.add("\n=== crash: ").add(reason).add(" ===\n");
    emit(fd, head);

    void* frames[64];
    int count = backtrace(frames, 64);
    detail::SafeText<96> thread;
    thread.add("  thread ").addDec(uint64_t(syscall(SYS_gettid))).add(", raw frames:\n");
    emit(fd, thread);
    // The raw list first: if symbol lookup fails, these lines are already out.
    for (int i = 0; i < count; ++i) {
        detail::CodeAddress where = detail::describeCodeAddress(frames[i]);
        detail::SafeText<512> line;
        line.add("  #").addDec(uint64_t(i), 2).add(" ").add(detail::baseName(where.module)).add("+0x");
        line.addHex(where.moduleOffset).add("\n");
        emit(fd, line);
    }
    for (int i = 0; i < count; ++i) {
        detail::CodeAddress where = detail::describeCodeAddress(frames[i]);
        detail::SafeText<640> line;
        line.add("  #").addDec(uint64_t(i), 2).add(" ").add(where.symbol ? where.symbol : "?").add("+0x");
        line.addHex(where.symbol ? where.symbolOffset : uintptr_t(frames[i])).add("\n");
        emit(fd, line);
    }
}

void writeCrashBacktrace(const char* reason) {
    // The run log first: standard error may be a stream nobody reads. With the standard streams taken
    // over, stderr already is the run log.
    int fd = runLogFd();
    if (fd >= 0 && !runLogIsStdout())
        writeBacktraceTo(fd, reason);
    writeBacktraceTo(STDERR_FILENO, reason);
}

void installCrashHandlers() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return; // a second install would chain to itself
    void* warm[1];
    backtrace(warm, 1); // loads the unwinder now: a signal handler must not be the first to need it
    detail::prepareCodeAddresses();
    ensureCrashStack();

    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sa.sa_sigaction = onAbortSignal;
    sigaction(SIGABRT, &sa, &g_oldAbort);
    std::set_terminate(onTerminate);
    sa.sa_sigaction = onFaultSignal;
    for (int sig : kFaultSignals)
        sigaction(sig, &sa, &g_oldFault[sig]);
}

} // namespace port
