// What the draw-identity hooks call of the mirror-world and ghost options around the game's own
// draws. A null entry runs the mirror mode's or the playful world's own answer.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

struct GameDrawHooks {
    void (*mirrorViewMatrixArg)(Ctx& ctx) = nullptr;   // may replace r3 with a mirrored copy of the view
    void (*finishMirroredMatrixDraw)() = nullptr;
    void (*ghostDrawScale)(u32 ghost, u32 colour) = nullptr; // before the game draws a ghost
    void (*tintAmbientColor)(Ctx& ctx, u32 ghost) = nullptr;  // after it
};
void setGameDrawHooks(const GameDrawHooks& hooks);
void mirrorViewMatrixArg(Ctx& ctx);
void finishMirroredMatrixDraw();
void ghostDrawScale(u32 ghost, u32 colour);
void tintAmbientColor(Ctx& ctx, u32 ghost);

} // namespace recomp
