// Prints the wall and GPU milliseconds per frame of the CRT filter's chains at 1280 x 960 against the
// plain present blit of the same frames, on whatever adapter the layer picks (under Xvfb: the
// software Vulkan driver). GPU times come from the GPU profiler's reports when the adapter has
// timestamp queries. Needs an X server (DISPLAY).
#include "easel/device/gpu.h"
#include "easel/device/webgpu_names.h"
#include "easel/easel.h"
#include "easel/frame/render_worker.h"
#include "easel/gx/state.h"
#include "port/crt/crt_filter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_lock;
std::vector<double> g_busy_ms; // "busy" of each profiler report
std::string g_adapter;

void on_log(EaselLogLevel level, const char* module, const char* message, uint32_t) {
  const std::string text = message;
  std::lock_guard lk(g_lock);
  if (const size_t at = text.find("busy "); text.rfind("GPU profile: ", 0) == 0 && at != std::string::npos) {
    g_busy_ms.push_back(std::atof(text.c_str() + at + 5));
  }
  if (text.find("Timestamp queries unsupported") != std::string::npos) g_adapter += " (no timestamp queries)";
  if (level >= EASEL_LOG_ERROR) std::fprintf(stderr, "[%s] %s\n", module, message);
}

struct Figures {
  double wall_ms = 0;
  double gpu_ms = -1;
};

// Frames as the program runs them; the first `warmup` build the chain and are not counted.
Figures run(int frames, int warmup) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < warmup; ++i) {
    easel_update();
    port::crtFilterUpdate();
    if (easel_begin_frame()) easel_end_frame();
  }
  easel::gfx::render_worker::wait_idle();
  {
    std::lock_guard lk(g_lock);
    g_busy_ms.clear();
  }
  const auto start = clock::now();
  for (int i = 0; i < frames; ++i) {
    easel_update();
    port::crtFilterUpdate();
    if (easel_begin_frame()) easel_end_frame();
    easel::gfx::render_worker::wait_idle(); // one frame at a time: wall time includes the GPU's work
  }
  Figures f;
  f.wall_ms = std::chrono::duration<double, std::milli>(clock::now() - start).count() / frames;
  std::lock_guard lk(g_lock);
  if (!g_busy_ms.empty()) {
    double sum = 0;
    for (double v : g_busy_ms) sum += v;
    f.gpu_ms = sum / static_cast<double>(g_busy_ms.size());
  }
  return f;
}

} // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "crt_chain_bench needs an X server (DISPLAY)\n");
    return 2;
  }
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  setenv("SDL_VIDEO_DRIVER", "x11", 1);
  // A report for every frame read back after the first.
  setenv("EASEL_GPU_PROFILE", "0.000001", 1);
  const std::string dir = std::filesystem::temp_directory_path() / "crt_chain_bench/";
  std::filesystem::create_directories(dir);
  EaselConfig cfg{};
  cfg.app_name = "CRT chain benchmark";
  cfg.config_path = dir.c_str();
  cfg.cache_path = dir.c_str();
  cfg.window_width = 1280;
  cfg.window_height = 960;
  cfg.allow_cpu_adapter = true;
  cfg.log_callback = on_log;
  const EaselInfo info = easel_initialize(0, nullptr, &cfg);
  if (info.window == nullptr) {
    std::fprintf(stderr, "no window\n");
    return 1;
  }
  easel::gx::g_gxState.clearColor[0] = 0.6f;
  easel::gx::g_gxState.clearColor[1] = 0.4f;
  easel::gx::g_gxState.clearColor[2] = 0.2f;
  std::printf("CRT chain at 1280 x 960 on %s (%s)%s, %d frames each, one frame in flight\n",
              easel::webgpu::name_of(easel::webgpu::g_backend_type),
              fmt::format("{}", easel::webgpu::g_adapter_info.device).c_str(), g_adapter.c_str(), frames);
  auto print = [](const char* name, const Figures& f) {
    if (f.gpu_ms >= 0) {
      std::printf("  %-34s wall %8.2f ms/frame   GPU %8.2f ms/frame\n", name, f.wall_ms, f.gpu_ms);
    } else {
      std::printf("  %-34s wall %8.2f ms/frame   GPU n/a\n", name, f.wall_ms);
    }
  };
  port::CrtSettings& crt = port::settings().crt;
  crt.enabled = false;
  print("plain present (resample + blit)", run(frames, 3));
  crt.enabled = true;
  port::crtApplySignal(crt, 0);
  print("CRT, RGB (9 passes)", run(frames, 3));
  port::crtApplySignal(crt, 2);
  print("CRT, composite (13 passes)", run(frames, 3));
  easel_shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
