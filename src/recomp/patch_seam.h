// What the runtime core calls of the game patches: the cutscene-skip driver, the second-quest
// flag and the fast-forward speed: the cutscene-skip and second-quest patches' own unless a test
// installs others.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

struct PatchHooks {
    bool (*skipRetrace)() = nullptr;       // at each game frame end; true drops the frame
    void (*updateHiddenFlag)() = nullptr;  // at each game frame end
    double (*fastForwardFactor)() = nullptr; // guest-time scale while fast-forwarding
};
void setPatchHooks(const PatchHooks& hooks);

// Runs the cutscene-skip and fast-forward driver; true for a frame end that is skipped.
bool skipRetrace();
// Keeps the second-quest flag in step with the settings.
void updateHiddenFlag();
// The flag's own step, run by updateHiddenFlag when no test installed another.
void installHiddenFlagStep(void (*step)());
// The guest-time scale: the fast-forward speed while active, else 1.0.
double fastForwardFactor();

} // namespace recomp
