// ARAM and the ARAM request queue: a bump allocator over the host buffer and transfers that
// complete at once, reported to the game as an interrupt.
#include "recomp/hle/aram.h"

#include "recomp/core/guest_window.h"
#include "recomp/core/hle.h"
#include "recomp/core/sched.h"
#include "recomp/core/watch.h"

#include <atomic>
#include <cstring>

namespace recomp {

namespace {

constexpr u32 kAramBase = 0x4000;

u8* aramBuffer() {
    static u8* buffer = new u8[kAramSize](); // never freed: the audio code reads it to the end
    return buffer;
}
// Read once so the buffer exists before any guest thread or audio thread asks for it.
[[maybe_unused]] u8* const gAramAtStart = aramBuffer();

std::atomic<u32> gAllocNext{kAramBase};

} // namespace

u8* aramPointer(u32 addr, u32 length) {
    if (addr > kAramSize - 1 || length > kAramSize - addr) return nullptr;
    return aramBuffer() + addr;
}

HLE(ARInit) { c.r[3] = kAramBase; }
HLE(ARGetBaseAddress) { c.r[3] = kAramBase; }
HLE(ARGetSize) { c.r[3] = kAramSize; }
// No alignment and no limit: a transfer to an address past the end is what fails.
HLE(ARAlloc) { c.r[3] = gAllocNext.fetch_add(c.r[3]); }
HLE(ARQInit) { (void)c; }

HLE(ARQPostRequest) {
    const u32 request = c.r[3];
    const u32 type = c.r[5];
    const u32 source = c.r[7];
    const u32 destination = c.r[8];
    const u32 length = c.r[9];
    const u32 callback = c.r[10];
    wr32(request + 0x00, 0);
    wr32(request + 0x04, c.r[4]);
    wr32(request + 0x08, type);
    wr32(request + 0x0C, c.r[6]);
    wr32(request + 0x10, source);
    wr32(request + 0x14, destination);
    wr32(request + 0x18, length);
    wr32(request + 0x1C, callback);

    const bool toGuest = type != 0;
    const u32 aramAddr = toGuest ? source : destination;
    const u32 guestAddr = toGuest ? destination : source;
    u8* aram = aramPointer(aramAddr, length);
    if (!aram) fatal("ARAM access out of range: %08X+%X", aramAddr, length);
    if (!guestRangeInWindow(guestAddr, length)) fatal("ARQ guest range out of guest memory: %08X+%X", guestAddr, length);
    if (toGuest) {
        watchHostWrite(destination, length, "ARQ");
        std::memcpy(hostp(destination), aram, length);
    } else {
        std::memcpy(aram, hostp(source), length);
    }
    if (callback != 0) sched::postInterrupt([callback, request](Ctx& ic) { callGuest(ic, callback, request); });
}

} // namespace recomp
