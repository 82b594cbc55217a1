// Prints nanoseconds per new/delete pair through the program's allocation functions, with tracking off (one
// atomic load beyond malloc) and on (stack capture and table updates), against plain malloc/free.
#include "port/diagnostics/mem_track.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

volatile void* g_sink;

// Pairs of the same size, plus a batch that keeps 256 blocks live so the table sees inserts and removals.
template <class Alloc, class Free> double nsPerPair(Alloc alloc, Free release, int rounds) {
    std::vector<void*> live(256);
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < live.size(); ++i)
            live[i] = alloc(16 + (i % 7) * 24);
        for (void* p : live) {
            g_sink = p;
            release(p);
        }
    }
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double(rounds) * double(live.size()));
}

} // namespace

int main() {
    const int rounds = 4000;
    auto viaNew = [](size_t n) { return static_cast<void*>(new char[n]); };
    auto viaDelete = [](void* p) { delete[] static_cast<char*>(p); };
    auto viaMalloc = [](size_t n) { return std::malloc(n); };
    auto viaFree = [](void* p) { std::free(p); };

    port::testing::forceMemoryTracking(false);
    nsPerPair(viaNew, viaDelete, rounds / 4); // warm-up
    // Interleaved repetitions, best of each: the machine is shared, and the minimum is the cost itself.
    double plain = 1e30, off = 1e30;
    for (int rep = 0; rep < 7; ++rep) {
        plain = std::min(plain, nsPerPair(viaMalloc, viaFree, rounds));
        off = std::min(off, nsPerPair(viaNew, viaDelete, rounds));
    }
    if (!port::testing::forceMemoryTracking(true)) {
        std::printf("tracking tables could not be allocated\n");
        return 1;
    }
    double on = nsPerPair(viaNew, viaDelete, rounds / 20);
    port::testing::forceMemoryTracking(false);

    std::printf("malloc/free:                 %7.1f ns per pair\n", plain);
    std::printf("new/delete, tracking off:    %7.1f ns per pair (%+.1f ns over malloc/free)\n", off, off - plain);
    std::printf("new/delete, tracking on:     %7.1f ns per pair\n", on);
    return 0;
}
