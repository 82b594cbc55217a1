// Hands SDL's queued gamepad and input events to the input layer the way the window pump does, and
// attaches virtual SDL gamepads.
#pragma once

#include "easel/input/gamepad.h"
#include "easel/input/input.h"

#include <SDL3/SDL.h>

namespace tktest {

inline void pumpPadEvents(bool route = true) {
  SDL_UpdateJoysticks();
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (ev.type == SDL_EVENT_GAMEPAD_ADDED) {
      const uint32_t n = easel::input::on_gamepad_added(ev.gdevice.which);
      if (n != 0 && n != 0xFFFFFFFFu) easel::input::on_sdl_gamepad_added(n);
    } else if (ev.type == SDL_EVENT_GAMEPAD_REMOVED) {
      easel::input::on_sdl_gamepad_removed(ev.gdevice.which);
      easel::input::on_gamepad_removed(ev.gdevice.which);
    } else if (easel::input::is_input_event(ev)) {
      easel::input::translate_sdl_event(ev);
    }
  }
  if (route) easel::input::route();
}

// A virtual gamepad with every button and axis that accepts rumble, opened; null with SDL's error.
inline SDL_Joystick* attachVirtualGamepad(const char* name, uint16_t vendor = 0, uint16_t product = 0) {
  SDL_VirtualJoystickDesc desc;
  SDL_INIT_INTERFACE(&desc);
  desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  desc.vendor_id = vendor;
  desc.product_id = product;
  desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
  desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
  desc.name = name;
  desc.Rumble = [](void*, Uint16, Uint16) { return true; };
  const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
  return id != 0 ? SDL_OpenJoystick(id) : nullptr;
}

} // namespace tktest
