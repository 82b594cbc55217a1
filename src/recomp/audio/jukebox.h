// The jukebox: the game's sequenced music tracks listed from the audio init file, started and
// stopped through the game's own sound functions, the test switches that play or sweep tracks,
// the sequence-loader hook with its bank-select repair, and what the menu's Jukebox page uses.
#pragma once

#include "recomp/ctx.h"

#include <span>
#include <string>
#include <vector>

namespace recomp {

// [SECTION] Sequence list

// One entry of the init file's sequence list.
struct JukeboxSequence {
    int id = 0;          // index in the list
    std::string name;    // at most 14 characters
    u32 offset = 0;      // data offset
    u32 size = 0;        // data size
    int sameAs = -1;     // the first earlier entry with the same offset, -1 for none
};

// The list of an init file's bytes: the first "BARC----" on a 4-byte boundary with 32 bytes after
// it; entries that would reach past the end are not read.
std::vector<JukeboxSequence> parseSequenceList(std::span<const u8> file);
// Reads /AudioRes/SnvInit.aaf once per process (empty when it is missing).
const std::vector<JukeboxSequence>& jukeboxLoadSequences();
// Changes whenever the list does (its first load, or a replacement in tests); loads it first.
u64 jukeboxListGeneration();
// The data size of the first entry, 0 for an empty list.
u32 firstSequenceSize();

// [SECTION] Retail tracks and the bank-select repair

// The id is one the US game plays.
bool inRetailSequenceList(int id);
// Some entry with that id or data offset has an id the US game plays.
bool sequenceHeardInRetail(int id, u32 offset);
// Moves the bank selects of the sequence at guest address a to bank 1 when its bytes are the
// sequence that needs it; nothing outside main memory is written. Returns the count moved.
int patchSequenceBankSelects(u32 a);

// [SECTION] Frame service

// Once per game frame on the guest thread: test switches, then stop and play requests.
void jukeboxPlay(Ctx& c);
// Stops the sequenced music through the game.
void jukeboxStop(Ctx& c);

// [SECTION] Menu page

// The settings menu's "Jukebox" page (main thread, inside the menu's window).
void drawJukeboxPage();

// One row of the page's table.
struct JukeboxRow {
    int id = 0;
    std::string label;   // "%2d  %s": id and name
    std::string note;    // "empty (no notes)", "same as N", "not heard in retail" or ""
    bool notHeard = false; // the note is drawn in the warning colour (1, 0.75, 0.3, 1)
    bool playing = false;  // the button reads "Playing"
};
// The rows to show (every entry with id != 0, or only the tracks not heard in retail).
std::vector<JukeboxRow> jukeboxRows(bool onlyUnheard);
// The page's "Play" button of a row and its "Stop music" button (main thread).
void jukeboxMenuPlay(int id);
void jukeboxMenuStop();
// The id shown as playing, -1 for none; the page calls the sync once per draw: a track the game
// replaced since is no longer shown as playing.
int jukeboxPlayingId();
void jukeboxSyncPlaying();

// TK_JUKEBOX_UI: the page's scripted clicks. For each widget the page draws (the Stop button as
// id 0, a row's Play button as its id) it asks what to do with it.
enum class ScriptedAction { None, ScrollHere, Click };
ScriptedAction jukeboxScriptedWidget(int id);
// The id of the widget the script waits for now, -1 for none; asking counts no drawing.
int jukeboxScriptedTarget();

namespace testing {
// Replaces the loaded list (the init file is then not read).
void setSequences(std::vector<JukeboxSequence> list);
// Back to a fresh process: requests, handles, switches read again at the next frame service.
void resetJukebox();
// Replaces the TK_JUKEBOX_UI script.
void setJukeboxUiScript(const char* text);
// How many times the page has built its rows since the process started.
u64 jukeboxRowBuilds();
// Sets the page's "only tracks not heard in retail" filter as its check box does.
void setJukeboxOnlyUnheard(bool on);
} // namespace testing

} // namespace recomp
