// State shared by the scheduler, the interrupt queue and the timer service (runtime-internal).
#pragma once

#include "recomp/core/sched.h"

#include <atomic>

namespace recomp::sched {

struct SchedState {
    std::mutex mu; // guards everything below and every record's fields
    std::vector<GuestThread*> threads; // creation order breaks priority ties
    // Atomic only so the stall watchdog can read it without the mutex; written under it.
    std::atomic<GuestThread*> running{nullptr};
    std::atomic<bool> shuttingDown{false}; // atomic so the timer thread can read it without the mutex
    s32 liveCount = 0; // created threads not yet exited (the boot thread is not counted)
    std::condition_variable allExited;
    Ctx irqCtx{};      // template on which handlers run; its thread stays null
    u32 irqStackTop = 0;
};

SchedState& state();

// The interrupt-pending flag: exchange to write, relaxed load to read.
void setIrqPending();
bool irqPendingSet();

// Wakes the timer thread so it sees shutdown.
void wakeTimerThread();

// Monotonic nanoseconds (the steady clock unless a test replaced it).
s64 monotonicNs();

} // namespace recomp::sched
