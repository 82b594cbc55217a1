// The main loop: window events, pause and hold, stall checks, then a preparation frame or a paced
// game frame with the menu, every step named to the hang watchdog.
#include "app/program/main_loop.h"

#include "easel/activity.h"
#include "easel/easel.h"
#include "easel/frame/precache.h"
#include "port/diagnostics/hang_watch.h"
#include "port/main_thread_tasks.h"
#include "app/menu/menu.h"
#include "recomp/audio/audio_output.h"
#include "recomp/core/frame_gate.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"
#include "recomp/interp/present.h"
#include "recomp/pacing/pacing.h"
#include "recomp/core/sched.h"
#include "recomp/patches/widescreen.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace port {

namespace {

// Runs the display loop: each pass reads window events, settles whether the game is held, hidden
// or frozen, then draws a preparation frame or a game frame. StallChecks is fed on the same path,
// so a pass that fails to begin a frame still advances its timers. The hang report's text is built
// from the frame count and two atomics, which a marking call sets and the next pass of the loop
// clears.
constexpr int64_t kSecond = 1'000'000'000;

// Set by hangDetails with mark, cleared at the top of each loop pass; gCountAtStop means something
// only while this is true.
std::atomic<bool> gStopped{false};
std::atomic<uint32_t> gCountAtStop{0};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void logLine(const char* text) { recomp::log("%s", text); }

// The game frame this display frame shows, for the present record; `lockstep`: it ran the game's frame.
void labelFrame(bool lockstep) {
    // Kept across calls, so a display frame without a new present can repeat the last label.
    static detail::FrameLabels labels;
    const recomp::interp::PresentInfo info = recomp::interp::presentInfo();
    const detail::FrameLabels::Shown shown =
        labels.next(lockstep, recomp::gxFrameCount(), info.presentCount, info.gameFrame, info.alpha);
    easel_label_frame("game", shown.frame, shown.blend);
}

} // namespace

// Text that is not a number gives 0 from atof, and the loop takes 0 or less as no limit.
double quitAfterSeconds() {
    const char* v = std::getenv("TK_QUIT_AFTER");
    return v ? std::atof(v) : 0.0;
}

unsigned freezeAtFrame() {
    const char* v = std::getenv("TK_FREEZE_AT");
    return v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 0u;
}

namespace detail {

StallChecks::StallChecks(int64_t now, uint32_t frameCount, Report report, Line line, Dump dump)
    : report_(report), line_(line), dump_(dump), lastBegun_(now), lastGameFrame_(now), lastIteration_(now), lastCount_(frameCount) {}

// The gap is measured against the previous call, so this must run on every pass, hidden ones
// included; otherwise the next call would see a long gap and restart the timers.
void StallChecks::iteration(int64_t now, bool hidden, bool held, bool frozen, bool pipelined, uint32_t count) {
    // A paused window or a long gap (a debugger, a suspended machine) does not count.
    if (hidden || now - lastIteration_ > kSecond) lastBegun_ = lastGameFrame_ = now;
    lastIteration_ = now;

    // Only in pipelined mode can the loop go on while the count stands still. A new count,
    // lockstep, a hold, a pause or a freeze restarts the timer in the other branch.
    if (!held && !hidden && !frozen && count == lastCount_ && pipelined) {
        // Exactly 15,000,000,000 ns is still quiet, one more nanosecond reports. The flag keeps it
        // to one report and one dump per stall.
        if (!gameStallReported_ && now - lastGameFrame_ >= 15 * kSecond + 1) {
            report_("the game has not finished a frame for 15 s while the display loop runs (interpolated "
                    "presentation replays its last frame)",
                    true);
            dump_();
            gameStallReported_ = true;
        }
    } else {
        lastGameFrame_ = now;
        if (gameStallReported_) line_("[hang] the game finishes frames again");
        gameStallReported_ = false;
        lastCount_ = count;
    }

    // Counts in lockstep and during a hold too, since only frameBegun, a hidden window or a long
    // gap moves lastBegun_.
    if (!beginStallReported_ && now - lastBegun_ >= 10 * kSecond + 1) {
        report_("the main loop runs but no frame could be begun for 10 s (easel_begin_frame fails)", true);
        beginStallReported_ = true;
    }
}

// Leaves the flag set; frameEnded clears it once the frame has been drawn to its end.
void StallChecks::frameBegun(int64_t now) {
    lastBegun_ = now;
    if (beginStallReported_) line_("[hang] frames are presented again");
}

// With presents going from 5 to 6, gameFrame 120 and alpha 0.5, the label becomes 120 at 0.5; a
// further call with presents still 6 returns the same label.
FrameLabels::Shown FrameLabels::next(bool lockstep, uint32_t lockstepFrame, uint32_t presents, uint32_t gameFrame,
                                     float alpha) {
    // A display frame that ran the game's frame shows it; so does the present the presenter makes as
    // interpolated presenting ends, of the game's newest frame, the one it just ended.
    if (lockstep) {
        shown_ = {lockstepFrame, 1.0f};
    } else if (presents != presents_) {
        shown_ = {gameFrame, alpha};
    }
    // Stored in the lockstep case as well, so a present made during such a frame is not taken for
    // a new one by the next call.
    presents_ = presents;
    return shown_;
}

void formatHangDetails(char* buffer, size_t size, uint32_t count, bool stopped, uint32_t countAtStop, bool pipelined,
                       const char* busy) {
    if (size == 0) return;
    char since[64] = "";
    // Count 1250 with 1200 at the stop gives "50 since the main thread stopped"; unsigned
    // subtraction stays right when the counter wraps.
    if (stopped) std::snprintf(since, sizeof since, ", %u since the main thread stopped", count - countAtStop);
    const bool haveBusy = busy && busy[0];
    std::snprintf(buffer, size, "game frames %u%s (%s)%s%s", count, since,
                  pipelined ? "interpolated presentation" : "lockstep", haveBusy ? "; easel: " : "",
                  haveBusy ? busy : "");
}

} // namespace detail

void hangDetails(char* buffer, size_t size, bool mark) {
    const uint32_t count = recomp::frame::guestFrameCount();
    if (mark) {
        // The count goes in before the flag, so a reader that sees the flag also finds this
        // stall's count.
        gCountAtStop.store(count);
        gStopped.store(true);
        return;
    }
    char busy[400] = "";
    // Only activities that have lasted at least 1000 ms are named.
    easel_describe_busy_threads(busy, sizeof busy, 1000);
    detail::formatHangDetails(buffer, size, count, gStopped.load(), gCountAtStop.load(), recomp::frame::isPipelined(),
                              busy);
}

void runMainLoop() {
    const double quitAfter = quitAfterSeconds();
    const int64_t loopStart = nowNs();
    setPhase("game loop");
    detail::StallChecks stalls(loopStart, recomp::frame::guestFrameCount(), reportHang, logLine, recomp::sched::dump);
    bool hidden = false;
    bool quitEvent = false;
    static bool lastHeld = false;
    static const unsigned freezeAt = freezeAtFrame();

    for (;;) {
        if (quitEvent) break;
        mainLoopHeartbeat();
        gStopped.store(false);
        // While hidden, the phase stays at the null set by the pause event.
        if (!hidden) setPhase("game loop: window events (easel_update)");
        if (quitAfter > 0.0 && static_cast<double>(nowNs() - loopStart) / 1e9 > quitAfter) break;

        quitEvent = false;
        if (const EaselEvent* ev = easel_update()) {
            for (; ev->kind != EASEL_EVENT_NONE; ++ev) {
                switch (ev->kind) {
                case EASEL_EVENT_QUIT: quitEvent = true; break;
                case EASEL_EVENT_RAW: handleMenuKey(ev->raw); break;
                case EASEL_EVENT_PAUSED:
                    setPhase(nullptr);
                    hidden = true;
                    recomp::setAudioPaused(true);
                    break;
                case EASEL_EVENT_RESUMED:
                    setPhase("game loop");
                    hidden = false;
                    recomp::setAudioPaused(false);
                    break;
                default: break;
                }
            }
        }

        // Settings changes other threads handed over (the game's own sound-mode setter).
        runMainThreadTasks();

        // After a quit event the hold is not asked for; the pass goes on to the continue below and
        // the loop ends at its top.
        const bool held = quitEvent ? false : precacheHoldGame();
        if (held != lastHeld) {
            lastHeld = held;
            if (!hidden) recomp::setAudioPaused(held);
        }
        // Stops the game's frames, not the loop: display frames are still begun, drawn and ended.
        const bool frozen = freezeAt != 0 && recomp::gxFrameCount() >= freezeAt;
        recomp::frame::setPaused(held || hidden || frozen);

        const int64_t now = nowNs();
        // Stands before the continue below, so hidden passes are counted too, and passes whose
        // begin failed come back here.
        stalls.iteration(now, hidden, held, frozen, recomp::frame::isPipelined(), recomp::frame::guestFrameCount());
        if (hidden || quitEvent) continue;

        if (held) {
            setPhase("game loop: shader preparation frame");
            // Times easel_begin_frame alone; precacheHoldFrames gets that wait in milliseconds.
            const int64_t t1 = nowNs();
            if (!easel_begin_frame()) continue;
            const double ms = static_cast<double>(nowNs() - t1) / 1e6;
            stalls.frameBegun(nowNs());
            easel_label_frame("loading", -1, 1.0f);
            drawMenu();
            precacheScreen();
            precacheBackgroundReport();
            easel_end_frame();
            precacheHoldFrames(ms);
            stalls.frameEnded();
            if (quitRequested()) break;
            continue;
        }

        setPhase("game loop: frame pacing wait");
        recomp::frame::beforeFrame();
        recomp::interp::tracePhase(0);
        setPhase("game loop: easel_begin_frame (frame slot, staging buffer)");
        // A failed begin skips the game frame and easel_end_frame alike, and the next pass tries
        // again.
        if (!easel_begin_frame()) continue;
        stalls.frameBegun(nowNs());
        recomp::frame::markFrameOpened();
        recomp::interp::tracePhase(1);
        recomp::updateWidescreenFactor();
        setPhase(recomp::frame::isPipelined() ? "game loop: replaying a game frame"
                                              : "game loop: running the game (lockstep)");
        // Read before runFrame, which can switch the mode. The label counts as interpolated only
        // when the mode is pipelined both before and after, so a frame that switches either way is
        // labelled lockstep.
        const bool wasPipelined = recomp::frame::isPipelined();
        const bool running = recomp::frame::runFrame();
        recomp::frame::markReplayDone();
        labelFrame(!wasPipelined || !recomp::frame::isPipelined());
        recomp::interp::tracePhase(2);
        setPhase("game loop: F1 menu / overlays");
        drawMenu();
        precacheBackgroundReport();
        setPhase("game loop: present hold");
        recomp::frame::holdPresent();
        setPhase("game loop: easel_end_frame (GX FIFO drain, hand-off to the render worker)");
        easel_end_frame();
        setPhase("game loop");
        recomp::frame::afterFrame();
        recomp::interp::tracePhase(3);
        recomp::frame::loopHook();
        recomp::interp::tracePhase(4);
        // Tested only here, so the frame already begun is still ended and handed off when the game
        // finishes.
        if (!running) break;
        if (quitRequested()) break;
        stalls.frameEnded();
    }
}

} // namespace port
