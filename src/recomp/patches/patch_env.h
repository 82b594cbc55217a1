// The forms in which the game patches read their TK_ environment variables. Each function takes the
// variable's value (null when unset) so the rules are the same wherever a feature caches its reading.
#pragma once

#include "recomp/ctx.h"

#include <optional>
#include <string>
#include <vector>

namespace recomp::env {

// Flag: on when set, not empty and not beginning with "0".
bool flag(const char* value);
// Presence: on when set at all (log switches).
bool presence(const char* value);
// Default on: on unless the value begins with "0".
bool defaultOn(const char* value);
// Setting override: unset leaves the decision to the setting; set, on unless it begins with "0"
// (an empty value counts as on).
std::optional<bool> settingOverride(const char* value);
// Number: an integer or a decimal number; unset, empty or not a number gives nothing.
std::optional<double> number(const char* value);

// One schedule item: the game frame and the text after the first ':'.
struct ScheduleItem {
    u32 frame = 0;
    std::string value;
};
// "frame:value" items separated by `separator`; items without a frame number or ':' are left out.
std::vector<ScheduleItem> schedule(const char* value, char separator = ',');

// The variable's value, or null.
const char* get(const char* name);

} // namespace recomp::env
