// The binding runtime: named actions, immutable binding sets and their evaluation state.
#pragma once

#include "easel/input/input.h"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace easel::binding {

enum ActionKind : uint8_t { KindButton = 0, KindAxis = 1 };

struct NameRecord {
  std::string name;
  uint8_t kind = KindButton;
};

struct KeyInput {
  uint32_t scancode = 0;
};
struct MouseButtonInput {
  uint8_t button = 0; ///< 1-based
};
struct GamepadButtonInput {
  uint32_t button = 0;
};
/// half: 0 the whole signed axis, 1 the positive half, 2 the negative half (as a magnitude).
struct GamepadAxisInput {
  uint32_t axis = 0;
  uint32_t half = 0;
};

struct PhysicalInput {
  uint64_t source = 0;
  std::variant<KeyInput, MouseButtonInput, GamepadButtonInput, GamepadAxisInput> input;
};

struct Modifier {
  PhysicalInput input;
  float threshold = 0.5f;
};

struct Binding {
  PhysicalInput input;
  uint64_t action = 0;
  std::vector<Modifier> modifiers;
  float dead_zone = 0.0f;
  float scale = 1.0f;
  float threshold = 0.5f;
};

/// Never changed once handed out; shared by the states that use it.
struct BindingSet {
  std::vector<Binding> bindings;
};
using BindingSetRef = std::shared_ptr<const BindingSet>;

struct ActionChange {
  uint64_t action = 0;
  float old_value = 0.0f;
  float new_value = 0.0f;
  int32_t released = 0; ///< 1 when a reset, removal, rebind or layer removal caused it
};

struct ApplyResult {
  std::vector<uint64_t> touched;
  std::vector<ActionChange> changes;
};

struct BindingState {
  BindingSetRef set;
  std::unordered_map<uint64_t, input::SourceState> sources;
  std::vector<float> binding_values;
  std::unordered_map<uint64_t, float> action_values; ///< non-zero values only
  std::map<uint64_t, std::unordered_map<uint64_t, float>> value_layers;
  uint64_t next_layer_id = 1;
};

/// The action id of a name (0 for an empty name or a kind clash).
uint64_t intern_binding_name(const std::string& name, uint8_t kind);
uint64_t intern_button_action(const std::string& name);
uint64_t intern_axis_action(const std::string& name);
uint64_t find_name(const std::string& name);
/// Null for 0 or an unknown id. The record stays valid for the process.
const NameRecord* name_of(uint64_t id);
/// The action's kind; analog for an unknown id.
uint8_t action_kind(uint64_t id);

std::unique_ptr<BindingState> create_state(BindingSetRef set);
std::vector<ActionChange> rebind(BindingState& state, BindingSetRef set);
std::vector<ActionChange> reset_state(BindingState& state);
ApplyResult apply_event(BindingState& state, const input::InputEvent& event);
float action_value(const BindingState& state, uint64_t action);
bool uses_source(const BindingSet& set, uint64_t source);
/// The input's value read from the state's copy of its source.
float raw_value(const BindingState& state, const PhysicalInput& input);

uint64_t add_value_layer(BindingState& state);
std::vector<ActionChange> set_layer_value(BindingState& state, uint64_t layer, uint64_t action, float value);
std::vector<ActionChange> clear_value_layer(BindingState& state, uint64_t layer);
std::vector<ActionChange> remove_value_layer(BindingState& state, uint64_t layer);

} // namespace easel::binding
