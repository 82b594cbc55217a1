// The interpolated presenter: the pair and blend factor of each display frame, the queue trimming
// around it, the present info, the judder-trace records and the statistics summary.
#include "recomp/interp/present.h"

#include "recomp/interp/capture.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/judge.h"
#include "recomp/interp/pair_planner.h"
#include "recomp/interp/pick_clock.h"
#include "recomp/interp/replay.h"
#include "recomp/log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace recomp::interp {

namespace {

// Totals since the last summary. Presents count every display frame; the byte, value and timing
// sums grow only when the shown tape changes, so they are divided by distinct, while replayMicros
// is divided by presents.
struct Summary {
    u32 presents = 0, distinct = 0;
    u32 lastRetraces = 0;
    bool haveLast = false;
    double commandBytes = 0, arrayBytes = 0, textureBytes = 0;
    double paired = 0, unpaired = 0, untagged = 0;
    double close = 0, scan = 0, build = 0, pair = 0, jerk = 0, cut = 0;
    u64 replayMicros = 0;
    s64 at = 0;
    // The newest tape number when the window began; the game's frame rate is the growth since
    // then. Zero means no earlier window, and the rate is printed as 0.
    u64 newestAt = 0;
};

struct Presenter {
    PresentInfo info;
    // Filled and emptied within one pick; emptying it keeps it from holding on to tapes between
    // presents.
    std::vector<TapeRef> snapshot;
    // References to the tapes shown last, at most eight, which hold them after the present queue
    // has let them go.
    std::deque<TapeRef> presented;
    Summary sum;
    PairWorkStats plannerAt; // the planner's counts at the last summary
    s64 lastTraceLine = 0;
    u32 phaseMarks = 0;
};

// Made on first use, which also starts the first summary window, and never deleted, so no
// destructor runs at exit.
Presenter& presenter() {
    static Presenter* p = [] {
        auto* q = new Presenter;
        q->sum.at = steadyNanos();
        return q;
    }();
    return *p;
}

// False for a null pointer, so an unset environment variable can be passed straight in.
bool startsWith(const char* v, char c) { return v && v[0] == c; }

double div0(double a, double b) { return b != 0 ? a / b : 0.0; }

// The replay stages' own counters, per present, each line only when its stage did something.
void writeStageLines(const ReplayCounters& rc, u32 presents) {
    // The caller passes at least 1, so the divisions below need no guard.
    const double n = presents;
    if (rc.stats.lightsBlended || rc.stats.lightsUnpaired)
        log("[interp] extra lights per present: %.1f blended by identity, %.1f without partner (%.2f whose identity "
            "jumped >200 units)",
            rc.stats.lightsBlended / n, rc.stats.lightsUnpaired / n, rc.stats.lightsJumped / n);
    if (rc.stats.projectionsShared)
        log("[interp] unpaired projections per present given an identical projection's blend: %.2f",
            rc.stats.projectionsShared / n);
    if (rc.stats.colorsBlended || rc.stats.colorsSwitched)
        log("[interp] colour registers per present: %.1f blended, %.1f switched (jumped); model instances blended "
            "linearly %.1f, switched %.1f; particles shown at the game frame (turned back) %.1f; born moving along "
            "their step %.1f",
            rc.stats.colorsBlended / n, rc.stats.colorsSwitched / n, rc.stats.instancesLinear / n, rc.stats.instancesSwitched / n,
            rc.stats.turnedBack / n, rc.stats.bornMoving / n);
    if (rc.stats.ownCamSkinned || rc.stats.ownCamRigid)
        log("[interp] own-camera scenes per present: %.1f skinned model instances blended entrywise, %.1f rigid model "
            "matrices blended about their draw",
            rc.stats.ownCamSkinned / n, rc.stats.ownCamRigid / n);
    if (rc.stats.boxesBlended || rc.stats.boxesCaptured)
        log("[interp] 2D pictures that moved, per present: %.2f blended, %.2f as captured (not the same picture, "
            "glyph-sized or jumped)",
            rc.stats.boxesBlended / n, rc.stats.boxesCaptured / n);
    if (rc.text.groupsReplayed)
        log("[interp] text boxes per present: %.2f blended as one layout (box moving %.2f, text scrolling %.2f, letters "
            "fading in %.2f)",
            rc.text.groupsReplayed / n, rc.text.panelsBlended / n, rc.text.groupsScrolled / n, rc.text.lettersFaded / n);
    if (rc.stats.arraysBlended) log("[interp] %.1f CPU-deformed position arrays blended per present", rc.stats.arraysBlended / n);
}

// What the presents of the window waited for the pair planner, and what it could not keep up with.
void writePlannerLine(Presenter& p) {
    // The planner's counts run on without a reset, so the window's share is the difference from
    // the copy kept at the last summary. The longest wait cannot be had by subtraction; taking it
    // starts a new stretch, and that happens even when no line is printed.
    const PairWorkStats w = pairWorkStats();
    const u64 longest = takeLongestPairWait();
    const PairWorkStats& o = p.plannerAt;
    const u64 tapes = w.tapes - o.tapes, waits = w.waits - o.waits, dropped = w.dropped - o.dropped;
    const u64 passedOver = w.passedOver - o.passedOver;
    if (tapes || waits || dropped || passedOver)
        log("[interp] pair planner: %llu tapes planned, %.2f ms of its CPU and done %.1f ms after capture each; "
            "presents waited for it %llu times, %.2f ms in all, longest %.2f ms; %llu presents showed the newest "
            "planned pair in place of one still being planned; %llu tapes dropped unplanned",
            static_cast<unsigned long long>(tapes), div0(static_cast<double>(w.cpuNs - o.cpuNs), tapes) / 1e6,
            div0(static_cast<double>(w.latencyNs - o.latencyNs), tapes) / 1e6, static_cast<unsigned long long>(waits),
            static_cast<double>(w.waitNs - o.waitNs) / 1e6, static_cast<double>(longest) / 1e6, static_cast<unsigned long long>(passedOver),
            static_cast<unsigned long long>(dropped));
    p.plannerAt = w;
}

// Prints the window's figures and starts the next window. Everything printed is read before it is
// cleared, so the order of the steps matters.
void writeSummary(Presenter& p, s64 now) {
    Summary& s = p.sum;
    PresentClock& c = presentClock();
    PresenterServices& sv = presenterServices();
    // A copy, taken before the counters are cleared further down; the stage lines at the end still
    // print from it.
    const ReplayCounters rc = sv.replayCounters ? sv.replayCounters() : ReplayCounters{};
    const double q = static_cast<double>(now - s.at) / 1e9;
    const double d = s.distinct;
    const u32 pn = s.presents;
    // Three rates open the line: presents, tapes published and tapes shown. 300 presents of 150
    // different tapes in 5 s give 60.0 fps presented and 30.0 shown.
    log("[interp] presented %.1f fps, game %.1f fps (shown %.1f), tape %.0f KiB + arrays %.0f KiB + new texture copies "
        "%.0f KiB, per tape %.0f paired / %.0f unpaired / %.0f untagged values; per present %u blended / %u snapped / %u "
        "from the newest frame under the camera; %u cut presents; tape close %.2f ms (guest: arrays %.2f, copy %.2f, "
        "pairing %.2f, identity check %.2f, cut %.2f), replay %.2f ms (host); shown %.1f ms behind the newest game "
        "frame, %u stalls, %u resyncs; phase lock +%.1f ms (%u wraps)",
        div0(pn, q), s.newestAt != 0 ? div0(static_cast<double>(p.info.newestNumber - s.newestAt), q) : 0.0,
        div0(d, q), div0(s.commandBytes, d) / 1024, div0(s.arrayBytes, d) / 1024, div0(s.textureBytes, d) / 1024,
        div0(s.paired, d), div0(s.unpaired, d), div0(s.untagged, d), pn ? rc.stats.blended / pn : 0u,
        pn ? rc.stats.snapped / pn : 0u, pn ? rc.stats.reViewed / pn : 0u, rc.stats.cutPresents, div0(s.close, d) / 1000,
        div0(s.scan, d) / 1000, div0(s.build, d) / 1000, div0(s.pair, d) / 1000, div0(s.jerk, d) / 1000,
        div0(s.cut, d) / 1000, div0(static_cast<double>(s.replayMicros), pn) / 1000, div0(c.behindSum, c.picks) * 1000,
        static_cast<unsigned>(c.stalls), static_cast<unsigned>(c.resyncs),
        c.phaseOffset > 0 ? (c.phaseOffset - c.latency) * 1000 : 0.0, static_cast<unsigned>(c.wraps));
    // Only the clock's statistics start over. Its times, lags and phase offset carry on, or the
    // picture would jump at each summary.
    c.wraps = 0;
    c.behindSum = 0;
    c.picks = 0;
    c.stalls = 0;
    c.resyncs = 0;
    if (sv.clearReplayCounters) sv.clearReplayCounters(true);
    writePlannerLine(p);
    // The newest tape number becomes the base of the next window's game rate.
    const u64 newestAt = p.info.newestNumber;
    s = Summary{};
    s.at = now;
    s.newestAt = newestAt;
    writeJudgeSummaries();
    // A summary written on demand may cover no present at all, hence the divisor of at least 1.
    writeStageLines(rc, std::max(pn, 1u));
}

// The pair to show: the newest two tapes, alpha from how long ago the newest was published.
bool pickSimple(bool lockstep, TapeRef& a, TapeRef& b, float& alpha, s64 now) {
    {
        // Both are read under one lock, so the publishing thread cannot slip a new tape in between
        // and break up the pair.
        std::lock_guard<std::mutex> lock(publishMutex());
        a = publishedTapes().previousTape;
        b = publishedTapes().newestTape;
    }
    if (!b) return false;
    if (!lockstep && a) {
        // The blend lasts as long as the game time between the tapes, held to 8 to 100 ms. Two
        // retraces are 33.4 ms, so 10 ms after b's end alpha is 0.30, and it stays at 1 once that
        // time is over.
        const double dt = std::clamp(static_cast<u32>(b->retraces - a->retraces) * kRetrace, 0.008, 0.1);
        alpha = static_cast<float>(std::clamp(static_cast<double>(now - b->endTime) / 1e9 / dt, 0.0, 1.0));
    }
    return true;
}

// The pair the pick clock brackets; older queue entries move to the retired list.
bool pickQueued(Presenter& p, TapeRef& a, TapeRef& b, TapeRef& beforeA, float& alpha) {
    {
        // The queue is copied so that the pick runs without the lock and the capture is not held
        // up by it.
        std::lock_guard<std::mutex> lock(publishMutex());
        const auto& q = publishedTapes().presentQueue;
        p.snapshot.assign(q.begin(), q.end());
    }
    if (p.snapshot.empty()) return false;
    PresenterServices& sv = presenterServices();
    // Tapes are picked for the time the presentTime service gives, and for the current time only
    // when none is installed.
    const s64 t = sv.presentTime ? sv.presentTime() : steadyNanos();
    const s32 i = pickTapes(presentClock(), p.snapshot, secondsSinceEpoch(t), alpha, presenterSwitches().phaseLock);
    // A single tape in the queue: it is shown alone, and a stays empty.
    if (i < 0) {
        b = p.snapshot.back();
    } else {
        b = p.snapshot[static_cast<size_t>(i)];
        a = p.snapshot[static_cast<size_t>(i) - 1];
        // With an index of 1, a is the oldest tape of the snapshot and there is nothing to retire.
        if (i >= 2) {
            // Taken from the snapshot because the loop below removes this tape from the queue;
            // showPlanned may still need it.
            beforeA = p.snapshot[static_cast<size_t>(i) - 2];
            std::lock_guard<std::mutex> lock(publishMutex());
            PublishedTapes& pub = publishedTapes();
            // The lock was released since the snapshot was taken, so the queue may have changed.
            // The tapes to retire are therefore found by number, not by index. The tape a itself
            // stays, as the next pick may need it again.
            while (!pub.presentQueue.empty() && pub.presentQueue.front()->number < a->number) {
                pub.retiredTapes.push_back(std::move(pub.presentQueue.front()));
                pub.presentQueue.pop_front();
            }
            while (pub.retiredTapes.size() > 6) pub.retiredTapes.pop_front();
        }
    }
    p.snapshot.clear();
    return true;
}

// In place of (a, b), whose planning the planner has not finished: the newest pair it has done what
// that needs of, no later than the pick, shown as its newer tape. That is a as captured, after the
// tape before it when that one is planned (the planner works through tapes in publishing order);
// shown as captured, a needs nothing of the planner.
void showPlanned(TapeRef& a, TapeRef& b, TapeRef& beforeA, float& alpha) {
    // If the pair (11, 12) is not planned, this shows 11 at alpha 1, with 10 as its older tape
    // when that pair is done. The picture is then at most one tape behind the pick.
    alpha = 1.0f;
    // b must take over a before a is emptied and given the tape before it.
    b = std::move(a);
    a.reset();
    if (beforeA && replayWorkDone(beforeA.get(), *b, 1.0f)) a = std::move(beforeA);
}

} // namespace

// One shared set for the program. Entries may be left empty, so the presenter tests each before it
// calls it.
PresenterServices& presenterServices() {
    static PresenterServices s;
    return s;
}

// The environment is read at the first call only; later changes to it have no effect. The
// reference is not const, so a switch can still be set in code.
PresenterSwitches& presenterSwitches() {
    static PresenterSwitches s = [] {
        PresenterSwitches w;
        const char* pacing = std::getenv("TK_INTERP_PACING");
        w.oldPacing = pacing && std::strcmp(pacing, "old") == 0;
        // On unless the value begins with 0; an unset variable leaves it on.
        w.phaseLock = !startsWith(std::getenv("TK_PHASE_LOCK"), '0');
        w.presentDump = std::getenv("TK_PRESENT_DUMP") != nullptr;
        w.test = captureSwitches().test;
        w.trace = captureSwitches().trace;
        if (const char* v = std::getenv("TK_INTERP_POISON")) {
            char name[64] = {};
            unsigned addr = 0, len = 0;
            // The name ends at the comma and holds at most 63 characters; both numbers are
            // hexadecimal, so a length of 40 means 64 bytes. Unless all three parts are read, the
            // fields keep their defaults.
            if (std::sscanf(v, "%63[^,],%x,%x", name, &addr, &len) == 3) {
                w.poisonName = name;
                w.poisonAddr = addr;
                w.poisonLength = len;
            }
        }
        return w;
    }();
    return s;
}

// Returns a copy, so a caller's values do not change with the next present.
PresentInfo presentInfo() { return presenter().info; }

// Picks a pair, swaps it for a planned one if need be, replays it, then writes the traces and adds
// to the statistics. When the queue is used, the pick clock advances once per call, so this must
// run once per display frame.
bool present(bool lockstep) {
    PresenterSwitches& sw = presenterSwitches();
    // The closing lockstep present goes the normal way even in a test run.
    if (!lockstep && sw.test != 0) return presentTest();
    Presenter& p = presenter();
    PresenterServices& sv = presenterServices();
    // Also the start of the replay time in the summary, which thus includes the pick and the trace
    // records.
    const s64 start = steadyNanos();
    TapeRef a, b, beforeA;
    float alpha = 1.0f;
    const bool picked =
        lockstep || sw.oldPacing ? pickSimple(lockstep, a, b, alpha, start) : pickQueued(p, a, b, beforeA, alpha);
    if (!picked) {
        // Interpolated presenting has just begun and the game's first tape is still being captured:
        // the last whole picture stays rather than a frame of the bare clear colour.
        if (sv.keepPicture) sv.keepPicture();
        return false;
    }
    // Without an older tape, the newest one is shown exactly as captured, with alpha 1.
    if (lockstep) a.reset();
    // A present does not wait for the planner: on a loaded machine even a wait of a fraction of a
    // millisecond can hand the core away for tens of them.
    if (!replayWorkDone(a.get(), *b, alpha)) {
        showPlanned(a, b, beforeA, alpha);
        notePassedOver();
    }
    // From here on only the pair being shown is held.
    beforeA.reset();

    PresentClock& c = presentClock();
    p.info.presentCount++;
    p.info.shownTape = b->number;
    p.info.gameFrame = b->gameFrame;
    p.info.alpha = !a ? 1.0f : alpha;
    // The flag is cleared once copied, because a present that does not use the pick clock would
    // otherwise report the stall of an earlier one.
    p.info.stalled = c.ahead;
    c.ahead = false;
    {
        // The newest published tape can be later than b, the one shown. With none published, the
        // former values stay.
        std::lock_guard<std::mutex> lock(publishMutex());
        if (const TapeRef& n = publishedTapes().newestTape) {
            p.info.newestNumber = n->number;
            p.info.newestTime = static_cast<double>(n->endTime) / 1e9;
        }
    }
    const float shownAlpha = p.info.alpha;
    const u64 frames = sv.frameCount ? sv.frameCount() : 0;
    // The fifth value is the shown moment in retraces: between tapes at 100 and 102, an alpha of
    // 0.25 gives 100.5.
    judderTrace("R %.1f %llu %llu %.4f %.3f %.2f %u %llu\n", microsSinceEpoch(start),
                static_cast<unsigned long long>(b->number), static_cast<unsigned long long>(a ? a->number : 0),
                shownAlpha, a ? a->retraces + static_cast<double>(b->retraces - a->retraces) * shownAlpha : b->retraces,
                c.latency * 1000, p.info.presentCount, static_cast<unsigned long long>(frames));

    u64 handle = 0;
    // Only a tape with a display copy can be dumped. Frame 12 at present 345 and alpha 0.25 is
    // named f00012_p000345_a0250. The handle stays 0, meaning no dump, in all other cases.
    if (sw.presentDump && b->displayCopyOffset != kNone && sv.claimDump) {
        char name[64];
        std::snprintf(name, sizeof name, "f%05u_p%06u_a%04d", b->displayCopyFrame, p.info.presentCount,
                      static_cast<int>(std::lroundf(1000 * shownAlpha)));
        handle = sv.claimDump(name);
    }
    setPresentCounter(p.info.presentCount);
    if (sv.replay) sv.replay(a.get(), *b, shownAlpha, handle);
    if (sv.attachJudgePair) sv.attachJudgePair(a, b);

    if (!lockstep && trackLogOpen()) {
        // The first reason that applies is logged: no older tape, a cut, or an older tape that is
        // not b's direct predecessor.
        const char* why = !a ? "no-a" : b->cut ? "cut" : a.get() != b->previous ? "not-consecutive" : nullptr;
        if (why)
            trackLog("HC %u %llu f%u %.3f %s\n", p.info.presentCount, static_cast<unsigned long long>(b->number),
                     b->gameFrame, shownAlpha, why);
    }

    // The blended main camera, when this present blended b toward its own previous frame.
    float view[12];
    // The blended view is asked for last, so view is read only after the service has reported
    // success.
    if (!lockstep && a && shownAlpha < 1.0f && a.get() == b->previous && !b->cut && judderTraceOpen() &&
        sv.blendedView && sv.blendedView(b->mainView, view))
        judderTrace("V %u %.5f %.5f %.5f %.3f %.5f %.5f %.5f %.3f %.5f %.5f %.5f %.3f\n", p.info.presentCount, view[0],
                    view[1], view[2], view[3], view[4], view[5], view[6], view[7], view[8], view[9], view[10],
                    view[11]);

    // Each present adds one or two references, so the ring covers at least the last four presents.
    p.presented.push_back(b);
    if (a) p.presented.push_back(a);
    while (p.presented.size() > 8) p.presented.pop_front();
    const s64 now = steadyNanos();
    p.sum.replayMicros += static_cast<u64>((now - start) / 1000);

    if (sw.trace) {
        // These counts cover the time since the last trace line. Clearing with false resets the
        // per-kind counters and leaves the summary's own to add up over the window.
        const ReplayCounters rc = sv.replayCounters ? sv.replayCounters() : ReplayCounters{};
        const double dt = p.lastTraceLine ? static_cast<double>(now - p.lastTraceLine) / 1e6 : 0.0;
        p.lastTraceLine = now;
        log("[interp] alpha %.3f dt %.1f ms tape %u%s, snapped pos %u nrm %u tex %u proj %u light %u verts %u, paired %u "
            "unpaired %u untagged %u",
            shownAlpha, dt, b->retraces, b->cut ? " (cut)" : "", rc.stats.snappedKind[0], rc.stats.snappedKind[1], rc.stats.snappedKind[2],
            rc.stats.snappedKind[3], rc.stats.snappedKind[4], rc.stats.snappedKind[5], static_cast<unsigned>(b->pairedCount),
            static_cast<unsigned>(b->unpairedCount), static_cast<unsigned>(b->untaggedCount));
        if (sv.clearReplayCounters) sv.clearReplayCounters(false);
    }

    Summary& s = p.sum;
    s.presents++;
    // A tape shown for three presents in a row adds 3 to presents but 1 to distinct, and its sizes
    // and times are added once. Tapes are told apart by their retrace count.
    if (!s.haveLast || b->retraces != s.lastRetraces) {
        s.haveLast = true;
        s.lastRetraces = b->retraces;
        s.distinct++;
        s.commandBytes += static_cast<double>(b->bytes.size());
        s.arrayBytes += static_cast<double>(b->vertexScanBytes);
        s.textureBytes += static_cast<double>(b->textureCopyBytes);
        s.paired += b->pairedCount;
        s.unpaired += b->unpairedCount;
        s.untagged += b->untaggedCount;
        s.close += b->closeMicros;
        s.scan += b->scanMicros;
        s.build += b->buildMicros;
        s.pair += b->pairMicros;
        s.jerk += b->jerkMicros;
        s.cut += b->cutMicros;
    }
    // The window is checked only here, so it lasts 5 s or more, up to the first present after
    // that.
    if (now - s.at >= 5'000'000'000) writeSummary(p, now);
    return true;
}

void resetTapes() {
    PresenterServices& sv = presenterServices();
    // Held to the end, so the capture cannot publish between the steps. The clearSavedSlots
    // service runs under this lock and must not take it itself, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(publishMutex());
    if (sv.clearSavedSlots) sv.clearSavedSlots();
    PublishedTapes& pub = publishedTapes();
    // Tapes move to the retired list rather than being dropped at once; the trimming below keeps
    // the six added last.
    if (pub.previousTape) pub.retiredTapes.push_back(std::move(pub.previousTape));
    if (pub.newestTape) pub.retiredTapes.push_back(std::move(pub.newestTape));
    pub.previousTape.reset();
    pub.newestTape.reset();
    for (TapeRef& t : pub.presentQueue) pub.retiredTapes.push_back(std::move(t));
    pub.presentQueue.clear();
    while (pub.retiredTapes.size() > 6) pub.retiredTapes.pop_front();
    // The next pick then starts at its own present time, with no lags, cadences or smoothed times
    // from before the break.
    presentClock() = PresentClock{};
}

void tracePhase(int phase) {
    if (!judderTraceOpen()) return;
    judderTrace("H %d %.1f\n", phase, microsSinceEpoch(steadyNanos()));
    // Only marks of phase 4 are counted, and every 256th flushes the trace, so the file is not
    // flushed on every frame.
    if (phase == 4 && (++presenter().phaseMarks & 0xFF) == 0) flushJudderTrace();
}

void tracePresentTiming(u64 frame, s64 submit, s64 presentNs, s64 done) {
    if (!judderTraceOpen()) return;
    // A time of 0 is written as 0.0; converted like the others, it would come out as an offset
    // from the epoch.
    auto us = [](s64 t) { return t == 0 ? 0.0 : microsSinceEpoch(t); };
    judderTrace("P %llu %.1f %.1f %.1f\n", static_cast<unsigned long long>(frame), us(submit), us(presentNs), us(done));
}

namespace testing {
void resetPresenter() {
    Presenter& p = presenter();
    p.info = PresentInfo{};
    p.presented.clear();
    p.snapshot.clear();
    p.sum = Summary{};
    p.sum.at = steadyNanos();
    // The planner's counts cannot be reset from here, so the present ones become the base, and the
    // longest wait so far is taken and thrown away. The next summary then covers only work after
    // the reset.
    p.plannerAt = pairWorkStats();
    takeLongestPairWait();
    p.lastTraceLine = 0;
    presentClock() = PresentClock{};
}
void writeSummaryNow() { writeSummary(presenter(), steadyNanos()); }
} // namespace testing

} // namespace recomp::interp
