// The settings menu's state shared by the menu frame, its widgets and scripts, and the code below
// the menu: whether the menu is open and takes the keyboard and mouse, the pending change, the
// quit request and the tab requests.
#pragma once

#include <string>

namespace port {

// The settings window is shown (set on the main thread; the pad replacement reads it on the guest's).
bool menuOpen();
void setMenuOpen(bool open);
// A setting was changed since the last save; pages set it, saving clears it.
bool& settingsDirty();
// Saves settings.ini and clears the pending change; when the save fails the change stays pending,
// a line is logged and the menu shows a notice. True when saved.
bool saveMenuSettings();
// The reason of the last failed menu save and the time it failed (seconds of ImGui's clock; -1 none).
const std::string& lastSaveFailure();
double lastSaveFailureTime();
// The menu's "Quit game" was confirmed (or the ID sweep ended with "exit"); it never goes back.
bool quitRequested();
void requestQuit();
// Top-level and second-level tabs to select once.
std::string& pendingTab();
std::string& pendingSubTab();
// The menu holds the keyboard and mouse: while it is open, or while the model viewer is.
bool menuCapturesInput();
// Installs the model viewer's open test (null: never open).
void setViewerOpenTest(bool (*isOpen)());

} // namespace port
