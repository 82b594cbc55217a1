// Frame costs from the graphics layer's present timings, the late-frame limiter, the GPU wait, the
// present hold and the GPU keep-warm.
#include "recomp/pacing/pacer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace recomp::frame {

namespace {
// Time stamps are whole nanoseconds, while costs, periods and holds are seconds in doubles, hence
// the 1e-9 and 1e9 factors wherever the two meet.
constexpr s64 kSecond = 1'000'000'000;

void pushBounded(std::deque<double>& w, double v, size_t n) {
    w.push_back(v);
    while (w.size() > n) w.pop_front();
}
} // namespace

// Returns the element at index size / 2, so 8 samples give the fifth smallest. The 0 for a short
// window means "not known yet", not a cost of zero. It works on a copy because nth_element
// reorders its input.
double windowMedian(const std::deque<double>& window) {
    if (window.size() < 8) return 0;
    std::vector<double> v(window.begin(), window.end());
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    return v[mid];
}

// Joins the present timings, which arrive after the fact, with the frame records in ring_ by frame
// number, and derives the costs that feed the windows, the trace and the keep-warm.
void Pacer::tracePacing() {
    PresentTiming batch[32];
    for (;;) {
        const size_t n = host_.drainPresentTimings(batch, 32);
        if (n == 0) break;
        for (size_t i = 0; i < n; i++) {
            const PresentTiming& p = batch[i];
            host_.tracePresentTiming(p);
            // Without a GPU completion time no cost can be derived; the timing has still been
            // passed to the host's trace.
            if (p.gpu_done_ns == 0) continue;
            const double done = static_cast<double>(p.gpu_done_ns) * 1e-9;
            FrameTiming* r = nullptr;
            for (FrameTiming& f : ring_) {
                if (f.frame == p.frame) {
                    r = &f;
                    break;
                }
            }
            if (r) {
                const double ended = static_cast<double>(r->ended) * 1e-9;
                const double submit = p.submit_ns != 0 ? static_cast<double>(p.submit_ns) * 1e-9 : ended;
                // A GPU done time before the later of its submission and the previous frame's end
                // (clocks of two threads) would be a negative cost.
                const double u = std::max(0.0, done - std::max(lastGpuDone_, submit));
                const double v = static_cast<double>(r->ended - r->costBase) * 1e-9;
                const double w = std::max(0.0, submit - ended);
                // The stages overlap in time, so a frame costs as much as its slowest stage, not
                // their sum. If the previous frame finished at 12 ms and this one was submitted at
                // 10 ms and done at 17 ms, its GPU cost u is 5 ms.
                const double a = std::max({u, v, w});
                r->done = done;
                r->gpuCost = u;
                if (r->mode != 'L') {
                    pushBounded(costWindow_, a, 30);
                    // The deliberate present hold is taken out of the CPU part here, so that
                    // waiting on purpose doesn't look like a frame that needs more time.
                    pushBounded(needWindow_, std::max({u, v - r->hold, w}), 15);
                    pushBounded(gpuWindow_, u, 30);
                }
                writeTrace(*r, p, a, v, u);
                collectPerfSample(*r, p, v, w, u);
                keepGpuWarm(u, r->target > 0 ? r->target : 1.0 / host_.targetRate());
            }
            // Advances even when the frame's record has left the ring, because the GPU was busy
            // until then and the next cost must not include that time.
            lastGpuDone_ = std::max(lastGpuDone_, done);
        }
        // A short batch means the queue is drained; a full one may have more behind it.
        if (n < 32) break;
    }
}

// Watches the start-to-start intervals of the last second. When too many are late it raises need_,
// a minimum frame period in seconds, and later lowers it step by step until 0 means no limit.
void Pacer::lateFrameLimiter(s64 started, double period, double base, bool sameMode) {
    const s64 prev = prevStart_;
    // Stored before the early returns, so that the first interval after a mode change is measured
    // from the right start.
    prevStart_ = started;
    if (!sameMode || period <= 0 || prev == 0) return;
    const double f = static_cast<double>(started - prev) / 1e9;
    while (!intervals_.empty() && started - intervals_.front().start > kSecond) intervals_.pop_front();

    // One long gap is a hitch, not a sign of a rate that is too high, so it drops the samples and
    // starts a grace second. At a 16.7 ms period the bound is 66.7 ms; above 25 ms the threefold
    // period takes over.
    if (f > std::max(period + 0.05, 3 * period)) {
        hitches_++;
        graceUntil_ = std::max(graceUntil_, started + kSecond);
        intervals_.clear();
        return;
    }
    if (sw_.grace && started < graceUntil_) {
        intervals_.clear();
        return;
    }
    intervals_.push_back({started, f, f > 1.08 * period, f > 1.25 * period});
    const size_t n = intervals_.size();
    size_t late = 0, veryLate = 0;
    for (const IntervalSample& s : intervals_) {
        late += s.late;
        veryLate += s.veryLate;
    }
    // Either half of at least 20 frames are over 8% late, or enough are over 25% late: 4 of 15, or
    // 15 of 60.
    const bool notSustained =
        (n >= 20 && 2 * late >= n) || (n >= 15 && veryLate >= std::max<size_t>(4, n / 4));
    if (notSustained) {
        double sum = 0;
        size_t k = 0;
        for (const IntervalSample& s : intervals_) {
            if (started - s.start <= kSecond / 2) {
                sum += s.interval;
                k++;
            }
        }
        const double avg = k ? sum / static_cast<double>(k) : f;
        // Averages only the last half second, to follow the current speed. With a 16.7 ms period
        // and 20 ms achieved the limit is 20.6 ms, about 48.5 fps. Including need_ keeps a
        // repeated slowdown from loosening the limit.
        const double limit = std::max({1.03 * avg, 1.05 * period, need_});
        logf("[pacing] frame rate not sustained (%zu of %zu frames late in 1 s, %zu by >25%%; %.1f ms achieved vs %.1f "
             "ms): limited to %.1f fps",
             late, n, veryLate, avg * 1000, period * 1000, 1 / limit);
        need_ = limit;
        needFloor_ = 0.97 * limit;
        holdUntil_ = started + 10 * kSecond;
        quietUntil_ = started + kSecond;
        graceUntil_ = started + kSecond;
        intervals_.clear();
        slowdowns_++;
        return;
    }
    // Ends the ten-second hold early once a full window of 15 costs has a median below 75% of the
    // base period. This only lifts the floor; the climb below still goes in steps.
    if (sw_.floorRelease && need_ > 0 && quietUntil_ <= started && started < holdUntil_ && needWindow_.size() >= 15) {
        const double m = windowMedian(needWindow_);
        if (m < 0.75 * base) {
            holdUntil_ = started;
            logf("[pacing] frames cost %.1f ms again (target %.1f ms): the rate climbs back from %.1f fps", m * 1000,
                 base * 1000, 1 / need_);
        }
    }
    // Each good call shortens need_ by 2%, but during the hold not below needFloor_. From a floor
    // of 19.98 ms it takes nine such calls after the hold to come within 0.5% of a 16.67 ms base
    // and drop the limit.
    if (need_ > 0 && started >= quietUntil_ && veryLate == 0 && 3 * late < n) {
        need_ *= 0.98;
        if (started < holdUntil_) need_ = std::max(need_, needFloor_);
        if (need_ <= 1.005 * base) need_ = 0;
    }
}

// Waits for the given frame to be reported finished, which bounds how far the CPU runs ahead.
// Eight timeouts in a row, up to 400 ms of waiting, switch the wait off.
void Pacer::gpuWatchdog(u64 frame) {
    if (!limitOff_) {
        if (host_.waitPresented(frame, 50'000'000)) {
            timeouts_ = 0;
            return;
        }
        if (++timeouts_ >= 8) {
            limitOff_ = true;
            completions_ = 0;
            logf("[pacing] %u frames in a row were not reported finished by the GPU within 50 ms (a slow GPU, or present "
                 "timing not working: %llu frames never reported): frames are paced by the timer alone, without the "
                 "frame-ahead limit",
                 8u, static_cast<unsigned long long>(host_.presentTimeoutCount()));
        }
        return;
    }
    // With the limit off this only polls, so it costs no waiting. It takes 30 reports in a row to
    // switch back, and a single miss starts the count again.
    if (host_.waitPresented(frame, 0)) {
        if (++completions_ >= 30) {
            limitOff_ = false;
            timeouts_ = 0;
            logf("[pacing] GPU frame completions are reported again: frame-ahead limit back on");
        }
    } else {
        completions_ = 0;
    }
}

// Delays a frame that is ready early to about the time recent frames were ready, which evens out
// the presents. It applies only to interpolated frames in grid mode.
void Pacer::holdPresent() {
    if (sw_.stallMs > 0) {
        const double t = static_cast<double>(host_.now() - zero_) / 1e9;
        if (t >= sw_.stallStart && t < sw_.stallStart + sw_.stallWindow)
            host_.sleepUntil(host_.now() + static_cast<s64>(sw_.stallMs * 1e6));
    }
    // Read after the stall test's sleep, so that an artificial stall counts as lateness in h.
    const s64 now = host_.now();
    cur_.holdMark = now;
    if (!sw_.presentHold || !interpolating_ || cur_.mode != 'G') {
        ready_.clear();
        return;
    }
    const double period = cur_.period;
    const double h = static_cast<double>(now - cur_.sched) / 1e9;
    if (h < 0 || h > 4 * period) {
        ready_.clear();
        return;
    }
    if (ready_.size() >= 16) {
        std::vector<double> v(ready_.begin(), ready_.end());
        // The 90th percentile: index 14 of 16 sorted samples, or 54 of 60. The cap at 85% of the
        // period leaves time before the next frame. With a goal of 9 ms, a frame ready at 6 ms
        // sleeps for 3 ms.
        const size_t i = static_cast<size_t>(std::floor(0.9 * static_cast<double>(v.size())));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
        const double goal = std::min(0.85 * period, v[i]);
        if (h < goal) {
            host_.sleepUntil(now + static_cast<s64>((goal - h) * 1e9));
            cur_.hold = goal - h;
        }
    }
    // Stores the readiness before the hold; storing the held time would make the goal feed on
    // itself.
    pushBounded(ready_, h, 60);
}

// Steers the filler work so that the GPU cost u approaches a goal, given the frame budget b, both
// in seconds.
void Pacer::keepGpuWarm(double u, double b) {
    if (b <= 0 || u <= 0 || !keepWarmEnabled()) {
        if (warmUnits_ != 0) setKeepWarm(0);
        return;
    }
    if (warmUnits_ == 0) {
        // heavy_ is a peak of the GPU cost that halves in 20 s of frames. It is updated only while
        // no filler runs, since u would otherwise include the filler.
        heavy_ *= std::exp2(-b / 20.0);
        if (u < b) heavy_ = std::max(heavy_, u);
    }
    u32 next = warmUnits_;
    if (heavy_ < 0.003 || u > 0.9 * b) {
        next = 0;
    } else {
        // With b at 16.7 ms, a cap of 0.9 and heavy_ at 8 ms the goal is 8 ms: below 6 ms the
        // units grow (2, 3, 4, 5, 7), above 9.2 ms they shrink by an eighth, above 12.8 ms they
        // stop. The gap between the bounds prevents constant changes.
        const double goal = std::min(b * sw_.keepWarmCap, heavy_);
        if (u > 1.6 * goal) next = 0;
        else if (u > 1.15 * goal) next = 7 * warmUnits_ / 8;
        else if (u < 0.75 * goal) next = warmUnits_ == 0 ? 2 : std::min(warmUnits_ + warmUnits_ / 5 + 1, 400u);
    }
    if (next != warmUnits_) setKeepWarm(next);
}

// Logs only a change from zero to running, and at most once a minute; starts in between are
// counted for the next line.
void Pacer::setKeepWarm(u32 units) {
    if (units != 0 && warmUnits_ == 0) {
        warmStarts_++;
        const s64 now = host_.now();
        if (!warmLoggedOnce_ || now - warmLogged_ > 60 * kSecond) {
            logf("[pacing] GPU keep-warm running (%u starts since the last line; %u units, heavy %.1f ms)", warmStarts_,
                 units, heavy_ * 1000);
            warmLoggedOnce_ = true;
            warmLogged_ = now;
            warmStarts_ = 0;
        }
    }
    warmUnits_ = units;
    host_.setKeepWarm(static_cast<s32>(units));
}

} // namespace recomp::frame
