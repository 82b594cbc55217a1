// The replay driver: copy of the newer tape, choice of the older one, the blending stages in order,
// the display-copy tag and the submission between state-slot commands.
#include "recomp/interp/replay.h"

#include "recomp/interp/be_fields.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/judge.h"
#include "recomp/interp/pair_planner.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/shadow_blend.h"
#include "recomp/interp/view_pair.h"

#include "easel/gx/easel_gx.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace recomp::interp {

namespace {
u64 gSavedSlot[4] = {};
std::atomic<bool> gSelfCheck{false};
} // namespace

// Per thread: the planner thread works out a pair's plan with the same stages as a present.
ReplayStats& replayStats() {
    static thread_local ReplayStats s;
    return s;
}

ReplayScratch& replayScratch() {
    static thread_local ReplayScratch* s = new ReplayScratch;
    return *s;
}

u32 crossCameraValues() { return replayScratch().crossCamera; }

BlendPlan& blendPlan() {
    static thread_local BlendPlan* p = new BlendPlan;
    return *p;
}

void notePlannedMatrix(u32 pairKey, bool normal, bool lerp, const float* worldA, const float* worldB,
                       const MatrixBlend& blend) {
    BlendPlan& p = blendPlan();
    p.pendingFilled = true;
    p.pending.pairKey = pairKey;
    p.pending.normal = normal;
    p.pending.lerp = lerp;
    if (lerp) {
        const int n = normal ? 9 : 12;
        std::copy(worldA, worldA + n, p.pendingA);
        std::copy(worldB, worldB + n, p.pendingB);
    } else {
        p.pendingBlend = blend;
    }
}

void planNotedMatrix(const TapeValue& v) {
    BlendPlan& p = blendPlan();
    PlannedMatrix m = p.pending;
    m.offset = v.offset;
    p.claimed = true;
    if (m.lerp) {
        const int n = m.normal ? 9 : 12;
        m.lerpAt = static_cast<u32>(p.lerpWords.size());
        p.lerpWords.insert(p.lerpWords.end(), p.pendingA, p.pendingA + n);
        p.lerpWords.insert(p.lerpWords.end(), p.pendingB, p.pendingB + n);
        p.matrices.push_back(m);
        return;
    }
    // A frame has a handful of view pairs: the batch of the last matrix is nearly always the one.
    std::vector<MatrixBatch>& batches = p.batches;
    bool shapeSeen = false;
    for (size_t k = batches.size(); k-- > 0;) {
        if (batches[k].pairKey() == m.pairKey && batches[k].normal() == m.normal) {
            batches[k].add(m.offset, p.pendingBlend);
            return;
        }
        shapeSeen |= batches[k].normal() == m.normal;
    }
    MatrixBatch& batch = batches.emplace_back(m.pairKey, m.normal);
    // The main camera's batch takes nearly every matrix of its shape: its room is taken once
    // (grown by doubling, its blocks would be copied and their pages faulted in again and again).
    if (!shapeSeen) batch.reserve(m.normal ? p.normalValues : p.positionValues);
    batch.add(m.offset, p.pendingBlend);
}

void planColour(const PlannedColour& c) {
    blendPlan().colours.push_back(c);
    blendPlan().claimed = true;
}

void planVertices(const Tape& a, PlannedVertices v) {
    BlendPlan& p = blendPlan();
    v.olderAt = static_cast<u32>(p.olderPositions.size());
    p.olderPositions.resize(p.olderPositions.size() + 3 * size_t{v.count});
    float* to = p.olderPositions.data() + v.olderAt;
    for (u32 i = 0; i < v.count; i++)
        for (u32 c = 0; c < 3; c++)
            to[3 * i + c] = loadBeFloat(a.bytes.data() + v.offsetA + v.positionA + u64{i} * v.strideA + 4 * c);
    p.vertices.push_back(v);
    p.claimed = true;
}

void planSteady(Steady kind) {
    BlendPlan& p = blendPlan();
    (kind == Steady::colourBlended ? p.steadyColoursBlended
     : kind == Steady::colourSwitched ? p.steadyColoursSwitched
                                      : p.steadyVertices)++;
    p.claimed = true;
}

namespace {
// While this thread plans a pair: the tapes whose state arrays are the plans' (see replayArrays).
thread_local const Tape* t_planned[2] = {};
thread_local ReplayArrays t_plannedArrays[2];
} // namespace

ReplayArrays replayArrays(const Tape& t) {
    for (int i = 0; i < 2; i++)
        if (t_planned[i] == &t) return t_plannedArrays[i];
    return {t.stepCache.get(), t.spinAngle.get(), t.spinAxis.get(), t.spinHold.get(),
            t.jumpHold.get(), t.groupState.get(), t.groupMean.get()};
}

void PlannedState::reset(size_t values) {
    stepCache.assign(values, -1.0f);
    spinAngle.assign(values, -1.0f);
    spinAxis.assign(3 * values, 0.0f);
    groupMean.assign(3 * values, std::numeric_limits<float>::quiet_NaN());
    spinHold.assign(values, 0);
    jumpHold.assign(values, 0);
    groupState.assign(values, 0);
}

ReplayArrays PlannedState::arrays() const {
    // Written only while the plan is made, before anything else can see it.
    auto f = [](const std::vector<float>& v) { return const_cast<float*>(v.data()); };
    auto b = [](const std::vector<u8>& v) { return const_cast<u8*>(v.data()); };
    return {f(stepCache), f(spinAngle), f(spinAxis), b(spinHold), b(jumpHold), b(groupState), f(groupMean)};
}

void clearSavedSlots() {
    for (u64& s : gSavedSlot) s = 0;
}

namespace {

// The diagnostics that write from the stages a plan skips rule it out.
bool planAllowed(float alpha) {
    const ReplaySwitches& sw = replaySwitches();
    return alpha > 0.0f && alpha < 1.0f && !gSelfCheck && !sw.groupLog && sw.groupTape < 0 && !sw.twistLog &&
           !(sw.mtxDumpLo < sw.mtxDumpHi) && !captureSwitches().trace;
}

// The plan made by an earlier present of the same two tapes, unchanged since, under view pairs that
// are what they were (prepareBlend has made this replay's shadow camera).
bool planFits(const BlendPlan& p, const Tape& a, const Tape& b, float alpha) {
    if (!p.ready || p.serialA != a.serial || p.serialB != b.serial ||
        p.bytesA != a.bytes.size() || p.bytesB != b.bytes.size() || p.valuesA != a.values.size() ||
        p.valuesB != b.values.size() || p.viewPartner != b.viewPartner || p.shadowValid != (shadowBlend().valid != 0))
        return false;
    for (const auto& [key, state] : p.viewPairs) {
        const ViewPair* vp = viewPair(&a, static_cast<u16>(key >> 16), b, static_cast<u16>(key & 0xFFFF), alpha);
        const u8 now = vp ? static_cast<u8>((vp->valid ? 1 : 0) | (vp->cut ? 2 : 0)) : 0;
        if (now != state) return false;
    }
    return true;
}

// The full stages of a blending present, recording a plan into blendPlan() as they go.
void recordPlan(const Tape& a, Tape& b, float alpha) {
    BlendPlan& plan = blendPlan();
    ReplayStats& stats = replayStats();
    plan.ready = false;
    plan.recording = true;
    const ReplayStats before = stats;
    mapDraws(a, b);
    runInstanceGroups(a, b, alpha);
    runValueLoop(a, b, alpha);
    plan.recording = false;
    plan.switchedAdded = stats.instancesSwitched - before.instancesSwitched;
    plan.linearAdded = stats.instancesLinear - before.instancesLinear;
    plan.ownCamSkinnedAdded = stats.ownCamSkinned - before.ownCamSkinned;
    plan.serialA = a.serial;
    plan.serialB = b.serial;
    plan.bytesA = a.bytes.size();
    plan.bytesB = b.bytes.size();
    plan.valuesA = a.values.size();
    plan.valuesB = b.values.size();
    plan.viewPartner = b.viewPartner;
    plan.shadowValid = shadowBlend().valid != 0;
    viewPairStates(plan.viewPairs);
    plan.ready = true;
}

void runPlan(const BlendPlan& plan, const Tape& a, Tape& b, float alpha) {
    // The instance stage depends on the tapes alone: only its counts are repeated.
    ReplayStats& stats = replayStats();
    stats.instancesSwitched += plan.switchedAdded;
    stats.instancesLinear += plan.linearAdded;
    stats.ownCamSkinned += plan.ownCamSkinnedAdded;
    runPlannedValueLoop(plan, a, b, alpha);
}

// a's per-value state is what the planner assumed when it planned b's pair.
bool olderStateFits(const PairPlan& p, const Tape& a) {
    return p.olderPlanned ? a.stateFromPlan : a.replayWrites == 0;
}

// (The arrays' contents are the replay's to write, whatever the tape's constness.)
void copyState(const PlannedState& s, const Tape& b) {
    const size_t n = b.values.size();
    if (s.stepCache.size() != n) return;
    auto put = [](const auto& from, auto& to) {
        if (to) std::copy(from.begin(), from.end(), to.get());
    };
    put(s.stepCache, b.stepCache);
    put(s.spinAngle, b.spinAngle);
    put(s.spinAxis, b.spinAxis);
    put(s.spinHold, b.spinHold);
    put(s.jumpHold, b.jumpHold);
    put(s.groupState, b.groupState);
    put(s.groupMean, b.groupMean);
}

// The state a tape starts with, in place of the one the planner filled in ahead.
void putBackStartState(const Tape& t) {
    const size_t n = t.values.size();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (t.stepCache) std::fill_n(t.stepCache.get(), n, -1.0f);
    if (t.spinAngle) std::fill_n(t.spinAngle.get(), n, -1.0f);
    if (t.spinAxis) std::fill_n(t.spinAxis.get(), 3 * n, 0.0f);
    if (t.spinHold) std::fill_n(t.spinHold.get(), n, 0);
    if (t.jumpHold) std::fill_n(t.jumpHold.get(), n, 0);
    if (t.groupState) std::fill_n(t.groupState.get(), n, 0);
    if (t.groupMean) std::fill_n(t.groupMean.get(), 3 * n, nan);
    t.stateAhead = false;
}

// b's state as the value stages left it equals the plan's (text groups keep their own motion).
bool stateMatches(const PlannedState& s, const Tape& b) {
    const size_t n = b.values.size();
    if (s.stepCache.size() != n || !b.stepCache || !b.spinAngle || !b.spinAxis || !b.spinHold || !b.jumpHold ||
        !b.groupState || !b.groupMean)
        return false;
    auto same = [](const auto& v, const auto& arr, size_t count) {
        return std::memcmp(v.data(), arr.get(), count * sizeof(v[0])) == 0;
    };
    if (!same(s.stepCache, b.stepCache, n) || !same(s.spinAngle, b.spinAngle, n) || !same(s.spinAxis, b.spinAxis, 3 * n) ||
        !same(s.spinHold, b.spinHold, n) || !same(s.jumpHold, b.jumpHold, n) || !same(s.groupState, b.groupState, n))
        return false;
    for (size_t i = 0; i < n; i++)
        if (b.values[i].textGroup == 0 && std::memcmp(&s.groupMean[3 * i], &b.groupMean[3 * i], 3 * sizeof(float)) != 0)
            return false;
    return true;
}

// The instance stage and the value loop: from the plan the planner made for the pair, else from
// the plan an earlier present of the pair made, else in full (making a plan when allowed).
void blendValues(const Tape& a, Tape& b, float alpha) {
    BlendPlan& plan = blendPlan();
    const bool allowed = planAllowed(alpha);
    if (allowed) {
        const PairPlan* ahead = b.pairPlan.get();
        if (ahead && olderStateFits(*ahead, a) && planFits(ahead->plan, a, b, alpha)) {
            if (b.stateAhead)
                b.stateAhead = false; // the planner filled it in already
            else if (!b.stateFromPlan)
                copyState(ahead->state, b);
            b.stateFromPlan = true;
            runPlan(ahead->plan, a, b, alpha);
            return;
        }
        if (planFits(plan, a, b, alpha) && plan.writesA == a.replayWrites) {
            runPlan(plan, a, b, alpha);
            return;
        }
    }
    if (b.stateAhead) putBackStartState(b);
    b.stateFromPlan = false;
    if (allowed) {
        recordPlan(a, b, alpha);
        plan.writesA = a.replayWrites;
    } else {
        plan.ready = false;
        plan.recording = false;
        mapDraws(a, b);
        runInstanceGroups(a, b, alpha);
        runValueLoop(a, b, alpha);
    }
    // The planner's plan holds again for the next pair once this pair's state is what it assumed.
    if (b.pairPlan && stateMatches(b.pairPlan->state, b)) b.stateFromPlan = true;
}

} // namespace

void planPair(const Tape& a, Tape& b) {
    b.pairPlan.reset();
    if (b.previous != &a || b.cut || !planAllowed(0.5f)) return;
    if (!b.stepCache || !b.spinAngle || !b.spinAxis || !b.spinHold || !b.jumpHold || !b.groupState || !b.groupMean) return;
    // a's state is the main thread's to write unless a's own pair was planned here, or no replay
    // ever blends toward a (a cut, or the first tape).
    if (!a.pairPlan && !(a.cut || !a.previous)) return;
    auto ahead = std::make_shared<PairPlan>();
    ahead->olderPlanned = a.pairPlan != nullptr;
    ahead->state.reset(b.values.size());
    // The stages run as a present's would, on this thread's own working state, with the two
    // tapes' state read from and written to the plans; what they count here is put back.
    ReplayScratch& s = replayScratch();
    ReplayStats& stats = replayStats();
    const ReplayStats savedStats = stats;
    const u32 savedCross = s.crossCamera;
    BlendPlan savedPlan = std::move(blendPlan());
    blendPlan() = BlendPlan{};
    t_plannedArrays[0] = a.pairPlan ? a.pairPlan->state.arrays() : replayArrays(a);
    t_plannedArrays[1] = ahead->state.arrays();
    t_planned[0] = &a;
    t_planned[1] = &b;
    s.out.assign(b.bytes.begin(), b.bytes.end());
    prepareBlend(a, b, 0.5f);
    recordPlan(a, b, 0.5f);
    t_planned[0] = t_planned[1] = nullptr;
    ahead->plan = std::move(blendPlan());
    blendPlan() = std::move(savedPlan);
    stats = savedStats;
    s.crossCamera = savedCross;
    // b's own state too, while b is still this thread's alone: the pair's first present then
    // copies nothing.
    copyState(ahead->state, b);
    b.stateAhead = true;
    b.pairPlan = std::move(ahead);
}

void armSelfCheck(bool on) { gSelfCheck = on; }
bool selfCheckArmed() { return gSelfCheck; }
void resetSnapLineBudgets() {
    for (u32& n : replayScratch().snapLines) n = 0;
}

namespace {
// The older tape replay uses: b's previous, when b is no camera cut.
const Tape* olderUsed(const Tape* a, const Tape& b) { return a && a == b.previous && !b.cut ? a : nullptr; }
} // namespace

bool replayWorkDone(const Tape* a, const Tape& b, float alpha) {
    a = olderUsed(a, b);
    return !a || (a->planned.load(std::memory_order_acquire) &&
                  (alpha >= 1.0f || b.planned.load(std::memory_order_acquire)));
}

u64 replay(const Tape* a, Tape& b, float alpha, u64 copyTag) {
    ReplayScratch& s = replayScratch();
    // The private copy every patch goes into.
    s.out.assign(b.bytes.begin(), b.bytes.end());
    s.crossCamera = 0;
    // The older tape only when it is b's own previous frame and no camera cut lies between.
    if (a && a != b.previous) a = nullptr;
    if (a && b.cut) {
        a = nullptr;
        replayStats().cutPresents++;
    }
    const bool blending = a && alpha < 1.0f;
    // The planner's members of a tape (forms, plan, the state it fills in ahead) are its own until
    // it is done with the tape. A blending present needs them; one that shows b as captured does
    // not wait for b.
    if (a) awaitPairWork(*a);
    if (blending) awaitPairWork(b);
    // State the planner filled in ahead holds only once a blending replay of its pair takes it up:
    // a tape shown without blending, or older in a pair before its own pair blended, starts over
    // (a tape the planner still has gets that state later and starts over when it is next used).
    if (a && a->stateAhead) putBackStartState(*a);
    if (!blending && b.planned.load(std::memory_order_acquire) && b.stateAhead) putBackStartState(b);
    if (blending) {
        if (gSelfCheck) {
            // The rebuild at alpha 1 is no part of this present's count of cross-camera values.
            runSelfCheck(*a, b);
            s.crossCamera = 0;
        }
        prepareBlend(*a, b, alpha);
        blendValues(*a, b, alpha);
        b.replayWrites++;
        writeGroupLogXV(b);
        replayTextGroups(a, b, alpha);
        shareProjections(b);
    }
    runLateStages(a, b, alpha, blending);
    // The display copy's destination names this present.
    if (copyTag != 0 && b.displayCopyOffset != kNone && u64{b.displayCopyOffset} + 8 <= s.out.size())
        storeBe64(s.out.data() + b.displayCopyOffset, copyTag);
    writeSprayLog(a, b, alpha, blending);

    // Submission: each replay of tape n starts from the state saved after the last replay of n - 1.
    const u64 seq = b.number;
    const u8 slot = static_cast<u8>(seq % 4);
    if (seq >= 2 && gSavedSlot[(seq - 1) % 4] == seq - 1) easel_gx_restore_state(static_cast<u8>((seq - 1) % 4));
    // The judge marks the draws of the presents it samples (the stream grows by its marker commands).
    startJudge(a, b, alpha, s.out);
    const u8 again = b.presented.exchange(1);
    easel_gx_set_efb_copy_mode(static_cast<u8>(0x80 | again << 6 | slot));
    {
        PresentedRing& ring = presentedRing();
        std::lock_guard<std::mutex> lock(ring.mu);
        PresentedStream& e = ring.entries[ring.counter % kPresentedStreams];
        e.position = easel_gx_stream_position();
        e.size = static_cast<u32>(s.out.size());
        e.tapeNumber = seq;
        e.gameFrame = b.gameFrame;
        e.gxCalls = b.gxCalls;
        ring.counter++;
    }
    easel_gx_replay(s.out.data(), static_cast<u32>(s.out.size()));
    easel_gx_save_state(slot);
    gSavedSlot[slot] = seq;
    return seq;
}

} // namespace recomp::interp
