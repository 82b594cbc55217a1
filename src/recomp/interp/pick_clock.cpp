// The tape pick clock: a smoothed present clock and display period, the arrival latency of tapes,
// the phase lock to the tape cadence, the slewed shown time and the pair that brackets it.
#include "recomp/interp/pick_clock.h"

#include "recomp/interp/capture_switches.h"

#include <algorithm>
#include <cmath>

namespace recomp::interp {

namespace {

// Takes the upper of the two middle values when the size is even. d must not be empty, since the
// result is read by index.
template <class T> T medianOf(const std::deque<T>& d) {
    std::vector<T> v(d.begin(), d.end());
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double timeOf(const PresentClock& c, const Tape& t) { return gameTime(c, t.retraces, t.number); }

} // namespace

PresentClock& presentClock() {
    static PresentClock c;
    return c;
}

// Searches from the newest entry back. A tape that was never timed, or whose entry was pushed out
// by 32 later ones, gets its raw time.
double gameTime(const PresentClock& c, u32 retraces, u64 number) {
    for (auto it = c.gameTimes.rbegin(); it != c.gameTimes.rend(); ++it)
        if (it->number == number) return it->time;
    return retraces * kRetrace;
}

void updateGameTimes(PresentClock& c, const std::vector<TapeRef>& snapshot) {
    for (const TapeRef& t : snapshot) {
        // Snapshots repeat tapes from one present to the next; each is smoothed once.
        if (t->number <= c.lastTimedTape) continue;
        const double raw = t->retraces * kRetrace;
        double time = raw;
        if (c.lastTimedTape != 0 && t->number == c.lastTimedTape + 1 && !c.gameTimes.empty()) {
            c.cadences.push_back(t->retraces - c.lastTimedRetraces);
            if (c.cadences.size() > 15) c.cadences.pop_front();
            const u32 cad = medianOf(c.cadences);
            // The step is capped at six retraces (0.1001 s) and is at least one.
            const double s = cad > 6 ? 0.1001 : cad == 0 ? kRetrace : cad * kRetrace;
            const double predicted = s + c.gameTimes.back().time;
            const double e = raw - predicted;
            // An error above one and a half retraces is taken as a real jump. With a median
            // cadence of 2, a tape 3 retraces after the last is 16.7 ms off and moves the time by
            // only 1.67 ms.
            time = std::fabs(e) > 0.025025 ? raw : predicted + 0.1 * e;
        } else {
            c.cadences.clear();
        }
        c.gameTimes.push_back({t->number, time});
        if (c.gameTimes.size() > 32) c.gameTimes.pop_front();
        c.lastTimedTape = t->number;
        c.lastTimedRetraces = t->retraces;
    }
}

// The snapshot must hold at least one tape, in publishing order: back() is read before the size is
// tested.
s32 pickTapes(PresentClock& c, const std::vector<TapeRef>& snapshot, double t, float& alpha, bool phaseLock) {
    const size_t n = snapshot.size();
    // The present clock.
    double step = 0;
    if (c.lastPresent < 0) {
        c.clock = t;
    } else {
        const double d = t - c.lastPresent;
        if (d > 0 && d < 0.1) c.period += (std::clamp(d, 0.002, 1.0 / 15) - c.period) * 0.05;
        const double predicted = c.clock + c.period;
        const double e = t - predicted;
        // A present 2 ms late moves the clock by 0.2 ms; beyond 4 ms the clock jumps to the real
        // time.
        c.clock = std::fabs(e) > 0.004 ? t : predicted + 0.1 * e;
        step = c.clock - c.prevClock;
    }
    c.prevClock = c.clock;
    c.lastPresent = t;

    updateGameTimes(c, snapshot);

    // Arrival lags of consecutive tapes.
    for (size_t i = 1; i < n; i++) {
        const Tape& tape = *snapshot[i];
        if (tape.number <= c.lastLagTape) continue;
        c.lastLagTape = tape.number;
        if (tape.previous == snapshot[i - 1].get()) {
            // To blend on from the older tape, the newer one must have arrived, so the lag runs
            // from the older tape's game time to the newer one's end.
            c.lags.push_back(secondsSinceEpoch(tape.endTime) - timeOf(c, *snapshot[i - 1]));
            if (c.lags.size() > 90) c.lags.pop_front();
        }
    }
    if (!c.lags.empty()) {
        std::vector<double> v(c.lags.begin(), c.lags.end());
        std::sort(v.begin(), v.end());
        const double m = v[v.size() / 2];
        // Outliers more than 50 ms above the median are ignored: lags of 40, 42, 45 and 180 ms
        // give 45, so a latency of 46.5 ms.
        const double largest = *std::prev(std::upper_bound(v.begin(), v.end(), m + 0.05));
        c.latency = largest + 0.0015;
    }
    double target = c.clock - c.latency;

    if (phaseLock && c.cadences.size() >= 4 && c.period > 0) {
        const double r = medianOf(c.cadences) * kRetrace / c.period;
        const double k = std::round(r);
        if (k >= 2 && k <= 16 && std::fabs(r - k) < 0.08) {
            if (c.phaseOffset <= 0) c.phaseOffset = c.latency;
            const double u = (c.clock - c.phaseOffset - timeOf(c, *snapshot.back())) / c.period;
            // Steers tape times to midway between two shown times, so jitter does not change which
            // presents fall between two tapes. At a fraction of 0.8 and a 16.7 ms period the
            // offset grows by 0.5 ms.
            c.phaseOffset += 0.1 * (u - std::floor(u) - 0.5) * c.period;
            // Whole periods leave the fraction as it is and bring the offset back near the
            // latency.
            for (int i = 0; i < 4 && c.phaseOffset < c.latency - c.period / 4; i++) {
                c.phaseOffset += c.period;
                c.wraps++;
            }
            for (int i = 0; i < 4 && c.phaseOffset > c.latency + c.period; i++) {
                c.phaseOffset -= c.period;
                c.wraps++;
            }
            target = c.clock - c.phaseOffset;
        } else {
            c.phaseOffset = 0;
        }
    }

    // The shown time follows the target, slewed by at most 5 % of the display step.
    if (c.shownValid) {
        const double g = c.shown + step;
        if (std::fabs(target - g) > 0.1) {
            c.resyncs++;
            c.shown = target;
        } else {
            // At a 16.7 ms step the correction is at most 0.83 ms.
            const double lim = 0.05 * std::fabs(step);
            c.shown = g + std::clamp(0.1 * (target - g), -lim, lim);
        }
    } else {
        c.shown = target;
        c.shownValid = true;
    }

    c.picks++;
    const double tn = timeOf(c, *snapshot.back());
    c.ahead = c.shown > tn;
    c.behindSum += std::max(tn - c.shown, 0.0);
    if (c.ahead) {
        c.shown = tn;
        c.stalls++;
        // After 31 stalled picks in a row the lags are measured afresh and the next pick starts
        // from the target.
        if (++c.stallRun == 31) {
            c.lags.clear();
            c.stallRun = 0;
            c.shownValid = false;
        }
    } else {
        c.stallRun = 0;
    }
    if (timeOf(c, *snapshot.front()) - 0.1 > c.shown) c.shownValid = false;

    alpha = 1.0f;
    if (n < 2) return -1;
    size_t i = 1;
    while (i < n - 1 && c.shown > timeOf(c, *snapshot[i])) i++;
    const double t0 = timeOf(c, *snapshot[i - 1]), t1 = timeOf(c, *snapshot[i]);
    // Equal or reversed times leave alpha at 1 and avoid a division by zero.
    if (t0 >= t1) return static_cast<s32>(i);
    // Across a gap of more than six retraces the older tape is held, and the blend runs over the
    // last two retraces only.
    const double base = t1 - t0 > 0.1001 ? t1 - 2 * kRetrace : t0;
    alpha = static_cast<float>(std::clamp((c.shown - base) / (t1 - base), 0.0, 1.0));
    return static_cast<s32>(i);
}

} // namespace recomp::interp
