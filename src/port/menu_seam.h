// What the main loop calls of the F1 settings menu before the menu exists: the menu's UI scale
// mode, the settings saved at shutdown when something changed them, and no quit request.
#pragma once

#include <SDL3/SDL_events.h>

namespace port {

// Prepares the menu at start-up: the UI scale switches to the menu's rules.
void initMenu();
// The menu pass of one display frame (draws nothing yet).
void drawMenu();
// One SDL event of the frame: F1 and Escape will open and close the menu.
void handleMenuKey(const SDL_Event& ev);
// Saves settings.ini when a change is pending.
void saveSettingsIfChanged();
// A setting changed since the last save.
bool& settingsDirty();
// The menu's "Quit game" was confirmed.
bool quitRequested();
// The menu holds the keyboard and mouse.
bool menuCapturesInput();

} // namespace port
