// The mirror-world and ghost answers of the draw-identity hooks: mirror mode's and the playful
// world's unless a test installed others.
#include "recomp/game_draw_seam.h"

#include "recomp/mirror_world.h"
#include "recomp/silly_world.h"

namespace recomp {

namespace {
// Installed before the guest starts; guest threads read it without a lock.
GameDrawHooks gDraw;
} // namespace

void setGameDrawHooks(const GameDrawHooks& hooks) { gDraw = hooks; }

void mirrorViewMatrixArg(Ctx& ctx) {
    if (gDraw.mirrorViewMatrixArg) gDraw.mirrorViewMatrixArg(ctx);
    else mirror::viewMatrixArg(ctx);
}

void finishMirroredMatrixDraw() {
    if (gDraw.finishMirroredMatrixDraw) gDraw.finishMirroredMatrixDraw();
    else mirror::finishMatrixDraw();
}

void ghostDrawScale(u32 ghost, u32 colour) {
    if (gDraw.ghostDrawScale) gDraw.ghostDrawScale(ghost, colour);
    else tintGhostColor(ghost, colour);
}

void tintAmbientColor(Ctx& ctx, u32 ghost) {
    if (gDraw.tintAmbientColor) gDraw.tintAmbientColor(ctx, ghost);
    else silly::tintAmbientColor(ctx, ghost);
}

} // namespace recomp
