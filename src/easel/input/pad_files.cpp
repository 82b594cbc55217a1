// The PAD mapping files in the configuration folder: a controller's .controller file and the
// ports' keyboard_bindings.dat, read with care for damage and written atomically.
#include "easel/easel.h"
#include "easel/input/input.h"
#include "easel/input/pad.h"
#include "easel/input/pad_file_format.h"
#include "easel/log.h"
#include "files/fs.h"

#include <SDL3/SDL.h>

#include <filesystem>
#include <mutex>

namespace easel::pad {
namespace {

// Moves button, axis, tuning and rumble settings between the live input state and files in the
// configuration folder. Loading reads the bytes, parses them into a copy and commits that copy
// only on success; saving copies the live state, encodes it and hands the bytes to an atomic
// writer. The live records and keyboard tables are shared under input_mutex. That mutex has to be
// recursive, because PADSaveMappings holds it while save_mapping calls __PADLoadMapping, which
// locks it again.
constexpr LogModule Log{"easel::pad"};
using Lock = std::lock_guard<std::recursive_mutex>;

/// Says a controller file that is there but could not be read (a pipe, a folder, no permission), right
/// after fs::read_file failed on it; a missing file is the first start's.
void report_unread(const std::filesystem::path& path) {
  // Copied first, because the calls below may replace SDL's error text.
  const std::string why = SDL_GetError();
  if (std::error_code ec; std::filesystem::exists(path, ec)) {
    Log.report(EASEL_LOG_WARNING, "Controller file not read, the defaults stay: {}", why);
  }
}

/// The configuration folder; empty when none is set.
std::filesystem::path config_folder() {
  const char* dir = easel::config().config_path;
  if (dir == nullptr || *dir == '\0') return {};
  return fs::utf8_to_path(dir);
}

// Also gives the parser its starting values, so __PADLoadMapping must have put the defaults in the
// record before calling this.
MappingRecord record_of(const input::ControllerRecord& c) {
  MappingRecord m;
  m.tuning = c.tuning;
  std::copy(std::begin(c.button_map), std::end(c.button_map), m.button_map);
  std::copy(std::begin(c.axis_map), std::end(c.axis_map), m.axis_map);
  m.rumble_low = c.rumble_low;
  m.rumble_high = c.rumble_high;
  m.native_rumble = c.native_rumble;
  return m;
}

// The inverse of record_of: a field added to one must be added to the other, or it is lost on load
// or on save.
void commit_record(input::ControllerRecord& c, const MappingRecord& m) {
  c.tuning = m.tuning;
  std::copy(std::begin(m.button_map), std::end(m.button_map), c.button_map);
  std::copy(std::begin(m.axis_map), std::end(m.axis_map), c.axis_map);
  c.rumble_low = m.rumble_low;
  c.rumble_high = m.rumble_high;
  c.native_rumble = m.native_rumble;
}

// The name depends on the controller's name, vendor and product, so two identical controllers
// share one file. Callers check config_folder() first, since an empty folder would give a path
// relative to the working directory.
std::filesystem::path mapping_path(const input::ControllerRecord& c) {
  return config_folder() / mapping_file_name(SDL_GetGamepadName(c.gamepad), c.vendor, c.product);
}

// Runs with input_mutex held. Loading first keeps a controller whose mapping was not yet needed
// from overwriting its file with maps that were never filled in; an already loaded one returns at
// once.
void save_mapping(input::ControllerRecord& c) {
  __PADLoadMapping(&c);
  const std::filesystem::path path = mapping_path(c);
  const std::string shown = fs::path_to_utf8(path);
  const int index = SDL_GetGamepadPlayerIndex(c.gamepad);
  if (c.is_gc_adapter && (index < 0 || index > 3)) {
    Log.report(EASEL_LOG_WARNING, "Unable to write controller bindings for invalid port {}! Path: \"{}\"", index,
               shown);
    return;
  }
  // The new file starts from the old one, so the records of the adapter's other ports survive.
  std::vector<uint8_t> file;
  if (auto old = fs::read_file(path, kMaxControllerFileBytes)) file = std::move(*old);
  // A controller other than the adapter may have no player index: -1 is then stored as port 0.
  encode_mapping_file(file, c.is_gc_adapter, static_cast<uint32_t>(index < 0 ? 0 : index), record_of(c));
  fs::AtomicFileWriter w = fs::AtomicFileWriter::open(path, fs::AtomicFileWriter::Empty);
  if (!w.is_open()) {
    Log.report(EASEL_LOG_WARNING, "Unable to open controller bindings! Path: \"{}\": {}", shown, SDL_GetError());
    return;
  }
  // The commit is reached only after all bytes were written, so a short write does not replace the
  // old file.
  if (!fs::write_exact(w.stream(), file.data(), file.size()) || !w.commit()) {
    Log.report(EASEL_LOG_WARNING, "Unable to write controller bindings! Path: \"{}\": {}", shown, SDL_GetError());
  }
}

} // namespace

void load_keyboard_bindings() {
  const std::filesystem::path dir = config_folder();
  if (dir.empty()) return;
  const auto bytes = fs::read_file(dir / "keyboard_bindings.dat", kMaxControllerFileBytes);
  if (!bytes) {
    report_unread(dir / "keyboard_bindings.dat");
    return;
  }
  // Taken after the file is read, so slow disk access does not hold up input.
  Lock lock(input::input_mutex());
  // The parser works on a copy of the live tables, which are replaced only when it reports a
  // change.
  KeyboardPortBindings table[4];
  for (uint32_t p = 0; p < 4; ++p) table[p] = keyboard_port(p);
  std::vector<std::string> messages;
  const bool changed = parse_keyboard_file(*bytes, table, messages);
  for (const std::string& m : messages) Log.report(EASEL_LOG_WARNING, "{}", m);
  if (changed) {
    for (uint32_t p = 0; p < 4; ++p) keyboard_port(p) = table[p];
  }
}

bool save_keyboard_bindings() {
  const std::filesystem::path dir = config_folder();
  if (dir.empty()) return false;
  const std::filesystem::path path = dir / "keyboard_bindings.dat";
  KeyboardPortBindings table[4];
  {
    // Held just for the copy; encoding and writing work on the local table.
    Lock lock(input::input_mutex());
    for (uint32_t p = 0; p < 4; ++p) table[p] = keyboard_port(p);
  }
  const std::vector<uint8_t> bytes = encode_keyboard_file(table);
  fs::AtomicFileWriter w = fs::AtomicFileWriter::open(path, fs::AtomicFileWriter::Empty);
  if (!w.is_open()) {
    Log.report(EASEL_LOG_WARNING, "save_keyboard_bindings: failed to open {} for writing: {}",
               fs::path_to_utf8(path), SDL_GetError());
    return false;
  }
  if (!fs::write_exact(w.stream(), bytes.data(), bytes.size()) || !w.commit()) {
    Log.report(EASEL_LOG_WARNING, "save_keyboard_bindings: failed to write {}: {}", fs::path_to_utf8(path),
               SDL_GetError());
    return false;
  }
  return true;
}

} // namespace easel::pad

using namespace easel;
using Lock = std::lock_guard<std::recursive_mutex>;

void __PADLoadMapping(input::ControllerRecord* c) {
  if (c == nullptr) return;
  Lock lock(input::input_mutex());
  const int index = SDL_GetGamepadPlayerIndex(c->gamepad);
  // Without a player index the flag stays clear, so a later call tries again once SDL has assigned
  // one.
  if (index < 0 || c->mapping_loaded != 0) return;
  pad::default_button_map(SDL_GetGamepadType(c->gamepad), c->product, c->button_map);
  pad::default_axis_map(c->axis_map);
  // Set before the file is touched, so a missing or damaged file is not read again on each refresh
  // of the port.
  c->mapping_loaded = 1;
  // Without a configuration folder the controller still plays on its type's defaults.
  const std::filesystem::path dir = pad::config_folder();
  if (dir.empty()) return;

  const std::filesystem::path path = pad::mapping_path(*c);
  const auto bytes = fs::read_file(path, pad::kMaxControllerFileBytes);
  if (!bytes) {
    pad::report_unread(path);
    return;
  }
  pad::MappingRecord record = pad::record_of(*c);
  std::string message;
  if (!pad::parse_mapping_file(*bytes, index, record, fs::path_to_utf8(path), message)) {
    if (!message.empty()) pad::Log.report(EASEL_LOG_WARNING, "{}", message);
    return;
  }
  pad::commit_record(*c, record);
  // Axes and buttons are checked separately: bad axis ids reset the axes alone, and the buttons,
  // tuning and rumble values from the file stay.
  if (!pad::axis_ids_valid(c->axis_map)) {
    pad::Log.report(EASEL_LOG_WARNING,
                    "__PADLoadMapping port={}: corrupt axis data in file, resetting axes to defaults", index);
    pad::default_axis_map(c->axis_map);
  }
  if (!pad::button_ids_valid(c->button_map)) {
    pad::Log.report(EASEL_LOG_WARNING,
                    "__PADLoadMapping port={}: corrupt button data in file, resetting buttons to defaults", index);
    pad::default_button_map(SDL_GetGamepadType(c->gamepad), c->product, c->button_map);
  }
}

void PADSaveMappings() {
  if (pad::config_folder().empty()) return;
  {
    Lock lock(input::input_mutex());
    for (uint32_t instance : input::controller_instances()) {
      if (input::ControllerRecord* c = input::controller_record(instance)) pad::save_mapping(*c);
    }
  }
  // Called outside the scope above, since it takes the lock itself for its short copy.
  pad::save_keyboard_bindings();
}
