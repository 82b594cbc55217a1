// The guest time base: 40.5 MHz ticks counted from 2000-01-01 local time.
#pragma once

#include <ctime>

#include "recomp/ctx.h"

namespace recomp {

inline constexpr u64 kTimeBaseHz = 40500000;

// Sets the base from the local wall-clock time; once at start-up.
void resetTimeBase();
// Current tick count.
u64 timeBase();
// Replaces the base.
void setTimeBase(u64 ticks);

class HostClock;

namespace testing {
// Makes the time base run on clock from its current value on (null: the steady clock again, with
// the mark of process start).
void setTimeBaseClock(HostClock* clock);
} // namespace testing

// Ticks of local time since 2000-01-01 00:00 for calendar time t, with the
// local zone offset (daylight saving included) decided by the C library.
u64 timeBaseAtCalendar(std::time_t t);

} // namespace recomp
