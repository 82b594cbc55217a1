// The replay's per-tape work, on a thread of its own: a tape's matrix forms and the plan of the
// pair it ends. The capture hands each tape over as it publishes it, so the game thread does not
// pay for that work; a tape is usually planned long before the pick clock reaches it. A present
// never waits for the planner: a pair it has not finished gives way to the newest pair it has.
#pragma once

#include "recomp/interp/tape.h"

namespace recomp::interp {

// Hands the pair (older, tape) to the planner, in publishing order (the capture, before it
// publishes tape). older may be null or another tape than tape's previous: then only the forms
// are made. Marks tape unplanned until the planner is done with it.
void queuePairWork(TapeRef older, const TapeRef& tape);
// Returns once the planner is done with t; at once for a tape it was never given.
void awaitPairWork(const Tape& t);

struct PairWorkStats {
    u64 tapes = 0;         // planned
    u64 cpuNs = 0;         // the planner thread's CPU time for them
    u64 latencyNs = 0;     // from queued to planned, summed
    u64 waits = 0;         // awaits that had to wait
    u64 waitNs = 0;        // and how long they waited
    u64 longestWaitNs = 0; // the longest of them since the last takeLongestPairWait
    u64 passedOver = 0;    // presents that showed a planned pair in place of one still being planned
    u64 dropped = 0;       // tapes left unplanned because the planner fell behind
};
PairWorkStats pairWorkStats();
// The longest wait since the last call; starts the next stretch.
u64 takeLongestPairWait();
// Counts a present that passed over a pair still being planned.
void notePassedOver();

namespace testing {
// Each tape then takes the planner at least this much of its CPU (0: as long as the work does).
void setMinimumPlanNs(s64 ns);
// While held, the planner takes no further tape (it finishes the one it has): it stays as far
// behind as the tapes handed over meanwhile put it.
void holdPlanner(bool hold);
} // namespace testing

} // namespace recomp::interp
