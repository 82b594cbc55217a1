// The vblank source: the waiter thread on a scripted source, the DRM source without a card, the
// monitor tracking's thread start, and the variable-refresh rule and setting.
#include "fake_host.h"

#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace recomp::frame;
using tktest::FakeHost;
using tktest::s64;

// A source that plays a script of vertical blanks: each wait returns the next entry (true: a
// vertical blank, false: a failed wait); the script's end stops the waiter.
class ScriptedSource : public VblankSource {
public:
    ScriptedSource(VblankClock& vb, std::vector<bool> script) : vb_(vb), script_(std::move(script)) {}
    Open open(const std::string& monitor) override {
        opens.push_back(monitor);
        return Open::Opened;
    }
    bool wait() override {
        if (next_ >= script_.size()) {
            // Returning false alone would count as a failed wait and make the waiter reopen the
            // source, so the stop flag has to be set first.
            vb_.stop = true;
            return false;
        }
        return script_[next_++];
    }
    void close() override { closes++; }
    std::vector<std::string> opens;
    int closes = 0;

private:
    VblankClock& vb_;
    std::vector<bool> script_;
    size_t next_ = 0;
};

} // namespace

namespace {

TEST(VblankWaiter, CountsVblanksAndReopensAfterAFailedWait) {
    VblankClock vb;
    vb.monitor = "screen#1";
    ScriptedSource src(vb, {true, true, true, false, true, true});
    s64 t = 0;
    std::vector<int> pauses;
    // The clock moves 16 ms at each reading and the pause only notes its length, so the test
    // spends no real time waiting and the interval comes out at exactly 16.0.
    vblankWaiter(vb, src, [&] { return t += 16'000'000; }, [&](int ms) { pauses.push_back(ms); });
    EXPECT_EQ(vb.count, 5u);
    // The first vertical blank after each open adds no interval: 2 after the first open, 1 after the second.
    EXPECT_EQ(src.opens, (std::vector<std::string>{"screen#1", "screen#1"}));
    EXPECT_EQ(pauses, std::vector<int>{50});
    // Reopening empties the window: the 2 intervals from before are gone and the 1 since remains.
    EXPECT_EQ(vb.intervals.size(), 1u);
    EXPECT_DOUBLE_EQ(vb.intervals.back(), 16.0);
}

TEST(VblankWaiter, AMonitorChangeReopensWithTheNewName) {
    VblankClock vb;
    vb.monitor = "left#1";
    ScriptedSource src(vb, {true, true, true});
    s64 t = 0;
    vblankWaiter(
        vb, src,
        [&] {
            // The second clock reading changes the monitor while the waiter runs. Taking the lock
            // here means the waiter must read its clock without holding vb.mu, or this would
            // deadlock.
            if (t == 16'000'000) {
                std::lock_guard<std::mutex> l(vb.mu);
                vb.monitor = "right#2";
                vb.monitorChanged = true;
            }
            return t += 16'000'000;
        },
        [](int) {});
    EXPECT_EQ(src.opens, (std::vector<std::string>{"left#1", "right#2"}));
    EXPECT_TRUE(vb.intervals.empty()); // started over at the reopen
}

TEST(VblankWaiter, TheDrmSourceWithoutACardEndsQuietlyAndTheSchedulerUsesItsTimer) {
    tktest::TempDir noCards("tk-dri");
    VblankClock vb;
    vb.monitor = "screen#1";
    // An empty folder takes the place of the device folder: no card can be opened, so the waiter
    // returns by itself without pausing or counting.
    auto drm = makeDrmVblankSource(noCards.path().string());
    vblankWaiter(vb, *drm, [] { return s64{1}; }, [](int) { FAIL() << "no retry without a card"; });
    EXPECT_EQ(vb.count, 0u);

    FakeHost h{vb};
    h.monitor = vb.monitor; // the waiter above served this monitor: the pacer starts no other on this stack
    h.rate = 30;
    h.refresh = 60;
    Pacer p(h, PacingSwitches{}, vb);
    tktest::runFrame(p, h, 0.001);
    EXPECT_EQ(p.current().mode, 'G');
    EXPECT_EQ(p.divisorInUse(), 2u);
}

TEST(MonitorTracking, TK_NO_VBLANKStartsNoThread) {
    for (const bool off : {true, false}) {
        SCOPED_TRACE(off);
        static VblankClock vb; // outlives the detached waiter
        static FakeHost h{vb};
        h.monitor = "screen#1";
        {
            std::lock_guard<std::mutex> l(vb.mu);
            vb.monitor.clear(); // a monitor not seen yet
        }
        PacingSwitches sw;
        sw.noVblank = off;
        // Cleared before the pacer exists, since the waiter thread it starts may set the flag at
        // once.
        tktest::sourceGone = false;
        Pacer p(h, sw, vb);
        p.beforeFrame();
        EXPECT_EQ(p.vblankThreadStarted(), !off);
        if (!off) EXPECT_TRUE(tktest::waitUntil([] { return tktest::sourceGone.load(); }));
        EXPECT_FALSE(vb.alive(h.t));
    }
}

// Builds a window for a 60 Hz display: every fifth on-grid entry is two periods long (33.3 ms) and
// still on the grid, off-grid ones last 19.67 ms, and the 100 ms stalls equal six periods but are
// left out of the count.
std::deque<double> intervals(int onGrid, int offGrid, int stalls) {
    std::deque<double> d;
    for (int i = 0; i < onGrid; i++) d.push_back(i % 5 == 0 ? 2000.0 / 60 : 1000.0 / 60);
    for (int i = 0; i < offGrid; i++) d.push_back(1000.0 / 60 + 3.0);
    for (int i = 0; i < stalls; i++) d.push_back(100.0);
    return d;
}

// A window needs 120 intervals to be decided: 80 + 39 = 119 is too few. With 50 + 49 + 30 = 129 it
// is decided, but only 99 are counted, one short of 100, so 49 off the grid do not matter. Of 100
// counted, 10 off is still a fixed rate and 11 detects.
TEST(VariableRefresh, MoreThanATenthOffTheGridDetects) {
    const struct {
        const char* name;
        std::deque<double> window;
        bool decided, variable;
    } cases[] = {
        {"10 of 100 off, 20 stalls not counted", intervals(90, 10, 20), true, false},
        {"11 of 100 off", intervals(89, 11, 20), true, true},
        {"fewer than 120 intervals", intervals(80, 39, 0), false, false},
        {"fewer than 100 counted", intervals(50, 49, 30), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VrrVerdict v = judgeIntervals(c.window, 60.0f);
        EXPECT_EQ(v.decided, c.decided);
        EXPECT_EQ(v.variable, c.variable);
    }
}

TEST(VariableRefresh, DetectionIsStickyUntilTheRateChangesAndTheSettingOverrides) {
    VblankClock vb;
    vb.intervals = intervals(89, 11, 20);
    FakeHost h{vb};
    Pacer p(h, PacingSwitches{}, vb);
    p.detectVrr(60.0f);
    EXPECT_TRUE(p.vrrDetected());
    EXPECT_TRUE(h.logged("[pacing] variable refresh rate detected (11 of 100 refresh intervals off the 60.00 Hz grid)"));
    vb.intervals = intervals(120, 0, 0);
    p.detectVrr(60.0f);
    EXPECT_TRUE(p.vrrDetected());
    // A new rate drops the verdict. At 120 Hz the same 16.67 ms intervals are two periods, so
    // nothing is detected afresh, and going back to 60 does not restore it.
    p.detectVrr(120.0f);
    EXPECT_FALSE(p.vrrDetected());
    p.detectVrr(60.0f);
    EXPECT_FALSE(p.vrrDetected());

    vb.intervals = intervals(89, 11, 20);
    p.detectVrr(60.0f);
    const struct {
        int setting;
        bool active;
    } settings[] = {{0, true}, {1, true}, {2, false}};
    // vrrActive() reads the setting at each call: with detection in force, 0 and 1 leave it active
    // and 2 turns it off.
    for (const auto& s : settings) {
        h.vrr = s.setting;
        EXPECT_EQ(p.vrrActive(), s.active) << s.setting;
    }
}

} // namespace
