// Fake runtime services for the guest-helper checks: they record their calls
// in guest memory (see ctx_cases.h) instead of doing anything.
#pragma once

#include "recomp/module_abi.h"

namespace fakes {

using namespace recomp;

// The window the fakes record into.
void setWindow(u8* mem);

u32 mmioRead(u32 addr, int size);
void mmioWrite(u32 addr, u32 value, int size);
void watchStore(u32 addr, u32 value, int size);
void serviceIrq(Ctx& c);
void traceEnter(u32 addr, Ctx& c);

// A module table whose services are the fakes (the rest fail loudly).
RuntimeApi fakeApi(u8* mem, bool* irqPending, u8* patches, bool watchOn, bool traceOn);

} // namespace fakes
