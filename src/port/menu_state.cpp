// The settings menu's shared flags.
#include "port/menu_state.h"

#include "port/data_dirs.h"
#include "port/log_line.h"
#include "port/other_accounts.h"
#include "port/run_log.h"
#include "port/settings/settings.h"

#include <imgui.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace port {

namespace {

// Null until a test is installed; menuCapturesInput then counts the viewer as closed.
std::atomic<bool (*)()> gViewerOpen{nullptr};
bool gQuit = false;
std::string gSaveFailure;
double gSaveFailureTime = -1.0;

// The mere presence of TK_MENU_TAB, even with an empty value, starts the menu open; the
// environment is read once, at the first call.
std::atomic<bool>& openFlag() {
    static std::atomic<bool> open{std::getenv("TK_MENU_TAB") != nullptr};
    return open;
}

} // namespace

// Relaxed order is enough because the flag publishes no other data to the reading thread.
bool menuOpen() { return openFlag().load(std::memory_order_relaxed); }
void setMenuOpen(bool open) { openFlag().store(open, std::memory_order_relaxed); }

bool& settingsDirty() {
    static bool dirty = false;
    return dirty;
}

bool saveMenuSettings() {
    std::string why;
    if (saveSettings(&why)) {
        settingsDirty() = false;
        gSaveFailure.clear();
        gSaveFailureTime = -1.0;
        return true;
    }
    // saveSettings logged why; the change stays pending so the next close or shutdown tries again.
    std::string where = "settings.ini";
    // A folder another account owns (a start with sudo) takes every save until the player gives it back.
    OtherAccountsFile theirs;
    // These lookups only word the notice. If one throws, the text uses what is already set, at
    // worst plain settings.ini and no owner.
    try {
        where = displayPath(settingsPath());
        theirs = otherAccountsFile(settingsPath());
    } catch (...) {
    }
    gSaveFailure = "Settings could not be saved to " + where + " (" + why + "). ";
    if (theirs.whose.empty())
        gSaveFailure += "Your changes stay in effect and are saved again when the menu closes.";
    else
        gSaveFailure += "Your changes stay in effect, but no save can keep them while " + theirs.whose +
                        ": run " + theirs.command + " in a terminal, and they are saved when the menu closes next.";
    // Without an ImGui context the time is 0, which still differs from the -1 that means no
    // failure.
    gSaveFailureTime = ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0;
    detail::logLine("[menu] settings not saved; the changes stay pending");
    settingsDirty() = true;
    return false;
}

const std::string& lastSaveFailure() { return gSaveFailure; }
double lastSaveFailureTime() { return gSaveFailureTime; }

bool quitRequested() { return gQuit; }
void requestQuit() { gQuit = true; }

// The value of TK_MENU_TAB is not used as a tab name: any value selects Enhancements.
std::string& pendingTab() {
    static std::string tab = std::getenv("TK_MENU_TAB") ? "Enhancements" : "";
    return tab;
}

std::string& pendingSubTab() {
    static std::string tab;
    return tab;
}

bool menuCapturesInput() {
    if (menuOpen()) return true;
    // One load into a local, so the null check and the call see the same pointer.
    bool (*viewer)() = gViewerOpen.load();
    return viewer && viewer();
}

void setViewerOpenTest(bool (*isOpen)()) { gViewerOpen.store(isOpen); }

} // namespace port
