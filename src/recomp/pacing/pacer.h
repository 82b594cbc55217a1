// The display pacer's state and its seams: the clock, sleep, graphics layer, frame gate and settings
// it asks, so that the scheduler, the limiter and the trace run on fake time in tests.
#pragma once

#include "recomp/ctx.h"
#include "recomp/pacing/vblank.h"

#include "easel/easel.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace recomp::frame {

// Mode numbers of the scheduler's state; the record keeps the letter.
enum PacingMode : int { kModeNone = 0, kModeFifo = 1, kModeVblank = 2, kModeGrid = 3 };

// The timing record of one display frame (all time stamps steady-clock ns, 0 = not reached).
struct FrameTiming {
    u64 frame = 0;
    s64 costBase = 0;
    s64 ended = 0;
    double done = 0;   // s, GPU completion
    s64 enter = 0;
    s64 sched = 0;
    s64 woke = 0;
    s64 started = 0;
    s64 opened = 0;
    double need = 0;   // s
    double period = 0; // s
    double target = 0; // s
    char mode = '-';
    u64 tape = 0;
    u64 newestTape = 0;
    float alpha = 1.0f;
    double newestTapeTime = 0; // s
    u8 stalled = 0;
    double gpuCost = 0; // s
    u32 warmUnits = 0;
    double hold = 0;    // s
    s64 replayDone = 0;
    s64 holdMark = 0;
};

// What the presenter reports of its last present, for the trace.
struct PresentSnapshot {
    u64 tape = 0;
    u64 newestTape = 0;
    float alpha = 1.0f;
    double newestTime = 0;
    bool stalled = false;
};

// Everything the pacer asks of the world. The default host is the real clock, SDL's precise delay,
// the graphics layer, the frame gate and the settings.
class PacingHost {
public:
    virtual ~PacingHost() = default;
    virtual s64 now() = 0;
    // Sleeps until the steady-clock time (precise; returns at once when it is past).
    virtual void sleepUntil(s64 ns) = 0;
    // Waits on the vblank condition variable at most until the time (lock held on entry and exit).
    virtual void waitVblank(std::unique_lock<std::mutex>& lock, VblankClock& vb, s64 untilNs) = 0;
    virtual void raisePriority() {}
    virtual void cpuPolicyTick() {}
    virtual void requestMemoryReport() {}
    // Graphics layer.
    virtual u64 framesBegun() = 0;
    virtual bool waitPresented(u64 frame, s64 timeoutNs) = 0;
    virtual size_t drainPresentTimings(PresentTiming* out, size_t max) = 0;
    virtual u64 presentTimeoutCount() = 0;
    virtual void setPresentTiming(bool on) = 0;
    virtual void setKeepWarm(s32 units) = 0;
    virtual bool softwareAdapter() = 0;
    // The frame gate and the presenter.
    virtual bool interpolating() = 0;
    virtual int targetRate() = 0;
    virtual float refreshRate() = 0;
    virtual u32 guestFrames() = 0;
    virtual PresentSnapshot presentInfo() = 0;
    virtual void tracePresentTiming(const PresentTiming&) {}
    // The monitor that shows the window ("" while unknown).
    virtual std::string monitorName() = 0;
    // A new vblank source for the waiter thread.
    virtual std::unique_ptr<VblankSource> makeVblankSource() = 0;
    // First thing on the waiter thread.
    virtual void onWaiterThread() {}
    // Settings.
    virtual bool vsyncSetting() = 0;
    virtual int vrrSetting() = 0;
    virtual bool unlimitedFps() = 0;
    virtual bool keepWarmSetting() = 0;
    virtual void log(const char* line) = 0;
};

// The pacer's environment switches, read once.
struct PacingSwitches {
    int divisorFloor = 1;        // TK_PACING_DIVISOR
    bool gamescopeVsync = true;  // TK_GAMESCOPE_VSYNC not beginning with "0"
    bool gamescope = false;      // TK_GAMESCOPE / the desktop's variables
    bool presentTiming = true;   // TK_PRESENT_TIMING
    bool grace = true;           // TK_PACING_GRACE
    bool floorRelease = true;    // TK_PACING_FLOOR_RELEASE
    double stallStart = 0, stallMs = 0, stallWindow = 0; // TK_PACING_STALL
    bool presentHold = true;     // TK_PRESENT_HOLD
    double keepWarmCap = 0.9;    // TK_KEEP_WARM_CAP
    double perfInterval = 60;    // TK_PERF_LOG, s; 0 or less: off
    std::string traceFile;       // TK_PACING_LOG
    bool noVblank = false;       // TK_NO_VBLANK

    static PacingSwitches fromEnvironment();
    // TK_PACING_STALL: "start s, stall ms, window s"; out of bounds, the stall test stays off.
    static void parseStall(const char* value, PacingSwitches& out);
};

// A time-stamped frame interval of the late-frame limiter.
struct IntervalSample {
    s64 start;
    double interval;
    bool late;
    bool veryLate;
};

// The upper median of a window: 0 with fewer than 8 samples.
double windowMedian(const std::deque<double>& window);

// The display pacer (main thread only, apart from the vblank clock it shares with its waiter).
class Pacer {
public:
    Pacer(PacingHost& host, PacingSwitches switches, VblankClock& vblank);
    ~Pacer();
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    // [SECTION] Scheduler
    void beforeFrame();
    void markFrameOpened();
    void markReplayDone();
    void afterFrame();
    s64 presentTime() const;
    const std::string& fpsLabel() const { return label_; }
    float measuredFps() const;
    int refreshDivisor(double framePeriod, double refreshPeriod) const;
    float shownRate(int targetFps);
    bool vsyncOn();
    bool keepWarmEnabled();

    // [SECTION] Vblank source and variable refresh
    void updateMonitor();
    void detectVrr(float refresh);
    bool vrrActive();
    bool vrrDetected() const { return vrrDetected_; }
    bool vblankThreadStarted() const { return vblankStarted_.load(); }

    // [SECTION] Costs, limiter, GPU wait, present hold, keep-warm
    void tracePacing();
    void lateFrameLimiter(s64 started, double period, double base, bool sameMode);
    void gpuWatchdog(u64 frame);
    void holdPresent();
    void keepGpuWarm(double u, double b);
    void setKeepWarm(u32 units);

    // [SECTION] Trace and performance log
    void writeTrace(const FrameTiming& r, const PresentTiming& p, double cost, double cpu, double gpu);
    void collectPerfSample(const FrameTiming& r, const PresentTiming& p, double cpu, double worker, double gpu);
    void perfLog();
    bool traceOpen() const { return trace_ != nullptr; }

    // Read by tests, the label and the performance log.
    double need() const { return need_; }
    u32 slowdowns() const { return slowdowns_; }
    u32 hitches() const { return hitches_; }
    bool gpuLimitOn() const { return !limitOff_; }
    u32 warmUnits() const { return warmUnits_; }
    const FrameTiming& current() const { return cur_; }
    const std::deque<FrameTiming>& ring() const { return ring_; }
    u32 divisorInUse() const { return divisor_; }
    s64 zero() const { return zero_; }

private:
    void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void pushStart(s64 t);
    void waitGrid(s64 now, double period);
    void waitVblankMode(s64 now, s64 prevSched, double period);
    void makeLabel(double need, double tp, double refresh, bool vrr, bool vsync);
    double ms(s64 t) const; // ms since the pacing clock's zero, 0 for 0

    PacingHost& host_;
    PacingSwitches sw_;
    VblankClock& vb_;
    s64 zero_ = 0;
    bool firstFrame_ = true;

    // Scheduler.
    FrameTiming cur_;
    std::deque<FrameTiming> ring_;
    s64 sched_ = 0;
    int prevMode_ = kModeNone;
    s64 gridAnchor_ = 0;
    double period_ = 0;
    u32 divisor_ = 1;
    u64 vblankAnchor_ = 0;
    bool interpolating_ = false;
    std::deque<s64> starts_;
    std::string label_;
    bool presentTimingOn_ = false;

    // Monitor tracking and detection.
    s64 lastMonitorCheck_ = 0;
    bool monitorChecked_ = false;
    std::atomic<bool> vblankStarted_{false};
    float vrrRate_ = -1.0f;
    bool vrrDetected_ = false;

    // Costs and limiter.
    std::deque<double> costWindow_, gpuWindow_, needWindow_;
    double lastGpuDone_ = 0;
    double need_ = 0, needFloor_ = 0;
    s64 holdUntil_ = 0, quietUntil_ = 0, graceUntil_ = 0, prevStart_ = 0;
    std::deque<IntervalSample> intervals_;
    u32 slowdowns_ = 0, hitches_ = 0;
    // GPU wait.
    bool limitOff_ = false;
    u32 timeouts_ = 0, completions_ = 0;
    // Present hold.
    std::deque<double> ready_;
    // Keep-warm.
    u32 warmUnits_ = 0;
    double heavy_ = 0;
    u32 warmStarts_ = 0;
    s64 warmLogged_ = 0;
    bool warmLoggedOnce_ = false;

    // Trace.
    std::FILE* trace_ = nullptr;
    struct Second {
        double start = 0;
        u32 records = 0, stalls = 0;
        double cost = 0, need = 0, period = 0, waitSched = 0, waitGpu = 0, begin = 0, cpu = 0, costMax = 0;
        u32 presents = 0, dones = 0;
        double firstPresent = 0, lastPresent = 0, firstDone = 0, lastDone = 0;
        double maxPresentIv = 0, maxDoneIv = 0;
        u32 presentOver = 0, doneOver = 0;
        std::string modes;
        double target = 0;
    } sec_;
    double prevPresent_ = 0, prevDone_ = 0;
    // Performance log.
    std::vector<float> perfHost_, perfWorker_, perfGpu_;
    u32 perfPresents_ = 0, perfOver_ = 0;
    double perfFirst_ = 0, perfLast_ = 0, perfPrev_ = 0;
    s64 perfStart_ = 0;
    bool perfStarted_ = false;
    u32 perfGuestFrames_ = 0, perfSlowdowns_ = 0, perfHitches_ = 0;
};

// The process's pacer on the real host.
Pacer& pacer();

} // namespace recomp::frame
