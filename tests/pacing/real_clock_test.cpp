// The timer grid on the real clock: a schedule anchored where each wait actually woke would slip by
// the wake's lateness every frame, which fake time (where a sleep wakes exactly) cannot show.
#include "fake_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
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

// Sixty frames of the grid on the real clock, where every wait wakes late, by tens of microseconds on an
// idle machine and by milliseconds on a loaded one: each scheduled start is the one before plus the period,
// however late the wake before it came. Only what a wake may change is passed by: a frame that entered more
// than half a period late starts a new grid (its schedule is its own entry), and one of another period (the
// late-frame limiter lowered the rate) is not compared with the frame before.
TEST(SchedulerRealClock, TheTimerGridKeepsItsScheduleHoweverLateTheWakes) {
    recomp::frame::VblankClock vb;
    RealClockHost host(vb);
    host.vsync = false; // the timer grid
    host.rate = 60;
    Pacer p(host, PacingSwitches{}, vb);
    // Whether the frame continues the grid of the frame before it.
    const auto onTheGrid = [](const FrameTiming& before, const FrameTiming& f) {
        return f.sched != f.enter && f.period == before.period;
    };
    std::vector<FrameTiming> frames;
    size_t compared = 0;
    while (compared < 60 && frames.size() < 240) {
        p.beforeFrame();
        ASSERT_EQ(p.current().mode, 'G');
        frames.push_back(p.current());
        p.afterFrame();
        if (frames.size() > 1) compared += onTheGrid(frames[frames.size() - 2], frames.back());
    }
    double latest = 0;
    size_t slipped = 0;
    std::string first;
    for (size_t i = 1; i < frames.size(); i++) {
        const FrameTiming& before = frames[i - 1];
        const FrameTiming& f = frames[i];
        latest = std::max(latest, static_cast<double>(before.woke - before.sched));
        const double step = static_cast<double>(f.sched - before.sched);
        if (!onTheGrid(before, f) || std::abs(step - f.period * 1e9) <= 1.0) continue;
        if (slipped++ == 0)
            first = "frame " + std::to_string(i) + " is scheduled " + std::to_string(step / 1e3) + " us after the one " +
                    "before, whose wake came " + std::to_string((before.woke - before.sched) / 1e3) + " us late";
    }
    EXPECT_EQ(slipped, 0u) << "for a period of " << frames.back().period * 1e6 << " us; the first: " << first;
    EXPECT_EQ(compared, 60u) << "of " << frames.size() << " frames, the others started new grids or periods";
    EXPECT_GT(latest, 0) << "no wake came late: the check shows nothing";
}

} // namespace
