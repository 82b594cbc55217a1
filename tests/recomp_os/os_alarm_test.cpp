// Alarms on a hand-driven clock: the real timer service posts them as interrupts into guest code,
// while the test moves time. The guest time base runs on the same clock, so a time the test takes
// from it is the time the replacements see. Also the calendar conversion.
#include "os_env.h"

#include "recomp/core/host_clock.h"
#include "recomp/core/sched.h"
#include "recomp/core/time_base.h"
#include "recomp/core/timer_service.h"
#include "support/captured_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace ostest {
namespace {

using namespace recomp;
using namespace osguest;
using ::testing::ElementsAre;

constexpr s64 kTicksPerSecond = 40500000;

// One clock for the alarms and the timer service; only arming or moving it wakes the timer thread.
class HandClock final : public HostClock, public sched::TimerClock {
public:
    std::atomic<s64> t{5'000'000'000};
    sched::TimerService* service = nullptr;
    s64 now() override { return t.load(); }
    void sleepUntil(s64 deadline) override { t.store(std::max(t.load(), deadline)); }
    void yield() override {}
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, s64) override { cv.wait(lock); }
    void spin(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) override { cv.wait(lock); }
    void advance(double seconds) {
        t += static_cast<s64>(std::llround(seconds * 1e9));
        service->notify();
    }
};

HandClock* gClock = nullptr;
std::mutex gArmsMu;
std::vector<double> gArms; // every delay handed to the timer

void armOnHandClock(double seconds, sched::IrqHandler h) {
    {
        std::lock_guard<std::mutex> g(gArmsMu);
        gArms.push_back(seconds);
    }
    gClock->service->arm(seconds, std::move(h));
}

bool neverStop() { return false; }

class Alarms : public ::testing::Test {
protected:
    void SetUp() override {
        setUpGuest();
        gClock = new HandClock; // the timer thread is detached: both live for the process
        gClock->service = new sched::TimerService(*gClock, &sched::postInterrupt, &neverStop);
        recomp::testing::setHostClock(gClock);
        recomp::testing::setTimeBaseClock(gClock);
        recomp::testing::setHostTimer(&armOnHandClock);
    }
    static std::vector<double> arms() {
        std::lock_guard<std::mutex> g(gArmsMu);
        return gArms;
    }
    static void call(const char* name, u32 alarm, s64 a = 0, u32 handler = kAlarmHandlerFn, s64 b = 0,
                     u32 periodicHandler = 0) {
        Ctx c;
        c.r[3] = alarm;
        c.r[5] = static_cast<u32>(static_cast<u64>(a) >> 32);
        c.r[6] = static_cast<u32>(a);
        c.r[7] = static_cast<u32>(static_cast<u64>(b) >> 32);
        c.r[8] = static_cast<u32>(b);
        if (periodicHandler)
            c.r[9] = periodicHandler;
        else
            c.r[7] = handler;
        callHle(name, c);
    }
    static size_t fired(u32 alarm) {
        size_t n = 0;
        for (u32 v : eventValues()) n += v == alarm;
        return n;
    }
    // Waits for the timer service to have dealt with every due timer.
    static void settle(size_t pending) {
        ASSERT_TRUE(waitUntil([&] { return gClock->service->pending() == pending; }));
    }

    const u32 a = dataAddr(0), b = dataAddr(1);
};

TEST_F(Alarms, OneSecondAlarmFiresAfterOneSecondScaledByFastForward) {
    for (double factor : {0.0, 4.0}) {
        SCOPED_TRACE(factor);
        setFastForward(factor);
        double expected = factor > 1 ? 1.0 / factor : 1.0;
        clearEvents();
        call("OSCreateAlarm", a);
        call("OSSetAlarm", a, kTicksPerSecond);
        EXPECT_EQ(rd32(a), kAlarmHandlerFn);
        EXPECT_NEAR(arms().back(), expected, 1e-9);
        gClock->advance(expected - 0.001);
        settle(1);
        EXPECT_EQ(fired(a), 0u);
        gClock->advance(0.001);
        ASSERT_TRUE(waitForEvent(a));
        settle(0);
    }
}

TEST_F(Alarms, SettingAgainAndCancellingMakeEarlierTimersInert) {
    call("OSCreateAlarm", a);
    call("OSSetAlarm", a, kTicksPerSecond);
    call("OSSetAlarm", a, 2 * kTicksPerSecond); // only this one fires
    call("OSCreateAlarm", b);
    call("OSSetAlarm", b, kTicksPerSecond / 2);
    call("OSCancelAlarm", b);
    gClock->advance(1.0);
    settle(1); // the stale ones ran and did nothing
    EXPECT_TRUE(events().empty());
    gClock->advance(1.0);
    ASSERT_TRUE(waitForEvent(a));
    settle(0);
    EXPECT_THAT(eventValues(), ElementsAre(a));
}

TEST_F(Alarms, PeriodicAlarmAfterAStallFiresOnceThenKeepsItsCadence) {
    const s64 period = kTicksPerSecond / 10; // 100 ms
    call("OSCreateAlarm", a);
    // Start 2.5 periods in the past: the first firing is half a period away.
    s64 now = static_cast<s64>(timeBase());
    call("OSSetPeriodicAlarm", a, now - 5 * period / 2, 0, period, kAlarmHandlerFn);
    EXPECT_NEAR(arms().back(), 0.05, 1e-6);
    gClock->advance(arms().back());
    ASSERT_TRUE(waitForEvent(a, 1));
    settle(1);
    EXPECT_NEAR(arms().back(), 0.1, 1e-9); // one period after the last deadline

    gClock->advance(0.35); // the handler stalled for three and a half periods
    ASSERT_TRUE(waitForEvent(a, 2));
    settle(1);
    EXPECT_EQ(fired(a), 2u);              // once, not three times
    EXPECT_NEAR(arms().back(), 0.1, 1e-9); // one period after now
    gClock->advance(0.099);
    settle(1);
    EXPECT_EQ(fired(a), 2u);
    gClock->advance(0.001);
    ASSERT_TRUE(waitForEvent(a, 3));
    call("OSCancelAlarm", a);
}

TEST_F(Alarms, PeriodOfZeroIsOneTickAndPastAlarmsFireAtOnce) {
    call("OSCreateAlarm", a);
    s64 now = static_cast<s64>(timeBase());
    call("OSSetPeriodicAlarm", a, now + 4 * kTicksPerSecond, 0, 0, kAlarmHandlerFn);
    EXPECT_NEAR(arms().back(), 4.0, 0.01);
    call("OSCancelAlarm", a);
    call("OSCreateAlarm", b);
    call("OSSetAlarm", b, -kTicksPerSecond);
    EXPECT_EQ(arms().back(), 0.0);
    ASSERT_TRUE(waitForEvent(b));
    call("OSSetAbsAlarm", b, now - kTicksPerSecond);
    EXPECT_EQ(arms().back(), 0.0);
    ASSERT_TRUE(waitForEvent(b, 2));
}

TEST_F(Alarms, ExtremeGuestTimesNeitherWrapNorStall) {
    constexpr s64 kMin = std::numeric_limits<s64>::min(), kMax = std::numeric_limits<s64>::max();
    struct Case {
        const char* name;
        const char* call;
        s64 time;   // absolute time or periodic start
        s64 period; // periodic only
        double lo, hi; // the delay handed to the timer, in seconds
    };
    const Case cases[] = {
        {"absolute at the earliest time fires at once", "OSSetAbsAlarm", kMin, 0, 0.0, 0.0},
        {"absolute at the latest time waits the longest", "OSSetAbsAlarm", kMax, 0, 1e7, 1e7},
        {"periodic from the earliest start fires within a period", "OSSetPeriodicAlarm", kMin, kTicksPerSecond,
         1e-9, 1.0},
        {"periodic with the largest period", "OSSetPeriodicAlarm", kMin, kMax, 1e-9, 1e7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        call("OSCreateAlarm", a);
        if (k.period)
            call(k.call, a, k.time, 0, k.period, kAlarmHandlerFn);
        else
            call(k.call, a, k.time);
        double delay = arms().back();
        EXPECT_GE(delay, k.lo);
        EXPECT_LE(delay, k.hi);
        if (k.hi == 0.0) EXPECT_TRUE(waitForEvent(a)); // the timer fires without the clock moving
        call("OSCancelAlarm", a);
    }
}

TEST_F(Alarms, PastTestAndArmingLog) {
    setenv("TK_ALARM_LOG", "", 1);
    setenv("TK_ALARM_TEST_PAST", "2,50", 1);
    call("OSCreateAlarm", a);
    tktest::captureStdout();
    call("OSSetAlarm", a, kTicksPerSecond); // the first two settings lie 50 ms in the past
    call("OSSetPeriodicAlarm", b, static_cast<s64>(timeBase()), 0, kTicksPerSecond, kAlarmHandlerFn);
    call("OSSetAlarm", a, kTicksPerSecond);
    std::vector<std::string> lines = linesWith(tktest::capturedStdout(), "[alarm]");
    call("OSCancelAlarm", a);
    call("OSCancelAlarm", b);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[alarm] test: the first 2 alarms are set 50.0 ms in the past");
    EXPECT_EQ(lines[1], "[alarm] 80030000 ticks -2025000 (-50.00 ms) past fires in 0.00 ms speed 1.00");
    // Started 50 ms ago with a period of 1 s: the next firing is 950 ms away.
    EXPECT_THAT(lines[2], ::testing::MatchesRegex("\\[alarm\\] 80030040 ticks 38475[0-9]+ \\(9[45][0-9.]+ ms\\) fires in "
                                                  "9[45][0-9.]+ ms speed 1.00 periodic"));
    EXPECT_EQ(lines[3], "[alarm] 80030000 ticks 40500000 (1000.00 ms) fires in 1000.00 ms speed 1.00");
}

TEST_F(Alarms, CalendarOfTicks) {
    struct Case {
        s64 ticks;
        s32 expect[10]; // sec, min, hour, mday, mon, year, wday, yday, msec, usec
    };
    const Case cases[] = {
        {0, {0, 0, 0, 1, 0, 2000, 6, 0, 0, 0}},
        // 2001-03-01 12:34:56.789012: 425 days after 2000-01-01 (a leap year).
        {(425LL * 86400 + 12 * 3600 + 34 * 60 + 56) * kTicksPerSecond + 789012LL * 405 / 10 + 10,
         {56, 34, 12, 1, 2, 2001, 4, 59, 789, 12}},
    };
    for (const Case& k : cases) {
        Ctx c;
        c.r[3] = static_cast<u32>(static_cast<u64>(k.ticks) >> 32);
        c.r[4] = static_cast<u32>(k.ticks);
        c.r[5] = dataAddr(2);
        callHle("OSTicksToCalendarTime", c);
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(static_cast<s32>(rd32(dataAddr(2) + 4 * i)), k.expect[i]) << "field " << i << " ticks " << k.ticks;
    }
}

} // namespace
} // namespace ostest
