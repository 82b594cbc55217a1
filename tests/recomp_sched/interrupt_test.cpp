// The stall watchdog's reports, the scheduler dump and the process timer reaching guest code.
#include "guest_env.h"

#include "recomp/release.h"
#include "recomp/core/sched.h"
#include "recomp/core/stall_watchdog.h"
#include "recomp/core/hle_vi.h"

#include "port/install_state.h"

#include "host_stack.h"
#include "support/captured_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace schedtest {
namespace {

using namespace recomp;
using namespace schedguest;
using ::testing::HasSubstr;

// Nanoseconds, moved by hand. It starts away from 0 because pendingSince() reads 0 when no
// interrupt is pending.
std::atomic<s64> gNow{5'000'000'000};
s64 handClock() { return gNow.load(); }
constexpr s64 kMs = 1'000'000;

class Interrupts : public ::testing::Test {
protected:
    void SetUp() override { setUpGuest(); }
};

// The checks pass explicit times to stallCheck while the posting time comes from handClock, so no
// real time has to elapse. A stall is still silent at 9 ms and is reported by 12 ms.
TEST_F(Interrupts, StallWatchdogReportsEachStallOnce) {
    sched::testing::setMonotonicClock(&handClock);
    sched::testing::enableStallTracking();
    Ctx boot;
    boot.lr = 0x80004444;
    boot.lastFn = 0x80005550;
    // Fourteen entries go in and the report shows the last twelve, oldest first: 80006002 to
    // 8000600D.
    for (u32 i = 0; i < 14; i++) boot.ring[i] = 0x80006000 + i;
    boot.ringPos = 14;
    GuestThread* t = sched::adoptBootThread(osThreadAddr(3), boot);

    EXPECT_EQ(sched::stallCheck(gNow), ""); // nothing pending
    sched::postInterrupt([](Ctx&) {});      // the boot thread holds the CPU: the handler waits
    EXPECT_EQ(sched::stallCheck(gNow + 9 * kMs), "");
    std::string line = sched::stallCheck(gNow + 25 * kMs);
    EXPECT_EQ(line, "[stall] irq pending 25.0 ms: running 80010C00 prio 16 lr 80004444 fn 80005550 msr 8000 recent"
                    " 80006002 80006003 80006004 80006005 80006006 80006007 80006008 80006009 8000600A 8000600B"
                    " 8000600C 8000600D");
    EXPECT_EQ(sched::stallCheck(gNow + 40 * kMs), ""); // the same stall

    service_irq(t->ctx); // drains: nothing pending any more
    EXPECT_EQ(sched::pendingSince().load(), 0);
    // The second stall is timed from its own post: the clock moves on before posting, so the
    // report says 12.0 ms and not the time since the first post.
    gNow += 100 * kMs;
    sched::postInterrupt([](Ctx&) {});
    EXPECT_THAT(sched::stallCheck(gNow + 12 * kMs), HasSubstr("[stall] irq pending 12.0 ms: running 80010C00"));
    sched::testing::setMonotonicClock(nullptr);
}

TEST_F(Interrupts, StallWatchdogNamesTheDrainerWhenNoGuestThreadRuns) {
    sched::testing::setMonotonicClock(&handClock);
    sched::testing::enableStallTracking();
    std::string line;
    // Nobody holds the CPU: this thread drains, and a handler it runs posts another one.
    sched::postInterrupt([&](Ctx&) {
        // Posted from inside a handler, this one stays queued until the outer handler returns, so
        // the check on the next line finds it pending for 15 ms. The outer handler can write to
        // the local `line` because postInterrupt runs it before returning.
        sched::postInterrupt([](Ctx&) {});
        line = sched::stallCheck(gNow + 15 * kMs);
    });
    EXPECT_EQ(line, "[stall] irq pending 15.0 ms: running irq");
    EXPECT_EQ(sched::pendingSince().load(), 0);
    sched::testing::setMonotonicClock(nullptr);
}

struct DumpCase {
    const char* name;
    int release;
    u32 base; // where the VI message queue object is on that release
    bool mapped;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const DumpCase& k, std::ostream* os) { *os << k.name; }

class Dump : public ::testing::TestWithParam<DumpCase> {
protected:
    void SetUp() override { setUpGuest(); }
};

// The dump labels the queue with its US address, 803A3608, on every release, but its numbers must
// come from the object at k.base. Writing 7, 2 and 3 there shows which address was read.
TEST_P(Dump, ListsThreadsAndReadsTheViQueueOfTheRunningRelease) {
    const DumpCase& k = GetParam();
    static AddressTables tables;
    std::string error;
    ASSERT_TRUE(parseAddressMap("0x803A3600 0x80390000 0x80380000\n", tables, error)) << error;
    AddressTables none;
    // With the empty tables the European release has no row for the object, which gives the "not
    // mapped" line.
    recomp::testing::setAddressTables(k.mapped ? &tables : &none);
    port::installState().runningRelease = k.release;
    Ctx vi;
    for (int i = 0; i < 3; i++) onRetrace(vi); // three retraces, with no callbacks and no thread waiting
    wr32(k.base, 7);         // base
    wr32(k.base + 4, 2);     // interval
    // The queue starts at +8, so its used count is at +0x1C within the queue.
    wr32(k.base + 0x24, 3);  // used count of the queue at +8

    Ctx boot;
    boot.msr = 0x8000;
    // Only two ring entries are filled, so the recent list must stop at two and not pad itself to
    // full length.
    boot.ringPos = 2;
    boot.ring[0] = 0x80001000;
    boot.ring[1] = 0x80001100;
    sched::adoptBootThread(osThreadAddr(1), boot);
    tktest::captureStdout();
    sched::dump();
    std::string out = tktest::capturedStdout();
    EXPECT_THAT(out, HasSubstr("[sched] running=80010400 irqPending=0\n"));
    EXPECT_THAT(out, HasSubstr("[sched]   80010400 prio 16 suspend 0 state 0 wait 00000000 lr 00000000 fn 00000000 msr 8000\n"
                               "[sched]     recent: 80001000 80001100\n"));
    if (k.mapped)
        EXPECT_THAT(out, HasSubstr("[sched]   mq 803A3608: used 3 base 7 interval 2 retrace 3\n"));
    else
        EXPECT_THAT(out, HasSubstr("[sched]   mq 803A3608: not mapped on this release\n"));
    EXPECT_THAT(out, HasSubstr("[sched]   irq ctx: lr 00000000 fn 00000000, queued 0\n"));
}

INSTANTIATE_TEST_SUITE_P(Releases, Dump,
                         ::testing::Values(DumpCase{"Usa", 0, 0x803A3600, true},
                                           DumpCase{"European", 1, 0x80390000, true},
                                           DumpCase{"Japanese", 2, 0x80380000, true},
                                           DumpCase{"EuropeanUnmapped", 1, 0x80390000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Interrupts, ArmedTimerRunsGuestCodeOnTheInterruptContextWithAGuestStack) {
    Script h(scriptAddr(0));
    h.log(77).end();
    // Static, so the handler on the timer thread can reach it without a capture. It is stored
    // before the script logs 77, so the value is there once waitForEvent succeeds.
    static std::atomic<size_t> stack{0};
    sched::armTimer(0.0, [run = scriptHandler(h)](Ctx& c) {
        stack = tktest::hostStackBytes();
        run(c);
    });
    ASSERT_TRUE(waitForEvent(77));
    EXPECT_EQ(events()[0].thread, 0u); // nobody held the CPU: the timer thread drained it
    EXPECT_GE(stack.load(), sched::kGuestStackBytes); // and ran guest code on its own stack
}

} // namespace
} // namespace schedtest
