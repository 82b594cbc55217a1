// Prints the start-up time to the first presented frame and an empty frame's CPU cost on the render worker.
#include "easel/easel.h"
#include "easel/frame/render_worker.h"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Nanoseconds the named thread has spent on a CPU (from the scheduler's statistics).
uint64_t thread_cpu_ns(const char* comm) {
  // Threads that share the name are added together, and the result is 0 if none has it.
  uint64_t total = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      std::ifstream c(base + "/comm");
      std::string name;
      std::getline(c, name);
      // Linux cuts a thread's name to 15 characters in comm, so the caller has to pass the cut
      // form, as main does with "Easel render wo".
      if (name != comm) continue;
      std::ifstream s(base + "/schedstat");
      // The first number in schedstat is the time on the CPU; ns stays 0 if the file can't be
      // read, for example because the thread has just ended.
      uint64_t ns = 0;
      s >> ns;
      total += ns;
    }
    closedir(d);
  }
  return total;
}

void pump() {
  // The event list ends with an EASEL_EVENT_NONE entry; the events themselves are not needed, so
  // the body is empty.
  for (const EaselEvent* e = easel_update(); e->kind != EASEL_EVENT_NONE; ++e) {
  }
}

} // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::printf("easel_bench: no X server (DISPLAY unset); nothing measured\n");
    return 0;
  }
  // This has to be set before easel_initialize, since SDL reads the variable when it picks its
  // video driver.
  setenv("SDL_VIDEO_DRIVER", "x11", 1);
  char tmpl[] = "/tmp/easel-bench-XXXXXX";
  std::string dir = std::string(mkdtemp(tmpl)) + "/";
  EaselConfig cfg{};
  cfg.app_name = "Easel Bench";
  cfg.config_path = dir.c_str();
  cfg.cache_path = dir.c_str();
  cfg.window_width = 1280;
  cfg.window_height = 960;
  cfg.allow_cpu_adapter = true;
  cfg.log_level = EASEL_LOG_ERROR;

  const auto t0 = Clock::now();
  const EaselInfo info = easel_initialize(0, nullptr, &cfg);
  const double init_ms = ms_since(t0);
  bool presented = false;
  // easel_begin_frame can decline a frame, so this retries until one is begun; easel_end_frame is
  // called only after a successful begin.
  while (!presented) {
    pump();
    if (easel_begin_frame()) {
      easel_end_frame();
      presented = true;
    }
  }
  // Frames are finished on the worker's thread, so the clock is read only once it has no work
  // left.
  easel::gfx::render_worker::wait_idle();
  const double first_frame_ms = ms_since(t0);

  constexpr int kFrames = 300;
  for (int i = 0; i < 20; ++i) { // warm-up
    pump();
    if (easel_begin_frame()) easel_end_frame();
  }
  // Leftover warm-up work would otherwise be counted after the first CPU reading.
  easel::gfx::render_worker::wait_idle();
  const uint64_t cpu0 = thread_cpu_ns("Easel render wo");
  const auto t1 = Clock::now();
  int done = 0;
  // Only frames that were really begun count, so the totals can be divided by kFrames; declined
  // attempts still add to the wall time.
  while (done < kFrames) {
    pump();
    if (easel_begin_frame()) {
      easel_end_frame();
      ++done;
    }
  }
  easel::gfx::render_worker::wait_idle();
  const double loop_ms = ms_since(t1);
  const uint64_t cpu1 = thread_cpu_ns("Easel render wo");

  std::printf("backend: %u, window %dx%d (software Vulkan driver)\n", static_cast<unsigned>(info.backend),
              info.window_size.native_fb_width, info.window_size.native_fb_height);
  std::printf("start-up (easel_initialize): %.1f ms\n", init_ms);
  std::printf("start-up to first presented frame: %.1f ms\n", first_frame_ms);
  // The CPU readings are in nanoseconds: a difference of 45,000,000 is 45 ms, or 0.150 ms for each
  // of 300 frames.
  std::printf("empty frame, render worker CPU: %.3f ms/frame over %d frames\n",
              static_cast<double>(cpu1 - cpu0) / 1e6 / kFrames, kFrames);
  std::printf("empty frame, wall time: %.3f ms/frame\n", loop_ms / kFrames);
  // Shutdown comes before the removal because the config and cache paths point into this
  // directory.
  easel_shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
