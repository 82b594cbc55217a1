// The Controls tab of the settings menu: port devices, bindings with their capture, sticks, triggers
// and rumble per controller model, and the DSU page. Main thread; the tab holds the controls mutex
// for the whole frame.
#pragma once

#include "easel/input/binding.h"
#include "port/controls/controls.h"
#include "port/controls/dsu_client.h"

#include <SDL3/SDL_events.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace port {

// Installs the tab in the menu and reads TK_CONTROLS_TAB; once, at start-up, before the first menu frame.
void installControlsMenu();

// The menu's three entry points (installed by installControlsMenu).
bool drawControlsSettings();                           // true when the controls settings changed
void selectControlsSubTab(const char* name);           // "Ports", "Bindings", "Analog" or "DSU"
bool controlsCaptureFilter(const SDL_Event& event);    // true: the menu ignores the key event

// Sub-tabs and their helpers; the caller holds the controls mutex.
bool drawPortsTab();
bool drawBindingsTab();
bool drawAnalogTab();
bool drawProfileSelector(bool controllersOnly);
bool drawDsuSettings();
// The DSU page's status of each server and its live slots at the client's time `now`, wrapped at the
// page's right edge.
void drawDsuStatus(const std::vector<DsuServerView>& servers, int64_t now);
std::string portDeviceLabel(const PortDeviceSetting& setting);
std::string slotDisplayName(const InputSlot& slot, int type);
std::string buttonDisplayName(int button, int type);
std::string stickDisplayName(int axis, int direction, int type);
// "Group Label" of another row bound to the same input as (row, slot); none when the slot is empty.
std::optional<std::string> bindingConflict(const ControllerProfile& profile, int row, int slot);

// Binding capture. The input layer's callback only queues what it received (it runs inside routing,
// under the input lock); the tab hands the queue to onCapturedInput under the controls mutex.
void beginBindingCapture(const std::string& profileKey, int row, int slot);
void armBindingCapture();
void onCapturedInput(const easel::binding::PhysicalInput& input);
void cancelBindingCapture();
// Takes the inputs the capture callback queued and applies them.
void takeCapturedInputs();

struct BindingCaptureView {
    bool active = false;
    std::string profileKey;
    int row = 0, slot = 0;
    bool timesOut = false;
    int lastKey = 0;
};
BindingCaptureView bindingCaptureState();
// Back to the start-up state (tests).
void resetControlsTab();

} // namespace port
