// The text archive window: the game's unused event text, the early lab script and the developers'
// notes, drawn in the game font. Main thread, inside the menu frame.
#pragma once

#include "recomp/unused2/event_text.h"

#include <vector>

namespace recomp::unused2 {

// "Text archive (unused lines)" / "Close text archive": toggles the window.
void textArchiveButton();
// Draws the window while it is open (every display frame).
void textArchiveWindow();
// Reads the next event archives, at most six per call, up to event 130.
void readEventArchive();
// The archives read so far that hold messages or a script, in event order.
const std::vector<EventFile>& eventFiles();
bool textArchiveOpen();

namespace testing {
// Closed, nothing read, TK_TEXT_ARCHIVE read again.
void resetTextArchive();
} // namespace testing

} // namespace recomp::unused2
