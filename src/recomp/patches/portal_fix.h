// The doorway portal fix: rooms seen through a doorway stay drawn on wide displays and while the
// hero walks through the doorway.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Host replacement of the portal rectangle computation "fn_8001333C" (r3 doorway, r4 output
// rectangle, r5 clip rectangle; rectangles are four signed 16-bit words x0, y0, x1, y1).
void hookPortal(Ctx& c);
// The rectangle again from the near-plane-clipped doorway, when the fix is on and the doorway
// straddles the near plane; otherwise the game's rectangle stays.
void portalNearPlaneFix(Ctx& c, u32 doorway, u32 out, u32 clip);

namespace testing {
// TK_PORTAL_FIX is read again at the next use.
void resetPortalFix();
} // namespace testing

} // namespace recomp
