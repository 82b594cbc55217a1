// Widgets of the game patches' option pages over settings fields, each reporting a finished change:
// a pressed checkbox or button, a slider released after an edit or stepped by its buttons.
#pragma once

#include "port/settings/settings.h"

#include <cstdint>

namespace recomp::options {

bool checkbox(const char* label, port::Relaxed<bool>& field);
// True once per edit: when the drag ends or a step button is pressed, never during a drag.
bool slider(const char* label, port::Relaxed<float>& field, float min, float max, const char* format);
// A radio button choosing `value` for an int field.
bool radio(const char* label, port::Relaxed<int32_t>& field, int32_t value);
// A help text under the last widget, wrapped to the window, in the dimmed colour.
void help(const char* text);

} // namespace recomp::options
