// The lightning test aid: TK_LIGHTNING "start,period,value" forces strikes at chosen room updates.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

struct LightningSchedule {
    s32 start = -1;
    s32 period = 0;
    s32 value = 0;
};
LightningSchedule readLightningTest(const char* text);

// Before a room update: true when it strikes (the constant is changed until the after-call).
bool lightningBeforeRoomUpdate();
void lightningAfterRoomUpdate(bool struck);
// The room's thunder field read.
void lightningTest(Ctx& c);

namespace testing {
void resetLightning();
} // namespace testing

} // namespace recomp
