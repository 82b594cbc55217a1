// The host replacements of game draw functions that give captured values their identity: scopes
// around object, view, particle and effect draws, the guest code ranges whose GX calls take their
// identity from a register, the text box, sky and game-heap hooks, and the particle tracking.
#pragma once

#include "recomp/ctx.h"

namespace recomp::interp {

// Makes sure the site table is registered (the view hook calls it before the main view).
void prepareTags();
// Registers the site table once.
void initTagSites();

// TK_TEXTBOX_LOCK: 0 blend the text box like any draw, 1 hold it as captured, 2 (default) blend it
// as one layout.
int textboxLockMode();
// The text box drew something in this game frame or the one before (false in mode 0).
bool textboxJustChanged();

// The replacements of Parts of the text box, sky, heap and particle code (registered with the
// identity hooks).
void hookTextBox(Ctx& c);
void hookSky(Ctx& c);
void hookHeapFree(Ctx& c);
void hookHeapAlloc(Ctx& c);
void hookParticleStream(Ctx& c);
void hookPointParticles(Ctx& c);

// The nearest velocity-driven point particle of the previous frame (moved on by its velocity) or
// of this frame within 120 units of position; false when none.
bool findHistoryVelocity(u32 frame, const float position[3], float velocity[3]);
void pushPointHistory(u32 frame, const float position[3], const float velocity[3]);

// The stream element being drawn (its identity object), 0 when none.
u32& currentStreamElement();

namespace testing {
// Forgets the hooks' per-frame and per-process state (site table, particle lists, text box frame,
// switches read again).
void resetTagHooks();
} // namespace testing

} // namespace recomp::interp
