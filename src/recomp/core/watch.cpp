// The store watch and its reports.
#include "recomp/core/watch.h"

#include "recomp/core/gx_seam.h"
#include "recomp/core/sched.h"
#include "recomp/core/trace.h"
#include "recomp/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace recomp {

bool g_watchOn = false;

namespace {

WatchRange gRange;

// TK_WATCH_RING, read on the first report.
u32 ringLength() {
    static const u32 n = [] {
        const char* v = std::getenv("TK_WATCH_RING");
        return v ? static_cast<u32>(std::strtoul(v, nullptr, 10)) : 0u;
    }();
    return n;
}

// Compared by window offsets, so every mirror of the range is watched. The end is the start's
// offset plus the length, not masked itself: a range that ends at the window's end would end at 0.
// The part of a range past the window's end watches the window's start, where its addresses land.
bool overlaps(u32 addr, u32 length) {
    const u64 size = gRange.end - gRange.start;
    if (size == 0) return false;
    const u64 d = addr & kHostMemMask, s = gRange.start & kHostMemMask, e = s + size;
    auto hits = [&](u64 at) { return at + length > s && at < e; };
    return hits(d) || hits(d + kHostMemSize);
}

// A store's offset from the range's start, taken round the window as the range is.
u32 offsetInRange(u32 addr) { return (addr - gRange.start) & kHostMemMask; }

} // namespace

WatchRange parseWatchSpec(std::string_view text) {
    std::string s(text);
    WatchRange r;
    const char* p = s.c_str();
    char* next = nullptr;
    u32 addr = static_cast<u32>(std::strtoul(p, &next, 16));
    r.start = addr;
    r.end = addr + 4;
    if (*next != ',') return r;
    r.end = addr + static_cast<u32>(std::strtoul(next + 1, &next, 16));
    if (*next != ',') return r;
    r.stride = static_cast<u32>(std::strtoul(next + 1, &next, 16));
    if (*next != ',') return r;
    r.phase = static_cast<u32>(std::strtoul(next + 1, &next, 16));
    return r;
}

std::string watchDescription(const WatchRange& range) {
    const u64 size = range.end - range.start;
    if (size == 0) return "nothing (a length of 0)";
    char text[160];
    // A store is reported where its offset modulo the stride is the phase: never, past the stride.
    if (range.stride != 0 && range.phase >= range.stride) {
        std::snprintf(text, sizeof text, "nothing (a phase of %X at or past its stride of %X)", range.phase, range.stride);
        return text;
    }
    const u32 s = range.start & kHostMemMask;
    if (size >= kHostMemSize) {
        std::snprintf(text, sizeof text, "stores to %08X..%08X (all of memory, every mirror)", 0x80000000u,
                      0x80000000u | kHostMemMask);
    } else if (s + size <= kHostMemSize) {
        std::snprintf(text, sizeof text, "stores to %08X..%08X (every mirror)", 0x80000000u | s,
                      0x80000000u | static_cast<u32>(s + size - 1));
    } else {
        // Past the window's end the range goes on at its start.
        std::snprintf(text, sizeof text, "stores to %08X..%08X and %08X..%08X (every mirror)", 0x80000000u | s,
                      0x80000000u | kHostMemMask, 0x80000000u, 0x80000000u | static_cast<u32>(s + size - 1 - kHostMemSize));
    }
    std::string out = text;
    if (range.stride != 0) {
        std::snprintf(text, sizeof text, ", those at offset %X of every %X bytes", range.phase, range.stride);
        out += text;
    }
    return out;
}

void setWatchRange(const WatchRange& range) {
    gRange = range;
    g_watchOn = true;
}

const WatchRange& watchRange() { return gRange; }

void initWatch() {
    if (interp::vtxRaceCheckOn()) {
        gRange = {};
        g_watchOn = true; // the race check alone: an empty range reports nothing
    }
    const char* v = std::getenv("TK_WATCH");
    if (!v || !*v) return;
    setWatchRange(parseWatchSpec(v));
    // A mistyped value still watches something: what, is said.
    log("[watch] TK_WATCH=\"%s\" watches %s", v, watchDescription(gRange).c_str());
}

void watch_store(u32 a, u32 v, int size) {
    GuestCall calls[64];
    u32 ncalls = 0;
    auto recent = [&] {
        if (ncalls == 0) ncalls = recentGuestCalls(calls, 64);
        return ncalls;
    };
    if (interp::vtxRaceCheckOn() && interp::reportVtxRace(a, static_cast<u32>(size)))
        log("[vtxrace] store%d %08X while an unprocessed draw reads it live, in %08X (thread %08X)", size * 8, a,
            recent() ? calls[0].fn : 0, sched::currentThreadAddress());
    if (!overlaps(a, static_cast<u32>(size))) return;
    if (gRange.stride && offsetInRange(a) % gRange.stride != gRange.phase) return;
    log("[watch] store%d %08X = %08X in %08X (thread %08X%s)", size * 8, a, v, recent() ? calls[0].fn : 0,
        sched::currentThreadAddress(), sched::inInterrupt() ? ", interrupt" : "");
    u32 want = ringLength();
    if (want == 0 || recent() == 0) return;
    char text[256];
    size_t len = 0;
    text[0] = 0;
    for (u32 i = 1; i < ncalls && i <= want && len < 230; i++)
        len += std::snprintf(text + len, sizeof text - len, " %08X", calls[i].fn);
    log("[watch]   before:%s", text);
}

void watchHostWrite(u32 addr, u32 length, const char* who) {
    if (!g_watchOn || !overlaps(addr, length)) return;
    log("[watch] %s writes %08X+%X", who, addr, length);
}

} // namespace recomp
