// Binding evaluation: physical inputs to action values, with modifiers, dead zones and sums.
#include "easel/input/binding.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

namespace easel::binding {
namespace {

// Process-wide table of action names. An id is the record's index plus one, so the first name gets
// id 1 in records[0] and 0 stays free to mean "no action". Nothing is ever erased, which keeps ids
// and record addresses good for the whole run.
struct Registry {
  std::mutex mutex;
  std::deque<NameRecord> records; // a deque: records keep their address as it grows
  std::unordered_map<std::string, uint64_t> ids;
};

Registry& registry() {
  static Registry r;
  return r;
}

enum KeyKind { KeyOfKey = 0, KeyOfMouse = 1, KeyOfButton = 2, KeyOfAxis = 3 };
// The code is only meaningful together with the kind, since a scancode and a gamepad button may
// share a number. The default kind of -1 equals no real kind.
struct InputKey {
  int kind = -1;
  uint64_t code = 0;
};

InputKey key_of(const PhysicalInput& in) {
  return std::visit(
      [](const auto& v) -> InputKey {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, KeyInput>) return {KeyOfKey, v.scancode};
        if constexpr (std::is_same_v<T, MouseButtonInput>) return {KeyOfMouse, v.button};
        if constexpr (std::is_same_v<T, GamepadButtonInput>) return {KeyOfButton, v.button};
        // The axis half is dropped on purpose: one axis event has to re-evaluate the bindings of
        // both halves. A swing from 0.8 to -0.3 must clear the positive half as well as raise the
        // negative one.
        if constexpr (std::is_same_v<T, GamepadAxisInput>) return {KeyOfAxis, v.axis};
      },
      in.input);
}

// Gives the input an event can change, or nullopt for events that no binding reads. Pointer events
// count only as presses and releases of a mouse button; motion, touch and button 0 are passed
// over.
std::optional<InputKey> event_key(const input::InputEvent& ev) {
  if (const auto* k = std::get_if<input::KeyEvent>(&ev.payload)) return InputKey{KeyOfKey, k->scancode};
  if (const auto* b = std::get_if<input::GamepadButtonEvent>(&ev.payload)) return InputKey{KeyOfButton, b->button};
  if (const auto* a = std::get_if<input::GamepadAxisEvent>(&ev.payload)) return InputKey{KeyOfAxis, a->axis};
  if (const auto* p = std::get_if<input::PointerEvent>(&ev.payload)) {
    if (ev.source.kind == static_cast<uint32_t>(input::SourceKind::Mouse) &&
        (p->phase == input::PointerDown || p->phase == input::PointerUp) && p->button != 0) {
      return InputKey{KeyOfMouse, p->button};
    }
  }
  return std::nullopt;
}

// A missing key is a wildcard: every input of the source matches. apply_event relies on this for
// resets and removals, which concern the whole device.
bool input_matches(const PhysicalInput& in, uint64_t source, const std::optional<InputKey>& key) {
  if (in.source != source) return false;
  if (!key) return true;
  const InputKey k = key_of(in);
  return k.kind == key->kind && k.code == key->code;
}

// Modifiers are searched too, because letting go of one must switch the binding off even though
// its main input has not moved.
bool binding_matches(const Binding& b, uint64_t source, const std::optional<InputKey>& key) {
  if (input_matches(b.input, source, key)) return true;
  return std::any_of(b.modifiers.begin(), b.modifiers.end(),
                     [&](const Modifier& m) { return input_matches(m.input, source, key); });
}

// Reads the modifier from the state's source copy, so that copy must already include the current
// event. A whole axis (half 0) is compared with its sign: at -0.9 with threshold 0.5 it is not
// held, while half 2 of the same axis reads 0.9 and is.
bool modifier_held(const BindingState& state, const Modifier& m) {
  const float v = raw_value(state, m.input);
  if (const auto* a = std::get_if<GamepadAxisInput>(&m.input.input)) {
    // raw_value already gives the half's magnitude for halves 1 and 2.
    if (a->half == 1) return std::max(v, 0.0f) >= m.threshold;
    return v >= m.threshold;
  }
  return v >= m.threshold;
}

bool is_analog(uint64_t action) { return action_kind(action) != KindButton; }

// Works the value out afresh from binding_values and the value layers, leaving the cached
// action_values alone so that recompute_actions can compare the two.
float compute_action_value(const BindingState& state, uint64_t action) {
  const auto& bindings = state.set->bindings;
  if (is_analog(action)) {
    float sum = 0.0f;
    for (size_t i = 0; i < bindings.size(); ++i) {
      if (bindings[i].action == action) sum += state.binding_values[i];
    }
    for (const auto& [id, values] : state.value_layers) {
      if (auto it = values.find(action); it != values.end()) sum += it->second;
    }
    // Clamped once, after everything is added, so opposing inputs cancel properly: 0.8 + 0.7 - 0.9
    // gives 0.6, where clamping on the way would give 0.1.
    return std::clamp(sum, -1.0f, 1.0f);
  }
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (bindings[i].action == action && state.binding_values[i] != 0.0f) return 1.0f;
  }
  for (const auto& [id, values] : state.value_layers) {
    // Layers are tested one by one and not added up for a button: two layers at 0.4 leave it
    // released, one at 0.5 presses it.
    if (auto it = values.find(action); it != values.end() && it->second >= 0.5f) return 1.0f;
  }
  return 0.0f;
}

// Brings the cache up to date and reports only real differences. An id may be listed twice: the
// second pass finds the cache already equal and adds no change. Zeros are erased, which keeps the
// map to non-zero values and lets reset_state report exactly the active actions.
std::vector<ActionChange> recompute_actions(BindingState& state, const std::vector<uint64_t>& actions, int32_t released) {
  std::vector<ActionChange> changes;
  for (uint64_t id : actions) {
    const float old_value = action_value(state, id);
    const float new_value = compute_action_value(state, id);
    if (new_value == old_value) continue;
    if (new_value == 0.0f) {
      state.action_values.erase(id);
    } else {
      state.action_values[id] = new_value;
    }
    changes.push_back({id, old_value, new_value, released});
  }
  return changes;
}

} // namespace

// Looks up and inserts under one lock, so two threads asking for the same new name get the same
// id. The first caller fixes the kind; asking later with the other kind gives 0 and leaves the
// record as it was.
uint64_t intern_binding_name(const std::string& name, uint8_t kind) {
  if (name.empty()) return 0;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.ids.find(name); it != r.ids.end()) {
    return r.records[it->second - 1].kind == kind ? it->second : 0;
  }
  r.records.push_back({name, kind});
  const uint64_t id = r.records.size();
  r.ids.emplace(name, id);
  return id;
}

uint64_t intern_button_action(const std::string& name) { return intern_binding_name(name, KindButton); }
uint64_t intern_axis_action(const std::string& name) { return intern_binding_name(name, KindAxis); }

uint64_t find_name(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.ids.find(name);
  return it == r.ids.end() ? 0 : it->second;
}

// The pointer is used after the lock is gone. That holds because growing the deque at its end
// moves no record and no code here alters one once it is added. The mutex is not recursive, so
// this must not be called with it held.
const NameRecord* name_of(uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (id == 0 || id > r.records.size()) return nullptr;
  return &r.records[id - 1];
}

uint8_t action_kind(uint64_t id) {
  const NameRecord* rec = name_of(id);
  return rec ? rec->kind : KindAxis;
}

float raw_value(const BindingState& state, const PhysicalInput& in) {
  auto it = state.sources.find(in.source);
  if (it == state.sources.end()) return 0.0f;
  const input::SourceState& s = it->second;
  if (const auto* k = std::get_if<KeyInput>(&in.input)) {
    // The range check keeps the word index within 0 to 7. Scancode 225, for example, is bit 33 of
    // word 3.
    if (k->scancode < 1 || k->scancode > 511) return 0.0f;
    return (s.keys[k->scancode / 64] >> (k->scancode % 64)) & 1 ? 1.0f : 0.0f;
  }
  if (const auto* m = std::get_if<MouseButtonInput>(&in.input)) {
    if (m->button < 1 || m->button > 32) return 0.0f;
    return (s.mouse_buttons >> (m->button - 1)) & 1 ? 1.0f : 0.0f;
  }
  if (const auto* b = std::get_if<GamepadButtonInput>(&in.input)) {
    return b->button < 26 && ((s.gamepad_buttons >> b->button) & 1) ? 1.0f : 0.0f;
  }
  const auto& a = std::get<GamepadAxisInput>(in.input);
  if (a.axis > 5) return 0.0f;
  const float v = s.axes[a.axis];
  // At -0.6 the positive half reads 0, the negative half 0.6 and the whole axis -0.6.
  if (a.half == 1) return v > 0.0f ? v : 0.0f;
  if (a.half == 2) return v < 0.0f ? -v : 0.0f;
  return v;
}

std::unique_ptr<BindingState> create_state(BindingSetRef set) {
  auto state = std::make_unique<BindingState>();
  // A null set becomes an empty one, so the other functions can dereference state.set unchecked.
  // binding_values runs parallel to the set's bindings by index and must be resized whenever the
  // set changes.
  state->set = set ? std::move(set) : std::make_shared<const BindingSet>();
  state->binding_values.assign(state->set->bindings.size(), 0.0f);
  return state;
}

std::vector<ActionChange> reset_state(BindingState& state) {
  state.sources.clear();
  std::fill(state.binding_values.begin(), state.binding_values.end(), 0.0f);
  // Layers lose their values but not their ids, so their owners can go on setting values after a
  // reset.
  for (auto& [id, values] : state.value_layers) values.clear();
  std::vector<ActionChange> changes;
  for (const auto& [id, value] : state.action_values) changes.push_back({id, value, 0.0f, 1});
  state.action_values.clear();
  return changes;
}

std::vector<ActionChange> rebind(BindingState& state, BindingSetRef set) {
  // The reset comes first so that actions of the old set are reported as released. It also forgets
  // the sources: a key held across the rebind reads as up until a new event says otherwise.
  std::vector<ActionChange> changes = reset_state(state);
  state.set = set ? std::move(set) : std::make_shared<const BindingSet>();
  state.binding_values.assign(state.set->bindings.size(), 0.0f);
  return changes;
}

// The source copy is updated first, then each binding that reads the input is evaluated against
// it, and last the actions whose bindings changed are recomputed. Events that map to no input
// leave the state untouched.
ApplyResult apply_event(BindingState& state, const input::InputEvent& ev) {
  ApplyResult result;
  const auto* change = std::get_if<input::SourceChangeEvent>(&ev.payload);
  const bool removal = change != nullptr && change->change == 1;
  const bool reset = std::holds_alternative<input::ResetEvent>(ev.payload);
  std::optional<InputKey> key;
  if (!removal && !reset) {
    if (change != nullptr) return result;
    key = event_key(ev);
    if (!key) return result;
  }
  const uint64_t source = ev.source.id;
  const auto& bindings = state.set->bindings;
  if (key) {
    for (const Binding& b : bindings) {
      // Touched lists each action bound to the input once, even if its value ends up the same. It
      // stays empty for resets and removals.
      if (b.action != 0 && binding_matches(b, source, key) &&
          std::find(result.touched.begin(), result.touched.end(), b.action) == result.touched.end()) {
        result.touched.push_back(b.action);
      }
    }
  }
  if (removal) {
    state.sources.erase(source);
  } else {
    input::update_source_state(state.sources[source], ev);
  }
  std::vector<uint64_t> noted;
  for (size_t i = 0; i < bindings.size(); ++i) {
    const Binding& b = bindings[i];
    if (b.action == 0 || !binding_matches(b, source, key)) continue;
    float value = 0.0f;
    const bool held = std::all_of(b.modifiers.begin(), b.modifiers.end(),
                                  [&](const Modifier& m) { return modifier_held(state, m); });
    if (held) {
      float v = raw_value(state, b.input);
      // The dead zone includes its edge and does not rescale the rest: with 0.2, an input of 0.2
      // becomes 0 and 0.25 stays 0.25.
      if (b.dead_zone >= std::fabs(v)) v = 0.0f;
      if (is_analog(b.action)) {
        value = std::clamp(v * b.scale, -1.0f, 1.0f);
      } else {
        // The test against zero matters with a threshold of 0, which an input at rest would
        // otherwise meet.
        value = (v != 0.0f && b.threshold <= v) ? 1.0f : 0.0f;
      }
    }
    if (value != state.binding_values[i]) {
      state.binding_values[i] = value;
      noted.push_back(b.action);
    }
  }
  result.changes = recompute_actions(state, noted, (removal || reset) ? 1 : 0);
  return result;
}

float action_value(const BindingState& state, uint64_t action) {
  auto it = state.action_values.find(action);
  return it == state.action_values.end() ? 0.0f : it->second;
}

bool uses_source(const BindingSet& set, uint64_t source) {
  for (const Binding& b : set.bindings) {
    if (b.input.source == source) return true;
    for (const Modifier& m : b.modifiers) {
      if (m.input.source == source) return true;
    }
  }
  return false;
}

uint64_t add_value_layer(BindingState& state) {
  const uint64_t id = state.next_layer_id++;
  // The subscript creates the empty layer; without the entry, set_layer_value would take the id
  // for unknown and do nothing.
  state.value_layers[id];
  return id;
}

std::vector<ActionChange> set_layer_value(BindingState& state, uint64_t layer, uint64_t action, float value) {
  auto it = state.value_layers.find(layer);
  if (it == state.value_layers.end() || action == 0) return {};
  // Zero means the layer has no say in the action, so the entry is removed and not stored.
  if (value != 0.0f) {
    it->second[action] = value;
  } else {
    it->second.erase(action);
  }
  return recompute_actions(state, {action}, 0);
}

namespace {
std::vector<ActionChange> empty_layer(BindingState& state, uint64_t layer, bool erase) {
  auto it = state.value_layers.find(layer);
  if (it == state.value_layers.end()) return {};
  // The ids are collected before the values go, since afterwards nothing tells which actions the
  // layer fed. The recompute must follow the removal, or it would still count the old values.
  std::vector<uint64_t> actions;
  for (const auto& [action, value] : it->second) actions.push_back(action);
  if (erase) {
    state.value_layers.erase(it);
  } else {
    it->second.clear();
  }
  return recompute_actions(state, actions, erase ? 1 : 0);
}
} // namespace

std::vector<ActionChange> clear_value_layer(BindingState& state, uint64_t layer) { return empty_layer(state, layer, false); }
std::vector<ActionChange> remove_value_layer(BindingState& state, uint64_t layer) { return empty_layer(state, layer, true); }

} // namespace easel::binding
