// The judge's two evaluations of a judged present. The judder evaluation places every batch's first
// vertex where the replay's own rules say it belongs at the present's blend factor and compares it
// on screen with where the replay really drew it; the hero-track evaluation compares the vertices
// near the hero with the straight path between their two recorded places.
//
// The replay's decisions are read with its own functions and the state it left in the tapes: the
// instance policy (groupState), the shared-owner flag, the jump holds, the pivot steps and the spin
// records. The value's scope kind is its category here, the scope's first and third flags its motion
// classes, a subview scope means the value carries its own camera, and the anchor registered by its
// scope is the step an unpaired value is born moving along.
#include "recomp/interp/judge.h"

#include "recomp/interp/analysis.h"
#include "recomp/interp/blendable.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/identity.h"
#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/tape_helpers.h"
#include "recomp/log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

namespace recomp::interp {

namespace {

// Measures, for one judged present, how far its batches were drawn from where they belong, and
// writes the result to the logs and counters. Both evaluations require consecutive tapes, filter
// the batches with usable and find the matrix behind each through slotValue. judgeJudder gets its
// target from idealPlace and compares on screen; judgeTrack takes the straight line between the
// recorded places and compares in the world and on screen. EvalState has no lock, so both must run
// on one thread, while the counters are atomics that writeJudgeSummaries takes and resets.
constexpr u32 kDrawMask = 0xFFFFF;
constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

float dist3(const float* a, const float* b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void lerp3(const float* a, const float* b, float t, float* out) {
    for (int k = 0; k < 3; k++) out[k] = a[k] + (b[k] - a[k]) * t;
}

// Per-value tables are empty when the replay never allocated them, so a missing entry reads as the
// neutral value given by the caller.
template <class T> T entry(const std::vector<T>& v, size_t i, T none) { return i < v.size() ? v[i] : none; }

// Only a present whose older tape is the newer one's own previous frame, without a cut between
// them, was blended by the replay.
bool consecutive(const JudgeFrame& f) {
    return f.older && f.newer && f.older->number != 0 && f.newer->previousNumber == f.older->number && !f.newer->cut;
}

// Values inside text groups are moved by the text-group replay, not by the value rules judged here.
bool leftToOthers(const TapeValue& v) { return v.textGroup != 0; }

// The checks every sample must pass: a known draw of the main pass, a read first vertex, a
// perspective projection and a position-matrix slot.
bool usable(const JudgeTape& b, const JudgeSample& s) {
    const u32 draw = s.marker & kDrawMask;
    // Slots stop at 9 because drawSlots holds ten entries per draw; slotValue indexes it without a
    // further check. A draw without a pass entry counts as main pass.
    return draw < b.draws && s.positionFound == 1 && isPerspective(s.projection) && s.matrixSlot <= 9 &&
           entry<u8>(b.drawPass, draw, 0) == 0;
}

bool fullView(const JudgeSample& s) { return s.viewport[2] >= 600 && s.viewport[3] >= 440; }

// The value the sample's matrix slot held in its draw; -1 none.
s32 slotValue(const JudgeTape& b, const JudgeSample& s) {
    const u32 draw = s.marker & kDrawMask;
    if (draw >= b.drawSlots.size()) return -1;
    const s32 v = b.drawSlots[draw][s.matrixSlot];
    return v >= 0 && static_cast<size_t>(v) < b.values.size() ? v : -1;
}

// The value's recorded matrix seen from the world, through the inverse of its view.
bool worldMatrix(const JudgeTape& t, size_t index, float out[12]) {
    const TapeValue& v = t.values[index];
    float inv[12];
    // A view index out of range or a view that cannot be inverted gives false and leaves `out`
    // unset.
    if (v.view >= t.views.size() || !invertMtx(t.views[v.view].m, inv)) return false;
    mulMtx(inv, t.matrices[index].data(), out);
    return true;
}

float axisRatio(float a, float b) {
    // The sign is dropped and the order does not matter: scales 2 and 0.5 give 4 either way. The
    // floor of 1e-6 avoids a division by zero for a collapsed axis.
    a = std::fabs(a);
    b = std::fabs(b);
    return std::max(a, b) / std::max(std::min(a, b), 1e-6f);
}

// How far a pair the replay would not blend turned, scaled and moved.
struct PairMeasure {
    float angle = 0, ratio = 1, distance = 0;
};
PairMeasure measurePair(const float* ma, const float* mb) {
    PairMeasure m;
    MtxDecomposition da, db;
    if (decompose(ma, 4, da) && decompose(mb, 4, db)) {
        // A quaternion and its negative are the same rotation, hence the absolute value.
        const float d = std::fabs(da.qx * db.qx + da.qy * db.qy + da.qz * db.qz + da.qw * db.qw);
        // The clamp keeps rounding above 1 from turning acos into NaN. A dot product of 0.7071 is
        // a half angle of 45 degrees, so a turn of 90.
        m.angle = 2.0f * std::acos(std::min(1.0f, d)) * 57.2958f;
        m.ratio = std::max({1.0f, axisRatio(da.xScale, db.xScale), axisRatio(da.yScale, db.yScale),
                            axisRatio(da.zScale, db.zScale)});
    } else {
        // A negative ratio means that one of the matrices could not be decomposed; idealPlace
        // reads it as a switch.
        m.ratio = -1;
    }
    const float ta[3] = {ma[3], ma[7], ma[11]}, tb[3] = {mb[3], mb[7], mb[11]};
    m.distance = dist3(ta, tb);
    return m;
}

// The numbers index kNames below and the eight byWhy counters, so the enum, the names and the
// array size have to change together.
enum Why : u8 { kBlend = 0, kTurn = 1, kCamera = 2, kNotNoted = 3, kOther = 4, kSwitch = 5, kJump = 6 };
const char* whyName(u8 why) {
    static const char* const kNames[] = {"blend", "turn", "camera", "not-noted", "other", "switch", "jump", "?"};
    return kNames[std::min<u8>(why, 7)];
}

// Where the replay's rules put one batch's first vertex.
struct Ideal {
    u8 why = kCamera;
    float world[3] = {};  // the first vertex in tape b's world
    float ideal[3] = {};
    PairMeasure measure;
    bool matrices = false; // both world matrices below exist
    float ma[12] = {}, mb[12] = {};
};

// Starts from the place recorded in tape b and replaces it as the rules allow, so each early
// return leaves a usable ideal. `why` tells which rule decided. The order follows the pairing: no
// usable partner, then the agreement tests, then the blend of matrices or, failing that, of
// points.
Ideal idealPlace(const JudgeTape& a, const JudgeTape& b, size_t vi, const float* first, float alpha, const float* mbWorld) {
    const ReplaySwitches& sw = replaySwitches();
    const TapeValue& v = b.values[vi];
    Ideal r;
    transformPoint(mbWorld, first, r.world);
    std::copy(r.world, r.world + 3, r.ideal);
    const s32 ui = entry<s32>(b.partner, vi, -1);
    const bool partnered = ui >= 0 && static_cast<size_t>(ui) < a.values.size();
    if (v.scopeKind == 2 || v.key == 0 || !partnered) {
        // Re-viewed under the blended camera, or moved back along the step it was born with.
        if (!partnered && v.anchor >= 0 && static_cast<size_t>(v.anchor) < b.anchors.size()) {
            const std::array<float, 3>& step = b.anchors[v.anchor];
            // At alpha 0.25 a step of 8 moves the point back by 6; at alpha 1 it stays at its
            // recorded place.
            for (int k = 0; k < 3; k++) r.ideal[k] -= (1.0f - alpha) * step[k];
        }
        return r;
    }
    // Stays kOther only when the older world matrix cannot be made.
    r.why = kOther;
    if (!worldMatrix(a, static_cast<size_t>(ui), r.ma)) return r;
    r.matrices = true;
    std::copy(mbWorld, mbWorld + 12, r.mb);
    float worldA[3];
    transformPoint(r.ma, first, worldA);
    // The alignment fixes below work on these copies; r.ma and r.mb keep the recorded matrices for
    // the log and for the spinner's centre.
    float ma[12], mb[12];
    std::copy(r.ma, r.ma + 12, ma);
    std::copy(r.mb, r.mb + 12, mb);

    const u8 motion = v.scopeFlagA;
    SpinRecord older{};
    // The older spin record is used only when angle, all three axis components and hold exist for
    // the partner.
    const bool haveOlder = static_cast<size_t>(ui) < a.spinAngle.size() && 3 * static_cast<size_t>(ui) + 2 < a.spinAxis.size() &&
                           static_cast<size_t>(ui) < a.spinHold.size();
    if (haveOlder) older = {a.spinAngle[ui], &a.spinAxis[3 * static_cast<size_t>(ui)], a.spinHold[ui]};
    const SpinTurn spin = measureSpin(ma, mb, 4, haveOlder ? &older : nullptr);
    const float turn = spinFloor(motion, spin.measured ? spin.waiver : -1.0f);
    // A pair that breaks handedness or mirrors cannot be blended as matrices; its points go on a
    // straight line further down if the pair still counts as a blend.
    const bool aligned = !handednessBreak(ma, mb, 4) && !mirrorBreak(motion, ma, mb);
    if (aligned) {
        fixAxisFlip(ma, mb, 4);
        fixSymmetryTurn(ma, mb, 4);
    }
    const u8 policy = entry<u8>(b.groupState, vi, 0);
    const bool shared = !sw.pivotMembers && entry<u8>(b.sharedOwner, vi, 0) != 0;
    const float* centre = std::isfinite(b.pivots[vi][0]) ? b.pivots[vi].data() : nullptr;
    r.why = kBlend;
    // For a shared value without a jump hold, agreement is first tried with 1e9 in place of the
    // origin distance and with no previous step. If that passes, the stricter test below is
    // skipped.
    bool screw = false;
    if (policy == 0 && sw.screw && shared && vi < b.jumpHold.size() && b.jumpHold[vi] == 0)
        screw = matricesAgree(ma, mb, 1e9f, -1.0f, turn, motion, centre);
    // Policy 2 is the linear one: it needs no agreement and always ends on the straight line
    // between the two points.
    if (policy != 2 && !screw) {
        const float prev = entry<float>(a.stepCache, static_cast<size_t>(ui), -1.0f);
        const float reach = originDistance(b.matrices[vi].data(), centre);
        if (!matricesAgree(ma, mb, reach, prev, turn, motion, centre)) {
            r.measure = measurePair(ma, mb);
            const PairMeasure& m = r.measure;
            // The order of the tests matters: a pair that turned 170 degrees and moved 500 is a
            // turn, not a jump. Scale comes before both, so a ratio of 20 is a switch whatever the
            // angle.
            r.why = m.ratio < 0 || m.ratio > 16 ? kSwitch : m.angle > 150 ? kTurn : m.distance > 200 ? kJump : kSwitch;
        }
    }
    // A group that the replay switched as a whole is a switch even where this member's own
    // matrices agree.
    if (policy == 1 && r.why == kBlend) r.why = kSwitch;

    // For a turn, switch or jump the ideal stays at tape b's place. Pairs that cannot be blended
    // as matrices, and policy 2, get the point on the straight line.
    if (!aligned || isDegenerate(ma) || isDegenerate(mb) || r.why != kBlend || policy == 2) {
        if (r.why == kBlend) lerp3(worldA, r.world, alpha, r.ideal);
        return r;
    }
    float m[12];
    if (!blendMatrices(ma, mb, 4, alpha, m)) {
        lerp3(worldA, r.world, alpha, r.ideal);
        return r;
    }
    // A fast spinner's draw centre travels the straight line between its two places.
    const u32 draw = v.draw;
    // Shared values are left out, and so are draws whose centre is missing or not finite.
    if (turn > 60 && !shared && draw < b.drawCenters.size() && std::isfinite(b.drawCenters[draw][0])) {
        const float* c = b.drawCenters[draw].data();
        float pa[3], pb[3], pl[3], pm[3];
        transformPoint(r.ma, c, pa);
        transformPoint(r.mb, c, pb);
        lerp3(pa, pb, alpha, pl);
        transformPoint(m, c, pm);
        // Only the translation column changes, so the blended rotation is kept. If the blend puts
        // the centre at x = 7 and the straight line at x = 10, the whole matrix moves by 3.
        for (int k = 0; k < 3; k++) m[4 * k + 3] += pl[k] - pm[k];
    }
    transformPoint(m, first, r.ideal);
    return r;
}

// The batch's clamped screen area in judge units squared.
float screenArea(const JudgeSample& s) {
    const float* p = s.projection;
    const float aspect = p[0] != 0 ? p[5] / p[0] : 1.0f;
    auto clamp1 = [](float x) { return std::clamp(x, -1.0f, 1.0f); };
    const float w = (clamp1(s.bounds[2]) - clamp1(s.bounds[0])) * 1080 * aspect;
    const float h = (clamp1(s.bounds[3]) - clamp1(s.bounds[1])) * 1080;
    return w > 0 && h > 0 ? w * h : 0.0f;
}

void matrixRecord(char which, const float* m) {
    judderLog("M %c %.3f %.3f %.3f %.1f | %.3f %.3f %.3f %.1f | %.3f %.3f %.3f %.1f\n", which, m[0], m[1], m[2], m[3], m[4],
              m[5], m[6], m[7], m[8], m[9], m[10], m[11]);
}

bool matrixRecordsOn() {
    // The environment is read on first use and the answer is kept for the rest of the run.
    static const bool on = std::getenv("TK_JUDDER_MATRICES") != nullptr;
    return on;
}

// State the evaluations keep from one present to the next (judge thread).
struct EvalState {
    // The last switched key, so that a run of batches with the same key is logged once.
    u64 lastSwitchKey = 0;
    // The last tape whose group lines were written; several presents can blend towards the same
    // tape.
    u64 lastGroupTape = 0;
};
EvalState& evalState() {
    static EvalState s;
    return s;
}

// Vertices near the hero drawn by one matrix group, summed over one present.
struct TrackGroup {
    u32 count = 0;
    // Low starts at the maximum and high at zero, so the first vertex sets both.
    u32 srcLow = 0xFFFFFFFF, srcHigh = 0;
    float offset[3] = {0, 0, 0};
    float nearestNozzle = 1e9f;
    std::set<u64> keys;
};

// The blended camera of each view of tape b and its inverse, made when first asked.
class BlendedViews {
public:
    BlendedViews(const JudgeTape& a, const JudgeTape& b, float alpha) : a_(a), b_(b), alpha_(alpha), views_(b.views.size()) {}
    // Null when the view has no partner or its blend or inverse fails.
    const float* camera(u16 view) { return find(view) ? views_[view].camera : nullptr; }
    const float* inverse(u16 view) { return find(view) ? views_[view].inverse : nullptr; }

private:
    struct Entry {
        u8 state = 0; // 0 not yet made, 1 made, 2 none
        float camera[12], inverse[12];
    };
    bool find(u16 view) {
        if (view >= views_.size()) return false;
        Entry& e = views_[view];
        if (e.state == 0) {
            const s32 pv = entry<s32>(b_.viewPartner, view, -1);
            const bool ok = pv >= 0 && static_cast<size_t>(pv) < a_.views.size() &&
                            blendCamera(a_.views[pv].m, b_.views[view].m, alpha_, e.camera) && invertMtx(e.camera, e.inverse);
            // A failure is remembered as well, so a view without a partner is not tried again for
            // each batch.
            e.state = ok ? 1 : 2;
        }
        return e.state == 1;
    }
    const JudgeTape& a_;
    const JudgeTape& b_;
    float alpha_;
    std::vector<Entry> views_;
};

} // namespace

void AtomicMax::raise(float x) {
    float cur = value.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends either when x is stored or when another
    // thread has stored something at least as large. A NaN fails the comparison and is never
    // stored.
    while (x > cur && !value.compare_exchange_weak(cur, x, std::memory_order_relaxed)) {
    }
}

JudderStats& judderStats() {
    // Not destroyed at exit, because the detached judge thread may still be counting.
    static JudderStats* s = new JudderStats;
    return *s;
}

TrackStats& trackStats() {
    static TrackStats* s = new TrackStats;
    return *s;
}

bool isPerspective(const float p[16]) { return p[14] == -1.0f && p[15] == 0.0f; }

bool projectJudge(const float p[16], const float v[3], float out[2]) {
    const float w = p[12] * v[0] + p[13] * v[1] + p[14] * v[2] + p[15];
    const float x = p[0] * v[0] + p[1] * v[1] + p[2] * v[2] + p[3];
    const float y = p[4] * v[0] + p[5] * v[1] + p[6] * v[2] + p[7];
    const float aspect = p[0] != 0 ? p[5] / p[0] : 1.0f;
    // w is the divisor below. Written as a negation, the test also refuses a NaN.
    if (!(w > 1.0f) || !std::isfinite(x) || !std::isfinite(y)) return false;
    // Multiplying by the aspect gives x the same unit as y: x/w of 0.5 at aspect 1.5 becomes 810,
    // and y/w of 0.5 becomes 540.
    const float sx = x / w * 1080 * aspect, sy = y / w * 1080;
    // 1404 is 1.3 times 1080, so a point may lie up to 30 percent beyond the edge.
    if (!(std::fabs(sx) < 1404 * aspect) || !(std::fabs(sy) < 1404)) return false;
    out[0] = sx;
    out[1] = sy;
    return true;
}

bool blendCamera(const float a[12], const float b[12], float alpha, float out[12]) {
    float ra[12], rb[12];
    std::copy(a, a + 12, ra);
    std::copy(b, b + 12, rb);
    // With the translations removed, blendMatrices sees the rotations alone; blending a view's
    // translation directly would take the eye off the straight line.
    for (int r = 0; r < 3; r++) ra[4 * r + 3] = rb[4 * r + 3] = 0;
    if (!blendMatrices(ra, rb, 4, alpha, out)) return false;
    TapeView va, vb;
    std::copy(a, a + 12, va.m);
    std::copy(b, b + 12, vb.m);
    float ea[3], eb[3], eye[3];
    viewEye(va, ea);
    viewEye(vb, eb);
    lerp3(ea, eb, alpha, eye);
    // The translation is rebuilt as minus the rotation applied to the eye, which sends the eye to
    // the origin. With no rotation and the eye at (0, 0, 10), it is (0, 0, -10).
    for (int r = 0; r < 3; r++)
        out[4 * r + 3] = -(out[4 * r] * eye[0] + out[4 * r + 1] * eye[1] + out[4 * r + 2] * eye[2]);
    return true;
}

// The ideal goes through the blended camera and the drawn vertex through the matrix that was
// really used; both then share the batch's own projection, so the distance between them comes from
// placement alone.
void judgeJudder(const JudgeFrame& f, const std::vector<JudgeSample>& samples) {
    if (!consecutive(f)) return;
    const JudgeTape& a = *f.older;
    const JudgeTape& b = *f.newer;
    const float alpha = f.alpha;
    const float threshold = replaySwitches().judderPx;
    JudderStats& st = judderStats();
    EvalState& es = evalState();
    st.presents++;
    u32 judged = 0, flagged = 0;
    const auto seq = f.sequence;
    const auto tape = static_cast<unsigned long long>(b.number);
    for (const JudgeSample& s : samples) {
        if (!usable(b, s)) continue;
        const s32 vi = slotValue(b, s);
        if (vi < 0) continue;
        const TapeValue& v = b.values[vi];
        // Only 12-word values have a recorded matrix in the copy; for others it holds zeros.
        if (leftToOthers(v) || v.words != 12) continue;
        // The camera between the value's view and its partner.
        const s32 pv = entry<s32>(b.viewPartner, v.view, -1);
        if (v.view >= b.views.size() || pv < 0 || static_cast<size_t>(pv) >= a.views.size()) continue;
        float camera[12], inverseB[12], inverseA[12];
        if (!blendCamera(a.views[pv].m, b.views[v.view].m, alpha, camera) || !invertMtx(b.views[v.view].m, inverseB) ||
            !invertMtx(a.views[pv].m, inverseA))
            continue;
        float mb[12];
        mulMtx(inverseB, b.matrices[vi].data(), mb);
        const Ideal id = idealPlace(a, b, static_cast<size_t>(vi), s.firstVertex, alpha, mb);

        float idealView[3], actualView[3], idealScreen[2], actualScreen[2];
        transformPoint(camera, id.ideal, idealView);
        transformPoint(s.positionMatrix, s.firstVertex, actualView);
        // A batch counts as judged only when both points land on or near the screen.
        if (!projectJudge(s.projection, idealView, idealScreen) || !projectJudge(s.projection, actualView, actualScreen))
            continue;
        judged++;
        const float error = std::hypot(idealScreen[0] - actualScreen[0], idealScreen[1] - actualScreen[1]);
        // For these reasons the replay shows a game frame instead of a blend. They are counted by
        // reason whatever the error and never as flagged.
        const bool frameSwitch = id.why == kTurn || id.why == kSwitch || id.why == kJump;
        if (!frameSwitch) {
            if (!(error > threshold)) continue;
            flagged++;
        }
        const float area = screenArea(s);
        const bool full = fullView(s);
        // An area of 64 is a square of 8 by 8 judge units.
        const bool visible = full && area >= 64;
        const char* label = !full ? "subview" : visible ? "visible" : "tiny";
        st.byWhy[id.why]++;
        if (visible) st.byWhyVisible[id.why]++;
        const char* category = scopeKindName(v.scopeKind);
        const auto key = static_cast<unsigned long long>(v.key);
        const PairMeasure& m = id.measure;
        if (frameSwitch) {
            // Keys A, A, B, A in sequence give three records, because only a direct repeat is left
            // out.
            if (v.key != es.lastSwitchKey) {
                judderLog("S %u %llu %.3f %s cat %s key %016llX site %08X area %.0f %s why %.0f %.2f %.0f world %.0f %.0f %.0f "
                          "src %08X\n",
                          seq, tape, alpha, whyName(id.why), category, key, v.site, area, label, m.angle, m.ratio, m.distance,
                          id.world[0], id.world[1], id.world[2], v.src);
                if (matrixRecordsOn() && id.matrices) {
                    matrixRecord('A', id.ma);
                    matrixRecord('B', id.mb);
                }
            }
            es.lastSwitchKey = v.key;
            continue;
        }
        (visible ? st.flaggedVisible : st.flaggedHidden)++;
        st.worst.raise(error);
        if (visible) st.worstVisible.raise(error);
        judderLog("J %u %llu %.3f %s %.2f cat %s key %016llX site %08X slot %u draw %u act %.0f %.0f ideal %.0f %.0f world %.0f "
                  "%.0f %.0f area %.0f %s why %.0f %.2f %.0f\n",
                  seq, tape, alpha, whyName(id.why), error, category, key, v.site, unsigned{s.matrixSlot},
                  s.marker & kDrawMask, actualScreen[0], actualScreen[1], idealScreen[0], idealScreen[1], id.world[0],
                  id.world[1], id.world[2], area, label, m.angle, m.ratio, m.distance);
    }
    st.batches += judged;
    st.flagged += flagged;
    judderLog("R %u %llu %.3f judged %u flagged %u\n", seq, tape, alpha, judged, flagged);
}

// Brings each drawn vertex back to the world through the inverse of the blended camera and keeps
// those near the hero. The two recorded places of the same vertex then give the straight path it
// should be on. Values in a subview skip the camera steps and the hero distance and are compared
// in their own camera space.
void judgeTrack(const JudgeFrame& f, const std::vector<JudgeSample>& samples) {
    if (!consecutive(f)) return;
    const JudgeTape& a = *f.older;
    const JudgeTape& b = *f.newer;
    const float alpha = f.alpha;
    const CaptureSwitches& cs = captureSwitches();
    EvalState& es = evalState();
    BlendedViews views(a, b, alpha);
    std::unordered_map<u32, u32> occurrences;
    std::map<u64, TrackGroup> groups;
    float hero[3], nozzle[3];
    // heroTrack holds the hero's position in its first three floats and the nozzle's in the next
    // three; both are blended to the moment of this present.
    lerp3(a.heroTrack, b.heroTrack, alpha, hero);
    lerp3(a.heroTrack + 3, b.heroTrack + 3, alpha, nozzle);
    const bool haveNozzle = std::isfinite(nozzle[0] + nozzle[1] + nozzle[2]);
    const bool heroKnown = a.heroTrackFlags != 0 && b.heroTrackFlags != 0;
    // Group lines come from tapes whose number divides by 60, vertex lines from those that divide
    // by 600, so tape 1200 gives both.
    const bool groupTape = b.number % 60 == 0;
    const bool vertexTape = b.number % 600 == 0 && b.number != es.lastGroupTape;
    const auto tape = static_cast<unsigned long long>(b.number);
    u32 judged = 0, flagged = 0, nozzleJudged = 0, nozzleFlagged = 0;
    u64 unknownMatrix = 0, unpaired = 0;
    float worst = 0;
    for (const JudgeSample& s : samples) {
        const u32 draw = s.marker & kDrawMask;
        // Counted before the filters, so prim is the batch's arrival order within its draw even
        // when earlier batches were skipped.
        const u32 prim = occurrences[draw]++;
        if (!usable(b, s) || !fullView(s)) continue;
        const s32 vi = slotValue(b, s);
        const TapeValue* v = vi >= 0 ? &b.values[vi] : nullptr;
        const bool noted = v && !leftToOthers(*v) && v->kind == kPos && v->words == 12;
        const bool own = noted && v->inSubview;
        const float* camera = kIdentity;
        const float* inverse = kIdentity;
        // A batch without a noted matrix borrows the main view's camera, so its nearness to the
        // hero can still be tested.
        if (!own) {
            const u16 view = noted ? v->view : b.mainView;
            camera = views.camera(view);
            inverse = views.inverse(view);
            // find decides both pointers together, so a valid camera implies a valid inverse.
            if (!camera) continue;
        }
        float actualView[3], at[3];
        transformPoint(s.positionMatrix, s.firstVertex, actualView);
        transformPoint(inverse, actualView, at);
        bool nearNozzle = false;
        if (!own) {
            if (!heroKnown || dist3(at, hero) > cs.trackRadius) continue;
            nearNozzle = haveNozzle && dist3(at, nozzle) < 60;
        }
        // Reached after the distance test, so this counts unknown matrices near the hero and not
        // those of the whole scene.
        if (!noted) {
            unknownMatrix++;
            continue;
        }
        const s32 ui = entry<s32>(b.partner, vi, -1);
        if (ui < 0 || static_cast<size_t>(ui) >= a.values.size() || v->key == 0 || v->scopeKind == 2) {
            unpaired++;
            continue;
        }
        // The straight path is not expected of values with either motion class set, so they are
        // left out without being counted.
        if (v->scopeFlagA != 0 || v->scopeFlagC != 0) continue;
        const TapeValue& u = a.values[ui];
        float inverseA[12], inverseB[12];
        if (own) {
            // Both tapes must hold the value in a subview, or the two places would be in different
            // spaces.
            if (!u.inSubview) continue;
            std::copy(kIdentity, kIdentity + 12, inverseA);
            std::copy(kIdentity, kIdentity + 12, inverseB);
        } else if (u.view >= a.views.size() || v->view >= b.views.size() || !invertMtx(a.views[u.view].m, inverseA) ||
                   !invertMtx(b.views[v->view].m, inverseB)) {
            continue;
        }
        float ma[12], mb[12], pa[3], pb[3], ideal[3];
        mulMtx(inverseA, a.matrices[ui].data(), ma);
        mulMtx(inverseB, b.matrices[vi].data(), mb);
        transformPoint(ma, s.firstVertex, pa);
        transformPoint(mb, s.firstVertex, pb);
        lerp3(pa, pb, alpha, ideal);
        const float chord = dist3(pa, pb);
        const float zero[3] = {0, 0, 0};
        // In camera space a large step is taken as a change of place and not judged. The limit
        // grows with depth: 20 at a distance of 100, 50 at 500.
        if (own && chord > std::max(20.0f, 0.1f * dist3(pb, zero))) continue;
        const float worldError = dist3(at, ideal);
        const float off[3] = {at[0] - hero[0], at[1] - hero[1], at[2] - hero[2]};
        // Written before the projection test, so vertices off the screen are listed too; the same
        // holds for the group sums below.
        if (vertexTape)
            trackLog("HV %llu grp %016llX src %08X %.1f %.1f %.1f\n", tape, static_cast<unsigned long long>(v->owner), v->src,
                     off[0], off[1], off[2]);
        if (groupTape && v->owner != 0) {
            TrackGroup& g = groups[v->owner];
            g.count++;
            g.srcLow = std::min(g.srcLow, v->src);
            g.srcHigh = std::max(g.srcHigh, v->src);
            // A sum here; the group line divides it by the vertex count.
            for (int k = 0; k < 3; k++) g.offset[k] += off[k];
            if (haveNozzle) g.nearestNozzle = std::min(g.nearestNozzle, dist3(at, nozzle));
            g.keys.insert(v->key);
        }
        float idealView[3], idealScreen[2], actualScreen[2];
        transformPoint(camera, ideal, idealView);
        if (!projectJudge(s.projection, idealView, idealScreen) || !projectJudge(s.projection, actualView, actualScreen))
            continue;
        judged++;
        nozzleJudged += nearNozzle;
        const float px = std::hypot(idealScreen[0] - actualScreen[0], idealScreen[1] - actualScreen[1]);
        // Off the chord by more than the blend's own rounding of a turn allows, and visibly so.
        const float tolerance = (std::min(4 * alpha * (1 - alpha), 1.0f) * 0.45f + 0.03f) * chord + 1;
        // Both limits must be passed: a large world error far away may be invisible, and a visible
        // one may be within the allowance.
        if (!(worldError > tolerance && px > cs.trackPixels)) continue;
        const float ta[3] = {ma[3], ma[7], ma[11]}, tb[3] = {mb[3], mb[7], mb[11]};
        const float d[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
        const float chord2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        // How far along the chord the vertex was drawn: 0 at the older place, 1 at the newer, and
        // equal to alpha when it is on its path. A chord of almost no length gives 0 instead of a
        // division by zero.
        const float frac =
            chord2 > 1e-6f ? ((at[0] - pa[0]) * d[0] + (at[1] - pa[1]) * d[1] + (at[2] - pa[2]) * d[2]) / chord2 : 0.0f;
        flagged++;
        nozzleFlagged += nearNozzle;
        worst = std::max(worst, px);
        trackLog("H %u %llu f%u %.3f px %.1f w %.1f chord %.1f frac %.2f turn %.0f ostep %.1f cen %d pol %u mm %d noz %d own "
                 "%d key %016llX grp %016llX site %08X src %08X slot %u draw %u prim %u at %.1f %.1f %.1f a %.1f %.1f %.1f b "
                 "%.1f %.1f %.1f\n",
                 f.sequence, tape, b.gameFrame, alpha, px, worldError, chord, frac, rotationAngle(ma, mb, 4), dist3(ta, tb),
                 std::isfinite(b.pivots[vi][0]) ? 1 : 0, unsigned{entry<u8>(b.groupState, vi, 0)},
                 int{entry<u8>(b.sharedOwner, vi, 0)}, nearNozzle ? 1 : 0, own ? 1 : 0,
                 static_cast<unsigned long long>(v->key), static_cast<unsigned long long>(v->owner), v->site, v->src,
                 unsigned{s.matrixSlot}, draw, prim, at[0], at[1], at[2], pa[0], pa[1], pa[2], pb[0], pb[1], pb[2]);
    }
    if (groupTape && b.number != es.lastGroupTape && !groups.empty()) {
        for (const auto& [key, g] : groups) {
            // Groups of seven vertices or fewer get no line.
            if (g.count <= 7) continue;
            const float n = static_cast<float>(g.count);
            trackLog("HG %llu grp %016llX vertices %u matrices %zu src %08X-%08X off %.0f %.0f %.0f nozzle %.0f\n", tape,
                     static_cast<unsigned long long>(key), g.count, g.keys.size(), g.srcLow, g.srcHigh, g.offset[0] / n,
                     g.offset[1] / n, g.offset[2] / n, g.nearestNozzle);
        }
        // Set only after group lines were written, so a present without groups leaves the tape
        // open for the next one.
        es.lastGroupTape = b.number;
    }
    // Written even when nothing was judged, so the log shows that the present was looked at.
    trackLog("HR %u %llu %.3f judged %u flagged %u noz %u %u max %.1f\n", f.sequence, tape, alpha, judged, flagged,
             nozzleJudged, nozzleFlagged, worst);
    TrackStats& st = trackStats();
    st.presents++;
    st.judged += judged;
    st.flagged += flagged;
    st.nozzleJudged += nozzleJudged;
    st.nozzleFlagged += nozzleFlagged;
    st.unknownMatrix += unknownMatrix;
    st.unpaired += unpaired;
    if (flagged) st.worst.raise(worst);
}

void writeJudgeSummaries() {
    // Reading and clearing are one atomic step, so a count added by the judge thread meanwhile
    // lands in this summary or the next and is not lost.
    auto take = [](std::atomic<u64>& c) { return static_cast<unsigned long long>(c.exchange(0, std::memory_order_relaxed)); };
    auto takeMax = [](AtomicMax& m) { return m.value.exchange(0.0f, std::memory_order_relaxed); };
    JudderStats& j = judderStats();
    // The jerk totals are taken inside this branch, so they keep growing until a judged present
    // exists.
    if (judderLogOpen() && j.presents.load() != 0) {
        JerkTotals& jt = jerkTotals();
        const unsigned long long presents = take(j.presents), batches = take(j.batches);
        unsigned long long why[8], visible[8];
        for (int i = 0; i < 8; i++) {
            why[i] = take(j.byWhy[i]);
            visible[i] = take(j.byWhyVisible[i]);
        }
        // These three are taken only to restart them; the line below reports the counts by reason
        // instead.
        take(j.flagged);
        take(j.flaggedVisible);
        take(j.flaggedHidden);
        const float worst = takeMax(j.worst), worstVisible = takeMax(j.worstVisible);
        log("[judder] %llu in-between frames, %llu tagged draws judged. DEFECTS (off the ideal by more than %.1f px): blend "
            "%llu, camera %llu, other %llu; visible (full view, >= %.0f px2): blend %llu, camera %llu, other %llu. Game-frame "
            "switches (policy): turn %llu, switch %llu, jump %llu (visible %llu / %llu / %llu). Worst %.1f px (visible %.1f); "
            "identity check: %llu of %llu tagged matrices and %llu of %llu CPU-built blocks jumped there and back",
            presents, batches, replaySwitches().judderPx, why[kBlend], why[kCamera], why[kOther], 64.0, visible[kBlend],
            visible[kCamera], visible[kOther], why[kTurn], why[kSwitch], why[kJump], visible[kTurn], visible[kSwitch],
            visible[kJump], worst, worstVisible, take(jt.positionsJerking), take(jt.positionsExamined),
            take(jt.blocksJerking), take(jt.blocksExamined));
    }
    TrackStats& t = trackStats();
    if (trackLogOpen() && t.presents.load() != 0) {
        const unsigned long long presents = take(t.presents), judged = take(t.judged), flagged = take(t.flagged);
        const float worst = takeMax(t.worst);
        const unsigned long long nj = take(t.nozzleJudged), nf = take(t.nozzleFlagged), unknown = take(t.unknownMatrix),
                                 unpaired = take(t.unpaired);
        log("[track] %llu in-betweens: %llu vertices near Tamro judged, %llu off their path (> %.0f px; worst %.1f); near the "
            "nozzle %llu judged, %llu off; %llu without a known matrix, %llu unpaired",
            presents, judged, flagged, captureSwitches().trackPixels, worst, nj, nf, unknown, unpaired);
    }
}

namespace testing {
void resetJudgeEvaluations() {
    evalState() = EvalState{};
    // The fold stores zero in every counter passed, whatever its atomic type.
    auto zero = [](auto&... c) { (c.store(0), ...); };
    JudderStats& j = judderStats();
    zero(j.presents, j.batches, j.flagged, j.flaggedVisible, j.flaggedHidden, j.worst.value, j.worstVisible.value);
    for (int i = 0; i < 8; i++) zero(j.byWhy[i], j.byWhyVisible[i]);
    TrackStats& t = trackStats();
    zero(t.presents, t.judged, t.flagged, t.nozzleJudged, t.nozzleFlagged, t.unknownMatrix, t.unpaired, t.worst.value);
}
} // namespace testing

} // namespace recomp::interp
