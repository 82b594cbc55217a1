// Hero appearance: head and body size, the wobbly head and paper mode, applied to the hero's joint
// matrices just before the game builds its skinning matrices from them. Visual only.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Host replacement of "fn_80058850" (r3 the skinned model instance).
void hookJointScale(Ctx& c);
// Changes that instance's joint matrices in guest memory.
void applyHeroJoints(u32 instance);
// Body scale and paper for the carried vacuum device, about its own root joint.
void scaleCarriedModel(u32 joints, u32 count);
// FNV-1a over the joint matrices' raw bytes as 64-bit words, each step folded (h ^= h >> 29).
u64 jointMatrixHash(u32 joints, u32 count);

// Called each time an instance's joint matrices are found fresh, after this feature's change.
using JointCallback = void (*)(Ctx& c, u32 instance, u32 model, u32 joints, u32 count);
void registerJointCallback(JointCallback callback);

// The facing direction last taken from a 65-joint model.
struct Vec3f {
    float x, y, z;
};
Vec3f paperAxis();

namespace testing {
// Empties the tables, the callbacks and the paper axis; the frame count back to the frame gate's.
void resetHeroAppearance();
// The game-frame count the wobble spring steps by (null: the frame gate's).
void setAppearanceFrameSource(u32 (*source)());
} // namespace testing

} // namespace recomp
