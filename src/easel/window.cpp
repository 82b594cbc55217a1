// The SDL window and its events: creation, the event pump, the pause rule and the metrics.
#include "easel/window.h"

#include "easel/clock.h"
#include "easel/device/gpu.h"
#include "easel/imgui_glue.h"
#include "easel/input/input.h"
#include "easel/vi.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

namespace easel::window {
namespace {

constexpr LogModule Log{"easel::window"};

SDL_Window* g_window = nullptr;
SDL_Renderer* g_renderer = nullptr;
std::atomic<bool> g_presentable{true};
// A factor on the size from vi::framebuffer_size. At 0 the render size follows the window's pixels
// instead.
float g_window_scale = 0.0f;
bool g_keep_video_aspect = false;
float g_fixed_aspect = 0.0f; // width / height the picture keeps inside the window; 0 the window's own
// Becomes true once the window has been seen with focus. Until then pause_rule does not pause for
// missing focus.
bool g_focus_latch = false;
// The pause state last reported, so that update_paused queues one event per change and not one per
// SDL event.
bool g_paused = false;
EaselWindowSize g_metrics{};
uint64_t g_metric_updates = 0;
// The events of the current pump. poll_events hands out a pointer into this storage, so the
// pointer is good only until the next pump.
std::vector<EaselEvent> g_events;
// A deque, because emplace_back leaves its existing elements in place. Queued raw events hold
// c_str pointers into these strings, and a growing vector would move short strings and leave the
// pointers dangling.
std::deque<std::string> g_drop_strings;
// The last size reported as too large for the device (width << 32 | height), per kind of size.
std::atomic<uint64_t> g_window_fit_noted{0};
std::atomic<uint64_t> g_render_fit_noted{0};

// Scales w x h into the device's texture limit, with one log line per size that needs it.
void fit_to_device(int32_t& w, int32_t& h, uint32_t limit, std::atomic<uint64_t>& noted, const char* what) {
  const detail::FbSize fit = detail::fit_within(w, h, limit);
  if (fit.width == w && fit.height == h) return;
  // The inner casts to uint32_t keep a negative height from spreading its sign bits into the half
  // that holds the width.
  const uint64_t key = uint64_t(uint32_t(w)) << 32 | uint32_t(h);
  // exchange stores the new key and returns the old one in a single step. The size is measured
  // again and again, so this keeps a lasting oversize to one line; a different oversize is logged
  // anew.
  if (noted.exchange(key) != key) {
    Log.report(EASEL_LOG_WARNING,
               "The {} of {}x{} pixels is larger than the graphics device allows ({} pixels a side); drawing at {}x{} "
               "and scaling the picture",
               what, w, h, limit, fit.width, fit.height);
  }
  w = fit.width;
  h = fit.height;
}

// Events that SDL ties to no window, such as quit or gamepad events, count as own. Only those of
// another window, for example one made by a library, are turned away.
bool own_event(const SDL_Event& ev) {
  SDL_Window* w = SDL_GetWindowFromEvent(&ev);
  return w == nullptr || w == g_window;
}

void append(EaselEventKind kind) {
  EaselEvent e{};
  e.kind = kind;
  g_events.push_back(e);
}

void append_size(EaselEventKind kind, const EaselWindowSize& size) {
  EaselEvent e{};
  e.kind = kind;
  e.window_size = size;
  g_events.push_back(e);
}

bool same_metrics(const EaselWindowSize& a, const EaselWindowSize& b) {
  return a.width == b.width && a.height == b.height && a.fb_width == b.fb_width && a.fb_height == b.fb_height &&
         a.native_fb_width == b.native_fb_width && a.native_fb_height == b.native_fb_height && a.scale == b.scale;
}

// Measures the window and rebuilds what depends on its size. Equal metrics return early, so a
// burst of resize events that ends at the same size does not recreate the render targets.
void update_metrics() {
  EaselWindowSize m = get_window_size();
  if (same_metrics(m, g_metrics)) return;
  // A stored scale of 0 means nothing was measured yet, so the first measurement is not logged as
  // a change.
  if (m.scale != g_metrics.scale && g_metrics.scale > 0.0f) {
    Log.report(EASEL_LOG_INFO, "Display scale changed to {}", m.scale);
  }
  g_metrics = m;
  ++g_metric_updates;
  if (g_renderer) {
    // With logical presentation disabled, the render scale below alone maps coordinates to pixels:
    // at scale 2, x = 100 lands on pixel 200.
    SDL_SetRenderLogicalPresentation(g_renderer, m.native_fb_width, m.native_fb_height,
                                     SDL_LOGICAL_PRESENTATION_DISABLED);
    SDL_SetRenderScale(g_renderer, m.scale, m.scale);
  }
  webgpu::create_render_targets(m.fb_width, m.fb_height, m.native_fb_width, m.native_fb_height, false);
}

void update_paused() {
  // This call can also set g_focus_latch, so it is more than a query.
  bool p = should_wait_for_events();
  if (p == g_paused) return;
  g_paused = p;
  // The wait rule is also true for a hidden or non-presentable window, so this bit gets set in
  // those cases too, beside the kPauseHidden bit that set_presentable controls.
  clock::set_pause_bit(clock::kPauseFocusLost, p);
  append(p ? EASEL_EVENT_PAUSED : EASEL_EVENT_RESUMED);
}

bool set_hint(const char* name, const char* value) {
  if (!SDL_SetHint(name, value)) {
    Log.report(EASEL_LOG_ERROR, "Error setting {}: {}", name, SDL_GetError());
    return false;
  }
  return true;
}

bool SDLCALL event_watch(void*, SDL_Event* ev) {
  (void)own_event(*ev); // the watch only looks; every event goes on to the queue
  return true;
}

} // namespace

bool initialize() {
  if (!set_hint(SDL_HINT_ORIENTATIONS, "LandscapeLeft LandscapeRight")) return false;
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) {
    Log.report(EASEL_LOG_ERROR, "Error initializing SDL: {}", SDL_GetError());
    return false;
  }
  // Brings the clock in line with g_presentable, which may have been changed before
  // initialization.
  clock::set_pause_bit(clock::kPauseHidden, !g_presentable.load());
  if (!set_hint(SDL_HINT_SCREENSAVER_INHIBIT_ACTIVITY_NAME, config().app_name)) return false;
  if (!set_hint("SDL_JOYSTICK_HIDAPI_GAMECUBE_RUMBLE_BRAKE", "1")) return false;
  // This hint and the next stop SDL from turning touches into mouse events and back, so one
  // gesture does not arrive twice.
  if (!set_hint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0")) return false;
  if (!set_hint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0")) return false;
  if (!SDL_DisableScreenSaver()) {
    Log.report(EASEL_LOG_ERROR, "Error disabling screensaver: {}", SDL_GetError());
    return false;
  }
  if (config().background_input && !set_hint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1")) return false;
  return true;
}

bool add_event_watch() {
  if (!SDL_AddEventWatch(event_watch, nullptr)) {
    Log.report(EASEL_LOG_ERROR, "Error adding SDL event watch: {}", SDL_GetError());
    return false;
  }
  return true;
}

bool create_window(EaselBackend backend) {
  const EaselConfig& cfg = config();
  SDL_PropertiesID props = SDL_CreateProperties();
  // Every failed property goes through here. The error is read before the property set is
  // destroyed, since a later SDL call could replace the message.
  auto fail = [&](const char* name) {
    Log.report(EASEL_LOG_ERROR, "Failed to set {}: {}", name, SDL_GetError());
    SDL_DestroyProperties(props);
    return false;
  };
  // One negative coordinate drops both: x = -1 with y = 200 leaves the whole placement to the
  // system.
  const bool undefined_pos = cfg.window_x < 0 || cfg.window_y < 0;
  const detail::FbSize size = detail::configured_window_size(cfg.window_width, cfg.window_height);
  // The window starts hidden and appears only with show_window. High pixel density means its size
  // in pixels can exceed its size in window units, which is why get_window_size asks SDL for both.
  const int64_t flags = (cfg.start_fullscreen ? SDL_WINDOW_FULLSCREEN : 0) | SDL_WINDOW_HIDDEN |
                        SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY;
  if (!SDL_SetStringProperty(props, SDL_PROP_WINDOW_CREATE_TITLE_STRING, cfg.app_name))
    return fail(SDL_PROP_WINDOW_CREATE_TITLE_STRING);
  if (!SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_X_NUMBER,
                             undefined_pos ? SDL_WINDOWPOS_UNDEFINED : cfg.window_x))
    return fail(SDL_PROP_WINDOW_CREATE_X_NUMBER);
  if (!SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_Y_NUMBER,
                             undefined_pos ? SDL_WINDOWPOS_UNDEFINED : cfg.window_y))
    return fail(SDL_PROP_WINDOW_CREATE_Y_NUMBER);
  if (!SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_WIDTH_NUMBER, size.width))
    return fail(SDL_PROP_WINDOW_CREATE_WIDTH_NUMBER);
  if (!SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_HEIGHT_NUMBER, size.height))
    return fail(SDL_PROP_WINDOW_CREATE_HEIGHT_NUMBER);
  if (!SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_FLAGS_NUMBER, flags))
    return fail(SDL_PROP_WINDOW_CREATE_FLAGS_NUMBER);
  // For a real GPU backend the drawing context is made outside SDL. The null backend leaves this
  // off, as SDL's own renderer may draw there.
  if (!SDL_SetBooleanProperty(props, SDL_PROP_WINDOW_CREATE_EXTERNAL_GRAPHICS_CONTEXT_BOOLEAN,
                              backend != EASEL_BACKEND_NULL))
    return fail(SDL_PROP_WINDOW_CREATE_EXTERNAL_GRAPHICS_CONTEXT_BOOLEAN);
  g_window = SDL_CreateWindowWithProperties(props);
  // The property set is needed only during creation, so it is released before the result is
  // checked and neither path leaks it.
  SDL_DestroyProperties(props);
  if (g_window == nullptr) {
    Log.report(EASEL_LOG_ERROR, "Failed to create window: {}", SDL_GetError());
    return false;
  }
  // The same floor that configured_window_size applies to the starting size.
  SDL_SetWindowMinimumSize(g_window, 640, 480);
  if (cfg.icon_pixels != nullptr) {
    SDL_PixelFormat fmt = SDL_GetPixelFormatForMasks(32, 0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000);
    // SDL does not copy these pixels: the surface points into the configuration's buffer, which
    // must stay alive until the surface is destroyed below. Rows are tightly packed, four bytes to
    // a pixel.
    SDL_Surface* icon = SDL_CreateSurfaceFrom(static_cast<int>(cfg.icon_width), static_cast<int>(cfg.icon_height),
                                              fmt, cfg.icon_pixels, static_cast<int>(cfg.icon_width * 4));
    // A window without its icon is still usable: no reason to end the program.
    if (icon == nullptr) {
      Log.report(EASEL_LOG_WARNING, "Failed to create icon surface: {}", SDL_GetError());
    } else {
      if (!SDL_SetWindowIcon(g_window, icon)) {
        Log.report(EASEL_LOG_WARNING, "Failed to set window icon: {}", SDL_GetError());
      }
      SDL_DestroySurface(icon);
    }
  }
  return true;
}

void destroy_window() {
  // The renderer goes first because it draws into the window. Clearing both pointers makes a
  // second call do nothing.
  if (g_renderer) SDL_DestroyRenderer(g_renderer);
  g_renderer = nullptr;
  if (g_window) SDL_DestroyWindow(g_window);
  g_window = nullptr;
}

bool create_renderer() {
  if (g_window == nullptr) return false;
  SDL_PropertiesID props = SDL_CreateProperties();
  if (!SDL_SetPointerProperty(props, SDL_PROP_RENDERER_CREATE_WINDOW_POINTER, g_window)) {
    Log.report(EASEL_LOG_ERROR, "Failed to set {}: {}", SDL_PROP_RENDERER_CREATE_WINDOW_POINTER, SDL_GetError());
    SDL_DestroyProperties(props);
    return false;
  }
  // SDL reads -1 as adaptive vsync: frames wait for the refresh, but a late one is shown at once.
  if (!SDL_SetNumberProperty(props, SDL_PROP_RENDERER_CREATE_PRESENT_VSYNC_NUMBER, -1)) {
    Log.report(EASEL_LOG_ERROR, "Failed to set {}: {}", SDL_PROP_RENDERER_CREATE_PRESENT_VSYNC_NUMBER,
               SDL_GetError());
    SDL_DestroyProperties(props);
    return false;
  }
  g_renderer = SDL_CreateRendererWithProperties(props);
  SDL_DestroyProperties(props);
  if (g_renderer == nullptr) {
    Log.report(EASEL_LOG_ERROR, "Failed to create renderer: {}", SDL_GetError());
    return false;
  }
  return true;
}

void show_window() {
  if (g_window && !SDL_ShowWindow(g_window)) {
    Log.report(EASEL_LOG_WARNING, "Failed to show window: {}", SDL_GetError());
  }
}

void shutdown() {
  // The watch is removed before the window goes, so it no longer runs for events raised during
  // teardown.
  SDL_RemoveEventWatch(event_watch, nullptr);
  destroy_window();
  if (!SDL_EnableScreenSaver()) {
    Log.report(EASEL_LOG_WARNING, "Error enabling screensaver: {}", SDL_GetError());
  }
  SDL_Quit();
  g_events.clear();
  g_drop_strings.clear();
  // With zeroed metrics, the first measurement of a new window counts as a change and builds its
  // targets. Clearing the latch lets that window start without focus and not be paused for it.
  g_metrics = {};
  g_focus_latch = false;
  g_paused = false;
}

// Runs one pump and returns an array that ends with EASEL_EVENT_NONE. The array and the drop texts
// it points to last until the next call, which clears both.
const EaselEvent* poll_events() {
  g_events.clear();
  g_drop_strings.clear();
  // The wheel value belongs to one pump. Without this reset the last movement would repeat in each
  // later frame.
  input::set_mouse_wheel(0.0f, 0.0f);
  SDL_Event ev;
  // Blocks for a single event while paused, then the loop below drains the rest without waiting.
  // When not paused, the call never blocks here.
  if (should_wait_for_events()) {
    if (SDL_WaitEvent(&ev)) {
      handle_event(ev);
    } else {
      Log.report(EASEL_LOG_WARNING, "SDL_WaitEvent failed: {}", SDL_GetError());
    }
  }
  while (SDL_PollEvent(&ev)) handle_event(ev);
  input::route();
  input::poll_cursor();
  // The end mark also guarantees at least one element. The pointer is taken after it, since a
  // push_back can move the storage.
  append(EASEL_EVENT_NONE);
  return g_events.data();
}

void handle_event(SDL_Event& ev) {
  // The three user events are base for a resize, base + 1 for a surface refresh and base + 2 for a
  // wake. A base of 0 means they are not available, so it is tested before each comparison.
  const uint32_t base = user_event_base();
  // A wake only ends the wait: the pump returns and its caller goes on.
  if (base != 0 && ev.type == base + 2) return;
  const bool own = own_event(ev);
  // Input events skip the direct call to imgui and go to the input translation further down; the
  // window's other events go to imgui here.
  const bool for_router = own && input::is_input_event(ev);
  if (own && !for_router) imgui::process_event(ev);

  if (ev.type == SDL_EVENT_QUIT) {
    append(EASEL_EVENT_QUIT);
  } else if (ev.type == SDL_EVENT_GAMEPAD_ADDED) {
    const uint32_t n = input::on_gamepad_added(ev.gdevice.which);
    // The two special results, 0 and 0xFFFFFFFF, are not passed on, but the event is queued all
    // the same. In the signed field 0xFFFFFFFF reads as -1.
    if (n != 0 && n != 0xFFFFFFFFu) input::on_sdl_gamepad_added(n);
    EaselEvent e{};
    e.kind = EASEL_EVENT_GAMEPAD_ADDED;
    e.gamepad = static_cast<int32_t>(n);
    g_events.push_back(e);
  } else if (ev.type == SDL_EVENT_GAMEPAD_REMOVED) {
    input::on_sdl_gamepad_removed(ev.gdevice.which);
    input::on_gamepad_removed(ev.gdevice.which);
    EaselEvent e{};
    e.kind = EASEL_EVENT_GAMEPAD_REMOVED;
    e.gamepad = static_cast<int32_t>(ev.gdevice.which);
    g_events.push_back(e);
  } else if (ev.type == SDL_EVENT_GAMEPAD_REMAPPED) {
    input::on_sdl_gamepad_remapped(ev.gdevice.which);
  } else if (base != 0 && ev.type == base) {
    // Metrics and targets are brought up to date before the event is queued, so whoever reads it
    // finds them ready. RESIZED is sent even when nothing changed.
    update_metrics();
    append_size(EASEL_EVENT_RESIZED, get_window_size());
  } else if (base != 0 && ev.type == base + 1) {
    webgpu::refresh_surface(false);
  } else if (own) {
    switch (ev.type) {
    case SDL_EVENT_WINDOW_MOVED: {
      EaselEvent e{};
      e.kind = EASEL_EVENT_MOVED;
      e.position.x = ev.window.data1;
      e.position.y = ev.window.data2;
      g_events.push_back(e);
      break;
    }
    case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
      update_metrics();
      append_size(EASEL_EVENT_RESIZED, get_window_size());
      break;
    case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED:
      update_metrics();
      append_size(EASEL_EVENT_SCALE_CHANGED, get_window_size());
      break;
    case SDL_EVENT_WINDOW_FOCUS_LOST: input::detail::focus_lost(); break;
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED: append(EASEL_EVENT_QUIT); break;
    case SDL_EVENT_MOUSE_WHEEL: input::set_mouse_wheel(ev.wheel.x, ev.wheel.y); break;
    default: break;
    }
  }
  if (for_router) input::translate_sdl_event(ev);
  // Checked after the event was handled, so PAUSED or RESUMED follows the event that caused it,
  // for example a loss of focus.
  if (own) update_paused();
  if (ev.type >= SDL_EVENT_DROP_FILE && ev.type <= SDL_EVENT_DROP_POSITION) {
    // The texts belong to SDL only until the next poll: keep copies until the next pump.
    if (ev.drop.source) ev.drop.source = g_drop_strings.emplace_back(ev.drop.source).c_str();
    if (ev.drop.data) ev.drop.data = g_drop_strings.emplace_back(ev.drop.data).c_str();
  }
  // Apart from a wake, every SDL event is also passed on raw, even one from another window. It
  // comes after the events derived from it.
  EaselEvent raw{};
  raw.kind = EASEL_EVENT_RAW;
  raw.raw = ev;
  g_events.push_back(raw);
}

bool should_wait_for_events() {
  // This test must come first: it also covers a missing window, whose flags could not be asked for
  // below.
  if (!is_presentable()) return true;
  return detail::pause_rule(true, SDL_GetWindowFlags(g_window), config().pause_on_focus_lost, &g_focus_latch);
}

bool is_presentable() { return g_window != nullptr && g_presentable.load(); }

void set_presentable(bool presentable) {
  g_presentable.store(presentable);
  clock::set_pause_bit(clock::kPauseHidden, !presentable);
}

EaselWindowSize get_window_size() {
  EaselWindowSize s{};
  // Without a window all fields stay 0, scale included.
  if (g_window == nullptr) return s;
  if (!SDL_GetWindowSize(g_window, &s.width, &s.height)) {
    Log.fatal("Failed to get window size: {}", SDL_GetError());
  }
  if (!SDL_GetWindowSizeInPixels(g_window, &s.native_fb_width, &s.native_fb_height)) {
    Log.fatal("Failed to get window size in pixels: {}", SDL_GetError());
  }
  // The surface and the render targets are textures: a window (or render size) past the device's
  // largest texture is drawn smaller and the picture scaled to the window.
  // SDL's renderer (the null backend) presents the window itself; only the render targets are textures then.
  const uint32_t limit = webgpu::max_texture_side();
  // A limit of 0 means no limit to fit_within, so a window presented by SDL's renderer keeps its
  // true size.
  fit_to_device(s.native_fb_width, s.native_fb_height, g_renderer ? 0 : limit, g_window_fit_noted, "window");
  s.fb_width = s.native_fb_width;
  s.fb_height = s.native_fb_height;
  // The video's own shape wins over a fixed ratio while both are set (a change between them takes a frame).
  const float fixed = g_keep_video_aspect ? 0.0f : g_fixed_aspect;
  if (g_window_scale > 0.0f) {
    auto [vw, vh] = vi::framebuffer_size();
    const float a =
        fixed > 0.0f ? fixed : static_cast<float>(s.native_fb_width) / static_cast<float>(s.native_fb_height);
    // The render size now comes from the video and not from the window. A 640x480 video at factor
    // 2 in a 1920x1080 window gives 1707x960: the height is scaled and the width follows the 16:9
    // shape.
    detail::FbSize fb = detail::scale_to_aspect(vw, vh, g_window_scale, a);
    s.fb_width = fb.width;
    s.fb_height = fb.height;
  }
  if (g_keep_video_aspect) {
    auto [vw, vh] = vi::framebuffer_size();
    // Until the video has a size there is no shape to keep, and the division would have a zero in
    // it.
    if (vw != 0 && vh != 0) {
      detail::FbSize fb =
          detail::fit_to_aspect(s.fb_width, s.fb_height, static_cast<float>(vw) / static_cast<float>(vh));
      s.fb_width = fb.width;
      s.fb_height = fb.height;
    }
  } else if (fixed > 0.0f) {
    // The presenter fits the picture into the window with bars, so it keeps its shape undistorted.
    const detail::FbSize fb = detail::fit_to_aspect(s.fb_width, s.fb_height, fixed);
    s.fb_width = fb.width;
    s.fb_height = fb.height;
  }
  // The limit is applied again at the end, because the scale factor can push the render size past
  // it even when the window fits.
  fit_to_device(s.fb_width, s.fb_height, limit, g_render_fit_noted, "render size");
  s.scale = SDL_GetWindowDisplayScale(g_window);
  return s;
}

SDL_Window* get_sdl_window() { return g_window; }
SDL_Renderer* get_sdl_renderer() { return g_renderer; }
bool get_fullscreen() { return g_window && (SDL_GetWindowFlags(g_window) & SDL_WINDOW_FULLSCREEN) != 0; }

void set_title(const char* title) {
  if (!SDL_SetWindowTitle(g_window, title)) {
    Log.report(EASEL_LOG_WARNING, "Failed to set window title: {}", SDL_GetError());
  }
}

void set_fullscreen(bool fullscreen) {
  if (!SDL_SetWindowFullscreen(g_window, fullscreen)) {
    Log.report(EASEL_LOG_WARNING, "Failed to set window fullscreen: {}", SDL_GetError());
  }
}

void set_window_size(int32_t width, int32_t height) {
  // A maximized window would not take a new size, so it is restored first. If that fails, the size
  // is still tried.
  if (!SDL_RestoreWindow(g_window)) {
    Log.report(EASEL_LOG_WARNING, "Failed to un-maximize window: {}", SDL_GetError());
  }
  if (!SDL_SetWindowSize(g_window, width, height)) {
    Log.report(EASEL_LOG_WARNING, "Failed to set window size: {}", SDL_GetError());
  }
}

void set_window_position(int32_t x, int32_t y) {
  if (!SDL_SetWindowPosition(g_window, x, y)) {
    Log.report(EASEL_LOG_WARNING, "Failed to set window position: {}", SDL_GetError());
  }
}

void center_window() {
  if (!SDL_SetWindowPosition(g_window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED)) {
    Log.report(EASEL_LOG_WARNING, "Failed to center window: {}", SDL_GetError());
  }
}

void set_keep_video_aspect(bool keep) {
  if (keep == g_keep_video_aspect) return;
  g_keep_video_aspect = keep;
  // The change takes effect when the pump handles the queued event, so the render targets are not
  // rebuilt in the middle of the caller's frame.
  request_resize();
}

void set_fixed_aspect(float aspect) {
  // The negated comparison catches NaN as well as zero and negatives, and isfinite catches
  // infinity. All become 0, the window's own shape.
  if (!(aspect > 0.0f) || !std::isfinite(aspect)) aspect = 0.0f;
  if (aspect == g_fixed_aspect) return;
  g_fixed_aspect = aspect;
  request_resize();
}

bool set_background_input(bool enabled) {
  return SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, enabled ? "1" : "0");
}

// Queues the resize instead of doing it here. The pushed event also ends a wait in poll_events, so
// a paused program picks up the change.
void request_resize() {
  if (g_window == nullptr) return;
  if (!push_user_event(0)) {
    Log.report(EASEL_LOG_WARNING, "Failed to push SDL event for future resize: {}", SDL_GetError());
  }
}

// The index is the offset that handle_event compares against, so both must change together.
bool push_user_event(int32_t index) {
  const uint32_t base = user_event_base();
  if (base == 0) return false;
  SDL_Event ev{};
  ev.type = base + static_cast<uint32_t>(index);
  return SDL_PushEvent(&ev);
}

bool wake() { return push_user_event(2); }

namespace detail {

// Scales the video by f, then enlarges one side to reach the aspect a, so neither side falls below
// its scaled size. For 640x480 at f = 2, a = 1 gives 1280x1280.
FbSize scale_to_aspect(uint32_t vw, uint32_t vh, float f, float a) {
  auto at_least_1 = [](long v) { return static_cast<int32_t>(v < 1 ? 1 : v); };
  // Written as negations so that a NaN factor or aspect also falls back to the unscaled video
  // size.
  if (vw == 0 || vh == 0 || !(f > 0.0f) || !(a > 0.0f)) {
    return {at_least_1(static_cast<long>(vw)), at_least_1(static_cast<long>(vh))};
  }
  const float fw = static_cast<float>(vw);
  const float fh = static_cast<float>(vh);
  long w = lroundf(f * fw);
  long h = lroundf(f * fh);
  if (a >= fw / fh) {
    h = at_least_1(h);
    return {at_least_1(lroundf(a * static_cast<float>(h))), static_cast<int32_t>(h)};
  }
  w = at_least_1(w);
  return {static_cast<int32_t>(w), at_least_1(lroundf(static_cast<float>(w) / a))};
}

// Finds the largest size of aspect a inside w x h by shrinking one side. 1920x1080 becomes
// 1440x1080 for 4:3 and 1920x960 for 2:1.
FbSize fit_to_aspect(int32_t w, int32_t h, float a) {
  auto at_least_1 = [](long v) { return static_cast<int32_t>(v < 1 ? 1 : v); };
  if (w <= 0 || h <= 0 || !(a > 0.0f)) return {at_least_1(w), at_least_1(h)};
  if (static_cast<float>(w) / static_cast<float>(h) > a) {
    return {at_least_1(lroundf(a * static_cast<float>(h))), h};
  }
  return {w, at_least_1(lroundf(static_cast<float>(w) / a))};
}

FbSize fit_within(int32_t w, int32_t h, uint32_t limit) {
  const int64_t longest = std::max(w, h);
  if (limit == 0 || w <= 0 || h <= 0 || longest <= int64_t{limit}) return {w, h};
  // The product is taken in 64 bits, as a side times the limit can overflow 32. The longer side
  // lands exactly on the limit: 10000x5000 with 8192 gives 8192x4096. A very thin side is kept at
  // 1 and not rounded down to 0.
  auto side = [&](int32_t v) { return static_cast<int32_t>(std::max<int64_t>(1, int64_t{v} * limit / longest)); };
  return {side(w), side(h)};
}

FbSize configured_window_size(int32_t width, int32_t height) {
  // One zero side discards both: 800x0 opens at 1280x960. Otherwise each side is raised to its
  // minimum on its own, so 320x900 becomes 640x900.
  if (width == 0 || height == 0) return {1280, 960};
  return {width <= 640 ? 640 : width, height <= 480 ? 480 : height};
}

// Decides whether the program should wait. A hidden window always pauses; lost focus or minimizing
// does so only after the window has once had focus, so a start in the background still runs.
bool pause_rule(bool presentable, SDL_WindowFlags flags, bool pause_on_focus_lost, bool* latch) {
  if (!presentable) return true;
  if (flags & SDL_WINDOW_HIDDEN) return true;
  const bool focused = (flags & SDL_WINDOW_INPUT_FOCUS) != 0;
  if (*latch) {
    // With pause_on_focus_lost off, even a minimized window keeps running.
    return ((flags & SDL_WINDOW_MINIMIZED) || !focused) && pause_on_focus_lost;
  }
  if (focused) *latch = true;
  return false;
}

float window_scale() { return g_window_scale; }
uint64_t metric_updates() { return g_metric_updates; }

} // namespace detail

} // namespace easel::window

namespace easel {

void set_window_scale(float factor) {
  if (factor < 0.0f) factor = 0.0f;
  float& stored = window::g_window_scale;
  // A NaN passes the check for negatives and is stored, but get_window_size treats it like 0,
  // since it is not above 0. As it never equals itself, setting it requests a resize every time.
  if (factor != stored || std::isnan(factor) || std::isnan(stored)) {
    stored = factor;
    window::request_resize();
  }
}

} // namespace easel
