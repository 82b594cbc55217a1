// The console's controller interface as the host offers it: PADStatus records, keyboard tables,
// controller mappings and the PAD functions.
#pragma once

#include "easel/input/gamepad.h"

#include <cstdint>

enum : uint16_t {
  PAD_BUTTON_LEFT = 0x0001,
  PAD_BUTTON_RIGHT = 0x0002,
  PAD_BUTTON_DOWN = 0x0004,
  PAD_BUTTON_UP = 0x0008,
  PAD_TRIGGER_Z = 0x0010,
  PAD_TRIGGER_R = 0x0020,
  PAD_TRIGGER_L = 0x0040,
  PAD_BUTTON_A = 0x0100,
  PAD_BUTTON_B = 0x0200,
  PAD_BUTTON_X = 0x0400,
  PAD_BUTTON_Y = 0x0800,
  PAD_BUTTON_START = 0x1000,
};

/// The console's per-port controller record, host form; the guest form is 12 big-endian bytes.
struct PADStatus {
  uint16_t buttons = 0;
  int8_t stickX = 0;
  int8_t stickY = 0;
  int8_t cStickX = 0;
  int8_t cStickY = 0;
  uint8_t triggerL = 0;
  uint8_t triggerR = 0;
  uint8_t analogA = 0;
  uint8_t analogB = 0;
  int8_t err = 0;            ///< 0 a controller is present, -1 none
  uint32_t extButtons = 0;   ///< host-only extra buttons; never reaches the game
};

/// Key codes: 0..511 SDL scancodes; -2..-6 mouse buttons 1..5; -1 (and anything else) unbound.
struct KeyButtonBinding {
  int32_t key = -1;
  uint32_t pad_button = 0;
};
struct KeyAxisBinding {
  int32_t key = -1;
  uint32_t pad_axis = 0;
};
/// One port's keyboard table: 12 buttons in fixed order, 10 axes in id order, and its flag.
struct KeyboardPortBindings {
  KeyButtonBinding buttons[12];
  KeyAxisBinding axes[10];
  uint8_t enabled = 0;
};

uint32_t PADInit();
/// Fills four records; bit (31 - port) set for each port with input whose controller can rumble.
uint32_t PADRead(PADStatus* status);
/// 0 stop, 1 rumble, 2 hard stop.
void PADControlMotor(int32_t port, int32_t command);
uint32_t PADReset(uint32_t mask);
uint32_t PADRecalibrate(uint32_t mask);
void PADClamp(PADStatus* status);
void PADClampCircle(PADStatus* status);
void PADEnableKeyboard(uint32_t port, bool enabled);
/// Sets the key of each entry with a matching PAD button; 0 at the first entry without one.
bool PADPortBindKeys(uint32_t port, const KeyButtonBinding* bindings);
bool PADPortBindKeyAxes(uint32_t port, const KeyAxisBinding* bindings);
void PADResetKeyBindings(uint32_t port);
bool PADCanRumble(uint32_t port);
bool PADSetRumbleStrength(uint32_t port, uint16_t low, uint16_t high);
void PADSetPortStatus(uint32_t port, const PADStatus* status);
void PADClearPortStatus(uint32_t port);
void PADClearAllPortStatus();
bool PADTakePortReset(uint32_t port);
bool PADPortBlocked(uint32_t port);
void PADSetInputBlocked(bool blocked);
const char* PADButtonName(uint32_t button);
const char* PADAxisName(uint32_t axis);
const char* PADAxisDirectionName(uint32_t axis);
easel::input::ButtonMapping* PADPortButtonMap(uint32_t port, uint32_t* count);
easel::input::AxisMapping* PADPortAxisMap(uint32_t port, uint32_t* count);
easel::input::ControllerTuning* PADPortTuning(uint32_t port);

// The rest of the console's PAD interface (no caller in the game's road).
uint32_t PADControllerCount();
const char* PADControllerName(uint32_t index);
SDL_Gamepad* PADControllerGamepad(uint32_t index);
/// SDL gamepad type; 12 for type 7 with product 0x2073; 0 past the end.
int32_t PADControllerType(uint32_t index);
void PADAssignController(uint32_t index, uint32_t port);
int32_t PADControllerIndex(uint32_t port);
void PADClearPort(uint32_t port);
void PADPortVendorProduct(uint32_t port, uint16_t* vendor, uint16_t* product);
int32_t PADPortGamepadType(uint32_t port);
bool PADIsGameCubeAdapter(uint32_t port);
/// SDL power state; fraction = percent / 100 or -1 without a percentage; -1 without controller.
int32_t PADPowerInfo(uint32_t port, float* fraction);
void PADPortMapButtons(uint32_t port, const easel::input::ButtonMapping* mappings);
void PADPortMapAxes(uint32_t port, const easel::input::AxisMapping* mappings);
void PADPortResetMappings(uint32_t port);
const KeyButtonBinding* PADPortKeyBindings(uint32_t port, uint32_t* count);
const KeyAxisBinding* PADPortKeyAxisBindings(uint32_t port, uint32_t* count);
/// Before PADInit only: the port's default key bindings, matched by PAD id.
bool PADSetDefaultKeyBindings(uint32_t port, const KeyboardPortBindings* bindings);
void PADRestoreDefaultKeyBindings(uint32_t port);
/// Before PADInit only: the default button map of a type selector and the common axis map.
void PADSetDefaultMapping(const easel::input::ButtonMapping* buttons, const easel::input::AxisMapping* axes,
                          int32_t selector);
bool PADSetLED(uint32_t port, uint8_t red, uint8_t green, uint8_t blue);
bool PADGetLED(uint32_t port, uint8_t* red, uint8_t* green, uint8_t* blue);
bool PADHasLED(uint32_t port);
bool PADGetRumbleStrength(uint32_t port, uint16_t* low, uint16_t* high);
void PADControlAllMotors(const int32_t* commands);
/// The lowest SDL button held on the port's gamepad source, -1 when none.
int32_t PADPortPressedButton(uint32_t port);
struct PADMovedAxis {
  int32_t axis = -1;
  int32_t sign = 1;
};
PADMovedAxis PADPortMovedAxis(uint32_t port);
const char* PADNativeButtonName(uint32_t button);
const char* PADNativeAxisName(uint32_t axis);
bool PADHasSensor(uint32_t port, SDL_SensorType type);
bool PADEnableSensor(uint32_t port, SDL_SensorType type, bool enabled);
bool PADGetSensorData(uint32_t port, SDL_SensorType type, float* data, int count);
uint8_t PADGetNativeRumble(uint32_t port);
void PADSetNativeRumble(uint32_t port, uint8_t value);

/// Brings a controller's mapping up: type defaults, then its mapping file once.
void __PADLoadMapping(easel::input::ControllerRecord* controller);
/// Writes every connected controller's mapping file, then keyboard_bindings.dat.
void PADSaveMappings();

namespace easel::pad {

/// The default button map of an SDL gamepad type (product 0x2073 of type 7 has its own).
void default_button_map(int type, uint16_t product, input::ButtonMapping out[12]);
void default_axis_map(input::AxisMapping out[10]);
/// The default-map selector of a type: 12 for type 7 with product 0x2073, 1 for every other type.
int mapping_selector(int type, uint16_t product);
void set_default_mapping(const input::ButtonMapping* buttons, const input::AxisMapping* axes, int selector);
bool initialized();
KeyboardPortBindings& keyboard_default(uint32_t port);
/// Reads keyboard_bindings.dat from the configuration folder into the active table.
void load_keyboard_bindings();
/// Writes the active table to keyboard_bindings.dat; false when the old file was kept.
bool save_keyboard_bindings();
/// The active keyboard table of a port (0..3).
KeyboardPortBindings& keyboard_port(uint32_t port);
/// Forgets that PADInit ran (tests only): the next PADInit starts from the defaults again.
void reset_for_tests();

} // namespace easel::pad
