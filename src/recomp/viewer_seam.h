// What the runtime core asks of the developer tools and the EFB-copy tracking: whether the
// model viewer is open, and CPU reads of guest memory that EFB copies may lie in. Their owners
// install the functions; until then the viewer is closed and the notices go nowhere.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

namespace viewer {
// True while the model viewer is open.
bool isOpen();
void setIsOpenHook(bool (*fn)());
} // namespace viewer

// The CPU is about to read length bytes at addr (DCInvalidateRange); 0 does nothing.
void efbCpuWrite(u32 addr, s32 length);
void setEfbCpuWriteHook(void (*fn)(u32 addr, s32 length));

} // namespace recomp
