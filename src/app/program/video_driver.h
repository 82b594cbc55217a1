// The SDL video driver the game's window opens with, chosen before SDL's video starts.
#pragma once

#include <string>

namespace port {

// What the start does about the window's display.
struct VideoChoice {
    std::string driver;  // SDL's video driver list to use over the environment's; empty: SDL's own choice
    std::string line;    // the "[video]" line saying why, for the run log; empty: nothing to say
    std::string refusal; // not empty: no display the window can open on; the start ends with this sentence
};

// The environment the choice is made from (null: unset).
struct VideoEnvironment {
    const char* videoDriver = nullptr;     // SDL_VIDEO_DRIVER
    const char* sdl2VideoDriver = nullptr; // SDL_VIDEODRIVER, which SDL reads when the first is unset
    const char* display = nullptr;         // DISPLAY
    const char* waylandDisplay = nullptr;  // WAYLAND_DISPLAY
    const char* sessionType = nullptr;     // XDG_SESSION_TYPE
};

// The choice for this process's environment, with SDL's hint set to it; call before SDL's video starts.
VideoChoice chooseVideoDriver();

namespace detail {
// The choice where the graphics library makes Wayland surfaces or not (`waylandSurfaces`).
VideoChoice chooseVideoDriver(const VideoEnvironment& env, bool waylandSurfaces);
} // namespace detail

} // namespace port
