// The DSU page of the Controls tab: the [controls.dsu] settings and the live state of every
// configured server and pad slot.
#include "port/controls/controls_tab.h"
#include "port/controls/dsu_client.h"
#include "port/menu_widgets.h"

#include <imgui.h>

#include <cstdio>
#include <cstring>

namespace port {

namespace {

// Draws the DSU settings and, while the client is enabled, a live status below them. Each draw
// edits a fresh copy of the configuration and hands it to setDsuConfig only if a widget reported a
// change, so the return value tells whether something new was stored. The servers text needs a
// buffer that outlives the frame, kept in one static DsuPage and refilled when the configuration
// generation moves on. drawDsuStatus works only from the server list and time it is given and
// passes each server to serverLines.
constexpr int64_t kSecond = 1'000'000'000;
// Only the tooltip uses this; the limit itself is the 4 in splitDsuServers, so the two must change
// together.
constexpr int kMaxServers = 4;

struct DsuPage {
    char servers[256] = {};
    // The start value lies outside the 32-bit generation, so the first draw always fills the
    // field.
    uint64_t filledFrom = ~0ull; // configuration generation the field was filled from
    // Whether the field was active at the end of the last draw; it holds off a refill that would
    // overwrite the player's typing.
    bool wasEditing = false;
};

DsuPage& page() {
    static DsuPage p;
    return p;
}

void serverLines(const DsuServerView& server, size_t index, size_t count, int64_t now) {
    if (!server.error.empty()) {
        const ImVec4 red(1.0f, 0.45f, 0.35f, 1.0f);
        const char* entry = server.entry.c_str();
        const char* error = server.error.c_str();
        // A failed lookup shows when the next one comes: under way now, or in so many seconds.
        const int64_t left = server.lookingUp ? 0 : (server.retryAt - now + kSecond - 1) / kSecond;
        if (!server.lookingUp && server.retryAt == 0)
            ImGui::TextColored(red, "%s: %s", entry, error);
        else if (left > 0)
            ImGui::TextColored(red, "%s: %s (trying again in %lld s)", entry, error, (long long)left);
        else
            ImGui::TextColored(red, "%s: %s (trying again now)", entry, error);
        return;
    }
    if (server.lookingUp) {
        ImGui::Text("%s: looking up the name...", server.entry.c_str());
        return;
    }
    // A server counts as connected for 3 seconds after its last accepted datagram; everAccepted
    // keeps the initial lastAccepted of 0 from being taken as a real time.
    const bool connected = server.everAccepted && now - server.lastAccepted < 3 * kSecond;
    if (connected)
        ImGui::Text("%s: connected (protocol %u, server id %08X)", server.entry.c_str(), server.protocol,
                    server.serverId);
    else
        ImGui::Text("%s: waiting for the server...", server.entry.c_str());
    bool listed = false;
    for (int slot = 0; slot < 4; ++slot) {
        const DsuSlotView& v = server.slots[slot];
        // A slot whose pad data stopped more than 2 seconds ago is hidden, even if it is still
        // marked connected.
        if (!v.connected || now - v.lastPad > 2 * kSecond) continue;
        listed = true;
        const char* battery = dsuBatteryName(v.data.battery);
        const bool hasBattery = battery[0] != '\0';
        // Bullet and text apart: a bullet text does not wrap; the wrapped lines keep to the text's column.
        ImGui::Bullet();
        ImGui::Text("%s: %s, %s%s%s, %u packets/s", dsuPadName(index, count, slot).c_str(),
                    dsuConnectionName(v.data.connection), dsuModelName(v.data.model),
                    hasBattery ? ", battery " : "", hasBattery ? battery : "", v.packetsPerSecond);
    }
    // Shown only for a connected server, since a waiting one already has its own line.
    if (connected && !listed) {
        ImGui::Bullet();
        ImGui::TextUnformatted("No controller connected to this server.");
    }
}

} // namespace

bool drawDsuSettings() {
    DsuPage& p = page();
    DsuConfig copy = dsuConfig();
    ImGui::TextWrapped("DSU (\"cemuhook\") controllers: pads that another program serves over the network, such as "
                       "DS4Windows, BetterJoy, Steam Deck or phone apps (the protocol Dolphin's DSU client uses). "
                       "Each connected DSU slot shows up as a controller: assign it on the Ports tab and change its "
                       "buttons on the Bindings tab. Motion is not used.");
    ImGui::Spacing();
    bool touched = checkbox("Enable DSU client", &copy.enabled);
    tooltip("Connects to the DSU servers below and adds their controllers.");

    ImGui::BeginDisabled(!copy.enabled);
    const uint64_t generation = dsuConfigGeneration();
    // The field is not drawn yet at this point, so the check relies on the state saved by the
    // previous draw. The generation is noted only on a refill, so one put off by typing happens
    // later.
    if (generation != p.filledFrom && !p.wasEditing) {
        std::snprintf(p.servers, sizeof p.servers, "%s", copy.servers.c_str());
        p.filledFrom = generation;
    }
    // Scales with the font: 320 pixels at size 13, 640 at size 26.
    const float width = 320.0f * ImGui::GetFontSize() / 13.0f;
    ImGui::SetNextItemWidth(width);
    const bool entered = ImGui::InputText("Servers", p.servers, sizeof p.servers, ImGuiInputTextFlags_EnterReturnsTrue);
    detail::noteDrawnItem("Servers");
    p.wasEditing = ImGui::IsItemActive();
    // Commits on Enter or when an edited field loses focus, not on every key. These ImGui queries
    // refer to the last item, so they have to come before the next widget.
    if (entered || ImGui::IsItemDeactivatedAfterEdit()) {
        copy.servers = p.servers;
        touched = true;
    }
    char tip[400];
    std::snprintf(tip, sizeof tip,
                  "host:port of each DSU server, separated by ';' (up to %d). The usual one is\n127.0.0.1:26760 (a "
                  "server on this computer); a phone or another PC is given by its\nIP address, e.g. "
                  "192.168.1.23:26760.",
                  kMaxServers);
    tooltip(tip);
    ImGui::SameLine();
    if (button("Default")) {
        // Changes only the copy; the text buffer catches up through the generation check above.
        // Coming after the field, it wins if both report in one frame.
        copy.servers = "127.0.0.1:26760";
        touched = true;
    }
    // The order is the stored value: index 0 and 1 are the layout numbers of DsuConfig.
    static const char* const kLayouts[] = {"GameCube controller", "PlayStation (DS4) or other pad"};
    ImGui::SetNextItemWidth(width);
    int layout = copy.layout;
    if (comboIndex("Controller layout", &layout, kLayouts, 2)) {
        copy.layout = layout;
        touched = true;
    }
    tooltip("What the DSU server's controllers are.\n"
            "GameCube controller: a GameCube pad behind a GameCube-controller driver on the server, which reports\n"
            "A, B, X and Y as cross, circle, square and triangle, Z as R3, and L and R as the analog triggers\n"
            "with L1 and R1 at the full click. The pad gets the GameCube layout.\n"
            "PlayStation (DS4) or other pad: PlayStation-style servers and phone apps; buttons by position.\n"
            "Each layout has its own binding profile.");
    ImGui::EndDisabled();

    // Untouched draws skip the call, and a touched one that ends on the stored values still
    // returns false.
    const bool changed = touched && setDsuConfig(copy);

    // Uses the edited copy, so the status appears in the same frame the box is ticked. It sits
    // after EndDisabled and is not greyed out.
    if (copy.enabled) {
        ImGui::Separator();
        drawDsuStatus(dsuServers(), dsuNow());
    }
    return changed;
}

void drawDsuStatus(const std::vector<DsuServerView>& servers, int64_t now) {
    if (servers.empty()) dimText("No servers.");
    // Every line wraps at the page's edge: a reason and its retry time are what the player reads here.
    ImGui::PushTextWrapPos(0.0f);
    for (size_t i = 0; i < servers.size(); ++i) serverLines(servers[i], i, servers.size(), now);
    ImGui::PopTextWrapPos();
}

} // namespace port
