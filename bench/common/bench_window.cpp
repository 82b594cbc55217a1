// Start-up of the benchmarks that draw.
#include "bench_window.h"

#include "easel/device/gpu.h"
#include "easel/easel.h"
#include "easel/vi.h"
#include "easel/window.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace bench {

bool have_display(const char* program, const char* what) {
  if (std::getenv("DISPLAY") != nullptr) return true;
  std::printf("%s: no X server (DISPLAY unset); %s\n", program, what);
  return false;
}

TempFolder::TempFolder(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return;
  }
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void open_window(const WindowOptions& options) {
  setenv("SDL_VIDEO_DRIVER", "x11", 1);
  easel::vi::GXRenderModeObj mode{};
  mode.fb_width = 640;
  mode.efb_height = 480;
  easel::vi::configure(&mode);
  easel::set_window_scale(1.0f);
  EaselConfig cfg{};
  cfg.app_name = options.app_name;
  // The graphics layer keeps its own copies of these strings.
  cfg.config_path = options.folder.c_str();
  cfg.cache_path = options.folder.c_str();
  cfg.base_path = options.folder.c_str();
  cfg.window_width = options.width;
  cfg.window_height = options.height;
  cfg.allow_cpu_adapter = true;
  cfg.log_level = EASEL_LOG_WARNING;
  easel_initialize(0, nullptr, &cfg);
  // Without a device every GPU figure would be made up: stop, as a benchmark without a display does.
  if (!easel::webgpu::g_device) {
    std::fprintf(stderr, "%s: no WebGPU device (the Vulkan driver of scripts/env.sh was not found); nothing measured\n",
                 options.app_name);
    std::exit(1);
  }
}

void pump_events() {
  for (const EaselEvent* e = easel_update(); e->kind != EASEL_EVENT_NONE; ++e) {
  }
}

} // namespace bench
