// What the hero appearance asks of the hero model analysis: whether a skinned model is the hero's
// (or his brother's), the vacuum device he carries, or something else, and which joints form the
// head. The analysis installs its function; until then no model is recognised, so the appearance
// options change nothing.
#pragma once

#include "recomp/ctx.h"

#include <vector>

namespace recomp {

struct HeroModelInfo {
    bool heroLike = false;       // the hero's model or a brother model
    bool carried = false;        // the carried vacuum device
    u32 jointCount = 0;
    s32 neck = -1;               // neck joint, -1 when none
    s32 headRoot = -1;           // deepest common ancestor of the head's joints, -1 when none
    std::vector<u8> headJoints;  // 1 for the neck and every joint below it; empty without a neck
};

// The analysis of the model data at that guest address (valid until the next call).
const HeroModelInfo& analyseHeroModel(u32 model);
void setHeroModelAnalysis(const HeroModelInfo& (*analyse)(u32 model));

} // namespace recomp
