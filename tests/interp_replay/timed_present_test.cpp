// The paced replay bench's timing of one present (bench/interp_replay): it sees a wait for the
// planner in a present that also writes the presenter's summary line, which takes the planner's
// longest-wait figure, and gives the present's own CPU time beside its wall time.
#include "interp_replay/replay_env.h"
#include "timed_present.h"

#include "recomp/interp/capture_switches.h"
#include "recomp/interp/pair_planner.h"
#include "recomp/interp/present.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace replaytest;

struct TimedPresentRig {
    TimedPresentRig() { reset(); }
    ~TimedPresentRig() {
        reset();
        interp::testing::setMinimumPlanNs(0);
        interp::testing::holdPlanner(false);
    }
    static void reset() {
        interp::testing::resetPresenter();
        presenterSwitches() = PresenterSwitches{};
        presenterServices() = PresenterServices{};
        std::lock_guard<std::mutex> lock(publishMutex());
        publishedTapes() = PublishedTapes{};
    }
};

TEST(TimedPresent, SeesAWaitTheSummaryLineTookAndLeavesItOutOfTheCpuTime) {
    TimedPresentRig rig;
    presenterSwitches().oldPacing = true; // the newest tape, alone
    // The planner, let go by the present's replay, takes at least this much of its CPU for the tape
    // the replay then waits for.
    constexpr s64 kPlanNs = 20'000'000;
    interp::testing::setMinimumPlanNs(kPlanNs);
    std::string summary;
    presenterServices().replay = [&](const Tape*, Tape& b, float, u64) {
        interp::testing::holdPlanner(false);
        awaitPairWork(b);
        tktest::captureStdout();
        interp::testing::writeSummaryNow();
        summary = tktest::capturedStdout();
    };
    // A wait is only made when the replay reaches the tape before the planner is done with it: on a
    // machine so loaded that the planner gets there first, once more.
    for (u64 attempt = 1;; attempt++) {
        ASSERT_LE(attempt, 10u) << "the planner finished its tape before the present waited for it, every time";
        interp::testing::holdPlanner(true);
        auto t = makeTape(attempt, 64);
        queuePairWork(nullptr, t);
        {
            std::lock_guard<std::mutex> lock(publishMutex());
            publishedTapes().newestTape = t;
        }
        const PairWorkStats before = pairWorkStats();
        const bench::TimedPresent p = bench::timedPresent();
        const PairWorkStats after = pairWorkStats();
        ASSERT_TRUE(p.shown);
        const double waitedMs = static_cast<double>(after.waitNs - before.waitNs) / 1e6;
        if (after.waits == before.waits || waitedMs < 5) continue;

        double longestMs = -1;
        const size_t at = summary.find(" in all, longest ");
        ASSERT_NE(at, std::string::npos) << summary;
        ASSERT_EQ(std::sscanf(summary.c_str() + at, " in all, longest %lf ms", &longestMs), 1) << summary;
        EXPECT_GE(longestMs, 5.0) << "the summary line did not see the wait:\n" << summary;
        EXPECT_EQ(takeLongestPairWait(), 0u) << "the summary line read the longest wait without taking it";
        // What the bench prints: the wait as the summary saw it (to its 0.01 ms).
        EXPECT_GE(static_cast<double>(p.plannerWaitNs) / 1e6, longestMs - 0.005);
        EXPECT_LE(p.plannerWaitNs, p.wallNs);
        // The present's thread slept through its wait: its CPU time leaves the wait out.
        EXPECT_GT(p.cpuNs, 0);
        EXPECT_LT(p.cpuNs + p.plannerWaitNs, p.wallNs + 1'000'000)
            << "CPU " << p.cpuNs << " ns, wait " << p.plannerWaitNs << " ns, wall " << p.wallNs << " ns";
        break;
    }
}

} // namespace
