// The scheduler dump: every guest thread's state in the log, for hang diagnostics.
#include "recomp/core/sched.h"

#include "recomp/log.h"
#include "recomp/core/sched_internal.h"
#include "recomp/core/hle_vi.h"

#include <cstdio>
#include <optional>

namespace recomp::sched {

namespace {

// The VI message queue's used count sits at +0x1C of the queue. Named by its US address.
void logViQueue() {
    constexpr u32 queueUs = kViMessageObjectUs + kViMessageQueueOffset;
    std::optional<u32> base = viMessageObject();
    if (!base) {
        log("[sched]   mq %08X: not mapped on this release", queueUs);
        return;
    }
    log("[sched]   mq %08X: used %u base %u interval %u retrace %u", queueUs,
        rd32(*base + kViMessageQueueOffset + 0x1C), rd32(*base), rd32(*base + 4), retraceCount());
}

} // namespace

void dump() {
    SchedState& s = state();
    Lock lock(s.mu);
    GuestThread* r = s.running.load();
    u32 who = !r ? 0 : r == irqRunner() ? 0xFFFFFFFF : r->osThread;
    log("[sched] running=%08X irqPending=%d", who, irqPendingSet() ? 1 : 0);
    for (GuestThread* t : s.threads) {
        const Ctx& c = t->ctx;
        log("[sched]   %08X prio %d suspend %d state %d wait %08X lr %08X fn %08X msr %04X", t->osThread, t->priority,
            t->suspendCount, t->state, t->waitQueue, c.lr, c.lastFn, c.msr);
        if (t->state == 0 && c.ringPos > 0) {
            char text[32 * 9 + 1];
            size_t len = 0;
            text[0] = 0;
            for (u32 i = c.ringPos > 32 ? c.ringPos - 32 : 0; i < c.ringPos; i++)
                len += std::snprintf(text + len, sizeof text - len, " %08X", c.ring[i % 32]);
            log("[sched]     recent:%s", text);
        }
    }
    logViQueue();
    log("[sched]   irq ctx: lr %08X fn %08X, queued %zu", s.irqCtx.lr, s.irqCtx.lastFn, queuedInterrupts());
}

} // namespace recomp::sched
