// Restored scanner features: live camera, clock and radar screen, ghost tracker (D-pad Up, Left,
// Down), the beta ghost-light and early draw-pass hooks, and the teleport test aid.
#pragma once

#include "recomp/ctx.h"

namespace recomp::unused2 {

// The scanner HUD update: the features' states, patches 1-3 and the screen mode, then the game's
// update, then the per-frame test hooks, the nozzle dump, the green Moply pass and the teleport aid.
void hookScannerHud(Ctx& c);
// The actors' draw pass: the enhanced renderer's draw class for its duration; TK_EARLY_GHOSTS maps the flags.
void hookActorDrawPass(Ctx& c);
// The light set-up: the beta ghost shading for the one call site that sets up ghost lights.
void hookGhostLight(Ctx& c);

namespace testing {
// States back to their start, the variables read again, and patches 1-3 off.
void resetScanner();
} // namespace testing

} // namespace recomp::unused2
