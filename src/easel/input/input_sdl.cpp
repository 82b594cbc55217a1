// SDL input adapter: SDL events become routed input events; gamepad sources follow SDL; cursor policy.
#include "easel/input/input.h"

#include "easel/imgui_glue.h"
#include "easel/window.h"

#include <SDL3/SDL.h>

namespace easel::input {
namespace {

// Turns SDL keyboard, text, mouse, gamepad and touch events into InputEvent values and hands each
// to push_event along with the native event. Gamepad connect, remove and remap notices keep the
// list of gamepad sources in step. Mouse events also stamp g_adapter with their time, which
// apply_cursor_mode compares with this idle limit. Because a cursor goes idle without any event,
// poll_cursor has to be called regularly to hide it.
constexpr uint64_t kCursorIdleNs = 2'000'000'000;

struct AdapterState {
  int32_t cursor_mode = 1;
  // This and relative record what was last applied to SDL, so apply_cursor_mode calls SDL only on
  // a change. The starting values match SDL's own: cursor visible, relative mode off.
  bool cursor_shown = true;
  bool relative = false;
  uint64_t last_mouse_activity = 0;
  float wheel_x = 0.0f;
  float wheel_y = 0.0f;
};
AdapterState g_adapter;

void push_from(uint64_t source, uint64_t timestamp, Payload payload, const SDL_Event& native) {
  InputEvent ev;
  ev.source.id = source;
  ev.timestamp = timestamp;
  ev.payload = std::move(payload);
  push_event(std::move(ev), &native);
}

// SDL reports finger positions as fractions of the window, so 0.5 in a 1280 wide window becomes
// 640. There is no offset, which is why the same scaling also fits movement deltas.
void touch_to_window(float& x, float& y) {
  const EaselWindowSize size = window::get_window_size();
  x *= static_cast<float>(size.width);
  y *= static_cast<float>(size.height);
}

} // namespace

// The ranges are SDL3's event numbers for keyboard and text, mouse, gamepad axis and buttons, and
// fingers, the groups translate_sdl_event handles. Gamepad added, removed and remapped events lie
// outside them.
bool is_input_event(const SDL_Event& ev) {
  const uint32_t t = ev.type;
  return (t >= 0x300 && t <= 0x303) || (t >= 0x400 && t <= 0x403) || (t >= 0x650 && t <= 0x652) ||
         (t >= 0x700 && t <= 0x703);
}

// Axes 4 and 5 are the triggers, which rest at 0 and have no negative side. The clamp matters at
// the low end: -32768 / 32767 is just below -1 and becomes -1.
float normalize_axis(uint32_t axis, int16_t value) {
  const float v = static_cast<float>(value) / 32767.0f;
  const float lower = (axis == 4 || axis == 5) ? 0.0f : -1.0f;
  if (v > 1.0f) return 1.0f;
  if (v < lower) return lower;
  return v;
}

// SDL finds only gamepads that are already open; for others the default state is returned.
SourceState read_gamepad_state(uint32_t instance) {
  SourceState state;
  SDL_Gamepad* pad = SDL_GetGamepadFromID(instance);
  if (pad == nullptr) return state;
  for (uint32_t b = 0; b < 26; ++b) {
    if (SDL_GetGamepadButton(pad, static_cast<SDL_GamepadButton>(b))) state.gamepad_buttons |= 1u << b;
  }
  for (uint32_t a = 0; a < 6; ++a) state.axes[a] = normalize_axis(a, SDL_GetGamepadAxis(pad, static_cast<SDL_GamepadAxis>(a)));
  return state;
}

void translate_sdl_event(const SDL_Event& ev) {
  const uint64_t ts = ev.common.timestamp;
  switch (ev.type) {
  case SDL_EVENT_KEY_DOWN:
  case SDL_EVENT_KEY_UP:
    push_from(keyboard_source().id, ts,
              KeyEvent{static_cast<uint32_t>(ev.key.scancode), ev.key.key, ev.key.mod, ev.key.down, ev.key.repeat}, ev);
    return;
  case SDL_EVENT_TEXT_EDITING:
    push_from(keyboard_source().id, ts, TextEditEvent{ev.edit.text ? ev.edit.text : "", ev.edit.start, ev.edit.length},
              ev);
    return;
  case SDL_EVENT_TEXT_INPUT:
    push_from(keyboard_source().id, ts, TextInputEvent{ev.text.text ? ev.text.text : ""}, ev);
    return;
  default: break;
  }
  // This range test relies on SDL numbering motion, button down, button up and wheel in a row.
  if (ev.type >= SDL_EVENT_MOUSE_MOTION && ev.type <= SDL_EVENT_MOUSE_WHEEL) {
    const SDL_MouseID which = ev.type == SDL_EVENT_MOUSE_MOTION   ? ev.motion.which
                              : ev.type == SDL_EVENT_MOUSE_WHEEL ? ev.wheel.which
                                                                 : ev.button.which;
    // SDL also makes mouse events out of touches. Dropping them here keeps a finger from being
    // routed twice and from counting as mouse activity.
    if (which == SDL_TOUCH_MOUSEID) return;
    // The stamp comes before apply_cursor_mode so that a cursor hidden for idleness reappears with
    // this event instead of at the next poll.
    g_adapter.last_mouse_activity = ts;
    if (g_adapter.cursor_mode == 2) apply_cursor_mode(ts);
    const uint16_t mod = SDL_GetModState();
    const uint64_t mouse = mouse_source().id;
    if (ev.type == SDL_EVENT_MOUSE_MOTION) {
      PointerEvent p;
      p.phase = PointerMove;
      p.x = ev.motion.x;
      p.y = ev.motion.y;
      p.dx = ev.motion.xrel;
      p.dy = ev.motion.yrel;
      p.mod = mod;
      push_from(mouse, ts, p, ev);
    } else if (ev.type == SDL_EVENT_MOUSE_WHEEL) {
      // Flipped wheels are turned back to the normal direction, then y changes sign: a normal y of
      // 1 and a flipped y of -1 both give -1.
      const float f = ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      push_from(mouse, ts, WheelEvent{ev.wheel.mouse_x, ev.wheel.mouse_y, f * ev.wheel.x, -f * ev.wheel.y, mod}, ev);
    } else {
      PointerEvent p;
      p.phase = ev.type == SDL_EVENT_MOUSE_BUTTON_DOWN ? PointerDown : PointerUp;
      p.x = ev.button.x;
      p.y = ev.button.y;
      p.button = ev.button.button;
      p.mod = mod;
      push_from(mouse, ts, p, ev);
    }
    return;
  }
  if (ev.type == SDL_EVENT_GAMEPAD_AXIS_MOTION) {
    push_from(find_gamepad_source(ev.gaxis.which), ts,
              GamepadAxisEvent{ev.gaxis.axis, normalize_axis(ev.gaxis.axis, ev.gaxis.value)}, ev);
  } else if (ev.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || ev.type == SDL_EVENT_GAMEPAD_BUTTON_UP) {
    push_from(find_gamepad_source(ev.gbutton.which), ts, GamepadButtonEvent{ev.gbutton.button, ev.gbutton.down}, ev);
  } else if (ev.type >= SDL_EVENT_FINGER_DOWN && ev.type <= SDL_EVENT_FINGER_CANCELED) {
    PointerEvent p;
    p.pointer = ev.tfinger.fingerID;
    p.phase = ev.type == SDL_EVENT_FINGER_DOWN ? PointerDown
              : ev.type == SDL_EVENT_FINGER_UP ? PointerUp
              : ev.type == SDL_EVENT_FINGER_MOTION ? PointerMove
                                                   : PointerCancel;
    p.x = ev.tfinger.x;
    p.y = ev.tfinger.y;
    p.dx = ev.tfinger.dx;
    p.dy = ev.tfinger.dy;
    touch_to_window(p.x, p.y);
    touch_to_window(p.dx, p.dy);
    p.pressure = ev.tfinger.pressure;
    push_from(touch_source().id, ts, p, ev);
  }
}

// Reading the state here lets the source start with buttons already held, provided the gamepad was
// opened first.
SourceRef on_sdl_gamepad_added(uint32_t instance) {
  const char* name = SDL_GetGamepadNameForID(instance);
  return add_gamepad_source(instance, name ? name : "Controller", read_gamepad_state(instance));
}

void on_sdl_gamepad_removed(uint32_t instance) { remove_gamepad_source(instance); }
void on_sdl_gamepad_remapped(uint32_t instance) { update_gamepad_source(instance); }

void poll_cursor() {
  const uint64_t now = SDL_GetTicksNS();
  g_adapter.cursor_mode = cursor_mode();
  apply_cursor_mode(now);
}

// Mode 1 shows the cursor, 2 shows it until the idle time has passed, 4 hides it and turns on
// relative motion, and other values just hide it. In mode 2, activity at 5 s keeps it visible
// until just before 7 s.
void apply_cursor_mode(uint64_t now_ns) {
  SDL_Window* window = window::get_sdl_window();
  // Returning before the cached flags change means the mode is still applied once a window exists.
  if (window == nullptr) return;
  const int32_t mode = g_adapter.cursor_mode;
  if ((mode == 4) != g_adapter.relative) {
    g_adapter.relative = mode == 4;
    SDL_SetWindowRelativeMouseMode(window, g_adapter.relative);
  }
  const bool shown = mode == 1 || (mode == 2 && now_ns < g_adapter.last_mouse_activity + kCursorIdleNs);
  if (shown != g_adapter.cursor_shown) {
    if (shown) {
      SDL_ShowCursor();
    } else {
      SDL_HideCursor();
    }
    g_adapter.cursor_shown = shown;
    imgui::set_cursor_locked(!shown);
  }
}

void set_mouse_wheel(float x, float y) {
  g_adapter.wheel_x = x;
  g_adapter.wheel_y = y;
}

void get_mouse_wheel(float* x, float* y) {
  *x = g_adapter.wheel_x;
  *y = g_adapter.wheel_y;
}

} // namespace easel::input
