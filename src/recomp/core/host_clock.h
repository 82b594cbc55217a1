// The monotonic clock of the alarms and the retrace thread; tests put a hand-driven clock here.
#pragma once

#include "recomp/core/sched.h"
#include "recomp/ctx.h"

namespace recomp {

class HostClock {
public:
    virtual ~HostClock() = default;
    // Monotonic nanoseconds.
    virtual s64 now() = 0;
    // Blocks until now() >= deadline.
    virtual void sleepUntil(s64 deadline) = 0;
    // Gives the processor away once (busy waits of the retrace thread in fast-forward).
    virtual void yield() = 0;
};

// The clock in use: the host's steady clock unless a test replaced it.
HostClock& hostClock();
// The host's steady clock itself, whatever a test put in place.
HostClock& steadyHostClock();

// Arms a host timer that posts h as an interrupt after the delay: recomp::sched::armTimer unless
// a test replaced it.
void armHostTimer(double seconds, sched::IrqHandler h);

namespace testing {
// Replaces the clock (null restores the steady clock).
void setHostClock(HostClock* clock);
// Replaces the timer arming (null restores recomp::sched::armTimer).
void setHostTimer(void (*arm)(double seconds, sched::IrqHandler h));
} // namespace testing

} // namespace recomp
