// The PAD functions: init, read, rumble, clamps, keyboard tables and controller mapping defaults.
#include "easel/input/pad.h"

#include "easel/input/input.h"
#include "easel/input/pad_binding.h"
#include "easel/input/pad_file_format.h"
#include "easel/log.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <cmath>
#include <cstring>

namespace easel::pad {
namespace {

// Implements the console's PAD calls on top of the routed input and the controller records.
// PADInit copies the default keyboard tables to the active ones, loads the saved bindings and adds
// an input layer; PADRead requires it, routes pending input and then fills four ports. Clamping is
// a separate step on the filled records. The PAD calls that change the active keyboard tables hold
// the input mutex, as PADRead does, so a read sees no half-made change.
constexpr LogModule Log{"easel::pad"};

// SDL gamepad buttons.
enum : uint32_t {
  // Unbound lies outside SDL's button numbers and marks a PAD button that starts without a native
  // one.
  South = 0, East = 1, West = 2, North = 3, Back = 4, Start = 6, LeftShoulder = 9, RightShoulder = 10,
  DpadUp = 11, DpadDown = 12, DpadLeft = 13, DpadRight = 14, Misc3 = 22, Misc4 = 23, Unbound = 0xFFFFFFFF,
};

struct PadModule {
  bool initialized = false;
  bool keyboard_loaded = false;
  // 0 means that no layer has been added yet.
  uint64_t layer = 0;
  KeyboardPortBindings defaults[4] = {default_keyboard(), default_keyboard(), default_keyboard(), default_keyboard()};
  KeyboardPortBindings active[4] = {default_keyboard(), default_keyboard(), default_keyboard(), default_keyboard()};
};
PadModule g_pad;

using Lock = std::lock_guard<std::recursive_mutex>;

} // namespace

namespace {
// PADSetDefaultMapping's replacements: button maps by type selector, and the common axis map.
struct DefaultOverrides {
  // A selector without an entry uses the built-in table in default_button_map.
  std::map<int, std::array<input::ButtonMapping, 12>> buttons;
  std::optional<std::array<input::AxisMapping, 10>> axes;
};
// Created at first use and never destroyed, so it stays usable while other statics are torn down
// at exit.
DefaultOverrides& overrides() {
  static auto* o = new DefaultOverrides();
  return *o;
}
} // namespace

// Types 2 to 9 and 11 select themselves, apart from the one product that gets 12. Others, such as
// 0 and 10, share selector 1, so an override for 1 reaches them all.
int mapping_selector(int type, uint16_t product) {
  if (type == 7 && product == 0x2073) return 12;
  if ((type >= 2 && type <= 9) || type == 11) return type;
  return 1;
}

// Needs 12 button entries and 10 axis entries where the pointers are not null, and copies them. A
// selector out of range drops only the buttons; the axis map does not depend on it.
void set_default_mapping(const input::ButtonMapping* buttons, const input::AxisMapping* axes, int selector) {
  if (buttons != nullptr && ((selector >= 1 && selector <= 9) || selector == 11 || selector == 12)) {
    std::array<input::ButtonMapping, 12> b;
    std::copy(buttons, buttons + 12, b.begin());
    overrides().buttons[selector] = b;
  }
  if (axes != nullptr) {
    std::array<input::AxisMapping, 10> a;
    std::copy(axes, axes + 10, a.begin());
    overrides().axes = a;
  }
}

bool initialized() { return g_pad.initialized; }
// Ports above 3 get the last port's table instead of reading past the array.
KeyboardPortBindings& keyboard_default(uint32_t port) { return g_pad.defaults[std::min(port, 3u)]; }

void default_button_map(int type, uint16_t product, input::ButtonMapping out[12]) {
  if (auto it = overrides().buttons.find(mapping_selector(type, product)); it != overrides().buttons.end()) {
    std::copy(it->second.begin(), it->second.end(), out);
    return;
  }
  // A B X Y START Z L R up down left right
  uint32_t natives[12] = {South, East, West, North, Start, RightShoulder, Unbound, Unbound,
                          DpadUp, DpadDown, DpadLeft, DpadRight};
  // Index 1 is B and 2 is X, so this swaps them: B takes the West button and X the East one.
  if (type == 2 || type == 3) {
    natives[1] = West;
    natives[2] = East;
  } else if (type == 7 && product == 0x2073) {
    natives[1] = West;
    natives[2] = East;
    // Here Z moves to Back, which frees the right shoulder for R and lets the left one serve as L.
    natives[5] = Back;
    natives[6] = LeftShoulder;
    natives[7] = RightShoulder;
  } else if (type == 11) {
    natives[1] = West;
    natives[2] = East;
    natives[6] = Misc3;
    natives[7] = Misc4;
  }
  // The native list and kKeyButtonOrder are paired by index, so both must keep the same order.
  for (size_t i = 0; i < 12; ++i) out[i] = {natives[i], kKeyButtonOrder[i]};
}

void default_axis_map(input::AxisMapping out[10]) {
  if (overrides().axes) {
    std::copy(overrides().axes->begin(), overrides().axes->end(), out);
    return;
  }
  for (uint32_t id = 0; id < 10; ++id) {
    input::AxisMapping& m = out[id];
    m.pad_axis = id;
    m.native_button = -1;
    // Ids 0 to 7 are plus and minus pairs, two per stick axis. Id 2, left Y+, gives native axis 1
    // with sign -1, and id 3 gives the same axis with sign 1. Ids 8 and 9 become the trigger axes
    // 4 and 5.
    if (id < 8) {
      m.native_axis = static_cast<int32_t>(id / 2);
      const bool y = (id / 2) % 2 == 1; // SDL's Y grows downward; PAD up is positive
      const bool positive_dir = id % 2 == 0;
      m.sign = (positive_dir != y) ? 1 : -1;
    } else {
      m.native_axis = static_cast<int32_t>(id - 4);
      m.sign = 1;
    }
  }
}

KeyboardPortBindings& keyboard_port(uint32_t port) { return g_pad.active[std::min(port, 3u)]; }

void reset_for_tests() {
  Lock lock(input::input_mutex());
  // The layer must go before g_pad is overwritten, as its id would be lost and the layer would
  // stay registered.
  if (g_pad.layer != 0) input::remove_layer(g_pad.layer);
  g_pad = PadModule{};
  overrides() = DefaultOverrides{};
  binding::reset_ports();
}

} // namespace easel::pad

using namespace easel;
using pad::g_pad;
using pad::Log;
using Lock = std::lock_guard<std::recursive_mutex>;

uint32_t PADInit() {
  Lock lock(input::input_mutex());
  if (g_pad.initialized) return 1;
  g_pad.initialized = true;
  // This copy has to precede load_keyboard_bindings, which writes into the active table;
  // afterwards it would wipe out the loaded keys.
  std::memcpy(g_pad.active, g_pad.defaults, sizeof(g_pad.active));
  if (!g_pad.keyboard_loaded) {
    g_pad.keyboard_loaded = true;
    pad::load_keyboard_bindings();
  }
  if (g_pad.layer == 0) {
    input::LayerDesc d;
    d.name = "easel.pad";
    d.priority = 0;
    d.on_event = &binding::pad_layer_on_event;
    d.enabled = true;
    g_pad.layer = input::add_layer(d);
  }
  return 1;
}

uint32_t PADRead(PADStatus* status) {
  // Held across the whole read: the main thread's routing and gamepad changes wait for it.
  Lock lock(input::input_mutex());
  if (!g_pad.initialized) Log.fatal("PADRead called before PADInit()!");
  // Routing first makes the statuses below reflect the input that was waiting.
  input::route();
  uint32_t mask = 0;
  for (uint32_t port = 0; port < 4; ++port) {
    PADStatus& s = status[port];
    // Clearing first removes the caller's old values, so a port without input reads as zeros with
    // err -1.
    s = PADStatus{};
    if (!binding::fill_pad_status(port, s)) {
      s.err = -1;
      continue;
    }
    input::ControllerRecord* c = input::controller_for_port(port);
    // A port can be filled without a controller behind it; it keeps its status but gets no rumble
    // bit.
    if (c == nullptr) continue;
    // Port 0 sets 0x80000000 and port 3 sets 0x10000000.
    if (c->has_rumble) mask |= 1u << (31 - port);
    // A colour change waits for this read and is sent once, since the flag is then cleared.
    if (c->has_rgb_led && c->led_pending) {
      SDL_SetGamepadLED(c->gamepad, c->led_red, c->led_green, c->led_blue);
      c->led_pending = 0;
    }
  }
  return mask;
}

void PADControlMotor(int32_t port, int32_t command) {
  if (port < 0 || port > 3 || command < 0 || command > 2) return;
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = input::controller_for_port(static_cast<uint32_t>(port));
  if (c == nullptr) return;
  uint16_t low = 0, high = 0;
  uint32_t duration = 0;
  // The adapter receives the command coded as (low, high) instead of strengths: 0 gives (0, 1), 1
  // gives (1, 1) and 2 gives (0, 0).
  if (c->is_gc_adapter) {
    low = command == 1 ? 1 : 0;
    high = command == 2 ? 0 : 1;
  } else if (command == 0) {
    // Both levels are zero for commands 0 and 2; only the duration tells them apart.
    duration = 1;
  } else if (command == 1) {
    low = c->rumble_low;
    high = c->rumble_high;
  }
  input::rumble_gamepad(static_cast<uint32_t>(c->instance), low, high, duration);
}

uint32_t PADReset(uint32_t) { return 1; }
uint32_t PADRecalibrate(uint32_t) { return 1; }

namespace {

// Takes off a dead zone of 30 and caps the input at 180, so results run from 0 to 150: 31 gives 1
// and 200 gives 150.
uint8_t clamp_trigger(uint8_t v) { return v > 30 ? static_cast<uint8_t>(std::min<int>(v, 180) - 30) : 0; }

// Limits a stick to an octagon reaching m along an axis and q on both axes at the diagonal, after
// a dead zone n, which must be below 127. With 72, 40, 15, the input (127, 0) gives (72, 0) and
// (127, 127) gives (40, 40).
void clamp_stick(int8_t& sx, int8_t& sy, int m, int q, int n) {
  const int x = sx, y = sy;
  const int a = std::abs(x), b = std::abs(y);
  if (a <= n && b <= n) {
    sx = sy = 0;
    return;
  }
  int X = (std::max(a - n, 0) * m) / (127 - n);
  int Y = (std::max(b - n, 0) * m) / (127 - n);
  // The edge from (m, 0) to (q, q) is where this weighted sum equals q * m. For (72, 72) it is
  // 5184 against 2880, so both values shrink by that ratio to 40.
  const int d = Y > X ? Y * q + X * (m - q) : X * q + Y * (m - q);
  if (q * m < d) {
    X = X * q * m / d;
    Y = Y * q * m / d;
  }
  sx = static_cast<int8_t>(x < 0 ? -X : X);
  sy = static_cast<int8_t>(y < 0 ? -Y : Y);
}

// Moves each axis toward zero by n, so output starts without a jump, then shortens vectors longer
// than r while keeping their direction. With r 56 and n 15, (100, 100) becomes (85, 85), of length
// 120, and then (39, 39).
void clamp_circle(int8_t& sx, int8_t& sy, int r, int n) {
  auto dead = [n](int v) { return (v > -n && v < n) ? 0 : (v > 0 ? v - n : v + n); };
  int x = dead(sx), y = dead(sy);
  const int len2 = x * x + y * y;
  if (r * r < len2) {
    const int len = static_cast<int>(std::sqrt(static_cast<double>(len2)));
    x = x * r / len;
    y = y * r / len;
  }
  sx = static_cast<int8_t>(x);
  sy = static_cast<int8_t>(y);
}

} // namespace

// Apply this once per read: a second pass takes the dead zones off again, turning a trigger of 180
// into 150 and then 120.
void PADClamp(PADStatus* status) {
  for (int p = 0; p < 4; ++p) {
    PADStatus& s = status[p];
    if (s.err != 0) continue;
    s.triggerL = clamp_trigger(s.triggerL);
    s.triggerR = clamp_trigger(s.triggerR);
    clamp_stick(s.stickX, s.stickY, 72, 40, 15);
    clamp_stick(s.cStickX, s.cStickY, 59, 31, 15);
  }
}

// The alternative to PADClamp, with a round stick limit; using both on one record would also
// subtract the dead zones twice.
void PADClampCircle(PADStatus* status) {
  for (int p = 0; p < 4; ++p) {
    PADStatus& s = status[p];
    if (s.err != 0) continue;
    s.triggerL = clamp_trigger(s.triggerL);
    s.triggerR = clamp_trigger(s.triggerR);
    clamp_circle(s.stickX, s.stickY, 56, 15);
    clamp_circle(s.cStickX, s.cStickY, 44, 15);
  }
}

// Changes only the active table, so a setting made before the first PADInit is overwritten by the
// defaults.
void PADEnableKeyboard(uint32_t port, bool enabled) {
  if (port > 3) return;
  Lock lock(input::input_mutex());
  g_pad.active[port].enabled = enabled ? 1 : 0;
}

namespace {

uint32_t padId(const KeyButtonBinding& k) { return k.pad_button; }
uint32_t padId(const KeyAxisBinding& k) { return k.pad_axis; }

// Sets the key of each active entry with the same PAD id; stops at the first entry without a match.
template <class Binding, size_t N> bool bindKeys(Binding (&active)[N], const Binding* bindings) {
  // The caller must supply N entries, in any order since they are matched by id. Keys set before a
  // failed match stay set, so false can mean a partly changed table.
  for (size_t i = 0; i < N; ++i) {
    auto* it = std::find_if(std::begin(active), std::end(active),
                            [&](const Binding& k) { return padId(k) == padId(bindings[i]); });
    if (it == std::end(active)) return false;
    it->key = bindings[i].key;
  }
  return true;
}

} // namespace

bool PADPortBindKeys(uint32_t port, const KeyButtonBinding* bindings) {
  if (port > 3 || bindings == nullptr) return false;
  Lock lock(input::input_mutex());
  return bindKeys(g_pad.active[port].buttons, bindings);
}

bool PADPortBindKeyAxes(uint32_t port, const KeyAxisBinding* bindings) {
  if (port > 3 || bindings == nullptr) return false;
  Lock lock(input::input_mutex());
  return bindKeys(g_pad.active[port].axes, bindings);
}

void PADResetKeyBindings(uint32_t port) {
  if (port > 3) return;
  Lock lock(input::input_mutex());
  // This restores the built-in table, not g_pad.defaults, which can differ through
  // keyboard_default.
  g_pad.active[port] = pad::default_keyboard();
}

bool PADCanRumble(uint32_t port) {
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = input::controller_for_port(port);
  // Adapters are excluded here although PADRead sets their rumble bit from has_rumble alone.
  return c != nullptr && !c->is_gc_adapter && c->has_rumble;
}

bool PADSetRumbleStrength(uint32_t port, uint16_t low, uint16_t high) {
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = input::controller_for_port(port);
  if (c == nullptr || c->is_gc_adapter || !c->has_rumble) return false;
  // Loading comes first so that the strengths are stored after whatever the load puts in the
  // record.
  __PADLoadMapping(c);
  c->rumble_low = low;
  c->rumble_high = high;
  return true;
}

void PADSetPortStatus(uint32_t port, const PADStatus* status) {
  // Null is refused because a null status is how the clear calls remove an injected one.
  if (port > 3 || status == nullptr) return;
  binding::set_injected_status(port, status);
}
void PADClearPortStatus(uint32_t port) { binding::set_injected_status(port, nullptr); }
void PADClearAllPortStatus() {
  for (uint32_t p = 0; p < 4; ++p) binding::set_injected_status(p, nullptr);
}
bool PADTakePortReset(uint32_t port) { return binding::take_input_released(port); }
bool PADPortBlocked(uint32_t port) { return binding::port_blocked(port); }
// Before PADInit the layer id passed on is 0.
void PADSetInputBlocked(bool blocked) { binding::set_input_blocked(blocked, g_pad.layer); }

// Only single bits have names; a combination such as 0x0003 gives null.
const char* PADButtonName(uint32_t button) {
  switch (button) {
  case 0x0001: return "Left";
  case 0x0002: return "Right";
  case 0x0004: return "Down";
  case 0x0008: return "Up";
  case 0x0010: return "Z";
  case 0x0020: return "R";
  case 0x0040: return "L";
  case 0x0100: return "A";
  case 0x0200: return "B";
  case 0x0400: return "X";
  case 0x0800: return "Y";
  case 0x1000: return "Start";
  default: return nullptr;
  }
}

const char* PADAxisName(uint32_t axis) {
  // The order follows the axis ids of default_axis_map, plus before minus.
  static const char* const names[10] = {"Left X+",  "Left X-",  "Left Y+",  "Left Y-",   "Right X+",
                                        "Right X-", "Right Y+", "Right Y-", "Trigger L", "Trigger R"};
  return axis < 10 ? names[axis] : nullptr;
}

const char* PADAxisDirectionName(uint32_t axis) {
  static const char* const names[10] = {"Right", "Left", "Up", "Down", "Right", "Left", "Up", "Down", "N/A", "N/A"};
  return axis < 10 ? names[axis] : nullptr;
}

// Returns the record's own map, not a copy, so edits take effect in place. The lock ends at the
// return and does not cover later use of the pointer.
input::ButtonMapping* PADPortButtonMap(uint32_t port, uint32_t* count) {
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = input::controller_for_port(port);
  if (c == nullptr) {
    if (count) *count = 0;
    return nullptr;
  }
  __PADLoadMapping(c);
  if (count) *count = 12;
  return c->button_map;
}

input::AxisMapping* PADPortAxisMap(uint32_t port, uint32_t* count) {
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = input::controller_for_port(port);
  if (c == nullptr) {
    if (count) *count = 0;
    return nullptr;
  }
  __PADLoadMapping(c);
  if (count) *count = 10;
  return c->axis_map;
}

// Unlike the two map calls, this does not bring the mapping up first, so the tuning is what the
// record holds now.
input::ControllerTuning* PADPortTuning(uint32_t port) {
  Lock lock(input::input_mutex());
  input::ControllerRecord* c = input::controller_for_port(port);
  return c ? &c->tuning : nullptr;
}
