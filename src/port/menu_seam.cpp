// The settings menu's calls before the menu exists.
#include "port/menu_seam.h"

#include "port/menu_scale.h"
#include "port/settings.h"

namespace port {

namespace {
bool gDirty = false;
} // namespace

void initMenu() { registerUiScaleHandler(kUiScaleMenu); }
void drawMenu() {}
void handleMenuKey(const SDL_Event&) {}

void saveSettingsIfChanged() {
    if (!gDirty) return;
    if (saveSettings()) gDirty = false;
}

bool& settingsDirty() { return gDirty; }
bool quitRequested() { return false; }
bool menuCapturesInput() { return false; }

} // namespace port
