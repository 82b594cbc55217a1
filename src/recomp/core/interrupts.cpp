// The interrupt queue: posting, draining on the shared interrupt context, the service point.
#include "recomp/core/sched.h"

#include "recomp/core/gx_seam.h"
#include "recomp/core/sched_internal.h"
#include "recomp/core/stall_watchdog.h"

#include <chrono>
#include <deque>

namespace recomp::sched {

namespace {

struct IrqQueue {
    std::mutex mu; // guards q; may be taken while the scheduler mutex is held, never the reverse
    std::deque<IrqHandler> q;
    std::once_flag watchdogDecided;
};

IrqQueue& queue() {
    static IrqQueue* q = new IrqQueue; // outlives static destruction: posting threads are detached
    return *q;
}

// Polled by translated code through a plain bool*, so it stays a bool accessed atomically.
alignas(8) bool gIrqPending = false;

thread_local bool tInInterrupt = false;

s64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<s64 (*)()> gClock{&steadyNs};

} // namespace

bool* irqPendingFlag() { return &gIrqPending; }

void setIrqPending() { std::atomic_ref<bool>(gIrqPending).exchange(true); }

bool irqPendingSet() { return std::atomic_ref<bool>(gIrqPending).load(std::memory_order_relaxed); }

s64 monotonicNs() { return gClock.load()(); }

bool inInterrupt() { return tInInterrupt; }

size_t queuedInterrupts() {
    IrqQueue& iq = queue();
    std::lock_guard<std::mutex> g(iq.mu);
    return iq.q.size();
}

void postInterrupt(IrqHandler h) {
    if (!h) fatal("postInterrupt: empty interrupt handler");
    IrqQueue& iq = queue();
    {
        std::lock_guard<std::mutex> g(iq.mu);
        std::call_once(iq.watchdogDecided, [] {
            if (startStallWatchdog()) stallTracking().store(true);
        });
        if (stallTracking().load() && iq.q.empty()) pendingSince().exchange(monotonicNs());
        iq.q.push_back(std::move(h));
        setIrqPending();
    }
    SchedState& s = state();
    Lock lock(s.mu);
    if (s.running.load() || s.shuttingDown) return; // the holder runs it at its next poll
    // Nobody holds the guest CPU: run the handlers here and hand the CPU to whoever they woke.
    idleDrain(lock);
    switchTo(pickNext(nullptr));
}

void drainInterrupts() {
    struct InInterrupt {
        InInterrupt() { tInInterrupt = true; }
        ~InInterrupt() { tInInterrupt = false; }
    } scope;
    IrqQueue& iq = queue();
    SchedState& s = state();
    for (;;) {
        IrqHandler h;
        {
            std::lock_guard<std::mutex> g(iq.mu);
            if (iq.q.empty()) {
                std::atomic_ref<bool>(gIrqPending).exchange(false);
                break;
            }
            h = std::move(iq.q.front());
            iq.q.pop_front();
            if (iq.q.empty()) pendingSince().exchange(0);
        }
        // Only one host thread drains at a time (the running guest thread or the irqRunner), so
        // the shared context needs no lock. Other registers carry over between handlers.
        s.irqCtx.r[1] = s.irqStackTop;
        s.irqCtx.msr = 0; // external interrupts off inside handlers
        h(s.irqCtx);
    }
    // A draw a handler left open ends with it: the interrupted thread's GX writes come next.
    gxInterruptsEnd();
}

namespace testing {
void setMonotonicClock(s64 (*clock)()) { gClock.store(clock ? clock : &steadyNs); }
} // namespace testing

} // namespace recomp::sched

namespace recomp {

// Constant-initialised, so it is valid before any static constructor runs.
bool* g_irqPending = &sched::gIrqPending;

void service_irq(Ctx& ctx) {
    using namespace sched;
    GuestThread* t = ctx.thread;
    if (!t || inInterrupt() || t != current()) return;
    SchedState& s = state();
    // Only the CPU holder may drain; a thread that is not running has no business in guest code.
    if (s.running.load() != t) return;
    drainInterrupts();
    Lock lock(s.mu);
    // A handler cancelled this thread: it leaves now, at the end of the handlers.
    if (t->cancelled) {
        lock.unlock();
        throw ThreadExit{};
    }
    if (s.running.load() == t) yieldIfBetter(lock, t);
}

void apiServiceIrq(Ctx& ctx) { service_irq(ctx); }

} // namespace recomp
