// The shadow camera blended once per replay and the projected-texture matrices rebuilt from its
// blended projection and their own blended object part.
#pragma once

#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/tape.h"
#include "recomp/interp/view_pair.h"

#include <unordered_map>

namespace recomp::interp {

struct ShadowBlend {
    u8 valid = 0;
    Mtx34 blendedCamera{}, projectionA{}, projectionB{};
};
const ShadowBlend& shadowBlend();

// Projection key (draw x 2 + 1 for post-transform slots) -> object part of the texture matrix.
using ShadowProjectionMap = std::unordered_map<u32, Mtx34>;
// The maps the replay fills for its two tapes.
ShadowProjectionMap& shadowMapA();
ShadowProjectionMap& shadowMapB();

void blendShadowCamera(const Tape* a, const Tape& b, float alpha);
void indexShadowProjections(const Tape& tape, ShadowProjectionMap& map);
bool blendShadowProjection(u32 slotA, u32 drawA, const Tape& b, const TapeValue& vb, const float* wordsB, float alpha,
                           float* out);
bool shadowProjectionUnpaired(const Tape& b, const TapeValue& vb, const float* words, const ViewPair* pair, float* out);

} // namespace recomp::interp
