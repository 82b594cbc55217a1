// Guest thread switch latency (token ping-pong through guest thread queues) and interrupt
// post-to-handler latency, with median and 99th percentile. Prints its figures; not a test.
#include "guest/guest_layout.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/core/module_loader.h"
#include "recomp/core/sched.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace recomp;
using namespace schedguest;
using Clock = std::chrono::steady_clock;

// Filled by BenchStamp while the workers run; switchLatency reads it only after waitAllExited has
// succeeded.
std::vector<Clock::time_point> gStamps;

HLE(TestSleep) { sched::sleepOn(c.r[3]); }
HLE(TestWakeup) { sched::wakeup(c.r[3]); }
HLE(BenchStamp) { gStamps.push_back(Clock::now()); }

// Takes its samples by value because it sorts them, and needs at least one. A quantile is the
// element at q * n: the median of 20000 samples is index 10000. Input is in nanoseconds, output in
// microseconds.
void report(const char* what, std::vector<double> ns) {
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns[std::min(ns.size() - 1, static_cast<size_t>(q * ns.size()))] / 1000.0; };
    std::printf("%-44s n=%-7zu median %8.2f us   p99 %8.2f us   max %9.2f us\n", what, ns.size(), at(0.5), at(0.99),
                ns.back() / 1000.0);
}

// Two guest threads pass one token back and forth: every hand-over is a sleepOn/wakeup switch.
void switchLatency(u32 switches) {
    // Reserved up front so that growing the vector does not add copying time to a measured
    // interval.
    gStamps.reserve(switches + 1);
    // The workers are cross-linked: each one's next token and queue are the other's own. Tokens
    // lie 4 bytes apart and queues 8, so worker 0 owns offset 0 in both and passes on to offsets 4
    // and 8.
    for (u32 i = 0; i < 2; i++) {
        u32 w = kStressWorkerBlocks + i * kWorkerSize;
        u32 next = 1 - i;
        // The total is split between the two workers: 200000 switches make 100000 iterations each.
        wr32(w + kWorkerIterations, switches / 2);
        wr32(w + kWorkerMyTokens, kStressTokens + i * 4);
        wr32(w + kWorkerMyQueue, kStressQueues + i * 8);
        wr32(w + kWorkerNextTokens, kStressTokens + next * 4);
        wr32(w + kWorkerNextQueue, kStressQueues + next * 8);
        wr32(w + kWorkerStamp, 1);
        // Exactly one token exists, and worker 0 starts with it.
        wr32(kStressTokens + i * 4, i == 0 ? 1 : 0);
        sched::create(0x80010000 + i * 0x400, kWorkerFn, w, 0x80080000 + i * 0x2000, 0x1000, 10, 0);
    }
    sched::resume(0x80010000);
    sched::resume(0x80010400);
    sched::postInterrupt([](Ctx&) {});
    if (!sched::waitAllExited(120)) {
        std::fprintf(stderr, "ping-pong did not finish\n");
        std::exit(1);
    }
    // Each sample is the gap between neighbouring stamps, so n stamps give n - 1 samples.
    std::vector<double> ns;
    for (size_t i = 1; i < gStamps.size(); i++)
        ns.push_back(std::chrono::duration<double, std::nano>(gStamps[i] - gStamps[i - 1]).count());
    report("thread switch (sleep/wakeup ping-pong)", ns);
}

// Interrupts posted from a host thread while a guest thread runs a polling loop.
void interruptLatency(u32 posts, bool guestRunning) {
    // The guest word handed to kSpinFn as its argument. It is cleared before the thread is created
    // and set to 1 after the last sample, ahead of the wait for the thread to exit.
    constexpr u32 kFlag = 0x80120000;
    std::atomic<bool> handled{false};
    Clock::time_point posted, ran;
    if (guestRunning) {
        wr32(kFlag, 0);
        sched::create(0x80011000, kSpinFn, kFlag, 0x80090000, 0x1000, 10, 0);
        sched::resume(0x80011000);
        sched::postInterrupt([](Ctx&) {});
    }
    std::vector<double> ns;
    for (u32 i = 0; i < posts; i++) {
        // Must be cleared before the post: a true left from the previous round would end the wait
        // at once and pair the new posted time with an old ran.
        handled = false;
        posted = Clock::now();
        // The handler captures locals by reference, which holds because the loop below waits for
        // it to finish. It writes ran before handled, so once the host sees true, ran is complete.
        sched::postInterrupt([&](Ctx&) {
            ran = Clock::now();
            handled = true;
        });
        while (!handled.load()) std::this_thread::yield();
        ns.push_back(std::chrono::duration<double, std::nano>(ran - posted).count());
    }
    if (guestRunning) {
        wr32(kFlag, 1);
        sched::waitAllExited(10);
        report("interrupt post -> handler (guest thread polls)", ns);
    } else {
        report("interrupt post -> handler (CPU idle, runs inline)", ns);
    }
}

} // namespace

int main(int argc, char** argv) {
    u32 switches = argc > 1 ? static_cast<u32>(std::strtoul(argv[1], nullptr, 10)) : 200000;
    g_mem = allocGuestMemory();
    std::string error;
    if (!g_mem || !loadGameModule(TK_SCHED_GUEST_MODULE, error)) {
        std::fprintf(stderr, "setup failed: %s\n", error.c_str());
        return 1;
    }
    // Set before the first postInterrupt, which happens inside switchLatency.
    sched::setInterruptContext(Ctx{}, 0x80300000);
    std::printf("hardware threads: %u\n", std::thread::hardware_concurrency());
    switchLatency(switches);
    // The idle case goes first, while no spinning guest thread exists; switchLatency returns only
    // after its workers have exited.
    interruptLatency(20000, false);
    interruptLatency(20000, true);
    return 0;
}
