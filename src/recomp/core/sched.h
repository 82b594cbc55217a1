// Guest threads run one at a time on host threads, the interrupt queue and the timer service.
//
// Index:
//   [SECTION] Thread record      GuestThread, the scheduler's view of one SDK thread
//   [SECTION] Thread operations  create, suspend/resume, sleep/wakeup, cancel, exit, shutdown
//   [SECTION] Internals          pickNext, switchTo, waitUntilRunning (scheduler mutex held)
//   [SECTION] Interrupts         postInterrupt, drainInterrupts, timers, stall watchdog, dump
#pragma once

#include "recomp/ctx.h"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace recomp {

// [SECTION] Thread record

// One guest thread. Allocated by the scheduler and never freed while the process runs.
struct GuestThread {
    u32 osThread = 0;       // guest address of the game's OSThread; 0 for none
    Ctx ctx{};              // the thread's registers; ctx.thread points back here
    s32 priority = 0;       // 0 (most urgent) .. 31; 32 after a cancel
    s32 suspendCount = 0;   // runnable only while <= 0
    s32 state = 0;          // 0 ready, 1 waiting, 2 exited
    u32 waitQueue = 0;      // guest thread queue slept on, kHostWaitQueue while blocked in host code
    bool cancelled = false; // exits the next time it gets the CPU
    bool ending = false;    // past its entry, in its end-of-thread work: a cancel no longer applies
    bool detached = false;  // the SDK's detach attribute; no scheduling rule reads it
    u32 entry = 0;          // guest address of the thread function
    u32 arg = 0;            // its argument (r3 at start)
    std::condition_variable wake; // the thread's own wait point, used with the scheduler mutex
};

namespace sched {

// waitQueue of a thread that released the CPU to block in host code.
inline constexpr u32 kHostWaitQueue = 0xFFFFFFFC;

// Host stack of every guest host thread. Translated guest calls are host calls, so deep
// guest call chains need far more than the default 8 MiB leaves after the host frames.
inline constexpr size_t kGuestStackBytes = 16u << 20;

// Guest OSThread field offsets and state codes mirrored by the scheduler (784-byte SDK record).
inline constexpr u32 kOSThreadSize = 784;
inline constexpr u32 kOsState = 0x2C8;       // u16
inline constexpr u32 kOsAttr = 0x2CA;        // u16
inline constexpr u32 kOsSuspend = 0x2CC;     // s32
inline constexpr u32 kOsPriority = 0x2D0;    // s32
inline constexpr u32 kOsBasePriority = 0x2D4;// s32
inline constexpr u32 kOsExitValue = 0x2D8;   // u32
inline constexpr u32 kOsJoinQueue = 0x2E8;   // 8-byte thread queue
inline constexpr u32 kOsStackBase = 0x304;   // u32
inline constexpr u32 kOsStackEnd = 0x308;    // u32
inline constexpr u16 kOsReady = 1, kOsRunning = 2, kOsWaiting = 4, kOsMoribund = 8;

// Thrown to unwind a guest thread's host stack when it exits, is cancelled or the runtime
// shuts down. Caught by threadMain and by the boot thread's body.
struct ThreadExit {};

// [SECTION] Thread operations (each takes the scheduler mutex itself)

// New thread, suspended once; false only for a priority outside 0..31.
bool create(u32 osThread, u32 entry, u32 arg, u32 stackTop, u32 stackSize, int priority, u32 attr);
// Makes the calling host thread a guest thread (priority 16) and the running one.
GuestThread* adoptBootThread(u32 osThread, const Ctx& ctx);
// Register template and guest stack top on which interrupt handlers run.
void setInterruptContext(const Ctx& ctx, u32 stackTop);
// The calling host thread's record, or null.
GuestThread* current();
// osThread of current(), 0 without one.
u32 currentThreadAddress();
// The record's registers.
Ctx& threadCtx(GuestThread* t);
// The calling host thread is running interrupt handlers.
bool inInterrupt();
// Nanoseconds of the interrupt queue's monotonic clock (tests may replace it).
s64 monotonicNs();
// On a guest thread, outside interrupt handlers, with EE set in its msr.
bool mayYield();
// Previous suspend count (0 for an unknown address).
s32 suspend(u32 thread);
// Previous suspend count (0 for an unknown address); the count never goes below 0.
s32 resume(u32 thread);
// Makes another thread exit when it next gets the CPU; the caller's own thread exits now, or
// when the handlers are over if the caller is an interrupt handler.
void cancel(u32 thread);
// Sets r3 of the current thread to value and throws ThreadExit; only on a guest thread, and
// never inside interrupt handlers (fatal).
[[noreturn]] void exitCurrent(u32 value);
// True for an unknown address or an exited thread.
bool isTerminated(u32 thread);
// The record's priority, 0 for an unknown address.
s32 priority(u32 thread);
// Sets the detached attribute.
void detach(u32 thread);
// Blocks the current guest thread on a guest thread queue until wakeup(queue).
void sleepOn(u32 queue);
// Readies every thread sleeping on the queue.
void wakeup(u32 queue);
// Bracket a host-side wait of the current guest thread: give the guest CPU away, take it back.
void releaseCpu();
void reacquireCpu();
// Makes every waiting guest thread unwind; never undone.
void shutdown();
// Waits until every created thread has exited or the time is up; true when all have.
bool waitAllExited(double seconds);
// Starts a detached host thread running f, with the given stack size (0 = the system's).
void spawnDetached(std::function<void()> f, size_t stackBytes = 0);

// A host thread that is joined, with a chosen stack size (std::thread cannot choose one).
class HostThread {
public:
    HostThread(std::function<void()> f, size_t stackBytes);
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;
    // Waits for the thread's end; from the thread itself raises the resource-deadlock error.
    void join();
    bool joinable() const { return joinable_; }

private:
    pthread_t handle_{};
    bool joinable_ = true;
};

// [SECTION] Internals (scheduler mutex held; exposed for the interrupt service and tests)

using Lock = std::unique_lock<std::mutex>;

// The scheduler mutex.
std::mutex& schedMutex();
// First record whose osThread matches, or null.
GuestThread* find(u32 thread);
// The scheduling rule: the best runnable record; keep wins against equals.
GuestThread* pickNext(GuestThread* keep);
// Makes a record (or nobody) the running one.
void switchTo(GuestThread* t);
// Blocks until t is running; throws ThreadExit (mutex released) on shutdown or cancel.
void waitUntilRunning(Lock& lock, GuestThread* t);
// Gives the CPU to a strictly better thread and waits to get it back.
void yieldIfBetter(Lock& lock, GuestThread* t);
// Runs queued handlers while nobody holds the guest CPU (running becomes irqRunner()).
void idleDrain(Lock& lock);
// Host body of every created thread.
void threadMain(GuestThread* t);
// The record that holds the guest CPU, irqRunner(), or null.
GuestThread* running();
// Marker for "a host thread that is no guest thread runs interrupt handlers".
GuestThread* irqRunner();
// Every record in creation order (a copy, taken under the mutex).
std::vector<GuestThread*> threadsSnapshot();
// The interrupt context and its guest stack top.
Ctx& irqContext();
u32 irqStackTop();
// shutdown() has been called.
bool shuttingDown();

// [SECTION] Interrupts

// Interrupt handler: runs on the shared interrupt context.
using IrqHandler = std::function<void(Ctx&)>;

// The flag that translated code polls (its address goes to the game module).
bool* irqPendingFlag();
// Queues a handler; runs the queue on the calling thread when nobody holds the guest CPU.
void postInterrupt(IrqHandler h);
// Runs queued handlers on the interrupt context until the queue is empty.
void drainInterrupts();
// Number of queued handlers.
size_t queuedInterrupts();
// Posts h as an interrupt once the delay has passed.
void armTimer(double seconds, IrqHandler h);
// Starts the stall watchdog when TK_IRQ_STALL is set; true when started.
bool startStallWatchdog();
// Logs the scheduler state.
void dump();

} // namespace sched

// The interrupt service point of translated code: drains, then yields to a better thread.
void service_irq(Ctx& ctx);
// The serviceIrq entry of the module table.
void apiServiceIrq(Ctx& ctx);

} // namespace recomp
