// The game's leftover two-player mode made playable as co-op: the switch applied at each map load,
// the split view layout, the per-frame work around the game scene, the doubled HUD with shared
// health, the hand-over of ghosts between the players and player 2's suction.
#pragma once

#include "recomp/ctx.h"

#include <vector>

namespace recomp {

struct CoopState {
    bool modeOn = false;         // the two-player mode is applied
    bool improvementsOn = false; // the co-op improvements are applied (never without the mode)
    u32 players[2] = {0, 0};     // player 1's and player 2's actors, 0 when absent
    bool eventActive = false;    // an event has control and player 2 is set aside
    bool scannerView = false;    // camera 1 shows the scanner view
    bool resetPending = false;   // the frame work forgets the event at its next run
    s32 lastRoom = -1;           // view 0's room at the previous frame, -1 after a map load
};
CoopState& coopState();

// What the widescreen, HUD and mirror patches ask of the mode.
bool coopModeOn();
// The mode with its improvements.
bool coopActive();
// Camera 1 shows the scanner view (the improvements on).
bool coopScannerViewActive();
// The HUD offset of the HUD pass being drawn (0 outside player 2's).
s32 coopHudShiftX();

// ---- Mode switch ----
// At each map load, before the game's own map load.
void coopOnMapLoad(Ctx& c);
bool coopFixesActive();
// Player index's actor through the game's player getter; 0 for player 2 in one-player mode.
u32 coopLookupPlayer(Ctx& c, u32 index);
// The actor the frame work last saw for that player, while the mode is on.
u32 coopPlayerActor(u32 index);
void coopResetForMap();
// True when any of the bits is set in TK_COOP_BISECT (single improvements switched off).
bool coopBisect(u32 mask);

// ---- View layout ----
bool coopScannerViewUp();
void coopSetScannerCamera(Ctx& c, bool on);
void setCameraViewport(u32 camera, s32 x0, s32 x1);
u32 viewRoom(u32 view);
void coopViewLayout(Ctx& c);     // replaces "fn_80011150"
void coopCameraViewport(Ctx& c); // replaces "fn_80020654"

// ---- Frame work ----
void coopFrame(Ctx& c); // replaces "fn_800112F8"
bool coopEventRunning(u32 p1);
void coopSetAside(u32 p1, u32 p2, bool on);
void coopPlaceBeside(u32 p1, u32 p2);
void coopMergeResults(u32 p1, u32 p2);

// ---- HUD and shared health ----
void coopHudPass(Ctx& c); // replaces "fn_8003E7B0"
void coopHealthMeter(Ctx& c, bool split);
// Before the game sets a hero's health (r3 hero, r4 new health).
void coopReviveOnDown(Ctx& c);

// ---- Ghost hand-over and player 2's suction ----
void coopOnActorMessage(Ctx& c); // r3 actor, r4 message record, lr return address
void coopReassignActors(Ctx& c);
float coopAimScore(Ctx& c, s32 player, u32 body, float range);
s32 coopBestAimer(Ctx& c, u32 body, float range, float threshold);
// A MEM1 body whose type is a ghost type.
bool isGhostBody(u32 body);
bool coopRecentlyPulled(u32 object);
void coopNotePulled(u32 object);
const std::vector<u32>& coopKnownGhosts();
void coopFlashlightOwner(Ctx& c);  // replaces "fn_800850B4"
void coopNozzleRecord(Ctx& c);     // replaces "fn_80145534"
void coopSuctionTest(Ctx& c);      // replaces "fn_80143174"
void coopPulledObject(Ctx& c);     // replaces "fn_800C60B0"
void coopPlayerIndexAsP2(Ctx& c);  // replaces "fn_800AC164"
void coopViewIndexAsP2(Ctx& c);    // replaces "fn_8001CEAC"
// Non-zero while the game's suction code runs as player 2.
s32 coopAsPlayer2();
// The flashlight's hero while its update runs, else 0.
u32 coopFlashlightHero();

namespace testing {
// Forgets the co-op state, the cached TK_COOP variables and the process-wide objects.
void resetCoop();
// As inside player 2's HUD pass (or outside it).
void setCoopSecondHudPass(bool on);
} // namespace testing

} // namespace recomp
