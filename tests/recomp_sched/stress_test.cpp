// Eight guest threads pass tokens round a ring of guest thread queues while a timer interrupt
// keeps firing; a guest counter bumped without atomics proves only one ever ran guest code. The
// second run adds a host wait to every pass, ended by a host thread at any moment, so threads
// leave host code while others wake them, sleep, drain interrupts or hand the CPU on; it ends once
// every way back from a host wait has been taken often enough, the passes of the first run at most.
#include "guest_env.h"

#include "recomp/core/hle.h"
#include "recomp/core/sched.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace schedtest {
namespace {

using namespace recomp;
using namespace schedguest;

std::atomic<bool> gTicking{true};
std::atomic<u32> gTicksArmed{0}, gTicksRun{0};

void armTick() {
    gTicksArmed++;
    sched::armTimer(0.0002, [](Ctx& c) {
        c.call(kTickFn);
        if (gTicking.load()) armTick();
        gTicksRun++; // after the guest's writes: the test reads them once all ticks have run
    });
}

// The ways back from a host wait: to a free CPU, to one an interrupt drain holds, to one another guest
// thread holds.
enum WayBack { kToFreeCpu, kPastADrain, kToAHeldCpu, kWaysBack };
// Returns by each way that end the host-wait run: a return past a drain is the rarest, well below one
// in a thousand.
constexpr u32 kEnoughReturns[kWaysBack] = {2000, 20, 5000};

// Host waits of the workers: each ends when the opener has passed its gate since it began.
struct HostGates {
    std::mutex mu;
    std::condition_variable cv;
    bool open[kStressWorkers] = {};
    std::atomic<bool> stop{false};
    std::atomic<u32> returnsWithoutCpu{0};
    std::atomic<u32> returns[kWaysBack] = {};
};

HostGates& gates() {
    static HostGates* g = new HostGates; // guest threads may still be here while the process exits
    return *g;
}

// Switches in all (sleeps of the ring): 100,000 by default; fewer where a sanitizer slows things.
u32 stressSwitches(u32 normal) {
    const char* env = std::getenv("TK_SCHED_STRESS_SWITCHES");
    return env ? static_cast<u32>(std::strtoul(env, nullptr, 10)) * normal / 100000u : normal;
}

// Runs the ring to its end; hostWaits makes every worker wait in host code after each pass.
void runRing(u32 iterations, bool hostWaits) {
    wr32(kStressStop, 0);
    for (u32 i = 0; i < kStressWorkers; i++) {
        u32 w = kStressWorkerBlocks + i * kWorkerSize;
        u32 next = (i + 1) % kStressWorkers;
        wr32(w + kWorkerIterations, iterations);
        wr32(w + kWorkerMyTokens, kStressTokens + i * 4);
        wr32(w + kWorkerMyQueue, kStressQueues + i * 8);
        wr32(w + kWorkerNextTokens, kStressTokens + next * 4);
        wr32(w + kWorkerNextQueue, kStressQueues + next * 8);
        wr32(w + kWorkerStamp, 0);
        wr32(w + kWorkerHostWait, hostWaits ? i + 1 : 0);
        wr32(w + kWorkerPasses, 0);
        wr32(kStressTokens + i * 4, i % 3 == 0 ? 1 : 0); // three tokens circulate
        // Two priorities, so wake-ups and returns from host code also preempt.
        ASSERT_TRUE(sched::create(osThreadAddr(i), kWorkerFn, w, stackTop(i), 0x1000, i % 2 ? 12 : 14, 0));
    }
    // Opens every gate over and over, unrelated to what the guest does.
    std::thread opener;
    if (hostWaits)
        opener = std::thread([] {
            HostGates& g = gates();
            while (!g.stop.load()) {
                for (u32 i = 0; i < kStressWorkers; i++) {
                    std::lock_guard<std::mutex> lock(g.mu);
                    g.open[i] = true;
                }
                g.cv.notify_all();
                std::this_thread::yield();
            }
        });
    for (u32 i = 0; i < kStressWorkers; i++) sched::resume(osThreadAddr(i));
    armTick();
    sched::postInterrupt([](Ctx&) {}); // nobody holds the CPU yet: start the first thread

    bool done = sched::waitAllExited(90.0);
    gTicking = false;
    gates().stop = true;
    if (opener.joinable()) opener.join();
    if (!done) sched::dump();
    ASSERT_TRUE(done);
    // The last armed tick may still be pending: let it fire (nobody holds the CPU any more, so it
    // runs on the timer thread) before reading the counts.
    ASSERT_TRUE(waitUntil([] { return gTicksRun.load() == gTicksArmed.load(); }));

    u32 ticks = rd32(kStressTicks);
    u32 passes = 0;
    for (u32 i = 0; i < kStressWorkers; i++) {
        const u32 made = rd32(kStressWorkerBlocks + i * kWorkerSize + kWorkerPasses);
        EXPECT_LE(made, iterations) << i;
        // Without the stop every worker makes all its passes.
        if (rd32(kStressStop) == 0) EXPECT_EQ(made, iterations) << i;
        passes += made;
    }
    if (hostWaits) {
        const HostGates& g = gates();
        std::printf("[stress] %u passes; host waits ended to a free CPU %u, past a drain %u, to a held CPU %u times\n",
                    passes, g.returns[kToFreeCpu].load(), g.returns[kPastADrain].load(), g.returns[kToAHeldCpu].load());
    }
    EXPECT_EQ(rd32(kStressViolations), 0u);
    EXPECT_EQ(gates().returnsWithoutCpu.load(), 0u);
    EXPECT_EQ(rd32(kStressCounter), passes + ticks);
    EXPECT_GT(ticks, 0u);
    for (u32 i = 0; i < kStressWorkers; i++)
        EXPECT_EQ(rd16(osThreadAddr(i) + sched::kOsState), sched::kOsMoribund) << i;
}

} // namespace

// A worker's host wait: the CPU is given away for it and taken back after.
HLE(TestHostWait) {
    u32 i = c.r[3];
    HostGates& g = gates();
    sched::releaseCpu();
    {
        std::unique_lock<std::mutex> lock(g.mu);
        g.open[i] = false;
        g.cv.wait(lock, [&] { return g.open[i] || g.stop.load(); });
    }
    WayBack way;
    {
        std::lock_guard<std::mutex> lock(sched::schedMutex());
        const GuestThread* holder = sched::running();
        way = !holder ? kToFreeCpu : holder == sched::irqRunner() ? kPastADrain : kToAHeldCpu;
    }
    sched::reacquireCpu();
    // Back in guest code only as the CPU's holder.
    if (sched::running() != sched::current()) g.returnsWithoutCpu++;
    g.returns[way]++;
    // As the CPU's holder: no guest code reads the stop word meanwhile.
    bool enough = true;
    for (int w = 0; w < kWaysBack; w++) enough = enough && g.returns[w].load() >= kEnoughReturns[w];
    if (enough) wr32(kStressStop, 1);
}

namespace {

TEST(SchedStress, RingOfEightThreadsWithTimerInterrupts) {
    setUpGuest();
    runRing(stressSwitches(100000) / kStressWorkers, false);
}

TEST(SchedStress, RingWithHostWaitsEndedWhileOthersRun) {
    setUpGuest();
    runRing(stressSwitches(40000) / kStressWorkers, true);
}

} // namespace
} // namespace schedtest
