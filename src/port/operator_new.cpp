// The program's global operator new and delete in all their forms, through the allocation tracker.
// Linked into the program (and the shell's tests), never into the tk_port library.
#include "port/diagnostics/mem_track.h"

#include <cstddef>
#include <new>

namespace {

// Replaces the global allocation operators, so new and delete expressions go through the port's
// tracked allocator. The throwing forms use two helpers that turn a null result into
// std::bad_alloc, while the nothrow forms hand the null back. Plain and over-aligned blocks have
// separate allocate and free functions, so a block must be released by the delete form that
// matches its new.
void* allocOrThrow(std::size_t n) {
    void* p = port::trackedMalloc(n);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* alignedOrThrow(std::size_t n, std::align_val_t a) {
    void* p = port::trackedAlignedMalloc(n, std::size_t(a));
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(std::size_t n) { return allocOrThrow(n); }
void* operator new[](std::size_t n) { return allocOrThrow(n); }
// A new expression of this form skips the constructor on null. Throwing here instead would end the
// program, as the function is noexcept.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return port::trackedMalloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return port::trackedMalloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return alignedOrThrow(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return alignedOrThrow(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return port::trackedAlignedMalloc(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return port::trackedAlignedMalloc(n, std::size_t(a));
}

void operator delete(void* p) noexcept { port::trackedFree(p); }
void operator delete[](void* p) noexcept { port::trackedFree(p); }
// The size is not needed: sized and unsized deletes of a block must free it the same way.
void operator delete(void* p, std::size_t) noexcept { port::trackedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { port::trackedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { port::trackedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { port::trackedFree(p); }
// Where the default new alignment is 16, a type with alignas(64) takes the align_val_t forms for
// both new and delete, which keeps its blocks away from trackedFree.
void operator delete(void* p, std::align_val_t) noexcept { port::trackedAlignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { port::trackedAlignedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { port::trackedAlignedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { port::trackedAlignedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { port::trackedAlignedFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { port::trackedAlignedFree(p); }
