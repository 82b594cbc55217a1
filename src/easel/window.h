// The SDL window, the per-frame event list, the pause rule and the window metrics.
#pragma once

#include "easel/easel.h"

#include <SDL3/SDL.h>

#include <cstdint>

namespace easel::window {

bool initialize();
bool add_event_watch();
/// Creates the (hidden) window for the backend being tried.
bool create_window(EaselBackend backend);
void destroy_window();
/// An SDL renderer for the null backend.
bool create_renderer();
void show_window();
void shutdown();

/// Pumps SDL events into this frame's list; the pointer stays valid until the next pump.
const EaselEvent* poll_events();
/// Handles one SDL event (part of the pump).
void handle_event(SDL_Event& ev);
/// The pause rule: hidden, not presentable, or minimized/unfocused with pause-on-focus-loss.
bool should_wait_for_events();
bool is_presentable();
void set_presentable(bool presentable);

EaselWindowSize get_window_size();
SDL_Window* get_sdl_window();
SDL_Renderer* get_sdl_renderer();
bool get_fullscreen();

void set_title(const char* title);
void set_fullscreen(bool fullscreen);
void set_window_size(int32_t width, int32_t height);
void set_window_position(int32_t x, int32_t y);
void center_window();
void set_keep_video_aspect(bool keep);
/// The render framebuffer keeps this shape (width / height) inside the window; 0, a negative or a
/// non-finite value: the window's own shape. The video's aspect (set_keep_video_aspect) wins while on.
/// A change requests a resize.
void set_fixed_aspect(float aspect);
/// Sets the hint that lets joystick events through while unfocused; the hint call's success.
bool set_background_input(bool enabled);
void request_resize();
/// Pushes user event base + index (0 resize request, 1 surface refresh, 2 wake); callable from any thread.
/// False before the layer reserved its events, or when SDL refuses the event.
bool push_user_event(int32_t index);
/// Ends a pump's wait for events (the pause rule) with an event that does nothing else; any thread.
bool wake();

namespace detail {

struct FbSize {
  int32_t width;
  int32_t height;
};
/// The video size times the factor, widened or heightened to the window's aspect a.
FbSize scale_to_aspect(uint32_t vw, uint32_t vh, float factor, float a);
/// The largest rectangle of aspect a inside w x h.
FbSize fit_to_aspect(int32_t w, int32_t h, float a);
/// w x h scaled down uniformly (sides rounded down, at least 1) so that neither side exceeds `limit`;
/// unchanged when it already fits or the limit is 0.
FbSize fit_within(int32_t w, int32_t h, uint32_t limit);
/// The window size the configuration asks for (minimums and defaults applied).
FbSize configured_window_size(int32_t width, int32_t height);

/// The pause rule on given flags; `latch` turns on at the first look with input focus.
bool pause_rule(bool presentable, SDL_WindowFlags flags, bool pause_on_focus_lost, bool* latch);

/// The stored framebuffer scale factor.
float window_scale();
/// How many times the swap chain was asked to resize (metrics actually changed).
uint64_t metric_updates();

} // namespace detail

} // namespace easel::window

namespace easel {
/// Render at the video size times `factor` (0: follow the window); a change requests a resize.
void set_window_scale(float factor);
} // namespace easel
