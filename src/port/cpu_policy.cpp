// Thread kinds and the priority each kind asks for; one log line per kind.
#include "port/cpu_policy.h"

#include "port/run_log.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace port {

namespace {

thread_local int t_kind = -1;
std::atomic<uint32_t> g_loggedKinds{0};
std::atomic<bool> g_policyOn{true};

const char* kindName(ThreadKind kind) {
    switch (kind) {
    case ThreadKind::Host: return "host";
    case ThreadKind::RenderWorker: return "render worker";
    case ThreadKind::Fifo: return "FIFO";
    case ThreadKind::Guest: return "guest";
    case ThreadKind::Timer: return "timer";
    case ThreadKind::Audio: return "audio";
    }
    return "?";
}

bool wantsHighest(ThreadKind kind) {
    return kind == ThreadKind::Host || kind == ThreadKind::Timer || kind == ThreadKind::Audio;
}

void logLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
    writeRunLog(text, std::char_traits<char>::length(text));
}

} // namespace

void applyCpuPolicy() {
    const char* qos = std::getenv("TK_CPU_QOS");
    g_policyOn.store(!(qos && qos[0] == '0'));
    if (!g_policyOn.load())
        logLine("[cpu] thread policy off (TK_CPU_QOS=0)");
}

void applyThreadPolicy(ThreadKind kind) {
    t_kind = int(kind);
    if (!g_policyOn.load())
        return;
    // A raised priority is a lower nice value for this thread; players usually lack the right to it.
    int nice = wantsHighest(kind) ? -10 : -5;
    pid_t tid = pid_t(syscall(SYS_gettid));
    bool failed = setpriority(PRIO_PROCESS, id_t(tid), nice) != 0;
    uint32_t bit = 1u << unsigned(kind);
    if (g_loggedKinds.fetch_or(bit) & bit)
        return;
    char line[160];
    std::snprintf(line, sizeof line, "[cpu] %s thread: priority %s%s, power throttling %s%s", kindName(kind),
                  wantsHighest(kind) ? "highest" : "above normal", failed ? " (failed)" : "", "unchanged", "");
    logLine(line);
}

void applyThreadPolicy(uint8_t kind) {
    if (kind > uint8_t(ThreadKind::Audio))
        return;
    applyThreadPolicy(ThreadKind(kind));
}

void sampleCpuClass() {
    // Samples count only on hybrid processors, which are not detected here.
}

void cpuPolicyTick() { sampleCpuClass(); }

int currentThreadKind() { return t_kind; }

} // namespace port
