// The PAD replacement's own state and its input script, for the features that read the buttons
// the game received and for the launch options.
#pragma once

#include "recomp/ctx.h"

#include <string>
#include <vector>

namespace recomp {

// Port 0's buttons as the game received them on the last read; 0 when port 0 had no controller.
u16 lastPadButtons();
namespace testing {
// As if port 0's last read had returned these buttons.
void setLastPadButtons(u16 buttons);
// Off: the reads skip the controls' upkeep and stick profiles, so a test drives the pad layer's
// ports itself (the upkeep would bind the keyboard and the test's gamepad to ports of its own).
void setControlsUpkeep(bool on);
} // namespace testing

struct InputScriptEntry {
    u32 port = 0;
    u32 start = 0;
    u32 duration = 6;
    u16 buttons = 0;
    s8 stick[4] = {}; // stickX, stickY, cStickX, cStickY; 0 leaves the read value
};
// Parses the --input script text ("p2:120:A+STICKLEFT*30,300:START").
std::vector<InputScriptEntry> parseInputScript(const std::string& text);

} // namespace recomp
