// The four console ports' binding states: the "easel.pad." actions and how they fill PADStatus.
#pragma once

#include "easel/input/binding.h"
#include "easel/input/pad.h"

namespace easel::binding {

/// The 33 "easel.pad." action ids: 12 buttons, 6 axes, 15 ext buttons.
const std::vector<uint64_t>& pad_action();
/// The action of exactly one PAD button bit (mask 0x1F7F), else 0.
uint64_t action_for_pad_button(uint32_t bit);
uint64_t action_for_ext_button(uint32_t bit);

struct AxisSpec {
  uint64_t action = 0; ///< 0 for an unknown PAD axis id
  float scale = 1.0f;
  float dead_zone = 0.0f;
};
AxisSpec axis_spec(uint32_t pad_axis, float main_dead_zone, float c_dead_zone);

/// Takes the port's extra bindings over; the next refresh rebuilds the port.
void set_port_bindings(uint32_t port, std::vector<Binding> bindings);
/// Fills a zeroed record from the port's actions; false when the port has no input at all.
bool fill_pad_status(uint32_t port, PADStatus& status);
uint64_t port_gamepad_source(uint32_t port);
BindingSetRef port_binding_set(uint32_t port);
/// The "easel.pad" layer's handler: feeds every port whose bindings use the event's source.
bool pad_layer_on_event(const input::InputEvent& event, void* user);
void set_injected_status(uint32_t port, const PADStatus* status);
void set_input_blocked(bool blocked, uint64_t pad_layer);
bool input_blocked();
bool take_input_released(uint32_t port);
bool port_blocked(uint32_t port);
/// Forgets every port's state (tests only).
void reset_ports();

} // namespace easel::binding
