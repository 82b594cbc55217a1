// Kept for the ThreadSanitizer test programs: they link the runtime core without the second-quest patches.
// What the frame end calls of the second-quest patches: the flag's step, which they install; until
// then the step does nothing.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Keeps the second-quest flag in step with the settings (at each game frame end).
void updateHiddenFlag();
// The flag's own step, run by updateHiddenFlag.
void installHiddenFlagStep(void (*step)());

} // namespace recomp
