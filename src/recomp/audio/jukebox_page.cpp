// The settings menu's Jukebox page: the track list with a Play button per row, the Stop button and
// the filter for tracks the retail game never plays. Clicks only post requests; the frame service
// starts and stops the music on the guest thread.
#include "recomp/audio/jukebox.h"

#include "recomp/release.h"

#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace recomp {

namespace {

std::atomic<bool> gOnlyUnheard{false};

// The rows the page draws (main thread): a modded init file can list a hundred thousand tracks, so they are
// built when the list, the filter or the release changes, not on every menu frame.
struct RowCache {
    u64 generation = 0;
    bool onlyUnheard = false;
    bool european = false;
    std::vector<JukeboxRow> rows;
};
RowCache gRows;
std::atomic<u64> gRowBuilds{0};

const std::vector<JukeboxRow>& pageRows(bool onlyUnheard) {
    const u64 generation = jukeboxListGeneration();
    const bool european = isEuropean();
    if (gRows.generation != generation || gRows.onlyUnheard != onlyUnheard || gRows.european != european) {
        gRows.rows = jukeboxRows(onlyUnheard);
        gRows.generation = generation;
        gRows.onlyUnheard = onlyUnheard;
        gRows.european = european;
        gRowBuilds++;
    }
    return gRows.rows;
}

// The row of the widget the script waits for, -1 for none (rows are in id order).
int scriptedRow(const std::vector<JukeboxRow>& rows) {
    const int id = jukeboxScriptedTarget();
    if (id <= 0) return -1;
    const auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const JukeboxRow& r, int v) { return r.id < v; });
    return it != rows.end() && it->id == id ? static_cast<int>(it - rows.begin()) : -1;
}

// A button that the scripted clicks (TK_JUKEBOX_UI) can scroll to and press.
bool scriptedButton(const char* label, int id, bool small) {
    const ScriptedAction action = jukeboxScriptedWidget(id);
    if (action == ScriptedAction::ScrollHere) ImGui::SetScrollHereY(0.5f);
    const bool pressed = small ? ImGui::SmallButton(label) : ImGui::Button(label);
    return pressed || action == ScriptedAction::Click;
}

void helpText(const char* text) { ImGui::SetItemTooltip("%s", text); }

} // namespace

namespace testing {
u64 jukeboxRowBuilds() { return gRowBuilds.load(); }
void setJukeboxOnlyUnheard(bool on) { gOnlyUnheard.store(on); }
} // namespace testing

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
    const std::vector<JukeboxRow>& rows = pageRows(onlyUnheard);
    if (!ImGui::BeginTable("jukebox", 3, ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg, ImVec2(0, height))) return;
    const int playing = jukeboxPlayingId();
    // Only the rows in view are laid out, and the one a scripted click waits for.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()));
    if (const int scripted = scriptedRow(rows); scripted >= 0) clipper.IncludeItemByIndex(scripted);
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; i++) {
            const JukeboxRow& row = rows[static_cast<size_t>(i)];
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            char label[40];
            std::snprintf(label, sizeof label, "%s###jb%d", row.id == playing ? "Playing" : "Play", row.id);
            if (scriptedButton(label, row.id, true)) jukeboxMenuPlay(row.id);
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(row.label.c_str());
            ImGui::TableNextColumn();
            if (row.notHeard) ImGui::TextColored(ImVec4(1.0f, 0.75f, 0.3f, 1.0f), "%s", row.note.c_str());
            else ImGui::TextUnformatted(row.note.c_str());
        }
    }
    ImGui::EndTable();
}

} // namespace recomp
