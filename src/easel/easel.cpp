// The graphics layer's entry: configuration, start-up order, event pump, shutdown and small setters.
#include "easel/easel.h"

#include "easel/clock.h"
#include "easel/device/gpu.h"
#include "easel/device/webgpu_names.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/postfx.h"
#include "easel/frame/present_timing.h"
#include "easel/frame/render_worker.h"
#include "easel/gx/fifo.h"
#include "easel/gx/viewport.h"
#include "easel/imgui_glue.h"
#include "easel/input/input.h"
#include "easel/system_info.h"
#include "easel/threads.h"
#include "easel/window.h"

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace easel {
namespace {

constexpr LogModule Log{"easel"};

// The automatic order, without the backends this platform lacks (on Linux: Vulkan, then null).
const std::vector<EaselBackend>& auto_order() {
  static const std::vector<EaselBackend> order = [] {
    std::vector<EaselBackend> out;
    for (EaselBackend b : {EASEL_BACKEND_D3D12, EASEL_BACKEND_VULKAN, EASEL_BACKEND_D3D11, EASEL_BACKEND_NULL}) {
      if (webgpu::platform_has_backend(b)) out.push_back(b);
    }
    return out;
  }();
  return order;
}

// 0 not started, 1 running, 2 shut down (or shutting down). Shutdown runs once, from easel_shutdown
// or from the exit handler when the program leaves through exit() without calling it.
std::atomic<int> g_state{0};

EaselConfig g_config{};
std::string g_app_name, g_config_path, g_cache_path, g_base_path;
uint32_t g_user_event_base = 0;
bool g_first_update = false;

std::string pref_path(const std::string& app) {
  char* p = SDL_GetPrefPath(nullptr, app.c_str());
  std::string s = p ? p : "";
  SDL_free(p);
  return s;
}

bool try_backend(EaselBackend backend) {
  if (!webgpu::platform_has_backend(backend)) {
    Log.report(EASEL_LOG_INFO, "Backend {} is not available on this platform",
               webgpu::name_of(webgpu::to_wgpu_backend(backend)));
    return false;
  }
  if (!window::create_window(backend)) return false;
  if (webgpu::initialize(backend, g_config.allow_cpu_adapter)) return true;
  window::destroy_window();
  return false;
}

// Threads and Dawn objects must be gone before static destructors run: a worker joined during static
// destruction can meet a driver thread still running. exit() (also Xlib's, when the X connection
// drops) therefore shuts the layer down first.
void shutdown_at_exit() { easel_shutdown(); }

} // namespace

const EaselConfig& config() { return g_config; }
EaselConfig& mutable_config() { return g_config; }
uint32_t user_event_base() { return g_user_event_base; }

} // namespace easel

using namespace easel;

extern "C" EaselInfo easel_initialize(int, char**, const EaselConfig* cfg) {
  // The configuration, with the log settings taken over at once.
  g_config = cfg ? *cfg : EaselConfig{};
  set_log_config({g_config.log_callback, g_config.log_level});
  Log.report(EASEL_LOG_INFO, "Easel initializing");
  system_info::log_system_info();
  // Own copies of the strings; defaults for zero fields.
  g_app_name = g_config.app_name ? g_config.app_name : "Easel";
  g_config.app_name = g_app_name.c_str();
  g_config_path = g_config.config_path ? g_config.config_path : pref_path(g_app_name);
  g_config.config_path = g_config_path.c_str();
  g_cache_path = g_config.cache_path ? g_config.cache_path : pref_path(g_app_name);
  g_config.cache_path = g_cache_path.c_str();
  if (g_config.base_path) {
    g_base_path = g_config.base_path;
  } else {
    const char* base = SDL_GetBasePath();
    g_base_path = base ? base : "";
  }
  g_config.base_path = g_base_path.c_str();
  if (g_config.msaa_samples == 0) g_config.msaa_samples = 1;
  if (g_config.max_texture_anisotropy == 0) g_config.max_texture_anisotropy = 16;

  // Window layer, user events, event watch.
  if (!window::initialize()) Log.fatal("Error initializing window");
  g_user_event_base = SDL_RegisterEvents(3);
  if (g_user_event_base == 0) Log.fatal("Failed to allocate user events: {}", SDL_GetError());
  if (!window::add_event_watch()) Log.fatal("Error initializing SDL event watch");

  // The backend: the desired one, then the automatic order.
  EaselBackend chosen = EASEL_BACKEND_AUTO;
  bool found = false;
  if (g_config.desired_backend != EASEL_BACKEND_AUTO && try_backend(g_config.desired_backend)) {
    chosen = g_config.desired_backend;
    found = true;
  }
  for (EaselBackend b : auto_order()) {
    if (found) break;
    if (try_backend(b)) {
      chosen = b;
      found = true;
    }
  }
  if (!found) {
    const char* why = SDL_GetError();
    Log.fatal("Error creating window: {}", why && *why ? why : "no backend could be started (see the errors above)");
  }

  // The null backend has no surface: SDL's renderer draws its window.
  if (webgpu::g_backend_type == WGPUBackendType_Null && !window::create_renderer()) {
    Log.fatal("Failed to initialize SDL renderer: {}", SDL_GetError());
  }
  window::show_window();
  apply_thread_options({"Main thread", 1, 1});

  gfx::initialize();
  gx::fifo::init();
  imgui::initialize();
  const EaselWindowSize size = window::get_window_size();
  Log.report(EASEL_LOG_INFO, "Using framebuffer size {}x{} scale {}", size.fb_width, size.fb_height, size.scale);
  if (g_config.imgui_init_callback) g_config.imgui_init_callback(&size);
  imgui::initialize_backends();

  // The shutdown at exit is registered by the first start alone.
  g_first_update = true;
  if (g_state.exchange(1) == 0) std::atexit(shutdown_at_exit);
  g_config.desired_backend = chosen;
  return EaselInfo{chosen, g_config.config_path, g_config.cache_path, window::get_sdl_window(), size};
}

extern "C" void easel_shutdown(void) {
  if (g_state.exchange(2) != 1) return;
  // A worker thread cannot join itself: leaving through exit() there skips the ordered shutdown.
  if (gfx::render_worker::is_worker_thread()) return;
  gx::fifo::shutdown();
  gfx::render_worker::wait_idle();
  present_timing::stop();
  imgui::shutdown();
  postfx::shutdown();
  gfx::shutdown();
  webgpu::shutdown();
  input::stop_all_rumble();
  window::shutdown();
}

extern "C" const EaselEvent* easel_update(void) {
  if (g_first_update) {
    g_first_update = false;
    input::init_gamepads();
  }
  gx::apply_viewport_policy();
  return window::poll_events();
}

extern "C" SDL_Window* easel_get_sdl_window(void) { return window::get_sdl_window(); }
extern "C" EaselWindowSize easel_get_window_size(void) { return window::get_window_size(); }
extern "C" void easel_set_fixed_aspect(float aspect) { window::set_fixed_aspect(aspect); }
extern "C" EaselBackend easel_get_backend(void) { return g_config.desired_backend; }

extern "C" const EaselBackend* easel_get_available_backends(size_t* count) {
  if (count) *count = auto_order().size();
  return auto_order().data();
}

extern "C" void easel_set_log_level(EaselLogLevel level) {
  g_config.log_level = level;
  set_log_level(level);
}

extern "C" void easel_set_pause_on_focus_lost(bool pause) { g_config.pause_on_focus_lost = pause; }

extern "C" bool easel_set_background_input(bool enabled) {
  g_config.background_input = enabled;
  return window::set_background_input(enabled);
}

extern "C" void easel_set_present_resample_mode(uint32_t mode) { webgpu::set_present_resample_mode(mode); }
extern "C" void easel_set_time_scale(float scale) { clock::set_scale(scale); }
extern "C" float easel_get_time_scale(void) { return clock::get_scale(); }
extern "C" uint32_t easel_get_supported_sample_counts(void) { return webgpu::g_sample_count_mask; }
extern "C" uint32_t easel_get_sample_count(void) { return g_config.msaa_samples ? g_config.msaa_samples : 1; }
