// The controls: which device drives each GameCube port, the per-device profiles in settings.ini, the
// per-read upkeep that assigns controllers and pushes bindings, stick profiles and rumble.
#pragma once

#include "easel/input/binding.h"
#include "easel/input/pad.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>


namespace port {

// ---- settings and profiles ----

enum class InputKind : uint8_t { None = 0, Key = 1, MouseButton = 2, GamepadButton = 3, GamepadAxis = 4 };

// One bound input: a scancode, a mouse button 1-5, a gamepad button or a gamepad axis direction.
struct InputSlot {
    InputKind kind = InputKind::None;
    int16_t code = 0;
    int8_t direction = 0; // +1 or -1 for GamepadAxis
    bool operator==(const InputSlot&) const = default;
};

struct ActionBinding {
    InputSlot primary;
    InputSlot alternate;
    bool operator==(const ActionBinding&) const = default;
};

struct PadAction {
    const char* id;
    const char* label;
    const char* group;
    uint16_t mask; // PAD button bit; 0 for the stick and trigger rows
};
constexpr int kPadActionCount = 22;
extern const PadAction kPadActions[kPadActionCount];

struct ControllerProfile {
    uint8_t keyboard = 0;
    int32_t type = 1; // SDL gamepad type 0..11
    std::string name;
    ActionBinding bindings[kPadActionCount];
    float stick_deadzone = 0.08f;
    float c_deadzone = 0.08f;
    float stick_sensitivity = 1.0f;
    float c_sensitivity = 1.0f;
    bool stick_invert_x = false;
    bool c_invert_x = false;
    bool stick_invert_y = false;
    bool c_invert_y = false;
    float l_threshold = 0.85f;
    float r_threshold = 0.85f;
    bool rumble = true;
    float rumble_strength = 0.5f;
    bool operator==(const ControllerProfile&) const = default;
};

struct PortDeviceSetting {
    std::string device = "auto"; // "auto", "none", "keyboard" or "pad:" GUID "#" ordinal
    std::string device_name;
    bool keyboard = false;
};

struct ControlsSettings {
    PortDeviceSetting ports[4];
    ControllerProfile keyboard;
    std::map<std::string, ControllerProfile> profiles; // by GUID text
};

// Guards every controls state; recursive. Lock order: this mutex, then the input layer's lock.
std::recursive_mutex& controlsMutex();
ControlsSettings& controlsSettings();
// Advanced by every change of the controls; the next read re-pushes the ports.
uint64_t& controlsGeneration();

void controlsConfigReset();
void controlsConfigParse(const std::string& section, const std::string& key, const std::string& value);
void controlsConfigWrite(std::ostream& out);
void parseControllerProfile(ControllerProfile& profile, const std::string& key, const std::string& value);
void writeControllerProfile(std::ostream& out, const ControllerProfile& profile);

// "key:W", "key:#26", "mouse:1", "button:south", "axis:lefttrigger+"; anything else is an empty slot.
InputSlot parseBindingText(const std::string& text);
std::string formatBindingText(const InputSlot& slot);
float parseClampedFloat(const std::string& text, float min, float max, float fallback);
bool parseBool(const std::string& text);

void defaultKeyboardProfile(ControllerProfile& profile);
void defaultPadProfile(ControllerProfile& profile, int type, const std::string& name);
void resetProfile(ControllerProfile& profile);
// 0 other, 1 Xbox, 2 PlayStation, 3 Kestrane, 4 GameCube.
int padFamily(int type);
const char* gamepadButtonName(int button); // "south" .. "misc6"; null above 25
const char* gamepadAxisName(int axis);     // "leftx" .. "righttrigger"; null above 5

ControllerProfile* findProfile(const std::string& key);
// The keyboard profile for "keyboard", else the controller profile with that key.
ControllerProfile* profileByKey(const std::string& key);
// Appends a profile's bindings for the PAD layer.
void buildPortBindings(std::vector<easel::binding::Binding>& out, const ControllerProfile& profile);
// Drops control characters and brackets so a name cannot break a settings.ini line or section.
std::string cleanSettingsText(const std::string& text);

// ---- upkeep ----

struct ConnectedController {
    uint32_t id = 0; // SDL joystick id; 0 none
    std::string guid;
    std::string name;
    int32_t type = 1;
    int32_t ordinal = 0;
};

struct PortState {
    ConnectedController controller;
    bool keyboard = false;
    uint64_t pushed_generation = 0;
    uint32_t pushed_id = 0;
    bool pushed_keyboard = false;
    PADStatus last_status{}; // what the game read last from this port, after the stick profiles
    bool status_seen = false;
};

struct RumbleState {
    bool active = false;
    bool last_sent_on = false;
    bool failing = false;
    int64_t sent_at = 0;
    uint32_t requests = 0;
    uint32_t failures = 0;
    std::string last_error;
};

// The controller of a port (from the last upkeep) and its profile; the caller holds the mutex.
PortState& portState(int port);
RumbleState& rumbleState(int port);
const std::vector<ConnectedController>& connectedControllers();
ControllerProfile& profileForDevice(const PortState& state);

void updateControls();
void applyStickProfiles(PADStatus* status);
void applyStickDeadzone(int8_t* x, int8_t* y, float deadzone, float sensitivity);
void setPadRumble(uint32_t port, uint32_t command);
void rumblePort(int port, uint32_t command, bool refresh);
void refreshRumble();
void refreshControllers();
void pushPortConfig(int port);
std::vector<ConnectedController> enumerateGamepads();
std::string deviceKey(const ConnectedController& controller);
bool isGameCubeAdapter(SDL_Gamepad* gamepad);
const char* gamepadTypeName(int type);
const char* connectionStateName(int state);
const char* motorCommandName(uint32_t command);

// The scripted virtual test pad (TK_VIRTUAL_PAD); read at start-up, replaceable by tests.
void setVirtualPadScript(const std::string& script, int rumbleFailures);
void updateVirtualPad();

// The monotonic clock of the rumble refresh, in nanoseconds; tests install their own.
void setControlsClock(int64_t (*now)());
int64_t controlsNow();
// Forgets every port state, rumble state and controller list (tests only).
void resetControlsState();

// A "[controls]"/"[rumble]"/"[dsu]" line, printf-style, to standard output and the run log.
void controlsLogf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The port of the Controls tab's test rumble, -1 when none; a game rumble command cancels it.
int& testRumblePort();

// Keeps the DSU client in step with its settings (the caller holds the controls mutex).
void syncDsuClient();

} // namespace port
