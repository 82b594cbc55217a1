// The display-frame scheduler on fake time: the mode and divisor per display, the vblank-paced
// starts, the variable-refresh cap, the grid's re-anchoring, lockstep and unlimited frames.
#include "fake_host.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace recomp::frame;
using tktest::FakeHost;
using tktest::Rig;
using tktest::s64;

// One display setup and the pacing expected from it; divisor is the number of refreshes each frame
// lasts and is checked only in V mode.
struct ModeCase {
    const char* name;
    int rate;
    double refresh;
    int divisorFloor;
    char mode;
    unsigned divisor;
};

TEST(Scheduler, ModeAndDivisorFollowTheDisplay) {
    const ModeCase cases[] = {
        {"60 fps on 144 Hz", 60, 144, 1, 'V', 3},
        {"60 fps on 120 Hz", 60, 120, 1, 'V', 2},
        {"60 fps on 59.94 Hz", 60, 59.94, 1, 'F', 1},
        {"40 fps on 240 Hz is capped at four intervals", 40, 240, 1, 'V', 4},
        {"TK_PACING_DIVISOR=2 on 60 Hz", 60, 60, 2, 'V', 2},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.sw.divisorFloor = c.divisorFloor;
        r.host.rate = c.rate;
        r.host.refresh = static_cast<float>(c.refresh);
        r.host.startVblanks(r.host.refresh);
        r.host.work(0.05); // vertical blanks arrive: the source is alive
        r.start();
        std::vector<s64> starts;
        for (int i = 0; i < 8; i++) {
            tktest::runFrame(*r.pacer, r.host, 0.001);
            starts.push_back(r.pacer->current().sched);
        }
        const FrameTiming& f = r.pacer->current();
        EXPECT_EQ(f.mode, c.mode);
        if (c.mode == 'V') {
            EXPECT_EQ(r.pacer->divisorInUse(), c.divisor);
            // Each frame starts on every D-th vertical blank.
            for (size_t i = 2; i < starts.size(); i++) EXPECT_EQ(starts[i] - starts[i - 1], c.divisor * r.host.vblankPeriod);
            char label[64];
            std::snprintf(label, sizeof label, "= %.0f Hz / %u", c.refresh, c.divisor);
            EXPECT_NE(r.pacer->fpsLabel().find(label), std::string::npos) << r.pacer->fpsLabel();
            EXPECT_NEAR(r.pacer->shownRate(c.rate), c.refresh / c.divisor, 1e-3);
        } else {
            EXPECT_TRUE(r.host.sleeps.empty()); // the swap chain paces
            EXPECT_EQ(f.sched, f.enter);
            // find() gives the first match, so "Hz)" must stand once, at the very end of the
            // label.
            EXPECT_EQ(r.pacer->fpsLabel().find("Hz)"), r.pacer->fpsLabel().size() - 3) << r.pacer->fpsLabel();
        }
    }
}

TEST(Scheduler, VblankModeNeedsALiveSourceAndAMissingVblankEndsTheWaitAtTheDeadline) {
    Rig r;
    r.host.rate = 60;
    r.host.refresh = 144;
    r.start();
    tktest::runFrame(*r.pacer, r.host, 0.001);
    EXPECT_EQ(r.pacer->current().mode, 'G'); // no vertical blank ever arrived

    r.host.startVblanks(144);
    // At least two blanks fit in 20 ms at 144 Hz (6.94 ms each), enough for the source to count as
    // live.
    r.host.work(0.02);
    tktest::runFrame(*r.pacer, r.host, 0.001);
    ASSERT_EQ(r.pacer->current().mode, 'V');
    // The display stops sending vertical blanks: the frame starts at its deadline.
    r.host.vblanks = false;
    const s64 prev = r.pacer->current().sched;
    r.pacer->beforeFrame();
    // 60 fps on 144 Hz takes 3 refreshes, so the deadline lies 3 / 144 s = 20.83 ms after the last
    // start; the tolerance is 2 ns.
    EXPECT_NEAR(static_cast<double>(r.pacer->current().sched - prev), 3 / 144.0 * 1e9, 2.0);
}

TEST(Scheduler, VariableRefreshCapsTheRateBelowTheRefresh) {
    const struct {
        double refresh, cap;
    } cases[] = {{144, 139.68}, {60, 57}, {30, 30}, {20, 30}};
    // The cap sits 4.32 fps under 144 and 3 under 60, but is held at 30 for the 30 and 20 Hz
    // displays. The wanted 320 fps exceeds every cap, so the period is the cap's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refresh);
        Rig r;
        r.host.vrr = 1;
        r.host.rate = 320;
        r.host.refresh = static_cast<float>(c.refresh);
        r.start();
        tktest::runFrame(*r.pacer, r.host, 0.0);
        EXPECT_EQ(r.pacer->current().mode, 'G');
        EXPECT_NEAR(r.pacer->current().period, 1 / c.cap, 1e-9);
        EXPECT_NE(r.pacer->fpsLabel().find("(variable refresh)"), std::string::npos);
        EXPECT_EQ(r.pacer->shownRate(320), 0.0f);
    }
}

TEST(Scheduler, AGridFrameKeepsTheGridUpToHalfAPeriodLate) {
    // Cut to whole nanoseconds, 16,666,666, because the schedules are compared exactly.
    const s64 p = static_cast<s64>(1.0 / 60 * 1e9);
    for (const auto& [late, keeps] : {std::pair{0.4, true}, std::pair{0.6, false}}) {
        SCOPED_TRACE(late);
        Rig r;
        r.host.vsync = false;
        r.start();
        r.pacer->beforeFrame();
        const s64 first = r.pacer->current().sched;
        EXPECT_EQ(r.pacer->current().woke, first); // slept to the first grid point
        // The second frame enters 1.4 or 1.6 periods after the first start, so the next grid point
        // is 0.4 or 0.6 of a period past. Up to half, the frame keeps that point and the cadence;
        // beyond it, its own entry becomes the new anchor.
        r.host.work((1 + late) / 60.0);
        r.pacer->beforeFrame();
        const FrameTiming& f = r.pacer->current();
        EXPECT_EQ(f.sched, keeps ? first + p : f.enter);
        EXPECT_EQ(f.woke, f.enter); // nothing to wait for either way
        // The next frame follows the grid that is now in force.
        const s64 anchor = f.sched;
        r.pacer->beforeFrame();
        EXPECT_EQ(r.pacer->current().sched, anchor + p);
    }
}

TEST(Scheduler, LockstepAndUnlimitedFramesDoNotWait) {
    Rig r;
    r.host.interp = false;
    r.start();
    tktest::runFrame(*r.pacer, r.host, 0.004);
    EXPECT_EQ(r.pacer->current().mode, 'L');
    // The lockstep target is 33.37 ms a frame, or 29.97 fps.
    EXPECT_DOUBLE_EQ(r.pacer->current().target, 1001.0 / 30000.0);
    EXPECT_EQ(r.pacer->fpsLabel(), "");
    EXPECT_EQ(r.pacer->presentTime(), r.host.t);

    r.host.interp = true;
    r.host.unlimited = true;
    for (int i = 0; i < 5; i++) tktest::runFrame(*r.pacer, r.host, 0.004);
    EXPECT_EQ(r.pacer->current().mode, 'U');
    EXPECT_EQ(r.pacer->current().target, 0.0);
    // Covers the lockstep frame too, as the test does not clear the list in between.
    EXPECT_TRUE(r.host.sleeps.empty());
    // 4 ms of work a frame and no wait give 1 / 0.004 = 250.
    EXPECT_EQ(r.pacer->fpsLabel(), "250 fps (unlimited, VSync on)");
}

TEST(Scheduler, PresentTimeIsTheScheduledStartOutsideFifo) {
    Rig r;
    r.host.vsync = false;
    r.start();
    r.pacer->beforeFrame();
    r.host.work(0.005);
    EXPECT_EQ(r.pacer->presentTime(), r.pacer->current().sched);
    // The next beforeFrame() picks up the switch to F; from then on the present time is the
    // clock's current reading, since the swap chain, not a schedule, decides the start.
    r.host.vsync = true;
    r.host.refresh = 60;
    r.pacer->beforeFrame();
    ASSERT_EQ(r.pacer->current().mode, 'F');
    r.host.work(0.005);
    EXPECT_EQ(r.pacer->presentTime(), r.host.t);
}

TEST(Scheduler, AfterFrameKeepsSixteenRecordsAndTurnsPresentTimingOnOnce) {
    Rig r;
    r.sw.presentTiming = false;
    r.host.interp = false;
    r.host.warmSetting = true;
    r.start();
    tktest::runFrame(*r.pacer, r.host, 0.001);
    EXPECT_TRUE(r.pacer->ring().empty()); // lockstep, no trace, no keep-warm: nothing kept
    r.host.interp = true;
    for (int i = 0; i < 20; i++) tktest::runFrame(*r.pacer, r.host, 0.001);
    EXPECT_EQ(r.pacer->ring().size(), 16u);
    // The lockstep frame was numbered though not kept, so twenty more end at 21 and the ring holds
    // frames 6 to 21, the oldest having been dropped.
    EXPECT_EQ(r.pacer->ring().back().frame, 21u);
    EXPECT_FALSE(r.host.presentTimingOn);

    Rig t;
    t.start();
    tktest::runFrame(*t.pacer, t.host, 0.001);
    EXPECT_TRUE(t.host.presentTimingOn);
}

} // namespace
