// Test support: mouse events for the graphics layer's window, as SDL delivers a player's mouse.
#pragma once

#include "easel/easel.h"

#include <SDL3/SDL.h>

#include <cstdint>

namespace tktest {

// A motion or left-button event of `type` at window coordinates (x, y).
inline SDL_Event mouseEvent(uint32_t type, float x, float y) {
    SDL_Event ev{};
    ev.type = type;
    if (type == SDL_EVENT_MOUSE_MOTION) {
        ev.motion.windowID = SDL_GetWindowID(easel_get_sdl_window());
        ev.motion.x = x;
        ev.motion.y = y;
    } else {
        ev.button.windowID = SDL_GetWindowID(easel_get_sdl_window());
        ev.button.button = SDL_BUTTON_LEFT;
        ev.button.down = type == SDL_EVENT_MOUSE_BUTTON_DOWN;
        ev.button.clicks = 1;
        ev.button.x = x;
        ev.button.y = y;
    }
    return ev;
}

} // namespace tktest
