// The console's 16 MiB audio memory (ARAM), kept as a host buffer.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

inline constexpr u32 kAramSize = 0x1000000;

// Host pointer to length bytes of ARAM at addr, or null when the range leaves the buffer.
u8* aramPointer(u32 addr, u32 length);

} // namespace recomp
