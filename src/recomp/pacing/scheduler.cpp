// The display-frame scheduler: when each display frame starts (lockstep, unlimited, FIFO, vblank or
// timer grid), its timing record, the fps label, and the monitor tracking that feeds the vblank mode.
#include "recomp/pacing/pacer.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <thread>

namespace recomp::frame {

namespace {
constexpr s64 kSecond = 1'000'000'000;
s64 toNs(double seconds) { return static_cast<s64>(seconds * 1e9); }
} // namespace

// zero_ is the origin of the times in the trace. An existing trace file is overwritten, and if the
// file can't be opened trace_ stays null, which turns tracing off in the rest of the class.
Pacer::Pacer(PacingHost& host, PacingSwitches switches, VblankClock& vblank)
    : host_(host), sw_(std::move(switches)), vb_(vblank) {
    zero_ = host_.now();
    if (!sw_.traceFile.empty()) {
        trace_ = std::fopen(sw_.traceFile.c_str(), "w");
        if (trace_) {
            std::fputs("# F frame mode target_ms need_ms period_ms | enter sched woke started opened ended submit present "
                       "done (ms since start) | cost_ms cpu_ms gpu_ms | tape newest_tape newest_age_ms alpha stalled "
                       "warm_units replay_ms menu_ms hold_ms endframe_ms\n"
                       "# mode: G grid, V vblank, F fifo (swap chain paces), U unlimited, L lockstep (not interpolating)\n"
                       "# enter=beforeFrame entered, sched=scheduled start, woke=after the schedule wait, started=after "
                       "the GPU wait, opened=after easel_begin_frame, ended=after easel_end_frame\n"
                       "# S second presents fps_present fps_done max_iv_ms(present/done) over1.5x(present/done) "
                       "cost_avg/max need_avg period_avg wait_sched_avg wait_gpu_avg begin_avg cpu_avg stalls modes\n",
                       trace_);
            std::fflush(trace_);
        }
    }
}

Pacer::~Pacer() {
    if (trace_) std::fclose(trace_);
}

// The line is cut at 511 characters before it goes to the host's log.
void Pacer::logf(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    host_.log(line);
}

double Pacer::ms(s64 t) const { return t == 0 ? 0.0 : static_cast<double>(t - zero_) / 1e6; }

// Rounds up, so a frame is never scheduled faster than asked unless the cap of 4 steps in. The
// 0.02 forgives small rate mismatches: 60 fps on 60.5 Hz is 1.008 and gives 1, not 2. 60 fps on
// 144 Hz is 2.4 and gives 3. The cap comes last and wins over divisorFloor too.
int Pacer::refreshDivisor(double framePeriod, double refreshPeriod) const {
    int d = static_cast<int>(std::ceil(framePeriod / refreshPeriod - 0.02));
    d = std::max({d, 1, sw_.divisorFloor});
    return std::min(d, 4);
}

bool Pacer::vsyncOn() { return host_.vsyncSetting() || (sw_.gamescope && sw_.gamescopeVsync); }

bool Pacer::keepWarmEnabled() { return sw_.presentTiming && host_.keepWarmSetting() && !host_.softwareAdapter(); }

// For a target of 60 on a 144 Hz display this gives 144 / 3 = 48. The negated comparison also
// turns away a NaN refresh rate.
float Pacer::shownRate(int targetFps) {
    const float refresh = host_.refreshRate();
    if (!vsyncOn() || !(refresh > 0.0f) || targetFps <= 0 || vrrActive()) return 0.0f;
    return refresh / static_cast<float>(refreshDivisor(1.0 / targetFps, 1.0 / refresh));
}

float Pacer::measuredFps() const {
    if (starts_.size() < 2) return 0.0f;
    const double span = static_cast<double>(starts_.back() - starts_.front()) / 1e9;
    return span > 0 ? static_cast<float>((starts_.size() - 1) / span) : 0.0f;
}

// Keeps the starts of the last second for measuredFps. The newest one stays, so after a pause of
// over a second it is alone and the measured rate is 0 until the next start.
void Pacer::pushStart(s64 t) {
    starts_.push_back(t);
    while (starts_.size() > 1 && starts_.back() - starts_.front() > kSecond) starts_.pop_front();
}

// In the modes paced here the scheduled start is used, so a late wake does not shift the time the
// tapes are picked for. FIFO frames have no schedule of their own and read the clock at the call.
s64 Pacer::presentTime() const {
    if (interpolating_ && cur_.mode != 'F') return sched_;
    return host_.now();
}

// Picks the mode and period for this frame, waits in it, then records the start and lets the
// limiter and the label see the result. Lockstep and unlimited frames return early without any
// wait here.
void Pacer::beforeFrame() {
    if (firstFrame_) {
        firstFrame_ = false;
        host_.raisePriority();
    }
    host_.cpuPolicyTick();
    tracePacing();
    perfLog();
    host_.requestMemoryReport();
    updateMonitor();

    s64 now = host_.now();
    // Saved before sched_ is overwritten, because the vblank wait counts its fallback deadline
    // from the previous frame's scheduled start. The new value stands for modes that do not wait.
    const s64 prevSched = sched_;
    sched_ = now;
    interpolating_ = host_.interpolating();
    cur_ = FrameTiming{};
    cur_.enter = cur_.sched = cur_.woke = cur_.started = now;

    if (!interpolating_) {
        // Forgetting the mode makes the next paced frame start a new grid or vblank anchor instead
        // of catching up with an old one.
        prevMode_ = kModeNone;
        gridAnchor_ = now;
        label_.clear();
        cur_.mode = 'L';
        cur_.target = 1001.0 / 30000.0;
        return;
    }

    const int rate = host_.targetRate();
    const double refresh = host_.refreshRate();
    detectVrr(static_cast<float>(refresh));

    if (host_.unlimitedFps()) {
        prevMode_ = kModeNone;
        gridAnchor_ = now;
        pushStart(now);
        char buf[128];
        std::snprintf(buf, sizeof buf, "%.0f fps (unlimited%s)", measuredFps(), vsyncOn() ? ", VSync on" : "");
        label_ = buf;
        cur_.mode = 'U';
        cur_.target = 0;
        return;
    }

    const double needNow = need_;
    const double tp = 1.0 / rate;
    const bool vrr = vrrActive();
    const bool vsync = vsyncOn();
    // u is the period the target alone asks for; period may be longer when need_, the time a frame
    // currently needs, exceeds it. The limiter gets both.
    double u = tp;
    double period = std::max(needNow, tp);
    int mode = kModeGrid;
    if (!(refresh > 0) || !vsync) {
        mode = kModeGrid;
    } else if (vrr) {
        // With variable refresh the rate stays below the display's maximum by 3 Hz or 3 %,
        // whichever is more, but the cap is at least 30: 60 Hz gives 57, 144 Hz gives 139.68. A
        // lower target is left as it is.
        const double cap = std::max(refresh - std::max(3.0, 0.03 * refresh), 30.0);
        u = std::max(1.0 / cap, tp);
        period = std::max(needNow, u);
        mode = kModeGrid;
    } else {
        // Here w is the divisor the target wants and c the one the measured need forces. At 144 Hz
        // with a target of 60, w is 3; a need of 22 ms makes c 4, so period is 27.8 ms while u
        // stays 20.8 ms.
        const double rp = 1.0 / refresh;
        const int w = refreshDivisor(tp, rp);
        const int c = std::max(1, static_cast<int>(std::ceil(std::max(needNow, tp) / rp - 0.02)));
        const int d = std::min(4, std::max(c, w));
        divisor_ = static_cast<u32>(d);
        period = d * rp;
        u = w * rp;
        // At one refresh per frame the swap chain does the waiting. Longer periods follow the
        // vertical blanks while the clock is alive and otherwise use a timer grid of the same
        // period.
        if (std::max(c, w) == 1) mode = kModeFifo;
        else mode = vb_.alive(now) ? kModeVblank : kModeGrid;
    }
    period_ = period;

    // Compared before prevMode_ is updated below, since the limiter needs to know about a mode
    // change.
    const bool sameMode = mode == prevMode_;
    if (mode == kModeGrid) {
        waitGrid(now, period);
    } else if (mode == kModeVblank) {
        waitVblankMode(now, prevSched, period);
    }
    now = host_.now();
    cur_.sched = sched_;
    cur_.woke = now;
    cur_.need = needNow;
    cur_.period = period;
    cur_.target = tp;
    cur_.mode = mode == kModeFifo ? 'F' : mode == kModeVblank ? 'V' : 'G';
    prevMode_ = mode;
    // The watchdog runs between woke and started, so the time it takes shows up as the GPU wait in
    // the trace.
    if (mode != kModeFifo) {
        const u64 begun = host_.framesBegun();
        if (begun > 1) gpuWatchdog(begun - 1);
    }
    cur_.started = host_.now();
    pushStart(cur_.started);
    lateFrameLimiter(cur_.started, period, u, sameMode);
    makeLabel(need_, tp, refresh, vrr, vsync);
}

// Steps the anchor by whole periods rather than from the wake time, so lateness does not add up.
// Coming from another mode, the first frame waits one period from now.
void Pacer::waitGrid(s64 now, double period) {
    const s64 base = prevMode_ == kModeGrid ? gridAnchor_ : now;
    const s64 a = base + toNs(period);
    // At a 16 ms period, a frame up to 8 ms late starts at once and keeps the grid; a later one
    // moves the grid to now, so no run of rushed frames follows.
    if (a < now - toNs(period / 2)) {
        gridAnchor_ = now;
        sched_ = now;
        return;
    }
    gridAnchor_ = a;
    if (now < a) host_.sleepUntil(a);
    sched_ = a;
}

// Waits for the d-th blank after the anchor, with a timed deadline one period after the last
// schedule in case the blanks stop. The clock's mutex is held except while sleeping.
void Pacer::waitVblankMode(s64 now, s64 prevSched, double period) {
    const u64 d = divisor_;
    std::unique_lock<std::mutex> lock(vb_.mu);
    // With d = 3, four or five blanks since the anchor let the frame start at once; six or more
    // count as a stall, and the frame waits for three new ones.
    if (prevMode_ != kModeVblank || vb_.count < vblankAnchor_ || vb_.count > vblankAnchor_ + d + 2)
        vblankAnchor_ = vb_.count;
    const u64 wanted = vblankAnchor_ + d;
    const s64 deadline = (prevMode_ == kModeVblank ? prevSched : now) + toNs(period);
    while (vb_.count < wanted) {
        now = host_.now();
        if (now < deadline - 2'000'000) {
            host_.waitVblank(lock, vb_, deadline - 2'000'000);
            continue;
        }
        // In the last 2 ms it sleeps exactly to the deadline. The lock is released first, or the
        // waiter thread could not record a blank meanwhile.
        lock.unlock();
        if (host_.now() < deadline) host_.sleepUntil(deadline);
        lock.lock();
        vblankAnchor_ = vb_.count;
        // No blank came in time: the frame starts on the deadline, and the next one counts its
        // period from there.
        if (vb_.count < wanted) {
            sched_ = deadline;
            return;
        }
        break;
    }
    // Anchoring at the current count drops missed blanks instead of making them up. The schedule
    // is the time of the blank itself, not of the wake.
    vblankAnchor_ = vb_.count;
    sched_ = vb_.last;
}

void Pacer::makeLabel(double need, double tp, double refresh, bool vrr, bool vsync) {
    const float fps = measuredFps();
    const int rate = static_cast<int>(std::lround(1.0 / tp));
    char suffix[96] = "";
    // The reason appears once the need is over 2 % above the target period. The GPU is named when
    // its median reaches 90 % of the cost median: 18.5 of 20 ms names the GPU, 15 of 20 ms the
    // CPU.
    if (need > 1.02 * tp) {
        const double m = windowMedian(costWindow_);
        const double g = windowMedian(gpuWindow_);
        if (g > 0 && g >= 0.9 * m)
            std::snprintf(suffix, sizeof suffix, " (PC too slow for %d: GPU %.1f ms per frame)", rate, g * 1000);
        else if (m > 0)
            std::snprintf(suffix, sizeof suffix, " (PC too slow for %d: CPU %.1f ms per frame)", rate, m * 1000);
        else
            std::snprintf(suffix, sizeof suffix, " (PC too slow for %d)", rate);
    }
    char buf[128];
    if (cur_.mode == 'V')
        std::snprintf(buf, sizeof buf, "%.0f fps = %.0f Hz / %u%s", fps, refresh, divisor_, suffix);
    else if (cur_.mode == 'F')
        std::snprintf(buf, sizeof buf, "%.0f fps (%.0f Hz)", fps, refresh);
    else if (vrr && vsync)
        std::snprintf(buf, sizeof buf, "%.0f fps (variable refresh)%s", fps, suffix);
    else
        std::snprintf(buf, sizeof buf, "%.0f fps%s", fps, suffix);
    label_ = buf;
}

void Pacer::markFrameOpened() { cur_.opened = host_.now(); }
void Pacer::markReplayDone() { cur_.replayDone = host_.now(); }

// Lockstep frames are recorded too while the trace or keep-warm is on. The last 16 records are
// kept in ring_.
void Pacer::afterFrame() {
    if (!interpolating_ && !trace_ && !keepWarmEnabled()) return;
    cur_.frame = host_.framesBegun();
    cur_.costBase = interpolating_ ? (starts_.empty() ? sched_ : starts_.back()) : cur_.started;
    cur_.ended = host_.now();
    if (trace_) {
        const PresentSnapshot p = host_.presentInfo();
        cur_.tape = p.tape;
        cur_.newestTape = p.newestTape;
        cur_.alpha = p.alpha;
        cur_.newestTapeTime = p.newestTime;
        cur_.stalled = p.stalled ? 1 : 0;
        cur_.warmUnits = warmUnits_;
    }
    ring_.push_back(cur_);
    while (ring_.size() > 16) ring_.pop_front();
    // Present timing is switched on once, after the first frame that gets past the check above has
    // ended.
    if (!presentTimingOn_ && sw_.presentTiming) {
        presentTimingOn_ = true;
        host_.setPresentTiming(true);
    }
}

// [SECTION] Monitor tracking and variable refresh

void Pacer::updateMonitor() {
    // Without the waiter thread nothing counts blanks, so the clock is not alive and the scheduler
    // uses the grid instead of the vblank mode.
    if (sw_.noVblank) return;
    const s64 now = host_.now();
    if (monitorChecked_ && now - lastMonitorCheck_ < 500'000'000) return;
    monitorChecked_ = true;
    lastMonitorCheck_ = now;
    const std::string name = host_.monitorName();
    {
        std::lock_guard<std::mutex> lock(vb_.mu);
        if (name == vb_.monitor) return;
        vb_.monitor = name;
    }
    // Set after the name is stored, so the waiter that sees the flag also finds the new name.
    vb_.monitorChanged.store(true);
    // One waiter serves the pacer; later monitor changes reach it through the flag alone.
    if (vblankStarted_.exchange(true)) return;
    std::shared_ptr<VblankSource> source = host_.makeVblankSource();
    VblankClock* vb = &vb_;
    PacingHost* host = &host_;
    // The detached thread holds plain pointers to the clock and the host, so both must outlive it.
    // It owns its share of the source and does not touch the Pacer.
    std::thread([vb, host, source] {
        host->onWaiterThread();
        vblankWaiter(
            *vb, *source, [host] { return host->now(); },
            [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    }).detach();
}

// A positive verdict holds until the refresh rate changes, so the pacing does not flip back and
// forth on later intervals.
void Pacer::detectVrr(float refresh) {
    if (refresh != vrrRate_ || std::isnan(refresh) || std::isnan(vrrRate_)) {
        vrrDetected_ = false;
        vrrRate_ = refresh;
    }
    if (!(refresh > 0.0f) || vrrDetected_) return;
    VrrVerdict v;
    {
        std::lock_guard<std::mutex> lock(vb_.mu);
        v = judgeIntervals(vb_.intervals, refresh);
    }
    if (v.variable) {
        vrrDetected_ = true;
        logf("[pacing] variable refresh rate detected (%u of %u refresh intervals off the %.2f Hz grid)", v.off,
             v.counted, refresh);
    }
}

// A setting of 1 forces it on, 0 follows the detection, and other values turn it off.
bool Pacer::vrrActive() {
    const int s = host_.vrrSetting();
    return s == 1 || (s == 0 && vrrDetected_);
}

} // namespace recomp::frame
