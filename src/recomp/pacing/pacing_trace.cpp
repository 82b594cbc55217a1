// The pacing trace file (an F line per completed frame, an S line per second) and the periodic
// "[perf]" line of the run log.
#include "recomp/pacing/pacer.h"

#include <algorithm>

namespace recomp::frame {

namespace {
// Rate of a run of time stamps; 0 unless there are two and they differ.
double rateOf(u32 count, double first, double last) {
    // Count stamps enclose count - 1 intervals, so 61 stamps spread over 1.0 s give 60.0.
    return count >= 2 && last > first ? (count - 1) / (last - first) : 0.0;
}
} // namespace

// Writes one F line for the record, then adds the same numbers to the running second in sec_,
// which prints its S line and starts over once it has covered 1 s. The durations cost, cpu and gpu
// come in seconds and go out in ms.
void Pacer::writeTrace(const FrameTiming& r, const PresentTiming& p, double cost, double cpu, double gpu) {
    if (!trace_) return;
    // A stamp of 0 means it was not taken and prints as 0.0. Both sides become doubles before the
    // subtraction, so an unsigned stamp earlier than zero_ comes out negative instead of wrapping
    // round.
    auto pms = [&](u64 t) { return t == 0 ? 0.0 : (static_cast<double>(t) - static_cast<double>(zero_)) / 1e6; };
    const double openedS = static_cast<double>(r.opened) / 1e9;
    // newestTapeTime is in seconds, unlike the ns stamps of the record, hence the subtraction from
    // openedS.
    const double age = r.newestTapeTime != 0 ? (openedS - r.newestTapeTime) * 1000 : 0.0;
    const double replay = r.replayDone != 0 ? static_cast<double>(r.replayDone - r.opened) / 1e6 : 0.0;
    const double menu = r.holdMark != 0 && r.replayDone != 0 ? static_cast<double>(r.holdMark - r.replayDone) / 1e6 : 0.0;
    // The span from the hold mark to the frame's end includes the hold, which has its own column,
    // so it is taken out: 5 ms with a 2 ms hold prints 3 ms.
    const double endframe = r.holdMark != 0 ? static_cast<double>(r.ended - r.holdMark) / 1e6 - r.hold * 1000 : 0.0;
    std::fprintf(trace_,
                 "F %llu %c %.3f %.3f %.3f | %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f | %.3f %.3f %.3f | %llu %llu "
                 "%.2f %.3f %d %u %.3f %.3f %.3f %.3f\n",
                 static_cast<unsigned long long>(r.frame), r.mode, r.target * 1000, r.need * 1000, r.period * 1000,
                 ms(r.enter), ms(r.sched), ms(r.woke), ms(r.started), ms(r.opened), ms(r.ended), pms(p.submit_ns),
                 pms(p.present_ns), pms(p.gpu_done_ns), cost * 1000, cpu * 1000, gpu * 1000,
                 static_cast<unsigned long long>(r.tape), static_cast<unsigned long long>(r.newestTape), age, r.alpha,
                 static_cast<int>(r.stalled), r.warmUnits, replay, menu, r.hold * 1000, endframe);

    Second& s = sec_;
    const double endedS = static_cast<double>(r.ended - zero_) / 1e9;
    // A start of 0 marks a second with no record yet; the first record's end time opens it.
    if (s.start == 0) s.start = endedS;
    s.records++;
    s.stalls += r.stalled;
    s.cost += cost;
    s.costMax = std::max(s.costMax, cost);
    s.need += r.need;
    s.period += r.period;
    s.waitSched += static_cast<double>(r.woke - r.enter) / 1e9;
    s.waitGpu += static_cast<double>(r.started - r.woke) / 1e9;
    s.begin += r.opened != 0 ? static_cast<double>(r.opened - r.started) / 1e9 : 0.0;
    s.cpu += cpu;
    // Each mode letter is kept once, in the order first met, so a second that fell back from
    // vblank to grid shows "VG".
    if (s.modes.find(r.mode) == std::string::npos) s.modes += r.mode;
    s.target = r.target;
    // Handles presents and GPU completions alike. The previous stamp lives in the pacer, not in
    // Second, so an interval that crosses two S lines still reaches the maximum and the over
    // count. At a 16.7 ms target an interval over 25 ms counts as over; the unlimited mode's
    // target of 0 switches that test off.
    auto interval = [&](u64 t, double& prev, u32& count, double& first, double& last, double& maxIv, u32& over) {
        if (t == 0) return;
        const double x = static_cast<double>(t) / 1e9;
        if (prev != 0) {
            maxIv = std::max(maxIv, x - prev);
            if (r.target > 0 && x - prev > 1.5 * r.target) over++;
        }
        if (count == 0) first = x;
        count++;
        last = x;
        prev = x;
    };
    interval(p.present_ns, prevPresent_, s.presents, s.firstPresent, s.lastPresent, s.maxPresentIv, s.presentOver);
    interval(p.gpu_done_ns, prevDone_, s.dones, s.firstDone, s.lastDone, s.maxDoneIv, s.doneOver);

    // The record just added makes s.records at least 1, so the averages below have a nonzero
    // divisor.
    if (endedS - s.start < 1.0) return;
    const double n = s.records;
    std::fprintf(trace_,
                 "S %.1f %u %.2f %.2f %.2f/%.2f %u/%u %.2f/%.2f %.2f %.2f %.2f %.2f %.2f %.2f %u %s target %.2f\n", endedS,
                 s.records, rateOf(s.presents, s.firstPresent, s.lastPresent), rateOf(s.dones, s.firstDone, s.lastDone),
                 s.maxPresentIv * 1000, s.maxDoneIv * 1000, s.presentOver, s.doneOver, s.cost / n * 1000,
                 s.costMax * 1000, s.need / n * 1000, s.period / n * 1000, s.waitSched / n * 1000,
                 s.waitGpu / n * 1000, s.begin / n * 1000, s.cpu / n * 1000, s.stalls, s.modes.c_str(),
                 s.target * 1000);
    std::fflush(trace_);
    s = Second{};
}

// Lockstep frames are left out. The host time loses the hold, which is deliberate waiting and not
// work, and is clamped at 0. The three vectors grow together, so they have equal lengths in
// perfLog.
void Pacer::collectPerfSample(const FrameTiming& r, const PresentTiming& p, double cpu, double worker, double gpu) {
    if (r.mode == 'L') return;
    perfHost_.push_back(static_cast<float>(std::max(0.0, cpu - r.hold) * 1000));
    perfWorker_.push_back(static_cast<float>(worker * 1000));
    perfGpu_.push_back(static_cast<float>(gpu * 1000));
    // A frame without a present stamp still gives its cost samples but takes no part in the rate
    // or the over count.
    if (p.present_ns == 0) return;
    const double t = static_cast<double>(p.present_ns) / 1e9;
    if (perfPrev_ != 0 && r.target > 0 && t - perfPrev_ > 1.5 * r.target) perfOver_++;
    if (perfPresents_ == 0) perfFirst_ = t;
    perfPresents_++;
    perfLast_ = t;
    perfPrev_ = t;
}

void Pacer::perfLog() {
    if (sw_.perfInterval <= 0) return;
    const s64 now = host_.now();
    // The first call takes the baselines; elapsed is then 0, so it returns below without a line.
    if (!perfStarted_) {
        perfStarted_ = true;
        perfStart_ = now;
        perfGuestFrames_ = host_.guestFrames();
        perfSlowdowns_ = slowdowns_;
        perfHitches_ = hitches_;
    }
    const double elapsed = static_cast<double>(now - perfStart_) / 1e9;
    if (elapsed < sw_.perfInterval) return;
    // With fewer than 30 samples no line is written, but the interval still restarts below. The
    // check also keeps dist away from an empty vector.
    if (perfHost_.size() >= 30) {
        // Sorts in place, which loses the frame order; the vectors are cleared afterwards. With
        // 100 samples it reads indexes 50, 95 and 99.
        auto dist = [](std::vector<float>& v) {
            std::sort(v.begin(), v.end());
            const size_t n = v.size();
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.1f/%.1f/%.1f", v[n / 2], v[95 * n / 100], v.back());
            return std::string(buf);
        };
        const std::string h = dist(perfHost_), w = dist(perfWorker_), g = dist(perfGpu_);
        const double game = (host_.guestFrames() - perfGuestFrames_) / elapsed;
        logf("[perf] last %.0f s: %.1f fps presented (target %d%s), game %.1f fps, %u intervals over 1.5x; ms per frame "
             "median/p95/max: host %s, render worker %s, GPU %s; slowdowns %u, hitches %u",
             elapsed, rateOf(perfPresents_, perfFirst_, perfLast_), host_.targetRate(), need_ > 0 ? ", limited now" : "",
             game, perfOver_, h.c_str(), w.c_str(), g.c_str(), slowdowns_ - perfSlowdowns_, hitches_ - perfHitches_);
    }
    // New baselines make the next line report differences again. Clearing perfPrev_ means no
    // interval is measured across two log periods, unlike in the trace.
    perfStart_ = now;
    perfGuestFrames_ = host_.guestFrames();
    perfSlowdowns_ = slowdowns_;
    perfHitches_ = hitches_;
    perfHost_.clear();
    perfWorker_.clear();
    perfGpu_.clear();
    perfPresents_ = perfOver_ = 0;
    perfFirst_ = perfLast_ = perfPrev_ = 0;
}

} // namespace recomp::frame
