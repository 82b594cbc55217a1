// The frame gate between the main thread and the guest: lockstep and pipelined frames, the hold
// on guest GX calls, the game thread's start and the guest's stop at shutdown.
#pragma once

#include "recomp/ctx.h"

#include <functional>

namespace recomp::frame {

// Starts the game thread, which runs boot inside the first requested frame.
void start(std::function<void()> boot);
// Once per display frame that begins: runs or presents one frame; false once the game finished.
bool runFrame();
// One lockstep frame; false once the game has finished.
bool runLockstepFrame();
// The main thread's interpolation decision.
bool interpolationWanted();
// The display frame-rate target in Hz (30..320).
int targetRate();
// Refresh rate of the window's display, 0 while unknown (queried at most every 500 ms).
float displayRefreshRate();
// Pipelined (interpolated) presentation is on.
bool isPipelined();
// Frame ends reached by the game.
u32 guestFrameCount();
// Pauses presentation; only takes effect in pipelined mode.
void setPaused(bool paused);
bool isPaused();
// The game's frame end, on the game thread: counters, hooks, capture, and the lockstep stop.
void guestFrameEnd(Ctx& ctx, u32 frameBuffer, bool black);
// First step of every GX replacement: blocks while the game may not draw.
void guestGate();
// Runs fn with guest GX calls held (the GX draw-done).
void runWithGuestHeld(const std::function<void()>& fn);
// At shutdown: stops the guest, waiting at most 2 s for its threads.
void stopGuest();
// Reads TK_TEST_GUEST_STALL (once).
void readStallTest();
// Main loop hook, every display frame; nothing to do.
void loopHook();

// TK_TEST_GUEST_STALL: the frame end to stall at (0 = off) and for how many seconds.
struct StallTest {
    u32 frame = 0;
    int seconds = 40;
};
StallTest parseStallTest(const char* text);

namespace testing {
// Frame ends that were presented (not skipped by fast-forwarding).
u32 presentCount();
// The main thread's request is still open (false while the game is stopped at a frame end).
bool frameRequested();
// Replaces the display refresh query (null restores the window's display); the next call asks it.
void setRefreshRateSource(float (*fn)());
} // namespace testing

} // namespace recomp::frame
