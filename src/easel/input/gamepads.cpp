// The open SDL gamepads and the ports they serve.
#include "easel/input/gamepad.h"

#include "easel/easel.h"
#include "easel/input/input.h"
#include "easel/input/motion.h"
#include "easel/input/pad_file_format.h"
#include "easel/log.h"
#include "files/fs.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <unordered_map>

namespace easel::input {
namespace {

constexpr LogModule Log{"easel::gamepad"};

// Allocated once and never destroyed, so the table can still be used while static objects are
// being torn down. Pointers to records survive insertions of other gamepads, but not the erasure
// of their own.
std::unordered_map<uint32_t, ControllerRecord>& records() {
  static auto* r = new std::unordered_map<uint32_t, ControllerRecord>();
  return *r;
}

ControllerRecord* record_of(uint32_t instance) {
  auto it = records().find(instance);
  return it == records().end() ? nullptr : &it->second;
}

using Lock = std::lock_guard<std::recursive_mutex>;

// Held in memory after the first use. The initial values here are what stays in force when there
// is no file, or one that cannot be read or parsed.
struct Preferences {
  bool loaded = false;
  PortPreference ports[4];
  uint16_t rumble_low = 0x8000;
  uint16_t rumble_high = 0x8000;
};
Preferences& prefs() {
  static auto* p = new Preferences();
  return *p;
}

// An empty path means no config directory is set: loading then keeps the defaults and saving does
// nothing.
std::filesystem::path preferences_path() {
  const char* dir = easel::config().config_path;
  if (dir == nullptr || *dir == '\0') return {};
  return fs::utf8_to_path(dir) / "controller_ports.dat";
}

void load_port_preferences() {
  Preferences& p = prefs();
  // Set before the read, so a missing or invalid file is tried and warned about once and not on
  // every use.
  p.loaded = true;
  const std::filesystem::path path = preferences_path();
  if (path.empty()) return;
  const auto bytes = fs::read_file(path, pad::kMaxControllerFileBytes);
  // The SDL error is copied at once, because a later SDL call could replace it.
  if (!bytes) {
    // A missing file is the first start's; one that is there but cannot be read (a pipe) is said.
    const std::string why = SDL_GetError();
    if (std::error_code ec; std::filesystem::exists(path, ec)) {
      Log.report(EASEL_LOG_WARNING, "Controller port preferences not read, the defaults stay: {}", why);
    }
    return;
  }
  const auto file = pad::parse_port_preferences(*bytes);
  if (!file) {
    Log.report(EASEL_LOG_WARNING, "Ignoring invalid controller port preference file '{}'", fs::path_to_utf8(path));
    return;
  }
  std::copy(std::begin(file->ports), std::end(file->ports), p.ports);
  // The ports are taken over even when the file carries no rumble strengths; the defaults then
  // stand.
  if (file->has_rumble) {
    p.rumble_low = file->rumble_low;
    p.rumble_high = file->rumble_high;
  }
}

void ensure_port_preferences() {
  if (!prefs().loaded) load_port_preferences();
}

// Writes all four ports and both strengths together, so the preferences must have been loaded
// first, or the defaults would replace what the file held. A failure is only logged; the values in
// memory stay changed.
void save_port_preferences() {
  const std::filesystem::path path = preferences_path();
  if (path.empty()) return;
  const Preferences& p = prefs();
  const std::vector<uint8_t> bytes = pad::encode_port_preferences(p.ports, p.rumble_low, p.rumble_high);
  fs::AtomicFileWriter w = fs::AtomicFileWriter::open(path, fs::AtomicFileWriter::Empty);
  if (!w.is_open()) {
    Log.report(EASEL_LOG_WARNING, "Failed to open controller port preference file '{}': {}", fs::path_to_utf8(path),
               SDL_GetError());
    return;
  }
  if (!fs::write_exact(w.stream(), bytes.data(), bytes.size()) || !w.commit()) {
    Log.report(EASEL_LOG_WARNING, "Failed to write controller port preference file '{}': {}",
               fs::path_to_utf8(path), SDL_GetError());
  }
}

void guid_vendor_product(const std::string& text, uint16_t& vendor, uint16_t& product) {
  const SDL_GUID guid = SDL_StringToGUID(text.c_str());
  SDL_GetJoystickGUIDInfo(guid, &vendor, &product, nullptr, nullptr);
}

} // namespace

// Brings differently written serials to one form: "AB:12-CD" becomes "ab12cd". Only ASCII capitals
// are changed, whatever the locale.
std::string normalize_serial(const char* serial) {
  std::string out;
  for (const char* p = serial ? serial : ""; *p != '\0'; ++p) {
    if (*p == '-' || *p == ':') continue;
    out += (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
  }
  return out;
}

bool serials_match(const std::string& a, const std::string& b) {
  // An absent serial identifies nothing, so two devices without one do not count as the same.
  if (a.empty() || b.empty()) return false;
  return normalize_serial(a.c_str()) == normalize_serial(b.c_str());
}

DeviceIdentity device_identity(SDL_Gamepad* gamepad) {
  DeviceIdentity d;
  char text[33] = {};
  SDL_GUIDToString(SDL_GetGamepadGUIDForID(SDL_GetGamepadID(gamepad)), text, sizeof(text));
  d.guid = text;
  d.serial = normalize_serial(SDL_GetGamepadSerial(gamepad));
  return d;
}

// With equal GUIDs a stored serial must match too, which tells two pads of one model apart;
// without a stored serial the GUID is enough for 2. With different GUIDs the result is 1 at best,
// and that takes equal serials, vendor and product, as when one pad shows another GUID on a
// different connection.
int match_port_preference(const PortPreference& p, const DeviceIdentity& d) {
  if (p.guid.empty()) return 0;
  if (p.guid == d.guid) return p.serial.empty() || serials_match(p.serial, d.serial) ? 2 : 0;
  if (!serials_match(p.serial, d.serial)) return 0;
  uint16_t pv = 0, pp = 0, dv = 0, dp = 0;
  guid_vendor_product(p.guid, pv, pp);
  guid_vendor_product(d.guid, dv, dp);
  // Zero stands for an id the GUID does not carry, so two zeros must not pass for the same model.
  return pv != 0 && pp != 0 && pv == dv && pp == dp ? 1 : 0;
}

// Clears the ports that have a preference, then fills them in port order from the open gamepads.
// The lock is recursive, so callers may already hold it.
void assign_port() {
  Lock lock(input_mutex());
  ensure_port_preferences();
  const Preferences& p = prefs();
  // With no preference at all, the player indices SDL gave are left alone.
  if (std::all_of(std::begin(p.ports), std::end(p.ports), [](const PortPreference& x) { return x.kind == 0; })) {
    return;
  }
  for (auto& [instance, rec] : records()) {
    const int index = SDL_GetGamepadPlayerIndex(rec.gamepad);
    // All such ports are vacated before any is filled, so a gamepad sitting on the wrong one does
    // not share it with the preferred device. A port of kind 1 is emptied here and skipped below,
    // which keeps it without a controller.
    if (index >= 0 && index <= 3 && p.ports[index].kind != 0) SDL_SetGamepadPlayerIndex(rec.gamepad, -1);
  }
  std::vector<uint32_t> assigned;
  for (int port = 0; port < 4; ++port) {
    if (p.ports[port].kind != 2) continue;
    ControllerRecord* fallback = nullptr;
    ControllerRecord* chosen = nullptr;
    for (auto& [instance, rec] : records()) {
      // A gamepad serves one port only. If ports 0 and 1 both store the same GUID without a
      // serial, the first pad found goes to port 0 and the second to port 1.
      if (std::find(assigned.begin(), assigned.end(), instance) != assigned.end()) continue;
      const int m = match_port_preference(p.ports[port], device_identity(rec.gamepad));
      if (m == 2) {
        chosen = &rec;
        break;
      }
      // A model match is only remembered while the search goes on, as an exact match may still
      // come later in the table, whose order is unspecified.
      if (m == 1 && fallback == nullptr) fallback = &rec;
    }
    if (chosen == nullptr) chosen = fallback;
    if (chosen != nullptr) {
      SDL_SetGamepadPlayerIndex(chosen->gamepad, port);
      assigned.push_back(static_cast<uint32_t>(chosen->instance));
    }
  }
}

// Changes and saves the stored choice only; player indices move when assign_port next runs. Ports
// above 3 are ignored.
void set_port_preference(uint32_t port, SDL_Gamepad* gamepad) {
  if (port > 3) return;
  Lock lock(input_mutex());
  // Loading first keeps the other ports' stored choices, which the save below writes out again.
  ensure_port_preferences();
  PortPreference& p = prefs().ports[port];
  if (gamepad != nullptr) {
    const DeviceIdentity d = device_identity(gamepad);
    p = {2, d.guid, d.serial};
  } else {
    p = {1, {}, {}};
  }
  save_port_preferences();
}

const PortPreference& port_preference(uint32_t port) {
  Lock lock(input_mutex());
  ensure_port_preferences();
  // A port above 3 reads port 3. The reference outlives the lock and shows later changes, because
  // the preferences object is modified in place and never freed.
  return prefs().ports[std::min(port, 3u)];
}

void default_rumble_strength(uint16_t& low, uint16_t& high) {
  Lock lock(input_mutex());
  ensure_port_preferences();
  low = prefs().rumble_low;
  high = prefs().rumble_high;
}

void set_default_rumble_strength(uint16_t low, uint16_t high) {
  Lock lock(input_mutex());
  ensure_port_preferences();
  prefs().rumble_low = low;
  prefs().rumble_high = high;
  save_port_preferences();
}

// Clears the loaded flag along with the values; the file itself is not touched.
void reset_port_preferences() {
  Lock lock(input_mutex());
  prefs() = Preferences{};
}

void init_gamepads() {
  if (!SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC | SDL_INIT_GAMEPAD | SDL_INIT_SENSOR)) {
    Log.fatal("Failed to initialize SDL subsystems: {}", SDL_GetError());
  }
}

// Opens the gamepad, drops repeats and refused devices, then stores a fresh record and reassigns
// the ports. A refusal returns 0xFFFFFFFF, which is -1 as a signed number.
uint32_t on_gamepad_added(uint32_t which) {
  SDL_Gamepad* pad = SDL_OpenGamepad(which);
  if (pad == nullptr) return 0xFFFFFFFF;
  const auto instance = static_cast<uint32_t>(SDL_GetJoystickID(SDL_GetGamepadJoystick(pad)));
  {
    Lock lock(input_mutex());
    // SDL may say a gamepad was added twice (it does for a virtual one): the open gave the one already held,
    // a reference more. The record stays, with the mapping its file gave and what was set on it since.
    if (ControllerRecord* held = record_of(instance); held != nullptr && held->gamepad == pad) {
      // Gives back the extra reference, so that the single close on removal really releases the
      // gamepad.
      SDL_CloseGamepad(pad);
      return instance;
    }
  }
  const uint16_t vid = SDL_GetGamepadVendor(pad);
  const uint16_t pid = SDL_GetGamepadProduct(pad);
  if (vid == 0x05AC && pid == 0x0003) { // a keyboard's media keys, not a game controller
    SDL_CloseGamepad(pad);
    return 0xFFFFFFFF;
  }
  ControllerRecord rec;
  rec.gamepad = pad;
  rec.vendor = vid;
  rec.product = pid;
  rec.is_gc_adapter = vid == 0x057E && pid == 0x0337;
  rec.instance = static_cast<int32_t>(instance);
  const SDL_PropertiesID props = SDL_GetGamepadProperties(pad);
  // The fallbacks differ: a gamepad that does not state its abilities is taken to rumble but not
  // to have a colour LED.
  rec.has_rumble = SDL_GetBooleanProperty(props, SDL_PROP_GAMEPAD_CAP_RUMBLE_BOOLEAN, true);
  rec.has_rgb_led = SDL_GetBooleanProperty(props, SDL_PROP_GAMEPAD_CAP_RGB_LED_BOOLEAN, false);
  const SDL_GamepadType type = SDL_GetGamepadType(pad);
  if (rec.is_gc_adapter || (type == SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO && pid == 0x2073)) {
    rec.tuning.trigger_buttons_from_analog = 0;
  }
  const char* name = SDL_GetGamepadName(pad);
  Log.report(EASEL_LOG_INFO, "Added controller '{}' (instance {}, vid {:04x}, pid {:04x}, type {})",
             name ? name : "unknown", rec.instance, vid, pid, static_cast<int>(type));
  Lock lock(input_mutex());
  // SDL hands out a new gamepad for a re-added instance: the old handle is closed, not leaked.
  if (ControllerRecord* old = record_of(instance); old != nullptr && old->gamepad != pad) {
    SDL_CloseGamepad(old->gamepad);
  }
  // Stored before assign_port, which looks for candidates in this table only.
  records()[instance] = rec;
  assign_port();
  return instance;
}

// An instance without a record, such as a refused device, is ignored. The name is read before the
// close, since the handle is invalid afterwards.
void on_gamepad_removed(uint32_t instance) {
  Lock lock(input_mutex());
  ControllerRecord* rec = record_of(instance);
  if (rec == nullptr) return;
  const char* name = SDL_GetGamepadName(rec->gamepad);
  Log.report(EASEL_LOG_INFO, "Removed controller '{}' (instance {})", name ? name : "unknown", instance);
  SDL_CloseGamepad(rec->gamepad);
  records().erase(instance);
  // Run after the erase, so the closed handle is no longer visited and another matching gamepad
  // can take over the freed port.
  assign_port();
}

// Asks SDL for each gamepad's index on every call, as no port number is cached in the record. The
// pointer is good only until that gamepad is removed, so hold the input lock while using it.
ControllerRecord* controller_for_port(uint32_t port) {
  Lock lock(input_mutex());
  for (auto& [instance, rec] : records()) {
    if (SDL_GetGamepadPlayerIndex(rec.gamepad) == static_cast<int>(port)) return &rec;
  }
  return nullptr;
}

uint32_t instance_for_port(uint32_t port) {
  ControllerRecord* rec = controller_for_port(port);
  // 0 can stand for "none" because SDL never gives a valid joystick the id 0.
  return rec ? static_cast<uint32_t>(rec->instance) : 0;
}

int32_t player_index_of(uint32_t instance) {
  Lock lock(input_mutex());
  ControllerRecord* rec = record_of(instance);
  return rec ? SDL_GetGamepadPlayerIndex(rec->gamepad) : -1;
}

void rumble_gamepad(uint32_t instance, uint16_t low, uint16_t high, uint32_t duration_ms) {
  Lock lock(input_mutex());
  if (ControllerRecord* rec = record_of(instance)) (void)SDL_RumbleGamepad(rec->gamepad, low, high, duration_ms);
}

bool has_rumble(uint32_t instance) {
  Lock lock(input_mutex());
  ControllerRecord* rec = record_of(instance);
  return rec != nullptr && rec->has_rumble;
}

bool is_gc_adapter(uint32_t instance) {
  Lock lock(input_mutex());
  ControllerRecord* rec = record_of(instance);
  return rec != nullptr && rec->is_gc_adapter;
}

size_t controller_count() {
  Lock lock(input_mutex());
  return records().size();
}

// A copy taken under the lock, so callers can walk it while gamepads come and go; an instance in
// it may be gone by the time it is used.
std::vector<uint32_t> controller_instances() {
  Lock lock(input_mutex());
  std::vector<uint32_t> out;
  for (const auto& [instance, rec] : records()) out.push_back(instance);
  return out;
}

ControllerRecord* controller_record(uint32_t instance) {
  Lock lock(input_mutex());
  return record_of(instance);
}

std::string controller_name(uint32_t instance) {
  Lock lock(input_mutex());
  ControllerRecord* rec = record_of(instance);
  const char* name = rec ? SDL_GetGamepadName(rec->gamepad) : nullptr;
  return name ? name : "";
}

void set_player_index(uint32_t instance, int32_t index) {
  Lock lock(input_mutex());
  if (ControllerRecord* rec = record_of(instance)) SDL_SetGamepadPlayerIndex(rec->gamepad, index);
}

// Two zero strengths stop a running effect. The motion sensors are closed here as well, under the
// same lock.
void stop_all_rumble() {
  Lock lock(input_mutex());
  for (auto& [instance, rec] : records()) {
    if (rec.has_rumble) (void)SDL_RumbleGamepad(rec.gamepad, 0, 0, 0);
  }
  close_motion_sensors();
}

} // namespace easel::input
