// What the program calls of the pipeline precache before the pipeline caches exist: nothing is
// precached, the game is never held, and waiting screens are paced at the hold-frame rate.
#pragma once

#include <cstdint>

/// Reads the worker count and test switches; before the graphics layer starts.
void precacheInit();
/// Loads the precache list and starts creating its pipelines.
void precacheLoadList();
/// True while the game must wait for pipelines (never, without a precache).
bool precacheHoldGame();
/// The shader-preparation screen of a hold frame.
void precacheScreen();
/// Paces a waiting screen: sleeps until the next hold-frame deadline.
void precacheHoldFrames(double beginMs);
/// Per-frame report of background creation.
void precacheBackgroundReport();
/// Pipelines known (high 32 bits) and built (low 32 bits); complete when built >= known.
uint64_t precacheProgress();

namespace easel::precache::detail {

/// The interval between hold frames in seconds (TK_HOLD_FPS; refresh in Hz, 0 when unknown);
/// 0 means "8 ms after this frame", a negative value no waiting.
double holdInterval(const char* holdFps, double refreshHz);
/// The next deadline: previous + interval while now is at most one interval past it, else now + interval.
double nextDeadline(double previous, double now, double interval);

} // namespace easel::precache::detail
