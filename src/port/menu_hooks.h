// Pages and per-frame hooks that other subsystems put into the settings menu. An owner installs
// its functions once at start-up (before the first menu frame), from the main thread:
//
//   port::setControlsMenu({&drawTab, &selectTab, &captureFilter});   // controller input
//   port::setCrtMenu({&settingsUi, &update});                       // the CRT filter
//
// Each member may be null. Until a page is installed the menu shows a line saying it is not
// available in this build. The page functions draw with the menu's widgets (port/menu_widgets.h)
// inside the settings window and return true when they changed a setting; the menu then saves
// settings.ini when it closes.
#pragma once

#include <SDL3/SDL_events.h>

namespace port {

struct ControlsMenu {
    bool (*drawTab)() = nullptr;                         // the "Controls" tab with its own sub-tabs
    void (*selectTab)(const char* name) = nullptr;       // "Ports", "Bindings", "Analog" or "DSU"
    bool (*captureFilter)(const SDL_Event& ev) = nullptr; // true when binding capture swallows the event
};
void setControlsMenu(const ControlsMenu& menu);

struct CrtMenu {
    bool (*settingsUi)() = nullptr; // the CRT section at the end of Visuals > General
    void (*update)() = nullptr;     // once per menu frame
};
void setCrtMenu(const CrtMenu& menu);

// What the menu calls; each falls back to the stand-in when nothing is installed.
bool drawControlsTab();
void setControlsTab(const char* name);
bool bindingCaptureFilter(const SDL_Event& ev);
bool crtSettingsUi();
void crtUpdate();

} // namespace port
