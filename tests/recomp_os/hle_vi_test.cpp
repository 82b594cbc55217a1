// VI replacements and the retrace thread's schedule, on a hand-driven clock.
#include "os_env.h"

#include "recomp/core/frame_gate.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle_vi.h"
#include "recomp/core/host_clock.h"
#include "recomp/core/sched.h"

#include "host_stack.h"

#include "port/install_state.h"
#include "port/settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace ostest {
namespace {

using namespace recomp;
using namespace osguest;
using ::testing::ElementsAre;

// Sleeping jumps the clock to the deadline (plus a stall the test injects); yielding moves it 1 ms.
class RetraceClock final : public HostClock {
public:
    s64 t = 1'000'000'000;
    std::deque<s64> stalls; // extra time added to successive sleeps
    s64 now() override { return t; }
    void sleepUntil(s64 deadline) override {
        t = std::max(t, deadline);
        if (!stalls.empty()) {
            t += stalls.front();
            stalls.pop_front();
        }
    }
    void yield() override { t += 1'000'000; }
};

RetraceClock* gClock = nullptr;
std::vector<s64> gPostTimes;
std::deque<sched::IrqHandler> gQueued; // posted, not yet run
size_t gStopAfter = 0;
bool gRunHandlers = true;

void recordPost(sched::IrqHandler h) {
    gPostTimes.push_back(gClock->t);
    if (gRunHandlers) {
        Ctx c;
        h(c);
    } else {
        gQueued.push_back(std::move(h));
    }
    if (gPostTimes.size() >= gStopAfter) recomp::testing::setRetraceRunning(false);
}

class Vi : public ::testing::Test {
protected:
    void SetUp() override {
        setUpGuest();
        gClock = new RetraceClock;
        recomp::testing::setHostClock(gClock);
        recomp::testing::setRetracePost(&recordPost);
    }
    // Runs the retrace thread's body here until it has posted n retraces.
    static void runRetraces(size_t n) {
        gPostTimes.clear();
        gStopAfter = n;
        recomp::testing::setRetraceRunning(true);
        retraceThread();
    }
    static std::vector<s64> intervals() {
        std::vector<s64> v;
        for (size_t i = 1; i < gPostTimes.size(); i++) v.push_back(gPostTimes[i] - gPostTimes[i - 1]);
        return v;
    }
    static u32 call(const char* name, u32 r3 = 0) { return callHle(name, {r3}); }
};

TEST_F(Vi, RetraceRateAndTvFormatPerRelease) {
    struct Case {
        int release;
        bool pal60;
        s64 periodNs;
        u32 tvFormat;
    };
    const Case cases[] = {
        {0, false, 16683333, 0}, {0, true, 16683333, 0}, {1, false, 20000000, 1},
        {1, true, 16683333, 1},  {2, false, 16683333, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "release " << k.release << " pal60 " << k.pal60);
        port::installState().runningRelease = k.release;
        port::settings().video.pal60 = k.pal60;
        EXPECT_EQ(call("VIGetTvFormat"), k.tvFormat);
        EXPECT_EQ(frameEndAtDisplayCopy(), k.release == 1);
        runRetraces(6);
        EXPECT_THAT(intervals(), ::testing::Each(k.periodNs));
    }
}

TEST_F(Vi, LateRetracesAreCaughtUpUnlessFourPeriodsBehind) {
    const s64 p = 16683333;
    // The second wait wakes 60 ms late: the three missed retraces follow back to back, then the
    // schedule goes on on its original grid.
    gClock->stalls = {0, 60'000'000};
    runRetraces(7);
    EXPECT_THAT(intervals(), ElementsAre(p + 60'000'000, 0, 0, 0, 4 * p - 60'000'000, p));

    // 100 ms late: one retrace on waking, the next one period later; the rest are dropped.
    gClock->stalls = {0, 100'000'000};
    runRetraces(5);
    EXPECT_THAT(intervals(), ElementsAre(p + 100'000'000, p, p, p));
}

TEST_F(Vi, FastForwardNeverQueuesTwoRetraces) {
    setFastForward(4);
    gRunHandlers = false;
    gQueued.clear();
    // The guest takes no interrupts: 20 periods pass and only one retrace waits.
    gStopAfter = 1000;
    gPostTimes.clear();
    recomp::testing::setRetraceRunning(true);
    RetraceClock* clock = gClock;
    s64 end = clock->t + 20 * 16683333 / 4;
    // Stops the loop once the clock has gone far enough.
    class Bounded final : public HostClock {
    public:
        RetraceClock& c;
        s64 end;
        Bounded(RetraceClock& c, s64 end) : c(c), end(end) {}
        s64 now() override { return c.now(); }
        void sleepUntil(s64 d) override { c.sleepUntil(d); }
        void yield() override {
            c.yield();
            if (c.t >= end) recomp::testing::setRetraceRunning(false);
        }
    } bounded(*clock, end);
    recomp::testing::setHostClock(&bounded);
    retraceThread();
    EXPECT_EQ(gPostTimes.size(), 1u);
    EXPECT_EQ(gQueued.size(), 1u);

    // Once it ran, the next period posts again, at four times the rate.
    gQueued.front()(sched::irqContext());
    gQueued.clear();
    gPostTimes.clear();
    gRunHandlers = true;
    recomp::testing::setHostClock(gClock);
    runRetraces(4);
    for (s64 iv : intervals()) EXPECT_NEAR(static_cast<double>(iv), 16683333.0 / 4, 1'000'000.0);
    setFastForward(0);
}

TEST_F(Vi, RetraceRunsCallbacksAndCounts) {
    port::installState().runningRelease = 0;
    EXPECT_EQ(call("VISetPreRetraceCallback", kRetraceCbFn), 0u);
    EXPECT_EQ(call("VISetPreRetraceCallback", kRetraceCbFn), kRetraceCbFn);
    EXPECT_EQ(call("VISetPostRetraceCallback", kRetraceCbFn), 0u);
    u32 before = call("VIGetRetraceCount");
    onRetrace(sched::irqContext());
    EXPECT_EQ(call("VIGetRetraceCount"), before + 1);
    EXPECT_EQ(retraceCount(), before + 1);
    EXPECT_THAT(eventValues(), ElementsAre(kRetraceMark | (before + 1), kRetraceMark | (before + 1)));
    EXPECT_EQ(presentRetraceCount(), before + 1);
}

TEST_F(Vi, EuropeanPresentCountAdvancesByTheGameFrameInterval) {
    port::installState().runningRelease = 1;
    const std::pair<u32, u32> cases[] = {{2, 2}, {1, 3}, {6, 9}, {0, 11}, {7, 13}, {3, 16}};
    for (auto [interval, total] : cases) {
        wr32(0x80390864, interval);
        EXPECT_EQ(presentRetraceCount(), total) << "interval " << interval;
    }
}

TEST_F(Vi, RegisterReadsThroughTheHardwareRegisterPath) {
    EXPECT_EQ(rd32(0xCC00202C), 0x00010000u);
    EXPECT_EQ(rd16(0xCC00202C), 1u);
    EXPECT_EQ(rd16(0xCC00202E), 0u);
    EXPECT_EQ(rd32(0xCC002000), 0u);
}

TEST_F(Vi, WaitForRetraceReturnsAfterOneRetrace) {
    Script s(scriptAddr(0));
    s.set(3, 0x1234).call(kSdkWaitRetrace).logR3().end();
    recomp::testing::setHostClock(nullptr);
    recomp::testing::setRetracePost(nullptr);
    // Created before retraces drain: a host thread's create copies the interrupt registers.
    ASSERT_TRUE(sched::create(osThreadAddr(0), kScriptFn, s.addr(), stackTop(0), 0x1000, 10, 0));
    startRetraceThread();
    u32 start = retraceCount();
    sched::resume(osThreadAddr(0));
    sched::postInterrupt([](Ctx&) {}); // nobody holds the CPU: run the thread
    ASSERT_TRUE(waitForEvent(0x1234)); // r3 unchanged
    EXPECT_GE(retraceCount(), start + 1);
    stopRetraceThread();
}

std::atomic<size_t> gPosterStack{0};

// Posts nothing: notes the posting thread's stack and stops the retrace thread.
void noteStackAndStop(sched::IrqHandler) {
    gPosterStack = tktest::hostStackBytes();
    recomp::testing::setRetraceRunning(false);
}

// Retrace handlers run guest callbacks on the retrace thread whenever nobody holds the guest CPU.
TEST_F(Vi, RetraceThreadHasAGuestThreadsStack) {
    recomp::testing::setHostClock(nullptr);
    recomp::testing::setRetracePost(&noteStackAndStop);
    startRetraceThread();
    ASSERT_TRUE(waitUntil([] { return gPosterStack.load() != 0; }));
    stopRetraceThread();
    EXPECT_GE(gPosterStack.load(), sched::kGuestStackBytes);
}

TEST_F(Vi, NextFrameBufferEndsTheFrameOnlyOutsideEurope) {
    port::installState().runningRelease = 1;
    call("VISetNextFrameBuffer", 0x80400000);
    EXPECT_EQ(frame::guestFrameCount(), 0u);

    port::installState().runningRelease = 0;
    frame::start([] {
        call("VISetNextFrameBuffer", 0x80400000);
        call("VISetNextFrameBuffer", 0x80400000);
    });
    EXPECT_TRUE(frame::runLockstepFrame()); // each call ends one lockstep frame
    EXPECT_EQ(frame::guestFrameCount(), 1u);
    EXPECT_TRUE(frame::runLockstepFrame());
    EXPECT_EQ(frame::guestFrameCount(), 2u);
    EXPECT_FALSE(frame::runLockstepFrame());
}

TEST_F(Vi, EuropeanFrameHookCopiesTheShownBuffer) {
    port::installState().runningRelease = 1;
    wr32(0x804C56FC, 0x81234560);
    wr32(0x804C5700, 0);
    Ctx c;
    callGuest(c, kPalFrameFn);
    EXPECT_EQ(rd32(0x804C5700), 0x81234560u);
    EXPECT_THAT(eventValues(), ElementsAre(kPalFrameMark));
}

} // namespace
} // namespace ostest
