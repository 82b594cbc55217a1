// The hold-frame pacing of waiting screens: the interval rules of TK_HOLD_FPS and the deadline.
#include "easel/frame/precache.h"

#include <gtest/gtest.h>

namespace {

using namespace easel::precache::detail;

TEST(HoldFrames, Interval) {
    // Two periods at 60 Hz are 0.033 s, so the 0.05 floor wins; at 24 Hz they are 0.083 s and
    // stand.
    EXPECT_DOUBLE_EQ(holdInterval(nullptr, 60.0), 0.05) << "twice the refresh period, at least 50 ms";
    EXPECT_DOUBLE_EQ(holdInterval(nullptr, 24.0), 2.0 / 24.0);
    EXPECT_DOUBLE_EQ(holdInterval(nullptr, 0.0), 0.05) << "unknown refresh rate";
    EXPECT_DOUBLE_EQ(holdInterval("10", 60.0), 0.1);
    EXPECT_DOUBLE_EQ(holdInterval("off", 60.0), 0.0) << "8 ms after this frame";
    // Negative is kept apart from the 0.0 of "off", and text that is no number ends up here too.
    EXPECT_LT(holdInterval("0", 60.0), 0.0) << "no waiting";
    EXPECT_LT(holdInterval("fast", 60.0), 0.0);
}

TEST(HoldFrames, DeadlinesMoveOnByOneInterval) {
    EXPECT_DOUBLE_EQ(nextDeadline(0.0, 5.0, 0.1), 5.1) << "the first frame counts from now";
    EXPECT_DOUBLE_EQ(nextDeadline(5.1, 5.15, 0.1), 5.2) << "on time: one interval on";
    // 5.2 + 0.1 equals now and is kept; in the next case 5.3 lies well before 6.0, so the count
    // restarts there.
    EXPECT_DOUBLE_EQ(nextDeadline(5.2, 5.3, 0.1), 5.3) << "one interval late still keeps the rhythm";
    EXPECT_DOUBLE_EQ(nextDeadline(5.2, 6.0, 0.1), 6.1) << "far behind: from now";
}

} // namespace
