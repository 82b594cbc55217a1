// The global operator new and delete of programs that count their allocations per thread: malloc and
// free with a thread-local count. The aligned forms are left to the library (they are not counted).
#include "allocation_count.h"

#include <cstdlib>
#include <new>

namespace {

thread_local uint64_t tCount = 0;

void* allocate(std::size_t n) {
    ++tCount;
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    ++tCount;
    std::free(p);
}

} // namespace

namespace tktest {

uint64_t threadAllocations() { return tCount; }

} // namespace tktest

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ++tCount;
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    ++tCount;
    return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
