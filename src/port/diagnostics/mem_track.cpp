// The allocation tracker: live blocks by address, call sites by stack, and the growth report.
#include "port/diagnostics/mem_track.h"

#include "port/diagnostics/safe_text.h"
#include "port/log_line.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <mutex>

namespace port {

namespace {

// Each recorded allocation goes into two tables mapped outside the heap: live blocks, found by
// address, and call sites, found by a hash of the stack. The allocation wrappers record a new
// block, which adds its size to its site, and remove it before it is freed, which subtracts the
// same size again. The first report stores every site's totals as the baseline, and later ones
// list the sites that grew most since then. One mutex guards the tables, and a per-thread flag
// keeps the tracker's own allocations out. Whether anything is tracked is decided once, usually by
// the first allocation.
constexpr uint32_t kBlockSlots = 1u << 23;
constexpr uint32_t kBlockMask = kBlockSlots - 1;
constexpr uint64_t kBlockLimit = 0x6FFFFF; // 7,340,031 live blocks: the table stays under 7/8 full
// Must stay a power of two, because probing wraps with kSiteSlots - 1 as a mask.
constexpr uint32_t kSiteSlots = 65536;
constexpr int kSiteFrames = 10;
constexpr int kTopSites = 12;

// An open-addressed entry; block 0 marks an empty slot. At 16 bytes the 2^23 slots span 128 MiB of
// address space, of which only touched pages take memory.
struct TrackedBlock {
    uintptr_t block;
    uint32_t size; // 0xFFFFFFFF for 4 GiB and more
    uint32_t site;
};
static_assert(sizeof(TrackedBlock) == 16);

// Sites are never removed one by one, so the index kept in a TrackedBlock stays valid. Unused
// frames are null, which ends the list in the report.
struct CallSite {
    uint32_t hash;
    uint32_t inUse;
    void* frames[kSiteFrames];
    int64_t liveBytes;
    int64_t liveCount;
    int64_t baselineBytes;
    int64_t baselineCount;
};
static_assert(sizeof(CallSite) == 120);

struct Growth {
    uint32_t site;
    int64_t growth;
    int64_t live;
    int64_t countGrowth;
};

// 0 undecided, 1 off, 2 on.
std::atomic<int32_t> g_state{0};
bool g_mode2 = false;
TrackedBlock* g_blocks = nullptr;
CallSite* g_sites = nullptr;
Growth* g_growth = nullptr;
uint64_t g_liveBlocks = 0;
bool g_baselineTaken = false;
std::mutex g_lock;
// Set while this thread is inside the tracker. backtrace or the logging may allocate, and
// recording that would recurse or lock g_lock twice on one thread.
thread_local bool t_inTracker = false;

// Zero-filled memory straight from the system, never from the heap being watched.
template <class T> T* mapTable(size_t count) {
    // Anonymous pages read as zero, which is the empty state of both tables, so they need no
    // initialisation.
    void* p = mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}

// Keeps tables that already exist; if only one mapping succeeds, it stays and a later call tries
// just the other.
bool allocateTables() {
    if (!g_blocks)
        g_blocks = mapTable<TrackedBlock>(kBlockSlots);
    if (!g_sites)
        g_sites = mapTable<CallSite>(kSiteSlots);
    return g_blocks && g_sites;
}

// Mixes in each frame address byte by byte, lowest first. With count 0 the start value comes back,
// so blocks without usable frames share one site.
uint32_t stackHash(void* const* frames, int count) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < count; ++i) {
        uint64_t v = uint64_t(uintptr_t(frames[i]));
        for (int b = 0; b < 8; ++b) {
            h ^= uint32_t(v & 0xFF);
            h *= 16777619u;
            v >>= 8;
        }
    }
    return h;
}

void record(void* p, size_t n, int skip) {
    if (!p || t_inTracker)
        return;
    t_inTracker = true;
    void* raw[kSiteFrames + 4];
    // Asks for skip extra frames so that up to 10 remain after the tracker's own are dropped; raw
    // has room for a skip of at most 4. With skip 3, got 7 leaves 4 frames from raw + 3, and got 2
    // leaves none.
    int got = backtrace(raw, kSiteFrames + skip);
    int count = std::max(0, std::min(got - skip, kSiteFrames));
    void* const* frames = raw + std::min(skip, got);
    uint32_t hash = stackHash(frames, count);
    {
        std::lock_guard lock(g_lock);
        // Above the limit new blocks are left out, and their release later finds no entry. The
        // probe loops end only at a match or an empty slot, so the table must never fill up.
        if (g_liveBlocks <= kBlockLimit) {
            uint32_t site = findCallSite(frames, count, hash);
            // The site counts the size as stored, so a release subtracts exactly what was added.
            uint32_t size32 = n >= 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(n);
            g_sites[site].liveBytes += int64_t(size32);
            g_sites[site].liveCount += 1;
            uintptr_t key = uintptr_t(p);
            for (uint32_t i = pointerSlot(p);; i = (i + 1) & kBlockMask) {
                TrackedBlock& e = g_blocks[i];
                if (e.block == key) {
                    // Its release was never seen: the address counts once, under the new site.
                    g_sites[e.site].liveBytes -= int64_t(e.size);
                    g_sites[e.site].liveCount -= 1;
                    e.size = size32;
                    e.site = site;
                    break;
                }
                if (e.block == 0) {
                    e = {key, size32, site};
                    ++g_liveBlocks;
                    break;
                }
            }
        }
    }
    t_inTracker = false;
}

// "[mem] ..." through the shell's log line.
void memLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void memLog(const char* fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    detail::logLine(line);
}

// Hides allocator and library frames so that a report line starts near the code that asked for the
// memory. The text is matched anywhere in the demangled name, parameter types included.
bool skippedFrameName(const char* name) {
    for (const char* s : {"operator new", "allocate", "_Allocate", "std::_", "make_shared", "absl::container_internal",
                          "trackedMalloc", "trackedAlignedMalloc", "recordAllocation"})
        if (std::strstr(name, s))
            return true;
    return false;
}

} // namespace

// Heap addresses are aligned, so their low bits hardly vary; the shifts and the multiplication
// bring higher bits down before the mask. Insertion, lookup and the shift in recordFree all rely
// on the same address giving the same slot.
uint32_t pointerSlot(const void* block) {
    uint64_t p = uint64_t(uintptr_t(block));
    uint64_t a = (p ^ (p >> 33)) * 0xFF51AFD7ED558CCDull;
    return uint32_t(((a >> 33) ^ a) & kBlockMask);
}

// Returns the index of the site with these frames, claiming the first unused slot if there is
// none; record calls it with g_lock held. As single sites are never removed, an unused slot proves
// the stack is new. Probing wraps: start 65535 with k = 1 gives slot 0. count must not exceed
// kSiteFrames.
uint32_t findCallSite(void* const* frames, int count, uint32_t hash) {
    uint32_t start = hash & (kSiteSlots - 1);
    for (uint32_t k = 0; k < kSiteSlots; ++k) {
        CallSite& s = g_sites[(start + k) & (kSiteSlots - 1)];
        if (!s.inUse) {
            s.inUse = 1;
            s.hash = hash;
            std::memset(s.frames, 0, sizeof s.frames);
            std::memcpy(s.frames, frames, sizeof(void*) * size_t(count));
            return (start + k) & (kSiteSlots - 1);
        }
        if (s.hash == hash && std::memcmp(s.frames, frames, sizeof(void*) * size_t(count)) == 0)
            return (start + k) & (kSiteSlots - 1);
    }
    return 0; // every site taken: counted under site 0
}

// Several threads may get here undecided. The exchange replaces only 0, so the first decision
// stands and each caller returns the stored one, not its own.
bool memoryTrackingMode() {
    int32_t s = g_state.load(std::memory_order_acquire);
    if (s != 0)
        return s == 2;
    // getenv reads the environment in place: no heap use inside the first allocation of the process.
    const char* v = std::getenv("TK_MEM_TRACK");
    bool wanted = v && (v[0] == '1' || v[0] == '2');
    g_mode2 = v && v[0] == '2';
    // If the tables cannot be mapped, the state becomes 1 and tracking stays off, whatever the
    // environment asks for.
    bool on = wanted && allocateTables();
    int32_t expected = 0;
    g_state.compare_exchange_strong(expected, on ? 2 : 1);
    return g_state.load() == 2;
}

void* trackedMalloc(size_t size) {
    // malloc(0) may return null, which would look like a failure; one byte avoids that, while the
    // size recorded is still 0.
    void* p = std::malloc(size ? size : 1);
    // Once tracking is decided to be off, an allocation costs only this load and a comparison.
    int32_t s = g_state.load(std::memory_order_relaxed);
    if (s != 1 && (s == 2 || memoryTrackingMode()))
        record(p, size, 3); // the recorder, trackedMalloc and operator new
    return p;
}

void trackedFree(void* block) {
    // Must come before the free: afterwards another thread could get the same address and record
    // it, and this call would then remove the new entry.
    if (g_state.load(std::memory_order_relaxed) == 2)
        recordFree(block);
    std::free(block);
}

void* trackedAlignedMalloc(size_t size, size_t alignment) {
    void* p = nullptr;
    // posix_memalign needs a power of two that is a multiple of the pointer size, so a request for
    // 4 becomes 8 on a 64-bit system.
    if (alignment < sizeof(void*))
        alignment = sizeof(void*);
    if (posix_memalign(&p, alignment, size ? size : 1) != 0)
        return nullptr;
    int32_t s = g_state.load(std::memory_order_relaxed);
    if (s != 1 && (s == 2 || memoryTrackingMode()))
        record(p, size, 3);
    return p;
}

// Memory from posix_memalign is released with free, so the ordinary path fits.
void trackedAlignedFree(void* block) { trackedFree(block); }

// Skips two frames, the recorder and this function, so the stack begins at the caller.
void recordAllocation(void* block, size_t size) { record(block, size, 2); }

void recordFree(void* block) {
    if (!block || t_inTracker || !g_blocks)
        return;
    uintptr_t key = uintptr_t(block);
    std::lock_guard lock(g_lock);
    uint32_t i = pointerSlot(block);
    for (;; i = (i + 1) & kBlockMask) {
        if (g_blocks[i].block == 0)
            return; // never recorded
        if (g_blocks[i].block == key)
            break;
    }
    CallSite& site = g_sites[g_blocks[i].site];
    site.liveBytes -= int64_t(g_blocks[i].size);
    site.liveCount -= 1;
    // Backward shift: later entries of the run move into the hole unless their home lies in (hole, j].
    uint32_t hole = i;
    // Lookups stop at the first empty slot, so a plain hole would hide entries behind it. With
    // hole 10 and j = 12, an entry with home 11 stays (toHome 1 <= toJ 2); home 10 gives 0 and
    // home 9 wraps to a huge distance, so both move into slot 10. The moved entry's old slot is
    // the next hole.
    for (uint32_t j = (hole + 1) & kBlockMask; g_blocks[j].block != 0; j = (j + 1) & kBlockMask) {
        uint32_t home = pointerSlot(reinterpret_cast<void*>(g_blocks[j].block));
        uint32_t toHome = (home - hole) & kBlockMask;
        uint32_t toJ = (j - hole) & kBlockMask;
        if (toHome != 0 && toHome <= toJ)
            continue;
        g_blocks[hole] = g_blocks[j];
        hole = j;
    }
    // Only the last hole is emptied; the earlier ones have been filled by the shift.
    g_blocks[hole] = {};
    --g_liveBlocks;
}

void startMemoryTracking() {
    if (!memoryTrackingMode())
        return;
    if (g_mode2)
        memLog("[mem] TK_MEM_TRACK=2: heap import patching is not available on this system; recording C++ "
               "allocations (operator new)");
    else
        memLog("[mem] TK_MEM_TRACK=%d: recording %s", 1, "C++ allocations (operator new)");
}

void trackedAllocationReport() {
    if (g_state.load() != 2)
        return;
    if (!g_growth)
        g_growth = mapTable<Growth>(kSiteSlots);
    if (!g_growth)
        return;
    // Keeps allocations made by the logging and demangling below out of the tables while they are
    // being reported.
    t_inTracker = true;
    int64_t sumLive = 0, sumGrowth = 0;
    size_t grown = 0;
    bool hadBaseline;
    CallSite top[kTopSites];
    Growth topGrowth[kTopSites];
    size_t topCount;
    {
        std::lock_guard lock(g_lock);
        hadBaseline = g_baselineTaken;
        for (uint32_t i = 0; i < kSiteSlots; ++i) {
            CallSite& s = g_sites[i];
            if (!s.inUse)
                continue;
            int64_t growth = 0;
            if (hadBaseline) {
                // A site first seen after the baseline has zero baseline figures, so all its live
                // bytes count as growth.
                growth = s.liveBytes - s.baselineBytes;
                if (growth > 0)
                    g_growth[grown++] = {i, growth, s.liveBytes, s.liveCount - s.baselineCount};
            } else {
                s.baselineBytes = s.liveBytes;
                s.baselineCount = s.liveCount;
            }
            sumLive += s.liveBytes;
            // Shrinking sites count here but are not listed: one at +3 MB and one at -1 MB give a
            // total of +2 MB and a single line.
            sumGrowth += growth;
        }
        g_baselineTaken = true;
        // Sorts in place in the mapped array, so no heap memory is needed while g_lock is held.
        std::sort(g_growth, g_growth + grown, [](const Growth& a, const Growth& b) { return a.growth > b.growth; });
        topCount = std::min<size_t>(grown, kTopSites);
        for (size_t k = 0; k < topCount; ++k) {
            // Copied so that the slow symbol lookup and logging run after the lock is released and
            // do not hold up allocating threads.
            top[k] = g_sites[g_growth[k].site];
            topGrowth[k] = g_growth[k];
        }
    }
    memLog("[mem] tracked %s: %.1f MB live, %+.1f MB since the first report%s", "C++ heap", double(sumLive) / 1048576.0,
           double(sumGrowth) / 1048576.0, hadBaseline ? "" : " (baseline taken now)");
    if (hadBaseline) {
        for (size_t k = 0; k < topCount; ++k) {
            char line[1600];
            int n = std::snprintf(line, sizeof line, "[mem]   %+.2f MB (%+lld allocations, %.2f MB live):",
                                  double(topGrowth[k].growth) / 1048576.0, (long long)topGrowth[k].countGrowth,
                                  double(topGrowth[k].live) / 1048576.0);
            size_t len = n > 0 ? size_t(n) : 0;
            int kept = 0;
            // Ends at the first null frame, after six shown names or once the line reaches 1400
            // characters; hidden frames do not count towards the six.
            for (int f = 0; f < kSiteFrames && top[k].frames[f] && kept < 6 && len < 1400; ++f) {
                Dl_info dl{};
                char fallback[512];
                const char* name = "?";
                char* demangled = nullptr;
                if (dladdr(top[k].frames[f], &dl)) {
                    if (dl.dli_sname) {
                        int status = 0;
                        demangled = abi::__cxa_demangle(dl.dli_sname, nullptr, nullptr, &status);
                        name = demangled ? demangled : dl.dli_sname;
                    } else if (dl.dli_fname) {
                        // Without a symbol name the module and offset are shown: a frame at
                        // 0x7f0000001234 in a module loaded at 0x7f0000000000 gives "+0x1234".
                        std::snprintf(fallback, sizeof fallback, "%s+0x%llx", detail::baseName(dl.dli_fname),
                                      (unsigned long long)(uintptr_t(top[k].frames[f]) - uintptr_t(dl.dli_fbase)));
                        name = fallback;
                    }
                }
                if (!skippedFrameName(name)) {
                    int w = std::snprintf(line + len, sizeof line - len, " %s <", name);
                    // snprintf returns the length it wanted, not what fitted; the clamp keeps len
                    // inside the buffer, so sizeof line - len cannot wrap.
                    if (w > 0)
                        len = std::min(sizeof line - 1, len + size_t(w));
                    ++kept;
                }
                // __cxa_demangle returns malloc memory or null. name may point into it, so it is
                // freed only after the text is copied.
                std::free(demangled);
            }
            memLog("%s", line);
        }
    }
    t_inTracker = false;
}

namespace testing {

// The next allocation reads TK_MEM_TRACK again; the tables and their contents stay.
void resetTrackingDecision() { g_state.store(0); }

bool forceMemoryTracking(bool on) {
    if (on && !allocateTables())
        return false;
    g_mode2 = false;
    g_state.store(on ? 2 : 1);
    return true;
}

void clearTrackedTables() {
    std::lock_guard lock(g_lock);
    // Dropping the pages zero-fills them without touching 135 MiB.
    if (g_blocks)
        madvise(g_blocks, sizeof(TrackedBlock) * kBlockSlots, MADV_DONTNEED);
    if (g_sites)
        madvise(g_sites, sizeof(CallSite) * kSiteSlots, MADV_DONTNEED);
    // Must be reset together with the tables, as it decides whether new blocks are accepted.
    g_liveBlocks = 0;
    g_baselineTaken = false;
}

// The size comes back as stored, so a block of 4 GiB or more reads 0xFFFFFFFF.
bool trackedBlock(const void* block, uint64_t& size, uint32_t& site) {
    std::lock_guard lock(g_lock);
    if (!g_blocks)
        return false;
    for (uint32_t i = pointerSlot(block);; i = (i + 1) & kBlockMask) {
        if (g_blocks[i].block == 0)
            return false;
        if (g_blocks[i].block == uintptr_t(block)) {
            size = g_blocks[i].size;
            site = g_blocks[i].site;
            return true;
        }
    }
}

// Every live entry adds 1 to exactly one site, so count matches entries as long as the bookkeeping
// holds.
void trackedTotals(uint64_t& entries, int64_t& bytes, int64_t& count) {
    std::lock_guard lock(g_lock);
    entries = g_liveBlocks;
    bytes = count = 0;
    if (!g_sites)
        return;
    for (uint32_t i = 0; i < kSiteSlots; ++i) {
        bytes += g_sites[i].liveBytes;
        count += g_sites[i].liveCount;
    }
}

} // namespace testing

} // namespace port
