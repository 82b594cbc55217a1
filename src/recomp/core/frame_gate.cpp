// The frame gate: one mutex and one condition variable between the main thread, the game thread
// and every guest thread that issues GX work.
#include "recomp/core/frame_gate.h"

#include "recomp/core/gx_seam.h"
#include "recomp/core/hle_vi.h"
#include "recomp/log.h"
#include "recomp/core/os.h"
#include "recomp/core/patch_seam.h"
#include "recomp/core/sched.h"
#include "recomp/core/viewer_seam.h"

#include "port/cpu_policy.h"
#include "port/run_state.h"
#include "port/settings/settings.h"

#include <SDL3/SDL_video.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

// The graphics layer's window. Weak: the runtime does not link the graphics layer; the program
// does, and then this resolves to it.
extern "C" SDL_Window* easel_get_sdl_window(void) __attribute__((weak));

namespace recomp::frame {

namespace {

using Lock = std::unique_lock<std::mutex>;

// Hands the right to run back and forth between the main thread and the game. In lockstep,
// frameRequested is the token: runLockstepFrame sets it and sleeps, and guestFrameEnd clears it
// and sleeps until the next request. When interpolation is wanted, runFrame leaves the token set,
// so the game runs on while the main thread presents captured frames. Other guest threads wait in
// guestGate while the token is clear or the host holds them. Fields marked locked need mu, and
// waiters sleep on cv, so a change that can let one go on must notify.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool frameRequested = false;       // locked
    // Changed under mu together with frameRequested, but atomic so that guestGate can test it
    // without the lock.
    std::atomic<bool> gateClosed{false};
    std::atomic<bool> hostHold{false};
    bool quitRequested = false;        // locked
    bool gameFinished = false;         // locked
    bool pipelined = false;            // main thread
    bool captureStartPending = false;  // locked
    bool capturing = false;            // game thread
    std::atomic<bool> interpWanted{false};
    std::atomic<bool> paused{false};
    // Counts fast-forwarded frames too, while presents leaves them out.
    std::atomic<u32> guestFrames{0};
    std::atomic<u32> presents{0};
    // Display refresh cache (main thread).
    s64 refreshQueriedNs = 0;
    float refreshRate = 0.0f;
    float loggedRate = 0.0f;
};

Gate& gate() {
    // Never destroyed: detached guest threads may still wait on it while the process exits.
    static Gate* g = new Gate;
    return *g;
}

std::atomic<float (*)()> gRefreshSource{nullptr};

s64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The refresh rate of the window's display, or a negative value when there is none to ask.
float queryWindowRefresh() {
    if (auto fn = gRefreshSource.load()) return fn();
    // A weak symbol that was not linked has a null address, so it is tested before the call.
    if (!easel_get_sdl_window) return -1.0f;
    SDL_Window* w = easel_get_sdl_window();
    if (!w) return -1.0f;
    SDL_DisplayID d = SDL_GetDisplayForWindow(w);
    if (!d) return -1.0f;
    const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(d);
    if (!mode) return -1.0f;
    return mode->refresh_rate;
}

StallTest& stallTest() {
    static StallTest t;
    return t;
}

} // namespace

StallTest parseStallTest(const char* text) {
    StallTest t;
    if (!text) return t;
    // "120,5" stalls frame 120 for 5 seconds; "120" alone keeps the default seconds. Frame 0 means
    // no stall.
    t.frame = static_cast<u32>(std::strtoul(text, nullptr, 10));
    if (const char* comma = std::strchr(text, ',')) t.seconds = std::atoi(comma + 1);
    return t;
}

void readStallTest() {
    static std::once_flag once;
    std::call_once(once, [] { stallTest() = parseStallTest(std::getenv("TK_TEST_GUEST_STALL")); });
}

void start(std::function<void()> boot) {
    sched::spawnDetached(
        [boot = std::move(boot)] {
            port::applyThreadPolicy(port::ThreadKind::Guest);
            Gate& g = gate();
            bool quit;
            {
                Lock lock(g.mu);
                // The game does not boot until the main thread asks for its first frame. A quit
                // before that skips the boot.
                g.cv.wait(lock, [&] { return g.frameRequested || g.quitRequested; });
                quit = g.quitRequested;
            }
            if (!quit) {
                try {
                    boot();
                } catch (const sched::ThreadExit&) {
                }
            }
            Lock lock(g.mu);
            // Reached after a normal return and after ThreadExit alike. Clearing the request frees
            // a main thread waiting in runLockstepFrame, and gameFinished ends the wait in
            // stopGuest.
            g.gameFinished = true;
            g.frameRequested = false;
            g.cv.notify_all();
        },
        sched::kGuestStackBytes);
}

bool runLockstepFrame() {
    Gate& g = gate();
    Lock lock(g.mu);
    if (g.gameFinished) return false;
    g.frameRequested = true;
    g.gateClosed.store(false);
    g.cv.notify_all();
    // Returns when the game reaches a frame end that is not skipped, or finishes. A frame dropped
    // by fast-forward leaves the request set, so one call can span several game frames.
    g.cv.wait(lock, [&] { return !g.frameRequested; });
    return !g.gameFinished;
}

bool runFrame() {
    Gate& g = gate();
    bool w = interpolationWanted();
    if (g.pipelined) {
        // The game thread reads this at its next frame end and decides there whether to go on
        // capturing or stop.
        g.interpWanted.store(w);
        bool finished, requested;
        {
            Lock lock(g.mu);
            finished = g.gameFinished;
            requested = g.frameRequested;
        }
        if (finished) return false;
        // While pipelined the request stays set, so a clear one means that the game has parked
        // itself in guestFrameEnd.
        if (requested) {
            interp::runPresent(false);
        } else {
            // The game stopped at a frame end because interpolation is no longer wanted.
            interp::runPresent(true);
            // The game is parked and no longer capturing here, so the tapes can be reset. The next
            // call runs a lockstep frame.
            interp::runResetTapes();
            g.pipelined = false;
            log("[frame] lockstep frames from game frame %u", g.guestFrames.load());
        }
        return true;
    }
    bool r = runLockstepFrame();
    if (!(w && r)) return r;
    Lock lock(g.mu);
    // The lockstep frame has just ended, so the game is waiting. Both flags are set before it
    // wakes: it then starts a capture, and finds interpolation still wanted at the end of that
    // frame.
    g.interpWanted.store(true);
    g.captureStartPending = true;
    g.frameRequested = true;
    g.gateClosed.store(false);
    g.cv.notify_all();
    g.pipelined = true;
    log("[frame] interpolated presenting from game frame %u (%d fps)", g.guestFrames.load(), targetRate());
    return true;
}

bool interpolationWanted() {
    static const bool viewerInterp = [] {
        const char* v = std::getenv("TK_VIEWER_INTERP");
        return v && v[0] == '1';
    }();
    // Without a presenter the captured tapes would never reach the screen.
    if (!interp::presenterInstalled() || targetRate() <= 30 || gate().presents.load() < 60) return false;
    return viewerInterp || !viewer::isOpen();
}

int targetRate() {
    const port::VideoSettings& v = port::settings().video;
    int rate;
    if (v.unlimited_fps) {
        rate = 320;
    } else if (v.match_display_refresh) {
        float r = displayRefreshRate();
        // 59.94 Hz rounds to 60. An unknown rate counts as 60, and a 360 Hz display is held to 320
        // by the clamp below.
        rate = r > 0.0f ? static_cast<int>(std::lround(r)) : 60;
    } else {
        rate = v.target_fps;
    }
    return std::clamp(rate, 30, 320);
}

float displayRefreshRate() {
    Gate& g = gate();
    s64 now = steadyNs();
    // Asks the display at most twice a second; 0 forces a query at once. A failed query keeps the
    // last known rate.
    if (g.refreshQueriedNs == 0 || now - g.refreshQueriedNs >= 500'000'000) {
        g.refreshQueriedNs = now;
        float r = queryWindowRefresh();
        if (r >= 0.0f) g.refreshRate = r;
    }
    if (g.refreshRate != g.loggedRate || std::isnan(g.refreshRate) || std::isnan(g.loggedRate)) {
        log("[frame] display refresh rate %.2f Hz", g.refreshRate);
        g.loggedRate = g.refreshRate;
    }
    return g.refreshRate;
}

bool isPipelined() { return gate().pipelined; }
u32 guestFrameCount() { return gate().guestFrames.load(); }
// A pause takes effect only while pipelined; in lockstep the stored value is false.
void setPaused(bool paused) { gate().paused.store(paused && gate().pipelined); }
bool isPaused() { return gate().paused.load(); }

void guestFrameEnd(Ctx&, u32, bool) {
    Gate& g = gate();
    port::sampleCpuClass();
    readStallTest();

    u32 n = g.guestFrames.fetch_add(1) + 1;
    const StallTest& stall = stallTest();
    if (stall.frame != 0 && stall.frame == n) {
        log("[test] game thread stalls for %d s at frame %u (TK_TEST_GUEST_STALL)", stall.seconds, n);
        std::this_thread::sleep_for(std::chrono::seconds(stall.seconds));
    }

    checkLowMemory();
    gxFrameEnd();
    updateHiddenFlag();

    // Returning here skips the present count, the capture and the stop at the gate.
    if (skipFrameEnd()) return; // fast-forward drops this frame entirely

    u32 p = g.presents.fetch_add(1) + 1;
    if (p == 600) port::markRunning();
    // Logs each of the first 59 presents, then every 30th.
    if (p < 60 || p % 30 == 0) log("[frame] %u presents, %u retraces", p, retraceCount());

    if (g.capturing) {
        interp::endFrameCapture(presentRetraceCount());
        {
            Lock lock(g.mu);
            // The pipelined path does not wait on the gate, so a quit has to be noticed here.
            if (g.quitRequested) {
                lock.unlock();
                throw sched::ThreadExit{};
            }
        }
        if (g.interpWanted.load()) {
            interp::beginFrameCapture();
            return; // pipelined: the game does not stop
        }
        // Interpolation was switched off: the game falls through to the lockstep stop, where
        // runFrame finds the request cleared.
        g.capturing = false;
    }

    bool y;
    {
        Lock lock(g.mu);
        // Cleared together under the lock, so guestGate cannot see a closed gate with the old
        // request still set.
        g.frameRequested = false;
        g.gateClosed.store(true);
        g.cv.notify_all();
        y = sched::mayYield();
    }
    if (y) sched::releaseCpu(); // other guest threads run while this one waits

    bool f;
    {
        Lock lock(g.mu);
        g.cv.wait(lock, [&] { return g.frameRequested || g.quitRequested; });
        if (g.quitRequested) {
            lock.unlock();
            throw sched::ThreadExit{}; // the processor is not taken back
        }
        f = g.captureStartPending;
        // Taken once, so that a single request starts a single run of captures.
        if (f) {
            g.captureStartPending = false;
            g.capturing = true;
        }
    }
    // The gate's lock is already released. Waiting for the processor with it held could deadlock
    // with a guest thread that has the processor and wants the lock in guestGate.
    if (y) sched::reacquireCpu();
    if (f) interp::beginFrameCapture();
}

void guestGate() {
    Gate& g = gate();
    for (;;) {
        // The usual case, an open gate and no hold, costs two atomic loads and no lock.
        if (!g.gateClosed.load() && !g.hostHold.load()) return;
        bool quit;
        {
            Lock lock(g.mu);
            if (g.frameRequested && !g.hostHold.load()) return;
            quit = g.quitRequested;
        }
        if (quit) return; // shutdown unwinds the thread elsewhere
        bool y = sched::mayYield();
        if (y) sched::releaseCpu();
        {
            Lock lock(g.mu);
            g.cv.wait(lock, [&] { return (g.frameRequested && !g.hostHold.load()) || g.quitRequested; });
            if (g.quitRequested) {
                lock.unlock();
                throw sched::ThreadExit{};
            }
        }
        if (!y) return;
        // The gate may have closed again while this thread waited for the processor, so the loop
        // tests it once more.
        sched::reacquireCpu();
    }
}

void runWithGuestHeld(const std::function<void()>& fn) {
    Gate& g = gate();
    {
        Lock lock(g.mu);
        g.hostHold.store(true);
    }
    struct Release {
        Gate& g;
        ~Release() {
            Lock lock(g.mu);
            g.hostHold.store(false);
            g.cv.notify_all();
        }
    };
    if (sched::mayYield()) {
        // Giving up the processor lets other guest threads run on until they reach guestGate,
        // where the hold stops them.
        sched::releaseCpu();
        {
            // The inner scope ends the hold and wakes the waiters before this thread queues for
            // the processor again.
            Release r{g};
            fn();
        }
        sched::reacquireCpu();
    } else {
        Release r{g};
        fn();
    }
}

void stopGuest() {
    Gate& g = gate();
    {
        Lock lock(g.mu);
        g.quitRequested = true;
        g.cv.notify_all();
    }
    sched::shutdown();
    // One two-second limit covers both waits: if the game takes 1.5 seconds to finish, the other
    // threads get the remaining 0.5.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    {
        Lock lock(g.mu);
        g.cv.wait_until(lock, deadline, [&] { return g.gameFinished; });
    }
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (!sched::waitAllExited(std::max(left, 0.0))) log("[frame] guest threads still running at exit");
}

void loopHook() {}

namespace testing {
u32 presentCount() { return gate().presents.load(); }
bool frameRequested() {
    Lock lock(gate().mu);
    return gate().frameRequested;
}
void setRefreshRateSource(float (*fn)()) {
    gRefreshSource.store(fn);
    gate().refreshQueriedNs = 0; // the next call asks the new source
}
} // namespace testing

} // namespace recomp::frame
