// A pacer host on fake time: a clock that sleeps advance, a display whose vertical blanks arrive
// at its refresh period, a graphics layer whose answers the test sets, and the logged lines.
#pragma once

#include "recomp/pacing/pacer.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tktest {

using recomp::s32;
using recomp::s64;
using recomp::u32;
using recomp::u64;

// A vblank source that is never available; sourceGone is set when the waiter dropped it.
inline std::atomic<bool> sourceGone{false};
class EndingSource : public recomp::frame::VblankSource {
public:
    ~EndingSource() override { sourceGone = true; }
    Open open(const std::string&) override { return Open::Unavailable; }
    bool wait() override { return false; }
    void close() override {}
};

class FakeHost : public recomp::frame::PacingHost {
public:
    explicit FakeHost(recomp::frame::VblankClock& vb) : vb_(vb) {}

    s64 t = 1'000'000'000; // the fake steady clock
    // The display: vertical blanks every vblankPeriod ns from vblankPhase while vblanks is on.
    bool vblanks = false;
    s64 vblankPeriod = 0, nextVblank = 0;
    // Graphics layer.
    u64 begun = 0;
    bool presented = true;
    std::deque<PresentTiming> timings;
    std::vector<s32> keepWarm;
    bool presentTimingOn = false;
    // Frame gate and settings.
    bool interp = true;
    int rate = 60;
    float refresh = 60.0f;
    bool vsync = true;
    int vrr = 0;
    bool unlimited = false;
    bool warmSetting = true;
    bool software = false;
    std::string monitor;
    std::vector<std::string> logs;
    std::vector<s64> sleeps; // targets of precise sleeps

    // Starts vertical blanks at hz; the first comes one period from now.
    void startVblanks(double hz) {
        vblanks = true;
        vblankPeriod = static_cast<s64>(1e9 / hz);
        nextVblank = t + vblankPeriod;
    }
    // Moves the clock; vertical blanks passed on the way are counted (lock: vb.mu is held).
    void advance(s64 to, bool locked = false) {
        while (vblanks && nextVblank <= to) {
            t = nextVblank;
            if (locked) {
                vb_.note(t);
            } else {
                std::lock_guard<std::mutex> l(vb_.mu);
                vb_.note(t);
            }
            nextVblank += vblankPeriod;
        }
        if (to > t) t = to;
    }
    void work(double seconds) { advance(t + static_cast<s64>(seconds * 1e9)); }

    s64 now() override { return t; }
    void sleepUntil(s64 ns) override {
        sleeps.push_back(ns);
        advance(ns);
    }
    void waitVblank(std::unique_lock<std::mutex>&, recomp::frame::VblankClock&, s64 untilNs) override {
        const u64 before = vb_.count;
        const s64 to = vblanks ? std::min(untilNs, nextVblank) : untilNs;
        advance(to, true);
        (void)before;
    }
    u64 framesBegun() override { return begun; }
    bool waitPresented(u64, s64 timeoutNs) override {
        if (!presented) advance(t + timeoutNs);
        return presented;
    }
    size_t drainPresentTimings(PresentTiming* out, size_t max) override {
        size_t n = 0;
        while (n < max && !timings.empty()) {
            out[n++] = timings.front();
            timings.pop_front();
        }
        return n;
    }
    u64 presentTimeoutCount() override { return 3; }
    void setPresentTiming(bool on) override { presentTimingOn = on; }
    void setKeepWarm(s32 units) override { keepWarm.push_back(units); }
    bool softwareAdapter() override { return software; }
    bool interpolating() override { return interp; }
    int targetRate() override { return rate; }
    float refreshRate() override { return refresh; }
    u32 guestFrames() override { return 0; }
    recomp::frame::PresentSnapshot presentInfo() override { return {7, 9, 0.25f, 0, true}; }
    std::string monitorName() override { return monitor; }
    std::unique_ptr<recomp::frame::VblankSource> makeVblankSource() override {
        return std::make_unique<EndingSource>();
    }
    bool vsyncSetting() override { return vsync; }
    int vrrSetting() override { return vrr; }
    bool unlimitedFps() override { return unlimited; }
    bool keepWarmSetting() override { return warmSetting; }
    void log(const char* line) override { logs.emplace_back(line); }

    bool logged(const std::string& part) const {
        for (const std::string& l : logs)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    recomp::frame::VblankClock& vb_;
};

// A pacer on a fake host, started once the test has set the host and the switches.
struct Rig {
    recomp::frame::VblankClock vb;
    FakeHost host{vb};
    recomp::frame::PacingSwitches sw;
    std::unique_ptr<recomp::frame::Pacer> pacer;
    void start() { pacer = std::make_unique<recomp::frame::Pacer>(host, sw, vb); }
};

// One display frame through the main loop's calls, with `work` seconds of game and menu work.
inline void runFrame(recomp::frame::Pacer& p, FakeHost& h, double work) {
    p.beforeFrame();
    h.begun++;
    p.markFrameOpened();
    h.work(work);
    p.markReplayDone();
    p.holdPresent();
    p.afterFrame();
}

} // namespace tktest
