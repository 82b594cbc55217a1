// Tape analysis: pairing a new tape's values, views and vertex records with the previous tape's by
// identity key, the main camera view, camera cuts, and the jerk and match diagnostics.
#pragma once

#include "recomp/interp/tape.h"

#include <atomic>

namespace recomp::interp {

// Compares cur with prev (cur.previous = &prev); the microseconds the main-view and cut test took.
u32 analyzeTape(const Tape& prev, Tape& cur);
// Allocates the replay's per-value arrays of a tape of n values (steps and spins unset, no holds).
void allocateReplayArrays(Tape& t, size_t n);
// Jerk records of the judder log over three consecutive tapes (a two back, b previous, c new).
void measureJerk(const Tape& a, const Tape& b, const Tape& c);
// The pairing statistics of the tag log for a new tape.
void writeTagLogStatistics(const Tape& tape);
// The middle tape's position matrices judged against its neighbours, logged.
void matchReport(const Tape& prev, const Tape& mid, const Tape& next);

// Running totals of measureJerk (game thread) that the presenter's judder summary reads and
// clears (main thread).
struct JerkTotals {
    std::atomic<u64> positionsExamined{0}, positionsJerking{0};
    std::atomic<u64> blocksExamined{0}, blocksJerking{0};
};
JerkTotals& jerkTotals();

} // namespace recomp::interp
