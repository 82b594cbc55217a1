// The snapshot heap: a reserved range, committed in steps as it is used, with one free list per
// power-of-two size class. Large free blocks beyond a budget give their pages back to the system.
#include "recomp/interp/snapshot_heap.h"

#include "recomp/log.h"

#include "easel/gx/easel_gx.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <mutex>

namespace recomp::interp {

namespace {

constexpr u32 kMinClass = 6;          // 64-byte blocks at least
constexpr u32 kClasses = 36;          // up to 32 GiB
constexpr u64 kCommitStep = 64 << 20; // the reservation is made usable 64 MiB at a time
constexpr size_t kReleasePages = 64 << 10; // free blocks from this size on may drop their pages
// Free blocks keep their pages up to this many bytes in all: a block reused with its pages costs no
// page faults (a frame's tape is copied into one every frame).
constexpr u64 kRetainedBudget = u64{192} << 20;

struct FreeBlock {
    void* block;
    bool resident; // its pages were kept
};

struct Heap {
    std::mutex mu;
    u8* base = nullptr;
    u64 reserved = 0;
    u64 top = 0;       // bytes handed out from the start
    u64 committed = 0;
    u64 inUse = 0, peak = 0;
    u64 retained = 0; // bytes of free blocks that kept their pages
    std::vector<FreeBlock> free[kClasses];
};

Heap& heap() {
    // Never destroyed: tapes may be released while the process exits.
    static Heap* h = new Heap;
    return *h;
}

u32 sizeClass(size_t bytes) {
    const u64 n = std::max<u64>(bytes, u64{1} << kMinClass);
    return static_cast<u32>(std::bit_width(n - 1));
}

// Reserves the largest range the system grants (address space only: nothing is committed yet).
void reserve(Heap& h) {
    for (u64 size : {u64{32} << 30, u64{8} << 30, u64{2} << 30, u64{512} << 20}) {
        void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) continue;
        h.base = static_cast<u8*>(p);
        h.reserved = size;
        easel_gx_register_memory(h.base, size);
        return;
    }
    fatal("snapshot heap: no address range could be reserved");
}

} // namespace

void* snapshotAllocate(size_t bytes) {
    Heap& h = heap();
    const u32 c = sizeClass(bytes);
    if (c >= kClasses) fatal("snapshot heap: a block of %zu bytes is too large", bytes);
    const u64 size = u64{1} << c;
    std::lock_guard<std::mutex> lock(h.mu);
    h.inUse += size;
    h.peak = std::max(h.peak, h.inUse);
    if (!h.free[c].empty()) {
        const FreeBlock f = h.free[c].back();
        h.free[c].pop_back();
        if (f.resident && size >= kReleasePages) h.retained -= size;
        return f.block;
    }
    if (!h.base) reserve(h);
    const u64 align = std::min<u64>(size, 4096);
    const u64 at = (h.top + align - 1) & ~(align - 1);
    if (at + size > h.reserved) fatal("snapshot heap: %llu bytes reserved are used up", static_cast<unsigned long long>(h.reserved));
    if (at + size > h.committed) {
        const u64 want = std::min(h.reserved, (at + size + kCommitStep - 1) / kCommitStep * kCommitStep);
        if (mprotect(h.base + h.committed, want - h.committed, PROT_READ | PROT_WRITE) != 0)
            fatal("snapshot heap: out of memory committing %llu bytes", static_cast<unsigned long long>(want));
        h.committed = want;
    }
    h.top = at + size;
    return h.base + at;
}

void snapshotRelease(void* block, size_t bytes) {
    if (!block) return;
    Heap& h = heap();
    const u32 c = sizeClass(bytes);
    const u64 size = u64{1} << c;
    std::lock_guard<std::mutex> lock(h.mu);
    h.inUse -= size;
    bool resident = true;
    if (size >= kReleasePages) {
        if (h.retained + size > kRetainedBudget) {
            madvise(block, size, MADV_DONTNEED);
            resident = false;
        } else {
            h.retained += size;
        }
    }
    h.free[c].push_back({block, resident});
}

SnapshotHeapStats snapshotHeapStats() {
    Heap& h = heap();
    std::lock_guard<std::mutex> lock(h.mu);
    return {h.inUse, h.peak, h.committed};
}

} // namespace recomp::interp
