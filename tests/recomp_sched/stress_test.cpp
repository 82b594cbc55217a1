// Eight guest threads pass tokens round a ring of guest thread queues while a timer interrupt
// keeps firing; a guest counter bumped without atomics proves only one ever ran guest code.
#include "guest_env.h"

#include "recomp/sched.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace schedtest {
namespace {

using namespace recomp;
using namespace schedguest;

std::atomic<bool> gTicking{true};
std::atomic<u32> gTicksArmed{0};

void armTick() {
    gTicksArmed++;
    sched::armTimer(0.0002, [](Ctx& c) {
        c.call(kTickFn);
        if (gTicking.load()) armTick();
    });
}

TEST(SchedStress, RingOfEightThreadsWithTimerInterrupts) {
    setUpGuest();
    // 100,000 sleeps in all; fewer where a sanitizer slows everything down.
    const char* env = std::getenv("TK_SCHED_STRESS_SWITCHES");
    const u32 switches = env ? static_cast<u32>(std::strtoul(env, nullptr, 10)) : 100000u;
    const u32 iterations = switches / kStressWorkers;

    for (u32 i = 0; i < kStressWorkers; i++) {
        u32 w = kStressWorkerBlocks + i * kWorkerSize;
        u32 next = (i + 1) % kStressWorkers;
        wr32(w + kWorkerIterations, iterations);
        wr32(w + kWorkerMyTokens, kStressTokens + i * 4);
        wr32(w + kWorkerMyQueue, kStressQueues + i * 8);
        wr32(w + kWorkerNextTokens, kStressTokens + next * 4);
        wr32(w + kWorkerNextQueue, kStressQueues + next * 8);
        wr32(w + kWorkerStamp, 0);
        wr32(kStressTokens + i * 4, i % 3 == 0 ? 1 : 0); // three tokens circulate
        // Two priorities, so wake-ups also preempt.
        ASSERT_TRUE(sched::create(osThreadAddr(i), kWorkerFn, w, stackTop(i), 0x1000, i % 2 ? 12 : 14, 0));
    }
    for (u32 i = 0; i < kStressWorkers; i++) sched::resume(osThreadAddr(i));
    armTick();
    sched::postInterrupt([](Ctx&) {}); // nobody holds the CPU yet: start the first thread

    bool done = sched::waitAllExited(90.0);
    gTicking = false;
    if (!done) sched::dump();
    ASSERT_TRUE(done);
    // The last armed tick may still be pending: let it fire (nobody holds the CPU any more, so it
    // runs on the timer thread) before reading the counts.
    ASSERT_TRUE(waitUntil([] { return rd32(kStressTicks) == gTicksArmed.load(); }));

    u32 ticks = rd32(kStressTicks);
    EXPECT_EQ(rd32(kStressViolations), 0u);
    EXPECT_EQ(rd32(kStressCounter), iterations * kStressWorkers + ticks);
    EXPECT_GT(ticks, 0u);
    for (u32 i = 0; i < kStressWorkers; i++)
        EXPECT_EQ(rd16(osThreadAddr(i) + sched::kOsState), sched::kOsMoribund) << i;
}

} // namespace
} // namespace schedtest
