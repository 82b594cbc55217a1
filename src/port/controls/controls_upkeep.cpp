// The per-read controller upkeep: enumeration and port assignment, pushing a port's bindings to the
// PAD layer, the stick profiles, rumble with its refresh, and the scripted virtual test pad.
#include "port/controls/controls.h"

#include "easel/input/pad_binding.h"
#include "port/log_line.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace port {
namespace {

// A switch counts as on when it is set, not blank and does not start with a zero: "1" and "yes"
// turn it on, "0" and "01" leave it off.
bool envOn(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One scripted step. The command runs on the update whose running count equals read, and the first
// counted update is 1.
struct VirtualPadEntry {
    uint32_t read = 0;
    std::string command;
};

// Everything the upkeep remembers between reads, used under controlsMutex by the functions that
// change it. resetControlsState replaces it as a whole, so a field that must outlive a reset has
// to be saved there by hand.
struct UpkeepState {
    PortState ports[4];
    RumbleState rumble[4];
    std::vector<ConnectedController> controllers;
    std::vector<uint32_t> lastIds;
    uint64_t lastGeneration = 0;
    // Stays false until the first assignment pass. Without it, a start with no controllers would
    // compare an empty id list with an empty lastIds and could skip that pass.
    bool listed = false;
    bool padLog = envOn("TK_PAD_LOG");
    bool rumbleLog = envOn("TK_RUMBLE_LOG");
    // The clock is a replaceable pointer so that rumble timing can be driven by setControlsClock
    // instead of real time.
    int64_t (*now)() = &steadyNow;
    // The virtual test pad.
    std::vector<VirtualPadEntry> script;
    uint32_t calls = 0;
    SDL_JoystickID virtualId = 0;
    SDL_Joystick* virtualJoystick = nullptr;
};

// Built on first use, so the static gStartUp can already store a script in it, and not destroyed
// at exit.
UpkeepState& upkeep() {
    static auto* s = new UpkeepState();
    return *s;
}

// Rejections left for the virtual pad's rumble; -1 until the first request reads the switch.
std::atomic<int> gVirtualRumbleFailures{-1};

// Splits "10:attach,20:detach" into the entries {10, "attach"} and {20, "detach"}. A piece that is
// blank or has no colon is dropped.
std::vector<VirtualPadEntry> parseVirtualPad(const std::string& text) {
    std::vector<VirtualPadEntry> out;
    size_t start = 0;
    // The test allows start to equal the size, so an empty last piece is still looked at. The step
    // past the final piece then sets start to size + 1 and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        const size_t colon = piece.find(':');
        if (!piece.empty() && colon != std::string::npos)
            out.push_back({static_cast<uint32_t>(std::strtoul(piece.c_str(), nullptr, 10)), piece.substr(colon + 1)});
        start = end + 1;
    }
    return out;
}

struct StartUp {
    StartUp() {
        const char* script = std::getenv("TK_VIRTUAL_PAD");
        if (script != nullptr) upkeep().script = parseVirtualPad(script);
    }
} gStartUp;

std::string guidText(SDL_JoystickID id) {
    // A GUID prints as 32 hex digits, and the extra byte holds the terminator.
    char text[33] = {};
    SDL_GUIDToString(SDL_GetGamepadGUIDForID(id), text, sizeof(text));
    return text;
}

// The port's strength is truncated; a rumble request rounds (0.5 sends 32768).
uint16_t rumbleStrength(float s, float round) {
    // The limits come before the cast because converting a float outside the range of uint16_t is
    // undefined. At exactly 1.0 with round 0.5 the sum is 65535.5, which still truncates to 65535.
    if (s > 1.0f) return 0xFFFF;
    if (s < 0.0f) return 0;
    return static_cast<uint16_t>(s * 65535.0f + round);
}

// SDL calls this for a rumble on the virtual pad. With a count of 2, the first two requests that
// turn a motor on are rejected and the third is accepted.
bool SDLCALL virtualPadRumble(void*, Uint16 low, Uint16 high) {
    int left = gVirtualRumbleFailures.load();
    if (left < 0) {
        const char* v = std::getenv("TK_VIRTUAL_PAD_RUMBLE_FAIL");
        left = v ? std::max(0, std::atoi(v)) : 0;
        gVirtualRumbleFailures.store(left);
    }
    // A stop is accepted at once and uses up none of the rejections, so the count covers only
    // requests that start a motor.
    if ((low == 0 && high == 0) || left == 0) {
        controlsLogf("[controls] virtual pad rumble low %u high %u", low, high);
        return true;
    }
    gVirtualRumbleFailures.store(left - 1);
    controlsLogf("[controls] virtual pad rumble low %u high %u: rejected (test)", low, high);
    // SDL_SetError returns false, so the request fails and rumblePort goes through its failure
    // handling with this text.
    return SDL_SetError("simulated rejection (TK_VIRTUAL_PAD_RUMBLE_FAIL)");
}

// Runs one scripted command. The motor commands take the same path as other callers of
// setPadRumble, attach and detach do nothing when the pad is already in that state, and
// "name=value" moves a control only while the pad is open.
void runVirtualPadCommand(const std::string& cmd) {
    UpkeepState& u = upkeep();
    if (cmd == "motor=1") {
        setPadRumble(0, 1);
    } else if (cmd == "motor=0") {
        setPadRumble(0, 0);
    } else if (cmd == "attach") {
        if (u.virtualId != 0) return;
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.vendor_id = 0x045E;
        desc.product_id = 0x028E;
        desc.naxes = 6;
        desc.nbuttons = 26;
        // The masks must agree with the counts above: 26 set bits for the buttons and 6 for the
        // axes.
        desc.button_mask = 0x3FFFFFF;
        desc.axis_mask = 0x3F;
        desc.name = "Virtual test pad";
        desc.Rumble = &virtualPadRumble;
        u.virtualId = SDL_AttachVirtualJoystick(&desc);
        if (u.virtualId != 0) {
            u.virtualJoystick = SDL_OpenJoystick(u.virtualId);
            // Axes 4 and 5 are the triggers, whose released position is the bottom of the range.
            // Left at 0 they would read as half pulled.
            SDL_SetJoystickVirtualAxis(u.virtualJoystick, 4, -32768);
            SDL_SetJoystickVirtualAxis(u.virtualJoystick, 5, -32768);
        }
        controlsLogf("[controls] virtual pad attached (%u)", u.virtualId);
    } else if (cmd == "detach") {
        if (u.virtualId == 0) return;
        if (u.virtualJoystick != nullptr) SDL_CloseJoystick(u.virtualJoystick);
        SDL_DetachVirtualJoystick(u.virtualId);
        u.virtualJoystick = nullptr;
        u.virtualId = 0;
        controlsLogf("[controls] virtual pad detached");
    } else if (const size_t eq = cmd.find('='); eq != std::string::npos && u.virtualJoystick != nullptr) {
        // The name is compared with the names of all 26 buttons and 6 axes. One that matches none
        // changes nothing.
        const std::string name = cmd.substr(0, eq);
        const float v = std::strtof(cmd.c_str() + eq + 1, nullptr);
        for (int b = 0; b < 26; ++b) {
            if (name == gamepadButtonName(b)) SDL_SetJoystickVirtualButton(u.virtualJoystick, b, v != 0.0f);
        }
        for (int a = 0; a < 6; ++a) {
            if (name == gamepadAxisName(a)) {
                // The value is limited to -1..1 before scaling: 0.5 gives 16383, 2 gives 32767 and
                // -3 gives -32767.
                const auto value = static_cast<Sint16>(v > 1.0f ? 32767 : static_cast<int>(std::max(v, -1.0f) * 32767.0f));
                SDL_SetJoystickVirtualAxis(u.virtualJoystick, a, value);
            }
        }
    }
}

// Logs what a port now holds. A port with neither controller nor keyboard gets a line only if it
// has just lost a controller, so ports that were empty before stay quiet.
void logAssignedPort(int port, const PortState& st, bool hadController) {
    UpkeepState& u = upkeep();
    if (st.controller.id != 0) {
        SDL_Gamepad* pad = SDL_GetGamepadFromID(st.controller.id);
        const uint16_t vid = pad ? SDL_GetGamepadVendor(pad) : 0;
        const uint16_t pid = pad ? SDL_GetGamepadProduct(pad) : 0;
        const char* connection = pad ? connectionStateName(SDL_GetGamepadConnectionState(pad)) : "?";
        const bool rumble =
            pad && SDL_GetBooleanProperty(SDL_GetGamepadProperties(pad), SDL_PROP_GAMEPAD_CAP_RUMBLE_BOOLEAN, false);
        controlsLogf("[controls] port %d: %s (%s, guid %s, vid %04x pid %04x, %s, rumble %s)%s", port + 1,
                     st.controller.name.c_str(), gamepadTypeName(st.controller.type), st.controller.guid.c_str(), vid,
                     pid, connection, rumble ? "yes" : "not reported", st.keyboard ? " + keyboard" : "");
        if (const char* path = pad ? SDL_GetGamepadPath(pad) : nullptr) controlsLogf("[controls]   path %s", path);
        if (u.padLog && pad != nullptr) {
            char* mapping = SDL_GetGamepadMapping(pad);
            controlsLogf("[controls]   SDL mapping: %s", mapping ? mapping : "");
            // SDL hands over the mapping string as the caller's own, so it is freed here.
            SDL_free(mapping);
        }
    } else if (hadController || st.keyboard) {
        controlsLogf("[controls] port %d: %s", port + 1, st.keyboard ? "keyboard" : "no device");
    }
}

} // namespace

void controlsLogf(const char* fmt, ...) {
    // A line longer than 1023 characters is cut off by vsnprintf, not written past the buffer.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    detail::logLine(buf);
}

// An index out of range is moved to the nearest port, so 7 gives the last port and -1 the first.
PortState& portState(int port) { return upkeep().ports[std::clamp(port, 0, 3)]; }
RumbleState& rumbleState(int port) { return upkeep().rumble[std::clamp(port, 0, 3)]; }
const std::vector<ConnectedController>& connectedControllers() { return upkeep().controllers; }
// The port, counted from 0, on which a rumble test runs, or -1 for none. setPadRumble and
// resetControlsState put it back to -1.
int& testRumblePort() {
    static int port = -1;
    return port;
}

// The numbers are SDL's gamepad types as stored by enumerateGamepads. Unknown and standard pads, 0
// and 1, fall to the default.
const char* gamepadTypeName(int type) {
    switch (type) {
    case 2: return "Xbox 360";
    case 3: return "Xbox One/Series";
    case 4: return "PlayStation 3";
    case 5: return "PlayStation 4";
    case 6: return "PlayStation 5";
    case 7: return "Kestrane Pro Controller";
    case 8: return "Kestrane Left Handheld";
    case 9: return "Kestrane Right Handheld";
    case 10: return "Kestrane Handheld Pair";
    case 11: return "GameCube";
    default: return "Gamepad";
    }
}

const char* connectionStateName(int state) {
    switch (state) {
    case -1: return "connection ?";
    case 1: return "wired";
    case 2: return "wireless";
    default: return "connection unknown";
    }
}

const char* motorCommandName(uint32_t command) {
    switch (command) {
    case 0: return "stop";
    case 1: return "rumble";
    case 2: return "stop hard";
    default: return "?";
    }
}

// The DSU client gives its pads of the gamecube layout these same ids, so they count as adapters
// here and rumblePort treats them alike.
bool isGameCubeAdapter(SDL_Gamepad* pad) {
    return pad != nullptr && SDL_GetGamepadVendor(pad) == 0x057E && SDL_GetGamepadProduct(pad) == 0x0337;
}

// This text is what a port's device setting holds. refreshControllers takes it apart again, so the
// two must keep the same form.
std::string deviceKey(const ConnectedController& c) { return "pad:" + c.guid + "#" + std::to_string(c.ordinal); }

std::vector<ConnectedController> enumerateGamepads() {
    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    std::vector<SDL_JoystickID> sorted(ids, ids + (ids ? count : 0));
    SDL_free(ids);
    // Ordinals are handed out in this order, so sorting by id makes them independent of the order
    // in which SDL lists the pads.
    std::sort(sorted.begin(), sorted.end());
    std::vector<ConnectedController> out;
    for (SDL_JoystickID id : sorted) {
        if (SDL_GetGamepadFromID(id) == nullptr) continue; // not opened by the input layer
        ConnectedController c;
        c.id = id;
        c.guid = guidText(id);
        const char* name = SDL_GetGamepadNameForID(id);
        c.name = name ? name : "Gamepad";
        c.type = SDL_GetGamepadTypeForID(id);
        // Counts the earlier entries with the same GUID: of two identical pads the lower id gets 0
        // and the other 1, which keeps their device keys apart.
        c.ordinal = static_cast<int32_t>(
            std::count_if(out.begin(), out.end(), [&](const ConnectedController& o) { return o.guid == c.guid; }));
        out.push_back(std::move(c));
    }
    return out;
}

// Profiles are kept by GUID, so two identical controllers share one. A GUID not seen before gets a
// default profile. Callers make sure the port has a controller first, or a profile would be added
// for no device.
ControllerProfile& profileForDevice(const PortState& state) {
    const ConnectedController& c = state.controller;
    auto& profiles = controlsSettings().profiles;
    auto it = profiles.find(c.guid);
    if (it == profiles.end()) {
        ControllerProfile fresh;
        defaultPadProfile(fresh, c.type, c.name);
        it = profiles.emplace(c.guid, fresh).first;
    }
    it->second.name = c.name;
    it->second.type = c.type;
    return it->second;
}

// Assigns controllers to ports in two passes, pinned devices first and "auto" ports after, then
// sets the SDL player indices and each port's state. It pushes no bindings: updateControls sees
// the changed state and does that.
void refreshControllers() {
    std::lock_guard lock(controlsMutex());
    UpkeepState& u = upkeep();
    u.controllers = enumerateGamepads();
    std::vector<uint32_t> ids;
    for (const auto& c : u.controllers) ids.push_back(c.id);
    // Both lists are sorted by id, so a plain comparison detects a controller that came or went.
    // The generation catches a change of the settings with the same controllers.
    if (u.listed && ids == u.lastIds && u.lastGeneration == controlsGeneration()) return;
    if (u.padLog && (!u.listed || ids != u.lastIds)) {
        int count = 0;
        SDL_JoystickID* all = SDL_GetJoysticks(&count);
        for (int i = 0; i < count; ++i) {
            const char* name = SDL_GetJoystickNameForID(all[i]);
            controlsLogf("[controls] joystick %u: %s (vid %04x pid %04x)%s", all[i], name ? name : "?",
                         SDL_GetJoystickVendorForID(all[i]), SDL_GetJoystickProductForID(all[i]),
                         SDL_IsGamepad(all[i]) ? " gamepad" : " (no gamepad mapping)");
        }
        SDL_free(all);
    }
    u.listed = true;
    u.lastIds = ids;
    u.lastGeneration = controlsGeneration();

    const ControlsSettings& s = controlsSettings();
    // Marks controllers already given away, so that no controller ends up on two ports.
    std::vector<bool> taken(u.controllers.size(), false);
    int assigned[4] = {-1, -1, -1, -1};
    for (int port = 0; port < 4; ++port) {
        const std::string& device = s.ports[port].device;
        if (device.rfind("pad:", 0) != 0) continue;
        const size_t hash = device.find('#', 4);
        const std::string guid = device.substr(4, hash == std::string::npos ? std::string::npos : hash - 4);
        // A key without an ordinal means the first controller of its kind.
        const int ordinal = hash == std::string::npos ? 0 : std::atoi(device.c_str() + hash + 1);
        int first = -1, exact = -1;
        for (size_t i = 0; i < u.controllers.size(); ++i) {
            if (taken[i] || u.controllers[i].guid != guid) continue;
            if (first < 0) first = static_cast<int>(i);
            if (exact < 0 && u.controllers[i].ordinal == ordinal) exact = static_cast<int>(i);
        }
        // The exact ordinal wins, otherwise the first free controller with the same GUID is used.
        // A port set to ordinal 1 thus still gets a pad when only one of that kind, ordinal 0, is
        // connected.
        const int pick = exact >= 0 ? exact : first;
        if (pick >= 0) {
            assigned[port] = pick;
            taken[pick] = true;
        }
    }
    // Runs after the pinned ports, so an "auto" first port cannot take the controller that a later
    // port names. Each such port gets the lowest free entry, or nothing once the list is used up.
    for (int port = 0; port < 4; ++port) {
        if (s.ports[port].device != "auto") continue;
        for (size_t i = 0; i < u.controllers.size(); ++i) {
            if (taken[i]) continue;
            assigned[port] = static_cast<int>(i);
            taken[i] = true;
            break;
        }
    }
    for (size_t i = 0; i < u.controllers.size(); ++i) {
        int index = -1;
        for (int port = 0; port < 4; ++port) {
            if (assigned[port] == static_cast<int>(i)) index = port;
        }
        SDL_Gamepad* pad = SDL_GetGamepadFromID(u.controllers[i].id);
        // A controller without a port gets -1, which clears its player index. The index is written
        // only when it differs.
        if (pad != nullptr && SDL_GetGamepadPlayerIndex(pad) != index) SDL_SetGamepadPlayerIndex(pad, index);
    }
    for (int port = 0; port < 4; ++port) {
        PortState& st = u.ports[port];
        const uint32_t previous = st.controller.id;
        st.controller = assigned[port] >= 0 ? u.controllers[assigned[port]] : ConnectedController{};
        const std::string& device = s.ports[port].device;
        // The devices "keyboard" and "none" settle the question themselves. For the others the
        // port's own keyboard switch decides, so a controller and the keyboard can share a port.
        st.keyboard = device == "keyboard" ? true : (device == "none" ? false : s.ports[port].keyboard);
        // A pushed generation of 0 marks a port not pushed yet, so the first pass reports its
        // ports even if nothing changed.
        if (st.controller.id != previous || st.pushed_generation == 0) logAssignedPort(port, st, previous != 0);
    }
}

// Rebuilds the port's bindings from nothing. The port must be 0 to 3, since the index is not
// limited here.
void pushPortConfig(int port) {
    std::lock_guard lock(controlsMutex());
    PortState& st = upkeep().ports[port];
    const auto p = static_cast<uint32_t>(port);
    PADResetKeyBindings(p);
    PADEnableKeyboard(p, st.keyboard);
    std::vector<easel::binding::Binding> list;
    // Keyboard and controller bindings go into one list, so both can work the port together.
    if (st.keyboard) buildPortBindings(list, controlsSettings().keyboard);
    if (st.controller.id != 0) {
        // The PAD layer's own mapping and tuning of this controller are switched off: the profile rules.
        uint32_t count = 0;
        if (easel::input::ButtonMapping* buttons = PADPortButtonMap(p, &count)) {
            for (uint32_t i = 0; i < count; ++i) buttons[i].native_button = 0xFFFFFFFF;
        }
        if (easel::input::AxisMapping* axes = PADPortAxisMap(p, &count)) {
            for (uint32_t i = 0; i < count; ++i) {
                axes[i].native_axis = -1;
                axes[i].sign = 1;
                axes[i].native_button = -1;
            }
        }
        if (easel::input::ControllerTuning* tuning = PADPortTuning(p)) {
            tuning->trigger_buttons_from_analog = 0;
            tuning->use_dead_zones = 0;
        }
        const ControllerProfile& profile = profileForDevice(st);
        buildPortBindings(list, profile);
        if (PADCanRumble(p)) {
            const uint16_t s = rumbleStrength(profile.rumble_strength, 0.0f);
            PADSetRumbleStrength(p, s, s);
        }
        // Switching rumble off in the profile must also end a rumble that is already running.
        if (!profile.rumble) PADControlMotor(port, 2);
    }
    // The list replaces the port's bindings even when it is empty, which is the case for a port
    // with no device.
    easel::binding::set_port_bindings(p, std::move(list));
    // These three values are what updateControls compares. A new input to the bindings needs its
    // own value here, or a change in it would not cause a push.
    st.pushed_generation = controlsGeneration();
    st.pushed_id = st.controller.id;
    st.pushed_keyboard = st.keyboard;
}

// The order matters: scripted and network pads come and go first, then controllers are assigned,
// then changed ports are pushed, and the rumble refresh comes last so that it reaches the
// controller now on the port. The functions called lock controlsMutex again, so it has to be
// recursive.
void updateControls() {
    std::lock_guard lock(controlsMutex());
    updateVirtualPad();
    syncDsuClient();
    refreshControllers();
    UpkeepState& u = upkeep();
    for (int port = 0; port < 4; ++port) {
        const PortState& st = u.ports[port];
        if (st.pushed_generation != controlsGeneration() || st.pushed_id != st.controller.id ||
            st.pushed_keyboard != st.keyboard) {
            pushPortConfig(port);
        }
    }
    refreshRumble();
}

// Treats both axes as one vector, so the dead zone is a circle and the direction is kept.
void applyStickDeadzone(int8_t* x, int8_t* y, float d, float s) {
    if (d <= 0.0f && s == 1.0f) return;
    const float vx = *x / 127.0f, vy = *y / 127.0f;
    const float r = std::sqrt(vx * vx + vy * vy);
    if (r <= d || r == 0.0f) {
        *x = 0;
        *y = 0;
        return;
    }
    // Stretches what lies beyond the dead zone back to the full range. With d 0.2, s 1 and the
    // stick at x 64, r is 0.504, the result 0.304 / 0.8 = 0.38, and x becomes 48. The limit of
    // 0.95 keeps the divisor from reaching zero.
    const float k = s * (r - d) / (1.0f - std::min(d, 0.95f)) / r;
    auto scaled = [k](float v) {
        const float t = v * k;
        return static_cast<int8_t>(t > 1.0f ? 127 : std::lroundf(127.0f * std::max(t, -1.0f)));
    };
    *x = scaled(vx);
    *y = scaled(vy);
}

// Expects four records, one per port. Only ports with a controller and no error are adjusted, so
// keyboard input on its own passes unchanged.
void applyStickProfiles(PADStatus* status) {
    std::lock_guard lock(controlsMutex());
    for (int port = 0; port < 4; ++port) {
        PortState& st = upkeep().ports[port];
        PADStatus& rec = status[port];
        if (rec.err == 0 && st.controller.id != 0) {
            const ControllerProfile& p = profileForDevice(st);
            applyStickDeadzone(&rec.stickX, &rec.stickY, p.stick_deadzone, p.stick_sensitivity);
            applyStickDeadzone(&rec.cStickX, &rec.cStickY, p.c_deadzone, p.c_sensitivity);
        }
        // Kept after the adjustment, and for records with an error too, so it shows what the
        // caller receives.
        st.last_status = rec;
        st.status_seen = true;
    }
}

void setPadRumble(uint32_t port, uint32_t command) {
    if (port >= 4) return;
    std::lock_guard lock(controlsMutex());
    if (testRumblePort() == static_cast<int>(port)) testRumblePort() = -1; // the game's command wins
    rumblePort(static_cast<int>(port), command, false);
}

// Sends one motor command to the port's controller. With refresh set it renews a running rumble,
// and most logging is left out.
void rumblePort(int port, uint32_t command, bool refresh) {
    std::lock_guard lock(controlsMutex());
    UpkeepState& u = upkeep();
    PortState& st = u.ports[port];
    RumbleState& r = u.rumble[port];
    // Set before the gamepad is looked up, so a rumble asked for without one is remembered, and
    // refreshRumble keeps trying until a pad appears or a stop arrives.
    r.active = command == 1;
    SDL_Gamepad* pad = st.controller.id != 0 ? SDL_GetGamepadFromID(st.controller.id) : nullptr;
    if (pad == nullptr) {
        if (!refresh && u.rumbleLog)
            controlsLogf("[rumble] port %u %s: no gamepad on this port (%s)", port + 1, motorCommandName(command),
                         st.keyboard ? "keyboard" : "none");
        return;
    }
    const ControllerProfile& profile = profileForDevice(st);
    if (isGameCubeAdapter(pad)) {
        if (refresh) return;
        // With rumble off in the profile a start is sent as a stop, while both kinds of stop pass
        // through as they are.
        PADControlMotor(port, command == 1 ? (profile.rumble ? 1 : 0) : static_cast<int32_t>(command));
        if (u.rumbleLog) controlsLogf("[rumble] port %u %s: GameCube controller via Easel", port + 1, motorCommandName(command));
        return;
    }
    // Zero stands for a stop as well as for a start that the profile mutes.
    const uint16_t h = command == 1 && profile.rumble ? rumbleStrength(profile.rumble_strength, 0.5f) : 0;
    if (!refresh && h == 0 && !r.last_sent_on) return; // the motor is already off
    // Each request lasts 500 ms and is renewed about every 100 ms, so the motor runs on without
    // gaps but ends by itself if the updates stop.
    const uint32_t duration = h > 0 ? 500 : 0;
    const bool ok = SDL_RumbleGamepad(pad, h, h, duration);
    r.last_sent_on = h > 0;
    // Stamped for failed requests too, so the next try waits its full period.
    r.sent_at = u.now();
    ++r.requests;
    if (!ok) {
        ++r.failures;
        // Copied at once, because later SDL calls can replace the error text.
        r.last_error = SDL_GetError();
    }
    // True when the outcome flips: a success while failing was set, or a failure while it was not.
    const bool changesFailing = ok == r.failing;
    // With the rumble log on, refreshes are logged only at such a flip. With it off, the branches
    // below report just the flips, so a failing motor does not fill the log.
    if (u.rumbleLog && (!refresh || changesFailing)) {
        const bool cap =
            SDL_GetBooleanProperty(SDL_GetGamepadProperties(pad), SDL_PROP_GAMEPAD_CAP_RUMBLE_BOOLEAN, false);
        controlsLogf("[rumble] port %u %s%s -> '%s' low=high=%u for %u ms (request %u, profile rumble %s, strength "
                     "%.2f, SDL cap %d): %s%s",
                     port + 1, motorCommandName(command), refresh ? " (refresh)" : "", st.controller.name.c_str(), h,
                     duration, r.requests, profile.rumble ? "on" : "off", profile.rumble_strength, cap ? 1 : 0,
                     ok ? "ok" : "FAILED: ", ok ? "" : r.last_error.c_str());
        r.failing = !ok;
    } else if (ok && r.failing) {
        controlsLogf("[rumble] port %u: SDL_RumbleGamepad works again on '%s'", port + 1, st.controller.name.c_str());
        r.failing = false;
    } else if (!ok && !r.failing) {
        controlsLogf("[rumble] port %u: SDL_RumbleGamepad failed on '%s': %s (request %u, %u failed)", port + 1,
                     st.controller.name.c_str(), r.last_error.c_str(), r.requests, r.failures);
        r.failing = true;
    }
}

void refreshRumble() {
    std::lock_guard lock(controlsMutex());
    UpkeepState& u = upkeep();
    const int64_t now = u.now();
    for (int port = 0; port < 4; ++port) {
        const RumbleState& r = u.rumble[port];
        // In nanoseconds: 25 ms while requests fail, so a rumble recovers quickly, and 100 ms
        // otherwise.
        const int64_t period = r.failing ? 25'000'000 : 100'000'000;
        if (r.active && now - r.sent_at >= period) rumblePort(port, 1, true);
    }
}

// Restarts the count, so the script's numbers run from this call. A negative rumbleFailures makes
// the next rumble request read the environment switch again.
void setVirtualPadScript(const std::string& script, int rumbleFailures) {
    std::lock_guard lock(controlsMutex());
    upkeep().script = parseVirtualPad(script);
    upkeep().calls = 0;
    gVirtualRumbleFailures.store(rumbleFailures);
}

void updateVirtualPad() {
    std::lock_guard lock(controlsMutex());
    UpkeepState& u = upkeep();
    // Updates are counted only while there is a script.
    if (u.script.empty()) return;
    ++u.calls;
    for (const VirtualPadEntry& e : u.script) {
        // The whole script is searched, so several commands can share one number and run in the
        // order written.
        if (e.read == u.calls) runVirtualPadCommand(e.command);
    }
}

void setControlsClock(int64_t (*now)()) {
    std::lock_guard lock(controlsMutex());
    // Null brings back the real clock.
    upkeep().now = now ? now : &steadyNow;
}

int64_t controlsNow() {
    std::lock_guard lock(controlsMutex());
    return upkeep().now();
}

void resetControlsState() {
    std::lock_guard lock(controlsMutex());
    UpkeepState& u = upkeep();
    // Closed and detached before the state is overwritten, since the handle and id would be lost
    // with it.
    if (u.virtualJoystick != nullptr) SDL_CloseJoystick(u.virtualJoystick);
    if (u.virtualId != 0) SDL_DetachVirtualJoystick(u.virtualId);
    const bool padLog = u.padLog, rumbleLog = u.rumbleLog;
    int64_t (*now)() = u.now;
    // A new state would read the log switches again and use the real clock, which is why those
    // three are carried over. The script is dropped, and it is not read from the environment
    // again.
    u = UpkeepState{};
    u.padLog = padLog;
    u.rumbleLog = rumbleLog;
    u.now = now;
    testRumblePort() = -1;
}

} // namespace port
