// What the co-op source files share among themselves.
#pragma once

#include "recomp/patches/coop.h"

namespace recomp {

inline bool coopImprovementsOn() { return coopState().modeOn && coopState().improvementsOn; }
// Empties the known-ghost and other-actor lists (each map load).
void coopResetActorLists();
// Empties the pulled-object list (each map load).
void coopResetPulled();
// Forgets the frame work's and the suction's process-wide state (tests).
void resetCoopFixes();

} // namespace recomp
