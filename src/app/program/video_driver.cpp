// The SDL video driver the game's window opens with: the desktop's X display wherever the graphics
// library cannot present to a Wayland window, whatever SDL would pick by itself.
#include "app/program/video_driver.h"

#include "easel/device/gpu.h"
#include "port/log_line.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace port {

namespace {

bool isSet(const char* value) { return value != nullptr && value[0] != '\0'; }

// SDL's comma-separated list of driver names, which it compares without case.
std::vector<std::string> driverList(std::string_view text) {
    std::vector<std::string> names;
    for (size_t at = 0; at <= text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        names.emplace_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return names;
}

bool isWayland(const std::string& name) { return SDL_strcasecmp(name.c_str(), "wayland") == 0; }

// Said to the player where the desktop offers Wayland alone.
constexpr const char* kNeedsX =
    "The game's window needs an X display, which this Wayland desktop does not offer (DISPLAY is not set): turn on "
    "XWayland in the desktop's settings, or start the game in an X11 session.";

} // namespace

namespace detail {

VideoChoice chooseVideoDriver(const VideoEnvironment& env, bool waylandSurfaces) {
    if (waylandSurfaces) return {};
    // SDL reads SDL2's name only when its own is unset, and an empty list is its own choice.
    const char* variable = env.videoDriver ? "SDL_VIDEO_DRIVER" : "SDL_VIDEODRIVER";
    const char* named = env.videoDriver ? env.videoDriver : env.sdl2VideoDriver;
    const bool hasX = isSet(env.display);
    const std::string onX = hasX ? std::string("the X display ") + env.display : std::string();
    const char* why = "the graphics library makes no surfaces for Wayland windows";
    VideoChoice choice;
    if (isSet(named)) {
        std::vector<std::string> names = driverList(named);
        if (std::erase_if(names, isWayland) == 0) return {}; // the player's choice, x11 among them
        std::string rest;
        for (const std::string& n : names) {
            if (n.empty()) continue;
            if (!rest.empty()) rest += ',';
            rest += n;
        }
        if (!rest.empty()) {
            choice.driver = rest;
            choice.line = std::string("[video] ") + variable + "=" + named + ": the window opens with " + rest +
                          " and not on Wayland, as " + why;
            return choice;
        }
        if (!hasX) {
            choice.refusal = kNeedsX;
            return choice;
        }
        choice.driver = "x11";
        choice.line = std::string("[video] ") + variable + "=" + named + ": the window opens on " + onX +
                      " (XWayland) and not on Wayland, as " + why;
        return choice;
    }
    const bool wayland = isSet(env.waylandDisplay) || (env.sessionType && SDL_strcasecmp(env.sessionType, "wayland") == 0);
    if (!hasX && wayland) {
        choice.refusal = kNeedsX;
        return choice;
    }
    // SDL would take Wayland by itself on a compositor with fifo-v1, and where no X display answers.
    choice.driver = "x11";
    if (wayland) choice.line = "[video] Wayland desktop: the window opens on " + onX + " (XWayland), as " + why;
    return choice;
}

} // namespace detail

VideoChoice chooseVideoDriver() {
    VideoEnvironment env;
    env.videoDriver = std::getenv("SDL_VIDEO_DRIVER");
    env.sdl2VideoDriver = std::getenv("SDL_VIDEODRIVER");
    env.display = std::getenv("DISPLAY");
    env.waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    env.sessionType = std::getenv("XDG_SESSION_TYPE");
    VideoChoice choice = detail::chooseVideoDriver(env, easel::webgpu::kWaylandSurfaces);
    if (!choice.line.empty()) detail::logLine(choice.line);
    // Over the player's environment, which SDL otherwise lets win over a hint.
    if (!choice.driver.empty() &&
        !SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, choice.driver.c_str(), SDL_HINT_OVERRIDE))
        detail::logLine(std::string("[video] the video driver ") + choice.driver + " could not be chosen: " +
                            SDL_GetError(),
                        true);
    return choice;
}

} // namespace port
