// The least of the controller-input layer the graphics core needs: gamepads opened and closed,
// wheel values kept, routing and cursor policy left empty until the input router exists.
#include "easel/input.h"

#include "easel/log.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <vector>

namespace easel::input {
namespace {

constexpr LogModule Log{"easel::gamepad"};

std::vector<SDL_Gamepad*> g_pads;
float g_wheel_x = 0.0f;
float g_wheel_y = 0.0f;

} // namespace

bool is_input_event(const SDL_Event& ev) {
  const uint32_t t = ev.type;
  return (t >= 0x300 && t <= 0x303) || (t >= 0x400 && t <= 0x403) || (t >= 0x650 && t <= 0x652) ||
         (t >= 0x700 && t <= 0x703);
}

void init_gamepads() {
  if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD | SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC | SDL_INIT_SENSOR)) {
    Log.fatal("Failed to initialize SDL subsystems: {}", SDL_GetError());
  }
}

int32_t on_gamepad_added(SDL_JoystickID which) {
  SDL_Gamepad* pad = SDL_OpenGamepad(which);
  if (pad == nullptr) return -1;
  const uint16_t vid = SDL_GetGamepadVendor(pad);
  const uint16_t pid = SDL_GetGamepadProduct(pad);
  if (vid == 0x05AC && pid == 0x0003) { // not a game controller
    SDL_CloseGamepad(pad);
    return -1;
  }
  const char* name = SDL_GetGamepadName(pad);
  Log.report(EASEL_LOG_INFO, "Added controller '{}' (instance {}, vid {:04x}, pid {:04x}, type {})",
             name ? name : "", which, vid, pid, static_cast<int>(SDL_GetGamepadType(pad)));
  g_pads.push_back(pad);
  return static_cast<int32_t>(SDL_GetJoystickID(SDL_GetGamepadJoystick(pad)));
}

void on_gamepad_removed(SDL_JoystickID which) {
  auto it = std::find_if(g_pads.begin(), g_pads.end(), [&](SDL_Gamepad* p) {
    return SDL_GetJoystickID(SDL_GetGamepadJoystick(p)) == which;
  });
  if (it == g_pads.end()) return;
  const char* name = SDL_GetGamepadName(*it);
  Log.report(EASEL_LOG_INFO, "Removed controller '{}' (instance {})", name ? name : "", which);
  SDL_CloseGamepad(*it);
  g_pads.erase(it);
}

void on_sdl_gamepad_added(int32_t) {}
void on_sdl_gamepad_remapped(int32_t) {}
void on_sdl_gamepad_removed(int32_t) {}
void translate_sdl_event(const SDL_Event&) {}
void route() {}
void poll_cursor() {}

void set_mouse_wheel(float x, float y) {
  g_wheel_x = x;
  g_wheel_y = y;
}

void get_mouse_wheel(float* x, float* y) {
  *x = g_wheel_x;
  *y = g_wheel_y;
}

void stop_all_rumble() {
  for (SDL_Gamepad* pad : g_pads) {
    (void)SDL_RumbleGamepad(pad, 0, 0, 0);
  }
}

namespace detail {
void focus_lost() {}
} // namespace detail

} // namespace easel::input
