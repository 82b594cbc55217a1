// The 64 MiB guest memory window and the query for the pages written since it was allocated.
#pragma once

#include "recomp/ctx.h"

#include <string>

namespace recomp {

// Allocates the window once (zero-filled, followed by kHostMemTail spare bytes) and returns its
// base; later calls return the same base. Null when no memory could be had at all. The caller
// stores the result in g_mem.
u8* allocGuestMemory();

// The window was allocated with write tracking.
bool guestWriteTracking();
// The tracking method in use, or "no write tracking" with why each method failed.
const std::string& guestWriteTrackingMethod();

using DirtyRangeFn = void (*)(u32 offset, u32 length, void* user);

// Calls back (host offset, length) for each run of 4 KiB pages written since allocation, in
// ascending order; once with (0, 0x4000000) when write tracking is off or the query fails.
void forEachDirtyRange(DirtyRangeFn fn, void* user);

namespace testing {
// Makes allocGuestMemory take the untracked heap fallback.
void disableWriteTracking();
} // namespace testing

} // namespace recomp
