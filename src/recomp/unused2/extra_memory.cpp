// The bump allocator of guest memory above the HLE heap, from which restored content places its
// assets, strings and scratch records.
#include "recomp/unused2/restored.h"

#include "recomp/log.h"

#include <cstring>
#include <mutex>

namespace recomp::unused2 {

namespace {
std::mutex gMu; // leaf lock
u32 gNext = kExtraMemoryStart;
} // namespace

u32 allocExtraGuestMemory(u32 size, u32 alignment) {
    if (alignment == 0) alignment = 1;
    if ((alignment & (alignment - 1)) != 0) return 0;
    std::lock_guard<std::mutex> g(gMu);
    // In 64 bits: a huge size or alignment must not wrap past the end.
    const u64 start = (u64{gNext} + alignment - 1) & ~u64{alignment - 1};
    if (start + size > kExtraMemoryEnd) {
        log("[unused2] extra guest memory exhausted (%u bytes wanted)", size);
        return 0;
    }
    gNext = static_cast<u32>(start + size);
    std::memset(hostp(static_cast<u32>(start)), 0, size);
    return static_cast<u32>(start);
}

namespace testing {
u32 extraMemoryNext() {
    std::lock_guard<std::mutex> g(gMu);
    return gNext;
}
void setExtraMemoryNext(u32 next) {
    std::lock_guard<std::mutex> g(gMu);
    gNext = next;
}
} // namespace testing

} // namespace recomp::unused2
