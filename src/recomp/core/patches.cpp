// The runtime patch switches that translated code tests (shared through g_patches).
#include "recomp/core/hle.h"

namespace recomp {

namespace {
u8 s_patches[kMaxPatches];
}

u8* g_patches = s_patches;

void setPatch(u32 id, bool on) {
    if (id < kMaxPatches) s_patches[id] = on ? 1 : 0;
}

} // namespace recomp
