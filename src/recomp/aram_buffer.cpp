// The host buffer that holds ARAM.
#include "recomp/aram.h"

namespace recomp {

namespace {
u8* aramBuffer() {
    static u8* buffer = new u8[kAramSize](); // never freed: the audio code reads it to the end
    return buffer;
}
// Made before any guest or audio thread can ask for it.
[[maybe_unused]] u8* const gAramAtStart = aramBuffer();
} // namespace

u8* aramPointer(u32 addr, u32 length) {
    if (addr > kAramSize - 1 || length > kAramSize - addr) return nullptr;
    return aramBuffer() + addr;
}

} // namespace recomp
