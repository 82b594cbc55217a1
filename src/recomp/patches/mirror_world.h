// Mirror mode: the mirror-world option and the European second quest's mirrored house. The
// European game mirrors through its own code (the flag word during a few functions and two
// variables); on the US game the host mirrors the final screen copy, the stick, the HUD, one wipe,
// the scanner map and the hero's map effect.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// TK_MIRROR read once: -1 unset or empty, else 1 unless it begins with "0".
int mirrorWorldEnv();
// The option on a game that is not Japanese, while the game scene runs.
bool mirrorWorldActive();
// The European hidden rules (unless TK_HK_MIRROR begins with "0") or the mirror world.
bool mirrorNeeded();
// The co-op views swap sides while mirrored.
bool mirrorSwapsCoopViews();
// The per-frame step, after the second-quest flag's.
void mirrorFrame();

// Two-player mode: the screen copy waits for the last view's HUD pass, whose start makes the
// deferred copy.
bool deferMirroredCopy();
void mirrorDeferredCopy(Ctx& c, u32 viewIndex);

// The value filter of the write-gather pipe during the final screen copy.
u32 mirrorGatherFilter(u32 value, u32 size);

namespace mirror {
// The live answer on the game thread (the audio thread reads the per-frame snapshot,
// mirrorSnapshot).
bool hostActive();
// The 2D library's rectangle set (registered under its name from the library table): the wipe's
// rectangle mirrored about x = 320.
void hookRectSet(Ctx& c);
void viewMatrixArg(Ctx& c);
void finishMatrixDraw();
} // namespace mirror

// The host mirror at the last frame end, for threads other than the game's (the audio output).
bool mirrorSnapshot();

namespace testing {
void resetMirror();
// As if the last frame end had found the picture mirrored (or not).
void setMirrorSnapshot(bool on);
} // namespace testing

} // namespace recomp
