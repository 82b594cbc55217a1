// The late-frame limiter, the GPU wait, the frame costs from present timings, the present hold and
// the GPU keep-warm on fake time.
#include "fake_host.h"

#include <gtest/gtest.h>

namespace {

using namespace recomp::frame;
using tktest::FakeHost;
using tktest::Rig;
using tktest::s64;

constexpr double kP = 1.0 / 60;

// Feeds the limiter `frames` intervals, every `every`-th of them `late` periods long.
void feed(Pacer& p, s64& t, int frames, int every, double late) {
    for (int i = 1; i <= frames; i++) {
        t += static_cast<s64>((i % every == 0 ? late : 1.0) * kP * 1e9);
        p.lateFrameLimiter(t, kP, kP, true);
    }
}

TEST(Limiter, LimitsOnlyWhenASecondIsLateEnough) {
    const struct {
        const char* name;
        int frames, every;
        double late;
        bool limits;
    } cases[] = {
        {"15 frames, 4 of them 26 % late", 15, 3, 1.26, true},
        {"15 frames, 3 of them 26 % late", 15, 5, 1.26, false},
        {"19 frames, all 10 % late", 19, 1, 1.10, false},
        {"20 frames, all 10 % late", 20, 1, 1.10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.start();
        s64 t = 1'000'000'000;
        r.pacer->lateFrameLimiter(t, kP, kP, true); // the first start only sets the previous one
        feed(*r.pacer, t, c.frames, c.every, c.late);
        EXPECT_EQ(r.pacer->need() > 0, c.limits);
        EXPECT_EQ(r.host.logged("[pacing] frame rate not sustained"), c.limits);
        if (c.limits) EXPECT_GE(r.pacer->need(), 1.05 * kP);
    }
}

TEST(Limiter, AHitchOpensGraceInsteadOfLimiting) {
    Rig r;
    r.start();
    s64 t = 1'000'000'000;
    r.pacer->lateFrameLimiter(t, kP, kP, true);
    t += 120'000'000;
    r.pacer->lateFrameLimiter(t, kP, kP, true);
    EXPECT_EQ(r.pacer->hitches(), 1u);
    feed(*r.pacer, t, 40, 1, 1.3); // within the second of grace
    EXPECT_EQ(r.pacer->need(), 0.0);
}

TEST(Limiter, ALimitedRateIsEvenAndClimbsBackAfterTheHold) {
    Rig r;
    r.host.vsync = false;
    r.start();
    // Every third frame takes 1.3 periods of work: the grid keeps running late.
    int i = 0;
    while (r.pacer->need() == 0 && i < 200) tktest::runFrame(*r.pacer, r.host, (++i % 3 == 0 ? 1.3 : 0.5) * kP);
    ASSERT_GT(r.pacer->need(), 0.0);
    const double need = r.pacer->need();
    std::vector<s64> starts;
    for (int k = 0; k < 20; k++) {
        tktest::runFrame(*r.pacer, r.host, 0.5 * kP);
        starts.push_back(r.pacer->current().sched);
        EXPECT_DOUBLE_EQ(r.pacer->current().period, need);
    }
    for (size_t k = 2; k < starts.size(); k++) EXPECT_EQ(starts[k] - starts[k - 1], static_cast<s64>(need * 1e9));
    EXPECT_NE(r.pacer->fpsLabel().find("(PC too slow for 60"), std::string::npos) << r.pacer->fpsLabel();

    // Cheap frames release the floor early and the rate climbs back to the target.
    for (int k = 0; k < 1200 && r.pacer->need() > 0; k++) tktest::runFrame(*r.pacer, r.host, 0.2 * kP);
    EXPECT_EQ(r.pacer->need(), 0.0);
    EXPECT_EQ(r.pacer->slowdowns(), 1u);
}

TEST(GpuWait, TurnsOffAfterEightTimeoutsAndOnAfterThirtyCompletions) {
    Rig r;
    r.start();
    r.host.presented = false;
    for (int i = 0; i < 7; i++) r.pacer->gpuWatchdog(1);
    EXPECT_TRUE(r.pacer->gpuLimitOn());
    r.pacer->gpuWatchdog(1);
    EXPECT_FALSE(r.pacer->gpuLimitOn());
    EXPECT_TRUE(r.host.logged("8 frames in a row were not reported finished by the GPU within 50 ms (a slow GPU, or "
                              "present timing not working: 3 frames never reported)"));
    // Off, the question does not wait; a miss restarts the count of completions.
    const s64 t = r.host.t;
    r.host.presented = true;
    for (int i = 0; i < 29; i++) r.pacer->gpuWatchdog(1);
    r.host.presented = false;
    r.pacer->gpuWatchdog(1);
    EXPECT_EQ(r.host.t, t);
    r.host.presented = true;
    for (int i = 0; i < 29; i++) r.pacer->gpuWatchdog(1);
    EXPECT_FALSE(r.pacer->gpuLimitOn());
    r.pacer->gpuWatchdog(1);
    EXPECT_TRUE(r.pacer->gpuLimitOn());
    EXPECT_TRUE(r.host.logged("frame-ahead limit back on"));
}

TEST(FrameCosts, AGpuDoneBeforeTheSubmitCostsNothing) {
    Rig r;
    r.start();
    tktest::runFrame(*r.pacer, r.host, 0.004);
    const FrameTiming& f = r.pacer->ring().back();
    // The render worker's clock says submitted 5 ms after the frame ended, the GPU done 2 ms after.
    r.host.timings.push_back({f.frame, static_cast<uint64_t>(f.ended + 5'000'000), static_cast<uint64_t>(f.ended + 6'000'000),
                              static_cast<uint64_t>(f.ended + 2'000'000)});
    r.pacer->tracePacing();
    EXPECT_EQ(r.pacer->ring().back().gpuCost, 0.0);
    EXPECT_NEAR(r.pacer->ring().back().done, static_cast<double>(f.ended + 2'000'000) * 1e-9, 1e-9);
}

TEST(PresentHold, HoldsEarlyFramesToTheNinetiethPercentileOnceSixteenAreKnown) {
    Rig r;
    r.host.vsync = false;
    r.start();
    // Frames ready 2..11 ms after their start; with fewer than 16 samples nothing is held.
    for (int i = 0; i < 16; i++) {
        r.pacer->beforeFrame();
        r.host.work((2 + (i % 10)) * 1e-3);
        r.pacer->holdPresent();
        EXPECT_EQ(r.pacer->current().hold, 0.0);
    }
    r.pacer->beforeFrame();
    r.host.work(0.003);
    r.pacer->holdPresent();
    // Sorted samples: index 14 of 16 is 10 ms, below 85 % of the period.
    EXPECT_NEAR(r.pacer->current().hold, 0.007, 1e-6);
    // A frame ready after more than four periods empties the window.
    r.pacer->beforeFrame();
    r.host.work(5 * kP);
    r.pacer->holdPresent();
    r.pacer->beforeFrame();
    r.host.work(0.003);
    r.pacer->holdPresent();
    EXPECT_EQ(r.pacer->current().hold, 0.0);
}

TEST(KeepWarm, GrowsWhileFramesAreLightAndStopsOnAHeavyOneOrASoftwareAdapter) {
    Rig r;
    r.start();
    r.pacer->keepGpuWarm(0.012, kP); // a heavy frame sets the reference
    EXPECT_TRUE(r.host.keepWarm.empty());
    r.pacer->keepGpuWarm(0.004, kP);
    r.pacer->keepGpuWarm(0.004, kP);
    r.pacer->keepGpuWarm(0.004, kP);
    EXPECT_EQ(r.host.keepWarm, (std::vector<tktest::s32>{2, 3, 4}));
    EXPECT_TRUE(r.host.logged("[pacing] GPU keep-warm running (1 starts since the last line; 2 units, heavy 12.0 ms)"));
    r.pacer->keepGpuWarm(0.016, kP); // over 90 % of the period
    EXPECT_EQ(r.pacer->warmUnits(), 0u);

    Rig s;
    s.host.software = true;
    s.start();
    s.pacer->keepGpuWarm(0.012, kP);
    s.pacer->keepGpuWarm(0.004, kP);
    EXPECT_TRUE(s.host.keepWarm.empty());
}

// TK_PACING_STALL: a start, a stall length and a window; a value out of bounds leaves the stall
// test off rather than holding every frame for as long as it says.
TEST(StallTest, TheSwitchIsBounded) {
    struct Case {
        const char* value;
        double start, ms, window;
    };
    const Case cases[] = {
        {"2,40,1.5", 2, 40, 1.5},  {"2,40", 2, 40, 0},      {"2,1000,1", 2, 1000, 1}, {"2,1001,1", 0, 0, 0},
        {"2,-5,1", 0, 0, 0},       {"2,40,-1", 0, 0, 0},    {"nan,40,1", 0, 0, 0},    {"2,inf,1", 0, 0, 0},
        {"2,40,1e999", 0, 0, 0},   {"words", 0, 0, 0},
    };
    for (const Case& c : cases) {
        PacingSwitches s;
        PacingSwitches::parseStall(c.value, s);
        EXPECT_EQ(s.stallStart, c.start) << c.value;
        EXPECT_EQ(s.stallMs, c.ms) << c.value;
        EXPECT_EQ(s.stallWindow, c.window) << c.value;
    }
}

} // namespace
