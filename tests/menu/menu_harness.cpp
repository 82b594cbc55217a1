// The settings menu on a real window without a game: the graphics layer on the null backend (SDL
// renderer), the main loop's menu calls, a game-frame count that advances once per display frame,
// and a driver that plays the player at given frames. It reports what the tests look for on
// standard output ("[harness] ..."), next to the menu's own lines.
//
// Environment (besides the menu's own TK_MENU_CLICK, TK_MENU_ID_CHECK, TK_SETTINGS_AT, ...):
//   TK_TEST_FRAMES      frames to run at most (default 600)
//   TK_TEST_KEYS        "frame:key;..." key presses; key F1, Esc, or F1+ for a key repeat (held key)
//   TK_TEST_PRESS       "frame:label;..." a real mouse click on the "+" step button of that slider
//   TK_TEST_PRESS_STILL "frame:label;..." a real mouse click where that slider's "+" was at the first of these
//                       presses: the pointer stays there whatever the menu does meanwhile
//   TK_TEST_HOVER       "frame:label;..." the X pointer itself moves onto that "+" button (no press)
//   TK_TEST_SHOTS_AT    "frame:name;..." screenshots written as TK_TEST_SHOTS_DIR/name.png
//   TK_TEST_LIST_AT     "frame:x;..." the widgets drawn in that frame, one "[harness] drawn" line each
//   TK_TEST_TEXT_AT     "frame:x;..." the texts drawn in that frame, one "[harness] text" line each
//   TK_TEST_PLACE_AT    "frame:label;..." where that widget was drawn: "[harness] frame N: 'label' at y Y"
//   TK_TEST_WHEEL       "frame:notches;..." the mouse wheel turned down that far over the window's middle
//   TK_TEST_TAB_CLICK   "frame:label;..." a real mouse click where that tab was drawn before the first
//                       wheel turn, as a player aims at a tab seen before scrolling
//   TK_TEST_WINDOW      "WxH" the window's size (default 800x600)
//   TK_TEST_FRAME_MS    milliseconds each frame lasts on the controls' clock (default 16): their
//                       countdowns and timeouts follow the frames, however fast a loaded machine
//                       draws them
// Keys of TK_TEST_KEYS other than F1 and Esc are SDL key names ("A", "Space"), pressed and released
// in the same frame. With TK_VIRTUAL_PAD the harness reads the controllers once per frame as the
// game's PADRead would, so the controls upkeep runs the script. The texture packs start as in the program
// (TK_TEXPACK_DIR, TK_TEXPACK_AT...), and their memory line is printed at the end.
#include "easel/easel.h"
#include "easel/input/pad.h"
#include "easel/frame/render_worker.h"
#include "easel/window.h"
#include "port/controls/controls.h"
#include "port/controls/controls_tab.h"
#include "port/data_dirs.h"
#include "app/menu/menu.h"
#include "port/menu_widgets.h"
#include "port/settings/settings.h"
#include "port/texture_packs/texture_packs.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/patches/cutscene_skip.h"
#include "screen.h"
#include "sdl_window.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

uint32_t gFrame = 0;

int64_t gFrameNs = 16'000'000;
int64_t frameClock() { return int64_t(gFrame) * gFrameNs; }

std::multimap<uint32_t, std::string> schedule(const char* name) {
    std::multimap<uint32_t, std::string> out;
    for (const auto& item : port::detail::parseClickScript(std::getenv(name))) out.emplace(item.frame, item.label);
    return out;
}

void push(SDL_Event ev) { SDL_PushEvent(&ev); }

// Any other key than F1 and Esc: pressed and released.
void pushNamedKey(const std::string& name) {
    SDL_Event ev{};
    ev.key.windowID = SDL_GetWindowID(easel_get_sdl_window());
    ev.key.scancode = SDL_GetScancodeFromName(name.c_str());
    ev.key.key = SDL_GetKeyFromScancode(ev.key.scancode, SDL_KMOD_NONE, false);
    ev.type = SDL_EVENT_KEY_DOWN;
    ev.key.down = true;
    push(ev);
    ev.type = SDL_EVENT_KEY_UP;
    ev.key.down = false;
    push(ev);
}

void pushKey(const std::string& name) {
    SDL_Event ev{};
    ev.key.windowID = SDL_GetWindowID(easel_get_sdl_window());
    const bool repeat = !name.empty() && name.back() == '+';
    const std::string key = repeat ? name.substr(0, name.size() - 1) : name;
    if (key != "F1" && key != "Esc") {
        pushNamedKey(key);
        return;
    }
    ev.key.key = key == "Esc" ? SDLK_ESCAPE : SDLK_F1;
    ev.key.scancode = key == "Esc" ? SDL_SCANCODE_ESCAPE : SDL_SCANCODE_F1;
    ev.key.repeat = repeat;
    ev.type = SDL_EVENT_KEY_DOWN;
    ev.key.down = true;
    push(ev);
    if (repeat) return; // a held key: the release comes with the last plain press
}

// Releases the held F1 or Esc.
void pushKeyUp(const std::string& held) {
    const bool esc = held.rfind("Esc", 0) == 0;
    SDL_Event ev{};
    ev.key.windowID = SDL_GetWindowID(easel_get_sdl_window());
    ev.type = SDL_EVENT_KEY_UP;
    ev.key.key = esc ? SDLK_ESCAPE : SDLK_F1;
    ev.key.scancode = esc ? SDL_SCANCODE_ESCAPE : SDL_SCANCODE_F1;
    push(ev);
}

using tktest::mouseEvent;

// Where the "+" step button of a slider drawn last frame is; false when it was not drawn.
bool plusButtonOf(const std::string& label, float& x, float& y) {
    for (const auto& item : port::detail::drawnItems()) {
        if (item.label != label) continue;
        const float f = ImGui::GetFrameHeight();
        const float s = ImGui::GetStyle().ItemInnerSpacing.x;
        x = item.x0 - s - f / 2;
        y = (item.y0 + item.y1) / 2;
        return true;
    }
    return false;
}

// Where each tab label was drawn (the middle of its tab), until the wheel first turns.
std::map<std::string, ImVec2> g_tabPlaces;
bool g_wheelTurned = false;

void noteTabPlaces() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    for (int i = 0; i < g.TabBars.GetMapSize(); ++i) {
        ImGuiTabBar* bar = g.TabBars.TryGetMapData(i);
        if (!bar || bar->PrevFrameVisible < g.FrameCount - 1) continue;
        for (ImGuiTabItem& tab : bar->Tabs) {
            if (tab.LastFrameVisible < g.FrameCount - 1) continue;
            const std::string name = ImGui::TabBarGetTabName(bar, &tab);
            const float x = bar->BarRect.Min.x + tab.Offset - bar->ScrollingAnim + tab.Width / 2;
            g_tabPlaces[name] = ImVec2(x, (bar->BarRect.Min.y + bar->BarRect.Max.y) / 2);
        }
    }
}

SDL_Event wheelEvent(float notches) {
    SDL_Event ev{};
    ev.type = SDL_EVENT_MOUSE_WHEEL;
    ev.wheel.windowID = SDL_GetWindowID(easel_get_sdl_window());
    ev.wheel.y = -notches;
    ev.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    return ev;
}

ino_t settingsInode() {
    struct stat st{};
    try {
        if (::stat(port::settingsPath().c_str(), &st) != 0) return 0;
    } catch (...) {
        return 0;
    }
    return st.st_ino;
}

} // namespace

int main() {
    const char* framesText = std::getenv("TK_TEST_FRAMES");
    const uint32_t frames = framesText ? static_cast<uint32_t>(std::atoi(framesText)) : 600;
    const auto keys = schedule("TK_TEST_KEYS");
    const auto presses = schedule("TK_TEST_PRESS");
    const auto stillPresses = schedule("TK_TEST_PRESS_STILL");
    std::map<std::string, ImVec2> stillAt; // where each still press's "+" was at its first
    const auto hovers = schedule("TK_TEST_HOVER");
    const auto shots = schedule("TK_TEST_SHOTS_AT");
    const auto lists = schedule("TK_TEST_LIST_AT");
    const auto texts = schedule("TK_TEST_TEXT_AT");
    const auto wheels = schedule("TK_TEST_WHEEL");
    const auto places = schedule("TK_TEST_PLACE_AT");
    const auto tabClicks = schedule("TK_TEST_TAB_CLICK");
    const char* shotsDir = std::getenv("TK_TEST_SHOTS_DIR");
    const char* frameMsText = std::getenv("TK_TEST_FRAME_MS");
    if (frameMsText && std::atoi(frameMsText) > 0) gFrameNs = int64_t(std::atoi(frameMsText)) * 1'000'000;
    port::setControlsClock(&frameClock);
    const bool padReads = std::getenv("TK_VIRTUAL_PAD") != nullptr;

    port::decideDataLayout();
    if (!port::dataLayout().error.empty()) {
        std::fprintf(stderr, "%s\n", port::dataLayout().error.c_str());
        return 2;
    }
    std::filesystem::create_directories(port::configDir());
    port::loadSettings();
    const std::string config = port::configDir().string() + "/";
    EaselConfig cfg{};
    cfg.app_name = "Tamro's Korvath Recompiled";
    cfg.config_path = config.c_str();
    cfg.cache_path = config.c_str();
    cfg.window_width = 800;
    cfg.window_height = 600;
    if (const char* size = std::getenv("TK_TEST_WINDOW"))
        if (std::sscanf(size, "%dx%d", &cfg.window_width, &cfg.window_height) != 2) return 2;
    easel_initialize(0, nullptr, &cfg);
    // The sweep runs thousands of frames: no waiting for the display's refresh.
    if (SDL_Renderer* renderer = easel::window::get_sdl_renderer()) SDL_SetRenderVSync(renderer, 0);
    port::installControlsMenu();
    port::initMenu();
    port::initTexturePacks("GTKE52");
    if (padReads) PADInit();
    port::detail::recordItems(true);

    bool open = port::menuOpen(), dirty = port::settingsDirty();
    ino_t inode = settingsInode();
    std::printf("[harness] start menu %s\n", open ? "open" : "closed");
    std::string heldKey; // F1 or Esc, released before the next plain press
    for (gFrame = 0; gFrame < frames; ++gFrame) {
        recomp::testing::setSkipFrameCounter(gFrame);
        for (auto [it, end] = keys.equal_range(gFrame); it != end; ++it) {
            const std::string& key = it->second;
            const bool menuKey = key.rfind("F1", 0) == 0 || key.rfind("Esc", 0) == 0;
            if (!heldKey.empty() && menuKey && key.back() != '+') pushKeyUp(heldKey);
            pushKey(key);
            if (menuKey) heldKey = key;
        }
        for (auto [it, end] = hovers.equal_range(gFrame); it != end; ++it) {
            float x = 0, y = 0;
            if (plusButtonOf(it->second, x, y)) SDL_WarpMouseInWindow(easel_get_sdl_window(), x, y);
        }
        for (auto [it, end] = presses.equal_range(gFrame); it != end; ++it) {
            float x = 0, y = 0;
            if (!plusButtonOf(it->second, x, y)) {
                std::printf("[harness] frame %u: no slider '%s' to press\n", gFrame, it->second.c_str());
                continue;
            }
            push(mouseEvent(SDL_EVENT_MOUSE_MOTION, x, y));
            push(mouseEvent(SDL_EVENT_MOUSE_BUTTON_DOWN, x, y));
        }
        for (auto [it, end] = stillPresses.equal_range(gFrame); it != end; ++it) {
            float x = 0, y = 0;
            if (!stillAt.count(it->second) && plusButtonOf(it->second, x, y)) stillAt[it->second] = ImVec2(x, y);
            const auto at = stillAt.find(it->second);
            if (at == stillAt.end()) {
                std::printf("[harness] frame %u: no slider '%s' to press\n", gFrame, it->second.c_str());
                continue;
            }
            push(mouseEvent(SDL_EVENT_MOUSE_MOTION, at->second.x, at->second.y));
            push(mouseEvent(SDL_EVENT_MOUSE_BUTTON_DOWN, at->second.x, at->second.y));
        }
        for (auto [it, end] = wheels.equal_range(gFrame); it != end; ++it) {
            int w = 0, h = 0;
            SDL_GetWindowSize(easel_get_sdl_window(), &w, &h);
            SDL_WarpMouseInWindow(easel_get_sdl_window(), w / 2.0f, h / 2.0f);
            push(wheelEvent(std::stof(it->second)));
            g_wheelTurned = true;
        }
        // The X pointer itself moves onto the tab two frames early: the menu reads the real pointer, and a
        // tab takes a click only once the pointer rests on it.
        for (auto [it, end] = tabClicks.equal_range(gFrame + 2); it != end; ++it) {
            const auto place = g_tabPlaces.find(it->second);
            if (place != g_tabPlaces.end())
                SDL_WarpMouseInWindow(easel_get_sdl_window(), place->second.x, place->second.y);
        }
        for (auto [it, end] = tabClicks.equal_range(gFrame); it != end; ++it) {
            const auto place = g_tabPlaces.find(it->second);
            if (place == g_tabPlaces.end()) {
                std::printf("[harness] frame %u: no tab '%s' seen to click\n", gFrame, it->second.c_str());
                continue;
            }
            push(mouseEvent(SDL_EVENT_MOUSE_BUTTON_DOWN, place->second.x, place->second.y));
        }
        bool quit = false;
        for (const EaselEvent* ev = easel_update(); ev->kind != EASEL_EVENT_NONE; ++ev) {
            if (ev->kind == EASEL_EVENT_QUIT) quit = true;
            if (ev->kind == EASEL_EVENT_RAW) port::handleMenuKey(ev->raw);
        }
        if (quit) break;
        // A pressed button is released in the next frame, as a player's click is.
        for (auto [it, end] = presses.equal_range(gFrame - 1); gFrame > 0 && it != end; ++it) {
            float x = 0, y = 0;
            if (plusButtonOf(it->second, x, y)) push(mouseEvent(SDL_EVENT_MOUSE_BUTTON_UP, x, y));
        }
        for (auto [it, end] = stillPresses.equal_range(gFrame - 1); gFrame > 0 && it != end; ++it) {
            const auto at = stillAt.find(it->second);
            if (at != stillAt.end()) push(mouseEvent(SDL_EVENT_MOUSE_BUTTON_UP, at->second.x, at->second.y));
        }
        for (auto [it, end] = tabClicks.equal_range(gFrame - 1); gFrame > 0 && it != end; ++it) {
            const auto place = g_tabPlaces.find(it->second);
            if (place != g_tabPlaces.end())
                push(mouseEvent(SDL_EVENT_MOUSE_BUTTON_UP, place->second.x, place->second.y));
        }
        // The game's controller read, once per frame.
        if (padReads) {
            PADStatus pads[4];
            port::updateControls();
            PADRead(pads);
            port::applyStickProfiles(pads);
        }
        if (!easel_begin_frame()) continue;
        port::detail::drawnItems().clear();
        const bool logTexts = texts.count(gFrame) != 0;
        if (logTexts) ImGui::LogToBuffer();
        port::drawMenu();
        if (logTexts) {
            // Dear ImGui's log puts each item on a line of its own.
            std::string drawn = GImGui->LogBuffer.c_str();
            ImGui::LogFinish();
            for (size_t at = 0; at < drawn.size();) {
                const size_t end = std::min(drawn.find('\n', at), drawn.size());
                if (end > at) std::printf("[harness] text %s\n", drawn.substr(at, end - at).c_str());
                at = end + 1;
            }
        }
        if (!g_wheelTurned) noteTabPlaces();
        easel_end_frame();
        recomp::gxAdvanceFrameCount(); // the game frame number follows the display frames

        if (port::menuOpen() != open) {
            open = port::menuOpen();
            std::printf("[harness] frame %u: menu %s\n", gFrame, open ? "open" : "closed");
        }
        if (port::settingsDirty() != dirty) {
            dirty = port::settingsDirty();
            std::printf("[harness] frame %u: dirty %d\n", gFrame, dirty ? 1 : 0);
        }
        if (const ino_t now = settingsInode(); now != inode) {
            inode = now;
            std::printf("[harness] frame %u: settings.ini written\n", gFrame);
        }
        for (auto [it, end] = places.equal_range(gFrame); it != end; ++it)
            for (const auto& item : port::detail::drawnItems())
                if (item.label == it->second)
                    std::printf("[harness] frame %u: '%s' at y %.0f\n", gFrame, item.label.c_str(), item.y0);
        if (lists.count(gFrame))
            for (const auto& item : port::detail::drawnItems())
                std::printf("[harness] drawn '%s'%s\n", item.label.c_str(), item.disabled ? " disabled" : "");
        for (auto [it, end] = shots.equal_range(gFrame); it != end && shotsDir; ++it) {
            easel::gfx::render_worker::wait_idle();
            const tktest::Image img = tktest::screenshotWindow();
            const std::string path = std::string(shotsDir) + "/" + it->second + ".png";
            std::string error;
            if (img.empty() || !tktest::writePng(img, path, &error))
                std::printf("[harness] shot %s failed: %s\n", it->second.c_str(), error.c_str());
            else
                std::printf("[harness] shot %s\n", path.c_str());
        }
        std::fflush(stdout);
        if (port::quitRequested()) {
            std::printf("[harness] frame %u: quit\n", gFrame);
            break;
        }
    }
    port::saveSettingsIfChanged();
    port::printTexturePackMemory();
    port::shutdownTexturePacks();
    if (const ino_t now = settingsInode(); now != inode) std::printf("[harness] shutdown: settings.ini written\n");
    std::printf("[harness] end after %u frames\n", gFrame);
    std::fflush(stdout);
    easel_shutdown();
    return 0;
}
