// The runtime side of hardware-register accesses.
#include "recomp/core/mmio.h"

#include "recomp/core/gx_seam.h"
#include "recomp/log.h"
#include "recomp/core/sched.h"
#include "recomp/core/trace.h"
#include "recomp/core/hle_vi.h"

#include <mutex>
#include <unordered_set>

namespace recomp {

// Routes register accesses by address: reads in the VI range go to viRegisterRead, and writes in
// the gather-pipe range go to gatherPipeWrite after the optional filter. Everything else ends in a
// report, with reads giving 0.
GatherPipeFilterFn gatherPipeFilter = nullptr;

namespace {
struct Unhandled {
    std::mutex mu;
    std::unordered_set<u32> seen;
};
Unhandled& unhandled() {
    // Never destroyed, so a thread may still report while the process exits.
    static Unhandled* u = new Unhandled;
    return *u;
}
} // namespace

u32 mmio_rd(u32 addr, int size) {
    if (addr >= kViRegsBase && addr < kViRegsEnd) return viRegisterRead(addr, size);
    reportUnhandledMmio("read", addr, 0);
    return 0;
}

void mmio_wr(u32 addr, u32 value, int size) {
    if (addr >= kGatherPipeBase && addr < kGatherPipeEnd) {
        if (gatherPipeFilter) value = gatherPipeFilter(value, static_cast<u32>(size));
        gatherPipeWrite(value, static_cast<u32>(size));
        return;
    }
    reportUnhandledMmio("write", addr, value);
}

void reportUnhandledMmio(const char* kind, u32 addr, u32 value) {
    Unhandled& u = unhandled();
    // Held through the log call, so reports from several threads come out one at a time.
    std::lock_guard<std::mutex> g(u.mu);
    if (!u.seen.insert(addr).second) return;
    GuestCall last{0, 0};
    recentGuestCalls(&last, 1);
    log("[mmio] unhandled %s %08X (%08X) in %08X from %08X thread %08X", kind, addr, value, last.fn, last.lr,
        sched::currentThreadAddress());
}

} // namespace recomp
