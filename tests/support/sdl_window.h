// Test support for the graphics layer's SDL window: mouse events as SDL delivers a player's mouse, and
// screenshots of the window through the X server.
#pragma once

#include "easel/easel.h"
#include "screen.h"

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

// The X window of an SDL window (0 when it has none).
inline uint64_t x11Window(SDL_Window* window = easel_get_sdl_window()) {
    return uint64_t(SDL_GetNumberProperty(SDL_GetWindowProperties(window), SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
}

// A screenshot of an SDL window on the X server (empty when it cannot be taken).
inline Image screenshotWindow(SDL_Window* window = easel_get_sdl_window()) { return screenshotX11(x11Window(window)); }

} // namespace tktest
