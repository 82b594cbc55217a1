// Guest thread scheduling with guest code from the test module. Each test runs in a process of
// its own (ctest runs every discovered test separately), since the scheduler lives for the process.
#include "guest_env.h"

#include "recomp/core/gx_seam.h"
#include "recomp/core/sched.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace schedtest {
namespace {

using namespace recomp;
using namespace schedguest;
using ::testing::ElementsAre;

class Sched : public ::testing::Test {
protected:
    void SetUp() override { setUpGuest(); }

    // Nobody holds the guest CPU: a no-op interrupt makes the poster drain and pick a thread.
    static void kick() { sched::postInterrupt([](Ctx&) {}); }
    static bool allExited() { return sched::waitAllExited(10.0); }
    static u32 guestState(int i) { return rd16(osThreadAddr(i) + sched::kOsState); }
    static u32 exitValue(int i) { return rd32(osThreadAddr(i) + sched::kOsExitValue); }
};

TEST_F(Sched, CreateChecksPriorityAndStartsSuspended) {
    Script s(scriptAddr(0));
    s.log(1).end();
    EXPECT_FALSE(createScriptThread(0, 32, s));
    EXPECT_FALSE(createScriptThread(0, -1, s));
    EXPECT_TRUE(sched::isTerminated(osThreadAddr(0)));
    ASSERT_TRUE(createScriptThread(0, 31, s, 1));
    EXPECT_EQ(guestState(0), sched::kOsReady);
    EXPECT_EQ(rd32(osThreadAddr(0) + sched::kOsSuspend), 1u);
    EXPECT_EQ(rd32(osThreadAddr(0) + sched::kOsPriority), 31u);
    EXPECT_EQ(rd16(osThreadAddr(0) + sched::kOsAttr), 1u);
    EXPECT_EQ(rd32(osThreadAddr(0) + sched::kOsStackEnd), stackTop(0) - 0x1000);
    EXPECT_EQ(rd32(stackTop(0) - 0x1000), 0xDEADBABEu);
    EXPECT_EQ(sched::find(osThreadAddr(0))->ctx.r[1], stackTop(0) - 8);

    kick(); // runnable threads only: a suspended one stays put
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(sched::running(), nullptr);

    EXPECT_EQ(sched::resume(osThreadAddr(0)), 1);
    kick();
    EXPECT_TRUE(allExited());
    EXPECT_THAT(eventValues(), ElementsAre(1u));
    EXPECT_EQ(guestState(0), sched::kOsMoribund);
}

TEST_F(Sched, EqualPriorityNeverPreemptsAndCreationOrderBreaksTies) {
    // Thread 0 resumes its equal, thread 1: 0 keeps the CPU until it ends.
    Script s0(scriptAddr(0)), s1(scriptAddr(1)), s2(scriptAddr(2));
    s0.log(1).op(kOpResume, osThreadAddr(1)).log(2).end();
    s1.log(3).end();
    s2.log(4).end();
    // Creation order 2, 1, 0: when 0 resumes 1, the scan finds 1 first, yet 0 keeps the CPU.
    ASSERT_TRUE(createScriptThread(2, 10, s2));
    ASSERT_TRUE(createScriptThread(1, 10, s1));
    ASSERT_TRUE(createScriptThread(0, 10, s0));
    sched::resume(osThreadAddr(0));
    sched::resume(osThreadAddr(2));
    kick(); // 2 and 0 are ready at the same priority: 2 was created first
    ASSERT_TRUE(allExited());
    EXPECT_THAT(eventValues(), ElementsAre(4u, 1u, 2u, 3u));
}

TEST_F(Sched, ResumingABetterThreadSwitchesAtOnce) {
    Script s0(scriptAddr(0)), s1(scriptAddr(1));
    s0.log(1).op(kOpResume, osThreadAddr(1)).op(kOpLogR3).log(2)
        .op(kOpResume, osThreadAddr(1)).op(kOpLogR3) // already 0: returns 0, field stays 0
        .end();
    s1.log(3).end();
    ASSERT_TRUE(createScriptThread(0, 10, s0));
    ASSERT_TRUE(createScriptThread(1, 5, s1));
    sched::resume(osThreadAddr(0));
    kick();
    ASSERT_TRUE(allExited());
    EXPECT_THAT(eventValues(), ElementsAre(1u, 3u, 1u, 2u, 0u));
    EXPECT_EQ(rd32(osThreadAddr(1) + sched::kOsSuspend), 0u);
}

TEST_F(Sched, SelfSuspendEmptiesTheCpuUntilAHandlerResumes) {
    Script s0(scriptAddr(0)), h(scriptAddr(1));
    s0.log(1).op(kOpSuspend, osThreadAddr(0)).op(kOpWaitFlag, flagAddr(0)).log(2).end();
    h.log(50).op(kOpResume, osThreadAddr(0)).end();
    ASSERT_TRUE(createScriptThread(0, 10, s0));
    sched::resume(osThreadAddr(0));
    kick();
    ASSERT_TRUE(waitForEvent(1));
    ASSERT_TRUE(waitUntil([] { return sched::running() == nullptr; }));
    EXPECT_EQ(guestState(0), sched::kOsReady);
    EXPECT_EQ(rd32(osThreadAddr(0) + sched::kOsSuspend), 1u);

    // Nobody holds the CPU: the handler runs before postInterrupt returns, on this thread, and
    // the thread it resumed is running when it does.
    sched::postInterrupt(scriptHandler(h));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].value, 50u);
    EXPECT_EQ(ev[1].thread, 0u);
    EXPECT_EQ(sched::running(), sched::find(osThreadAddr(0)));
    EXPECT_FALSE(sched::inInterrupt());
    raiseGuestFlag(flagAddr(0));
    ASSERT_TRUE(allExited());
    EXPECT_THAT(eventValues(), ElementsAre(1u, 50u, 2u));
}

TEST_F(Sched, ExitCancelAndJoinAreMirroredIntoTheGuestRecord) {
    // 2 joins 0; 1 sleeps on a queue; 0 cancels 1 and exits with a value.
    Script s0(scriptAddr(0)), s1(scriptAddr(1)), s2(scriptAddr(2));
    s2.op(kOpSleep, osThreadAddr(0) + sched::kOsJoinQueue).log(20).end();
    s1.op(kOpSleep, queueAddr(0)).log(30).end();
    s0.log(10).op(kOpCancel, osThreadAddr(1)).log(11).op(kOpExit, 0x1234).log(12).end();
    ASSERT_TRUE(createScriptThread(0, 10, s0));
    ASSERT_TRUE(createScriptThread(1, 9, s1));
    ASSERT_TRUE(createScriptThread(2, 8, s2));
    for (int i = 0; i < 3; i++) sched::resume(osThreadAddr(i));
    kick();
    ASSERT_TRUE(allExited());
    // The cancelled thread ran only after everyone else, and never past its sleep.
    EXPECT_THAT(eventValues(), ElementsAre(10u, 11u, 20u));
    EXPECT_EQ(exitValue(0), 0x1234u);
    EXPECT_EQ(exitValue(1), queueAddr(0)); // whatever r3 held
    EXPECT_EQ(exitValue(2), 20u);          // r3 after its last call
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(guestState(i), sched::kOsMoribund) << i;
        EXPECT_TRUE(sched::isTerminated(osThreadAddr(i))) << i;
    }
    EXPECT_EQ(sched::priority(osThreadAddr(1)), 32);
}

TEST_F(Sched, CancelledWhileBlockedInHostCodeWaitsForTheCpuThenExits) {
    // 0 blocks in host code; 1 cancels it and keeps the CPU while 0's host wait ends. 0 must not
    // run guest code again: it waits for the CPU and leaves.
    Script s0(scriptAddr(0)), s1(scriptAddr(1));
    s0.log(10).op(kOpBlockHost, 0).log(11).end();
    s1.log(20).op(kOpCancel, osThreadAddr(0)).log(21).op(kOpWaitFlag, flagAddr(0)).log(22).end();
    ASSERT_TRUE(createScriptThread(0, 10, s0));
    ASSERT_TRUE(createScriptThread(1, 12, s1));
    sched::resume(osThreadAddr(0));
    sched::resume(osThreadAddr(1));
    kick();
    ASSERT_TRUE(waitForEvent(21));
    EXPECT_EQ(sched::find(osThreadAddr(0))->waitQueue, sched::kHostWaitQueue);
    openGate(0);
    ASSERT_TRUE(waitUntil([] { return gateWaiters() == 0; }));
    // 0's host wait is over, but 1 still holds the CPU (it is polling).
    EXPECT_EQ(sched::running(), sched::find(osThreadAddr(1)));
    raiseGuestFlag(flagAddr(0));
    ASSERT_TRUE(allExited());
    EXPECT_THAT(eventValues(), ElementsAre(10u, 20u, 21u, 22u));
    EXPECT_EQ(guestState(0), sched::kOsMoribund);
}

// The end-of-thread work (the GX hook, which may wait at the frame gate with the CPU given away) runs
// whole after a cancel: the cancel that ended the thread does not unwind it when it takes the CPU back,
// and neither does another cancel while it waits.
TEST_F(Sched, ACancelledThreadsEndOfThreadWorkRunsWhole) {
    static std::atomic<int> begun{0}, done{0};
    setGxHooks({nullptr, nullptr, [] {
                    if (sched::currentThreadAddress() != osThreadAddr(1)) return;
                    begun++;
                    blockInHost(1);
                    done++;
                }});
    // 1 sleeps for good; 0 cancels it and waits in host code, so 1 ends and its hook waits too; 0
    // cancels 1 again and ends; then 1's hook gets the CPU back.
    Script s0(scriptAddr(0)), s1(scriptAddr(1));
    s1.op(kOpSleep, queueAddr(0)).log(30).end();
    s0.log(10).op(kOpCancel, osThreadAddr(1)).log(11).op(kOpBlockHost, 0).op(kOpCancel, osThreadAddr(1)).log(12).end();
    ASSERT_TRUE(createScriptThread(0, 10, s0));
    ASSERT_TRUE(createScriptThread(1, 9, s1));
    sched::resume(osThreadAddr(0));
    sched::resume(osThreadAddr(1));
    kick();
    ASSERT_TRUE(waitUntil([] { return gateWaiters() == 2; }));
    EXPECT_EQ(begun.load(), 1);
    openGate(0);
    ASSERT_TRUE(waitForEvent(12));
    openGate(1);
    ASSERT_TRUE(allExited());
    EXPECT_EQ(done.load(), 1) << "the hook ran whole";
    EXPECT_THAT(eventValues(), ElementsAre(10u, 11u, 12u));
    EXPECT_EQ(guestState(1), sched::kOsMoribund);
    setGxHooks({});
}

TEST_F(Sched, HostWaitGivesTheCpuAwayAndTakesItBack) {
    Script s0(scriptAddr(0)), s1(scriptAddr(1));
    s0.log(10).op(kOpBlockHost, 1).log(11).end();
    s1.log(20).op(kOpWaitFlag, flagAddr(1)).log(21).end();
    ASSERT_TRUE(createScriptThread(0, 5, s0));
    ASSERT_TRUE(createScriptThread(1, 12, s1));
    sched::resume(osThreadAddr(0));
    sched::resume(osThreadAddr(1));
    kick();
    ASSERT_TRUE(waitForEvent(20));
    EXPECT_EQ(guestState(0), sched::kOsWaiting);
    // 0 is better: when its wait ends, 1 yields to it at its next poll.
    openGate(1);
    ASSERT_TRUE(waitForEvent(11));
    raiseGuestFlag(flagAddr(1));
    ASSERT_TRUE(allExited());
    EXPECT_THAT(eventValues(), ElementsAre(10u, 20u, 11u, 21u));
}

TEST_F(Sched, InterruptsStayDeferredWhileEeIsOff) {
    Script s0(scriptAddr(0)), h(scriptAddr(1));
    s0.op(kOpEeOff).op(kOpRaiseFlag, flagAddr(0)).op(kOpWaitFlag, flagAddr(1)).log(1).op(kOpEeOn).log(2).end();
    h.log(50).end();
    ASSERT_TRUE(createScriptThread(0, 10, s0));
    sched::resume(osThreadAddr(0));
    kick();
    ASSERT_TRUE(waitUntil([] { return guestFlag(flagAddr(0)) != 0; }));
    sched::postInterrupt(scriptHandler(h)); // the thread polls, but with EE off
    EXPECT_EQ(sched::queuedInterrupts(), 1u);
    EXPECT_TRUE(__atomic_load_n(sched::irqPendingFlag(), __ATOMIC_ACQUIRE));
    raiseGuestFlag(flagAddr(1));
    ASSERT_TRUE(allExited());
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_THAT(eventValues(), ElementsAre(1u, 50u, 2u));
    EXPECT_EQ(ev[1].thread, osThreadAddr(0)); // drained by the running thread at its poll
    EXPECT_FALSE(__atomic_load_n(sched::irqPendingFlag(), __ATOMIC_ACQUIRE));
}

TEST_F(Sched, SleepWithAPendingInterruptDrainsItAndRunsOnWhenWoken) {
    Script s0(scriptAddr(0)), h(scriptAddr(1));
    s0.op(kOpEeOff).op(kOpRaiseFlag, flagAddr(0)).op(kOpWaitFlag, flagAddr(1))
        .op(kOpSleep, queueAddr(3)).log(2).end();
    h.log(50).op(kOpWake, queueAddr(3)).end();
    ASSERT_TRUE(createScriptThread(0, 10, s0));
    sched::resume(osThreadAddr(0));
    kick();
    ASSERT_TRUE(waitUntil([] { return guestFlag(flagAddr(0)) != 0; }));
    sched::postInterrupt(scriptHandler(h));
    raiseGuestFlag(flagAddr(1));
    ASSERT_TRUE(allExited());
    std::vector<Event> ev = events();
    EXPECT_THAT(eventValues(), ElementsAre(50u, 2u));
    EXPECT_EQ(ev[0].thread, osThreadAddr(0)); // the sleeping thread ran the handler itself
}

TEST_F(Sched, HandlersPostedByHandlersRunInTheSameDrainInOrder) {
    Script a(scriptAddr(0)), b(scriptAddr(1)), c(scriptAddr(2));
    a.log(1).end();
    b.log(2).end();
    c.log(3).end();
    auto hb = scriptHandler(b), hc = scriptHandler(c), ha = scriptHandler(a);
    sched::postInterrupt([&](Ctx& ctx) {
        ha(ctx);
        EXPECT_TRUE(sched::inInterrupt());
        EXPECT_EQ(ctx.msr, 0u);
        EXPECT_EQ(ctx.r[1], 0x80300000u);
        EXPECT_EQ(ctx.r[13], 0x80510000u);
        sched::postInterrupt(hb);
        sched::postInterrupt(hc);
    });
    EXPECT_THAT(eventValues(), ElementsAre(1u, 2u, 3u));
    EXPECT_EQ(sched::running(), nullptr);
    EXPECT_FALSE(__atomic_load_n(sched::irqPendingFlag(), __ATOMIC_ACQUIRE));
}

TEST_F(Sched, ShutdownUnwindsEveryWaitingThread) {
    EXPECT_TRUE(sched::waitAllExited(0)); // nothing created yet
    for (int i = 0; i < 4; i++) {
        Script s(scriptAddr(i));
        s.log(i).op(kOpSleep, queueAddr(i)).log(100 + i).end();
        ASSERT_TRUE(createScriptThread(i, 10 + i, s));
        sched::resume(osThreadAddr(i));
    }
    Script never(scriptAddr(5)), host(scriptAddr(6));
    never.log(99).end();
    ASSERT_TRUE(createScriptThread(5, 3, never)); // still suspended
    host.log(4).op(kOpBlockHost, 2).log(104).end();
    ASSERT_TRUE(createScriptThread(6, 20, host));
    sched::resume(osThreadAddr(6));
    kick();
    ASSERT_TRUE(waitUntil([] { return events().size() == 5 && gateWaiters() == 1; }));
    EXPECT_FALSE(sched::waitAllExited(0));
    sched::shutdown();
    openGate(2); // a thread blocked in host code leaves when its host wait ends
    EXPECT_TRUE(sched::waitAllExited(2.0));
    EXPECT_THAT(eventValues(), ElementsAre(0u, 1u, 2u, 3u, 4u));
    for (int i : {0, 1, 2, 3, 5, 6}) EXPECT_EQ(guestState(i), sched::kOsMoribund) << i;
}

TEST_F(Sched, RecreatingAtAnAddressReplacesOnlyAnExitedRecord) {
    Script s0(scriptAddr(0)), s1(scriptAddr(1));
    s0.log(1).end();
    s1.log(2).end();
    ASSERT_TRUE(createScriptThread(0, 10, s0));
    sched::resume(osThreadAddr(0));
    kick();
    ASSERT_TRUE(allExited());
    size_t before = sched::threadsSnapshot().size();
    ASSERT_TRUE(createScriptThread(0, 11, s1)); // the exited record is dropped
    EXPECT_EQ(sched::threadsSnapshot().size(), before);
    GuestThread* live = sched::find(osThreadAddr(0));
    ASSERT_TRUE(createScriptThread(0, 12, s1)); // a live one is kept; lookups find the older
    EXPECT_EQ(sched::threadsSnapshot().size(), before + 1);
    EXPECT_EQ(sched::find(osThreadAddr(0)), live);
    EXPECT_EQ(sched::priority(osThreadAddr(0)), 11);
}

TEST_F(Sched, UnknownAddressesAreHarmless) {
    u32 nobody = 0x80FFF000;
    EXPECT_EQ(sched::suspend(nobody), 0);
    EXPECT_EQ(sched::resume(nobody), 0);
    EXPECT_EQ(sched::priority(nobody), 0);
    EXPECT_TRUE(sched::isTerminated(nobody));
    sched::cancel(nobody);
    sched::detach(nobody);
    EXPECT_EQ(sched::currentThreadAddress(), 0u);
    EXPECT_FALSE(sched::mayYield());
    sched::releaseCpu(); // no guest thread: nothing happens
    sched::reacquireCpu();
}

// A handler that cancels the thread on whose host thread it runs: the handler finishes, the thread
// leaves afterwards, and the guest CPU stays usable (a later thread runs).
struct CancelCase {
    const char* name;
    bool sleeps; // the handler runs in the idle drain of a sleep; else at the thread's poll
};

void PrintTo(const CancelCase& k, std::ostream* os) { *os << k.name; }

class CancelInHandler : public ::testing::TestWithParam<CancelCase> {
protected:
    void SetUp() override { setUpGuest(); }
};

TEST_P(CancelInHandler, FinishesTheHandlerThenTheThreadLeaves) {
    const CancelCase& k = GetParam();
    Script s0(scriptAddr(0)), h(scriptAddr(1)), s1(scriptAddr(2));
    if (k.sleeps) s0.op(kOpEeOff);
    s0.op(kOpRaiseFlag, flagAddr(0)).op(kOpWaitFlag, flagAddr(1));
    if (k.sleeps)
        s0.op(kOpSleep, queueAddr(3)); // nothing else runnable: drains the queued handler
    else
        s0.op(kOpPoll); // the handler was posted before the flag: this poll runs it at the latest
    s0.log(2).end();
    h.op(kOpCancel, osThreadAddr(0)).log(50).end();
    s1.log(60).end();
    ASSERT_TRUE(createScriptThread(0, 10, s0));
    sched::resume(osThreadAddr(0));
    sched::postInterrupt([](Ctx&) {});
    ASSERT_TRUE(waitUntil([] { return guestFlag(flagAddr(0)) != 0; }));
    sched::postInterrupt(scriptHandler(h)); // thread 0 holds the CPU: it runs the handler itself
    raiseGuestFlag(flagAddr(1));
    ASSERT_TRUE(waitUntil([] { return sched::isTerminated(osThreadAddr(0)); }));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].value, 50u);
    EXPECT_EQ(ev[0].thread, osThreadAddr(0));
    EXPECT_EQ(rd16(osThreadAddr(0) + sched::kOsState), sched::kOsMoribund);

    ASSERT_TRUE(createScriptThread(1, 10, s1));
    sched::resume(osThreadAddr(1));
    sched::postInterrupt([](Ctx&) {});
    ASSERT_TRUE(sched::waitAllExited(10.0));
    EXPECT_THAT(eventValues(), ElementsAre(50u, 60u));
}

INSTANTIATE_TEST_SUITE_P(Where, CancelInHandler,
                         ::testing::Values(CancelCase{"IdleDrainOfASleep", true}, CancelCase{"Poll", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A handler run at a guest thread's poll asks to exit that thread.
void exitInsideAHandler() {
    Script s0(scriptAddr(0));
    Script h(scriptAddr(1));
    s0.op(kOpWaitFlag, flagAddr(0)).end();
    h.op(kOpExit, 7).end();
    createScriptThread(0, 10, s0);
    sched::resume(osThreadAddr(0));
    sched::postInterrupt([](Ctx&) {});
    sched::postInterrupt(scriptHandler(h));
    sched::waitAllExited(10.0);
}

TEST_F(Sched, ExitInsideAHandlerIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(exitInsideAHandler(), "exitCurrent\\(00000007\\) inside an interrupt handler");
}

TEST_F(Sched, HandlerThrowingOutOfAnIdleDrainHandsTheCpuOn) {
    Script s0(scriptAddr(0));
    s0.log(1).end();
    ASSERT_TRUE(createScriptThread(0, 10, s0));
    EXPECT_THROW(sched::postInterrupt([](Ctx&) { throw std::runtime_error("handler failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(sched::inInterrupt());
    EXPECT_EQ(sched::running(), nullptr);
    sched::resume(osThreadAddr(0));
    sched::postInterrupt([](Ctx&) {}); // nobody holds the CPU: the next post drains and picks
    ASSERT_TRUE(sched::waitAllExited(10.0));
    EXPECT_THAT(eventValues(), ElementsAre(1u));
}

TEST_F(Sched, SleepOutsideAGuestThreadIsFatal) {
    EXPECT_DEATH(sched::sleepOn(0x80001234), "sleepOn\\(80001234\\) outside a guest thread");
}

TEST_F(Sched, AdoptedBootThreadRunsAndYieldsToBetterThreads) {
    Ctx boot;
    boot.r[1] = 0x80070000;
    u32 os = osThreadAddr(7);
    GuestThread* t = sched::adoptBootThread(os, boot);
    EXPECT_EQ(sched::current(), t);
    EXPECT_EQ(sched::running(), t);
    EXPECT_EQ(t->ctx.thread, t);
    EXPECT_EQ(rd16(os + sched::kOsState), sched::kOsRunning);
    EXPECT_EQ(rd32(os + sched::kOsPriority), 16u);
    EXPECT_TRUE(sched::mayYield());

    Script s0(scriptAddr(0));
    s0.log(1).op(kOpWake, queueAddr(0)).end();
    // Created by a guest thread: the registers are a copy of the creator's.
    t->ctx.r[13] = 0x8055AA00;
    ASSERT_TRUE(createScriptThread(0, 4, s0));
    EXPECT_EQ(sched::find(osThreadAddr(0))->ctx.r[13], 0x8055AA00u);
    EXPECT_EQ(sched::resume(osThreadAddr(0)), 1); // better: runs at once, boot is ready
    EXPECT_THAT(eventValues(), ElementsAre(1u));
    EXPECT_EQ(sched::running(), t);
    EXPECT_EQ(rd16(os + sched::kOsState), sched::kOsRunning);
}

} // namespace
} // namespace schedtest
