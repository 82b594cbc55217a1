// View pairs and the blend, re-view and shift of single values under them.
#include "recomp/interp/view_pair.h"

#include "recomp/interp/blendable.h"
#include "recomp/interp/identity.h"
#include "recomp/interp/replay.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/tape_forms.h"
#include "recomp/interp/tape_helpers.h"
#include "recomp/interp/values.h"
#include "recomp/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

namespace recomp::interp {

namespace {

// Each thread keeps its own pairs. A deque is used because push_back leaves existing elements in
// place, so pointers handed out by viewPair hold until clearViewPairs.
std::deque<ViewPair>& pairCache() {
    static thread_local std::deque<ViewPair>* c = new std::deque<ViewPair>;
    return *c;
}

// Alpha is not clamped; 10 toward 20 at 0.25 gives 12.5.
void lerpWords(const float* a, const float* b, int n, float alpha, float* out) {
    for (int i = 0; i < n; i++) out[i] = a[i] + (b[i] - a[i]) * alpha;
}

// Writes every word or none. The end is computed in 64 bits, so a large offset cannot wrap around
// and pass the size test.
void writeWords(const TapeValue& v, const float* words, u32 n) {
    std::vector<u8>& out = replayScratch().out;
    if (u64{v.offset} + 4 * u64{n} > out.size()) return;
    for (u32 i = 0; i < n; i++) storeBeFloat(out.data() + v.offset + 4 * i, words[i]);
}

// A non-empty table in the replay scratch replaces the tape's own as a whole. The result is -1 for
// a view past the table's end.
s32 partnerView(const Tape& b, u16 view) {
    const std::vector<s32>& table = replayScratch().viewPartner.empty() ? b.viewPartner : replayScratch().viewPartner;
    return view < table.size() ? table[view] : -1;
}

// Degrees between column j of two row-major 3x4 matrices. Dividing by both lengths takes scale
// out, and the clamp keeps rounding from pushing the cosine outside what acos accepts.
float columnAngle(const float* a, const float* b, int j) {
    const float d = a[j] * b[j] + a[4 + j] * b[4 + j] + a[8 + j] * b[8 + j];
    const float la = std::sqrt(a[j] * a[j] + a[4 + j] * a[4 + j] + a[8 + j] * a[8 + j]);
    const float lb = std::sqrt(b[j] * b[j] + b[4 + j] * b[4 + j] + b[8 + j] * b[8 + j]);
    return std::acos(std::clamp(d / (la * lb), -1.0f, 1.0f)) * 57.2958f;
}

} // namespace

void clearViewPairs() { pairCache().clear(); }

// Several views of a may be paired with the same ib; the earliest one made wins. On false, out is
// left as it was.
bool blendedView(u16 ib, float out[12]) {
    for (const ViewPair& p : pairCache()) {
        if ((p.key & 0xFFFF) != ib || !p.valid || p.cut) continue;
        std::copy(p.blended.m, p.blended.m + 12, out);
        return true;
    }
    return false;
}

// A cut pair may also be valid, giving state 3. State 0 is a pair that failed, for which viewPair
// returns null.
void viewPairStates(std::vector<std::pair<u32, u8>>& out) {
    out.clear();
    for (const ViewPair& p : pairCache()) out.emplace_back(p.key, static_cast<u8>((p.valid ? 1 : 0) | (p.cut ? 2 : 0)));
}

// lerp holds a's world-space words followed directly by b's, 9 each for a normal matrix and 12
// each otherwise. The camera is applied after the lerp, as in blendMatrixPair.
void lerpPlannedMatrix(const ViewPair& pair, const PlannedMatrix& m, const float* lerp, float alpha, float* out) {
    float w[12];
    const int n = m.normal ? 9 : 12;
    lerpWords(lerp, lerp + n, n, alpha, w);
    if (m.normal)
        rotate3x3(pair.blended, w, out);
    else
        mulMtx(pair.blended, w, out);
}

// Alpha is not part of the cache key, so the cache must be emptied before asking at another alpha.
// Failed pairs are cached as well and give null again without being recomputed.
const ViewPair* viewPair(const Tape* a, u16 ia, const Tape& b, u16 ib, float alpha) {
    if (!a || ia >= a->views.size() || ib >= b.views.size()) return nullptr;
    // View 2 of a with view 5 of b gives 0x00020005.
    const u32 key = u32{ia} << 16 | ib;
    for (const ViewPair& p : pairCache())
        if (p.key == key) return p.valid || p.cut ? &p : nullptr;
    const TapeView& va = a->views[ia];
    const TapeView& vb = b.views[ib];
    float eyeA[3], eyeB[3];
    viewEye(va, eyeA);
    viewEye(vb, eyeB);
    const float moved = std::sqrt((eyeA[0] - eyeB[0]) * (eyeA[0] - eyeB[0]) + (eyeA[1] - eyeB[1]) * (eyeA[1] - eyeB[1]) +
                                  (eyeA[2] - eyeB[2]) * (eyeA[2] - eyeB[2]));
    // The dot product of the two third rows is the cosine of the turn between the viewing axes
    // when the rows have unit length; 0.866 is about 30 degrees.
    const float turn = va.m[8] * vb.m[8] + va.m[9] * vb.m[9] + va.m[10] * vb.m[10];
    // Written as a negated comparison so that a NaN distance also counts as a cut.
    bool cut = !(moved <= 250.0f) || turn < 0.866f;
    if (ib == b.mainView && partnerView(b, ib) == ia) {
        // The tape analysis decided the main camera's cut with more than the two matrices.
        cut = b.cut;
    } else if (cut && b.mainView != kNone16 && b.mainView != ib && partnerView(b, b.mainView) >= 0 &&
               relDiff(vb.m, b.views[b.mainView].m) < 0.001f) {
        // A view that nearly equals the main one shares the main camera's pair and so its cut
        // decision. The returned key then names the main view instead of ib, and nothing is cached
        // under ib. The nested call has the main view and its partner, so it takes the branch
        // above and goes no deeper.
        return viewPair(a, static_cast<u16>(partnerView(b, b.mainView)), b, b.mainView, alpha);
    }
    if (selfCheckArmed())
        log("[interp]   view pair a%u b%u: eye moved %.0f, turned %.1f deg%s", ia, ib, moved,
            std::acos(std::clamp(turn, -1.0f, 1.0f)) * 57.2958f, cut ? " CUT" : "");
    ViewPair p;
    p.key = key;
    p.cut = cut;
    std::copy(va.m, va.m + 12, p.viewA.m);
    std::copy(vb.m, vb.m + 12, p.viewB.m);
    // Any failure here leaves valid at 0, but the pair is still stored. Orthonormal views are
    // required because normals and lights are later taken to world space by the transposed
    // rotation instead of an inverse.
    if (isOrthonormal(va) && isOrthonormal(vb) && blendMatrices(va.m, vb.m, 4, alpha, p.blended) &&
        invertMtx(va.m, p.inverseA) && invertMtx(vb.m, p.inverseB)) {
        // The eye travels the straight line between the two eyes.
        float eye[3];
        for (int i = 0; i < 3; i++) eye[i] = eyeA[i] + alpha * (eyeB[i] - eyeA[i]);
        // The translation must be minus the blended rotation times the eye, so that the camera
        // maps its eye to the origin. With no rotation and the eye at (10, 0, 0) it is (-10, 0,
        // 0). Blending the two translation columns instead would bend the eye's path while the
        // camera turns.
        for (int r = 0; r < 3; r++)
            p.blended[4 * r + 3] = -(p.blended[4 * r] * eye[0] + p.blended[4 * r + 1] * eye[1] + p.blended[4 * r + 2] * eye[2]);
        // Comes last because it needs the translation just rebuilt.
        p.valid = invertMtx(p.blended, p.inverseBlended);
    }
    pairCache().push_back(p);
    return p.valid || p.cut ? &pairCache().back() : nullptr;
}

// Keeps b's world placement and changes just the camera: view B is undone, then the blended camera
// applied. On false, out is untouched, so callers can fall back to the captured words.
bool reViewWords(const ViewPair& pair, u16 count, u32 kind, const float* in, float* out) {
    if (!pair.valid || pair.cut) return false;
    if (kind == kPos && count == 12) {
        float w[12];
        mulMtx(pair.inverseB, in, w);
        mulMtx(pair.blended, w, out);
        return true;
    }
    if (kind == kNrm && count == 9) {
        float w[9];
        rotate3x3ByTranspose(pair.viewB, in, w);
        rotate3x3(pair.blended, w, out);
        return true;
    }
    if (kind == kLight && count == 6) {
        // The first three words are a point, so view B's translation is taken off before its
        // rotation is undone. The last three are a direction and get the rotation alone.
        float p[3] = {in[0] - pair.viewB[3], in[1] - pair.viewB[7], in[2] - pair.viewB[11]}, w[3], d[3];
        rotateByTranspose(pair.viewB, p, w);
        rotateByTranspose(pair.viewB, in + 3, d);
        rotatePoint(pair.blended, w, out);
        out[0] += pair.blended[3];
        out[1] += pair.blended[7];
        out[2] += pair.blended[11];
        rotatePoint(pair.blended, d, out + 3);
        return true;
    }
    return false;
}

// The views come from the pair's key, not from the values, because viewPair may have answered with
// the main camera's pair. The forms then match the matrices used here.
void pairForms(const ViewPair& p, const Tape& a, s32 indexA, const float* wordsA, const Tape& b, s32 indexB,
               const float* wordsB, bool normal, PairForms& out) {
    auto one = [normal](const Tape& t, s32 index, u16 view, const float* inverse, const float* camera,
                        const float* words, MatrixForm& spare) -> const MatrixForm* {
        // A negative index means the words have no stored value behind them, so the form is worked
        // out from the words.
        if (index >= 0)
            if (const MatrixForm* kept = tapeForm(t, static_cast<u32>(index), view)) return kept;
        float w[12];
        if (normal)
            rotate3x3ByTranspose(camera, words, w);
        else
            mulMtx(inverse, words, w);
        makeForm(w, normal ? 3 : 4, spare);
        return &spare;
    };
    out.a = one(a, indexA, static_cast<u16>(p.key >> 16), p.inverseA, p.viewA, wordsA, out.spareA);
    out.b = one(b, indexB, static_cast<u16>(p.key & 0xFFFF), p.inverseB, p.viewB, wordsB, out.spareB);
}

// Reads a and may repoint b at fixedB; the turn fix below does the reverse, so pointers into the
// forms must be taken after both.
bool fixAxisFlip(PairForms& f) { return fixAxisFlip(*f.a, f.b, f.fixedB); }
bool fixSymmetryTurn(PairForms& f) { return fixSymmetryTurn(f.a, *f.b, f.fixedA); }

// True means out is filled, possibly with b's captured words at a cut. On false, out has not been
// written and the caller must show the value another way.
bool blendMatrixPair(const Tape* a, u16 va, const float* wordsA, const Tape& b, const TapeValue& vb,
                     const float* wordsB, float alpha, float* out, s32 indexA, s32 indexB) {
    if (vb.view == kNone16 || va == kNone16) return false;
    const s32 partner = partnerView(b, vb.view);
    // Here a's words belong to a different camera than the one b's view is paired with, so they
    // are ignored.
    if (partner >= 0 && partner != va) {
        // Drawn under another camera than its partner: keep b's placement under the blended camera.
        const ViewPair* p = viewPair(a, static_cast<u16>(partner), b, vb.view, alpha);
        // b's words are copied as captured when there is no usable pair or the value's shape is
        // not one reViewWords handles.
        if (!p || p->cut || !reViewWords(*p, vb.words, vb.kind, wordsB, out)) std::copy(wordsB, wordsB + vb.words, out);
        replayScratch().crossCamera++;
        return true;
    }
    const ViewPair* p = viewPair(a, va, b, vb.view, alpha);
    if (!p) return false;
    if (p->cut) {
        std::copy(wordsB, wordsB + vb.words, out);
        return true;
    }
    const bool linear = replayScratch().linearFlag;
    if (vb.kind == kNrm && vb.words == 9) {
        PairForms f;
        pairForms(*p, *a, indexA, wordsA, b, indexB, wordsB, true, f);
        float w[9];
        MatrixBlend mb;
        // A plain lerp also skips the two fix-ups, which serve the prepared blend.
        const bool lerp = linear || handednessBreak(*f.a, *f.b);
        if (lerp) {
            lerpWords(f.a->m, f.b->m, 9, alpha, w);
        } else {
            // The order matters: the turn fix compares a with b as the flip fix left it.
            fixAxisFlip(f);
            fixSymmetryTurn(f);
            // Unlike the position path below, a normal matrix that cannot be prepared is refused
            // instead of lerped.
            if (!prepareMatrixBlend(*f.a, *f.b, mb)) return false;
            blendPrepared(mb, f.a->m, f.b->m, alpha, w);
        }
        // The words are recorded in world space, before the blended camera is applied.
        if (blendPlan().recording) notePlannedMatrix(p->key, true, lerp, f.a->m, f.b->m, mb);
        rotate3x3(p->blended, w, out);
        return true;
    }
    if (vb.kind == kLight && vb.words == 6) {
        float pa[3] = {wordsA[0] - p->viewA[3], wordsA[1] - p->viewA[7], wordsA[2] - p->viewA[11]};
        float pb[3] = {wordsB[0] - p->viewB[3], wordsB[1] - p->viewB[7], wordsB[2] - p->viewB[11]};
        float wpa[3], wpb[3], da[3], db[3], pos[3], dir[3];
        rotateByTranspose(p->viewA, pa, wpa);
        rotateByTranspose(p->viewB, pb, wpb);
        rotateByTranspose(p->viewA, wordsA + 3, da);
        rotateByTranspose(p->viewB, wordsB + 3, db);
        lerpWords(wpa, wpb, 3, alpha, pos);
        // This straight blend stands unless the arc below can replace it.
        lerpWords(da, db, 3, alpha, dir);
        const float la = std::sqrt(da[0] * da[0] + da[1] * da[1] + da[2] * da[2]);
        const float lb = std::sqrt(db[0] * db[0] + db[1] * db[1] + db[2] * db[2]);
        // Both lengths are divisors below, so directions that are near zero or not finite keep the
        // straight blend.
        if (la > 1e-6f && lb > 1e-6f && std::isfinite(la) && std::isfinite(lb)) {
            const float c = std::clamp((da[0] * db[0] + da[1] * db[1] + da[2] * db[2]) / (la * lb), -1.0f, 1.0f);
            const float theta = std::acos(c);
            // Near 0 the sine divisor vanishes, and near pi (3.1416) opposite directions define no
            // single arc.
            if (theta > 0.001f && theta < 3.1f) {
                // Halfway between (1, 0, 0) and (0, 1, 0), theta is 90 degrees and both weights
                // are 0.707, giving (0.707, 0.707, 0) of length 1. The straight blend gives (0.5,
                // 0.5, 0), which is shorter. Length is blended separately.
                const float s = std::sin(theta), wa = std::sin((1 - alpha) * theta) / s, wb = std::sin(alpha * theta) / s;
                const float l = la + (lb - la) * alpha;
                for (int i = 0; i < 3; i++) dir[i] = (wa * da[i] / la + wb * db[i] / lb) * l;
            }
        }
        rotatePoint(p->blended, pos, out);
        out[0] += p->blended[3];
        out[1] += p->blended[7];
        out[2] += p->blended[11];
        rotatePoint(p->blended, dir, out + 3);
        return true;
    }
    if (vb.kind != kPos || vb.words != 12) return false;
    PairForms f;
    pairForms(*p, *a, indexA, wordsA, b, indexB, wordsB, false, f);
    // A forced break skips the fix-ups and goes to the word-by-word lerp.
    const bool forced = handednessBreak(*f.a, *f.b) || mirrorBreak(vb.scopeFlagA, *f.a, *f.b);
    if (!forced && !linear) {
        fixAxisFlip(f);
        fixSymmetryTurn(f);
    }
    const float* wa = f.a->m;
    const float* wb = f.b->m;
    float w[12];
    const ReplaySwitches& sw = replaySwitches();
    if (sw.twistLog && alpha < 0.3f) {
        const float turn = rotationAngle(wa, wb, 4);
        if (turn > 30) {
            const float dx = wa[3] - wb[3], dy = wa[7] - wb[7], dz = wa[11] - wb[11];
            std::fprintf(sw.twistLog, "%llu site %08X src %08X key %016llX turn %.0f axes %.0f %.0f %.0f move %.1f at %.0f %.0f %.0f\n",
                         static_cast<unsigned long long>(b.number), vb.site, vb.src,
                         static_cast<unsigned long long>(vb.key), turn, columnAngle(wa, wb, 0), columnAngle(wa, wb, 1),
                         columnAngle(wa, wb, 2), std::sqrt(dx * dx + dy * dy + dz * dz), wb[3], wb[7], wb[11]);
        }
    }
    MatrixBlend mb;
    // Preparation is tried last, so mb stays unprepared when an earlier condition already asks for
    // the lerp. If it fails, the lerp takes over.
    const bool lerp = forced || linear || f.a->degenerate || f.b->degenerate || !prepareMatrixBlend(*f.a, *f.b, mb);
    if (lerp)
        lerpWords(wa, wb, 12, alpha, w);
    else
        blendPrepared(mb, wa, wb, alpha, w);
    if (blendPlan().recording) notePlannedMatrix(p->key, false, lerp, wa, wb, mb);
    // The upper bound is exclusive, so equal bounds log nothing.
    if (vb.src >= sw.mtxDumpLo && vb.src < sw.mtxDumpHi) {
        log("[mtx] seq %llu alpha %.3f src %08X key %016llX", static_cast<unsigned long long>(b.number), alpha, vb.src,
            static_cast<unsigned long long>(vb.key));
        for (auto [label, m] : {std::pair{"A", wa}, {"B", wb}, {"T", w}})
            log("[mtx]   %s %7.3f %7.3f %7.3f %8.1f | %7.3f %7.3f %7.3f %8.1f | %7.3f %7.3f %7.3f %8.1f", label, m[0], m[1],
                m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11]);
    }
    mulMtx(p->blended, w, out);
    return true;
}

bool reView(const Tape* a, const Tape& b, const TapeValue& v, float alpha) {
    // The limit of 16 words matches the local buffers below. A value with key 0 is accepted just
    // when it is scoped.
    if (v.category != kPlain || v.words > 16 || (v.key == 0 && !v.scoped)) return false;
    if (v.kind != kPos && v.kind != kNrm && v.kind != kLight) return false;
    // Only the view needs a partner in a; the value itself needs none. A cut pair ends in false
    // through reViewWords, leaving the bytes as they are.
    const s32 partner = partnerView(b, v.view);
    if (v.view == kNone16 || partner < 0) return false;
    const ViewPair* p = viewPair(a, static_cast<u16>(partner), b, v.view, alpha);
    if (!p) return false;
    float in[16], out[16];
    for (u32 i = 0; i < v.words; i++) in[i] = tapeFloat(b.bytes, v.offset, i);
    if (!reViewWords(*p, v.words, v.kind, in, out)) return false;
    writeWords(v, out, v.words);
    return true;
}

void Snapper::operator()(const TapeValue& v, const float* wordsA, const float* wordsB) const {
    ReplayStats& s = replayStats();
    // Kinds from 6 up share the last counter.
    const u32 kind = std::min<u32>(v.kind, 6);
    s.snapped++;
    s.snappedKind[kind]++;
    u32& lines = replayScratch().snapLines[kind];
    // Logging stops after 12 lines per kind, while the counters go on.
    if (selfCheckArmed() && lines < 12) {
        lines++;
        char line[512];
        int n = std::snprintf(line, sizeof line, "[interp]   snap kind %u cat %s site %08X slot %u:", v.kind,
                              scopeKindName(v.scopeKind), v.site, v.slot);
        if (wordsA && wordsB)
            for (u32 i = 0; i < std::min<u32>(v.words, 16) && n < 480; i++)
                n += std::snprintf(line + n, sizeof line - n, " %.2f>%.2f", wordsA[i], wordsB[i]);
        log("%s", line);
    }
    // The result is ignored on purpose: if the value cannot be re-viewed, its bytes in the
    // replay's copy stay unchanged.
    reView(a, b, v, alpha);
}

bool GroupShifter::operator()(const TapeValue& v) const {
    if (v.anchor < 0 || static_cast<size_t>(v.anchor) >= b.anchors.size()) return false;
    const std::array<float, 3>& m = b.anchors[v.anchor];
    // The anchor holds the motion up to b, so the share still to come is taken off: a motion of 8
    // at alpha 0.25 moves the value back by 6, and at alpha 1 by nothing.
    const float e = 1.0f - alpha;
    std::vector<u8>& out = replayScratch().out;
    if (v.kind == kVerts && v.category == kPlain) {
        for (u32 i = 0; i < v.words; i++)
            for (u32 c = 0; c < 3; c++) {
                // For these values words counts vertices, fallbackKey is a byte offset into the
                // block and role is the stride. With offset 100, fallbackKey 2 and role 16,
                // component 1 of vertex 3 lies at 100 + 2 + 48 + 4 = 154.
                const u64 at = v.offset + v.fallbackKey + u64{i} * v.role + 4 * c;
                if (at + 4 > out.size()) continue;
                storeBeFloat(out.data() + at, vertexFloat(b.bytes, v, i, c) - m[c] * e);
            }
        replayStats().bornMoving++;
        return true;
    }
    if (v.kind == kPos && v.words == 12 && v.category == kPlain && !v.inSubview) {
        const s32 partner = partnerView(b, v.view);
        if (v.view == kNone16 || partner < 0) return false;
        const ViewPair* p = viewPair(a, static_cast<u16>(partner), b, v.view, alpha);
        // Tested before any write, so false leaves the value for the caller to treat otherwise.
        if (!p || !p->valid || p->cut) return false;
        float mb[12], w[12], o[12];
        for (u32 i = 0; i < 12; i++) mb[i] = tapeFloat(b.bytes, v.offset, i);
        // The motion is in world space, so view B is undone first. Only the translation column is
        // shifted; the rotation stays b's.
        mulMtx(p->inverseB, mb, w);
        w[3] -= m[0] * e;
        w[7] -= m[1] * e;
        w[11] -= m[2] * e;
        mulMtx(p->blended, w, o);
        writeWords(v, o, 12);
        replayStats().bornMoving++;
        return true;
    }
    return false;
}

bool LightAttenuationChanged::operator()() const {
    // The six floats compared lie in the 24 bytes before the value, so a smaller offset would
    // reach before the start of the tape.
    if (value.kind != kLight || value.offset < 24 || offsetA < 24) return false;
    for (u32 i = 0; i < 6; i++) {
        const float x = loadBeFloat(bytesA + offsetA - 24 + 4 * i), y = loadBeFloat(bytesB + value.offset - 24 + 4 * i);
        // The tolerance is 2% of the larger magnitude, with a floor of 0.001 so that noise around
        // zero does not count. From 1.0, a step to 1.03 is a change (0.03 against 0.0206) and one
        // to 1.01 is not.
        if (std::fabs(x - y) > 0.02f * std::max({std::fabs(x), std::fabs(y), 0.001f})) return true;
    }
    return false;
}

} // namespace recomp::interp
