// Host memory that GX commands may point at in place of guest memory (copies of vertex arrays,
// textures and palettes) and that tapes keep their bytes in: one reserved address range registered
// once with the GX stream's pointer checks, handed out in power-of-two blocks.
#pragma once

#include "recomp/ctx.h"

#include <cstddef>
#include <cstring>
#include <utility>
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
    // resize leaves new bytes uninitialised: they are always copied over at once (copyInto).
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const SnapshotAllocator<U>&) const {
        return true;
    }
};

// Bytes the GX stream may point at.
using SnapshotBytes = std::vector<u8, SnapshotAllocator<u8>>;

// Appends n bytes to `to` in one copy (vector's own element-wise copy is slow with this allocator).
inline void appendBytes(SnapshotBytes& to, const u8* from, size_t n) {
    const size_t at = to.size();
    to.resize(at + n);
    std::memcpy(to.data() + at, from, n);
}

} // namespace recomp::interp
