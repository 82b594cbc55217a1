// The controls sections of settings.ini: port devices, the keyboard profile and one profile per
// controller model, their defaults, binding texts and the bindings they give the PAD layer.
#include "port/controls/controls.h"

#include "easel/input/pad_binding.h"
#include "port/settings/settings.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace port {

// Holds the controls settings in memory and converts them between three forms: the settings
// record, the text lines of settings.ini and the bindings handed to the PAD layer. A static object
// fills in the defaults and registers the reset, parse and write handlers; parsing then picks the
// port, keyboard or pad profile from the section name, and writing goes the other way. The tables
// here share one row order: rows 0-11 are buttons with a mask, rows 12-21 are stick and trigger
// directions. Reset and parse run under the controls mutex and advance the generation counter,
// which tells the upkeep to push the ports again.
const PadAction kPadActions[kPadActionCount] = {
    {"a", "A", "Buttons", 0x0100},
    {"b", "B", "Buttons", 0x0200},
    {"x", "X", "Buttons", 0x0400},
    {"y", "Y", "Buttons", 0x0800},
    {"z", "Z", "Buttons", 0x0010},
    {"start", "START", "Buttons", 0x1000},
    {"l", "L (click)", "Buttons", 0x0040},
    {"r", "R (click)", "Buttons", 0x0020},
    {"dpad_up", "Up", "D-pad", 0x0008},
    {"dpad_down", "Down", "D-pad", 0x0004},
    {"dpad_left", "Left", "D-pad", 0x0001},
    {"dpad_right", "Right", "D-pad", 0x0002},
    {"stick_up", "Up", "Control stick", 0},
    {"stick_down", "Down", "Control stick", 0},
    {"stick_left", "Left", "Control stick", 0},
    {"stick_right", "Right", "Control stick", 0},
    {"c_up", "Up", "C-stick", 0},
    {"c_down", "Down", "C-stick", 0},
    {"c_left", "Left", "C-stick", 0},
    {"c_right", "Right", "C-stick", 0},
    {"analog_l", "L (analog)", "Analog triggers", 0},
    {"analog_r", "R (analog)", "Analog triggers", 0},
};

namespace {

// The position is the gamepad button code and the text is what settings.ini holds. Changing a text
// makes bindings already saved under the old one read back as empty slots; moving an entry gives
// saved names a different button.
constexpr const char* kButtonNames[26] = {
    "south",        "east",        "west",         "north",       "back",     "guide",    "start",
    "leftstick",    "rightstick",  "leftshoulder", "rightshoulder", "dpup",   "dpdown",   "dpleft",
    "dpright",      "misc1",       "rightpaddle1", "leftpaddle1", "rightpaddle2", "leftpaddle2", "touchpad",
    "misc2",        "misc3",       "misc4",        "misc5",       "misc6"};
constexpr const char* kAxisNames[6] = {"leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger"};

// Codes for the default tables below. They must agree with the positions in kButtonNames:
// LeftShoulder is 9, and entry 9 there is "leftshoulder".
enum Button : int16_t {
    South = 0, East = 1, West = 2, North = 3, Back = 4, Start = 6, LeftShoulder = 9, RightShoulder = 10,
    DpUp = 11, DpDown = 12, DpLeft = 13, DpRight = 14, Misc3 = 22, Misc4 = 23,
};
enum Axis : int16_t { LeftX = 0, LeftY = 1, RightX = 2, RightY = 3, LeftTrigger = 4, RightTrigger = 5 };

// The direction stays 0 for everything but an axis. Slots are compared member by member, so a
// stray direction would make two slots for the same key unequal and hide a binding conflict.
constexpr InputSlot key(int16_t scancode) { return {InputKind::Key, scancode, 0}; }
constexpr InputSlot mouse(int16_t button) { return {InputKind::MouseButton, button, 0}; }
constexpr InputSlot button(int16_t b) { return {InputKind::GamepadButton, b, 0}; }
constexpr InputSlot axis(int16_t a, int8_t dir) { return {InputKind::GamepadAxis, a, dir}; }

// Built on the first call and never freed, so the record exists for the static Registration object
// below, whichever caller comes first, and is not destroyed at exit.
ControlsSettings& settingsRecord() {
    static auto* s = new ControlsSettings();
    return *s;
}

// Profile keys whose sections set something other than name or type while reading: a "type" line
// then changes only the type, not the defaults.
std::set<std::string>& keysSetWhileReading() {
    static auto* s = new std::set<std::string>();
    return *s;
}

// All four ports start on "auto", and only the first also takes the keyboard.
void defaultPorts(PortDeviceSetting ports[4]) {
    for (int i = 0; i < 4; ++i) ports[i] = PortDeviceSetting{"auto", "", i == 0};
}

// Runs during static initialisation. The defaults go in before the handlers are registered, so the
// record is usable even when no settings.ini is ever read.
struct Registration {
    Registration() {
        defaultKeyboardProfile(settingsRecord().keyboard);
        defaultPorts(settingsRecord().ports);
        registerSettingsSection({&controlsConfigReset, &controlsConfigParse, &controlsConfigWrite});
    }
} gRegistration;

// Text that is not a number gives 0 from atoi, and negative values also end at 0, the "other"
// type. Values above the range stop at the last type: "15" becomes 11.
int clampType(const std::string& value) {
    const int t = std::atoi(value.c_str());
    return t < 1 ? 0 : (t > 11 ? 11 : t);
}

void writeFloat(std::ostream& out, const char* key, float v) {
    out << key << '=' << v << '\n';
}

} // namespace

std::recursive_mutex& controlsMutex() {
    static auto* m = new std::recursive_mutex();
    return *m;
}

ControlsSettings& controlsSettings() { return settingsRecord(); }

// Starts at 1 while a port's pushed_generation starts at 0, so a port that has never been pushed
// already counts as out of date.
uint64_t& controlsGeneration() {
    static uint64_t generation = 1;
    return generation;
}

const char* gamepadButtonName(int b) { return b >= 0 && b < 26 ? kButtonNames[b] : nullptr; }
const char* gamepadAxisName(int a) { return a >= 0 && a < 6 ? kAxisNames[a] : nullptr; }

// The result is used as an index into the five names that buttonDisplayName chooses between, so it
// has to stay within 0-4. A new family needs a new name in each of those lists.
int padFamily(int type) {
    if (type == 2 || type == 3) return 1;
    if (type >= 4 && type <= 6) return 2;
    if (type >= 7 && type <= 10) return 3;
    if (type == 11) return 4;
    return 0;
}

void defaultKeyboardProfile(ControllerProfile& p) {
    p = ControllerProfile{};
    p.keyboard = 1;
    p.type = 1;
    p.name = "Keyboard and mouse";
    // Scancodes in kPadActions order, for example 26, 22, 4 and 7 (W, S, A, D) for the control
    // stick. The last two rows are empty: the keyboard has no default for the analog triggers.
    const InputSlot primary[kPadActionCount] = {
        key(8),  key(20), key(21), key(9),  key(224), key(40), key(225), key(44), key(30), key(31), key(32),
        key(33), key(26), key(22), key(4),  key(7),   key(82), key(81),  key(80), key(79), {},      {}};
    for (int i = 0; i < kPadActionCount; ++i) p.bindings[i].primary = primary[i];
    p.bindings[4].alternate = key(6);   // Z: C
    p.bindings[6].alternate = mouse(3); // L: right mouse button
    p.bindings[7].alternate = mouse(1); // R: left mouse button
}

// Overwrites the whole profile first, so the name passed in must not be a reference to p.name;
// callers that want to keep the name pass a copy.
void defaultPadProfile(ControllerProfile& p, int type, const std::string& name) {
    p = ControllerProfile{};
    p.keyboard = 0;
    p.type = type;
    p.name = name;
    const int family = padFamily(type);
    // In kPadActions order and by position: A is the south button, B west, X east, Y north. Each
    // trigger axis appears twice, once for the click row and once for the analog row. SDL's Y axes
    // are negative upwards, hence LeftY with -1 for stick_up.
    const InputSlot primary[kPadActionCount] = {
        button(South), button(West), button(East), button(North), button(RightShoulder), button(Start),
        axis(LeftTrigger, 1), axis(RightTrigger, 1), button(DpUp), button(DpDown), button(DpLeft), button(DpRight),
        axis(LeftY, -1), axis(LeftY, 1), axis(LeftX, -1), axis(LeftX, 1), axis(RightY, -1), axis(RightY, 1),
        axis(RightX, -1), axis(RightX, 1), axis(LeftTrigger, 1), axis(RightTrigger, 1)};
    for (int i = 0; i < kPadActionCount; ++i) p.bindings[i].primary = primary[i];
    if (family == 3 || family == 4) {
        // These pads print letters on their face buttons: A goes where SDL says the A is.
        const SDL_GamepadButton faces[4] = {SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_EAST,
                                            SDL_GAMEPAD_BUTTON_WEST, SDL_GAMEPAD_BUTTON_NORTH};
        for (SDL_GamepadButton face : faces) {
            // The label depends on the controller type, not on a connected device, so this also
            // works for a profile read from settings.ini. If SDL labels the east button A, row 0
            // changes from south to east.
            const SDL_GamepadButtonLabel label = SDL_GetGamepadButtonLabelForType(static_cast<SDL_GamepadType>(type), face);
            int row = -1;
            if (label == SDL_GAMEPAD_BUTTON_LABEL_A) row = 0;
            else if (label == SDL_GAMEPAD_BUTTON_LABEL_B) row = 1;
            else if (label == SDL_GAMEPAD_BUTTON_LABEL_X) row = 2;
            else if (label == SDL_GAMEPAD_BUTTON_LABEL_Y) row = 3;
            // A face without an A, B, X or Y label changes nothing, and the row keeps its
            // positional default from the table above.
            if (row >= 0) p.bindings[row].primary = button(static_cast<int16_t>(face));
        }
    }
    // The GameCube family has separate buttons for the trigger clicks, so rows 6 and 7 leave the
    // trigger axes and only the analog rows keep them. Its sticks start without a dead zone. The
    // other families get second inputs for Z and START instead.
    if (family == 4) {
        p.bindings[6].primary = button(Misc3);
        p.bindings[7].primary = button(Misc4);
        p.stick_deadzone = 0.0f;
        p.c_deadzone = 0.0f;
    } else {
        p.bindings[4].alternate = button(LeftShoulder);
        p.bindings[5].alternate = button(Back);
    }
}

void resetProfile(ControllerProfile& p) {
    if (p.keyboard) {
        defaultKeyboardProfile(p);
        return;
    }
    // A copy, because defaultPadProfile clears the profile before it assigns the name; passing
    // p.name itself would leave the name empty. The type is passed by value and survives anyway.
    const std::string name = p.name;
    defaultPadProfile(p, p.type, name);
}

// Reads the leading number and ignores what follows it. Text without a number, infinity and NaN
// give the fallback; other values are pulled into the range, so "1.7" with a range of 0.05 to 1
// gives 1.
float parseClampedFloat(const std::string& text, float min, float max, float fallback) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const float v = std::strtof(begin, &end);
    if (end == begin || std::isinf(v) || std::isnan(v)) return fallback;
    return std::min(std::max(v, min), max);
}

// Anything else is false, including "yes", "True" and an empty value.
bool parseBool(const std::string& text) { return text == "1" || text == "true"; }

InputSlot parseBindingText(const std::string& text) {
    // Splits at the first colon: "key:W" gives the prefix "key" and the rest "W". Text without a
    // colon is an empty slot, and that is also how an empty value clears a binding.
    const size_t colon = text.find(':');
    if (text.empty() || colon == std::string::npos) return {};
    const std::string prefix = text.substr(0, colon);
    const std::string rest = text.substr(colon + 1);
    if (prefix == "key") {
        if (!rest.empty() && rest[0] == '#') {
            // Scancodes are 0..511: anything else is refused rather than cut down to another key.
            const char* digits = rest.c_str() + 1;
            char* end = nullptr;
            const long v = std::strtol(digits, &end, 10);
            if (end == digits || v < 0 || v > 511) return {};
            return key(static_cast<int16_t>(v));
        }
        const SDL_Scancode sc = SDL_GetScancodeFromName(rest.c_str());
        if (sc == SDL_SCANCODE_UNKNOWN) return {};
        return key(static_cast<int16_t>(sc));
    }
    if (prefix == "mouse") {
        // Text that is not a number becomes 0 and is refused by the range check along with 6 and
        // above.
        const int b = std::atoi(rest.c_str());
        if (b < 1 || b > 5) return {};
        return mouse(static_cast<int16_t>(b));
    }
    if (prefix == "button") {
        for (int i = 0; i < 26; ++i) {
            if (rest == kButtonNames[i]) return button(static_cast<int16_t>(i));
        }
        return {};
    }
    if (prefix == "axis") {
        // The last character is the direction and the rest is the axis name, so at least two
        // characters are needed. "lefttrigger+" gives axis 4, direction +1. A missing sign costs a
        // letter of the name: "leftx" is looked up as "left" and refused.
        if (rest.size() < 2) return {};
        const std::string name = rest.substr(0, rest.size() - 1);
        for (int i = 0; i < 6; ++i) {
            if (name == kAxisNames[i]) return axis(static_cast<int16_t>(i), rest.back() == '-' ? -1 : 1);
        }
        return {};
    }
    return {};
}

// The text form that parseBindingText reads. A scancode SDL has no name for is written as its
// number, and a button or axis code outside the tables gives an empty text, which reads back as an
// empty slot.
std::string formatBindingText(const InputSlot& s) {
    switch (s.kind) {
    case InputKind::Key: {
        const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(s.code));
        if (name != nullptr && *name != '\0') return std::string("key:") + name;
        return "key:#" + std::to_string(s.code);
    }
    case InputKind::MouseButton:
        return "mouse:" + std::to_string(s.code);
    case InputKind::GamepadButton:
        return s.code >= 0 && s.code < 26 ? std::string("button:") + kButtonNames[s.code] : std::string();
    case InputKind::GamepadAxis:
        return s.code >= 0 && s.code < 6 ? std::string("axis:") + kAxisNames[s.code] + (s.direction < 0 ? "-" : "+")
                                         : std::string();
    default:
        return {};
    }
}

std::string cleanSettingsText(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The cast matters for UTF-8 names: where char is signed, their bytes are negative and
        // would fall below 0x20, so accented letters would be dropped.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '[' || c == ']') continue;
        out += c;
    }
    return out;
}

void parseControllerProfile(ControllerProfile& p, const std::string& key, const std::string& value) {
    // The row ids are tried first: "z" sets the primary input of Z and "z.2" its alternate. None
    // of the names tested below equals a row id, so a line sets one thing at most.
    for (int i = 0; i < kPadActionCount; ++i) {
        const std::string id = kPadActions[i].id;
        if (key == id) p.bindings[i].primary = parseBindingText(value);
        else if (key == id + ".2") p.bindings[i].alternate = parseBindingText(value);
    }
    // The keyboard profile takes bindings only; the stick, trigger and rumble keys are ignored for
    // it, just as writeControllerProfile leaves them out.
    if (p.keyboard) return;
    if (key == "name") p.name = value;
    else if (key == "type") p.type = clampType(value);
    else if (key == "stick_deadzone") p.stick_deadzone = parseClampedFloat(value, 0.0f, 0.9f, p.stick_deadzone);
    else if (key == "c_deadzone") p.c_deadzone = parseClampedFloat(value, 0.0f, 0.9f, p.c_deadzone);
    else if (key == "stick_sensitivity") p.stick_sensitivity = parseClampedFloat(value, 0.25f, 3.0f, 1.0f);
    else if (key == "c_sensitivity") p.c_sensitivity = parseClampedFloat(value, 0.25f, 3.0f, 1.0f);
    else if (key == "stick_invert_x") p.stick_invert_x = parseBool(value);
    else if (key == "stick_invert_y") p.stick_invert_y = parseBool(value);
    else if (key == "c_invert_x") p.c_invert_x = parseBool(value);
    else if (key == "c_invert_y") p.c_invert_y = parseBool(value);
    else if (key == "l_threshold") p.l_threshold = parseClampedFloat(value, 0.05f, 1.0f, p.l_threshold);
    else if (key == "r_threshold") p.r_threshold = parseClampedFloat(value, 0.05f, 1.0f, p.r_threshold);
    else if (key == "rumble") p.rumble = parseBool(value);
    else if (key == "rumble_strength") p.rumble_strength = parseClampedFloat(value, 0.0f, 1.0f, p.rumble_strength);
}

void writeControllerProfile(std::ostream& out, const ControllerProfile& p) {
    // Name and type must come before the other keys. On reading, a type line that arrives first
    // loads the defaults of that type; after any other key it changes just the type number.
    if (!p.keyboard) {
        out << "name=" << cleanSettingsText(p.name) << '\n';
        out << "type=" << p.type << '\n';
    }
    for (int i = 0; i < kPadActionCount; ++i) {
        // An unbound primary is written as an empty value, such as "a=". Leaving the line out
        // would bring the default binding back at the next start.
        out << kPadActions[i].id << '=' << formatBindingText(p.bindings[i].primary) << '\n';
        if (p.bindings[i].alternate.kind != InputKind::None)
            out << kPadActions[i].id << ".2=" << formatBindingText(p.bindings[i].alternate) << '\n';
    }
    if (p.keyboard) return;
    writeFloat(out, "stick_deadzone", p.stick_deadzone);
    writeFloat(out, "c_deadzone", p.c_deadzone);
    writeFloat(out, "stick_sensitivity", p.stick_sensitivity);
    writeFloat(out, "c_sensitivity", p.c_sensitivity);
    out << "stick_invert_x=" << (p.stick_invert_x ? "true" : "false") << '\n';
    out << "stick_invert_y=" << (p.stick_invert_y ? "true" : "false") << '\n';
    out << "c_invert_x=" << (p.c_invert_x ? "true" : "false") << '\n';
    out << "c_invert_y=" << (p.c_invert_y ? "true" : "false") << '\n';
    writeFloat(out, "l_threshold", p.l_threshold);
    writeFloat(out, "r_threshold", p.r_threshold);
    out << "rumble=" << (p.rumble ? "true" : "false") << '\n';
    writeFloat(out, "rumble_strength", p.rumble_strength);
}

void controlsConfigReset() {
    std::lock_guard lock(controlsMutex());
    ControlsSettings& s = settingsRecord();
    defaultPorts(s.ports);
    defaultKeyboardProfile(s.keyboard);
    s.profiles.clear();
    ++controlsGeneration();
}

// Called with one key and value at a time, so a profile is built up over many calls. Lines of
// sections that do not belong to the controls fall through without changing a setting.
void controlsConfigParse(const std::string& section, const std::string& key, const std::string& value) {
    std::lock_guard lock(controlsMutex());
    ControlsSettings& s = settingsRecord();
    if (section == "controls.keyboard") {
        parseControllerProfile(s.keyboard, key, value);
    } else if (section == "controls") {
        // "port2_device" passes the checks: key[4] is '2', which selects ports[1], and the text
        // from position 6 on is the field "device". The size test comes first so that the indexing
        // stays inside the text.
        if (key.size() >= 6 && key.compare(0, 4, "port") == 0 && key[4] >= '1' && key[4] <= '4' && key[5] == '_') {
            PortDeviceSetting& port = s.ports[key[4] - '1'];
            const std::string field = key.substr(6);
            if (field == "device") port.device = value.empty() ? "auto" : value;
            else if (field == "device_name") port.device_name = value;
            else if (field == "keyboard") port.keyboard = parseBool(value);
        }
    } else if (section.size() >= 13 && section.compare(0, 13, "controls.pad.") == 0) {
        const std::string profileKey = section.substr(13);
        auto it = s.profiles.find(profileKey);
        if (it == s.profiles.end()) {
            // A section starts from the defaults of type 1, so keys that it does not mention still
            // have usable values.
            ControllerProfile fresh;
            defaultPadProfile(fresh, 1, "");
            it = s.profiles.emplace(profileKey, fresh).first;
            // The set is not emptied by controlsConfigReset, so a profile created anew may still
            // be marked from an earlier reading. Without this its type line would no longer load
            // the defaults of the type.
            keysSetWhileReading().erase(profileKey);
        }
        std::set<std::string>& touched = keysSetWhileReading();
        if (key == "type" && !touched.count(profileKey)) {
            // Copied because the name may have been read already and defaultPadProfile clears the
            // profile it refers to.
            const std::string name = it->second.name;
            defaultPadProfile(it->second, clampType(value), name);
        } else {
            parseControllerProfile(it->second, key, value);
            // Name and type lines do not mark the profile: a type line after a name line must
            // still load the defaults.
            if (key != "name" && key != "type") touched.insert(profileKey);
        }
    }
    ++controlsGeneration();
}

void controlsConfigWrite(std::ostream& out) {
    std::lock_guard lock(controlsMutex());
    const ControlsSettings& s = settingsRecord();
    out << "[controls]\n";
    for (int i = 0; i < 4; ++i) {
        const PortDeviceSetting& p = s.ports[i];
        out << "port" << i + 1 << "_device=" << cleanSettingsText(p.device) << '\n';
        if (!p.device_name.empty()) out << "port" << i + 1 << "_device_name=" << cleanSettingsText(p.device_name) << '\n';
        out << "port" << i + 1 << "_keyboard=" << (p.keyboard ? "true" : "false") << '\n';
    }
    out << "[controls.keyboard]\n";
    writeControllerProfile(out, s.keyboard);
    for (const auto& [key, profile] : s.profiles) {
        ControllerProfile defaults;
        // Built with the profile's own type and name, so neither can count as a difference. A
        // profile that matches its defaults gets no section, and later changes to the defaults
        // reach it.
        defaultPadProfile(defaults, profile.type, profile.name);
        if (profile == defaults) continue;
        out << "[controls.pad." << cleanSettingsText(key) << "]\n";
        writeControllerProfile(out, profile);
    }
}

// The pointer goes into the map: it survives the addition of other profiles but not a reset, which
// clears the map. No lock is taken here, so the caller holds the controls mutex for as long as it
// uses the pointer.
ControllerProfile* findProfile(const std::string& key) {
    auto& profiles = settingsRecord().profiles;
    auto it = profiles.find(key);
    return it == profiles.end() ? nullptr : &it->second;
}

ControllerProfile* profileByKey(const std::string& key) {
    if (key == "keyboard") return &settingsRecord().keyboard;
    return findProfile(key);
}

namespace {

struct StickRow {
    const char* action;
    float scale;
};

// The default case turns whatever is left into an axis, so empty slots must be filtered out before
// the call. An axis half is 1 for the positive side and 2 for the negative one, and
// onCapturedInput reads it back the same way.
easel::binding::PhysicalInput physicalInput(const InputSlot& s) {
    easel::binding::PhysicalInput in;
    switch (s.kind) {
    case InputKind::Key: in.input = easel::binding::KeyInput{static_cast<uint32_t>(s.code)}; break;
    case InputKind::MouseButton: in.input = easel::binding::MouseButtonInput{static_cast<uint8_t>(s.code & 0xFF)}; break;
    case InputKind::GamepadButton: in.input = easel::binding::GamepadButtonInput{static_cast<uint32_t>(s.code)}; break;
    default: in.input = easel::binding::GamepadAxisInput{static_cast<uint32_t>(s.code), s.direction < 0 ? 2u : 1u}; break;
    }
    return in;
}

} // namespace

void buildPortBindings(std::vector<easel::binding::Binding>& out, const ControllerProfile& p) {
    // Rows 12-21 of kPadActions in the same order. Opposite directions share one axis with
    // opposite signs: an input on stick_up adds to left_y and one on stick_down takes away from
    // it.
    static const StickRow kStickRows[10] = {
        {"easel.pad.left_y", 1},  {"easel.pad.left_y", -1},  {"easel.pad.left_x", -1},  {"easel.pad.left_x", 1},
        {"easel.pad.right_y", 1}, {"easel.pad.right_y", -1}, {"easel.pad.right_x", -1}, {"easel.pad.right_x", 1},
        {"easel.pad.trigger_l", 1}, {"easel.pad.trigger_r", 1}};
    for (int i = 0; i < kPadActionCount; ++i) {
        for (const InputSlot* slot : {&p.bindings[i].primary, &p.bindings[i].alternate}) {
            if (slot->kind == InputKind::None) continue;
            easel::binding::Binding b;
            b.input = physicalInput(*slot);
            if (i < 12) {
                b.action = easel::binding::action_for_pad_button(kPadActions[i].mask);
                // The threshold follows the physical trigger, not the action: a left trigger bound
                // to A is also pressed at l_threshold. Other axes bound to a button keep the
                // threshold a new Binding comes with.
                if (slot->kind == InputKind::GamepadAxis && slot->code == LeftTrigger) b.threshold = p.l_threshold;
                if (slot->kind == InputKind::GamepadAxis && slot->code == RightTrigger) b.threshold = p.r_threshold;
            } else {
                const StickRow& row = kStickRows[i - 12];
                b.action = easel::binding::intern_axis_action(row.action);
                float scale = row.scale;
                if (!p.keyboard) {
                    // Rows 12/13 and 16/17 are up and down, 14/15 and 18/19 left and right; the
                    // trigger rows are not flipped. With stick_invert_y set, stick_up gets -1
                    // instead of 1. It applies to whatever drives the row, a button as well as a
                    // stick.
                    const bool flip = ((i == 14 || i == 15) && p.stick_invert_x) || ((i == 12 || i == 13) && p.stick_invert_y) ||
                                      ((i == 18 || i == 19) && p.c_invert_x) || ((i == 16 || i == 17) && p.c_invert_y);
                    if (flip) scale = -scale;
                }
                b.scale = scale;
            }
            out.push_back(std::move(b));
        }
    }
}

} // namespace port
