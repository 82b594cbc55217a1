// The open SDL gamepads and the ports they serve.
#include "easel/gamepad.h"

#include "easel/input.h"
#include "easel/log.h"

#include <SDL3/SDL.h>

#include <unordered_map>

namespace easel::input {
namespace {

// Keeps one record for each open gamepad, keyed by SDL's joystick instance id, and answers queries
// about it by instance or by port. on_gamepad_added opens the pad and stores its record,
// on_gamepad_removed closes and erases it, and the other functions look records up in between. The
// map is shared under the input mutex, which is recursive, so a caller that already holds it may
// call in. Ports are not stored here: SDL's player index is asked each time.
constexpr LogModule Log{"easel::gamepad"};

// Allocated once and not deleted, so the map stays usable while other static objects are destroyed
// at exit.
std::unordered_map<uint32_t, ControllerRecord>& records() {
  static auto* r = new std::unordered_map<uint32_t, ControllerRecord>();
  return *r;
}

// The caller must hold the input mutex. The pointer survives later insertions but not the erasure
// of its own entry.
ControllerRecord* record_of(uint32_t instance) {
  auto it = records().find(instance);
  return it == records().end() ? nullptr : &it->second;
}

using Lock = std::lock_guard<std::recursive_mutex>;

} // namespace

void init_gamepads() {
  if (!SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC | SDL_INIT_GAMEPAD | SDL_INIT_SENSOR)) {
    Log.fatal("Failed to initialize SDL subsystems: {}", SDL_GetError());
  }
}

// Returns the instance id that the other functions take, or 0xFFFFFFFF when the pad cannot be
// opened or is turned away.
uint32_t on_gamepad_added(uint32_t which) {
  SDL_Gamepad* pad = SDL_OpenGamepad(which);
  if (pad == nullptr) return 0xFFFFFFFF;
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
  rec.instance = static_cast<int32_t>(SDL_GetJoystickID(SDL_GetGamepadJoystick(pad)));
  const SDL_PropertiesID props = SDL_GetGamepadProperties(pad);
  // The last argument is the answer when SDL has not set the property: rumble is then assumed
  // present, an RGB LED absent.
  rec.has_rumble = SDL_GetBooleanProperty(props, SDL_PROP_GAMEPAD_CAP_RUMBLE_BOOLEAN, true);
  rec.has_rgb_led = SDL_GetBooleanProperty(props, SDL_PROP_GAMEPAD_CAP_RGB_LED_BOOLEAN, false);
  const SDL_GamepadType type = SDL_GetGamepadType(pad);
  // The type alone is not enough: a pad of that type with another product id keeps the default
  // tuning.
  if (rec.is_gc_adapter || (type == SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO && pid == 0x2073)) {
    rec.tuning.trigger_buttons_from_analog = 0;
  }
  const char* name = SDL_GetGamepadName(pad);
  Log.report(EASEL_LOG_INFO, "Added controller '{}' (instance {}, vid {:04x}, pid {:04x}, type {})",
             name ? name : "unknown", rec.instance, vid, pid, static_cast<int>(type));
  const auto instance = static_cast<uint32_t>(rec.instance);
  Lock lock(input_mutex());
  // SDL hands out a new gamepad for a re-added instance: the old handle is closed, not leaked.
  if (ControllerRecord* old = record_of(instance); old != nullptr && old->gamepad != pad) {
    SDL_CloseGamepad(old->gamepad);
  }
  // Replaces a duplicate's record whole, so tuning changed on the old one returns to its defaults.
  records()[instance] = rec;
  return instance;
}

void on_gamepad_removed(uint32_t instance) {
  Lock lock(input_mutex());
  ControllerRecord* rec = record_of(instance);
  if (rec == nullptr) return;
  // The name is read before the close, which ends the handle's life, and the erase comes last
  // because rec points into the map.
  const char* name = SDL_GetGamepadName(rec->gamepad);
  Log.report(EASEL_LOG_INFO, "Removed controller '{}' (instance {})", name ? name : "unknown", instance);
  SDL_CloseGamepad(rec->gamepad);
  records().erase(instance);
}

// The lock ends on return, while the pointer is good only until that gamepad is removed.
ControllerRecord* controller_for_port(uint32_t port) {
  Lock lock(input_mutex());
  for (auto& [instance, rec] : records()) {
    if (SDL_GetGamepadPlayerIndex(rec.gamepad) == static_cast<int>(port)) return &rec;
  }
  return nullptr;
}

// 0 means no pad on the port; SDL never uses it as an instance id.
uint32_t instance_for_port(uint32_t port) {
  ControllerRecord* rec = controller_for_port(port);
  return rec ? static_cast<uint32_t>(rec->instance) : 0;
}

// -1 covers both an unknown instance and a pad without a player index.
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

// Zero strength for both motors ends a running effect.
void stop_all_rumble() {
  Lock lock(input_mutex());
  for (auto& [instance, rec] : records()) {
    if (rec.has_rumble) (void)SDL_RumbleGamepad(rec.gamepad, 0, 0, 0);
  }
}

} // namespace easel::input
