// The developer tools' sections of the settings menu: the restored debug switches, the info overlay
// and viewer switches and the warp lists at the top of the "Debug" tab, and the unused areas and
// leftover rooms at the end of the "Unused content" tab. Main thread, inside the menu's frame.
#include "recomp/devtools/dev_pages.h"

#include "port/install_state.h"
#include "port/menu_state.h"
#include "port/menu_widgets.h"
#include "port/settings/settings.h"
#include "recomp/core/viewer_seam.h"
#include "recomp/devtools/dev_tools.h"
#include "recomp/menu_services.h"
#include "recomp/patches/room_swap.h"
#include "recomp/release.h"

#include <imgui.h>

#include <cstdio>
#include <iterator>

namespace recomp {

namespace {

// Rows appear in the menu in this order, which is not numeric. The first number is the appear
// point handed to queueWarp for map 2; the room number is only shown as text. The row {6, 2, ...}
// gives the button id "Go##ap6", calls queueWarp(2, 6) and reads "(room 2, point 6)". Appear
// points must stay unique, because the button ids are built from them.
const KorvathEntryPoint kEntryPoints[] = {
    {0, 2, "Foyer (new game / default)"},
    {6, 2, "Foyer, by the front door"},
    {2, 16, "Graveyard (outside the 1F west wing)"},
    {9, 70, "Murkspire (basement)"},
    {1, 24, "Nursery (2F)"},
    {7, 36, "Sealed Room (2F)"},
    {4, 56, "Clockwork Room (3F)"},
    {5, 59, "Balcony (3F)"},
    {8, 48, "3F west hallway"},
    {3, 60, "Roof"},
};

const ImVec4 kUnusedColour(1.0f, 0.75f, 0.3f, 1.0f);

// A checkbox on a settings field; true when it changed (the menu is marked dirty).
bool check(const char* label, port::Relaxed<bool>& field, const char* tip) {
    // The tooltip call gets just the text and no widget, so it has to follow the checkbox it
    // describes directly.
    const bool changed = port::checkField(label, field);
    port::tooltip(tip);
    return changed;
}

// The pages are redrawn every frame, so saving depends on a change; an unconditional call would
// save on each frame the page is open.
void saveIf(bool changed) {
    if (changed) port::saveMenuSettings();
}

} // namespace

// Overwrites count with the table's length and returns the static table itself, which stays valid
// for the whole run and must not be freed.
const KorvathEntryPoint* korvathEntryPoints(int& count) {
    count = static_cast<int>(std::size(kEntryPoints));
    return kEntryPoints;
}

// Shared by both pages, which pass different table ids ("allmaps" and "unusedmaps"). Outside a
// game the list is still drawn for reading, but its buttons are disabled.
void drawMapWarpTable(const char* tableId, bool unusedOnly) {
    const bool inGame = isInGame();
    if (!inGame) port::dimText("Warps are available while playing (load a save or start a new game).");
    // BeginDisabled needs its EndDisabled whatever BeginTable returns, whereas EndTable may be
    // called only when BeginTable returned true. That is why one closing call sits outside the if
    // and the other inside.
    ImGui::BeginDisabled(!inGame);
    if (ImGui::BeginTable(tableId, 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("##go", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("##map", ImGuiTableColumnFlags_WidthStretch);
        int count = 0;
        const DevMapInfo* maps = devMapTable(count);
        for (int i = 0; i < count; i++) {
            const DevMapInfo& m = maps[i];
            // Filtered before TableNextRow, so a skipped map leaves no empty row behind.
            if (unusedOnly && m.retail) continue;
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            char label[64];
            // ImGui hides the text after "##" but uses it for the widget id, so every button reads
            // "Go" yet stays distinct: map 2 in "allmaps" becomes "Go##allmaps2". Keep tableId
            // short, since text cut off at 64 bytes would lose the map number and make ids
            // collide.
            std::snprintf(label, sizeof label, "Go##%s%d", tableId, m.map);
            // The second argument is the appear point, here always 0; the Korvath list in
            // devToolsPage passes other values.
            if (port::smallButton(label)) queueWarp(m.map, 0);
            ImGui::TableNextColumn();
            ImGui::Text("%2d  %s", m.map, m.name);
            if (m.description) port::tooltip(m.description);
            if (!m.retail) {
                ImGui::SameLine();
                ImGui::TextColored(kUnusedColour, "unused");
                // The tag is an item of its own, so the description is attached again to show when
                // hovering either the name or the tag.
                if (m.description) port::tooltip(m.description);
            }
        }
        ImGui::EndTable();
    }
    ImGui::EndDisabled();
    if (warpPending()) port::dimText("Warp queued (applied when no transition, event or menu is active)...");
}

void unusedAreasPage() {
    port::DebugSettings& d = port::settings().debug;
    // This page has a single setting, so it saves right here instead of collecting changes as
    // devToolsPage does.
    saveIf(check("Unused depth blur pass", d.depth_blur,
                 "A screen pass in the game-scene draw (fn_8005E9EC) behind a flag nothing sets\n(0x804D86B0): the "
                 "frame is copied at quarter size and blended back by depth,\nblurring everything away from the "
                 "camera."));
    ImGui::SeparatorText("Unused areas");
    drawMapWarpTable("unusedmaps", true);

    ImGui::SeparatorText("Unused rooms");
    port::dimText("Leftover room models. Go warps to the retail room and shows the old model\nfor that visit only.");
    const bool usa = isUsa();
    if (!usa) {
        // The message may be null, and a null pointer must not reach %s, so empty text replaces
        // it.
        const char* why = port::availabilityMessage(isEuropean() ? 5 : 6);
        ImGui::TextDisabled("(%s)", why ? why : "");
    }
    // Room visits need both the USA version and a running game; otherwise the rows can be read but
    // not clicked.
    ImGui::BeginDisabled(!usa || !isInGame());
    if (ImGui::BeginTable("unusedrooms", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
        u32 count = 0;
        const RoomVisitRow* rows = roomVisitTable(&count);
        // Read once before the rows are drawn, so a click on Go can change the "(showing)" mark in
        // the next frame at the earliest.
        const s32 visiting = currentRoomVisit();
        for (u32 i = 0; i < count; i++) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            char label[32];
            std::snprintf(label, sizeof label, "Go##room%u", i);
            if (port::smallButton(label)) visitRoom(i);
            ImGui::TableNextColumn();
            // The row index is also the visit number given to visitRoom. The comparison is signed,
            // so a negative current visit matches no row.
            ImGui::Text("%s%s", rows[i].label, visiting == static_cast<s32>(i) ? "  (showing)" : "");
            // Belongs to the text, not the Go button. A row with map 3 and room -1 ends in "map
            // 3"; with room 0 or above it ends in "map 3, room swap".
            ImGui::SetItemTooltip("%s\nmap %u%s", rows[i].help, rows[i].map, rows[i].room >= 0 ? ", room swap" : "");
        }
        ImGui::EndTable();
    }
    ImGui::EndDisabled();
}

void devToolsPage() {
    port::DebugSettings& d = port::settings().debug;
    // Whatever changed in this frame is saved once, at the end.
    bool changed = false;
    port::dimText("Debug features left in the retail game, plus port-side viewers. All off by default.");
    ImGui::SeparatorText("Overlays and viewers");
    // The checks are joined with |= because it always evaluates its right side. A short-circuiting
    // "changed || check(...)" would leave out the later widgets in the frame where an earlier one
    // changed.
    changed |= (check("Particle manager report (Scrivlog)", d.particle_report,
                 "Emitter / particle / child counts and per-group usage printed by the game's particle\nmanager with "
                 "Scrivlog (flag 0x804D8E04; retail never sets it nor creates the print queue)."));
    // The overlay state is not a field of the debug settings: it is copied into a local, written
    // back through its setter, and does not mark the settings as changed.
    bool info = infoOverlayOn();
    if (port::checkbox("Info overlay (F3)", &info)) setInfoOverlay(info);
    port::tooltip("Port-side: current map, room and Tamro's position.");
    const bool open = viewer::isOpen();
    // With "###" ImGui takes the id only from that part on, so the button keeps its identity while
    // its caption switches between opening and closing.
    if (port::button(open ? "Close model viewer (F4)###modelviewer" : "Model viewer (F4)###modelviewer"))
        viewer::setOpen(!open);
    port::tooltip("Port-side viewer for every model on the disc (and whole maps), drawn with the game's own\nmodel "
                  "code. F4 opens and closes it in game.");

    ImGui::SeparatorText("Debug modes (Action Replay codes)");
    changed |= check("Debug mode (Tamro debug flags)", d.tamro_debug_flags,
                     "AR 403A2B84 001325CB: Tamro's debug flags (+0x1324) low byte = 0xCB every frame.\nTurns on the "
                     "debug text and the scan boxes together and changes some of Tamro's\ndrawing (his model uses a "
                     "slightly different shading).");
    changed |= check("Debug info display", d.info_display,
                     "Japanese text at the top left: dust (mg), aura / ghosts captured, water, heart.\nAR: NOP "
                     "0x800B17E4 (originally on D-pad Left + A).");
    changed |= check("Pokoscope scan boxes", d.scan_boxes,
                     "Frames around what the Pokoscope can scan. AR: NOP 0x800B17CC.");
    changed |= check("XYZ axes at Tamro", d.axes, "Axis vectors at Tamro's position and facing. AR: NOP 0x800B1794.");
    static const char* const kHudItems[] = {"Off", "Icons", "Numbers", "Element meter"};
    // The 4 is the number of entries in kHudItems and must change along with it.
    changed |= port::comboField("HUD test", d.hud_test, kHudItems, 4);
    port::tooltip("The HUD sprite test (flag 0x804D854A) and its three sprite sets.\nAR: 0x80043910 addi r16, r16, "
                  "0xA90 / -0x300 / 0xFA0.");
    changed |= check("Font test", d.font_test,
                     "Twelve lines of kanji / kana / symbols printed with the game font (flag 0x804D8488;\nPAL code "
                     "0A4B8590 0201 / 024C5B58 0001).");
    ImGui::SameLine();
    const bool usa = isUsa();
    // The Latin line needs both the font test and the USA version. Disabling the box leaves its
    // stored value as it is.
    ImGui::BeginDisabled(!d.font_test || !usa);
    changed |= check("Latin last line (PAL fix)", d.font_test_latin,
                     usa ? "The font test's last line prints \"alphabet 123\" in Latin letters, as the\nEuropean "
                           "version does. Needs \"Font test\"."
                         : "Only on the USA version (the European font test already prints Latin lines).");
    ImGui::EndDisabled();

    ImGui::SeparatorText("Visit area");
    changed |= (check("Skip entry cutscenes", d.warp_skip_events,
                 "A warp does not start the cutscene or event the destination plays on arrival\n(R. Ostrum in the lab "
                 "and the Gildframer room, the training explanation,\nboss intros, King Vesk at the Murkspire), so "
                 "Tamro can walk around freely.\nEvents started later by walking somewhere, talking (A) or story "
                 "flags play as usual.\nNormal play is unchanged."));
    drawMapWarpTable("allmaps", false);

    port::openForMenuScript();
    // TreePop belongs inside the if, as ImGui expects it only for a node that is open.
    if (ImGui::TreeNode("Korvath entry points")) {
        ImGui::BeginDisabled(!isInGame());
        for (const KorvathEntryPoint& e : kEntryPoints) {
            char label[32];
            std::snprintf(label, sizeof label, "Go##ap%d", e.appearPoint);
            if (port::smallButton(label)) queueWarp(2, e.appearPoint);
            ImGui::SameLine();
            ImGui::Text("%s  (room %d, point %d)", e.name, e.room, e.appearPoint);
        }
        ImGui::EndDisabled();
        ImGui::TreePop();
    }
    saveIf(changed);
}

} // namespace recomp
