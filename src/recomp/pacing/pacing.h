// The display pacer as the main loop and the settings menu call it: the pacing wait before each
// display frame, the marks around it, the present hold, and the answers the menu shows.
#pragma once

#include "recomp/ctx.h"

namespace recomp::frame {

// Main loop, once per display frame, before the frame begins: waits until the frame's start.
void beforeFrame();
// Right after the frame began.
void markFrameOpened();
// After the game frame or the replay.
void markReplayDone();
// After the menu and overlays, before the frame ends: may hold an early frame.
void holdPresent();
// After the frame ended: keeps its timing record.
void afterFrame();

// The time (steady-clock ns) for which the presenter picks its two tapes.
s64 presentTime();
// "60 fps = 144 Hz / 3" and the like; empty in lockstep.
const char* fpsLabel();
// Frames started in the last second.
float measuredFps();
// The rate frames are shown at on a fixed-refresh display with vsync; 0 when it is not fixed.
float shownRate(int targetFps);
// Refresh intervals per display frame (1..4).
int refreshDivisor(double framePeriod, double refreshPeriod);
// video.vsync, or gamescope's own vsync unless TK_GAMESCOPE_VSYNC begins with "0".
bool vsyncOn();
// video.vrr 1, or 0 with variable refresh detected.
bool vrrActive();
// The program runs under gamescope (TK_GAMESCOPE, else the desktop's variables); cached.
bool gamescopeDetected();
// TK_PRESENT_TIMING unset or beginning with "1" (read once).
bool presentTimingEnabled();
// Present timing and rendering.gpu_keep_warm, on a hardware adapter.
bool keepWarmEnabled();

namespace detail {
// The gamescope rule on given variable values (null = unset).
bool gamescopeRule(const char* tkGamescope, const char* waylandDisplay, const char* desktop);
} // namespace detail

} // namespace recomp::frame

namespace recomp::interp {
// A main-loop phase mark (0..4) for the judder trace; nothing without the trace.
void tracePhase(int phase);
} // namespace recomp::interp
