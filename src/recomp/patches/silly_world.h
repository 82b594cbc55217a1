// Playful world options: ghosts drawn larger or smaller, ghosts glowing in colours of their own, the
// disco room light, the hero's voice pitch, moon gravity on spilled treasure and confetti with
// every burst of coins or bills. Visual or audible only.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Once per game frame (the developer tools' end-of-frame hook): the feature's frame counter, its
// statistics and the test schedules TK_SW_FX and TK_SW_TREASURE.
void sillyWorldFrame(Ctx& c);
// Before a model draw of the actor draw pass (interpolation's tag hook): remembers the ghost drawn
// and tints the colour bytes at `colour`.
void tintGhostColor(u32 actor, u32 colour);
// The ghost light's colour of a ghost with a shuffled colour; false leaves `out` alone.
bool ghostShuffleColor(u32 actor, int out[3]);
bool discoOn();
void discoLightColor(float out[3]);
// Tints the RGB bytes at rgb with the disco colour; returns their average before.
float discoTint(u32 rgb);
// The playful-world page of the settings menu.
void drawSillyWorldOptions();

// Helpers.
u32 actorOfModel(u32 model);
bool isGhostType(u32 type);
const char* actorTypeName(u32 type);
float ghostSizeFor(u32 actor);
bool shouldTintGhost(u32 actor);
float ghostHue(u32 actor);
float ghostHueNow(u32 actor);
float discoPhase();
void hueToRgb(float h, float out[3]);
float moonGravityScale();
void spawnConfetti(Ctx& c, u32 position);

// The hooks.
void hookCoinGrain(Ctx& c);
void hookBillGrain(Ctx& c);
void hookTreasureFall(Ctx& c);
void hookCoinBurst(Ctx& c);
void hookBillBurst(Ctx& c);
void hookGhostCalcView(Ctx& c);

// The parts of other subsystems' interfaces this feature answers (gx_hle.h and the sound effects).
namespace silly {
// After a ghost's model draw (interpolation's tag hook): its ambient colour on both colour channels.
void tintAmbientColor(Ctx& c, u32 actor);
void ghostTintLight(u8* rgba);
void voicePitch(Ctx& c, u32 soundId, u32 handle);
} // namespace silly

namespace testing {
// Back to start-up: counters, the current ghost and the test schedules (read again).
void resetSillyWorld();
} // namespace testing

} // namespace recomp
