// The HLE guest heap: guest memory above MEM1 that host code carves once and
// never gives back.
#include <cassert>
#include <cstring>
#include <mutex>

#include "recomp/core/hle.h"

namespace recomp {

namespace {
constexpr u32 kHeapStart = 0x81820000;
constexpr u32 kHeapEnd = 0x819A0000;

std::mutex s_mutex;
u32 s_next = kHeapStart;
} // namespace

u32 hleTryAlloc(u32 size, u32 alignment) {
    assert(alignment != 0 && (alignment & (alignment - 1)) == 0);
    std::lock_guard lock(s_mutex);
    // 64-bit so a huge size or alignment cannot wrap past the end test.
    u64 align = alignment;
    u64 start = (static_cast<u64>(s_next) + align - 1) & ~(align - 1);
    u64 end = start + size;
    if (end > kHeapEnd) return 0;
    s_next = static_cast<u32>(end);
    std::memset(hostp(static_cast<u32>(start)), 0, size);
    return static_cast<u32>(start);
}

u32 hleAlloc(u32 size, u32 alignment) {
    const u32 at = hleTryAlloc(size, alignment);
    if (!at) fatal("HLE guest heap exhausted");
    return at;
}

namespace testing {
u32 hleHeapNext() {
    std::lock_guard lock(s_mutex);
    return s_next;
}
void setHleHeapNext(u32 next) {
    std::lock_guard lock(s_mutex);
    s_next = next;
}
} // namespace testing

} // namespace recomp
