// One present of the paced replay bench, timed: its wall time, its thread's CPU time and its wait
// for the pair planner.
#pragma once

#include <cstdint>

namespace bench {

struct TimedPresent {
    bool shown = false;             // present() had a tape to show
    std::int64_t wallNs = 0;        // steady clock
    std::int64_t cpuNs = 0;         // the calling thread's CPU time: the wall time less preemption and waits
    std::int64_t plannerWaitNs = 0; // waited for the planner
};

// present(false), timed. The wait comes from the planner's running total, which no reader resets:
// the longest-wait figure is taken by the presenter's own summary line, in whichever present writes
// it. Waits of other threads meanwhile would count too (the bench's game thread waits only after).
TimedPresent timedPresent();

} // namespace bench
