// Calls between host code and translated guest code, by address or by
// canonical (US) guest symbol name.
#pragma once

#include <string>

#include "recomp/ctx.h"

namespace recomp {

// The translated function starting exactly at addr, or null.
GuestFn findGuestFunction(u32 addr);

// An indirect call reached an address where no translated function starts.
[[noreturn]] void callMissing(Ctx& c, u32 addr);

// Runs the guest function at addr with r3..r6 = a0..a3; lr is kept as it was.
// Returns r3. Only from a host thread that owns the guest CPU.
u32 callGuest(Ctx& c, u32 addr, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0);

// Guest address of a canonical symbol name; fatal when unknown.
u32 guestSymbol(const char* name);

// "name+0xD (ADDRESS)" for the nearest symbol at most 0x10000 below, else "ADDRESS".
std::string describeGuestAddress(u32 addr);

// Runs the translated body of a hooked function. name must have static
// lifetime: the per-thread cache is keyed by the pointer.
void callOriginal(Ctx& c, const char* name);

} // namespace recomp
