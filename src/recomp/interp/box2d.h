// Screen-space quads blended as boxes when both tapes show the same box moving or resizing.
#pragma once

#include "recomp/interp/tape.h"

namespace recomp::interp {

// true when the quad's positions were blended into the replay's copy; false shows it as captured.
bool blendBox2D(const Tape& a, const TapeValue& va, u32 indexA, const Tape& b, const TapeValue& vb, u32 indexB,
                float alpha);

} // namespace recomp::interp
