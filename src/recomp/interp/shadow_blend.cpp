// Shadow camera blending and the projected-texture matrices built on it.
#include "recomp/interp/shadow_blend.h"

#include "recomp/interp/replay_switches.h"
#include "recomp/interp/tape_helpers.h"

#include <cmath>

namespace recomp::interp {

namespace {

// Keeps the blended shadow camera and its two projections, one set per thread, as are the two maps
// of object matrices. blendShadowCamera and indexShadowProjections for both tapes must run on the
// same thread before a projected texture is blended. A texture matrix is then rebuilt as a blended
// projection times an object matrix.
thread_local ShadowBlend gBlend;

// Gives each draw two keys, one for slots below 64 and one for the rest: draw 5 has 10 for slot 30
// and 11 for slot 64.
u32 projectionKey(u32 draw, u32 slot) { return draw * 2 + (slot >= 64 ? 1 : 0); }

void lerp12(const float* a, const float* b, float alpha, float* out) {
    for (int i = 0; i < 12; i++) out[i] = a[i] + (b[i] - a[i]) * alpha;
}

TapeView asView(const float* m) {
    TapeView v;
    std::copy(m, m + 12, v.m);
    return v;
}

// projectionB only when it reproduces the captured words strictly better.
const Mtx34& chooseProjection(const Tape& b, const Mtx34& s, const float* words) {
    // The object matrix was derived through shadowA from the first value accepted under its key,
    // so another value with that key may fit shadowB better.
    float x[12], y[12];
    mulMtx(b.shadowCamera.shadowA, s, x);
    mulMtx(b.shadowCamera.shadowB, s, y);
    return relDiff(y, words) < relDiff(x, words) ? gBlend.projectionB : gBlend.projectionA;
}

} // namespace

const ShadowBlend& shadowBlend() { return gBlend; }
// Allocated once per thread and never deleted, so no destructor runs when the thread ends.
ShadowProjectionMap& shadowMapA() {
    static thread_local ShadowProjectionMap* m = new ShadowProjectionMap;
    return *m;
}
ShadowProjectionMap& shadowMapB() {
    static thread_local ShadowProjectionMap* m = new ShadowProjectionMap;
    return *m;
}

void blendShadowCamera(const Tape* a, const Tape& b, float alpha) {
    // Reset first, so that each early return below leaves no blend of an earlier pair behind.
    gBlend = ShadowBlend{};
    if (!a || !a->shadowCamera.set || !b.shadowCamera.set) return;
    const TapeView ca = asView(a->shadowCamera.camera), cb = asView(b.shadowCamera.camera);
    float eyeA[3], eyeB[3];
    viewEye(ca, eyeA);
    viewEye(cb, eyeB);
    const float dx = eyeA[0] - eyeB[0], dy = eyeA[1] - eyeB[1], dz = eyeA[2] - eyeB[2];
    // Written as a negated test so that a NaN distance is refused too.
    if (!(std::sqrt(dx * dx + dy * dy + dz * dz) <= 250.0f)) return;
    // 0.866 is the cosine of 30 degrees: third rows 25 degrees apart (0.906) pass, 35 degrees
    // (0.819) do not.
    if (ca.m[8] * cb.m[8] + ca.m[9] * cb.m[9] + ca.m[10] * cb.m[10] < 0.866f) return;
    float invA[12], invB[12];
    if (!isOrthonormal(ca) || !isOrthonormal(cb) || !invertMtx(ca.m, invA) || !invertMtx(cb.m, invB)) return;
    Mtx34 cam;
    if (!blendMatrices(ca.m, cb.m, 4, alpha, cam)) return;
    // Rebuilds the translation so that the eye moves in a straight line. With no rotation, eyes at
    // x 0 and 10 and alpha 0.25, the eye is at 2.5 and cam[3] is -2.5.
    if (!replaySwitches().lightArc) {
        float eye[3];
        for (int i = 0; i < 3; i++) eye[i] = eyeA[i] + alpha * (eyeB[i] - eyeA[i]);
        for (int r = 0; r < 3; r++) cam[4 * r + 3] = -(cam[4 * r] * eye[0] + cam[4 * r + 1] * eye[1] + cam[4 * r + 2] * eye[2]);
    }
    float pa[12], pb[12], p[12], qb[12];
    // Multiplying by the inverse camera takes the camera out of the shadow matrix, so the
    // remaining projection can be blended by entry and put back on the blended camera.
    mulMtx(a->shadowCamera.shadowA, invA, pa);
    mulMtx(b.shadowCamera.shadowA, invB, pb);
    lerp12(pa, pb, alpha, p);
    gBlend.blendedCamera = cam;
    mulMtx(p, cam, gBlend.projectionA);
    // The second projection comes from b alone and only its camera is blended.
    mulMtx(b.shadowCamera.shadowB, invB, qb);
    mulMtx(qb, cam, gBlend.projectionB);
    gBlend.valid = 1;
}

void indexShadowProjections(const Tape& tape, ShadowProjectionMap& map) {
    map.clear();
    if (!tape.shadowCamera.set) return;
    for (const TapeValue& v : tape.values) {
        if (v.category != kProjectedTexture || v.words != 12) continue;
        const u32 key = projectionKey(v.draw, v.slot);
        // The first accepted value keeps the key; one rejected below leaves it free for a later
        // value.
        if (map.count(key)) continue;
        float t[12];
        for (u32 i = 0; i < 12; i++) t[i] = tapeFloat(tape.bytes, v.offset, i);
        Mtx34 s;
        if (!relativeMtx(tape.shadowCamera.shadowA, t, s)) continue;
        auto dot = [&s](int i, int j) { return s[i] * s[j] + s[4 + i] * s[4 + j] + s[8 + i] * s[8 + j]; };
        // Accepts only matrices whose columns are nearly perpendicular: (1,0,0) and (0.1,1,0) give
        // 0.1 and are refused.
        if (std::fabs(dot(0, 1)) + std::fabs(dot(0, 2)) + std::fabs(dot(1, 2)) < 0.05f) map.emplace(key, s);
    }
}

bool blendShadowProjection(u32 slotA, u32 drawA, const Tape& b, const TapeValue& vb, const float* wordsB, float alpha,
                           float* out) {
    if (!gBlend.valid || vb.words != 12) return false;
    const auto ia = shadowMapA().find(projectionKey(drawA, slotA));
    const auto ib = shadowMapB().find(projectionKey(vb.draw, vb.slot));
    if (ia == shadowMapA().end() || ib == shadowMapB().end()) return false;
    const Mtx34& proj = chooseProjection(b, ib->second, wordsB);
    Mtx34 s;
    // When the matrices cannot be blended as such, their entries are interpolated instead.
    if (!blendMatrices(ia->second, ib->second, 4, alpha, s)) lerp12(ia->second, ib->second, alpha, s);
    mulMtx(proj, s, out);
    return true;
}

// For a value without an older partner: the object matrix stays as recorded in b, and only the
// projection follows the blend.
bool shadowProjectionUnpaired(const Tape& b, const TapeValue& vb, const float* words, const ViewPair* pair, float* out) {
    if (!gBlend.valid || vb.words != 12) return false;
    const auto ib = shadowMapB().find(projectionKey(vb.draw, vb.slot));
    if (ib == shadowMapB().end()) return false;
    const Mtx34* r = &ib->second;
    const Mtx34& proj = chooseProjection(b, ib->second, words);
    // An object part that is the inverse of b's camera follows the blended camera.
    if (pair && vb.slot >= 64 && pair->valid && !pair->cut && relDiff(ib->second, pair->inverseB) < 0.05f)
        r = &pair->inverseBlended;
    mulMtx(proj, *r, out);
    return true;
}

} // namespace recomp::interp
