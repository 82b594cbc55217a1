// Hero model analysis of skinned models in guest memory: whether a skinned model is the hero's (or
// his brother's), the vacuum device he carries, or something else, and which joints form the head.
#pragma once

#include "recomp/ctx.h"

#include <array>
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

// The analysis of the model data at that guest address as the appearance options see it (valid
// until the next call): the cached analysis, or a test's stand-in.
const HeroModelInfo& analyseHeroModel(u32 model);
// The cached analysis of the model at that address (valid until the next call).
const HeroModelInfo& analyseHeroModelNow(u32 model);
// A 128 x 128 CMPR texture whose texels are the hero's cap.
bool isCapTexture(u32 header);
// The point that a joint's 3x4 rest matrix maps to the origin.
std::array<float, 3> jointRestPosition(u32 restMatrix);

namespace testing {
void resetHeroModelAnalysis();
// Answers analyseHeroModel in place of the analysis (null: the analysis again). The appearance
// tests describe small skeletons this way instead of building whole hero models.
void setHeroModelStandIn(const HeroModelInfo& (*analyse)(u32 model));
// The cap's and the carried device's texel hashes of a test's own textures.
void setHeroTextureHashes(u64 cap, std::vector<u64> carried);
void resetHeroTextureHashes();
} // namespace testing

} // namespace recomp
