// OS replacements of the boot: OSInit with the boot-information block and the arena, the
// static-constructor runners, the process exit and the low-memory guard.
#include "recomp/core/os.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"

#include "port/install_state.h"
#include "port/run_log.h"
#include "port/stream_writer.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace recomp {

namespace {

constexpr u32 kMemSize = 0x01800000;     // 24 MiB
constexpr u32 kBusClock = 162000000;     // Hz
constexpr u32 kCpuClock = 486000000;     // Hz
constexpr u32 kMem1End = 0x81800000;

// Only the European release gives 1; the Japanese release gets 0 like the US one.
u32 tvMode() { return isEuropean() ? 1 : 0; }

// Counts overwritten words, not calls of checkLowMemory: one call that finds three bad words uses
// up three of the 20 report lines.
std::atomic<s32> gLowMemoryReports{0};

} // namespace

u32 ctorTableAddress(Release r) {
    switch (r) {
    case Release::European: return 0x80210AA0;
    case Release::Japanese: return 0x80200C80;
    default: return 0x8020BAC0;
    }
}

u32 fstSize(Release r) {
    switch (r) {
    case Release::European: return 21859;
    case Release::Japanese: return 20153;
    default: return 20857;
    }
}

// Rounding goes down so the table still fits below kMem1End: for the default size 20857,
// 0x81800000 - 0x5179 = 0x817FAE87, which becomes 0x817FAE80.
u32 arenaHigh(Release r) { return (kMem1End - fstSize(r)) & ~31u; }

// The view points straight into guest memory, so a later guest write shows through it; copy the
// text if it must last.
std::string_view guestString(u32 addr) {
    const u8* p = hostp(addr);
    size_t room = static_cast<size_t>(g_mem + kHostMemSize - p);
    const void* nul = std::memchr(p, 0, room);
    size_t n = nul ? static_cast<size_t>(static_cast<const u8*>(nul) - p) : room;
    return {reinterpret_cast<const char*>(p), n};
}

// Callers must touch only usable bytes, not length. The comparison is made in 64 bits, before the
// result is narrowed to size_t.
u8* guestRange(u32 addr, u64 length, size_t& usable) {
    u8* p = hostp(addr);
    u64 room = static_cast<u64>(g_mem + kHostMemSize - p);
    usable = static_cast<size_t>(length < room ? length : room);
    return p;
}

void exitProcess(int status) {
    port::finishStreamLines();
    // _exit does not flush stdio buffers, so log lines still buffered here would be lost without
    // this.
    if (FILE* f = port::runLogFile()) std::fflush(f);
    _exit(status);
}

u32 initialStackTop() {
    u32 a = guestSymbol("__init_registers");
    // The low half of each instruction word is its immediate: lis with 0x8040 and ori with 0x1230
    // give 0x80401230. OSInit then adds 39 and clears five bits, so the arena would start at
    // 0x80401240, at least 8 bytes above the stack top.
    return ((rd32(a) & 0xFFFF) << 16) | (rd32(a + 4) & 0xFFFF);
}

void checkLowMemory() {
    struct Word {
        u32 addr;
        u32 expected;
    };
    // These must match what OSInit stores at the same addresses; a value changed in one place only
    // would be reported and overwritten here.
    const Word words[] = {
        {0x80000028, kMemSize}, {0x800000F0, kMemSize}, {0x800000F8, kBusClock},
        {0x800000FC, kCpuClock}, {0x800000CC, tvMode()},
    };
    for (const Word& w : words) {
        u32 found = rd32(w.addr);
        if (found == w.expected) continue;
        // The limit silences only the log; the store below stays outside this test, so words are
        // still repaired after the 20th report.
        if (gLowMemoryReports.fetch_add(1) < 20)
            log("[os] ERROR: low memory %08X overwritten (%08X, expected %08X); restored", w.addr, found, w.expected);
        wr32(w.addr, w.expected);
    }
}

// [SECTION] Boot and process

namespace {
// Calls the constructors in ascending table order until a zero word, which is the only end
// condition.
void runCtorTable(Ctx& c) {
    for (u32 a = ctorTableAddress(runningRelease());; a += 4) {
        u32 fn = rd32(a);
        if (fn == 0) break;
        callGuest(c, fn, 0, 0, 0, 0);
    }
}
} // namespace

HLE(__init_cpp) { runCtorTable(c); }
HLE(__init_user) { runCtorTable(c); }

HLE(_ExitProcess) {
    (void)c;
    log("[os] _ExitProcess");
    exitProcess(0);
}

HLE(OSInit) {
    Release r = runningRelease();
    u32 hi = arenaHigh(r);
    // Copies exactly six characters without a terminator; the next two bytes hold the disc number
    // and version.
    std::memcpy(hostp(0x80000000), port::gameIdName(static_cast<int>(r)), 6);
    *hostp(0x80000006) = 0; // disc number
    *hostp(0x80000007) = 0; // disc version
    wr32(0x8000001C, 0xC2339F3D); // disc magic
    wr32(0x80000020, 0x0D15EA5E); // boot magic
    wr32(0x80000024, 1);
    wr32(0x80000028, kMemSize);
    wr32(0x8000002C, 3); // console type
    wr32(0x8000003C, fstSize(r));
    wr32(0x800000CC, tvMode());
    wr32(0x800000F0, kMemSize);
    wr32(0x800000F8, kBusClock);
    wr32(0x800000FC, kCpuClock);
    wr32(0x80000034, hi); // arena high
    wr32(0x80000038, hi); // file-system table start

    // The game's own arena code (translated) keeps the values.
    callGuest(c, guestSymbol("OSSetArenaLo"), (initialStackTop() + 39) & ~31u);
    callGuest(c, guestSymbol("OSSetArenaHi"), hi);
}

} // namespace recomp
