// OS replacements of threads, thread queues, message queues, mutexes and interrupt enable, on the
// guest scheduler. The guest structures stay in guest memory in the SDK's layout.
#include "recomp/core/os.h"

#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/core/sched.h"
#include "recomp/core/hle_vi.h"

#include <cstdlib>

namespace recomp {

namespace {

constexpr u32 kEE = 0x8000;

// Message queue fields (32-byte SDK record).
constexpr u32 kMqSenders = 0x00;   // thread queue: senders waiting for room
constexpr u32 kMqReceivers = 0x08; // thread queue: receivers waiting for a message
constexpr u32 kMqArray = 0x10;
constexpr u32 kMqCount = 0x14;
constexpr u32 kMqFirst = 0x18;
constexpr u32 kMqHeld = 0x1C;

// Mutex fields (24-byte SDK record).
constexpr u32 kMutexQueue = 0x00;
constexpr u32 kMutexOwner = 0x08;
constexpr u32 kMutexCount = 0x0C;


constexpr u32 kBlocking = 1;

// The VI's own queue sees a message every retrace; tracing it would drown everything else.
bool isViQueue(u32 q) {
    std::optional<u32> vi = viMessageObject();
    return vi && q == *vi + kViMessageQueueOffset;
}

bool irqPending() { return __atomic_load_n(g_irqPending, __ATOMIC_RELAXED); }

u32 eeBit(const Ctx& c) { return (c.msr & kEE) ? 1 : 0; }

} // namespace

// TK_TRACE_MQ, present with any value.
bool traceMqOn() {
    static const bool on = std::getenv("TK_TRACE_MQ") != nullptr;
    return on;
}

// [SECTION] Interrupt enable

HLE(OSDisableInterrupts) {
    u32 prev = eeBit(c);
    c.msr &= ~kEE;
    c.r[3] = prev;
}

HLE(OSEnableInterrupts) {
    u32 prev = eeBit(c);
    c.msr |= kEE;
    c.r[3] = prev;
    if (irqPending()) apiServiceIrq(c);
}

// Only re-enabling services what arrived while interrupts were off.
HLE(OSRestoreInterrupts) {
    u32 level = c.r[3];
    u32 prev = eeBit(c);
    if (level)
        c.msr |= kEE;
    else
        c.msr &= ~kEE;
    c.r[3] = prev;
    if (level && irqPending()) apiServiceIrq(c);
}

// No hand-over to equals: only the interrupt service point may switch, to a strictly better thread.
HLE(OSYieldThread) {
    if (irqPending() && (c.msr & kEE)) apiServiceIrq(c);
}

// [SECTION] Threads

HLE(OSCreateThread) {
    c.r[3] = sched::create(c.r[3], c.r[4], c.r[5], c.r[6], c.r[7], static_cast<int>(c.r[8]), c.r[9]) ? 1 : 0;
}
HLE(OSResumeThread) { c.r[3] = static_cast<u32>(sched::resume(c.r[3])); }
HLE(OSSuspendThread) { c.r[3] = static_cast<u32>(sched::suspend(c.r[3])); }
HLE(OSCancelThread) { sched::cancel(c.r[3]); }
HLE(OSExitThread) { sched::exitCurrent(c.r[3]); }
HLE(OSGetCurrentThread) { c.r[3] = sched::currentThreadAddress(); }
HLE(OSGetThreadPriority) { c.r[3] = static_cast<u32>(sched::priority(c.r[3])); }
HLE(OSIsThreadTerminated) { c.r[3] = sched::isTerminated(c.r[3]) ? 1 : 0; }
HLE(OSDetachThread) { sched::detach(c.r[3]); }

// Waiting is recorded by the scheduler, not in the guest lists.
HLE(OSInitThreadQueue) {
    wr32(c.r[3], 0);
    wr32(c.r[3] + 4, 0);
}
HLE(OSSleepThread) { sched::sleepOn(c.r[3]); }
HLE(OSWakeupThread) { sched::wakeup(c.r[3]); }

// [SECTION] Message queues
// Only one guest thread runs at a time and nothing below blocks between a test and its store,
// so each operation is atomic for the guest without a host lock. A queue whose count is 0 is
// both full and empty.

HLE(OSInitMessageQueue) {
    u32 q = c.r[3];
    for (u32 i = 0; i < 16; i += 4) wr32(q + i, 0);
    wr32(q + kMqArray, c.r[4]);
    wr32(q + kMqCount, c.r[5]);
    wr32(q + kMqFirst, 0);
    wr32(q + kMqHeld, 0);
}

namespace {

// Waits for room; false when full and not blocking.
bool waitForRoom(u32 q, u32 flags) {
    while (rd32(q + kMqHeld) >= rd32(q + kMqCount)) {
        if (!(flags & kBlocking)) return false;
        sched::sleepOn(q + kMqSenders);
    }
    return true;
}

} // namespace

HLE(OSSendMessage) {
    u32 q = c.r[3], msg = c.r[4], flags = c.r[5];
    if (traceMqOn() && !isViQueue(q))
        log("[mq] send %08X msg %08X flags %u (lr %08X) used %u", q, msg, flags, c.lr, rd32(q + kMqHeld));
    if (!waitForRoom(q, flags)) {
        c.r[3] = 0;
        return;
    }
    u32 count = rd32(q + kMqCount), first = rd32(q + kMqFirst), held = rd32(q + kMqHeld);
    wr32(rd32(q + kMqArray) + ((first + held) % count) * 4, msg);
    wr32(q + kMqHeld, held + 1);
    sched::wakeup(q + kMqReceivers);
    c.r[3] = 1;
}

HLE(OSJamMessage) {
    u32 q = c.r[3], msg = c.r[4], flags = c.r[5];
    if (!waitForRoom(q, flags)) {
        c.r[3] = 0;
        return;
    }
    u32 count = rd32(q + kMqCount), held = rd32(q + kMqHeld);
    u32 first = (count + rd32(q + kMqFirst) - 1) % count;
    wr32(rd32(q + kMqArray) + first * 4, msg);
    wr32(q + kMqFirst, first);
    wr32(q + kMqHeld, held + 1);
    sched::wakeup(q + kMqReceivers);
    c.r[3] = 1;
}

HLE(OSReceiveMessage) {
    u32 q = c.r[3], out = c.r[4], flags = c.r[5];
    if (traceMqOn() && !isViQueue(q))
        log("[mq] recv %08X flags %u (lr %08X) used %u", q, flags, c.lr, rd32(q + kMqHeld));
    while (rd32(q + kMqHeld) == 0 || rd32(q + kMqCount) == 0) {
        if (!(flags & kBlocking)) {
            c.r[3] = 0;
            return;
        }
        sched::sleepOn(q + kMqReceivers);
    }
    u32 count = rd32(q + kMqCount), first = rd32(q + kMqFirst), held = rd32(q + kMqHeld);
    if (out) wr32(out, rd32(rd32(q + kMqArray) + first * 4));
    wr32(q + kMqFirst, (first + 1) % count);
    wr32(q + kMqHeld, held - 1);
    sched::wakeup(q + kMqSenders);
    c.r[3] = 1;
}

// [SECTION] Mutexes: recursive for their owner; the held-mutex links are not kept

HLE(OSInitMutex) {
    for (u32 i = 0; i < 24; i += 4) wr32(c.r[3] + i, 0);
}

HLE(OSLockMutex) {
    u32 m = c.r[3];
    u32 self = sched::currentThreadAddress();
    for (;;) {
        u32 owner = rd32(m + kMutexOwner);
        if (owner == 0) {
            wr32(m + kMutexOwner, self);
            wr32(m + kMutexCount, 1);
            return;
        }
        if (owner == self) {
            wr32(m + kMutexCount, rd32(m + kMutexCount) + 1);
            return;
        }
        sched::sleepOn(m + kMutexQueue);
    }
}

HLE(OSTryLockMutex) {
    u32 m = c.r[3];
    u32 self = sched::currentThreadAddress();
    u32 owner = rd32(m + kMutexOwner);
    if (owner != 0 && owner != self) {
        c.r[3] = 0;
        return;
    }
    wr32(m + kMutexOwner, self);
    wr32(m + kMutexCount, rd32(m + kMutexCount) + 1);
    c.r[3] = 1;
}

// Every waiter wakes and competes again; the first one the scheduler runs takes the mutex.
HLE(OSUnlockMutex) {
    u32 m = c.r[3];
    if (rd32(m + kMutexOwner) != sched::currentThreadAddress()) return;
    u32 count = rd32(m + kMutexCount) - 1;
    wr32(m + kMutexCount, count);
    if (count != 0) return;
    wr32(m + kMutexOwner, 0);
    sched::wakeup(m + kMutexQueue);
}

} // namespace recomp
