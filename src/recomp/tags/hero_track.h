// The hero's position and the positions of the two objects it links to, for the motion track log.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// out: the hero position, then the two linked objects' positions (NaN for a link that is not a
// main-memory address). False, out untouched, without a hero object; else whether the hero
// position is finite.
bool readHeroTrack(float out[9]);

} // namespace recomp
