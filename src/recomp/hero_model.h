// Hero model analysis of skinned models in guest memory (hero_model_seam.h is how the appearance
// options reach it).
#pragma once

#include "recomp/hero_model_seam.h"

#include <array>
#include <vector>

namespace recomp {

// The cached analysis of the model at that address (valid until the next call).
const HeroModelInfo& analyseHeroModelNow(u32 model);
// A 128 x 128 CMPR texture whose texels are the hero's cap.
bool isCapTexture(u32 header);
// The point that a joint's 3x4 rest matrix maps to the origin.
std::array<float, 3> jointRestPosition(u32 restMatrix);

namespace testing {
void resetHeroModelAnalysis();
// The cap's and the carried device's texel hashes of a test's own textures.
void setHeroTextureHashes(u64 cap, std::vector<u64> carried);
void resetHeroTextureHashes();
} // namespace testing

} // namespace recomp
