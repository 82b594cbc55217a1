// The tape pick clock: which game moment a display frame shows, as the pair of queued tapes that
// brackets it and the blend factor between them.
#pragma once

#include "recomp/interp/tape.h"

#include <deque>
#include <vector>

namespace recomp::interp {

// One VI retrace in seconds: a tape's game time is its retrace count times this.
inline constexpr double kRetrace = 1.001 / 60.0;

struct GameTimeEntry {
    u64 number;
    double time;
};

// The presenter's clocks (main thread only). Present times are seconds since the interpolation's
// epoch; shown, the lags' reference and the game times are game seconds.
struct PresentClock {
    double clock = 0;
    double prevClock = 0;
    double period = 1.0 / 60.0;
    double lastPresent = -1.0;
    double shown = 0;
    bool shownValid = false;
    double latency = 0.05;
    std::deque<double> lags;
    u64 lastLagTape = 0;
    s32 stalls = 0;
    s32 resyncs = 0;
    u32 stallRun = 0;
    bool ahead = false;
    double behindSum = 0;
    u32 picks = 0;
    std::deque<GameTimeEntry> gameTimes;
    std::deque<u32> cadences;
    u64 lastTimedTape = 0;
    u32 lastTimedRetraces = 0;
    double phaseOffset = 0;
    s32 wraps = 0;
};

// The pick clock of the presenter.
PresentClock& presentClock();

// The index of the newer tape of the pair to show at presentSeconds (seconds since the epoch),
// at least 1, with the blend factor in alpha; -1 and alpha 1 with fewer than two tapes.
s32 pickTapes(PresentClock& c, const std::vector<TapeRef>& snapshot, double presentSeconds, float& alpha,
              bool phaseLock);
// Gives every newly seen tape of the snapshot a smoothed game time.
void updateGameTimes(PresentClock& c, const std::vector<TapeRef>& snapshot);
// The smoothed game time of a tape, else its raw retrace time.
double gameTime(const PresentClock& c, u32 retraces, u64 number);

} // namespace recomp::interp
