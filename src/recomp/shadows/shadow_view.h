// The game's current camera matrix, as the frame capture and the shadow hooks read it.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Guest address of the camera record's 3x4 world-to-view matrix (twelve big-endian floats).
u32 shadowViewMatrixAddress();

} // namespace recomp
