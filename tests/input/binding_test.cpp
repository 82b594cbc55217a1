// The binding runtime: interning, dead zones, thresholds, analog sums, modifiers, resets, value layers.
#include "easel/input/binding.h"

#include <gtest/gtest.h>

namespace easel::binding {
namespace {

// Builds small binding sets and input events, feeds the events into a fresh state with
// apply_event, and checks the action values and change lists that come out. The helpers stamp pad
// events and pad bindings with the same source id, so that one can feed the other. The state
// remembers the last reading of each control, which is why sums, modifiers and resets need several
// events in a row. Interning takes no state argument, so names are shared between tests and the
// tests use distinct ones. Value layers and rebind change the same state without an event.
constexpr uint64_t kPad = 40; // a source id the tests make up

// The event carries the source's kind as well as its id, while a binding names its source by id
// alone.
input::InputEvent axis_event(uint32_t axis, float value) {
  input::InputEvent ev;
  ev.source = {kPad, static_cast<uint32_t>(input::SourceKind::Gamepad), 0};
  ev.payload = input::GamepadAxisEvent{axis, value};
  return ev;
}

input::InputEvent button_event(uint32_t button, bool down) {
  input::InputEvent ev;
  ev.source = {kPad, static_cast<uint32_t>(input::SourceKind::Gamepad), 0};
  ev.payload = input::GamepadButtonEvent{button, down};
  return ev;
}

// A half of 0 binds the whole axis and 2 its negative side. With the default dead zone and scale
// the reading reaches the action unaltered.
Binding axis_binding(uint64_t action, uint32_t axis, uint32_t half, float dead_zone = 0.0f, float scale = 1.0f) {
  Binding b;
  b.input = {kPad, GamepadAxisInput{axis, half}};
  b.action = action;
  b.dead_zone = dead_zone;
  b.scale = scale;
  return b;
}

// The set is shared as const, so bindings are not edited in place; a change goes through rebind
// with a new set.
BindingSetRef make_set(std::vector<Binding> bindings) {
  return std::make_shared<const BindingSet>(BindingSet{std::move(bindings)});
}

TEST(Binding, KindClashInternsToZero) {
  const uint64_t id = intern_button_action("test.binding.a");
  EXPECT_NE(id, 0u);
  EXPECT_EQ(intern_button_action("test.binding.a"), id);
  // A name keeps the kind it was first interned with, so asking for it as an axis gives 0, the
  // same answer as for an empty name.
  EXPECT_EQ(intern_axis_action("test.binding.a"), 0u);
  EXPECT_EQ(intern_button_action(""), 0u);
  EXPECT_EQ(name_of(id)->name, "test.binding.a");
  // An id that was not interned here still reads as an axis, so the kind does not tell whether an
  // action exists.
  EXPECT_EQ(action_kind(999999), KindAxis);
}

TEST(Binding, DeadZoneZeroesSmallValuesWithoutRescaling) {
  const uint64_t x = intern_axis_action("test.binding.dz");
  auto state = create_state(make_set({axis_binding(x, 0, 0, 0.25f)}));
  // The edge belongs to the dead zone: exactly 0.25 gives 0. Above it the reading passes as it is,
  // so 0.3 stays 0.3; rescaling would give 0.05 / 0.75, about 0.07.
  apply_event(*state, axis_event(0, 0.25f));
  EXPECT_EQ(action_value(*state, x), 0.0f);
  apply_event(*state, axis_event(0, 0.3f));
  EXPECT_FLOAT_EQ(action_value(*state, x), 0.3f);
}

TEST(Binding, DigitalThresholdOnWholeAxisAndNegativeHalf) {
  const uint64_t whole = intern_button_action("test.binding.whole");
  const uint64_t neg = intern_button_action("test.binding.neg");
  auto state = create_state(make_set({axis_binding(whole, 1, 0), axis_binding(neg, 1, 2)}));
  const ApplyResult r = apply_event(*state, axis_event(1, -0.8f));
  // Both actions are touched, in binding order, although whole stays at 0. The whole axis keeps
  // its sign, so -0.8 is under the threshold, while the negative half turns it into a press.
  EXPECT_EQ(r.touched, (std::vector<uint64_t>{whole, neg}));
  EXPECT_EQ(action_value(*state, whole), 0.0f);
  EXPECT_EQ(action_value(*state, neg), 1.0f);
}

TEST(Binding, AnalogBindingsOfOneActionSumAndSaturate) {
  const uint64_t x = intern_axis_action("test.binding.sum");
  struct Case {
    float a, b, expected;
  } cases[] = {{0.7f, 0.6f, 1.0f}, {0.7f, -0.7f, 0.0f}, {-0.9f, -0.9f, -1.0f}};
  for (const Case& c : cases) {
    // Axis readings stay in the state, so each case starts with a new one. 0.7 + 0.6 = 1.3 is held
    // at 1, and -0.9 - 0.9 = -1.8 at -1.
    auto state = create_state(make_set({axis_binding(x, 0, 0), axis_binding(x, 2, 0)}));
    apply_event(*state, axis_event(0, c.a));
    apply_event(*state, axis_event(2, c.b));
    EXPECT_FLOAT_EQ(action_value(*state, x), c.expected) << c.a << " " << c.b;
  }
}

TEST(Binding, ReleasedModifierZeroesTheBinding) {
  const uint64_t a = intern_button_action("test.binding.mod");
  Binding b;
  b.input = {kPad, GamepadButtonInput{0}};
  b.action = a;
  b.modifiers.push_back({{kPad, GamepadButtonInput{9}}, 0.5f});
  auto state = create_state(make_set({b}));
  apply_event(*state, button_event(0, true));
  EXPECT_EQ(action_value(*state, a), 0.0f); // modifier not held
  // Button 0 sends nothing new here: its remembered press counts as soon as the modifier goes
  // down.
  apply_event(*state, button_event(9, true));
  EXPECT_EQ(action_value(*state, a), 1.0f);
  const ApplyResult r = apply_event(*state, button_event(9, false));
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].new_value, 0.0f);
  // The value falls to 0 but this is not a release, because the bound button itself is still down.
  EXPECT_EQ(r.changes[0].released, 0);
}

TEST(Binding, ResetReleasesOnlyWhatTheSourceFed) {
  const uint64_t a = intern_button_action("test.binding.reset");
  const uint64_t b = intern_button_action("test.binding.other");
  Binding on_pad;
  on_pad.input = {kPad, GamepadButtonInput{0}};
  on_pad.action = a;
  Binding on_key;
  on_key.input = {7, KeyInput{4}};
  on_key.action = a;
  Binding other = on_pad;
  other.input = {kPad, GamepadButtonInput{1}};
  other.action = b;
  auto state = create_state(make_set({on_pad, on_key, other}));
  apply_event(*state, button_event(0, true));
  apply_event(*state, button_event(1, true));
  input::InputEvent key;
  key.source = {7, 0, 0};
  key.payload = input::KeyEvent{4, 0, 0, true, false};
  apply_event(*state, key);

  input::InputEvent reset;
  // The reset carries the pad's id, so what source 7 fed into action a is left alone.
  reset.source = {kPad, 2, 0};
  reset.payload = input::ResetEvent{};
  const ApplyResult r = apply_event(*state, reset);
  ASSERT_EQ(r.changes.size(), 1u); // a is still held by the key
  EXPECT_EQ(r.changes[0].action, b);
  EXPECT_EQ(r.changes[0].released, 1);
  EXPECT_EQ(action_value(*state, a), 1.0f);

  input::InputEvent added = reset;
  added.payload = input::SourceChangeEvent{0};
  // A source change from the same pad moves no value.
  EXPECT_TRUE(apply_event(*state, added).changes.empty());
}

TEST(Binding, ValueLayerTurnsDigitalOnFromHalf) {
  const uint64_t a = intern_button_action("test.binding.layer");
  // With no bindings, the layer is the one thing that can feed the action.
  auto state = create_state(make_set({}));
  const uint64_t layer = add_value_layer(*state);
  set_layer_value(*state, layer, a, 0.4f);
  EXPECT_EQ(action_value(*state, a), 0.0f);
  // The threshold includes 0.5 itself; 0.4 was still off.
  set_layer_value(*state, layer, a, 0.5f);
  EXPECT_EQ(action_value(*state, a), 1.0f);
  // Even an equally empty set drops what the layer held, and the fall from 1 to 0 is reported as a
  // release.
  const auto changes = rebind(*state, make_set({}));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].released, 1);
  EXPECT_EQ(action_value(*state, a), 0.0f);
}

} // namespace
} // namespace easel::binding
