// The start-up precache and the game hold: the precache list is read at start-up, and while creation work
// queued by a rebuild is pending the main loop draws preparation frames instead of game frames.
#pragma once

#include <cstdint>
#include <string>

struct ImFont;

/// Reads the worker count and test switches; before the graphics layer starts.
void precacheInit();
/// Applies the pipeline switches and the run's settings, then loads the precache list; after the graphics
/// layer started.
void precacheLoadList();
/// True while the game must wait for pipelines: the main loop then runs a preparation frame.
bool precacheHoldGame();
/// The shader-preparation screen of a hold frame.
void precacheScreen();
/// Paces a waiting screen: sleeps until the next hold-frame deadline.
void precacheHoldFrames(double beginMs);
/// Per-frame report of background creation (and the corner window while pipelines are compiled).
void precacheBackgroundReport();
/// Pipelines known (high 32 bits) and built (low 32 bits); complete when built >= known.
uint64_t precacheProgress();

namespace easel::precache {

/// What the precache driver uses of the program around the graphics layer.
struct Hooks {
  void (*log)(const char* line) = nullptr;         ///< one "[precache]" line; default: stdout
  void (*apply_settings)() = nullptr;              ///< accuracy and enhanced-lighting settings
  float (*menu_scale)() = nullptr;                 ///< default 1
  ImFont* (*large_font)() = nullptr;               ///< default none
  std::string (*list_folder)() = nullptr;          ///< the program's folder; default the graphics base path
  void (*before_exit)() = nullptr;                 ///< before the export's exit: the program's output is written
};
void set_hooks(const Hooks& hooks);

} // namespace easel::precache

namespace easel::precache::detail {

/// The interval between hold frames in seconds (TK_HOLD_FPS; refresh in Hz, 0 when unknown);
/// 0 means "8 ms after this frame", a negative value no waiting.
double holdInterval(const char* holdFps, double refreshHz);
/// The next deadline: previous + interval while now is at most one interval past it, else now + interval.
double nextDeadline(double previous, double now, double interval);
/// Tests: a clock in seconds (null: the steady clock), and a source of statistics (null: the pipeline cache's).
void set_clock(double (*clock)());
void set_stats_source(void (*source)(void* stats));
/// Forgets the hold state and reads the switches of the environment again.
void reset();
/// The number of preparation-screen calls.
uint32_t screen_calls();

} // namespace easel::precache::detail
