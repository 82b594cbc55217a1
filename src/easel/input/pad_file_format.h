// Byte layouts of keyboard_bindings.dat, the per-device .controller files and controller_ports.dat.
#pragma once

#include "easel/input/pad.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace easel::pad {

/// The most a controller file (keyboard_bindings.dat, a .controller file, controller_ports.dat) may hold.
/// They take a few hundred bytes; a larger one is damage and is refused unread, never read whole.
inline constexpr uint64_t kMaxControllerFileBytes = 1u << 20;

/// The keyboard tables of the four ports with their defaults (key -1 everywhere, flag 0).
KeyboardPortBindings default_keyboard();
/// The fixed order of the 12 key button bindings.
extern const uint32_t kKeyButtonOrder[12];

/// Reads keyboard_bindings.dat over `table`. Only a file whose four port records are all complete
/// changes anything; a port with bad ids falls back to the defaults for that part alone.
/// Every problem is appended to `messages`. False when the table was left untouched.
bool parse_keyboard_file(std::span<const uint8_t> bytes, KeyboardPortBindings table[4],
                         std::vector<std::string>& messages);
std::vector<uint8_t> encode_keyboard_file(const KeyboardPortBindings table[4]);

/// What a .controller file stores for one device (and, in per-port files, one console port).
struct MappingRecord {
  input::ControllerTuning tuning;
  input::ButtonMapping button_map[12];
  input::AxisMapping axis_map[10];
  uint16_t rumble_low = 0x7FFF;
  uint16_t rumble_high = 0x7FFF;
  uint8_t native_rumble = 0;
};

/// Reads the record of `port` from a mapping file into `record`, which keeps its values on any
/// failure. False on failure, with the message in `message` (empty for a per-port file read for a
/// port above 3, which is no error).
bool parse_mapping_file(std::span<const uint8_t> bytes, int32_t port, MappingRecord& record,
                        const std::string& path, std::string& message);
/// Writes the header and `record` into `file` (the existing file, or empty): per-port files at the
/// port's slot, keeping the other ports' records; single-record files with the strengths.
void encode_mapping_file(std::vector<uint8_t>& file, bool per_port, uint32_t port, const MappingRecord& record);

/// The axis ids 0..9 in order.
bool axis_ids_valid(const input::AxisMapping axes[10]);
/// Every PAD button non-zero.
bool button_ids_valid(const input::ButtonMapping buttons[12]);

/// The file name of a device's mapping: the name kept to a safe character set and 64 bytes, so a
/// device's name can never steer the path; then the USB ids in upper-case hex.
std::string mapping_file_name(const char* name, uint16_t vendor, uint16_t product);

using input::PortPreference;

struct PortPreferenceFile {
  PortPreference ports[4];
  bool has_rumble = false; ///< version 3: the strengths below were stored
  uint16_t rumble_low = 0x8000;
  uint16_t rumble_high = 0x8000;
};

/// controller_ports.dat: absent when any field is short or out of range.
std::optional<PortPreferenceFile> parse_port_preferences(std::span<const uint8_t> bytes);
/// Version 3; strings over 256 bytes keep their first 256.
std::vector<uint8_t> encode_port_preferences(const PortPreference ports[4], uint16_t rumble_low, uint16_t rumble_high);

} // namespace easel::pad
