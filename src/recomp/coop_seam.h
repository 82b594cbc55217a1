// What the widescreen and HUD patches ask of the two-player mode: whether it is switched on, active
// with its improvements, showing its scanner view, and the x shift of player 2's HUD pass. The
// co-op patches install their functions; until then two-player mode is off.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

struct CoopQueries {
    bool (*modeOn)() = nullptr;
    bool (*active)() = nullptr;
    bool (*scannerViewActive)() = nullptr;
    s32 (*hudShiftX)() = nullptr;
};
void setCoopQueries(const CoopQueries& queries);

bool coopModeOn();
bool coopActive();
bool coopScannerViewActive();
// The HUD offset of the HUD pass being drawn (0 outside player 2's).
s32 coopHudShiftX();

// What the co-op layout and HUD ask of mirror mode, which installs its functions; until then the
// views are not mirrored and no mirrored copy is deferred.
struct CoopMirrorHooks {
    bool (*mirroredViews)() = nullptr;                      // the improvements on and the world mirrored
    void (*deferredMirroredCopy)(Ctx& c, u32 view) = nullptr; // before each view's HUD pass
};
void setCoopMirrorHooks(const CoopMirrorHooks& hooks);
bool coopMirroredViews();
void makeDeferredMirroredCopy(Ctx& c, u32 view);

} // namespace recomp
