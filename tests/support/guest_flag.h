// Flags in guest memory that the runtime tests and their guest scripts share across host threads.
// Both sides use atomic accesses (the guest side through a test SDK call), so the handshake orders
// what comes before and after it and the thread sanitizer sees no race in the harness itself.
#pragma once

#include "recomp/ctx.h"

namespace tktest {

// Sets the guest word at addr to value (release).
inline void raiseGuestFlag(recomp::u32 addr, recomp::u32 value = 1) {
    __atomic_store_n(reinterpret_cast<recomp::u32*>(recomp::hostp(addr)), __builtin_bswap32(value),
                     __ATOMIC_RELEASE);
}

// The guest word at addr (acquire).
inline recomp::u32 guestFlag(recomp::u32 addr) {
    return __builtin_bswap32(__atomic_load_n(reinterpret_cast<recomp::u32*>(recomp::hostp(addr)), __ATOMIC_ACQUIRE));
}

} // namespace tktest
