// The optional stall watchdog: reports interrupts left pending for 10 ms or more (TK_IRQ_STALL).
#pragma once

#include "recomp/ctx.h"

#include <atomic>
#include <string>

namespace recomp::sched {

// Records when the queue last became non-empty; on once the watchdog runs.
std::atomic<bool>& stallTracking();
// Monotonic nanoseconds at which the interrupt queue last became non-empty; 0 while empty.
std::atomic<s64>& pendingSince();
// One check at monotonic time now: the "[stall]" line for a stall not yet reported, else empty.
std::string stallCheck(s64 nowNs);
// Body of the watchdog thread: a check every 2 ms, forever.
void stallWatchdog();

namespace testing {
// Replaces the monotonic clock of the interrupt queue (null restores the steady clock).
void setMonotonicClock(s64 (*clock)());
// Records pendingSince without starting the watchdog thread.
void enableStallTracking();
} // namespace testing

} // namespace recomp::sched
