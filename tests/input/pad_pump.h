// Hands SDL's queued gamepad and input events to the input layer the way the window pump does.
#pragma once

#include "easel/gamepad.h"
#include "easel/input.h"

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

} // namespace tktest
