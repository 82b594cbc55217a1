// The installed pages of other subsystems, and their stand-ins.
#include "port/menu_hooks.h"

#include <imgui.h>

namespace port {

namespace {
// Keeps a copy of the function table each subsystem installs and passes the menu's calls on to it.
// Where a function is null, a page draws a grey line instead and reports no change, while the
// other hooks do nothing, and the capture filter lets the event through.
ControlsMenu gControls;
CrtMenu gCrt;
} // namespace

void setControlsMenu(const ControlsMenu& menu) { gControls = menu; }
void setCrtMenu(const CrtMenu& menu) { gCrt = menu; }

bool drawControlsTab() {
    if (gControls.drawTab) return gControls.drawTab();
    ImGui::TextDisabled("Controller settings are not available in this build.");
    return false;
}

void setControlsTab(const char* name) {
    if (gControls.selectTab) gControls.selectTab(name);
}

bool bindingCaptureFilter(const SDL_Event& ev) { return gControls.captureFilter && gControls.captureFilter(ev); }

bool crtSettingsUi() {
    if (gCrt.settingsUi) return gCrt.settingsUi();
    ImGui::TextDisabled("The CRT filter is not available in this build.");
    return false;
}

void crtUpdate() {
    if (gCrt.update) gCrt.update();
}

} // namespace port
