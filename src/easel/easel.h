// The graphics layer's C interface: start-up configuration, events, frame functions, getters and setters.
#pragma once

#include <SDL3/SDL_events.h>
#include <SDL3/SDL_video.h>

#include <stddef.h>
#include <stdint.h>

#include "easel/log.h"

extern "C" {

/// Graphics backends; 0 tries the automatic order.
typedef enum EaselBackend : uint32_t {
  EASEL_BACKEND_AUTO = 0,
  EASEL_BACKEND_D3D11 = 1,
  EASEL_BACKEND_D3D12 = 2,
  EASEL_BACKEND_METAL = 3,
  EASEL_BACKEND_VULKAN = 4,
  EASEL_BACKEND_OPENGL = 5,
  EASEL_BACKEND_OPENGLES = 6,
  EASEL_BACKEND_WEBGPU = 7,
  EASEL_BACKEND_NULL = 8,
} EaselBackend;

/// Window metrics: window coordinates, render framebuffer, window pixels and display scale.
typedef struct EaselWindowSize {
  int32_t width;
  int32_t height;
  int32_t fb_width;
  int32_t fb_height;
  int32_t native_fb_width;
  int32_t native_fb_height;
  float scale;
} EaselWindowSize;

typedef enum EaselEventKind : uint32_t {
  EASEL_EVENT_NONE = 0,
  EASEL_EVENT_QUIT = 1,
  EASEL_EVENT_RAW = 2,
  EASEL_EVENT_MOVED = 3,
  EASEL_EVENT_RESIZED = 4,
  EASEL_EVENT_GAMEPAD_ADDED = 5,
  EASEL_EVENT_GAMEPAD_REMOVED = 6,
  EASEL_EVENT_PAUSED = 7,
  EASEL_EVENT_RESUMED = 8,
  EASEL_EVENT_SCALE_CHANGED = 9,
} EaselEventKind;

/// One record of a frame's event list; the list ends with kind None.
typedef struct EaselEvent {
  EaselEventKind kind;
  union {
    SDL_Event raw;
    struct {
      int32_t x;
      int32_t y;
    } position;
    EaselWindowSize window_size;
    int32_t gamepad;
  };
} EaselEvent;

typedef void (*EaselImGuiInitCallback)(const EaselWindowSize* size);

/// Start-up configuration; easel_initialize copies it (strings included).
typedef struct EaselConfig {
  const char* app_name;
  const char* config_path;
  const char* cache_path;
  const char* base_path;
  EaselBackend desired_backend;
  uint32_t msaa_samples;
  uint16_t max_texture_anisotropy;
  bool vsync;
  bool start_fullscreen;
  bool background_input;
  bool pause_on_focus_lost;
  bool texture_replacement;
  bool allow_cpu_adapter;
  int32_t window_x;
  int32_t window_y;
  int32_t window_width;
  int32_t window_height;
  void* icon_pixels;
  uint32_t icon_width;
  uint32_t icon_height;
  EaselLogCallback log_callback;
  EaselLogLevel log_level;
  EaselImGuiInitCallback imgui_init_callback;
} EaselConfig;

/// The result of start-up.
typedef struct EaselInfo {
  EaselBackend backend;
  const char* config_path;
  const char* cache_path;
  SDL_Window* window;
  EaselWindowSize window_size;
} EaselInfo;

/// Brings the layer up; every failure ends the process through a fatal report.
EaselInfo easel_initialize(int argc, char** argv, const EaselConfig* config);
/// Tears the layer down in reverse order after the render worker went idle. Runs once: exit()
/// without it runs it from an exit handler registered at start-up.
void easel_shutdown(void);
/// Pumps the window events; the list is valid until the next call and ends with kind None.
const EaselEvent* easel_update(void);
/// Opens a display frame; false when nothing may be recorded this frame.
bool easel_begin_frame(void);
/// Closes the frame and hands it to the render worker for presenting.
void easel_end_frame(void);
/// The frame being recorded has no picture of its own yet: unless something is drawn into it after all,
/// it shows the last frame's picture again instead of the bare clear colour. Between easel_begin_frame
/// and easel_end_frame, on the thread that records frames.
void easel_keep_last_picture(void);
/// What the frame being recorded shows, for the present record: the scene ("setup", "loading", "game";
/// at most 15 characters kept), the game frame (negative: none) and the blend toward it (1: that frame
/// whole, below 1: between the one before and it). Between easel_begin_frame and easel_end_frame, on the
/// thread that records frames; a frame not labelled is of the scene "none" and shows no game frame.
void easel_label_frame(const char* scene, int64_t game_frame, float blend);
/// What the program drew over the frame's picture, for the present record: words joined by commas
/// ("menu,hint"; "" or null: nothing; at most 47 characters kept). Same thread and time as
/// easel_label_frame; a frame not labelled has nothing drawn over it.
void easel_label_overlays(const char* words);

SDL_Window* easel_get_sdl_window(void);
EaselWindowSize easel_get_window_size(void);
/// Renders the picture at this shape (width / height) inside the window, with bars where the window is
/// another shape; 0: the window's own shape. Main thread.
void easel_set_fixed_aspect(float aspect);
EaselBackend easel_get_backend(void);
/// The automatic backend order without the backends this platform lacks; *count = its length.
const EaselBackend* easel_get_available_backends(size_t* count);
void easel_set_log_level(EaselLogLevel level);
void easel_set_pause_on_focus_lost(bool pause);
bool easel_set_background_input(bool enabled);
void easel_set_present_resample_mode(uint32_t mode);
void easel_set_time_scale(float scale);
float easel_get_time_scale(void);
/// The MSAA counts the device allows, as the OR of 1, 2, 4 and 8.
uint32_t easel_get_supported_sample_counts(void);
uint32_t easel_get_sample_count(void);
/// Frames successfully begun since start.
uint64_t easel_get_frame_count(void);
/// A frame that reaches its present job is written to `path` as a binary PPM: requests wait in order, one
/// taken by each present job, and none replaces another (null or empty: none). One beyond the 64 that may
/// wait is refused with a warning and counted lost.
void easel_request_screenshot(const char* path);
/// 0 turns the GPU keep-warm pass off; otherwise min(amount as unsigned, 400) iterations.
void easel_set_keep_warm(int32_t amount);

/// One presented frame's times (steady-clock nanoseconds; present 0: not presented; GPU done 0: not
/// reported finished within 5 s).
typedef struct PresentTiming {
  uint64_t frame;
  uint64_t submit_ns;
  uint64_t present_ns;
  uint64_t gpu_done_ns;
} PresentTiming;

/// Turns present-timing recording on or off.
void easel_set_present_timing(bool enabled);
/// Moves up to `max` records, oldest first, out of the ring of the newest 512.
size_t easel_drain_present_timings(PresentTiming* out, size_t max);
/// Frames given up on after 5 s without the GPU's report.
uint64_t easel_get_present_timeout_count(void);
/// True once `frame` was presented and finished (or given up on); false when the timeout passes
/// first, or the layer shuts down before it.
bool easel_wait_presented(uint64_t frame, int64_t timeout_ns);
}

namespace easel {

/// The configuration copy held by the layer (strings owned by the layer).
const EaselConfig& config();
/// The same copy for the layer's own updates (chosen backend, MSAA count).
EaselConfig& mutable_config();
/// The first of the three SDL user events reserved at start-up (window.h's push_user_event).
uint32_t user_event_base();

} // namespace easel
