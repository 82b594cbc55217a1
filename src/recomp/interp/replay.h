// The replay of a captured tape: a private copy of its GX bytes with the recorded values blended
// toward the previous tape, submitted to the graphics layer between state-slot commands.
#pragma once

#include "recomp/interp/tape.h"

namespace recomp::interp {

// Replays tape b blended toward a by alpha (0 shows a, 1 shows b); a is used only when it is b's
// previous tape and b is no camera cut. copyTag (0 = none) is written over b's display-copy
// destination. Main thread only; the number of b.
u64 replay(const Tape* a, Tape& b, float alpha, u64 copyTag);
// Whether the pair planner is done with what replay(a, b, alpha) takes of its work (the replay
// waits for it otherwise).
bool replayWorkDone(const Tape* a, const Tape& b, float alpha);

// Counters of the replays since present last took them.
struct ReplayStats {
    u32 cutPresents = 0;
    u32 blended = 0;
    u32 snapped = 0;
    u32 snappedKind[7] = {}; // position, normal, texture, projection, light, vertices, spare
    u32 reViewed = 0;        // shown from the newest frame under the blended camera
    u32 colorsBlended = 0;
    u32 colorsSwitched = 0;
    u32 bornMoving = 0;      // unpaired values moved along their registered step
    u32 turnedBack = 0;      // particles shown at the game frame because their motion reversed
    u32 ownCamSkinned = 0;
    u32 ownCamRigid = 0;
    u32 instancesSwitched = 0;
    u32 instancesLinear = 0;
    u32 lightsBlended = 0;
    u32 lightsUnpaired = 0;
    u32 lightsJumped = 0;
    u32 projectionsShared = 0; // unpaired projections given an identical projection's blend
    u32 arraysBlended = 0;     // CPU-deformed position arrays
    u32 boxesBlended = 0;      // 2D boxes
    u32 boxesCaptured = 0;
};
ReplayStats& replayStats();
// Values of the last replay drawn under a view whose partner is not their partner's view.
u32 crossCameraValues();

// Forgets the tape numbers last saved into the four state slots, so the next replay starts
// without a restore (interpolated presentation ended).
void clearSavedSlots();

// The self-check at alpha 1 and the snap and view-pair lines, armed by the present test path.
void armSelfCheck(bool on);
bool selfCheckArmed();
// Restarts the per-kind budgets of snap lines.
void resetSnapLineBudgets();
// The present counter the spray log prints (present sets it before each replay).
void setPresentCounter(u32 n);
// The last self-check's count of values that differ at alpha 1 and of values rebuilt.
void lastSelfCheck(u32* differing, u32* rebuilt);

} // namespace recomp::interp
