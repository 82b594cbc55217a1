// The process's pacer on the real clock, SDL's precise delay, the graphics layer, the frame gate
// and the settings; the free functions the main loop and the menu call.
#include "recomp/pacing/pacing.h"

#include "recomp/core/frame_gate.h"
#include "recomp/interp/present.h"
#include "recomp/log.h"
#include "recomp/pacing/pacer.h"

#include "easel/device/gpu.h"
#include "port/cpu_policy.h"
#include "port/diagnostics/mem_report.h"
#include "port/settings/settings.h"

#include <SDL3/SDL_thread.h>
#include <SDL3/SDL_timer.h>
#include <SDL3/SDL_video.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace recomp::frame {

namespace {

// A null value, meaning an unset variable, gives false, so the switches tested with '0' below stay
// on by default.
bool startsWith(const char* v, char c) { return v && v[0] == c; }

// The same clock as the time points in waitVblank, so its counts can be turned back into deadlines
// there. They are meaningful only against each other, not as a date.
s64 steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Connects the pacer to the real program. Most methods forward one call; the others convert types
// or guard against values the callee can't take.
class RealHost final : public PacingHost {
public:
    s64 now() override { return steadyNow(); }
    void sleepUntil(s64 ns) override {
        // The check must come before the cast: a time already past would become a huge unsigned
        // delay.
        const s64 d = ns - steadyNow();
        if (d > 0) SDL_DelayPrecise(static_cast<Uint64>(d));
    }
    void waitVblank(std::unique_lock<std::mutex>& lock, VblankClock& vb, s64 untilNs) override {
        // Waits without a predicate, so it can return before the deadline on a notification or a
        // spurious wakeup; the caller has to check its condition again.
        vb.cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(untilNs)));
    }
    void raisePriority() override { (void)SDL_SetCurrentThreadPriority(SDL_THREAD_PRIORITY_HIGH); }
    void cpuPolicyTick() override { port::cpuPolicyTick(); }
    void requestMemoryReport() override { port::requestMemoryReport(); }
    u64 framesBegun() override { return easel_get_frame_count(); }
    bool waitPresented(u64 frame, s64 timeoutNs) override { return easel_wait_presented(frame, timeoutNs); }
    size_t drainPresentTimings(PresentTiming* out, size_t max) override {
        return easel_drain_present_timings(out, max);
    }
    u64 presentTimeoutCount() override { return easel_get_present_timeout_count(); }
    void setPresentTiming(bool on) override { easel_set_present_timing(on); }
    void setKeepWarm(s32 units) override { easel_set_keep_warm(units); }
    // Filler work only slows a software rasterizer down.
    bool softwareAdapter() override {
        return easel::webgpu::detail::is_software_adapter(easel::webgpu::g_adapter_info);
    }
    bool interpolating() override { return isPipelined(); }
    // The namespace is needed: a plain targetRate() would find this method and call itself without
    // end.
    int targetRate() override { return frame::targetRate(); }
    float refreshRate() override { return displayRefreshRate(); }
    u32 guestFrames() override { return guestFrameCount(); }
    PresentSnapshot presentInfo() override {
        const interp::PresentInfo i = interp::presentInfo();
        // Filled by position, so the order must follow the fields of PresentSnapshot.
        return {i.shownTape, i.newestNumber, i.alpha, i.newestTime, i.stalled};
    }
    void tracePresentTiming(const PresentTiming& p) override {
        interp::tracePresentTiming(p.frame, static_cast<s64>(p.submit_ns), static_cast<s64>(p.present_ns),
                                   static_cast<s64>(p.gpu_done_ns));
    }
    // The SDL display that holds the window, by name and number.
    std::string monitorName() override {
        SDL_Window* w = easel_get_sdl_window();
        if (!w) return {};
        const SDL_DisplayID d = SDL_GetDisplayForWindow(w);
        if (!d) return {};
        const char* name = SDL_GetDisplayName(d);
        // The number tells two monitors with the same name apart, and a display without a name
        // still gets a usable label.
        return std::string(name ? name : "display") + "#" + std::to_string(d);
    }
    std::unique_ptr<VblankSource> makeVblankSource() override { return makeDrmVblankSource(); }
    void onWaiterThread() override { port::applyThreadPolicy(port::ThreadKind::Timer); }
    bool vsyncSetting() override { return port::settings().video.vsync; }
    int vrrSetting() override { return port::settings().video.vrr; }
    bool unlimitedFps() override { return port::settings().video.unlimited_fps; }
    bool keepWarmSetting() override { return port::settings().rendering.gpu_keep_warm; }
    // The line is already formatted, so it goes through "%s"; a percent sign in it would otherwise
    // be read as a format.
    void log(const char* line) override { recomp::log("%s", line); }
};

// The pacing clock's zero is taken with the program's static data.
struct Process {
    RealHost host;
    VblankClock vblank;
    // Must stay the last member: members are built in the order of declaration, and the pacer
    // takes references to host and vblank.
    Pacer pacer{host, PacingSwitches::fromEnvironment(), vblank};
};

Process& process() {
    // Never destroyed: the detached vblank waiter uses the clock until the process ends.
    static Process* p = new Process;
    return *p;
}

// Calls process() during static initialization, so the pacer is built and its environment switches
// are read before the first frame asks for it. The comma expression only supplies a value for the
// constant.
[[maybe_unused]] const bool gZeroTaken = (process(), true);

} // namespace

// The stall test's three numbers; values that are no finite number, a negative stall or window and
// a stall past a second (which would hold every frame of the window that long) leave it off.
void PacingSwitches::parseStall(const char* v, PacingSwitches& s) {
    // Numbers missing from the text stay 0. "10,200,3" makes holdPresent sleep 200 ms before each
    // present between second 10 and second 13, while "10,200" has an empty window and stalls
    // nothing.
    double start = 0, ms = 0, window = 0;
    (void)std::sscanf(v, "%lf,%lf,%lf", &start, &ms, &window);
    // Cleared first, so that a rejected text also removes values set earlier.
    s.stallStart = s.stallMs = s.stallWindow = 0;
    if (!std::isfinite(start) || !std::isfinite(ms) || !std::isfinite(window) || ms < 0 || ms > 1000 || window < 0)
        return;
    s.stallStart = start;
    s.stallMs = ms;
    s.stallWindow = window;
}

// Starts from the defaults in PacingSwitches and overrides them from the environment. The
// variables don't share one rule for what counts as off, so check the line in question before
// adding or changing one.
PacingSwitches PacingSwitches::fromEnvironment() {
    PacingSwitches s;
    if (const char* v = std::getenv("TK_PACING_DIVISOR")) {
        const int d = std::atoi(v);
        // Text that is no number reads as 0, so "abc", "0" and "-2" all give the neutral floor of
        // 1, while "3" gives 3.
        s.divisorFloor = d < 2 ? 1 : d;
    }
    s.gamescopeVsync = !startsWith(std::getenv("TK_GAMESCOPE_VSYNC"), '0');
    s.gamescope = gamescopeDetected();
    s.presentTiming = presentTimingEnabled();
    // Goes by the number, not the first character: any text that doesn't start with a nonzero
    // number, even "on", turns the grace period off.
    if (const char* v = std::getenv("TK_PACING_GRACE")) s.grace = std::atoi(v) != 0;
    s.floorRelease = !startsWith(std::getenv("TK_PACING_FLOOR_RELEASE"), '0');
    if (const char* v = std::getenv("TK_PACING_STALL")) parseStall(v, s);
    s.presentHold = !startsWith(std::getenv("TK_PRESENT_HOLD"), '0');
    // Text without a number gives 0. That makes the goal in keepGpuWarm 0, so the filler work
    // stays off.
    if (const char* v = std::getenv("TK_KEEP_WARM_CAP")) s.keepWarmCap = std::atof(v);
    if (const char* v = std::getenv("TK_PERF_LOG")) s.perfInterval = std::atof(v);
    // An empty value counts as unset, so no trace file is named.
    if (const char* v = std::getenv("TK_PACING_LOG"); v && v[0]) s.traceFile = v;
    // Only the presence counts; even "0" sets it.
    s.noVblank = std::getenv("TK_NO_VBLANK") != nullptr;
    return s;
}

Pacer& pacer() { return process().pacer; }

namespace detail {
// The first variable that says something decides. A set tk wins over the other two, and anything
// not beginning with '1', the empty text included, means no. Otherwise a nonempty wayland value
// means yes, and last the desktop name is searched. Taking the values as arguments lets the rule
// run without touching the environment.
bool gamescopeRule(const char* tk, const char* wayland, const char* desktop) {
    if (tk) return tk[0] == '1';
    if (wayland && wayland[0]) return true;
    return desktop && std::strstr(desktop, "gamescope") != nullptr;
}
} // namespace detail

bool gamescopeDetected() {
    // Evaluated on the first call and kept, so later changes to the environment have no effect.
    static const bool on = detail::gamescopeRule(std::getenv("TK_GAMESCOPE"), std::getenv("GAMESCOPE_WAYLAND_DISPLAY"),
                                                 std::getenv("XDG_CURRENT_DESKTOP"));
    return on;
}

bool presentTimingEnabled() {
    static const bool on = [] {
        const char* v = std::getenv("TK_PRESENT_TIMING");
        // On when unset; once set, only a value beginning with '1' keeps it on, so an empty value
        // turns it off.
        return !v || v[0] == '1';
    }();
    return on;
}

// These functions share the one process-wide pacer, whose state has no lock of its own here; like
// the Pacer methods they belong to the main thread.
void beforeFrame() { pacer().beforeFrame(); }
void markFrameOpened() { pacer().markFrameOpened(); }
void markReplayDone() { pacer().markReplayDone(); }
void holdPresent() { pacer().holdPresent(); }
void afterFrame() { pacer().afterFrame(); }
s64 presentTime() { return pacer().presentTime(); }
// Points into the pacer's own string, so it is valid only until the label is next changed; copy
// the text to keep it longer.
const char* fpsLabel() { return pacer().fpsLabel().c_str(); }
float measuredFps() { return pacer().measuredFps(); }
float shownRate(int targetFps) { return pacer().shownRate(targetFps); }
int refreshDivisor(double framePeriod, double refreshPeriod) {
    return pacer().refreshDivisor(framePeriod, refreshPeriod);
}
bool vsyncOn() { return pacer().vsyncOn(); }
bool vrrActive() { return pacer().vrrActive(); }
bool keepWarmEnabled() { return pacer().keepWarmEnabled(); }

} // namespace recomp::frame
