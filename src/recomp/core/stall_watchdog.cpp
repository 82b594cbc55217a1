// The stall watchdog thread and its check.
#include "recomp/core/stall_watchdog.h"

#include "recomp/core/sched.h"
#include "recomp/core/sched_internal.h"
#include "recomp/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace recomp::sched {

namespace {
constexpr s64 kStallNs = 10'000'000;
// The pendingSince() stamp of the last stall reported. A stall outlasts many checks, so comparing
// stamps limits it to one line; a new stamp can be reported again.
std::atomic<s64> gLastReported{0};
} // namespace

std::atomic<bool>& stallTracking() {
    static std::atomic<bool> on{false};
    return on;
}

std::atomic<s64>& pendingSince() {
    static std::atomic<s64> since{0};
    return since;
}

std::string stallCheck(s64 nowNs) {
    s64 since = pendingSince().load();
    // A stamp of 0 means nothing is pending. With a stamp of 5 ms, a check at 14 ms stays silent
    // (9 ms) and one at 15 ms reports.
    if (since == 0 || since == gLastReported.load() || nowNs - since < kStallNs) return {};
    gLastReported.store(since);
    double ms = static_cast<double>(nowNs - since) / 1e6;
    char buf[512];
    // No lock: a stalled thread may hold the scheduler mutex. Records are never freed, and the
    // registers are read as they are at this moment.
    GuestThread* r = state().running.load();
    // Only a real guest thread has registers worth printing; null and the irqRunner() marker take
    // the short form below.
    if (r && r != irqRunner()) {
        const Ctx& c = r->ctx;
        char recent[12 * 9 + 1] = "";
        u32 pos = c.ringPos;
        size_t len = 0;
        // ringPos keeps counting and only the index wraps at 32: at 40 this prints entries 28 to
        // 39, from slots 28 to 31 and then 0 to 7. Twelve entries of nine characters plus the
        // terminator exactly fill the buffer.
        for (u32 i = pos > 12 ? pos - 12 : 0; i < pos; i++)
            len += std::snprintf(recent + len, sizeof recent - len, " %08X", c.ring[i % 32]);
        std::snprintf(buf, sizeof buf, "[stall] irq pending %.1f ms: running %08X prio %d lr %08X fn %08X msr %04X recent%s",
                      ms, r->osThread, r->priority, c.lr, c.lastFn, c.msr, recent);
    } else {
        std::snprintf(buf, sizeof buf, "[stall] irq pending %.1f ms: running %s", ms, r ? "irq" : "none");
    }
    return buf;
}

void stallWatchdog() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::string line = stallCheck(monotonicNs());
        if (!line.empty()) log("%s", line.c_str());
    }
}

bool startStallWatchdog() {
    if (!std::getenv("TK_IRQ_STALL")) return false;
    spawnDetached(stallWatchdog);
    return true;
}

namespace testing {
void enableStallTracking() { stallTracking().store(true); }
} // namespace testing

} // namespace recomp::sched
