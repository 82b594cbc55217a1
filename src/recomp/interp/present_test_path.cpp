// The presenter's test path: while the game thread waits after each frame, named replays of that
// frame (as captured, and N in-betweens of the two frames before it) are shown until their dumps
// are written, optionally with a guest range poisoned during one of them.
#include "recomp/interp/capture.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/present.h"
#include "recomp/interp/tape_helpers.h"
#include "recomp/core/guest_window.h"
#include "recomp/log.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace recomp::interp {

namespace {

struct TestState {
    std::deque<TapeRef> history;
    std::deque<TestJob> jobs;
    bool announced = false;
};

TestState& testState() {
    static TestState s;
    return s;
}

void showAsCaptured(const TapeRef& t) {
    PresenterServices& sv = presenterServices();
    if (sv.replay) sv.replay(nullptr, *t, 1.0f, 0);
}

void release(PresentTestHandshake& h) {
    std::lock_guard<std::mutex> lock(h.mu);
    h.waiting = false;
    h.cv.notify_all();
}

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The unpaired values of the newer tape, by kind, with the first positions listed.
void listUnpaired(const TestJob& j, const ReplayCounters& rc) {
    u32 unpaired[7] = {};
    u32 listed = 0;
    const Tape& b = *j.newer;
    for (size_t i = 0; i < b.values.size(); i++) {
        if (!b.partner.empty() && i < b.partner.size() && b.partner[i] >= 0) continue;
        const TapeValue& v = b.values[i];
        const u32 kind = std::min<u32>(v.kind, 6);
        unpaired[kind]++;
        if (kind != 0 || listed >= 6) continue;
        listed++;
        auto word = [&](u32 k) { return v.words >= 12 ? tapeFloat(b.bytes, v.offset, k) : 0.0f; };
        const u64 key = v.draw < b.drawKeys.size() ? b.drawKeys[v.draw] : 0;
        u32 before = 0;
        if (j.older)
            for (u64 k : j.older->drawKeys) before += k == key;
        log("[interp]   unpaired pos src %08X slot %u role %u draw %016llX (%u such draws before) t %.0f %.0f %.0f", v.src,
            v.slot, v.category, static_cast<unsigned long long>(key), before, word(3), word(7), word(11));
    }
    log("[interp] %s: snapped pos %u nrm %u tex %u proj %u light %u verts %u; unpaired pos %u nrm %u tex %u proj %u "
        "light %u verts %u crosscam %u%s",
        j.name.c_str(), rc.stats.snappedKind[0], rc.stats.snappedKind[1], rc.stats.snappedKind[2], rc.stats.snappedKind[3], rc.stats.snappedKind[4],
        rc.stats.snappedKind[5], unpaired[0], unpaired[1], unpaired[2], unpaired[3], unpaired[4], unpaired[5], rc.crossCamera,
        b.cut ? " CUT" : "");
}

// Replays job j; with a poison request for it, the range is filled with 0xA5 only while the game
// thread is still held by the handshake, and restored before the handshake's mutex is let go, so
// the game never runs on poisoned memory.
void replayJob(TestJob& j) {
    PresenterServices& sv = presenterServices();
    const PresenterSwitches& sw = presenterSwitches();
    const bool poison = !sw.poisonName.empty() && j.attempts == 0 && sw.poisonName == j.name && g_mem &&
                        guestRangeInWindow(sw.poisonAddr, sw.poisonLength);
    auto run = [&] {
        if (sv.replay) sv.replay(j.older.get(), *j.newer, j.alpha, j.handle);
        if (sv.attachJudgePair) sv.attachJudgePair(j.older, j.newer);
    };
    if (!poison) {
        run();
        return;
    }
    PresentTestHandshake& h = presentTestHandshake();
    std::unique_lock<std::mutex> lock(h.mu);
    if (!h.waiting) {
        // The game thread left its wait: it runs, so its memory is not touched.
        lock.unlock();
        run();
        return;
    }
    u8* at = hostp(sw.poisonAddr);
    std::vector<u8> saved(at, at + sw.poisonLength);
    std::memset(at, 0xA5, sw.poisonLength);
    log("[dbg] poisoned %08X+%X for %s", sw.poisonAddr, sw.poisonLength, j.name.c_str());
    run();
    if (sv.drainGx) sv.drainGx();
    std::memcpy(at, saved.data(), saved.size());
}

} // namespace

void pushTestJob(TestJob job) { testState().jobs.push_back(std::move(job)); }

bool presentTest() {
    PresentTestHandshake& h = presentTestHandshake();
    PresenterServices& sv = presenterServices();
    const PresenterSwitches& sw = presenterSwitches();
    TestState& st = testState();
    h.lastPresentStart.store(steadyNanos());
    if (!st.announced) {
        // Presents now show test replays, and every game frame waits for them: say so once.
        st.announced = true;
        log("[interp] present test path on (TK_INTERP_TEST=%d): the game waits after each frame while it is dumped "
            "as captured and at %d step%s between the two frames before it",
            sw.test, sw.test, sw.test == 1 ? "" : "s");
    }

    if (st.jobs.empty()) {
        bool waiting;
        {
            std::lock_guard<std::mutex> lock(h.mu);
            waiting = h.waiting;
        }
        TapeRef newest;
        {
            std::lock_guard<std::mutex> lock(publishMutex());
            newest = publishedTapes().newestTape;
        }
        if (!newest) return false;
        if (!waiting) {
            showAsCaptured(newest);
            return true;
        }
        if (st.history.empty() || st.history.back() != newest) st.history.push_back(newest);
        while (st.history.size() > 3) st.history.pop_front();
        const bool three = st.history.size() == 3;
        if (three && sw.trace && st.history[1]->displayCopyOffset != kNone && sv.matchReport)
            sv.matchReport(*st.history[0], *st.history[1], *st.history[2]);
        const TapeRef& last = st.history.back();
        if (last->displayCopyOffset != kNone)
            pushTestJob({nullptr, last, 1.0f, "f" + std::to_string(last->displayCopyFrame) + "_fresh", 0, 0});
        if (three && st.history[1]->displayCopyOffset != kNone) {
            const int n = std::max(sw.test, 1);
            for (int i = 1; i <= n; i++)
                pushTestJob({st.history[0], st.history[1], static_cast<float>(i) / static_cast<float>(n),
                             "f" + std::to_string(st.history[1]->displayCopyFrame) + "_s" + std::to_string(i), 0, 0});
        }
        if (st.jobs.empty()) {
            std::lock_guard<std::mutex> lock(h.mu);
            h.waiting = false;
            h.cv.notify_all();
            showAsCaptured(newest);
            return true;
        }
    }

    TestJob& j = st.jobs.front();
    if (j.handle == 0 && sv.claimDump) j.handle = sv.claimDump(j.name);
    const bool check = sw.trace && j.attempts == 0 && j.alpha < 1.0f && j.name.size() >= 4 && endsWith(j.name, "_s1");
    if (sv.armSelfCheck) sv.armSelfCheck(check);
    if (sv.resetSnapCounters) sv.resetSnapCounters();
    if (sv.clearReplayCounters) sv.clearReplayCounters(false);
    replayJob(j);
    if (check) listUnpaired(j, sv.replayCounters ? sv.replayCounters() : ReplayCounters{});
    if (sv.armSelfCheck) sv.armSelfCheck(false);
    if (sv.lateReadbacks) sv.lateReadbacks();
    // Without a dump handle nothing is ever written: the job runs out its attempts.
    const bool done = j.handle != 0 && sv.dumpWritten && sv.dumpWritten(j.handle);
    bool drop = done;
    if (!done && ++j.attempts > 120) {
        log("[interp] test dump %s timed out", j.name.c_str());
        drop = true;
    }
    if (drop) {
        st.jobs.pop_front();
        if (st.jobs.empty()) release(h);
    }
    return true;
}

namespace testing {
const std::deque<TestJob>& testJobs() { return testState().jobs; }
void resetPresentTest() { testState() = TestState{}; }
} // namespace testing

} // namespace recomp::interp
