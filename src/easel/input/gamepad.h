// Open SDL gamepads: one record per gamepad; a gamepad serves PAD port n when its player index is n.
#pragma once

#include <SDL3/SDL_gamepad.h>

#include <cstdint>
#include <string>
#include <vector>

namespace easel::input {

/// An SDL gamepad button (0..25, 0xFFFFFFFF unbound) feeding a PAD button bit.
struct ButtonMapping {
  uint32_t native_button = 0xFFFFFFFF;
  uint32_t pad_button = 0;
};

/// An SDL axis half (or a button when the axis is -1) feeding a PAD axis id.
struct AxisMapping {
  int32_t native_axis = -1;
  int32_t sign = 1; ///< -1 the negative half, anything else the positive half
  int32_t native_button = -1;
  uint32_t pad_axis = 0;
};

/// Per-controller tuning, in units of 1/32767.
struct ControllerTuning {
  uint8_t trigger_buttons_from_analog = 1;
  uint8_t use_dead_zones = 1;
  uint16_t stick_dead_zone = 8000;
  uint16_t c_stick_dead_zone = 8000;
  uint16_t left_trigger_threshold = 31150;
  uint16_t right_trigger_threshold = 31150;
};

struct ControllerRecord {
  SDL_Gamepad* gamepad = nullptr;
  bool is_gc_adapter = false;
  int32_t instance = 0;
  bool has_rumble = true;
  ControllerTuning tuning;
  uint16_t vendor = 0;
  uint16_t product = 0;
  ButtonMapping button_map[12];
  AxisMapping axis_map[10];
  uint16_t rumble_low = 0x7FFF;
  uint16_t rumble_high = 0x7FFF;
  uint8_t native_rumble = 0;
  uint8_t mapping_loaded = 0;
  uint8_t led_red = 255, led_green = 255, led_blue = 255;
  uint8_t led_pending = 1;
  bool has_rgb_led = false;
};

/// The record of the gamepad whose SDL player index is `port`; null when none.
ControllerRecord* controller_for_port(uint32_t port);
/// The SDL instance serving `port`; 0 when none.
uint32_t instance_for_port(uint32_t port);
/// The gamepad's SDL player index; -1 without a record.
int32_t player_index_of(uint32_t instance);
void rumble_gamepad(uint32_t instance, uint16_t low, uint16_t high, uint32_t duration_ms);
bool has_rumble(uint32_t instance);
bool is_gc_adapter(uint32_t instance);
size_t controller_count();
/// The open gamepads' instances in the table's order.
std::vector<uint32_t> controller_instances();
/// The record of an open gamepad; null without one. Use under the input lock.
ControllerRecord* controller_record(uint32_t instance);

/// SDL's name of the gamepad; empty without a name or a record.
std::string controller_name(uint32_t instance);
void set_player_index(uint32_t instance, int32_t index);

/// One console port's controller preference.
struct PortPreference {
  uint8_t kind = 0; ///< 0 none, 1 no controller on this port, 2 the device below
  std::string guid;
  std::string serial;
  bool operator==(const PortPreference&) const = default;
};

/// What identifies a device across runs: its GUID text and its normalised serial.
struct DeviceIdentity {
  std::string guid;
  std::string serial;
};
DeviceIdentity device_identity(SDL_Gamepad* gamepad);
/// The serial without '-' and ':', ASCII letters in lower case; null gives "".
std::string normalize_serial(const char* serial);
bool serials_match(const std::string& a, const std::string& b);
/// 2 the stored device itself, 1 the same model by serial, vendor and product, 0 no match.
int match_port_preference(const PortPreference& preference, const DeviceIdentity& device);
/// Moves preferred devices into their ports (after every addition and removal).
void assign_port();
/// The port becomes the gamepad's (or, with null, a port without controller); saved at once.
void set_port_preference(uint32_t port, SDL_Gamepad* gamepad);
const PortPreference& port_preference(uint32_t port);
/// The strengths used for a port without a controller record.
void default_rumble_strength(uint16_t& low, uint16_t& high);
void set_default_rumble_strength(uint16_t low, uint16_t high);
/// Forgets the loaded preferences (tests only): the next use reads the file again.
void reset_port_preferences();

} // namespace easel::input
