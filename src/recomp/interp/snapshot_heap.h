// Host memory that GX commands may point at in place of guest memory (copies of vertex arrays,
// textures and palettes): one reserved address range registered once with the GX stream's pointer
// checks, handed out in power-of-two blocks.
#pragma once

#include "recomp/ctx.h"

#include <cstddef>
#include <vector>

namespace recomp::interp {

// A block of at least `bytes` (contents undefined) inside the registered range; thread-safe. Fatal
// when the reservation is exhausted.
void* snapshotAllocate(size_t bytes);
// Gives back a block of snapshotAllocate with the same byte count.
void snapshotRelease(void* block, size_t bytes);

struct SnapshotHeapStats {
    u64 inUse;     // bytes of live blocks (rounded to their size class)
    u64 peakInUse;
    u64 committed; // bytes of the reservation made usable so far
};
SnapshotHeapStats snapshotHeapStats();

template <class T>
struct SnapshotAllocator {
    using value_type = T;
    SnapshotAllocator() = default;
    template <class U>
    SnapshotAllocator(const SnapshotAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(snapshotAllocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { snapshotRelease(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const SnapshotAllocator<U>&) const {
        return true;
    }
};

// Bytes the GX stream may point at.
using SnapshotBytes = std::vector<u8, SnapshotAllocator<u8>>;

} // namespace recomp::interp
