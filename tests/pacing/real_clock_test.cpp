// The timer grid on the real clock: a schedule anchored where each wait actually woke would slip by
// the wake's lateness every frame, which fake time (where a sleep wakes exactly) cannot show.
#include "fake_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace recomp::frame;
using tktest::s64;

s64 steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The fake host's display and settings, on the real clock with an ordinary sleep (which wakes
// tens of microseconds late or more).
class RealClockHost : public tktest::FakeHost {
public:
    using FakeHost::FakeHost;
    s64 now() override { return steadyNow(); }
    void sleepUntil(s64 ns) override {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)));
    }
};

// The mean period of one run of frame starts that no stall broke (a start more than 1.4 periods
// after the one before re-anchors the grid): the slope of the starts' earliest wakes, so that a
// single late wake at either end does not count. 0 when no run of 60 frames exists.
double meanPeriod(const std::vector<s64>& starts, double period) {
    size_t bestFrom = 0, bestLength = 0;
    for (size_t from = 0; from < starts.size();) {
        size_t to = from + 1;
        while (to < starts.size() && static_cast<double>(starts[to] - starts[to - 1]) < 1.4 * period) to++;
        if (to - from > bestLength) {
            bestFrom = from;
            bestLength = to - from;
        }
        from = to;
    }
    if (bestLength < 60) return 0;
    // Each start less where the ideal grid puts it; a window's earliest is its least late wake.
    constexpr size_t kWindow = 15;
    auto earliest = [&](size_t first) {
        double m = 1e300;
        for (size_t i = first; i < first + kWindow; i++)
            m = std::min(m, static_cast<double>(starts[bestFrom + i] - starts[bestFrom]) - static_cast<double>(i) * period);
        return m;
    };
    const size_t last = bestLength - kWindow;
    return period + (earliest(last) - earliest(0)) / static_cast<double>(last);
}

TEST(SchedulerRealClock, TheTimerGridKeepsItsPeriodOverTwoSeconds) {
    constexpr double kPeriod = 1e9 / 60;
    double mean = 0;
    for (int attempt = 0; attempt < 3 && mean == 0; attempt++) {
        recomp::frame::VblankClock vb;
        RealClockHost host(vb);
        host.vsync = false; // the timer grid
        host.rate = 60;
        Pacer p(host, PacingSwitches{}, vb);
        std::vector<s64> starts;
        for (int i = 0; i < 120; i++) {
            p.beforeFrame();
            starts.push_back(steadyNow());
            ASSERT_EQ(p.current().mode, 'G');
            p.afterFrame();
        }
        // A machine so loaded that the late-frame limiter lowered the rate says nothing here.
        if (p.need() == 0) mean = meanPeriod(starts, kPeriod);
    }
    if (mean == 0) GTEST_SKIP() << "no second of frames without a stall or a lowered rate in three runs";
    EXPECT_NEAR(mean / kPeriod, 1.0, 0.001) << "mean period " << mean / 1e6 << " ms for a target of " << kPeriod / 1e6;
}

} // namespace
