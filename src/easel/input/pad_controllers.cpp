// The PAD functions about controllers by index, port assignment, mappings, key tables, LEDs, power,
// motion sensors and the held-input queries of a port.
#include "easel/input/input.h"
#include "easel/input/motion.h"
#include "easel/input/pad.h"
#include "easel/log.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <mutex>

using namespace easel;

namespace {

// Answers PAD calls about a controller, found either by its position in the connected list or by
// the console port it serves. Functions that touch a ControllerRecord hold the input mutex while
// they look it up and use it, since the record and its SDL handle are shared state. When nothing
// is found, they return a neutral value such as null, 0, -1 or false, or do nothing. Mapping edits
// work on a mapping that was loaded first, and default key tables can be replaced only before PAD
// is initialized. Sensor calls on port 0 can fall back from the controller to a host sensor.
constexpr LogModule Log{"easel::pad"};
using Lock = std::lock_guard<std::recursive_mutex>;

// The index is a position in the current instance list, fetched anew on each call, so it is no
// lasting id for a device. With two controllers listed, index 2 gives null. Callers hold the input
// mutex.
input::ControllerRecord* by_index(uint32_t index) {
  const std::vector<uint32_t> ids = input::controller_instances();
  return index < ids.size() ? input::controller_record(ids[index]) : nullptr;
}

// Writes `slot` only when it returns true. Callers declare the slot uninitialized and rely on &&
// to stop before it is read for any other sensor type.
bool host_sensor_slot(SDL_SensorType type, input::MotionSlot& slot) {
  if (type == SDL_SENSOR_ACCEL) slot = input::AccelerometerSlot;
  else if (type == SDL_SENSOR_GYRO) slot = input::GyroSlot;
  else return false;
  return true;
}

// Accepts null so a port lookup can be passed in directly. An adapter is refused even when its
// has_rumble is set.
bool rumble_capable(const input::ControllerRecord* c) { return c != nullptr && !c->is_gc_adapter && c->has_rumble; }

// Callers read 0 as "no input source" and stop there.
uint64_t port_source(uint32_t port) {
  const uint32_t instance = input::instance_for_port(port);
  return instance != 0 ? input::find_gamepad_source(instance) : 0;
}

} // namespace

uint32_t PADControllerCount() { return static_cast<uint32_t>(input::controller_count()); }

const char* PADControllerName(uint32_t index) {
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = by_index(index);
  return c ? SDL_GetGamepadName(c->gamepad) : nullptr;
}

SDL_Gamepad* PADControllerGamepad(uint32_t index) {
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = by_index(index);
  return c ? c->gamepad : nullptr;
}

int32_t PADControllerType(uint32_t index) {
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = by_index(index);
  if (c == nullptr) return 0;
  const int type = SDL_GetGamepadType(c->gamepad);
  // The product id splits one SDL type in two: type 7 with product 0x2073 reports 12, other type 7
  // pads stay 7. PADPortGamepadType returns the SDL value without this step.
  return type == 7 && c->product == 0x2073 ? 12 : type;
}

void PADAssignController(uint32_t index, uint32_t port) {
  if (port > 3) return;
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = by_index(index);
  if (c == nullptr) return;
  // The pad that held the port gives up its player index first, so two pads do not claim the same
  // port. Reassigning a pad to its own port skips this.
  if (input::ControllerRecord* had = input::controller_for_port(port); had != nullptr && had != c) {
    SDL_SetGamepadPlayerIndex(had->gamepad, -1);
  }
  // Must be read before the next call overwrites it, because it tells which port the pad is
  // leaving.
  const int previous = SDL_GetGamepadPlayerIndex(c->gamepad);
  SDL_SetGamepadPlayerIndex(c->gamepad, static_cast<int>(port));
  // Moving a pad from port 0 to port 2 clears the preference of port 0 before port 2 gets its own,
  // so the pad is not left preferred on both. An index of -1 means there is no old port to clear.
  if (previous >= 0 && previous <= 3 && previous != static_cast<int>(port)) {
    input::set_port_preference(static_cast<uint32_t>(previous), nullptr);
  }
  input::set_port_preference(port, c->gamepad);
}

// The reverse of by_index: finds the port's instance in the same list, so the result can be passed
// to the by-index calls until that list changes.
int32_t PADControllerIndex(uint32_t port) {
  Lock lock(input::input_mutex());
  const uint32_t instance = input::instance_for_port(port);
  if (instance == 0) return -1;
  const std::vector<uint32_t> ids = input::controller_instances();
  const auto it = std::find(ids.begin(), ids.end(), instance);
  return it == ids.end() ? -1 : static_cast<int32_t>(it - ids.begin());
}

// The preference is cleared even when no controller is on the port; the player index is reset only
// if one is found.
void PADClearPort(uint32_t port) {
  if (port > 3) return;
  Lock lock(input::input_mutex());
  input::set_port_preference(port, nullptr);
  if (input::ControllerRecord* c = input::controller_for_port(port)) SDL_SetGamepadPlayerIndex(c->gamepad, -1);
}

// Either output may be null. An empty port writes 0 to both rather than leaving the old values.
void PADPortVendorProduct(uint32_t port, uint16_t* vendor, uint16_t* product) {
  Lock lock(input::input_mutex());
  const input::ControllerRecord* c = input::controller_for_port(port);
  if (vendor) *vendor = c ? c->vendor : 0;
  if (product) *product = c ? c->product : 0;
}

int32_t PADPortGamepadType(uint32_t port) {
  Lock lock(input::input_mutex());
  const input::ControllerRecord* c = input::controller_for_port(port);
  return c ? SDL_GetGamepadType(c->gamepad) : 0;
}

bool PADIsGameCubeAdapter(uint32_t port) {
  Lock lock(input::input_mutex());
  const input::ControllerRecord* c = input::controller_for_port(port);
  return c != nullptr && c->is_gc_adapter;
}

int32_t PADPowerInfo(uint32_t port, float* fraction) {
  Lock lock(input::input_mutex());
  const input::ControllerRecord* c = input::controller_for_port(port);
  if (c == nullptr) {
    if (fraction) *fraction = -1.0f;
    return -1;
  }
  // Stays -1 when SDL has no charge level to report, which becomes a fraction of -1; a reading of
  // 75 becomes 0.75. The -1 returned for an empty port equals SDL_POWERSTATE_ERROR, so the return
  // value alone does not separate the two cases.
  int percent = -1;
  const SDL_PowerState state = SDL_GetGamepadPowerInfo(c->gamepad, &percent);
  if (fraction) *fraction = percent < 0 ? -1.0f : static_cast<float>(percent) / 100.0f;
  return state;
}

// `mappings` must hold 12 entries, in any order, since slots are matched by button id. The mapping
// is loaded before the edit, so the new entries land on top of it.
void PADPortMapButtons(uint32_t port, const input::ButtonMapping* mappings) {
  if (mappings == nullptr) return;
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = input::controller_for_port(port);
  if (c == nullptr) return;
  __PADLoadMapping(c);
  for (size_t i = 0; i < 12; ++i) {
    for (input::ButtonMapping& m : c->button_map) {
      // Only the low 16 bits identify the button, but the whole entry is replaced, upper bits
      // included. If two entries name the same button, the later one wins.
      if ((m.pad_button & 0xFFFF) == (mappings[i].pad_button & 0xFFFF)) m = mappings[i];
    }
  }
}

// Works like PADPortMapButtons with 10 entries, but compares the full axis id.
void PADPortMapAxes(uint32_t port, const input::AxisMapping* mappings) {
  if (mappings == nullptr) return;
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = input::controller_for_port(port);
  if (c == nullptr) return;
  __PADLoadMapping(c);
  for (size_t i = 0; i < 10; ++i) {
    for (input::AxisMapping& m : c->axis_map) {
      if (m.pad_axis == mappings[i].pad_axis) m = mappings[i];
    }
  }
}

// The default buttons depend on the pad's type and product, the default axes do not. Dead zones,
// trigger thresholds and rumble strengths are not reset here.
void PADPortResetMappings(uint32_t port) {
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = input::controller_for_port(port);
  if (c == nullptr) return;
  pad::default_button_map(SDL_GetGamepadType(c->gamepad), c->product, c->button_map);
  pad::default_axis_map(c->axis_map);
}

// A disabled port reports no table even if its keys are bound. The pointer leads into the live
// table, not to a copy, so later changes show through it.
const KeyButtonBinding* PADPortKeyBindings(uint32_t port, uint32_t* count) {
  Lock lock(input::input_mutex());
  if (port > 3 || !pad::keyboard_port(port).enabled) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = 12;
  return pad::keyboard_port(port).buttons;
}

const KeyAxisBinding* PADPortKeyAxisBindings(uint32_t port, uint32_t* count) {
  Lock lock(input::input_mutex());
  if (port > 3 || !pad::keyboard_port(port).enabled) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = 10;
  return pad::keyboard_port(port).axes;
}

// Replaces the port's default keys while PAD is not yet initialized. Entries are matched by id, so
// the record may list them in any order; with duplicates the first counts. Only keys and the
// enabled flag are taken over, and the ids keep their fixed slots.
bool PADSetDefaultKeyBindings(uint32_t port, const KeyboardPortBindings* record) {
  Lock lock(input::input_mutex());
  if (record == nullptr || port > 3 || pad::initialized()) return false;
  // Edited as a copy and stored only after both loops succeed, so a record that lacks one id
  // leaves the old defaults whole.
  KeyboardPortBindings next = pad::keyboard_default(port);
  for (KeyButtonBinding& d : next.buttons) {
    const auto* it = std::find_if(std::begin(record->buttons), std::end(record->buttons),
                                  [&](const KeyButtonBinding& k) { return k.pad_button == d.pad_button; });
    if (it == std::end(record->buttons)) return false;
    d.key = it->key;
  }
  for (KeyAxisBinding& d : next.axes) {
    const auto* it = std::find_if(std::begin(record->axes), std::end(record->axes),
                                  [&](const KeyAxisBinding& k) { return k.pad_axis == d.pad_axis; });
    if (it == std::end(record->axes)) return false;
    d.key = it->key;
  }
  next.enabled = record->enabled;
  pad::keyboard_default(port) = next;
  return true;
}

// The counterpart for the time after initialization: copies the default keys into the live table.
// The enabled flag is left alone, so a disabled port stays disabled.
void PADRestoreDefaultKeyBindings(uint32_t port) {
  Lock lock(input::input_mutex());
  if (port > 3 || !pad::initialized()) return;
  const KeyboardPortBindings& d = pad::keyboard_default(port);
  KeyboardPortBindings& a = pad::keyboard_port(port);
  std::copy(std::begin(d.buttons), std::end(d.buttons), a.buttons);
  std::copy(std::begin(d.axes), std::end(d.axes), a.axes);
}

void PADSetDefaultMapping(const input::ButtonMapping* buttons, const input::AxisMapping* axes, int32_t selector) {
  Lock lock(input::input_mutex());
  if (pad::initialized()) Log.fatal("PADSetDefaultMapping called after PADInit()!");
  pad::set_default_mapping(buttons, axes, selector);
}

bool PADSetLED(uint32_t port, uint8_t red, uint8_t green, uint8_t blue) {
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = input::controller_for_port(port);
  if (c == nullptr) return false;
  c->led_red = red;
  c->led_green = green;
  c->led_blue = blue;
  // No SDL call is made here: the colour is stored and flagged as pending. True therefore means
  // the request was recorded, not that the light has changed, and PADGetLED reads back this stored
  // colour.
  c->led_pending = 1;
  return true;
}

bool PADGetLED(uint32_t port, uint8_t* red, uint8_t* green, uint8_t* blue) {
  Lock lock(input::input_mutex());
  const input::ControllerRecord* c = input::controller_for_port(port);
  if (c == nullptr) return false;
  if (red) *red = c->led_red;
  if (green) *green = c->led_green;
  if (blue) *blue = c->led_blue;
  return true;
}

bool PADHasLED(uint32_t port) {
  Lock lock(input::input_mutex());
  const input::ControllerRecord* c = input::controller_for_port(port);
  return c != nullptr && c->has_rgb_led;
}

bool PADGetRumbleStrength(uint32_t port, uint16_t* low, uint16_t* high) {
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = input::controller_for_port(port);
  if (!rumble_capable(c)) {
    if (low) *low = 0;
    if (high) *high = 0;
    return false;
  }
  // The strengths are part of the stored mapping, so it is loaded before they are read.
  __PADLoadMapping(c);
  if (low) *low = c->rumble_low;
  if (high) *high = c->rumble_high;
  return true;
}

// `commands` must hold four entries, one per port in port order.
void PADControlAllMotors(const int32_t* commands) {
  if (commands == nullptr) return;
  for (int32_t port = 0; port < 4; ++port) PADControlMotor(port, commands[port]);
}

// Returns the lowest held button index: with 3 and 9 both held the result is 3. No source and no
// held button both give -1.
int32_t PADPortPressedButton(uint32_t port) {
  Lock lock(input::input_mutex());
  const uint64_t source = port_source(port);
  if (source == 0) return -1;
  for (uint32_t b = 0; b < 26; ++b) {
    if (input::gamepad_button(source, b)) return static_cast<int32_t>(b);
  }
  return -1;
}

PADMovedAxis PADPortMovedAxis(uint32_t port) {
  Lock lock(input::input_mutex());
  const uint64_t source = port_source(port);
  if (source == 0) return {};
  // The first axis past half travel wins, not the one pushed furthest. Axes 0 to 3 count in both
  // directions, so -0.7 on axis 1 gives {1, -1}; axes 4 and 5 are the triggers, which SDL reports
  // from zero upwards, so only the positive side is tested.
  for (uint32_t a = 0; a < 6; ++a) {
    const float v = input::gamepad_axis(source, a);
    if (v >= 0.5f) return {static_cast<int32_t>(a), 1};
    if (a < 4 && v <= -0.5f) return {static_cast<int32_t>(a), -1};
  }
  return {};
}

const char* PADNativeButtonName(uint32_t button) {
  return SDL_GetGamepadStringForButton(static_cast<SDL_GamepadButton>(button));
}

const char* PADNativeAxisName(uint32_t axis) { return SDL_GetGamepadStringForAxis(static_cast<SDL_GamepadAxis>(axis)); }

// A sensor in the controller comes first. Only port 0 may fall back to the host, and only for the
// accelerometer or gyro. The fallback answers by opening the host sensor, so this query can have a
// side effect.
bool PADHasSensor(uint32_t port, SDL_SensorType type) {
  Lock lock(input::input_mutex());
  const input::ControllerRecord* c = input::controller_for_port(port);
  if (c != nullptr && SDL_GamepadHasSensor(c->gamepad, type)) return true;
  input::MotionSlot slot;
  return port == 0 && host_sensor_slot(type, slot) && input::open_motion_sensor(type, slot) != nullptr;
}

bool PADEnableSensor(uint32_t port, SDL_SensorType type, bool enabled) {
  Lock lock(input::input_mutex());
  const input::ControllerRecord* c = input::controller_for_port(port);
  if (c != nullptr && SDL_GamepadHasSensor(c->gamepad, type)) return SDL_SetGamepadSensorEnabled(c->gamepad, type, enabled);
  input::MotionSlot slot;
  return port == 0 && host_sensor_slot(type, slot) && input::open_motion_sensor(type, slot) != nullptr;
}

// Uses the same choice of source as PADHasSensor, so data comes from the controller whenever it
// has the sensor.
bool PADGetSensorData(uint32_t port, SDL_SensorType type, float* data, int count) {
  Lock lock(input::input_mutex());
  const input::ControllerRecord* c = input::controller_for_port(port);
  if (c != nullptr && SDL_GamepadHasSensor(c->gamepad, type)) return SDL_GetGamepadSensorData(c->gamepad, type, data, count);
  input::MotionSlot slot;
  return port == 0 && host_sensor_slot(type, slot) && input::read_motion(type, slot, data, count);
}

// An empty port reads as 0, the same as a stored 0, and the setter silently ignores such a port.
uint8_t PADGetNativeRumble(uint32_t port) {
  Lock lock(input::input_mutex());
  const input::ControllerRecord* c = input::controller_for_port(port);
  return c ? c->native_rumble : 0;
}

void PADSetNativeRumble(uint32_t port, uint8_t value) {
  Lock lock(input::input_mutex());
  if (input::ControllerRecord* c = input::controller_for_port(port)) c->native_rumble = value;
}
