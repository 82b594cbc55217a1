// The replay driver: copy of the newer tape, choice of the older one, the blending stages in order,
// the display-copy tag and the submission between state-slot commands.
#include "recomp/interp/replay.h"

#include "recomp/interp/be_fields.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/judge.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/shadow_blend.h"
#include "recomp/interp/view_pair.h"

#include "easel/gx/easel_gx.h"

#include <algorithm>
#include <mutex>

namespace recomp::interp {

namespace {
u64 gSavedSlot[4] = {};
bool gSelfCheck = false;
} // namespace

ReplayStats& replayStats() {
    static ReplayStats s;
    return s;
}

ReplayScratch& replayScratch() {
    static ReplayScratch* s = new ReplayScratch;
    return *s;
}

u32 crossCameraValues() { return replayScratch().crossCamera; }

BlendPlan& blendPlan() {
    static BlendPlan* p = new BlendPlan;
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
        p.pending.blend = blend;
    }
}

void planNotedMatrix(const TapeValue& v) {
    BlendPlan& p = blendPlan();
    PlannedMatrix m = p.pending;
    m.offset = v.offset;
    if (m.lerp) {
        const int n = m.normal ? 9 : 12;
        m.lerpAt = static_cast<u32>(p.lerpWords.size());
        p.lerpWords.insert(p.lerpWords.end(), p.pendingA, p.pendingA + n);
        p.lerpWords.insert(p.lerpWords.end(), p.pendingB, p.pendingB + n);
    }
    p.matrices.push_back(m);
    p.claimed = true;
}

void planColour(const PlannedColour& c) {
    blendPlan().colours.push_back(c);
    blendPlan().claimed = true;
}

void planVertices(const PlannedVertices& v) {
    blendPlan().vertices.push_back(v);
    blendPlan().claimed = true;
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
    if (!p.ready || p.serialA != a.serial || p.serialB != b.serial || p.writesA != a.replayWrites ||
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

// The instance stage and the value loop, from the pair's plan when one fits, else in full (making
// a plan when allowed).
void blendValues(const Tape& a, Tape& b, float alpha) {
    BlendPlan& plan = blendPlan();
    ReplayStats& stats = replayStats();
    const bool allowed = planAllowed(alpha);
    if (allowed && planFits(plan, a, b, alpha)) {
        // The instance stage depends on the tapes alone: only its counts are repeated.
        stats.instancesSwitched += plan.switchedAdded;
        stats.instancesLinear += plan.linearAdded;
        stats.ownCamSkinned += plan.ownCamSkinnedAdded;
        runPlannedValueLoop(a, b, alpha);
        return;
    }
    plan.ready = false;
    plan.recording = allowed;
    const ReplayStats before = stats;
    mapDraws(a, b);
    runInstanceGroups(a, b, alpha);
    runValueLoop(a, b, alpha);
    if (!allowed) return;
    plan.recording = false;
    plan.switchedAdded = stats.instancesSwitched - before.instancesSwitched;
    plan.linearAdded = stats.instancesLinear - before.instancesLinear;
    plan.ownCamSkinnedAdded = stats.ownCamSkinned - before.ownCamSkinned;
    plan.serialA = a.serial;
    plan.serialB = b.serial;
    plan.writesA = a.replayWrites;
    plan.bytesA = a.bytes.size();
    plan.bytesB = b.bytes.size();
    plan.valuesA = a.values.size();
    plan.valuesB = b.values.size();
    plan.viewPartner = b.viewPartner;
    plan.shadowValid = shadowBlend().valid != 0;
    viewPairStates(plan.viewPairs);
    plan.ready = true;
}

} // namespace

void armSelfCheck(bool on) { gSelfCheck = on; }
bool selfCheckArmed() { return gSelfCheck; }
void resetSnapLineBudgets() {
    for (u32& n : replayScratch().snapLines) n = 0;
}

u64 replay(const Tape* a, Tape& b, float alpha, u64 copyTag) {
    ReplayScratch& s = replayScratch();
    // 1. The private copy every patch goes into.
    s.out.assign(b.bytes.begin(), b.bytes.end());
    s.crossCamera = 0;
    // 2. The older tape only when it is b's own previous frame and no camera cut lies between.
    if (a && a != b.previous) a = nullptr;
    if (a && b.cut) {
        a = nullptr;
        replayStats().cutPresents++;
    }
    const bool blending = a && alpha < 1.0f;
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
