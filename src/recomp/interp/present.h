// The interpolated presenter: once per display frame it picks the two tapes and the blend factor
// of the moment to show and hands them to the replay; its test path that dumps named replays while
// the game thread waits; and the judder-trace records it writes.
#pragma once

#include "recomp/interp/replay.h"
#include "recomp/interp/tape.h"
#include "recomp/interp/text_groups.h"

#include <deque>
#include <functional>
#include <string>

namespace recomp::interp {

// The presenter's state of its last present (main thread).
struct PresentInfo {
    u32 presentCount = 0;
    u64 shownTape = 0;
    u32 gameFrame = 0; // the game frame of the shown tape
    float alpha = 0.0f;
    u64 newestNumber = 0;
    double newestTime = 0; // s
    bool stalled = false;
};

// One display frame; lockstep is the single present made when interpolation ends. False when no
// tape is published.
bool present(bool lockstep);
// Leaving interpolated presentation: every published tape retired, a fresh pick clock.
void resetTapes();
PresentInfo presentInfo();
// Main-loop phase marks and the graphics layer's present timings, into the judder trace.
void tracePhase(int phase);
void tracePresentTiming(u64 frame, s64 submit, s64 present, s64 done);

// The replay's counters that the presenter prints: since the last summary, and per kind (position,
// normal, texture, projection, light, vertices, spare) since the last trace line.
struct ReplayCounters {
    ReplayStats stats;
    TextStats text;
    u32 crossCamera = 0;
};

// What the presenter asks of the replay, the pacer, the frame dumps and the graphics layer. The
// program installs the real ones; tests install their own.
struct PresenterServices {
    // Replays b blended toward a (may be null) by alpha; copyTag is the dump handle (0 none).
    std::function<void(const Tape* a, Tape& b, float alpha, u64 copyTag)> replay;
    // After each replay, the two tapes it showed (a may be empty).
    std::function<void(const TapeRef& a, const TapeRef& b)> attachJudgePair;
    // The time (steady ns) for which the tapes are picked.
    std::function<s64()> presentTime;
    std::function<u64()> frameCount;
    // A dump handle for a name (0: frame dumps off), and whether its dump was written.
    std::function<u64(const std::string& name)> claimDump;
    std::function<bool(u64 handle)> dumpWritten;
    std::function<void()> lateReadbacks;
    // Processes the graphics work submitted so far.
    std::function<void()> drainGx;
    std::function<void(const Tape&, const Tape&, const Tape&)> matchReport;
    // Forgets the replay's saved state slots (interpolation ended).
    std::function<void()> clearSavedSlots;
    // The replay's self-check and its snap-line budgets.
    std::function<void(bool on)> armSelfCheck;
    std::function<void()> resetSnapCounters;
    // Reads the replay's counters; clears the summary ones (all) or the per-kind ones (kinds).
    std::function<ReplayCounters()> replayCounters;
    std::function<void(bool all)> clearReplayCounters;
    // The blended camera of the last replay for b's view, when it made a valid pair for it.
    std::function<bool(u16 view, float out[12])> blendedView;
    // The display frame has no tape to show: the last picture stays on screen.
    std::function<void()> keepPicture;
};
PresenterServices& presenterServices();

// The presenter's switches, read at start-up.
struct PresenterSwitches {
    bool oldPacing = false;  // TK_INTERP_PACING=old: the newest pair, alpha from the publish time
    bool phaseLock = true;   // TK_PHASE_LOCK
    bool presentDump = false; // TK_PRESENT_DUMP
    int test = 0;            // TK_INTERP_TEST
    bool trace = false;      // TK_INTERP_TRACE
    // TK_INTERP_POISON: a job name, a guest address and a length.
    std::string poisonName;
    u32 poisonAddr = 0, poisonLength = 0;
};
PresenterSwitches& presenterSwitches();

// A named test replay of the present test path.
struct TestJob {
    TapeRef older;
    TapeRef newer;
    float alpha = 1.0f;
    std::string name;
    u64 handle = 0;
    s32 attempts = 0;
};
// Test path of the presenter (TK_INTERP_TEST), in place of the tape selection.
bool presentTest();
void pushTestJob(TestJob job);

namespace testing {
// Forgets the presenter's state: the pick clock, the info, the ring, the test history and jobs.
void resetPresenter();
const std::deque<TestJob>& testJobs();
// Writes the statistics summary now.
void writeSummaryNow();
// Forgets the test path's history and jobs.
void resetPresentTest();
} // namespace testing

} // namespace recomp::interp
