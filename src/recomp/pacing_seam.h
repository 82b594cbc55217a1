// What the main loop calls of frame pacing and interpolation before they exist: lockstep frames
// without a pacing wait, present hold or judder trace.
#pragma once

namespace recomp::frame {

// Whether the program runs under gamescope (TK_GAMESCOPE, else the desktop's variables); cached.
bool gamescopeDetected();
// The pacing wait before each display frame; also ticks the CPU policy and asks for a due memory
// report.
void beforeFrame();
// Time stamps after the frame begin and after the game frame.
void markFrameOpened();
void markReplayDone();
// May hold the frame before its end to even out presentation.
void holdPresent();
// Records the frame's timing after its end.
void afterFrame();

namespace detail {
// The detection rule on given variable values (null = unset).
bool gamescopeRule(const char* tkGamescope, const char* waylandDisplay, const char* desktop);
} // namespace detail

} // namespace recomp::frame

namespace recomp::interp {
// A main-loop phase mark (0..4) for the judder trace; nothing without the trace.
void tracePhase(int phase);
} // namespace recomp::interp
