// Reading and writing the PAD mapping and port-preference files as little-endian byte buffers.
#include "easel/input/pad_file_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace easel::pad {

// Converts key tables, device mappings and port preferences between structs and little-endian byte
// buffers; it does no file access itself. Parsers pull fields through a bounds-checked Reader into
// a local copy and hand it over only when the needed fields were read, so a truncated buffer never
// leaves a half-updated result. Encoders place fields with put_le, and their offsets must match
// the order in which the parsers read. A layout change therefore has to be made on both sides.
// This array fixes the slot order of the key buttons, which the parser also checks.
const uint32_t kKeyButtonOrder[12] = {0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x0010,
                                      0x0040, 0x0020, 0x0008, 0x0004, 0x0001, 0x0002};

namespace {

// Magics are stored low byte first, so 0x444E424B appears in the file as 4B 42 4E 44, the letters
// "KBND".
constexpr uint32_t kKeyboardMagic = 0x444E424B; // "KBND"
constexpr uint32_t kKeyboardVersion = 3;
constexpr uint32_t kMappingMagic = 0x4C525443;  // "CTRL"
constexpr uint32_t kPortsMagic = 0x54525043;    // "CPRT"
// Records in the keyboard and mapping files start here, and the header bytes left unused are
// written as zero. The port preference file has no such gap.
constexpr size_t kRecordsAt = 32;
constexpr size_t kKeyboardPortSize = 1 + 12 * 8 + 10 * 8; // 177
// 10 bytes of tuning, 12 buttons of 8 bytes and 10 axes of 16 bytes: 10 + 96 + 160. Rumble
// strengths are not included.
constexpr size_t kMappingRecordSize = 266;
constexpr size_t kMaxString = 256;

/// A bounds-checked little-endian reader: every read past the end fails and reads nothing.
struct Reader {
  std::span<const uint8_t> bytes;
  size_t pos = 0;

  bool seek(size_t to) {
    // Seeking exactly to the end is allowed; the next read of a field then fails.
    if (to > bytes.size()) return false;
    pos = to;
    return true;
  }
  bool raw(void* dst, size_t n) {
    // `pos` never exceeds the size, so this subtraction cannot wrap, whereas pos + n could for a
    // huge n.
    if (bytes.size() - pos < n) return false;
    std::memcpy(dst, bytes.data() + pos, n);
    pos += n;
    return true;
  }
  template <typename T> bool le(T& out) {
    uint8_t b[sizeof(T)];
    if (!raw(b, sizeof(T))) return false;
    uint64_t v = 0;
    // Starts at the last byte, so bytes 34 12 give 0x12 and then 0x1234 whatever the host's byte
    // order. The cast below restores negative values: four FF bytes read as an int32_t give -1. On
    // a short read `out` keeps its value.
    for (size_t i = sizeof(T); i-- > 0;) v = (v << 8) | b[i];
    out = static_cast<T>(v);
    return true;
  }
};

// The type of `value` sets how many bytes are written, which is why callers cast constants. The
// buffer grows with zeros as needed and never shrinks, so passing out.size() as `at` appends.
template <typename T> void put_le(std::vector<uint8_t>& out, size_t at, T value) {
  if (out.size() < at + sizeof(T)) out.resize(at + sizeof(T), 0);
  auto v = static_cast<uint64_t>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The read order is the format, and each field's type sets its width. A failure can leave `m`
// partly filled, so it should be given a working copy.
bool read_record(Reader& r, MappingRecord& m) {
  input::ControllerTuning& t = m.tuning;
  if (!r.le(t.trigger_buttons_from_analog) || !r.le(t.use_dead_zones) || !r.le(t.stick_dead_zone) ||
      !r.le(t.c_stick_dead_zone) || !r.le(t.left_trigger_threshold) || !r.le(t.right_trigger_threshold)) {
    return false;
  }
  for (auto& b : m.button_map) {
    if (!r.le(b.native_button) || !r.le(b.pad_button)) return false;
  }
  for (auto& a : m.axis_map) {
    if (!r.le(a.native_axis) || !r.le(a.sign) || !r.le(a.native_button) || !r.le(a.pad_axis)) return false;
  }
  return true;
}

// Offsets mirror read_record: tuning fills bytes 0 to 9, buttons start at 10 and axes at 106,
// which is 10 + 12 * 8. The last axis starts at 250 and ends the record at 266.
void write_record(std::vector<uint8_t>& out, size_t at, const MappingRecord& m) {
  const input::ControllerTuning& t = m.tuning;
  put_le(out, at + 0, t.trigger_buttons_from_analog);
  put_le(out, at + 1, t.use_dead_zones);
  put_le(out, at + 2, t.stick_dead_zone);
  put_le(out, at + 4, t.c_stick_dead_zone);
  put_le(out, at + 6, t.left_trigger_threshold);
  put_le(out, at + 8, t.right_trigger_threshold);
  for (size_t i = 0; i < 12; ++i) {
    put_le(out, at + 10 + 8 * i, m.button_map[i].native_button);
    put_le(out, at + 14 + 8 * i, m.button_map[i].pad_button);
  }
  for (size_t i = 0; i < 10; ++i) {
    const size_t a = at + 106 + 16 * i;
    put_le(out, a + 0, m.axis_map[i].native_axis);
    put_le(out, a + 4, m.axis_map[i].sign);
    put_le(out, a + 8, m.axis_map[i].native_button);
    put_le(out, a + 12, m.axis_map[i].pad_axis);
  }
}

bool read_string(Reader& r, std::string& out) {
  uint32_t len = 0;
  // The length is checked before the resize, so a damaged value cannot demand a huge allocation.
  // Length 0 is valid and gives an empty string.
  if (!r.le(len) || len > kMaxString) return false;
  out.resize(len);
  return r.raw(out.data(), len);
}

void put_string(std::vector<uint8_t>& out, const std::string& s) {
  // Cut to the limit because read_string refuses anything longer, which would make the whole file
  // unreadable.
  const size_t len = std::min(s.size(), kMaxString);
  put_le(out, out.size(), static_cast<uint32_t>(len));
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len));
}

} // namespace

// Unbound slots still carry their ids, because parse_keyboard_file checks the id in each slot.
KeyboardPortBindings default_keyboard() {
  KeyboardPortBindings k;
  for (size_t i = 0; i < 12; ++i) k.buttons[i] = {-1, kKeyButtonOrder[i]};
  for (uint32_t i = 0; i < 10; ++i) k.axes[i] = {-1, i};
  k.enabled = 0;
  return k;
}

bool parse_keyboard_file(std::span<const uint8_t> bytes, KeyboardPortBindings table[4],
                         std::vector<std::string>& messages) {
  Reader r{bytes};
  uint32_t magic = 0, version = 0;
  if (!r.le(magic) || magic != kKeyboardMagic) {
    messages.emplace_back("keyboard_bindings.dat: invalid magic");
    return false;
  }
  // `version` is still 0 if the buffer ends after the magic, so the message then reports 0.
  if (!r.le(version) || version != kKeyboardVersion) {
    messages.push_back(fmt::format("keyboard_bindings.dat: version mismatch (expected {}, got {})",
                                   kKeyboardVersion, version));
    return false;
  }
  if (!r.seek(kRecordsAt)) {
    messages.emplace_back("keyboard_bindings.dat: unable to seek to bindings");
    return false;
  }
  // All four ports are parsed into this copy, so a file that breaks off at port 3 does not change
  // ports 0 to 2 of the caller's table.
  KeyboardPortBindings work[4];
  std::copy(table, table + 4, work);
  for (uint32_t p = 0; p < 4; ++p) {
    KeyboardPortBindings& k = work[p];
    uint8_t flag = 0;
    bool ok = r.le(flag);
    // After the first short read, && skips the remaining ones.
    for (auto& b : k.buttons) ok = ok && r.le(b.key) && r.le(b.pad_button);
    for (auto& a : k.axes) ok = ok && r.le(a.key) && r.le(a.pad_axis);
    if (!ok) {
      messages.push_back(fmt::format("keyboard_bindings.dat: truncated bindings for port {}", p));
      return false;
    }
    k.enabled = flag != 0 ? 1 : 0;
    const KeyboardPortBindings def = default_keyboard();
    bool buttons_ok = true, axes_ok = true;
    // Ids are compared slot by slot, so known ids in the wrong order count as corrupt too:
    // swapping the first two resets all 12 buttons, while the axes keep their keys.
    for (size_t i = 0; i < 12; ++i) buttons_ok = buttons_ok && k.buttons[i].pad_button == kKeyButtonOrder[i];
    for (uint32_t i = 0; i < 10; ++i) axes_ok = axes_ok && k.axes[i].pad_axis == i;
    if (!buttons_ok) {
      messages.push_back(
          fmt::format("keyboard_bindings.dat port={}: corrupt button identifiers, resetting to defaults", p));
      std::copy(std::begin(def.buttons), std::end(def.buttons), k.buttons);
    }
    if (!axes_ok) {
      messages.push_back(
          fmt::format("keyboard_bindings.dat port={}: corrupt axis identifiers, resetting to defaults", p));
      std::copy(std::begin(def.axes), std::end(def.axes), k.axes);
    }
    // Tested after the resets, so a port that lost both parts ends up disabled. If only its
    // buttons were reset and an axis still has a key, it stays enabled.
    bool all_unbound = true;
    for (const auto& b : k.buttons) all_unbound = all_unbound && b.key == -1;
    for (const auto& a : k.axes) all_unbound = all_unbound && a.key == -1;
    if (k.enabled && all_unbound) k.enabled = 0;
  }
  std::copy(work, work + 4, table);
  return true;
}

std::vector<uint8_t> encode_keyboard_file(const KeyboardPortBindings table[4]) {
  // 32 + 4 * 177 gives 740 bytes; port 1 starts at 209. Within a record the flag is byte 0,
  // buttons start at 1 and axes at 97.
  std::vector<uint8_t> out(kRecordsAt + 4 * kKeyboardPortSize, 0);
  put_le(out, 0, kKeyboardMagic);
  put_le(out, 4, kKeyboardVersion);
  for (size_t p = 0; p < 4; ++p) {
    const size_t at = kRecordsAt + p * kKeyboardPortSize;
    put_le(out, at, table[p].enabled);
    for (size_t i = 0; i < 12; ++i) {
      put_le(out, at + 1 + 8 * i, table[p].buttons[i].key);
      put_le(out, at + 5 + 8 * i, table[p].buttons[i].pad_button);
    }
    for (size_t i = 0; i < 10; ++i) {
      put_le(out, at + 97 + 8 * i, table[p].axes[i].key);
      put_le(out, at + 101 + 8 * i, table[p].axes[i].pad_axis);
    }
  }
  return out;
}

bool parse_mapping_file(std::span<const uint8_t> bytes, int32_t port, MappingRecord& record,
                        const std::string& path, std::string& message) {
  Reader r{bytes};
  uint32_t magic = 0, version = 0;
  if (!r.le(magic) || magic != kMappingMagic) {
    message = "Invalid controller mapping magic!";
    return false;
  }
  // Both versions share the record layout; version 4 adds one native rumble byte to single-record
  // files.
  if (!r.le(version) || version < 3 || version > 4) {
    message = fmt::format("Invalid controller mapping version! (Expected {0}..{1}, found {2})", 3, 4, version);
    return false;
  }
  uint8_t per_port = 0;
  if (!r.le(per_port) || !r.seek(kRecordsAt)) {
    message = fmt::format("Unable to read controller bindings header! Path: \"{}\"", path);
    return false;
  }
  MappingRecord work = record;
  // The port matters only for per-port files; a single-record file is read the same way for any
  // port.
  if (per_port != 0) {
    if (port < 0 || port > 3) {
      message.clear();
      return false;
    }
    // Port 2 starts at 32 + 2 * 266 = 564. A file that ends exactly there passes the seek and
    // fails in read_record instead.
    if (!r.seek(kRecordsAt + kMappingRecordSize * static_cast<size_t>(port))) {
      message = fmt::format("Unable to seek in controller bindings! Path: \"{}\"", path);
      return false;
    }
  }
  bool ok = read_record(r, work);
  if (ok && per_port == 0) {
    ok = r.le(work.rumble_low) && r.le(work.rumble_high);
    // A version 3 file has no such byte, so the value copied from `record` stays.
    if (ok && version >= 4) {
      uint8_t native = 0;
      ok = r.le(native);
      work.native_rumble = native != 0 ? 1 : 0;
    }
  }
  if (!ok) {
    message = fmt::format("Unable to read controller bindings! Path: \"{}\"", path);
    return false;
  }
  if (per_port != 0) { // per-port files carry no strengths
    work.rumble_low = record.rumble_low;
    work.rumble_high = record.rumble_high;
    work.native_rumble = record.native_rumble;
  }
  record = work;
  message.clear();
  return true;
}

void encode_mapping_file(std::vector<uint8_t>& file, bool per_port, uint32_t port, const MappingRecord& record) {
  if (file.size() < kRecordsAt) file.resize(kRecordsAt, 0);
  put_le(file, 0, kMappingMagic);
  put_le(file, 4, uint32_t{4});
  put_le(file, 8, static_cast<uint8_t>(per_port ? 1 : 0));
  // Clears the rest of the header, so nothing from an earlier file survives between the flag and
  // the first record.
  std::fill(file.begin() + 9, file.begin() + kRecordsAt, 0);
  if (per_port) {
    // Writing port 2 into an empty buffer grows it to 830 bytes and leaves ports 0 and 1 all zero.
    // Such a zero slot still parses, but button_ids_valid rejects its zero buttons.
    write_record(file, kRecordsAt + kMappingRecordSize * port, record);
    return;
  }
  // A single-record file ends after its record; stale per-port records would only confuse readers.
  file.resize(kRecordsAt);
  write_record(file, kRecordsAt, record);
  // The strengths follow directly after the record, at 32 + 266 = 298, in the order
  // parse_mapping_file reads them.
  put_le(file, 298, record.rumble_low);
  put_le(file, 300, record.rumble_high);
  put_le(file, 302, record.native_rumble);
}

bool axis_ids_valid(const input::AxisMapping axes[10]) {
  for (uint32_t i = 0; i < 10; ++i) {
    if (axes[i].pad_axis != i) return false;
  }
  return true;
}

// Looser than axis_ids_valid: order and duplicates are not checked, only that no slot is zero.
bool button_ids_valid(const input::ButtonMapping buttons[12]) {
  for (size_t i = 0; i < 12; ++i) {
    if (buttons[i].pad_button == 0) return false;
  }
  return true;
}

std::string mapping_file_name(const char* name, uint16_t vendor, uint16_t product) {
  std::string safe;
  // A null name counts as empty, so ids 0x1234 and 0x00AB give "_1234_00AB.controller".
  // Replacement works byte by byte: "A/B" becomes "A_B", and a two-byte UTF-8 letter becomes two
  // underscores. Names that differ only in replaced characters share a file if their ids match.
  for (const char* p = name ? name : ""; *p != '\0' && safe.size() < 64; ++p) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '-' || c == '_' || c == '(' || c == ')' || c == '+' || c == '.';
    safe += ok ? c : '_';
  }
  return fmt::format("{}_{:04X}_{:04X}.controller", safe, vendor, product);
}

std::optional<PortPreferenceFile> parse_port_preferences(std::span<const uint8_t> bytes) {
  Reader r{bytes};
  uint32_t magic = 0, version = 0;
  if (!r.le(magic) || magic != kPortsMagic || !r.le(version) || (version != 2 && version != 3)) return std::nullopt;
  PortPreferenceFile f;
  for (PortPreference& p : f.ports) {
    // Strings vary in length, so a field's position depends on those before it. One bad field
    // therefore makes the rest unreadable and the whole file is dropped.
    if (!r.le(p.kind) || p.kind > 2 || !read_string(r, p.guid) || !read_string(r, p.serial)) return std::nullopt;
  }
  // Version 2 ends after the ports, so has_rumble stays false and the strengths keep their
  // defaults.
  if (version == 3) {
    if (!r.le(f.rumble_low) || !r.le(f.rumble_high)) return std::nullopt;
    f.has_rumble = true;
  }
  return f;
}

std::vector<uint8_t> encode_port_preferences(const PortPreference ports[4], uint16_t rumble_low, uint16_t rumble_high) {
  std::vector<uint8_t> out;
  put_le(out, 0, kPortsMagic);
  put_le(out, 4, uint32_t{3});
  for (size_t i = 0; i < 4; ++i) {
    // Each field is appended at the current end, since the strings rule out fixed offsets. The
    // order must be kind, guid, serial, as the parser reads them.
    put_le(out, out.size(), ports[i].kind);
    put_string(out, ports[i].guid);
    put_string(out, ports[i].serial);
  }
  put_le(out, out.size(), rumble_low);
  put_le(out, out.size(), rumble_high);
  return out;
}

} // namespace easel::pad
