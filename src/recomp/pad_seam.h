// What the PAD replacement calls of the menu and the game patches. Their owners install functions;
// until then the calls answer as if none were active. The controls upkeep, stick profiles, rumble
// and the cutscene-skip filter default to their owners' own functions; tests may install others.
#pragma once

#include "recomp/ctx.h"

#include <string>
#include <vector>

struct PADStatus;

namespace recomp {

struct PadHooks {
    void (*updateControls)() = nullptr;                 // controller upkeep before each read
    void (*applyStickProfiles)(PADStatus* status) = nullptr;
    void (*setPadRumble)(u32 chan, u32 cmd) = nullptr;  // default: the controls' rumble
    bool (*menuCapturesInput)() = nullptr;             // default: the settings menu's own answer
    void (*ghostHuntAutopilot)(u16* buttons, s8* stickX, s8* stickY, s8* cStickY, u8* triggerR) = nullptr;
    bool (*ghostHuntPlayer2)() = nullptr;
    void (*bossDriveInput)(PADStatus* status) = nullptr;
    void (*skipFilterPad)(PADStatus* status, int count) = nullptr;
    bool (*coopActive)() = nullptr;
    bool (*coopFixesActive)() = nullptr;
    bool (*tamroStatesActive)() = nullptr;
};
// Installed before the guest starts; the guest thread reads them without a lock.
void setPadHooks(const PadHooks& hooks);
const PadHooks& padHooks();

// Port 0's buttons as the game received them on the last read; 0 when port 0 had no controller.
u16 lastPadButtons();
namespace testing {
// As if port 0's last read had returned these buttons.
void setLastPadButtons(u16 buttons);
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
