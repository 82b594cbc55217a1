// Aids for scripted test runs, silent unless their TK_ variable is set: patch switches at start
// (TK_PATCHES), hero health changes logged (TK_HEALTH_LOG), scheduled damage (TK_TEST_HIT), the save
// screen asked for at gameplay frames (TK_TEST_SAVE) and the hero's vacuum state preset
// (TK_TEST_STATE).
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Once per game frame on the game thread.
void testHooksFrame(Ctx& c);
// Once per hero update, with the hero's guest address.
void applyTestStatePresets(u32 hero);

struct TestStatePreset {
    bool vacuum = false;
    s32 element = -1;
};
// "fire", "water", "ice" and "draftmaw" joined by "+"; unknown pieces are logged and skipped.
TestStatePreset parseTestState(const char* text);

namespace testing {
// Back to start-up: every variable read again, schedules and remembered health forgotten.
void resetTestHooks();
} // namespace testing

} // namespace recomp
