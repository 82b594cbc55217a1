// The Controls tab of the settings menu: the Ports, Bindings and "Sticks, triggers & rumble"
// sub-tabs, the DSU page's place among them, and the binding capture.
#include "port/controls/controls_tab.h"

#include "easel/input/capture.h"
#include "easel/input/pad.h"
#include "port/menu_hooks.h"
#include "port/menu_scale.h"
#include "port/menu_widgets.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace port {

namespace {

// Draws the Controls tab with ImGui and edits the port settings and device profiles in place. Each
// drawing first does the pending work (captured inputs, time limits, rumble) and then draws the
// sub-tab that is open. Binding an input spans several drawings: a click arms a capture in the
// input layer, its callback only queues what arrived, and a later drawing takes the queue and
// stores the slot. The state between drawings is one TabState, used under the controls mutex; the
// drawing helpers rely on their caller holding it. Edits advance the controls generation, so the
// ports are pushed again.
constexpr int64_t kCaptureTimeoutNs = 6'000'000'000;
// The tooltip of the test button says 0.6 s and has to be changed together with this value.
constexpr int64_t kTestRumbleNs = 600'000'000;
// SDL scancodes of the two keys that cancel a capture; neither can be bound from this tab.
constexpr int kEscape = 41, kF1 = 58;
const ImVec4 kGreen(0.45f, 0.9f, 0.45f, 1.0f);
const ImVec4 kOrange(0.95f, 0.75f, 0.3f, 1.0f);
const ImVec4 kConflictRed(1.0f, 0.4f, 0.35f, 1.0f);
const ImVec4 kErrorRed(1.0f, 0.45f, 0.35f, 1.0f);

// What the tab remembers between drawings. Captures refer to their target by profile key, row and
// slot rather than by pointer, so a profile that disappears in the meantime is noticed instead of
// written to.
struct TabState {
    std::string selectedKey;
    // Set once a profile has been picked. Until then the selection follows the controller on port
    // 1.
    bool profileChosen = false;
    int testPort = 0;
    bool captureActive = false;
    std::string captureKey;
    int captureRow = 0;
    int captureSlot = 0;
    int64_t captureStart = 0;
    // False for a capture started from the environment, which waits without a limit.
    bool captureTimesOut = false;
    // Scancode of the last key a capture received, 0 when none. It lets controlsCaptureFilter
    // claim the repeats and the release of that key after the capture has ended.
    int lastCapturedKey = 0;
    // Set when a capture has stored a binding; the next drawing reports it to the menu as a change
    // and clears it.
    bool capturedSinceFrame = false;
    int64_t testRumbleDeadline = 0;
    // Sub-tab to open in the next drawing, by internal name. It is cleared after that drawing,
    // otherwise the user could not leave the sub-tab.
    std::optional<std::string> pendingSubTab;
    bool envCaptureRead = false;
};

TabState& tab() {
    static TabState t;
    return t;
}

// What the capture callback received, waiting for the tab (a leaf lock: the callback runs under
// the input lock, which must never be held while the controls mutex is taken).
struct CaptureQueue {
    std::mutex mutex;
    std::vector<easel::binding::PhysicalInput> inputs;
};

CaptureQueue& captureQueue() {
    static auto* q = new CaptureQueue();
    return *q;
}

// Called by the input layer while it holds its own lock, so it touches nothing but the queue.
// Taking the controls mutex here would reverse the lock order and could deadlock with the drawing
// code.
void queueCapturedInput(const easel::binding::PhysicalInput& input) {
    CaptureQueue& q = captureQueue();
    std::lock_guard lock(q.mutex);
    q.inputs.push_back(input);
}

bool isKeyboardKey(const std::string& key) { return key == "keyboard"; }

// Slot 0 is the primary input, any other number the alternate. The reference points into the
// profile, so assigning to it changes the binding at once.
InputSlot& slotOf(ControllerProfile& profile, int row, int slot) {
    ActionBinding& b = profile.bindings[row];
    return slot == 0 ? b.primary : b.alternate;
}

std::string controllerLabel(const ConnectedController& c) {
    std::string label = c.name;
    // The ordinal counts controllers of one kind from 0. The first shows its plain name and
    // ordinal 1 becomes "#2".
    if (c.ordinal != 0) label += " #" + std::to_string(c.ordinal + 1);
    return label;
}

// The port (0-3) whose controller has this GUID text; -1 when none.
int portOfProfile(const std::string& key) {
    // The lowest port wins when two controllers share a GUID text; the rumble test therefore goes
    // to that one. The id check skips ports without a controller.
    for (int p = 0; p < 4; ++p) {
        const PortState& st = portState(p);
        if (st.controller.id != 0 && st.controller.guid == key) return p;
    }
    return -1;
}

// The label is what the user sees, the name is what selectControlsSubTab and TK_CONTROLS_TAB use.
// They differ for the page labelled "Sticks, triggers & rumble", whose name is "Analog".
bool beginControlsTabItem(const char* label, const char* name) {
    TabState& t = tab();
    const int flags = t.pendingSubTab && *t.pendingSubTab == name ? ImGuiTabItemFlags_SetSelected : 0;
    return ImGui::BeginTabItem(label, nullptr, flags);
}

void colouredText(const ImVec4& colour, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    // Unformatted, because the text can contain a controller's name and a percent sign in it must
    // not act as a format.
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
}

// TK_CONTROLS_CAPTURE ("profile:action:slot"): read at the first drawing of the tab, used once.
void startEnvironmentCapture() {
    TabState& t = tab();
    if (t.envCaptureRead) return;
    t.envCaptureRead = true;
    const char* v = std::getenv("TK_CONTROLS_CAPTURE");
    if (v == nullptr) return;
    const std::string text = v;
    // The first and last colon enclose the action: "pad:a:2" gives the profile "pad", the action
    // "a" and the alternate slot. Fewer than two colons are ignored. Any number but 2 means the
    // primary slot.
    const size_t first = text.find(':'), last = text.rfind(':');
    if (first == std::string::npos || first == last) return;
    const std::string profile = text.substr(0, first);
    const std::string action = text.substr(first + 1, last - first - 1);
    const int slot = std::atoi(text.c_str() + last + 1) == 2 ? 1 : 0;
    std::string key = "keyboard";
    // Without a controller on port 1, "pad" falls back to the keyboard profile. The profile is
    // asked for before the capture begins because onCapturedInput cancels a capture whose key has
    // no profile.
    if (profile == "pad" && portState(0).controller.id != 0) {
        profileForDevice(portState(0));
        key = portState(0).controller.guid;
    }
    t.selectedKey = key;
    t.profileChosen = true;
    for (int row = 0; row < kPadActionCount; ++row) {
        if (action != kPadActions[row].id) continue;
        beginBindingCapture(key, row, slot);
        // Has to follow beginBindingCapture, which switches the time limit on.
        t.captureTimesOut = false;
    }
}

// ---- Ports ----

bool deviceCombo(int port) {
    PortDeviceSetting& setting = controlsSettings().ports[port];
    bool changed = false;
    ImGui::SetNextItemWidth(-FLT_MIN);
    const std::string preview = portDeviceLabel(setting);
    if (ImGui::BeginCombo("##device", preview.c_str())) {
        static const char* const kFixed[][2] = {
            {"Auto (next free controller)", "auto"}, {"None", "none"}, {"Keyboard only", "keyboard"}};
        for (const auto& item : kFixed) {
            if (ImGui::Selectable(item[0], setting.device == item[1])) {
                setting.device = item[1];
                // The stored name serves to describe a chosen controller while it is away; the
                // fixed choices have no such name.
                setting.device_name.clear();
                changed = true;
            }
        }
        for (const ConnectedController& c : connectedControllers()) {
            const std::string key = deviceKey(c);
            // ImGui does not show what follows "##" but counts it in the item's identity. Two
            // controllers with the same label would otherwise share one.
            const std::string label = controllerLabel(c) + "##" + key;
            if (ImGui::Selectable(label.c_str(), setting.device == key)) {
                setting.device = key;
                // Kept beside the key so that the port can still say which controller it waits for
                // when that one is not connected.
                setting.device_name = c.name;
                changed = true;
            }
        }
        ImGui::EndCombo();
    }
    detail::noteDrawnItem("##device");
    tooltip("The controller (or the keyboard) that drives this GameCube port.");
    return changed;
}

void drawPortStatus(int port) {
    const PortDeviceSetting& setting = controlsSettings().ports[port];
    const PortState& st = portState(port);
    // A controller that is present is shown whatever the setting says; the setting only decides
    // the text for a port without one. The last branch is then a particular controller that was
    // chosen and is absent.
    if (st.controller.id != 0) {
        colouredText(kGreen, st.controller.name + (st.keyboard ? " + keys" : ""));
        char tip[256];
        std::snprintf(tip, sizeof tip, "Connected: %s (%s)", st.controller.name.c_str(),
                      gamepadTypeName(st.controller.type));
        tooltip(tip);
    } else if (setting.device == "keyboard") {
        ImGui::TextUnformatted("Keyboard");
    } else if (setting.device == "none") {
        dimText("Unplugged");
    } else if (setting.device == "auto") {
        dimText(setting.keyboard ? "No controller (keyboard)" : "No controller");
    } else {
        colouredText(kOrange, "Waiting for " + (setting.device_name.empty() ? std::string("controller") : setting.device_name));
    }
}

// The last record the game read from the input-test port.
void drawInputTest(const PADStatus& s) {
    const float k = menuScale();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 border = ImGui::GetColorU32(ImGuiCol_Border);
    const ImU32 green = IM_COL32(120, 220, 120, 255);
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    const float radius = 34.0f * k;
    const float lineH = ImGui::GetTextLineHeight();
    // The sticks and bars are painted straight into the draw list, which does not move the layout
    // on; the Dummy calls below reserve the space for them.
    ImVec2 origin = ImGui::GetCursorScreenPos();

    auto stick = [&](float cx, const char* label, int8_t x, int8_t y) {
        const ImVec2 c(cx, origin.y + radius);
        dl->AddCircle(c, radius, border, 32, 1.5f * k);
        // Screen coordinates grow downwards, so Y is subtracted: stickY 127 puts the dot on the
        // upper rim, and stickX 127 on the right one.
        dl->AddCircleFilled(ImVec2(c.x + x / 127.0f * radius, c.y - y / 127.0f * radius), 5.0f * k, green);
        const ImVec2 ts = ImGui::CalcTextSize(label);
        dl->AddText(ImVec2(c.x - ts.x / 2, c.y + radius + 2 * k), text, label);
    };
    stick(origin.x + radius, "Stick", s.stickX, s.stickY);
    stick(origin.x + 3 * radius + 16 * k, "C", s.cStickX, s.cStickY);

    const float barX = origin.x + 4 * radius + 40 * k;
    auto bar = [&](float y, const char* label, uint8_t v) {
        const ImVec2 a(barX + 16 * k, y), b(a.x + 90 * k, y + 12 * k);
        dl->AddText(ImVec2(barX, y - 1), text, label);
        // The fill is proportional to the trigger value: 255 fills the whole bar, and 128 gives
        // about 45 of its 90 units.
        dl->AddRectFilled(a, ImVec2(a.x + 90 * k * v / 255.0f, b.y), green);
        dl->AddRect(a, b, border);
    };
    bar(origin.y + 10 * k, "L", s.triggerL);
    bar(origin.y + 30 * k, "R", s.triggerR);
    // Covers what was painted above: the bars end at 4 radii plus 146 units, and the labels take
    // one text line below the circles.
    ImGui::Dummy(ImVec2(4 * radius + 150 * k, 2 * radius + lineH + 6 * k));

    // Buttons: A to START, then L (click) to Right.
    for (int line = 0; line < 2; ++line) {
        ImVec2 at = ImGui::GetCursorScreenPos();
        float h = 0;
        // Rows 0-5 and then 6-11, the rows that have a button mask. Later rows have mask 0 and
        // could not light up.
        for (int row = line * 6; row < line * 6 + 6; ++row) {
            const char* label = kPadActions[row].label;
            const ImVec2 ts = ImGui::CalcTextSize(label);
            const ImVec2 size(ts.x + 10 * k, ts.y + 4 * k);
            const ImVec2 end(at.x + size.x, at.y + size.y);
            if (s.buttons & kPadActions[row].mask) dl->AddRectFilled(at, end, green, 3 * k);
            dl->AddRect(at, end, border, 3 * k);
            dl->AddText(ImVec2(at.x + 5 * k, at.y + 2 * k), text, label);
            at.x += size.x + 4 * k;
            h = size.y;
        }
        ImGui::Dummy(ImVec2(1, h + 2 * k));
    }
    char line[160];
    std::snprintf(line, sizeof line, "buttons %04X  stick %d,%d  C %d,%d  L %u  R %u", s.buttons, s.stickX, s.stickY,
                  s.cStickX, s.cStickY, s.triggerL, s.triggerR);
    dimText(line);
}

} // namespace

// ---- entry points ----

void installControlsMenu() {
    setControlsMenu({&drawControlsSettings, &selectControlsSubTab, &controlsCaptureFilter});
    if (const char* v = std::getenv("TK_CONTROLS_TAB"); v != nullptr && *v != '\0') {
        std::lock_guard lock(controlsMutex());
        // Applied by the first drawing. A name that matches none of the sub-tabs has no effect and
        // is dropped after that drawing.
        tab().pendingSubTab = v;
    }
}

void selectControlsSubTab(const char* name) {
    std::lock_guard lock(controlsMutex());
    if (name != nullptr && *name != '\0')
        tab().pendingSubTab = name;
    else
        tab().pendingSubTab.reset();
}

bool drawControlsSettings() {
    std::lock_guard lock(controlsMutex());
    TabState& t = tab();
    syncDsuClient();
    refreshControllers();
    // Comes before the time limit below, so an input that is already queued is bound even when
    // this drawing is the one that finds the limit passed.
    takeCapturedInputs();
    const int64_t now = controlsNow();
    if (t.captureActive && t.captureTimesOut && now - t.captureStart > kCaptureTimeoutNs) cancelBindingCapture();
    // Ends a test rumble in the first drawing at or after its deadline. The port goes back to -1,
    // so the stop command is sent once.
    if (testRumblePort() >= 0 && now >= t.testRumbleDeadline) {
        rumblePort(testRumblePort(), 0, false);
        testRumblePort() = -1;
    }
    refreshRumble();
    startEnvironmentCapture();
    // Reads the flag and clears it in one step. A captured binding has already advanced the
    // generation, so it counts as changed but not as edited.
    bool changed = std::exchange(t.capturedSinceFrame, false);

    bool edited = false;
    if (ImGui::BeginTabBar("controls")) {
        if (beginControlsTabItem("Ports", "Ports")) {
            beginMenuPage();
            // The |= always calls the page function, so the page is drawn even when something else
            // has been edited.
            edited |= drawPortsTab();
            endMenuPage();
            ImGui::EndTabItem();
        }
        if (beginControlsTabItem("Bindings", "Bindings")) {
            beginMenuPage();
            edited |= drawBindingsTab();
            endMenuPage();
            ImGui::EndTabItem();
        }
        if (beginControlsTabItem("Sticks, triggers & rumble", "Analog")) {
            beginMenuPage();
            edited |= drawAnalogTab();
            endMenuPage();
            ImGui::EndTabItem();
        }
        if (beginControlsTabItem("DSU", "DSU")) {
            beginMenuPage();
            edited |= drawDsuSettings();
            endMenuPage();
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    t.pendingSubTab.reset();
    // One step of the generation covers all edits of this drawing, since the ports only need to
    // see that the number has moved.
    if (edited) {
        ++controlsGeneration();
        changed = true;
    }
    return changed;
}

bool controlsCaptureFilter(const SDL_Event& event) {
    // Returns true for key events that belong to a capture. Other kinds of event are not claimed,
    // not even during a capture.
    if (event.type != SDL_EVENT_KEY_DOWN && event.type != SDL_EVENT_KEY_UP) return false;
    std::lock_guard lock(controlsMutex());
    TabState& t = tab();
    if (t.captureActive) return true;
    // After the capture, the key that ended it is still held down. Its repeats are claimed too,
    // and its release is claimed and forgotten, so Esc or a freshly bound key does not act a
    // second time. Scancode 0 means there is no such key.
    if (t.lastCapturedKey == 0 || static_cast<int>(event.key.scancode) != t.lastCapturedKey) return false;
    if (event.type == SDL_EVENT_KEY_UP) t.lastCapturedKey = 0;
    return true;
}

// ---- sub-tabs ----

bool drawPortsTab() {
    bool changed = false;
    const float k = menuScale();
    ImGui::TextWrapped("Choose what drives each GameCube controller port. Tamro's Korvath is played on port 1. "
                       "\"Auto\" takes the next connected controller that no other port has chosen.");
    if (ImGui::BeginTable("ports", 4, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH)) {
        ImGui::TableSetupColumn("Port", ImGuiTableColumnFlags_WidthFixed, 40 * k);
        ImGui::TableSetupColumn("Device", ImGuiTableColumnFlags_WidthStretch, 1.0f);
        ImGui::TableSetupColumn("+ Keyboard", ImGuiTableColumnFlags_WidthFixed, 80 * k);
        ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthStretch, 1.1f);
        ImGui::TableHeadersRow();
        for (int p = 0; p < 4; ++p) {
            // Each row uses the same labels, "##device" and "##kb"; the port number keeps their
            // identities apart.
            ImGui::PushID(p);
            PortDeviceSetting& setting = controlsSettings().ports[p];
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::Text("%d", p + 1);
            ImGui::TableNextColumn();
            changed |= deviceCombo(p);
            ImGui::TableNextColumn();
            // With "none" or "keyboard" as the device there is no controller for the keyboard to
            // be added to. The setting itself is kept and counts again when another device is
            // chosen.
            ImGui::BeginDisabled(setting.device == "none" || setting.device == "keyboard");
            changed |= checkbox("##kb", &setting.keyboard);
            ImGui::EndDisabled();
            // ImGui does not report hovering over a disabled item by default, hence the flag.
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled | ImGuiHoveredFlags_ForTooltip))
                ImGui::SetTooltip("Keyboard and mouse also control this port");
            ImGui::TableNextColumn();
            drawPortStatus(p);
            ImGui::PopID();
        }
        ImGui::EndTable();
    }

    ImGui::SeparatorText("Input test");
    TabState& t = tab();
    for (int p = 0; p < 4; ++p) {
        char label[16];
        std::snprintf(label, sizeof label, "Port %d", p + 1);
        if (p > 0) ImGui::SameLine();
        // The choice of the test port is not a setting, so it does not count as a change.
        if (ImGui::RadioButton(label, t.testPort == p)) t.testPort = p;
        detail::noteDrawnItem(label);
        tooltip("Shows what the game reads from this port below.");
    }
    const PortState& st = portState(t.testPort);
    // last_status is meaningful only after the game has read the port, and a non-zero err says
    // that the read gave no input.
    if (!st.status_seen || st.last_status.err != 0)
        dimText("Nothing connected (or the game has not read the controllers yet).");
    else
        drawInputTest(st.last_status);
    dimText("Keyboard keys reach the game only while this menu does not have focus.");
    return changed;
}

bool drawProfileSelector(bool controllersOnly) {
    TabState& t = tab();
    // Built in display order: the keyboard, the connected controllers, then saved profiles without
    // a connected controller. The set keeps a key from appearing twice.
    std::vector<std::pair<std::string, std::string>> entries; // key, label
    std::set<std::string> listed;
    if (!controllersOnly) {
        entries.emplace_back("keyboard", "Keyboard and mouse");
        listed.insert("keyboard");
    }
    for (const ConnectedController& c : connectedControllers()) {
        // A second controller with the same GUID text is skipped because it shares the profile of
        // the first.
        if (!listed.insert(c.guid).second) continue;
        if (findProfile(c.guid) == nullptr) {
            // A connected controller need not be on a port, so a temporary PortState stands for
            // one to ask for its profile.
            PortState st;
            st.controller = c;
            profileForDevice(st);
        }
        entries.emplace_back(c.guid, c.name + " (" + gamepadTypeName(c.type) + ")");
    }
    for (const auto& [key, profile] : controlsSettings().profiles) {
        if (!listed.insert(key).second) continue;
        entries.emplace_back(key, (profile.name.empty() ? std::string("Controller") : profile.name) + " (not connected)");
    }
    // Possible only without the keyboard entry. The cleared key tells the calling page that there
    // is nothing to edit.
    if (entries.empty()) {
        t.selectedKey.clear();
        return false;
    }
    auto isListed = [&](const std::string& key) {
        return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    };
    // Without a valid choice the selection goes to the controller on port 1, or to the first entry
    // if that port has none. A choice also loses its validity when it is not listed here, such as
    // the keyboard on the page for controllers only.
    if (!(t.profileChosen && isListed(t.selectedKey))) {
        const PortState& first = portState(0);
        t.selectedKey = first.controller.id != 0 && isListed(first.controller.guid) ? first.controller.guid
                                                                                    : entries.front().first;
    }
    std::string preview;
    for (const auto& e : entries)
        if (e.first == t.selectedKey) preview = e.second;
    bool changed = false;
    if (ImGui::BeginCombo("Profile", preview.c_str())) {
        for (const auto& [key, label] : entries) {
            const std::string item = label + "##" + key;
            if (ImGui::Selectable(item.c_str(), key == t.selectedKey)) {
                // Picking the entry that is already selected is no change. Both pages ignore the
                // result, since a new selection alters no setting.
                changed = key != t.selectedKey;
                t.selectedKey = key;
                t.profileChosen = true;
            }
        }
        ImGui::EndCombo();
    }
    detail::noteDrawnItem("Profile");
    tooltip("Settings are kept per device: the keyboard, and each controller model (all\ncontrollers of one model "
            "share a profile).");
    std::string ports;
    for (int p = 0; p < 4; ++p) {
        const PortState& st = portState(p);
        // The keyboard can serve a port alone or beside a controller, so it is judged by the
        // port's flag and not by its device. Two ports in use give "(port 1, 2)".
        const bool uses = isKeyboardKey(t.selectedKey) ? st.keyboard
                                                       : st.controller.id != 0 && st.controller.guid == t.selectedKey;
        if (!uses) continue;
        if (!ports.empty()) ports += ", ";
        ports += std::to_string(p + 1);
    }
    ImGui::SameLine();
    dimText(ports.empty() ? "(not on a port)" : ("(port " + ports + ")").c_str());
    return changed;
}

bool drawBindingsTab() {
    TabState& t = tab();
    // Goes first because it settles selectedKey for this drawing; the profile looked up next
    // depends on it.
    drawProfileSelector(false);
    ControllerProfile* profile = t.selectedKey.empty() ? nullptr : profileByKey(t.selectedKey);
    if (profile == nullptr) return false;
    const bool keyboard = isKeyboardKey(t.selectedKey);
    char hint[128];
    std::snprintf(hint, sizeof hint, "Click a slot, then press a %s. Esc cancels, right-click clears.",
                  keyboard ? "key or mouse button" : "button or move a stick/trigger");
    dimText(hint);

    bool changed = false;
    const ImGuiStyle& style = ImGui::GetStyle();
    // Leaves room for the row of buttons under the list. The minimum of four frame heights below
    // keeps the list usable in a small window, where this value can turn negative.
    const float height = ImGui::GetContentRegionAvail().y - 4 - ImGui::GetFrameHeightWithSpacing();
    if (ImGui::BeginChild("bindings", ImVec2(0, std::max(height, ImGui::GetFrameHeight() * 4)))) {
        if (ImGui::BeginTable("bind", 3)) {
            ImGui::TableSetupColumn("GameCube", ImGuiTableColumnFlags_WidthFixed, 150 * menuScale());
            ImGui::TableSetupColumn("Primary");
            ImGui::TableSetupColumn("Alternate");
            ImGui::TableHeadersRow();
            const int64_t now = controlsNow();
            const char* group = nullptr;
            for (int row = 0; row < kPadActionCount; ++row) {
                const PadAction& action = kPadActions[row];
                // A heading is drawn whenever the group text changes, so the rows of a group must
                // stay together in kPadActions or its heading would appear twice.
                if (group == nullptr || std::strcmp(group, action.group) != 0) {
                    group = action.group;
                    ImGui::TableNextRow();
                    ImGui::TableNextColumn();
                    ImGui::TextColored(style.Colors[ImGuiCol_TextDisabled], "%s", group);
                }
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::Text("  %s", action.label);
                for (int slot = 0; slot < 2; ++slot) {
                    ImGui::TableNextColumn();
                    // The profile key is compared as well: after switching to another profile
                    // during a capture, the same row there must not show the prompt.
                    const bool capturing = t.captureActive && t.captureKey == t.selectedKey &&
                                           t.captureRow == row && t.captureSlot == slot;
                    std::string text;
                    std::optional<std::string> conflict;
                    int colours = 0;
                    if (capturing) {
                        // The 6.0 repeats kCaptureTimeoutNs in seconds. After 2.5 s, 3.5 is left.
                        // A capture without a time limit stays at 0 instead of counting below it.
                        const double left =
                            std::max(0.0, 6.0 - static_cast<double>(now - t.captureStart) / 1e9);
                        char buf[64];
                        std::snprintf(buf, sizeof buf, "Press %s... %.0f", keyboard ? "a key" : "a button", left);
                        text = buf;
                        ImGui::PushStyleColor(ImGuiCol_Button, style.Colors[ImGuiCol_ButtonActive]);
                        ++colours;
                    } else {
                        const InputSlot& s = slotOf(*profile, row, slot);
                        text = s.kind == InputKind::None ? std::string("-") : slotDisplayName(s, profile->type);
                        conflict = bindingConflict(*profile, row, slot);
                        if (conflict) {
                            ImGui::PushStyleColor(ImGuiCol_Text, kConflictRed);
                            ++colours;
                        }
                    }
                    // With "###" the identity comes only from what follows, for example
                    // "bind.a.0". The visible text changes between the binding and the prompt, and
                    // the button must remain the same item for ImGui.
                    const std::string label = text + "###bind." + action.id + "." + std::to_string(slot);
                    const bool clicked = ImGui::Button(label.c_str(), ImVec2(-FLT_MIN, 0));
                    const bool rightClicked = ImGui::IsItemClicked(ImGuiMouseButton_Right);
                    noteMenuItem(label.c_str());
                    // The count matches the pushes above, which are none or one; an uneven count
                    // would upset ImGui's style stack.
                    ImGui::PopStyleColor(colours);
                    if (conflict) tooltip(("Also bound to " + *conflict).c_str());
                    // While a capture waits, clicks on slots do nothing, so its target cannot be
                    // replaced or cleared. It also covers the slots drawn after the one just
                    // clicked.
                    if (t.captureActive) continue;
                    if (clicked) {
                        beginBindingCapture(t.selectedKey, row, slot);
                    } else if (rightClicked && slotOf(*profile, row, slot).kind != InputKind::None) {
                        slotOf(*profile, row, slot) = InputSlot{};
                        changed = true;
                    }
                }
            }
            ImGui::EndTable();
        }
    }
    // ImGui wants EndChild whatever BeginChild returned, unlike EndTable, which belongs only to a
    // table that was begun.
    ImGui::EndChild();
    if (button("Reset bindings to defaults")) {
        // The defaults are made on a copy and only the bindings are taken over, so dead zones,
        // trigger points and rumble keep their values.
        ControllerProfile fresh = *profile;
        resetProfile(fresh);
        std::copy(std::begin(fresh.bindings), std::end(fresh.bindings), std::begin(profile->bindings));
        changed = true;
    }
    tooltip("Every binding of this profile back to its default.");
    ImGui::SameLine();
    if (button("Clear all")) {
        for (ActionBinding& b : profile->bindings) b = ActionBinding{};
        changed = true;
    }
    tooltip("Removes every binding of this profile (then bind each input yourself).");
    return changed;
}

namespace {

// A slider on a fraction shown in percent; clamped to its range.
bool percentSlider(const char* label, float& field, float min, float max, const char* tip) {
    // Works on a percent copy and writes back only when the slider moved. A dead zone of 0.7 from
    // settings.ini is above this slider's 50% but stays until the user touches it. The second
    // clamp catches rounding from the division.
    float v = field * 100.0f;
    const bool changed = sliderFloat(label, &v, min * 100.0f, max * 100.0f, "%.0f%%", ImGuiSliderFlags_AlwaysClamp);
    if (changed) field = std::clamp(v / 100.0f, min, max);
    tooltip(tip);
    return changed;
}

bool stickWidgets(const char* id, float& deadzone, float& sensitivity, bool& invertX, bool& invertY) {
    // Both sticks use the same widget labels; the id tells them apart.
    ImGui::PushID(id);
    bool changed = percentSlider("Dead zone", deadzone, 0.0f, 0.5f,
                                 "Radial. The game adds the GameCube's own small dead zone (PADClamp) on top.");
    // Also a copy, so a sensitivity outside 0.5 to 2, which settings.ini may hold, is not changed
    // by merely opening the page.
    float s = sensitivity;
    if (sliderFloat("Sensitivity", &s, 0.5f, 2.0f, "%.2fx", ImGuiSliderFlags_AlwaysClamp)) {
        sensitivity = std::clamp(s, 0.5f, 2.0f);
        changed = true;
    }
    tooltip("Scales the stick's travel (1 = as the controller reports it). Above 1 the game's\nfull deflection is "
            "reached before the stick's edge.");
    changed |= checkbox("Invert X", &invertX);
    tooltip("Left and right are swapped.");
    ImGui::SameLine();
    changed |= checkbox("Invert Y", &invertY);
    tooltip("Up and down are swapped.");
    ImGui::PopID();
    return changed;
}

} // namespace

bool drawAnalogTab() {
    TabState& t = tab();
    drawProfileSelector(true);
    ControllerProfile* profile =
        t.selectedKey.empty() || isKeyboardKey(t.selectedKey) ? nullptr : findProfile(t.selectedKey);
    if (profile == nullptr) {
        dimText("No controller profile yet: connect a controller.");
        return false;
    }
    // -1 when the profile's controller is on no port. The settings can be edited all the same, but
    // a test needs a port.
    const int port = portOfProfile(t.selectedKey);
    bool changed = false;
    ImGui::SeparatorText("Control stick");
    changed |= stickWidgets("stick", profile->stick_deadzone, profile->stick_sensitivity, profile->stick_invert_x,
                            profile->stick_invert_y);
    ImGui::SeparatorText("C-stick");
    changed |= stickWidgets("c", profile->c_deadzone, profile->c_sensitivity, profile->c_invert_x, profile->c_invert_y);

    ImGui::SeparatorText("Triggers");
    changed |= percentSlider("L click at", profile->l_threshold, 0.05f, 1.0f,
                             "How far the analog L trigger must be pulled to press L (click).");
    changed |= percentSlider("R click at", profile->r_threshold, 0.05f, 1.0f,
                             "How far the analog R trigger must be pulled to press R (click).");
    dimText("How far an analog trigger bound to L/R (click) must be pulled to press it.\nTamro's Korvath also reads "
            "the analog L/R values (Analog triggers bindings).");

    ImGui::SeparatorText("Rumble");
    changed |= checkbox("Rumble", &profile->rumble);
    tooltip("The controller vibrates when the game turns the GameCube rumble motor on.");
    // A controller on a port is judged by the PAD layer. Without a port only the type is known,
    // and type 11, GameCube, is taken as on/off. The strength slider is then disabled.
    const bool onOff = port < 0 ? profile->type == 11 : !PADCanRumble(static_cast<uint32_t>(port));
    ImGui::BeginDisabled(!profile->rumble || onOff);
    changed |= percentSlider("Strength", profile->rumble_strength, 0.05f, 1.0f,
                             onOff ? "This controller's rumble is only on or off." : "Vibration strength.");
    ImGui::EndDisabled();
    if (onOff) {
        ImGui::SameLine();
        dimText("(on/off only)");
    }
    ImGui::BeginDisabled(port < 0 || !profile->rumble);
    const bool test = button("Test rumble");
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled | ImGuiHoveredFlags_ForTooltip))
        ImGui::SetTooltip("%s", port < 0 ? "Connect this controller and assign it to a port (Ports tab) to test."
                                         : "Vibrates the controller for 0.6 s.");
    if (test && port >= 0) {
        // Marks the port as testing and sets the deadline that drawControlsSettings checks. The
        // settings are pushed before the motor command, so edits made earlier in this drawing go
        // out ahead of it.
        testRumblePort() = port;
        t.testRumbleDeadline = controlsNow() + kTestRumbleNs;
        ++controlsGeneration();
        pushPortConfig(port);
        rumblePort(port, 1, false);
    }
    // Before the first request there is no result to show. Afterwards the line reflects the state
    // of the last one.
    if (port >= 0 && rumbleState(port).requests > 0) {
        ImGui::SameLine();
        const RumbleState& r = rumbleState(port);
        if (r.failing)
            colouredText(kErrorRed, "The controller refused rumble: " + r.last_error);
        else
            dimText("Sent to the controller.");
    }
    ImGui::Separator();
    if (button("Reset sticks, triggers and rumble")) {
        ControllerProfile fresh = *profile;
        resetProfile(fresh);
        // The reverse of the reset on the Bindings page: the present bindings go into the fresh
        // copy, which then replaces the whole profile. resetProfile keeps the name and type.
        std::copy(std::begin(profile->bindings), std::end(profile->bindings), std::begin(fresh.bindings));
        *profile = fresh;
        changed = true;
    }
    tooltip("Dead zones, sensitivity, inversion, trigger points and rumble of this profile back\nto their defaults "
            "(bindings are kept).");
    return changed;
}

// ---- names ----

std::string portDeviceLabel(const PortDeviceSetting& setting) {
    if (setting.device == "keyboard") return "Keyboard only";
    if (setting.device == "auto") return "Auto (next free controller)";
    if (setting.device == "none") return "None";
    // A connected controller is shown under its present label; the stored name is used only when
    // no connected one has the chosen key.
    for (const ConnectedController& c : connectedControllers())
        if (deviceKey(c) == setting.device) return controllerLabel(c);
    return (setting.device_name.empty() ? std::string("Controller") : setting.device_name) + " (not connected)";
}

std::string slotDisplayName(const InputSlot& slot, int type) {
    switch (slot.kind) {
    case InputKind::Key: {
        const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(slot.code));
        return name != nullptr && *name != '\0' ? std::string(name) : "Key " + std::to_string(slot.code);
    }
    case InputKind::MouseButton: {
        static const char* const kMouse[] = {"Mouse Left", "Mouse Middle", "Mouse Right", "Mouse X1", "Mouse X2"};
        // Mouse buttons count from 1, so code 3 is "Mouse Right".
        return slot.code >= 1 && slot.code <= 5 ? kMouse[slot.code - 1] : "Mouse";
    }
    case InputKind::GamepadButton: return buttonDisplayName(slot.code, type);
    case InputKind::GamepadAxis: return stickDisplayName(slot.code, slot.direction, type);
    case InputKind::None: break;
    }
    return {};
}

std::string buttonDisplayName(int button, int type) {
    if (button >= 0 && button <= 3) {
        SDL_GamepadButtonLabel label = SDL_GAMEPAD_BUTTON_LABEL_UNKNOWN;
        // The type is checked before the cast because it may lie outside SDL's enumeration; such a
        // type gets the position names.
        if (type >= 0 && type < SDL_GAMEPAD_TYPE_COUNT)
            label = SDL_GetGamepadButtonLabelForType(static_cast<SDL_GamepadType>(type),
                                                     static_cast<SDL_GamepadButton>(button));
        // Indexed by SDL's label value, so the order must follow that enumeration. Without a label
        // the name is the position, such as "South".
        static const char* const kLabels[] = {"", "A", "B", "X", "Y", "Cross", "Circle", "Square", "Triangle"};
        if (label > SDL_GAMEPAD_BUTTON_LABEL_UNKNOWN && label <= SDL_GAMEPAD_BUTTON_LABEL_TRIANGLE) return kLabels[label];
        static const char* const kPositions[] = {"South", "East", "West", "North"};
        return kPositions[button];
    }
    const int family = padFamily(type); // 0 other, 1 Xbox, 2 PlayStation, 3 Kestrane, 4 GameCube
    // One name per family, in the order of padFamily's results.
    auto pick = [family](const char* other, const char* xbox, const char* ps, const char* kestrane, const char* gc) {
        const char* const all[] = {other, xbox, ps, kestrane, gc};
        return std::string(all[family]);
    };
    switch (button) {
    case 4: return pick("Back", "View", "Share", "-", "Back");
    case 5: return pick("Guide", "Xbox", "PS", "Home", "Guide");
    case 6: return pick("Start", "Menu", "Options", "+", "START");
    case 7: return pick("Left stick press", "Left stick press", "L3", "Left stick press", "Left stick press");
    case 8: return pick("Right stick press", "Right stick press", "R3", "Right stick press", "Right stick press");
    case 9: return pick("LB", "LB", "L1", "L", "LB");
    case 10: return pick("RB", "RB", "R1", "R", "Z");
    case 11: return "D-pad Up";
    case 12: return "D-pad Down";
    case 13: return "D-pad Left";
    case 14: return "D-pad Right";
    case 15: return pick("Misc 1", "Share", "Mic", "Capture", "Misc 1");
    case 16: return "Paddle R1";
    case 17: return "Paddle L1";
    case 18: return "Paddle R2";
    case 19: return "Paddle L2";
    case 20: return "Touchpad";
    case 22: return pick("Misc 3", "Misc 3", "Misc 3", "Misc 3", "L click");
    case 23: return pick("Misc 4", "Misc 4", "Misc 4", "Misc 4", "R click");
    // For codes without a case of their own: 21 gives "Misc 2" and 25 gives "Misc 6".
    default: return "Misc " + std::to_string(button - 19);
    }
}

std::string stickDisplayName(int axis, int direction, int type) {
    const int family = padFamily(type);
    // A trigger moves one way only, so its name leaves the direction out.
    if (axis == 4) return family == 2 ? "L2" : family == 3 ? "ZL" : family == 4 ? "L (analog)" : "LT";
    if (axis == 5) return family == 2 ? "R2" : family == 3 ? "ZR" : family == 4 ? "R (analog)" : "RT";
    const bool left = axis == 0 || axis == 1;
    std::string name = left ? (family == 4 ? "Stick" : "Left stick") : (family == 4 ? "C-stick" : "Right stick");
    const bool xAxis = axis == 0 || axis == 2;
    if (xAxis) return name + (direction < 0 ? " Left" : " Right");
    // SDL's vertical axes are negative upwards.
    return name + (direction < 0 ? " Up" : " Down");
}

std::optional<std::string> bindingConflict(const ControllerProfile& profile, int row, int slot) {
    const ActionBinding& mine = profile.bindings[row];
    const InputSlot& s = slot == 0 ? mine.primary : mine.alternate;
    if (s.kind == InputKind::None) return std::nullopt;
    // Rows 6 and 20 are L (click) and L (analog), rows 7 and 21 the same for R. The default pad
    // profiles bind both to one trigger axis on purpose, so sharing an input there is no conflict.
    auto pair = [](int a, int b) { return (a == 6 && b == 20) || (a == 20 && b == 6) || (a == 7 && b == 21) || (a == 21 && b == 7); };
    for (int other = 0; other < kPadActionCount; ++other) {
        if (other == row || pair(row, other)) continue;
        const ActionBinding& b = profile.bindings[other];
        // The comparison includes the direction, so the two halves of one stick axis do not clash.
        // The first match in table order is reported; the row's own other slot is not checked.
        if (b.primary == s || b.alternate == s)
            return std::string(kPadActions[other].group) + " " + kPadActions[other].label;
    }
    return std::nullopt;
}

// ---- capture ----

void beginBindingCapture(const std::string& profileKey, int row, int slot) {
    std::lock_guard lock(controlsMutex());
    TabState& t = tab();
    // Starting again while a capture is active simply replaces its target and restarts the clock.
    // The mutex is recursive, so the drawing code can call this while holding it.
    t.captureActive = true;
    t.captureKey = profileKey;
    t.captureRow = row;
    t.captureSlot = slot;
    t.captureStart = controlsNow();
    t.captureTimesOut = true;
    armBindingCapture();
}

void armBindingCapture() {
    std::lock_guard lock(controlsMutex()); // then the input lock, inside set_capture
    easel::input::set_capture(&queueCapturedInput);
}

void onCapturedInput(const easel::binding::PhysicalInput& input) {
    std::lock_guard lock(controlsMutex());
    TabState& t = tab();
    // Drops inputs that arrive late: if two were queued, the first one ends the capture and the
    // second must not overwrite the binding.
    if (!t.captureActive) return;
    ControllerProfile* profile = profileByKey(t.captureKey);
    if (profile == nullptr) {
        cancelBindingCapture();
        return;
    }
    const bool keyboard = isKeyboardKey(t.captureKey);
    std::optional<InputSlot> bound;
    if (const auto* k = std::get_if<easel::binding::KeyInput>(&input.input)) {
        // Noted before the key is judged, so the filter also claims the release of Esc or of a key
        // that the profile cannot use.
        t.lastCapturedKey = static_cast<int>(k->scancode);
        if (k->scancode == kEscape || k->scancode == kF1) {
            cancelBindingCapture();
            return;
        }
        // A profile takes inputs of its own kind only: keys and mouse buttons for the keyboard,
        // buttons and axes for a controller. Anything else leaves the slot undecided.
        if (keyboard) bound = InputSlot{InputKind::Key, static_cast<int16_t>(k->scancode), 0};
    } else if (const auto* m = std::get_if<easel::binding::MouseButtonInput>(&input.input)) {
        if (keyboard) bound = InputSlot{InputKind::MouseButton, static_cast<int16_t>(m->button), 0};
    } else if (const auto* b = std::get_if<easel::binding::GamepadButtonInput>(&input.input)) {
        if (!keyboard) bound = InputSlot{InputKind::GamepadButton, static_cast<int16_t>(b->button), 0};
    } else if (const auto* a = std::get_if<easel::binding::GamepadAxisInput>(&input.input)) {
        const int8_t direction = a->half == 2 ? -1 : 1;
        const bool trigger = a->axis == 4 || a->axis == 5;
        // A trigger has no negative side to pull, so that half is not accepted for axes 4 and 5.
        if (!keyboard && !(trigger && direction < 0))
            bound = InputSlot{InputKind::GamepadAxis, static_cast<int16_t>(a->axis), direction};
    }
    if (!bound) {
        // The input did not fit, so the capture is armed again for the next one. The start time
        // stays, so unsuitable inputs do not extend the time limit.
        armBindingCapture();
        return;
    }
    slotOf(*profile, t.captureRow, t.captureSlot) = *bound;
    t.captureActive = false;
    easel::input::clear_capture();
    // Advanced here because the binding is stored outside the pages, whose edits
    // drawControlsSettings counts.
    ++controlsGeneration();
    t.capturedSinceFrame = true;
}

void cancelBindingCapture() {
    std::lock_guard lock(controlsMutex());
    // The binding keeps its old value. lastCapturedKey is left alone so that the release of the
    // cancelling key can still be claimed.
    tab().captureActive = false;
    easel::input::clear_capture();
}

void takeCapturedInputs() {
    std::lock_guard lock(controlsMutex());
    std::vector<easel::binding::PhysicalInput> inputs;
    {
        CaptureQueue& q = captureQueue();
        std::lock_guard queueLock(q.mutex);
        // The queue lock is held only for the swap. onCapturedInput calls into the input layer,
        // whose callback takes the queue lock under the input lock; holding the queue lock across
        // those calls would take the two in opposite orders.
        inputs.swap(q.inputs);
    }
    for (const auto& input : inputs) onCapturedInput(input);
}

BindingCaptureView bindingCaptureState() {
    std::lock_guard lock(controlsMutex());
    const TabState& t = tab();
    return {t.captureActive, t.captureKey, t.captureRow, t.captureSlot, t.captureTimesOut, t.lastCapturedKey};
}

void resetControlsTab() {
    std::lock_guard lock(controlsMutex());
    // Must look at the old state before it is replaced, or the input layer would go on capturing
    // for a tab that has forgotten about it. The fresh state also lets TK_CONTROLS_CAPTURE be read
    // again.
    if (tab().captureActive) easel::input::clear_capture();
    tab() = TabState{};
    CaptureQueue& q = captureQueue();
    std::lock_guard queueLock(q.mutex);
    q.inputs.clear();
}

} // namespace port
