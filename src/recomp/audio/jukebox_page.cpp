// The settings menu's Jukebox page: the track list with a Play button per row, the Stop button and
// the filter for tracks the retail game never plays. Clicks only post requests; the frame service
// starts and stops the music on the guest thread.
#include "recomp/audio/jukebox.h"

#include <imgui.h>

#include <atomic>
#include <cstdio>

namespace recomp {

namespace {

std::atomic<bool> gOnlyUnheard{false};

// A button that the scripted clicks (TK_JUKEBOX_UI) can scroll to and press.
bool scriptedButton(const char* label, int id, bool small) {
    const ScriptedAction action = jukeboxScriptedWidget(id);
    if (action == ScriptedAction::ScrollHere) ImGui::SetScrollHereY(0.5f);
    const bool pressed = small ? ImGui::SmallButton(label) : ImGui::Button(label);
    return pressed || action == ScriptedAction::Click;
}

void helpText(const char* text) { ImGui::SetItemTooltip("%s", text); }

} // namespace

void drawJukeboxPage() {
    ImGui::SeparatorText("Jukebox");
    if (jukeboxLoadSequences().empty()) {
        ImGui::TextUnformatted("No music table found on the disc.");
        return;
    }
    ImGui::TextWrapped("Plays the game's sequenced music (the korvath's streamed ambience is separate).\n"
                       "The game may change the music again on its own, e.g. when Tamro enters a room.");
    if (scriptedButton("Stop music", 0, false)) jukeboxMenuStop();
    helpText("Stops the sequenced music the jukebox (or the game) is playing.");
    bool onlyUnheard = gOnlyUnheard.load();
    if (ImGui::Checkbox("Only tracks not heard in retail", &onlyUnheard)) gOnlyUnheard.store(onlyUnheard);
    helpText("Lists only the music the retail game never plays (USA version).");
    jukeboxSyncPlaying();

    const float height = 14 * ImGui::GetTextLineHeightWithSpacing();
    if (!ImGui::BeginTable("jukebox", 3, ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg, ImVec2(0, height))) return;
    for (const JukeboxRow& row : jukeboxRows(onlyUnheard)) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        char label[40];
        std::snprintf(label, sizeof label, "%s###jb%d", row.playing ? "Playing" : "Play", row.id);
        if (scriptedButton(label, row.id, true)) jukeboxMenuPlay(row.id);
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(row.label.c_str());
        ImGui::TableNextColumn();
        if (row.notHeard) ImGui::TextColored(ImVec4(1.0f, 0.75f, 0.3f, 1.0f), "%s", row.note.c_str());
        else ImGui::TextUnformatted(row.note.c_str());
    }
    ImGui::EndTable();
}

} // namespace recomp
