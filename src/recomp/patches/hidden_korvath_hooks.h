// The second quest's tuning and boss-mechanics hooks (registered at start-up) and the map-load
// step that forgets the bosses' records.
#pragma once

#include "recomp/ctx.h"

#include <cstddef>

namespace recomp {

void hookHeartPredicate(Ctx& c);
void hookHeartValue(Ctx& c);
void hookDoubleDamage(Ctx& c);
void hookBibwickDistance(Ctx& c);
void hookBibwickSpeed(Ctx& c);
void hookStateTimer(Ctx& c);
void hookDamagingFloor(Ctx& c);
// The room update: the lightning aid around the room ambient scaling.
void hookRoomUpdate(Ctx& c);
void hookRoomAmbient(Ctx& c);
void hookPalHeroUpdate(Ctx& c);
void hookLabMenu(Ctx& c);
void hookBibwickBall(Ctx& c);
void hookRockingHorse(Ctx& c);
void hookGrakonVolley(Ctx& c);
void hookGrakonThrow(Ctx& c);
void hookGrakonBomb(Ctx& c);
void hookGrakonGone(Ctx& c);

// At every map load: the volley alternation table and the fast-bomb set are emptied.
void bossMechanicsMapLoad();
// Entries in both (for tests).
size_t bossTableEntries();

namespace testing {
void resetHiddenKorvathHooks();
} // namespace testing

} // namespace recomp
