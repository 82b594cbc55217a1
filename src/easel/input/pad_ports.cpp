// Per-port binding state: each port's binding set built from its controller mapping, keyboard
// table and extra bindings, fed by the "easel.pad" layer and read into PADStatus.
#include "easel/input/pad_binding.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace easel::binding {
namespace {

// Builds one binding set per port out of controller mapping, keyboard table and extra bindings,
// runs input events through it and reads the action values back as a PADStatus. Functions that
// need a port's bindings go through refresh, which rebuilds the set only when a snapshot of its
// sources differs. pad_layer_on_event changes the port's state, and fill_pad_status turns that
// state into button bits and stick ranges. Releases seen on the way are kept until
// take_input_released collects them. The order of these names is shared by the tables below: 12
// buttons, 6 axes, then 15 extended buttons.
constexpr const char* kActionNames[33] = {
    "easel.pad.a", "easel.pad.b", "easel.pad.x", "easel.pad.y", "easel.pad.z", "easel.pad.start",
    "easel.pad.l", "easel.pad.r", "easel.pad.up", "easel.pad.down", "easel.pad.left", "easel.pad.right",
    "easel.pad.left_x", "easel.pad.left_y", "easel.pad.right_x", "easel.pad.right_y", "easel.pad.trigger_l",
    "easel.pad.trigger_r", "easel.pad.ext.back", "easel.pad.ext.guide", "easel.pad.ext.misc1",
    "easel.pad.ext.misc2", "easel.pad.ext.misc3", "easel.pad.ext.misc4", "easel.pad.ext.misc5",
    "easel.pad.ext.misc6", "easel.pad.ext.right_paddle1", "easel.pad.ext.left_paddle1",
    "easel.pad.ext.right_paddle2", "easel.pad.ext.left_paddle2", "easel.pad.ext.right_stick",
    "easel.pad.ext.left_stick", "easel.pad.ext.touchpad"};
// Entry i is the PADStatus bit of kActionNames[i]; reordering one table without the other swaps
// buttons.
constexpr uint16_t kButtonBits[12] = {0x0100, 0x0200, 0x0400, 0x0800, 0x0010, 0x1000,
                                      0x0040, 0x0020, 0x0008, 0x0004, 0x0001, 0x0002};
// Entry i drives the action kActionNames[18 + i], so SDL button 4 is easel.pad.ext.back.
constexpr uint32_t kExtSdlButtons[15] = {4, 5, 15, 21, 22, 23, 24, 25, 16, 17, 18, 19, 8, 7, 20};
constexpr size_t kFirstAxis = 12;
constexpr size_t kFirstExt = 18;

// Runs from 0x2000 for i = 0 to 0x8000000 for i = 14, above the highest bit in kButtonBits,
// 0x1000.
uint32_t ext_bit(size_t i) { return 0x2000u << i; }

// What a port's binding set is built from. A new setting that build_binding_set reads must be
// added here and to the comparison, or changing it will not trigger a rebuild. Extra bindings are
// represented by change_count alone.
struct Snapshot {
  uint64_t gamepad_source = 0;
  uint8_t keyboard = 0;
  input::ButtonMapping button_map[12];
  input::AxisMapping axis_map[10];
  input::ControllerTuning tuning;
  KeyButtonBinding keys[12];
  KeyAxisBinding key_axes[10];
  uint64_t change_count = 0;

  bool operator==(const Snapshot& o) const {
    // Compares raw bytes, padding included, which is why refresh zeroes the arrays it has no data
    // for; leftover bytes would look like a change and force a rebuild.
    auto same_bytes = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; };
    return gamepad_source == o.gamepad_source && keyboard == o.keyboard && same_bytes(button_map, o.button_map) &&
           same_bytes(axis_map, o.axis_map) && same_bytes(tuning, o.tuning) && same_bytes(keys, o.keys) &&
           same_bytes(key_axes, o.key_axes) && change_count == o.change_count;
  }
};

// The binding set starts out empty rather than null, so it can be dereferenced at once. An
// override_layer of 0 means the layer is not created yet, and input_released stays set until it is
// taken.
struct PortBindingState {
  Snapshot snapshot;
  bool snapshot_valid = false;
  BindingSetRef binding_set = std::make_shared<const BindingSet>();
  std::unique_ptr<BindingState> state = create_state(nullptr);
  std::vector<Binding> extra_bindings;
  uint64_t change_count = 0;
  uint64_t override_layer = 0;
  PADStatus injected;
  bool injected_active = false;
  bool input_released = false;
};

PortBindingState g_ports[4];
bool g_input_blocked = false;

bool any_released(const std::vector<ActionChange>& changes) {
  return std::any_of(changes.begin(), changes.end(), [](const ActionChange& c) { return c.released != 0; });
}

/// A key code as an input on the Keyboard or Mouse source; false when unbound.
bool key_input(int32_t code, PhysicalInput& out) {
  if (code >= 0 && code <= 511) {
    out = {input::keyboard_source().id, KeyInput{static_cast<uint32_t>(code)}};
    return true;
  }
  if (code >= -6 && code <= -2) {
    // Maps -2 to button 1 and -6 to button 5; -1 matches neither range and counts as unbound.
    out = {input::mouse_source().id, MouseButtonInput{static_cast<uint8_t>(-code - 1)}};
    return true;
  }
  return false;
}

Binding make(const PhysicalInput& in, uint64_t action) {
  Binding b;
  b.input = in;
  b.action = action;
  return b;
}

/// The input of an axis mapping on source S: an axis half, else a button.
bool axis_mapping_input(const input::AxisMapping& m, uint64_t source, PhysicalInput& out, bool& is_axis) {
  // The axis wins when both fields are in range. With native_axis -1 and native_button 9 the
  // result is button 9. A sign of -1 picks half 2, and other values pick half 1.
  if (m.native_axis >= 0 && m.native_axis <= 5) {
    out = {source, GamepadAxisInput{static_cast<uint32_t>(m.native_axis), m.sign == -1 ? 2u : 1u}};
    is_axis = true;
    return true;
  }
  if (m.native_button >= 0 && m.native_button <= 25) {
    out = {source, GamepadButtonInput{static_cast<uint32_t>(m.native_button)}};
    is_axis = false;
    return true;
  }
  return false;
}

/// Extra bindings name inputs by kind; the port decides which source each kind means.
bool resolve_source(PhysicalInput& in, const Snapshot& snap) {
  // Whatever source the binding came with is overwritten; false means the port has no such device
  // now.
  if (std::holds_alternative<KeyInput>(in.input)) {
    if (snap.keyboard != 1) return false;
    in.source = input::keyboard_source().id;
  } else if (std::holds_alternative<MouseButtonInput>(in.input)) {
    if (snap.keyboard != 1) return false;
    in.source = input::mouse_source().id;
  } else {
    if (snap.gamepad_source == 0) return false;
    in.source = snap.gamepad_source;
  }
  return true;
}

BindingSetRef build_binding_set(const Snapshot& snap, const std::vector<Binding>& extra) {
  auto set = std::make_shared<BindingSet>();
  auto& out = set->bindings;
  const uint64_t s = snap.gamepad_source;
  if (s != 0) {
    bool have_l = false, have_r = false;
    for (const input::ButtonMapping& m : snap.button_map) {
      const uint64_t action = action_for_pad_button(m.pad_button);
      // Drops entries with an unknown pad button or a native button outside 0 to 25, such as an
      // unbound marker.
      if (action == 0 || m.native_button > 25) continue;
      out.push_back(make({s, GamepadButtonInput{m.native_button}}, action));
      have_l |= m.pad_button == PAD_TRIGGER_L;
      have_r |= m.pad_button == PAD_TRIGGER_R;
    }
    const bool dz = snap.tuning.use_dead_zones != 0;
    // Brings the raw setting to the 0..1 scale: 8000 becomes about 0.244.
    const float main_dz = dz ? snap.tuning.stick_dead_zone / 32767.0f : 0.0f;
    const float c_dz = dz ? snap.tuning.c_stick_dead_zone / 32767.0f : 0.0f;
    for (const input::AxisMapping& m : snap.axis_map) {
      const AxisSpec spec = axis_spec(m.pad_axis, main_dz, c_dz);
      PhysicalInput in;
      bool is_axis = false;
      if (spec.action == 0 || !axis_mapping_input(m, s, in, is_axis)) continue;
      Binding b = make(in, spec.action);
      b.scale = spec.scale;
      // A button standing in for an axis gets no dead zone.
      b.dead_zone = is_axis ? spec.dead_zone : 0.0f;
      out.push_back(b);
    }
    // Derives a digital L or R press from the input that drives the analog trigger (pad axis 8 or
    // 9), but only where no button is mapped to it directly, as have_l and have_r record.
    if (snap.tuning.trigger_buttons_from_analog) {
      auto from_trigger = [&](uint32_t pad_axis, uint16_t threshold, uint32_t bit) {
        for (const input::AxisMapping& m : snap.axis_map) {
          if (m.pad_axis != pad_axis) continue;
          PhysicalInput in;
          bool is_axis = false;
          if (axis_mapping_input(m, s, in, is_axis)) {
            Binding b = make(in, action_for_pad_button(bit));
            // The + 1 puts the threshold one raw step above the setting: 16383 becomes 16384 /
            // 32767. A setting of 0 gives 1 / 32767, so a trigger at rest stays below it, and
            // settings from 32767 up are held at 1.
            b.threshold = std::clamp((threshold + 1) / 32767.0f, 1.0f / 32767.0f, 1.0f);
            out.push_back(b);
          }
          // Only the first entry for this pad axis counts, even when it has no usable input.
          return;
        }
      };
      if (!have_l) from_trigger(8, snap.tuning.left_trigger_threshold, PAD_TRIGGER_L);
      if (!have_r) from_trigger(9, snap.tuning.right_trigger_threshold, PAD_TRIGGER_R);
    }
    // Extended buttons have no entry in the mapping, so they are bound directly for any connected
    // gamepad.
    for (size_t i = 0; i < 15; ++i) out.push_back(make({s, GamepadButtonInput{kExtSdlButtons[i]}}, pad_action()[kFirstExt + i]));
  }
  if (snap.keyboard == 1) {
    for (const KeyButtonBinding& k : snap.keys) {
      const uint64_t action = action_for_pad_button(k.pad_button);
      PhysicalInput in;
      if (action != 0 && key_input(k.key, in)) out.push_back(make(in, action));
    }
    for (const KeyAxisBinding& k : snap.key_axes) {
      const AxisSpec spec = axis_spec(k.pad_axis, 0.0f, 0.0f);
      PhysicalInput in;
      if (spec.action == 0 || !key_input(k.key, in)) continue;
      Binding b = make(in, spec.action);
      // The scale carries the direction: a key on an odd pad axis below 8 pushes its action
      // towards -1.
      b.scale = spec.scale;
      out.push_back(b);
    }
  }
  // Iterates over copies because resolve_source rewrites them; the stored list stays as given and
  // can be resolved again when the port's devices change. One modifier that cannot be resolved
  // drops the whole binding.
  for (Binding b : extra) {
    bool ok = resolve_source(b.input, snap);
    for (Modifier& m : b.modifiers) ok = ok && resolve_source(m.input, snap);
    if (ok && b.action != 0) out.push_back(std::move(b));
  }
  return set;
}

// Call with input_mutex held and a port from 0 to 3. It gathers the current sources into a
// snapshot and returns early when nothing differs from the last one, so calling it for every event
// and status read does not rebuild the set each time.
PortBindingState& refresh(uint32_t port) {
  PortBindingState& p = g_ports[port];
  Snapshot snap;
  const uint32_t instance = input::instance_for_port(port);
  if (input::ControllerRecord* c = input::controller_for_port(port)) {
    // Must come before the maps are copied, or the port would be built from maps that are not
    // loaded yet.
    if (!c->mapping_loaded) __PADLoadMapping(c);
    snap.gamepad_source = input::find_gamepad_source(instance);
    std::memcpy(snap.button_map, c->button_map, sizeof(snap.button_map));
    std::memcpy(snap.axis_map, c->axis_map, sizeof(snap.axis_map));
    snap.tuning = c->tuning;
  } else {
    std::memset(snap.button_map, 0, sizeof(snap.button_map));
    std::memset(snap.axis_map, 0, sizeof(snap.axis_map));
    std::memset(&snap.tuning, 0, sizeof(snap.tuning));
  }
  const KeyboardPortBindings& kb = pad::keyboard_port(port);
  snap.keyboard = kb.enabled;
  if (kb.enabled == 1) {
    std::memcpy(snap.keys, kb.buttons, sizeof(snap.keys));
    std::memcpy(snap.key_axes, kb.axes, sizeof(snap.key_axes));
  } else {
    std::memset(snap.keys, 0, sizeof(snap.keys));
    std::memset(snap.key_axes, 0, sizeof(snap.key_axes));
  }
  snap.change_count = p.change_count;
  if (p.snapshot_valid && snap == p.snapshot) return p;
  p.snapshot = snap;
  p.snapshot_valid = true;
  p.binding_set = build_binding_set(snap, p.extra_bindings);
  // Changing bindings can release actions that were held; that is recorded here so
  // take_input_released reports it too.
  if (any_released(rebind(*p.state, p.binding_set))) p.input_released = true;
  return p;
}

int clamp_round(float v, float scale, int lo, int hi) {
  // Rounds halves away from zero, then clamps: 0.5 * 127 = 63.5 gives 64, and 1.2 * 127 gives 127.
  return std::clamp(static_cast<int>(std::lround(v * scale)), lo, hi);
}

} // namespace

const std::vector<uint64_t>& pad_action() {
  // Names are interned once, on first use; later calls return the same list, indexed like
  // kActionNames.
  static const std::vector<uint64_t> ids = [] {
    std::vector<uint64_t> v;
    for (size_t i = 0; i < 33; ++i) {
      const bool axis = i >= kFirstAxis && i < kFirstExt;
      v.push_back(intern_binding_name(kActionNames[i], axis ? KindAxis : KindButton));
    }
    return v;
  }();
  return ids;
}

uint64_t action_for_pad_button(uint32_t bit) {
  // Accepts exactly one bit, and only one inside 0x1F7F: 0x0300 fails for having two bits, 0x0080
  // for lying outside the mask.
  if (bit == 0 || (bit & (bit - 1)) != 0 || (bit & 0x1F7F) == 0) return 0;
  for (size_t i = 0; i < 12; ++i) {
    if (kButtonBits[i] == bit) return pad_action()[i];
  }
  return 0;
}

uint64_t action_for_ext_button(uint32_t bit) {
  for (size_t i = 0; i < 15; ++i) {
    if (ext_bit(i) == bit) return pad_action()[kFirstExt + i];
  }
  return 0;
}

// Pad axes 0 to 7 come in pairs, even for the positive and odd for the negative direction of one
// action. Axis 5 gives index 12 + 5 / 2 = 14, easel.pad.right_x, with scale -1 and the C-stick
// dead zone. Axes 8 and 9 are the triggers, without a dead zone. Callers skip a spec whose action
// is 0.
AxisSpec axis_spec(uint32_t pad_axis, float main_dead_zone, float c_dead_zone) {
  if (pad_axis > 9) return {};
  const auto& a = pad_action();
  if (pad_axis >= 8) return {a[kFirstAxis + 4 + (pad_axis - 8)], 1.0f, 0.0f};
  const float scale = (pad_axis & 1) ? -1.0f : 1.0f;
  return {a[kFirstAxis + pad_axis / 2], scale, pad_axis < 4 ? main_dead_zone : c_dead_zone};
}

void set_port_bindings(uint32_t port, std::vector<Binding> bindings) {
  if (port > 3) return;
  std::lock_guard lock(input::input_mutex());
  g_ports[port].extra_bindings = std::move(bindings);
  // The snapshot compares this counter and not the list, so without the increment refresh would
  // keep the old set.
  ++g_ports[port].change_count;
}

// The port must be 0 to 3, as it indexes g_ports directly. Button bits are ORed into the status,
// so the caller clears it beforehand; on false the status is left untouched.
bool fill_pad_status(uint32_t port, PADStatus& status) {
  std::lock_guard lock(input::input_mutex());
  PortBindingState& p = refresh(port);
  BindingState& st = *p.state;
  if (p.override_layer == 0) p.override_layer = add_value_layer(st);
  const auto& a = pad_action();
  if (p.injected_active && !g_input_blocked) {
    const PADStatus& in = p.injected;
    // Zeros are written as well, so a button that is no longer set in the injected status goes
    // back to 0.
    for (size_t i = 0; i < 12; ++i) set_layer_value(st, p.override_layer, a[i], (in.buttons & kButtonBits[i]) ? 1.0f : 0.0f);
    for (size_t i = 0; i < 15; ++i) {
      set_layer_value(st, p.override_layer, a[kFirstExt + i], (in.extButtons & ext_bit(i)) ? 1.0f : 0.0f);
    }
    // A stick of -128 gives slightly less than -1; clamp_round brings it back to -127 below.
    const float sticks[4] = {in.stickX / 127.0f, in.stickY / 127.0f, in.cStickX / 127.0f, in.cStickY / 127.0f};
    for (size_t i = 0; i < 4; ++i) set_layer_value(st, p.override_layer, a[kFirstAxis + i], sticks[i]);
    set_layer_value(st, p.override_layer, a[kFirstAxis + 4], in.triggerL / 255.0f);
    set_layer_value(st, p.override_layer, a[kFirstAxis + 5], in.triggerR / 255.0f);
  } else if (any_released(clear_value_layer(st, p.override_layer))) {
    p.input_released = true;
  }
  if (p.snapshot.gamepad_source == 0 && p.snapshot.keyboard == 0 && !p.injected_active) return false;
  for (size_t i = 0; i < 12; ++i) {
    if (action_value(st, a[i]) >= 0.5f) status.buttons |= kButtonBits[i];
  }
  for (size_t i = 0; i < 15; ++i) {
    if (action_value(st, a[kFirstExt + i]) >= 0.5f) status.extButtons |= ext_bit(i);
  }
  status.stickX = static_cast<int8_t>(clamp_round(action_value(st, a[kFirstAxis + 0]), 127.0f, -127, 127));
  status.stickY = static_cast<int8_t>(clamp_round(action_value(st, a[kFirstAxis + 1]), 127.0f, -127, 127));
  status.cStickX = static_cast<int8_t>(clamp_round(action_value(st, a[kFirstAxis + 2]), 127.0f, -127, 127));
  status.cStickY = static_cast<int8_t>(clamp_round(action_value(st, a[kFirstAxis + 3]), 127.0f, -127, 127));
  status.triggerL = static_cast<uint8_t>(clamp_round(action_value(st, a[kFirstAxis + 4]), 255.0f, 0, 255));
  status.triggerR = static_cast<uint8_t>(clamp_round(action_value(st, a[kFirstAxis + 5]), 255.0f, 0, 255));
  // A digital press sets a fixed analog value in place of the measured one: a full pull of 255
  // that also presses L reads 180.
  if (status.buttons & PAD_TRIGGER_L) status.triggerL = 180;
  if (status.buttons & PAD_TRIGGER_R) status.triggerR = 180;
  return true;
}

uint64_t port_gamepad_source(uint32_t port) {
  if (port > 3) return 0;
  std::lock_guard lock(input::input_mutex());
  return refresh(port).snapshot.gamepad_source;
}

// The returned set stays valid and unchanged after a rebuild, because refresh swaps in a new set
// instead of editing the old one.
BindingSetRef port_binding_set(uint32_t port) {
  if (port > 3) return nullptr;
  std::lock_guard lock(input::input_mutex());
  return refresh(port).binding_set;
}

bool pad_layer_on_event(const input::InputEvent& event, void*) {
  std::lock_guard lock(input::input_mutex());
  for (uint32_t port = 0; port < 4; ++port) {
    PortBindingState& p = refresh(port);
    // Each port using the source gets the event, so one keyboard can drive several ports.
    if (!uses_source(*p.binding_set, event.source.id)) continue;
    if (any_released(apply_event(*p.state, event).changes)) p.input_released = true;
  }
  // Never consumes the event, so the return value does not keep it from lower layers.
  return false;
}

void set_injected_status(uint32_t port, const PADStatus* status) {
  if (port > 3) return;
  std::lock_guard lock(input::input_mutex());
  // Null ends the injection; the next fill_pad_status then clears the override layer.
  g_ports[port].injected_active = status != nullptr;
  if (status) g_ports[port].injected = *status;
}

void set_input_blocked(bool blocked, uint64_t pad_layer) {
  std::lock_guard lock(input::input_mutex());
  // The flag holds back injected input, while disabling the layer stops device events; with a
  // pad_layer of 0 only the flag changes.
  g_input_blocked = blocked;
  if (pad_layer != 0) input::set_layer_enabled(pad_layer, !blocked);
}

bool input_blocked() { return g_input_blocked; }

bool take_input_released(uint32_t port) {
  if (port > 3) return false;
  std::lock_guard lock(input::input_mutex());
  // Read and cleared under one lock, so a release is reported once.
  const bool was = g_ports[port].input_released;
  g_ports[port].input_released = false;
  return was;
}

bool port_blocked(uint32_t port) {
  if (port > 3) return false;
  std::lock_guard lock(input::input_mutex());
  if (g_input_blocked) return true;
  const BindingSetRef set = refresh(port).binding_set;
  for (const input::SourceRef& s : input::list_sources()) {
    // Only a claim on a source this port uses blocks it; a claimed mouse does not block a port
    // played on a gamepad alone.
    if (uses_source(*set, s.id) && input::source_claimed_above(s.id, 0)) return true;
  }
  return false;
}

void reset_ports() {
  std::lock_guard lock(input::input_mutex());
  // State and override_layer are replaced together, so no layer handle from the old state is used
  // on the new one.
  for (PortBindingState& p : g_ports) p = PortBindingState{};
  g_input_blocked = false;
}

} // namespace easel::binding
