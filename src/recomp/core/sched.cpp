// The guest thread scheduler: one host thread per guest thread, exactly one holding the guest CPU.
#include "recomp/core/sched.h"

#include "recomp/core/gx_seam.h"
#include "recomp/core/sched_internal.h"

#include "port/cpu_policy.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

namespace recomp::sched {

namespace {

// Stands for "a host thread that is no guest thread drains interrupts"; never in `threads`.
GuestThread gIrqRunnerRecord;

thread_local GuestThread* tCurrent = nullptr;

bool runnable(const GuestThread* t) { return t->state == 0 && t->suspendCount <= 0; }

// OSThread mirror writes go through the guest store helpers (watch, byte order).
void putState(const GuestThread* t, u16 state) {
    if (t->osThread) wr16(t->osThread + kOsState, state);
}
void put32(const GuestThread* t, u32 offset, u32 value) {
    if (t->osThread) wr32(t->osThread + offset, value);
}

// Hands the CPU to the best ready thread, draining pending interrupts first when none is ready
// (a handler may wake one).
void handOff(Lock& lock) {
    GuestThread* n = pickNext(nullptr);
    if (!n && irqPendingSet()) {
        idleDrain(lock);
        n = pickNext(nullptr);
    }
    switchTo(n);
}

// Thread exit, shared by a returning entry and ThreadExit.
void exitThread(GuestThread* t) {
    SchedState& s = state();
    Lock lock(s.mu);
    u32 value = t->ctx.r[3];
    t->state = 2;
    if (t->osThread) {
        put32(t, kOsExitValue, value);
        putState(t, kOsMoribund);
        u32 joinQueue = t->osThread + kOsJoinQueue;
        for (GuestThread* r : s.threads)
            if (r->state == 1 && r->waitQueue == joinQueue) r->state = 0;
    }
    if (s.running.load() == t) {
        // A handler posted while this thread held the CPU with interrupts off is still queued;
        // with nobody left to poll, it would wait for the next post.
        try {
            handOff(lock);
        } catch (const ThreadExit&) {
        }
    }
    if (--s.liveCount == 0) s.allExited.notify_all();
}

void* hostThreadBody(void* p) {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
    (*f)();
    return nullptr;
}

} // namespace

SchedState& state() {
    // Never destroyed: detached guest and timer threads may still use it while the process exits.
    static SchedState* s = new SchedState;
    return *s;
}

std::mutex& schedMutex() { return state().mu; }

GuestThread* irqRunner() { return &gIrqRunnerRecord; }

GuestThread* running() { return state().running.load(); }

bool shuttingDown() { return state().shuttingDown.load(); }

std::vector<GuestThread*> threadsSnapshot() {
    Lock lock(state().mu);
    return state().threads;
}

Ctx& irqContext() { return state().irqCtx; }
u32 irqStackTop() { return state().irqStackTop; }

GuestThread* find(u32 thread) {
    for (GuestThread* r : state().threads)
        if (r->osThread == thread) return r;
    return nullptr;
}

GuestThread* pickNext(GuestThread* keep) {
    GuestThread* best = nullptr;
    for (GuestThread* r : state().threads)
        if (runnable(r) && (!best || r->priority < best->priority)) best = r;
    if (best && keep && runnable(keep)) return best->priority < keep->priority ? best : keep;
    return best;
}

void switchTo(GuestThread* t) {
    SchedState& s = state();
    GuestThread* cur = s.running.load();
    if (cur && cur != irqRunner() && cur->state == 0) putState(cur, kOsReady);
    s.running.store(t);
    if (t) {
        putState(t, kOsRunning);
        t->wake.notify_all();
    }
}

void waitUntilRunning(Lock& lock, GuestThread* t) {
    SchedState& s = state();
    while (s.running.load() != t && !s.shuttingDown) t->wake.wait(lock);
    port::sampleCpuClass();
    if (s.shuttingDown || t->cancelled) {
        lock.unlock();
        throw ThreadExit{};
    }
}

void yieldIfBetter(Lock& lock, GuestThread* t) {
    GuestThread* n = pickNext(t);
    if (n != t) {
        switchTo(n);
        waitUntilRunning(lock, t);
    }
}

void idleDrain(Lock& lock) {
    SchedState& s = state();
    s.running.store(irqRunner());
    try {
        do {
            lock.unlock();
            drainInterrupts();
            lock.lock();
        } while (queuedInterrupts() != 0);
    } catch (...) {
        // A handler unwound (a guest thread's exit at shutdown, say). Left as irqRunner, the CPU
        // would belong to nobody for good: every later post would wait for a drainer that is gone.
        if (!lock.owns_lock()) lock.lock();
        if (s.running.load() == irqRunner()) switchTo(pickNext(nullptr));
        throw;
    }
}

bool create(u32 osThread, u32 entry, u32 arg, u32 stackTop, u32 stackSize, int priority, u32 attr) {
    if (static_cast<u32>(priority) > 31) return false;
    SchedState& s = state();
    auto* t = new GuestThread;
    t->osThread = osThread;
    t->entry = entry;
    t->arg = arg;
    t->priority = priority;
    t->suspendCount = 1;
    t->detached = (attr & 1) != 0;

    // The creator is the running guest thread (or a host thread, which lends the interrupt
    // template); either way nobody else writes these registers now.
    t->ctx = tCurrent ? tCurrent->ctx : s.irqCtx;
    t->ctx.thread = t;
    t->ctx.r[1] = (stackTop & ~7u) - 8;
    wr32(t->ctx.r[1], 0); // back chain
    t->ctx.msr = 0x8000;

    if (osThread) {
        for (u32 i = 0; i < kOSThreadSize; i += 4) wr32(osThread + i, 0);
        putState(t, kOsReady);
        wr16(osThread + kOsAttr, attr & 0xFFFF);
        put32(t, kOsSuspend, 1);
        put32(t, kOsPriority, static_cast<u32>(priority));
        put32(t, kOsBasePriority, static_cast<u32>(priority));
        put32(t, kOsStackBase, stackTop);
        put32(t, kOsStackEnd, stackTop - stackSize);
        wr32(stackTop - stackSize, 0xDEADBABE); // the SDK's stack overflow canary
    }

    {
        Lock lock(s.mu);
        std::erase_if(s.threads, [&](GuestThread* r) { return r->osThread == osThread && r->state == 2; });
        s.threads.push_back(t);
        s.liveCount++;
    }
    spawnDetached([t] { threadMain(t); }, kGuestStackBytes);
    return true;
}

void threadMain(GuestThread* t) {
    tCurrent = t;
    port::applyThreadPolicy(port::ThreadKind::Guest);
    try {
        {
            Lock lock(state().mu);
            waitUntilRunning(lock, t);
        }
        t->ctx.r[3] = t->arg;
        t->ctx.lr = 0;
        t->ctx.call(t->entry);
    } catch (const ThreadExit&) {
    }
    {
        // The thread ends whichever way it left its entry: a cancel has had its effect, and its flag
        // must not unwind the end-of-thread work (a wait at the frame gate takes the CPU back).
        Lock lock(state().mu);
        t->ending = true;
        t->cancelled = false;
    }
    // The GX side ends a draw the thread left open; not at shutdown, and only while the thread still
    // holds the guest CPU (the GX state is the CPU holder's).
    if (!state().shuttingDown && state().running.load() == t) {
        try {
            gxThreadEnds();
        } catch (const ThreadExit&) {
        }
    }
    exitThread(t);
}

GuestThread* adoptBootThread(u32 osThread, const Ctx& ctx) {
    auto* t = new GuestThread;
    t->osThread = osThread;
    t->ctx = ctx;
    t->ctx.thread = t;
    t->priority = 16;
    tCurrent = t;
    SchedState& s = state();
    Lock lock(s.mu);
    s.threads.push_back(t);
    s.running.store(t);
    putState(t, kOsRunning);
    put32(t, kOsPriority, 16);
    put32(t, kOsBasePriority, 16);
    return t;
}

void setInterruptContext(const Ctx& ctx, u32 stackTop) {
    SchedState& s = state();
    Lock lock(s.mu);
    s.irqCtx = ctx;
    s.irqCtx.thread = nullptr;
    s.irqStackTop = stackTop;
}

GuestThread* current() { return tCurrent; }

u32 currentThreadAddress() { return tCurrent ? tCurrent->osThread : 0; }

Ctx& threadCtx(GuestThread* t) { return t->ctx; }

bool mayYield() { return tCurrent && !inInterrupt() && (tCurrent->ctx.msr & 0x8000); }

s32 suspend(u32 thread) {
    SchedState& s = state();
    Lock lock(s.mu);
    GuestThread* r = find(thread);
    if (!r) return 0;
    s32 prev = r->suspendCount;
    r->suspendCount = prev + 1;
    put32(r, kOsSuspend, static_cast<u32>(prev + 1));
    // Suspending oneself gives the CPU away (to nobody when nothing else can run).
    if (r == tCurrent && !inInterrupt() && s.running.load() == r) yieldIfBetter(lock, r);
    return prev;
}

s32 resume(u32 thread) {
    SchedState& s = state();
    Lock lock(s.mu);
    GuestThread* r = find(thread);
    if (!r) return 0;
    s32 prev = r->suspendCount;
    if (prev > 0) r->suspendCount = prev - 1;
    put32(r, kOsSuspend, static_cast<u32>(std::max(r->suspendCount, 0)));
    GuestThread* t = tCurrent;
    if (prev == 1 && t && !inInterrupt() && s.running.load() == t) yieldIfBetter(lock, t);
    return prev;
}

void cancel(u32 thread) {
    SchedState& s = state();
    Lock lock(s.mu);
    GuestThread* r = find(thread);
    if (!r || r->state == 2 || r->ending) return;
    // Inside interrupt handlers a cancel only marks, even of the caller's own thread: unwinding
    // from the middle of a handler would leave the drain (and the guest CPU) half done. The
    // thread leaves when the handlers are over (service_irq, or waitUntilRunning after a drain).
    if (r == tCurrent && !inInterrupt()) {
        lock.unlock();
        exitCurrent(0);
    }
    r->cancelled = true;
    r->priority = 32;
    r->suspendCount = 0;
    // A thread blocked in host code must not be handed the CPU before its host wait ends:
    // it becomes runnable in reacquireCpu, waits for the CPU there and then exits.
    if (!(r->state == 1 && r->waitQueue == kHostWaitQueue)) r->state = 0;
}

void exitCurrent(u32 value) {
    GuestThread* t = tCurrent;
    if (!t) fatal("exitCurrent(%08X) outside a guest thread", value);
    // The handler runs on whichever thread drains: exiting that thread would abandon the drain.
    if (inInterrupt()) fatal("exitCurrent(%08X) inside an interrupt handler", value);
    t->ctx.r[3] = value;
    throw ThreadExit{};
}

bool isTerminated(u32 thread) {
    Lock lock(state().mu);
    GuestThread* r = find(thread);
    return !r || r->state == 2;
}

s32 priority(u32 thread) {
    Lock lock(state().mu);
    GuestThread* r = find(thread);
    return r ? r->priority : 0;
}

void detach(u32 thread) {
    Lock lock(state().mu);
    if (GuestThread* r = find(thread)) r->detached = true;
}

namespace {
// Marks t as waiting on queue and hands the CPU on.
void parkAndSwitch(Lock& lock, GuestThread* t, u32 queue) {
    t->state = 1;
    t->waitQueue = queue;
    putState(t, kOsWaiting);
    handOff(lock);
}
} // namespace

void sleepOn(u32 queue) {
    GuestThread* t = tCurrent;
    if (!t || inInterrupt()) fatal("sleepOn(%08X) outside a guest thread", queue);
    Lock lock(state().mu);
    parkAndSwitch(lock, t, queue);
    waitUntilRunning(lock, t);
}

void wakeup(u32 queue) {
    SchedState& s = state();
    Lock lock(s.mu);
    for (GuestThread* r : s.threads) {
        if (r->state == 1 && r->waitQueue == queue) {
            r->state = 0;
            r->waitQueue = 0;
            putState(r, kOsReady);
        }
    }
    GuestThread* t = tCurrent;
    if (t && !inInterrupt() && s.running.load() == t) yieldIfBetter(lock, t);
}

void releaseCpu() {
    GuestThread* t = tCurrent;
    if (!t || inInterrupt()) return;
    SchedState& s = state();
    Lock lock(s.mu);
    if (s.running.load() != t) return;
    parkAndSwitch(lock, t, kHostWaitQueue);
}

void reacquireCpu() {
    GuestThread* t = tCurrent;
    if (!t || inInterrupt()) return;
    SchedState& s = state();
    Lock lock(s.mu);
    if (t->state != 1 || t->waitQueue != kHostWaitQueue) return;
    t->state = 0;
    t->waitQueue = 0;
    putState(t, kOsReady);
    GuestThread* r = s.running.load();
    if (!r)
        switchTo(pickNext(t));
    else if (r != irqRunner() && r != t)
        setIrqPending(); // the running thread yields at its next poll if t is better
    waitUntilRunning(lock, t);
}

void shutdown() {
    SchedState& s = state();
    {
        Lock lock(s.mu);
        s.shuttingDown = true;
        for (GuestThread* r : s.threads) r->wake.notify_all();
    }
    wakeTimerThread();
}

bool waitAllExited(double seconds) {
    SchedState& s = state();
    Lock lock(s.mu);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    s.allExited.wait_until(lock, deadline, [&] { return s.liveCount == 0; });
    return s.liveCount == 0;
}

namespace {
pthread_t startHostThread(std::function<void()> f, size_t stackBytes, bool detached) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackBytes) pthread_attr_setstacksize(&attr, stackBytes);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new std::function<void()>(std::move(f));
    pthread_t th;
    int rc = pthread_create(&th, &attr, hostThreadBody, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
    return th;
}
} // namespace

void spawnDetached(std::function<void()> f, size_t stackBytes) { startHostThread(std::move(f), stackBytes, true); }

HostThread::HostThread(std::function<void()> f, size_t stackBytes)
    : handle_(startHostThread(std::move(f), stackBytes, false)) {}

void HostThread::join() {
    if (!joinable_) throw std::system_error(EINVAL, std::generic_category(), "pthread_join");
    int rc = pthread_join(handle_, nullptr); // EDEADLK from the thread itself
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_join");
    joinable_ = false;
}

} // namespace recomp::sched
