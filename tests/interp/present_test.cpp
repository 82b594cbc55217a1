// The presenter on synthetic tapes: the pick clock's blend factors at 60 and 144 Hz, held picks,
// queue trimming, the simple pair choice, the summary's zero divisors, and the present test path
// with its jobs, time-out, release and poisoned range.
#include "recomp/interp/capture.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/pair_planner.h"
#include "recomp/interp/pick_clock.h"
#include "recomp/interp/present.h"
#include "recomp/core/guest_memory.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace recomp;
using namespace recomp::interp;

// Steady-clock ns of a time in seconds since the interpolation's epoch.
s64 atSeconds(double s) {
    const s64 now = steadyNanos();
    const s64 epoch = now - std::llround(secondsSinceEpoch(now) * 1e9);
    return epoch + std::llround(s * 1e9);
}

TapeRef makeTape(u64 number, u32 retraces, double endSeconds, const Tape* previous) {
    auto t = std::make_shared<Tape>();
    t->number = number;
    t->retraces = retraces;
    t->endTime = atSeconds(endSeconds);
    t->previous = previous;
    return t;
}

// A game at `cadence` retraces per frame whose frames arrive `lag` s after their game time, shown
// on a display of `hz`; the alphas of the presents from `from` s to `to` s.
std::vector<float> playback(double hz, u32 cadence, double lag, double from, double to, bool phaseLock,
                            PresentClock& c) {
    std::vector<TapeRef> all;
    std::vector<float> alphas;
    u64 n = 0;
    for (double t = 1.0; t < to; t += 1.0 / hz) {
        for (;;) {
            const u32 r = static_cast<u32>((n + 1) * cadence);
            if (r * kRetrace + lag > t) break;
            all.push_back(makeTape(n + 1, r, r * kRetrace + lag, all.empty() ? nullptr : all.back().get()));
            n++;
        }
        if (all.empty()) continue;
        std::vector<TapeRef> queue(all.end() - std::min<size_t>(all.size(), 8), all.end());
        float alpha = 1.0f;
        pickTapes(c, queue, t, alpha, phaseLock);
        if (t >= from) alphas.push_back(alpha);
    }
    return alphas;
}

TEST(PickClock, ThirtyOnSixtyLocksToQuarterSteps) {
    PresentClock c;
    const std::vector<float> alphas = playback(60 / 1.001, 2, 0.02, 3.0, 4.0, true, c);
    ASSERT_GT(alphas.size(), 50u);
    EXPECT_GT(c.phaseOffset, 0.0);
    for (size_t i = 0; i < alphas.size(); i++) {
        const float want = std::fabs(alphas[0] - 0.25f) < 0.1f ? (i % 2 ? 0.75f : 0.25f) : (i % 2 ? 0.25f : 0.75f);
        EXPECT_NEAR(alphas[i], want, 0.05f) << i;
    }
}

TEST(PickClock, NoLockWhereTheRatesDoNotDivideOrTheLockIsOff) {
    const struct {
        const char* name;
        double hz;
        bool phaseLock;
    } cases[] = {{"144 Hz", 144, true}, {"TK_PHASE_LOCK=0 at 60 Hz", 60 / 1.001, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        PresentClock c;
        const std::vector<float> alphas = playback(k.hz, 2, 0.02, 2.0, 3.0, k.phaseLock, c);
        EXPECT_EQ(c.phaseOffset, 0.0);
        // The target is the clock less the latency: the lag of a tape behind its predecessor's game
        // time (a cadence plus 20 ms) and 1.5 ms.
        EXPECT_NEAR(c.latency, 2 * kRetrace + 0.02 + 0.0015, 1e-4);
        EXPECT_GT(alphas.size(), 40u);
    }
}

TEST(PickClock, TheThirtyFirstHeldPickResynchronises) {
    PresentClock c;
    TapeRef a = makeTape(1, 2, 0.1, nullptr);
    TapeRef b = makeTape(2, 4, 0.12, a.get());
    std::vector<TapeRef> q{a, b};
    float alpha = 0;
    // The game stopped: every pick wants a moment after the newest tape.
    for (int i = 0; i < 30; i++) {
        EXPECT_EQ(pickTapes(c, q, 1.0 + i / 60.0, alpha, true), 1);
        EXPECT_EQ(alpha, 1.0f);
        EXPECT_TRUE(c.ahead);
    }
    EXPECT_EQ(c.stallRun, 30u);
    EXPECT_FALSE(c.lags.empty());
    pickTapes(c, q, 1.5, alpha, true);
    EXPECT_EQ(c.stallRun, 0u);
    EXPECT_TRUE(c.lags.empty());
    EXPECT_FALSE(c.shownValid);
    EXPECT_EQ(c.stalls, 31);
}

TEST(PickClock, PairsOfUnusualSpacing) {
    const struct {
        const char* name;
        u32 r0, r1;
        double shown;
        float alpha;
    } cases[] = {
        {"7 retraces apart: counts from two retraces before the newer", 10, 17, 16 * kRetrace, 0.5f},
        {"equal game times", 10, 10, 10 * kRetrace, 1.0f},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        PresentClock c;
        c.shown = k.shown;
        c.shownValid = true;
        c.lastPresent = 1.0;
        c.clock = 1.0;
        c.prevClock = 1.0 + 1.0 / 60; // a step of 0: the shown time stays
        c.latency = 1.0 + 1.0 / 60 - k.shown; // the target is the shown time: no slew
        TapeRef a = makeTape(5, k.r0, 0.5, nullptr);
        TapeRef b = makeTape(9, k.r1, 0.6, nullptr); // not consecutive: raw game times
        float alpha = 0;
        pickTapes(c, {a, b}, 1.0 + 1.0 / 60, alpha, false);
        EXPECT_NEAR(alpha, k.alpha, 1e-3);
    }
}

// The presenter with a recording replay and published tapes.
struct PresenterRig {
    struct Call {
        u64 a, b;
        float alpha;
        u64 handle;
    };
    std::vector<Call> calls;
    int kept = 0; // display frames told to keep the last picture
    PresenterRig() {
        interp::testing::resetPresenter();
        interp::testing::resetPresentTest();
        presenterSwitches() = PresenterSwitches{};
        PresenterServices& s = presenterServices();
        s = PresenterServices{};
        s.replay = [this](const Tape* a, Tape& b, float alpha, u64 handle) {
            calls.push_back({a ? a->number : 0, b.number, alpha, handle});
        };
        s.presentTime = [] { return steadyNanos(); };
        s.keepPicture = [this] { kept++; };
        std::lock_guard<std::mutex> lock(publishMutex());
        publishedTapes() = PublishedTapes{};
    }
    ~PresenterRig() {
        presenterServices() = PresenterServices{};
        presenterSwitches() = PresenterSwitches{};
        presentTestHandshake().waiting = false;
    }
    // Publishes as the capture does.
    void publish(const TapeRef& t) {
        std::lock_guard<std::mutex> lock(publishMutex());
        PublishedTapes& p = publishedTapes();
        p.previousTape = p.newestTape;
        p.newestTape = t;
        p.presentQueue.push_back(t);
    }
};

// Before the first tape (interpolated presenting has just begun) the display frame keeps the last
// picture; a frame that shows a tape does not.
TEST(Present, NothingPublishedKeepsTheLastPictureAndOneTapeIsShownAsCaptured) {
    PresenterRig r;
    EXPECT_FALSE(present(false));
    EXPECT_FALSE(present(true));
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.kept, 2);
    EXPECT_EQ(presentInfo().presentCount, 0u);
    r.publish(makeTape(1, 2, secondsSinceEpoch(steadyNanos()), nullptr));
    EXPECT_TRUE(present(false));
    EXPECT_EQ(r.kept, 2);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].a, 0u);
    EXPECT_EQ(r.calls[0].alpha, 1.0f);
    EXPECT_EQ(presentInfo().shownTape, 1u);
    EXPECT_EQ(presentInfo().newestNumber, 1u);
}

TEST(Present, APairDeepInTheQueueRetiresTheOlderEntries) {
    PresenterRig r;
    const double now = secondsSinceEpoch(steadyNanos());
    std::vector<TapeRef> tapes;
    for (u64 i = 1; i <= 8; i++) {
        tapes.push_back(makeTape(i, static_cast<u32>(2 * i), now - (8 - i) * 0.0333, i > 1 ? tapes.back().get() : nullptr));
        r.publish(tapes.back());
    }
    {
        std::lock_guard<std::mutex> lock(publishMutex());
        for (int i = 0; i < 7; i++) publishedTapes().retiredTapes.push_back(makeTape(100 + i, 0, 0, nullptr));
    }
    // The present clock is far past the newest game time: the last pair, held at the newest.
    presenterServices().presentTime = [] { return steadyNanos() + 2'000'000'000; };
    ASSERT_TRUE(present(false));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].b, 8u);
    EXPECT_EQ(r.calls[0].a, 7u);
    EXPECT_TRUE(presentInfo().stalled);
    std::lock_guard<std::mutex> lock(publishMutex());
    EXPECT_EQ(publishedTapes().presentQueue.front()->number, 7u);
    EXPECT_EQ(publishedTapes().retiredTapes.size(), 6u);
    EXPECT_EQ(publishedTapes().retiredTapes.back()->number, 6u);
}

// A planner far behind the presents: a present whose pair it has not planned shows the newest pair it
// has planned, as captured, without waiting for it; the summary counts such presents, the waits
// (none here) and their longest, and the tapes the planner dropped.
TEST(Present, APairStillBeingPlannedGivesWayToTheNewestPlannedPair) {
    PresenterRig r;
    const double now = secondsSinceEpoch(steadyNanos());
    std::vector<TapeRef> tapes;
    for (u64 i = 1; i <= 12; i++)
        tapes.push_back(makeTape(i, static_cast<u32>(2 * i), now - (3.0 - static_cast<double>(i)) * 0.0333,
                                 i > 1 ? tapes.back().get() : nullptr));
    // Tape 1 was never handed over (it counts as planned); the planner spends long on tape 2.
    interp::testing::setMinimumPlanNs(300'000'000);
    queuePairWork(tapes[0], tapes[1]);
    queuePairWork(tapes[1], tapes[2]);
    for (size_t i = 0; i < 3; i++) r.publish(tapes[i]);
    // The clock far past the newest tape: the pick is (2, 3) held at 3, which needs tape 2 planned.
    presenterServices().presentTime = [] { return steadyNanos() + 2'000'000'000; };
    ASSERT_TRUE(present(false));
    EXPECT_FALSE(tapes[1]->planned.load()) << "the present waited for the planner";
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].a, 1u);
    EXPECT_EQ(r.calls[0].b, 2u);
    EXPECT_EQ(r.calls[0].alpha, 1.0f);
    EXPECT_EQ(presentInfo().shownTape, 2u);
    // Nine more tapes while the planner is busy: it keeps the newest eight.
    for (size_t i = 3; i < 12; i++) queuePairWork(tapes[i - 1], tapes[i]);

    struct Line {
        unsigned long long planned = 0, waits = 0, passedOver = 0, dropped = 0;
        double cpu = 0, latency = 0, waited = 0, longest = 0;
    };
    auto summary = [] {
        tktest::captureStdout();
        interp::testing::writeSummaryNow();
        const std::string out = tktest::capturedStdout();
        Line l;
        const size_t at = out.find("[interp] pair planner: ");
        EXPECT_NE(at, std::string::npos) << out;
        if (at != std::string::npos)
            EXPECT_EQ(std::sscanf(out.c_str() + at,
                                  "[interp] pair planner: %llu tapes planned, %lf ms of its CPU and done %lf ms after "
                                  "capture each; presents waited for it %llu times, %lf ms in all, longest %lf ms; %llu "
                                  "presents showed the newest planned pair in place of one still being planned; %llu "
                                  "tapes dropped unplanned",
                                  &l.planned, &l.cpu, &l.latency, &l.waits, &l.waited, &l.longest, &l.passedOver,
                                  &l.dropped),
                      8)
                << out;
        return l;
    };
    const Line first = summary();
    EXPECT_EQ(first.waits, 0u);
    EXPECT_EQ(first.longest, 0.0);
    EXPECT_EQ(first.passedOver, 1u);
    EXPECT_GE(first.dropped, 2u);
    // A replay that needs a tape the planner still has (the present test path's) does wait.
    interp::testing::setMinimumPlanNs(0);
    awaitPairWork(*tapes.back());
    for (const TapeRef& t : tapes) awaitPairWork(*t);
    const Line second = summary();
    EXPECT_EQ(second.waits, 1u);
    EXPECT_GT(second.longest, 0.0);
    EXPECT_EQ(second.waited, second.longest);
    EXPECT_EQ(second.passedOver, 0u);
    EXPECT_EQ(second.dropped, 0u);
}

// The old pacing's alpha is the time since the newest tape was published over the pair's span, read when
// the present starts: it lies between that fraction before the present was called and after it returned
// (on a loaded machine the two may be far apart, never out of order).
TEST(Present, OldPacingTakesAlphaFromThePublishTime) {
    const double span = 3 * kRetrace;
    for (const double publishedAgo : {0.025, 0.080}) {
        SCOPED_TRACE(publishedAgo);
        PresenterRig r;
        presenterSwitches().oldPacing = true;
        const double now = secondsSinceEpoch(steadyNanos());
        TapeRef a = makeTape(1, 10, now - 0.2, nullptr);
        TapeRef b = makeTape(2, 13, now - publishedAgo, a.get());
        r.publish(a);
        r.publish(b);
        auto alphaAt = [&](s64 t) { return std::clamp(static_cast<double>(t - b->endTime) / 1e9 / span, 0.0, 1.0); };
        const s64 before = steadyNanos();
        ASSERT_TRUE(present(false));
        const s64 after = steadyNanos();
        EXPECT_GE(r.calls.back().alpha, alphaAt(before) - 0.001);
        EXPECT_LE(r.calls.back().alpha, alphaAt(after) + 0.001);
        if (publishedAgo > span) EXPECT_EQ(r.calls.back().alpha, 1.0f);
        EXPECT_EQ(r.calls.back().a, 1u);
    }
}

TEST(Present, ALockstepPresentShowsTheNewestWithoutItsPredecessor) {
    PresenterRig r;
    const double now = secondsSinceEpoch(steadyNanos());
    TapeRef a = makeTape(1, 10, now - 0.05, nullptr);
    r.publish(a);
    r.publish(makeTape(2, 12, now - 0.01, a.get()));
    ASSERT_TRUE(present(true));
    EXPECT_EQ(r.calls.back().a, 0u);
    EXPECT_EQ(r.calls.back().b, 2u);
    EXPECT_EQ(presentInfo().alpha, 1.0f);
    resetTapes();
    std::lock_guard<std::mutex> lock(publishMutex());
    EXPECT_FALSE(publishedTapes().newestTape);
    EXPECT_TRUE(publishedTapes().presentQueue.empty());
    EXPECT_EQ(presentClock().lastPresent, -1.0);
}

TEST(Present, TheSummaryPrintsZeroForZeroDivisors) {
    PresenterRig r;
    tktest::captureStdout();
    interp::testing::writeSummaryNow();
    const std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("game 0.0 fps (shown 0.0), tape 0 KiB + arrays 0 KiB + new texture copies 0 KiB, per tape 0 "
                       "paired / 0 unpaired / 0 untagged values; per present 0 blended"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("replay 0.00 ms (host); shown 0.0 ms behind"), std::string::npos) << out;
    EXPECT_EQ(out.find("nan"), std::string::npos);
    EXPECT_EQ(out.find("inf"), std::string::npos);
}

// The replay stages' own lines follow the main line, per present, each only when its stage
// counted something; every counter is cleared with the summary.
TEST(Present, TheSummaryPrintsEachStagesCountsPerPresent) {
    PresenterRig r;
    ReplayCounters rc;
    rc.stats.lightsBlended = 10;
    rc.stats.lightsUnpaired = 2;
    rc.stats.lightsJumped = 1;
    rc.stats.colorsSwitched = 4;
    rc.stats.instancesLinear = 8;
    rc.stats.boxesCaptured = 1;
    rc.text.groupsReplayed = 6;
    rc.text.panelsBlended = 2;
    rc.text.groupsScrolled = 1;
    rc.text.lettersFaded = 3;
    rc.stats.arraysBlended = 12;
    bool cleared = false;
    presenterServices().replayCounters = [&] { return rc; };
    presenterServices().clearReplayCounters = [&](bool all) { cleared = cleared || all; };
    const double now = secondsSinceEpoch(steadyNanos());
    r.publish(makeTape(1, 2, now, nullptr));
    for (int i = 0; i < 4; i++) ASSERT_TRUE(present(false));
    tktest::captureStdout();
    interp::testing::writeSummaryNow();
    const std::string out = tktest::capturedStdout();
    for (const char* line :
         {"[interp] extra lights per present: 2.5 blended by identity, 0.5 without partner (0.25 whose identity jumped "
          ">200 units)\n",
          "[interp] colour registers per present: 0.0 blended, 1.0 switched (jumped); model instances blended linearly "
          "2.0, switched 0.0; particles shown at the game frame (turned back) 0.0; born moving along their step 0.0\n",
          "[interp] 2D pictures that moved, per present: 0.00 blended, 0.25 as captured (not the same picture, "
          "glyph-sized or jumped)\n",
          "[interp] text boxes per present: 1.50 blended as one layout (box moving 0.50, text scrolling 0.25, letters "
          "fading in 0.75)\n",
          "[interp] 3.0 CPU-deformed position arrays blended per present\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("unpaired projections per present"), std::string::npos) << out;
    EXPECT_EQ(out.find("own-camera scenes per present"), std::string::npos) << out;
    EXPECT_TRUE(cleared);
}

// The "V" record: the blended main camera of a present that blended the pair, nothing otherwise.
TEST(Present, TheJudderTraceRecordsTheBlendedMainCamera) {
    const std::string path = ::testing::TempDir() + "tk-present-v-" + std::to_string(getpid()) + ".txt";
    setenv("TK_INTERP_JUDDER", path.c_str(), 1);
    interp::testing::rereadCaptureSwitches();
    struct Case {
        const char* name;
        bool cut, consecutive, hasView;
    };
    // Only the first writes a record.
    const Case cases[] = {
        {"blended", false, true, true},
        {"a cut", true, true, true},
        {"not consecutive", false, false, true},
        {"no valid view pair", false, true, false},
    };
    for (const Case& c : cases) {
        PresenterRig r;
        presenterSwitches().oldPacing = true;
        presenterServices().blendedView = [&](u16 view, float out[12]) {
            for (int i = 0; i < 12; i++) out[i] = static_cast<float>(i) + 0.5f;
            return c.hasView && view == 3;
        };
        const double now = secondsSinceEpoch(steadyNanos());
        TapeRef a = makeTape(1, 10, now - 0.2, nullptr), other = makeTape(9, 8, now - 0.3, nullptr);
        TapeRef b = makeTape(2, 13, now - 0.025, c.consecutive ? a.get() : other.get());
        b->cut = c.cut;
        b->mainView = 3;
        r.publish(a);
        r.publish(b);
        ASSERT_TRUE(present(false)) << c.name;
        ASSERT_LT(r.calls.back().alpha, 1.0f) << c.name;
    }
    unsetenv("TK_INTERP_JUDDER");
    interp::testing::rereadCaptureSwitches(); // closes the file
    std::ifstream in(path);
    std::vector<std::string> records;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("V ", 0) == 0) records.push_back(line);
    std::remove(path.c_str());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "V 1 0.50000 1.50000 2.50000 3.500 4.50000 5.50000 6.50000 7.500 8.50000 9.50000 10.50000 11.500");
}

// [SECTION] The present test path

// Frames with display copies 11, 12, 13 published one after another, the game thread waiting.
struct TestPathRig : PresenterRig {
    std::vector<TapeRef> frames;
    explicit TestPathRig(int n) {
        presenterSwitches().test = n;
        for (u32 f = 11; f <= 13; f++) {
            TapeRef t = makeTape(f - 10, 2 * f, 0, frames.empty() ? nullptr : frames.back().get());
            t->displayCopyOffset = 0;
            t->displayCopyFrame = f;
            frames.push_back(t);
        }
    }
    // Publishes frame i and lets the presenter see the game thread waiting.
    void frameDone(size_t i) {
        publish(frames[i]);
        std::lock_guard<std::mutex> lock(presentTestHandshake().mu);
        presentTestHandshake().waiting = true;
    }
};

TEST(PresentTest, TheTestPathSaysOnceThatItIsOn) {
    TestPathRig r(2);
    tktest::captureStdout();
    r.frameDone(0);
    ASSERT_TRUE(present(false));
    ASSERT_TRUE(present(false));
    const std::string out = tktest::capturedStdout();
    const std::string line = "[interp] present test path on (TK_INTERP_TEST=2): the game waits after each frame while "
                             "it is dumped as captured and at 2 steps between the two frames before it\n";
    const size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("present test path on", at + line.size()), std::string::npos) << out;
}

TEST(PresentTest, JobsOfAFrameAreTheFreshOneAndItsInBetweens) {
    TestPathRig r(3);
    std::vector<u64> handles;
    presenterServices().claimDump = [&](const std::string&) { return handles.emplace_back(handles.size() + 1); };
    presenterServices().dumpWritten = [](u64) { return true; };
    r.frameDone(0);
    ASSERT_TRUE(present(false)); // only the fresh job of frame 11
    r.frameDone(1);
    ASSERT_TRUE(present(false));
    r.calls.clear();
    r.frameDone(2);
    ASSERT_TRUE(present(false));
    const std::deque<TestJob>& jobs = interp::testing::testJobs();
    ASSERT_EQ(jobs.size(), 3u); // the first was shown and its dump written
    const struct {
        const char* name;
        float alpha;
    } want[] = {{"f12_s1", 1 / 3.0f}, {"f12_s2", 2 / 3.0f}, {"f12_s3", 1.0f}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(jobs[i].name, want[i].name);
        EXPECT_FLOAT_EQ(jobs[i].alpha, want[i].alpha);
        EXPECT_EQ(jobs[i].older->number, 1u);
        EXPECT_EQ(jobs[i].newer->number, 2u);
    }
    EXPECT_EQ(r.calls[0].b, 3u);
    EXPECT_EQ(r.calls[0].a, 0u);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(present(false));
    EXPECT_TRUE(interp::testing::testJobs().empty());
    EXPECT_FALSE(presentTestHandshake().waiting); // released with the last job
    EXPECT_EQ(r.calls.back().alpha, 1.0f);
}

TEST(PresentTest, ADumpNeverWrittenTimesOutAfter121Attempts) {
    TestPathRig r(1);
    r.frameDone(0);
    tktest::captureStdout();
    for (int i = 0; i < 120; i++) ASSERT_TRUE(present(false));
    EXPECT_EQ(interp::testing::testJobs().size(), 1u);
    EXPECT_TRUE(presentTestHandshake().waiting);
    ASSERT_TRUE(present(false));
    const std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("[interp] test dump f11_fresh timed out"), std::string::npos);
    EXPECT_TRUE(interp::testing::testJobs().empty());
    EXPECT_FALSE(presentTestHandshake().waiting);
    EXPECT_EQ(r.calls.size(), 121u);
}

TEST(PresentTest, AFrameWithNothingToDumpReleasesTheGameAtOnce) {
    TestPathRig r(1);
    r.frames[0]->displayCopyOffset = kNone;
    r.frameDone(0);
    ASSERT_TRUE(present(false));
    EXPECT_FALSE(presentTestHandshake().waiting);
    EXPECT_EQ(r.calls.size(), 1u);
}

TEST(PresentTest, TheGameThreadLeavesItsWaitWhenPresentsStopOrTheLimitPasses) {
    PresentTestHandshake& h = presentTestHandshake();
    for (const bool idle : {true, false}) {
        SCOPED_TRACE(idle);
        h.lastPresentStart = idle ? steadyNanos() - 600'000'000 : 0;
        const s64 began = steadyNanos();
        waitForPresenter(h, idle ? 20'000'000'000 : 200'000'000);
        const s64 took = steadyNanos() - began;
        EXPECT_FALSE(h.waiting);
        EXPECT_LT(took, 5'000'000'000);
        if (!idle) EXPECT_GE(took, 200'000'000);
    }
}

TEST(PresentTest, APoisonedRangeIsRestoredBeforeTheGameThreadRunsAgain) {
    if (!g_mem) g_mem = allocGuestMemory();
    ASSERT_NE(g_mem, nullptr);
    const u32 addr = 0x80100000;
    for (u32 i = 0; i < 16; i++) wr8(addr + i, i);
    TestPathRig r(1);
    presenterSwitches().poisonName = "f11_fresh";
    presenterSwitches().poisonAddr = addr;
    presenterSwitches().poisonLength = 16;
    PresentTestHandshake& h = presentTestHandshake();
    r.publish(r.frames[0]);
    std::atomic<bool> waiting{false};
    std::atomic<u32> seen{0};
    // The game thread waits after its frame and reads the range as soon as it runs again.
    std::thread game([&] {
        waiting = true;
        waitForPresenter(h);
        seen = rd8(addr + 5);
    });
    while (!waiting.load() || !h.waiting) std::this_thread::yield();
    bool poisoned = false;
    presenterServices().replay = [&](const Tape*, Tape&, float, u64) {
        poisoned = rd8(addr + 5) == 0xA5;
        // The presenter stalls: the game thread gives up waiting in the meantime.
        h.lastPresentStart = steadyNanos() - 1'000'000'000;
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    };
    ASSERT_TRUE(present(false));
    game.join();
    EXPECT_TRUE(poisoned);
    EXPECT_EQ(seen.load(), 5u);
    EXPECT_EQ(rd8(addr + 5), 5u);
}

} // namespace
