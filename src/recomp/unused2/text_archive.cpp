// The text archive window and its reading of the event archives, six per frame.
#include "recomp/unused2/text_archive.h"

#include "port/menu_scale.h"
#include "port/menu_widgets.h"
#include "recomp/archives/rarc.h"
#include "recomp/unused2/game_font.h"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace recomp::unused2 {

namespace {

// Everything the window knows. While it is open, each drawn frame reads up to six more event files
// into events, and the tabs loop over whatever has arrived, so they fill up as the reading goes
// on. Closing the window pauses the reading and keeps what was read.
struct State {
    bool open = false;
    // Set at the first draw, so the variable opens the window once and the user can still close
    // it.
    bool openedByEnv = false;
    float scale = 0.6f;
    // Number of the next event to try; one past kLastEvent means the reading is finished.
    int next = 0;
    std::vector<EventFile> events;
};
State gState;

// Numbers 0 to 130 make 131 tries, so a full read is spread over 22 frames.
constexpr int kPerFrame = 6;

const char* envMode() { return std::getenv("TK_TEXT_ARCHIVE"); }

void dim(const char* text) { ImGui::TextDisabled("%s", text); }

// Accepts null, so callers can pass a translation lookup's result straight in.
void wrapped(const char* text) {
    if (text) ImGui::TextWrapped("%s", text);
}

ImGuiTabItemFlags selectIf(const char* mode, const char* want) {
    return mode && std::strcmp(mode, want) == 0 ? ImGuiTabItemFlags_SetSelected : 0;
}

void unusedLinesTab(float scale) {
    dim("Messages that no <SPEAK> or <CHOICE> of their event script refers to (never shown).");
    for (const EventFile& e : gState.events) {
        for (size_t m = 0; m < e.messages.size(); m++) {
            // used runs parallel to messages: the same index m must be valid in both.
            if (e.used[m] || isBlankMessage(e.messages[m])) continue;
            ImGui::Text("event%02d  message %zu", e.number, m);
            if (e.number == 3 && m == 12) {
                ImGui::SameLine();
                dim("(the pianist's tune quiz, left out of the script)");
            }
            drawGameText(e.messages[m], scale);
            if (e.number == 26) wrapped(event26Translation(m));
        }
    }
}

void labScriptTab(float scale) {
    ImGui::TextWrapped("Event 26 is an early Japanese version of the professor's lab script (retail event 8). "
                       "Its messages are listed with English translations of our own.");
    // Searched by number, because files that are missing or empty are not stored and a position in
    // events is therefore not an event number.
    for (const EventFile& e : gState.events) {
        if (e.number != 26) continue;
        for (size_t m = 0; m < e.messages.size(); m++) {
            if (isBlankMessage(e.messages[m])) continue;
            // Unlike the first tab, this one lists used messages too and marks the others, so the
            // script can be read in full.
            ImGui::Text("message %zu%s", m, e.used[m] ? "" : "  (not used by the script)");
            drawGameText(e.messages[m], scale);
            wrapped(event26Translation(m));
            ImGui::Separator();
        }
        ImGui::SeparatorText("Developer notes in the script");
        for (const std::string& n : e.notes) {
            drawGameText(n, 0.8f * scale);
            // The translation goes beside its note; a note without one stands alone.
            if (const char* t = noteTranslation(n)) {
                ImGui::SameLine();
                ImGui::TextWrapped("%s", t);
            }
        }
    }
}

void notesTab(float scale) {
    dim("Japanese notes the developers left in the event scripts (skipped by the interpreter).\n"
        "Drawn with the game font, which only has 64 kanji: missing ones are left blank.");
    for (const EventFile& e : gState.events) {
        // Skipped before the heading is drawn, so no event shows an empty section.
        if (e.notes.empty()) continue;
        char title[32];
        std::snprintf(title, sizeof title, "event%02d", e.number);
        ImGui::SeparatorText(title);
        for (const std::string& n : e.notes) drawGameText(n, 0.8f * scale);
    }
}

} // namespace

void readEventArchive() {
    // The limit counts tries, not files found. The increment also runs on continue, so a missing
    // number is passed over and not tried again.
    for (int i = 0; i < kPerFrame && gState.next <= kLastEvent; i++, gState.next++) {
        char path[32];
        // At least two digits: 7 gives event07 and 100 gives event100.
        std::snprintf(path, sizeof path, "/Event/event%02d.szp", gState.next);
        const std::vector<u8> bytes = rarc::readDiscFile(path);
        if (bytes.empty()) continue;
        EventFile e;
        e.number = gState.next;
        parseEvent(e, bytes);
        if (!e.messages.empty() || !e.script.empty()) gState.events.push_back(std::move(e));
    }
}

// A reference to the live list: a later readEventArchive() may grow it and invalidate pointers to
// its elements.
const std::vector<EventFile>& eventFiles() { return gState.events; }
bool textArchiveOpen() { return gState.open; }

void textArchiveButton() {
    // ImGui takes the widget's identity from the part after ###, so the button stays the same one
    // while its label changes.
    if (port::button(gState.open ? "Close text archive###textarchive" : "Text archive (unused lines)###textarchive"))
        gState.open = !gState.open;
    port::tooltip("Opens a window with the game's text, unused lines included, drawn in the game font.");
}

void textArchiveWindow() {
    if (!gState.openedByEnv) {
        gState.openedByEnv = true;
        if (envMode()) gState.open = true;
    }
    if (!gState.open) return;
    // Comes before Begin, so the reading goes on while the window is collapsed.
    readEventArchive();
    port::beginScaledWindow("Text archive", ImVec2(820, 600), ImVec2(320, 240));
    // Begin returns false for a collapsed window, but ImGui still requires the matching End.
    if (!ImGui::Begin("Text archive", &gState.open)) {
        ImGui::End();
        return;
    }
    float scale = gState.scale;
    if (port::sliderFloat("Text size", &scale, 0.3f, 1.0f, "%.2f", 0)) gState.scale = scale;
    if (gState.next <= kLastEvent)
        ImGui::TextDisabled("Reading event archives... %d / %d", gState.next, kLastEvent);
    const char* mode = envMode();
    if (ImGui::BeginTabBar("textarchive")) {
        if (ImGui::BeginTabItem("Unused lines", nullptr, selectIf(mode, "lines"))) {
            // EndChild is needed whatever BeginChild returned, while EndTabItem and EndTabBar
            // belong only to a Begin that returned true; the tabs below follow the same pattern.
            if (ImGui::BeginChild("lines")) unusedLinesTab(gState.scale);
            ImGui::EndChild();
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Early lab script (event26)", nullptr, selectIf(mode, "event26"))) {
            if (ImGui::BeginChild("ev26")) labScriptTab(gState.scale);
            ImGui::EndChild();
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Developer notes", nullptr, selectIf(mode, "notes"))) {
            if (ImGui::BeginChild("notes")) notesTab(gState.scale);
            ImGui::EndChild();
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    ImGui::End();
}

namespace testing {
void resetTextArchive() { gState = State{}; }
} // namespace testing

} // namespace recomp::unused2
