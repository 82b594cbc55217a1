// The pipeline precache as the program needs it before the pipeline caches exist.
#include "easel/precache_seam.h"

#include "easel/easel.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace easel::precache::detail {

// Paces waiting screens: the override or the display's refresh rate gives an interval, that and
// the last deadline give the next one, and the thread sleeps until then. The other entry points do
// nothing or report nothing to wait for.
double holdInterval(const char* holdFps, double refreshHz) {
  // Two refreshes, at least 0.05 s: 60 Hz gives 0.05, 30 Hz about 0.067.
  if (holdFps == nullptr) return refreshHz > 0.0 ? std::max(2.0 / refreshHz, 0.05) : 0.05;
  if (holdFps[0] == 'o') return 0.0;
  const double n = std::atof(holdFps);
  // Text that is no number parses as 0 and so disables waiting.
  return n > 0.0 ? 1.0 / n : -1.0;
}

double nextDeadline(double previous, double now, double interval) {
  // With interval 0.05 and previous 10.00, now 10.07 gives 10.05, already past, so the late frame
  // catches up without sleeping; now 10.20 restarts at 10.25.
  if (previous > 0.0 && now - previous <= interval) return previous + interval;
  return now + interval;
}

} // namespace easel::precache::detail

namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double refreshRate() {
  SDL_Window* w = easel_get_sdl_window();
  const SDL_DisplayID d = w ? SDL_GetDisplayForWindow(w) : 0;
  const SDL_DisplayMode* mode = d ? SDL_GetCurrentDisplayMode(d) : nullptr;
  return mode ? mode->refresh_rate : 0.0;
}

double g_deadline = 0.0;

} // namespace

void precacheInit() {}
void precacheLoadList() {}
bool precacheHoldGame() { return false; }
void precacheScreen() {}
void precacheBackgroundReport() {}
uint64_t precacheProgress() { return 0; }

void precacheHoldFrames(double) {
  using namespace easel::precache::detail;
  static const char* const holdFps = std::getenv("TK_HOLD_FPS");
  const double interval = holdInterval(holdFps, refreshRate());
  if (interval < 0.0) return;
  const double now = nowSeconds();
  g_deadline = interval == 0.0 ? now + 0.008 : nextDeadline(g_deadline, now, interval);
  const double wait = g_deadline - now;
  if (wait > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}
