// What the graphics core uses of the controller-input layer (gamepads, routing, cursor).
#pragma once

#include <SDL3/SDL_events.h>

#include <cstdint>

namespace easel::input {

/// Key, mouse-button/motion/wheel, gamepad axis/button and touch-finger events.
bool is_input_event(const SDL_Event& ev);
/// Initializes SDL's gamepad, joystick, haptic and sensor subsystems (fatal on failure).
void init_gamepads();
/// Opens a newly attached gamepad; its joystick instance number, or -1 when refused or not opened.
int32_t on_gamepad_added(SDL_JoystickID which);
void on_gamepad_removed(SDL_JoystickID which);
void on_sdl_gamepad_added(int32_t instance);
void on_sdl_gamepad_remapped(int32_t instance);
void on_sdl_gamepad_removed(int32_t instance);
/// Queues an input event for the next routing pass.
void translate_sdl_event(const SDL_Event& ev);
/// Runs one routing pass.
void route();
/// The per-pump cursor policy.
void poll_cursor();
void set_mouse_wheel(float x, float y);
/// The latest mouse-wheel amounts of this pump.
void get_mouse_wheel(float* x, float* y);
/// Stops rumble on every open gamepad.
void stop_all_rumble();

namespace detail {
/// Releases every held input (the window lost focus).
void focus_lost();
} // namespace detail

} // namespace easel::input
