// Hardware-register accesses that translated code diverts to the runtime: VI reads, the
// write-gather pipe, and a once-per-address report of everything else.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Replaces the value of each write-gather pipe store; set by a game patch around one guest call.
using GatherPipeFilterFn = u32 (*)(u32 value, u32 size);
extern GatherPipeFilterFn gatherPipeFilter;

// Guest address range of the write-gather pipe (32 bytes) and of the VI registers.
inline constexpr u32 kGatherPipeBase = 0xCC008000;
inline constexpr u32 kGatherPipeEnd = 0xCC008020;
inline constexpr u32 kViRegsBase = 0xCC002000;
inline constexpr u32 kViRegsEnd = 0xCC003000;

// Logs the first access of a kind ("read" or "write") to an unhandled register; later accesses
// to the same address, of either kind, are silent.
void reportUnhandledMmio(const char* kind, u32 addr, u32 value);

} // namespace recomp
