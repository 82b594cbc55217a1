// Whether a guest range lies wholly in memory the guest window backs: the 64 MiB window seen
// through the cached (0x8...) or uncached (0xC...) alias, or the 16 KiB locked cache at 0xE0000000.
// Host code checks a guest address and length with this before it copies to or from memory there.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

inline bool guestRangeInWindow(u32 addr, u64 length) {
    const u64 a = addr;
    if ((a >> 28) == 0xE) {
        return (a & 0x0FFFFFFF) + length <= 0x4000;
    }
    const u64 base = a & 0xF0000000;
    if (base != 0x80000000 && base != 0xC0000000) return false;
    return a + length <= base + kHostMemSize;
}

} // namespace recomp
