// The precise sleep's margin: how far before a deadline the kernel sleep ends.
#include "recomp/pacing/precise_sleep.h"

#include <gtest/gtest.h>

using recomp::s64;
using recomp::frame::SleepMargin;

// An idle machine's wakes keep the floor; a late wake widens the margin at once to cover it, up to
// the ceiling, and the margin falls back over the next few dozen wakes.
TEST(SleepMargin, FollowsTheLatestLateWakeAndDecaysToTheFloor) {
    SleepMargin m;
    EXPECT_EQ(m.margin(), SleepMargin::kFloorNs);
    for (int i = 0; i < 100; i++) m.observe(40'000);
    EXPECT_EQ(m.margin(), SleepMargin::kFloorNs);
    m.observe(-5'000); // woke early (a signal): no shrinking below the floor
    EXPECT_EQ(m.margin(), SleepMargin::kFloorNs);

    m.observe(1'300'000);
    EXPECT_EQ(m.margin(), 1'300'000 + SleepMargin::kHeadroomNs);
    for (int i = 0; i < 44; i++) m.observe(0);
    EXPECT_GT(m.margin(), 600'000);
    EXPECT_LT(m.margin(), 800'000);
    for (int i = 0; i < 300; i++) m.observe(0);
    EXPECT_EQ(m.margin(), SleepMargin::kFloorNs);

    m.observe(30'000'000);
    EXPECT_EQ(m.margin(), SleepMargin::kCeilingNs);
}

// The sleep returns at or after its deadline, and at once for one already past.
TEST(PreciseSleeper, NeverReturnsBeforeTheDeadline) {
    recomp::frame::PreciseSleeper s;
    for (const s64 ahead : {-1'000'000, 0, 50'000, 400'000, 3'000'000}) {
        const s64 deadline = recomp::frame::steadyClockNs() + ahead;
        s.sleepUntil(deadline);
        EXPECT_GE(recomp::frame::steadyClockNs(), deadline) << ahead;
    }
}
