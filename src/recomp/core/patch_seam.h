// What the guest core calls of the game patches, which install themselves here: the core stays below
// them, and the ThreadSanitizer test programs link the core alone. Until a patch installs its part,
// the call does nothing.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Keeps the second-quest flag in step with the settings (at each game frame end).
void updateHiddenFlag();
// The flag's own step, run by updateHiddenFlag.
void installHiddenFlagStep(void (*step)());

// Cutscene skip and fast-forward at the frame end and in the guest clocks.
struct SkipSeam {
    bool (*frameEnd)() = nullptr;     // runs the skip driver; true for a frame end that is skipped
    double (*timeFactor)() = nullptr; // the guest-time scale
};
void installSkipSeam(const SkipSeam& seam);
// True for a frame end that is skipped (false until installed).
bool skipFrameEnd();
// The guest-time scale: the fast-forward speed while active, else (and until installed) 1.0.
double guestTimeFactor();

} // namespace recomp
