// The one-shot binding capture: the next physical input of a real device goes to a callback instead
// of the menu or the game.
#pragma once

#include "easel/input/binding.h"

#include <functional>

namespace easel::input {

using CaptureCallback = std::function<void(const binding::PhysicalInput&)>;

/// Arms the capture (an empty callback clears it). Re-arming while waiting replaces the callback.
void set_capture(CaptureCallback callback);
void clear_capture();
bool capture_active();
/// The input an event stands for: a key press, a mouse-button press, a gamepad button press or an
/// axis moved to half travel; false for anything else.
bool to_physical_input(const InputEvent& event, binding::PhysicalInput& out);

} // namespace easel::input
