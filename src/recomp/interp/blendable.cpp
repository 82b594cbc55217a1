// Blendability tests, pivot measures, spin tracking and the orientation fix-ups.
#include "recomp/interp/blendable.h"

#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"

#include <algorithm>
#include <cmath>

namespace recomp::interp {

namespace {

// Rows lie `stride` floats apart, so column j is m[j], m[stride + j] and m[2 * stride + j] in both
// 3x4 and 3x3 matrices.
float colLen(const float* m, int stride, int j) {
    const float x = m[j], y = m[stride + j], z = m[2 * stride + j];
    return std::sqrt(x * x + y * y + z * z);
}

// One pair of scales: neither may be over 16 times the other once the larger is noticeable.
bool scalesAgree(float a, float b) {
    a = std::fabs(a);
    b = std::fabs(b);
    // Two nearly vanished scales agree whatever their ratio: 0.001 against 0.04 passes although
    // one is 40 times the other.
    if (std::max(a, b) <= 0.05f) return true;
    return !(a > 16 * b + 0.0001f || b > 16 * a + 0.0001f);
}

bool decompositionScalesAgree(const MtxDecomposition& a, const MtxDecomposition& b) {
    return scalesAgree(a.xScale, b.xScale) && scalesAgree(a.yScale, b.yScale) && scalesAgree(a.zScale, b.zScale);
}

// For unit quaternions this is the cosine of half the angle between the two rotations. q and -q
// are the same rotation, so callers take the absolute value.
float quatDot(const MtxDecomposition& a, const MtxDecomposition& b) {
    return a.qx * b.qx + a.qy * b.qy + a.qz * b.qz + a.qw * b.qw;
}

float dist3(const float* a, const float* b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

} // namespace

bool isBlendable(u32 kind, const float* a, const float* b, u16 count, float spin) {
    switch (kind) {
    case kPos:
    case kNrm: {
        MatrixForm fa, fb;
        const int stride = kind == kPos ? 4 : 3;
        makeForm(a, stride, fa);
        makeForm(b, stride, fb);
        return isBlendable(kind, fa, fb, count, spin);
    }
    case kTex: {
        if (count == 0) return true;
        auto allZero = [count](const float* w) { return std::all_of(w, w + count, [](float x) { return x == 0.0f; }); };
        const bool za = allZero(a), zb = allZero(b);
        // An all-zero matrix pairs with another all-zero one and with nothing else.
        if (za || zb) return za && zb;
        float angA, sA, angB, sB;
        // When both matrices read as similarities the answer is settled here; a refusal does not
        // fall through to the word tests below.
        if (count == 8 && readTexSimilarity(a, &angA, &sA) && readTexSimilarity(b, &angB, &sB))
            return std::fabs(angleDelta(angA, angB)) <= 2.6f && !(sA > 2 * sB) && !(sB > 2 * sA);
        // Small texture matrices get a limit on the offset step, so a scroll that wraps from 0.95
        // to 0.05 (a jump of 0.9) is refused rather than blended backwards across the texture.
        // With 8 or 12 words the fourth word of a row is the offset; with other counts each word
        // is held to the limit.
        if (std::all_of(b, b + count, [](float x) { return std::fabs(x) <= 4; })) {
            for (u16 i = 0; i < count; i++) {
                const bool translation = count == 8 || count == 12 ? i % 4 == 3 : true;
                if (translation && !(std::fabs(a[i] - b[i]) <= 0.5f)) return false;
            }
        }
        // 8 words are two rows of 4, 12 are three rows of 4 and 9 are three rows of 3. Fewer than
        // 3 words give a row of 0, and the `row > 0` condition then keeps the loop from running
        // without end.
        const int row = count == 8 ? 4 : count / 3;
        for (int r = 0; r + row <= count && row > 0; r += row) {
            float d2 = 0, la = 0, lb = 0;
            for (int k = 0; k < std::min(row, 3); k++) {
                d2 += (a[r + k] - b[r + k]) * (a[r + k] - b[r + k]);
                la += a[r + k] * a[r + k];
                lb += b[r + k] * b[r + k];
            }
            // Two opposite vectors of equal length differ by twice that length, so 1.9 refuses
            // rows that nearly reverse (beyond about 144 degrees at equal length), whose blend
            // would collapse towards zero.
            if (std::sqrt(d2) > 1.9f * std::max(std::sqrt(la), std::sqrt(lb)) + 1e-6f) return false;
        }
        return true;
    }
    // Each word may change by a quarter of the larger magnitude: 1.0 to 1.3 passes (0.3 against
    // 0.325), 1.0 to 1.4 does not (0.4 against 0.35). A change of sign fails except near zero,
    // where the 0.001 floor allows a difference of 0.00025.
    case kProj:
        for (u16 i = 0; i < count; i++)
            if (!(std::fabs(a[i] - b[i]) <= 0.25f * std::max({std::fabs(a[i]), std::fabs(b[i]), 0.001f}))) return false;
        return true;
    case kLight: {
        const float d = dist3(a, b);
        // Needed before the limit test: an infinite position makes the limit infinite too, and the
        // comparison below would then pass.
        if (!std::isfinite(d * d)) return false;
        const float zero[3] = {0, 0, 0};
        return d <= std::max(400.0f, 0.5f * std::max(dist3(a, zero), dist3(b, zero)));
    }
    default:
        return false;
    }
}

bool isBlendable(u32 kind, const MatrixForm& fa, const MatrixForm& fb, u16 count, float spin) {
    const float* a = fa.m;
    const float* b = fb.m;
    // Without a decomposition on both sides the words are compared directly: 400 for the
    // translation column of a position matrix, 0.35 for the rest. The negated comparison also
    // refuses NaN.
    if (!fa.decomposed || !fb.decomposed) {
        for (u16 i = 0; i < count; i++) {
            const float limit = kind == kPos && i % 4 == 3 ? 400.0f : 0.35f;
            if (!(std::fabs(a[i] - b[i]) <= limit)) return false;
        }
        return true;
    }
    const MtxDecomposition& da = fa.d;
    const MtxDecomposition& db = fb.d;
    // The sign of zScale carries the mirroring. A blend between a mirrored and an unmirrored basis
    // would have to pass through a flat one.
    if ((da.zScale < 0) != (db.zScale < 0)) return false;
    // 0.26 is the cosine of about 75 degrees, so rotations more than about 150 degrees apart are
    // refused, as the shorter way round is then hardly certain. A spin above 60 lifts this.
    if (!(spin > 60) && std::fabs(quatDot(da, db)) < 0.26f) return false;
    if (!decompositionScalesAgree(da, db)) return false;
    // Normal matrices have rows of 3, so words 3, 7 and 11 are not a translation and must not
    // reach the distance test.
    if (kind == kNrm) return true;
    const float ta[3] = {a[3], a[7], a[11]}, tb[3] = {b[3], b[7], b[11]};
    const float zero[3] = {0, 0, 0};
    const float limit = std::max(200.0f, 0.5f * std::max(dist3(ta, zero), dist3(tb, zero)));
    return dist3(ta, tb) <= limit;
}

bool matricesAgree(const float* a, const float* b, float size, float prevStep, float spin, bool loose,
                   const float* pivot) {
    MatrixForm fa, fb;
    makeForm(a, 4, fa);
    makeForm(b, 4, fb);
    return matricesAgree(fa, fb, size, prevStep, spin, loose, pivot);
}

bool matricesAgree(const MatrixForm& fa, const MatrixForm& fb, float size, float prevStep, float spin, bool loose,
                   const float* pivot) {
    const float* a = fa.m;
    const float* b = fb.m;
    auto distanceTest = [&] {
        // The step may reach 200, half the camera distance, or twice the last step plus 60,
        // whichever is largest. With size 1000 and prevStep 400 the limits are 500 and 860, so 860
        // counts.
        float limit = std::max(200.0f, 0.5f * size);
        if (prevStep >= 0) limit = std::max(limit, 2 * prevStep + 60);
        return pivotStep(a, b, pivot) <= limit;
    };
    if (!fa.decomposed || !fb.decomposed) {
        for (int i = 0; i < 12; i++) {
            // Loose matching effectively lifts the limit on the basis words, yet 1e30 still
            // refuses NaN and infinity.
            const float limit = i % 4 == 3 ? 400.0f : loose ? 1e30f : 0.35f;
            if (!(std::fabs(a[i] - b[i]) <= limit)) return false;
        }
        return true;
    }
    const MtxDecomposition& da = fa.d;
    const MtxDecomposition& db = fb.d;
    // Where the rotation and scales of a decomposition can't be relied on, the column lengths are
    // compared in their place.
    bool columns = fa.degenerate || fb.degenerate || handednessBreak(fa, fb);
    if (!columns) {
        const bool flip = (da.zScale < 0) != (db.zScale < 0);
        // A loose match tolerates a change of mirroring. It skips the quaternion test, and since
        // loose skips the column test as well, distance alone decides.
        if (loose && flip) {
            columns = true;
        } else {
            if (flip) return false;
            if (!(spin > 60) && std::fabs(quatDot(da, db)) < 0.26f) return false;
            if (loose) return distanceTest();
            if (!decompositionScalesAgree(da, db)) return false;
            return distanceTest();
        }
    }
    if (!loose)
        for (int j = 0; j < 3; j++)
            if (!scalesAgree(fa.columns[j], fb.columns[j])) return false;
    return distanceTest();
}

bool fixAxisFlip(const MatrixForm& a, const MatrixForm*& b, MatrixForm& spare) {
    // Rotations closer than 2 acos(0.27), about 148.7 degrees, are never flipped: no arc cosine.
    if (!a.decomposed || !b->decomposed || std::fabs(quatDot(a.d, b->d)) > 0.27f) return false;
    // The quaternion test is a cheap first sieve with a slightly wider bound; pairs between about
    // 148.7 and 150 degrees pass it and are turned away here.
    if (!(rotationAngle(a, *b) > 150)) return false;
    const int stride = b->stride;
    float words[12];
    std::copy(b->m.m, b->m.m + 3 * stride, words);
    if (!fixAxisFlip(a.m, words, stride)) return false;
    // The form is rebuilt whole because its decomposition and column lengths must match the
    // changed words. b then points at `spare`, which has to outlive the use of b.
    makeForm(words, stride, spare);
    b = &spare;
    return true;
}

// Here the older side a is the one replaced, whereas fixAxisFlip replaces b.
bool fixSymmetryTurn(const MatrixForm*& a, const MatrixForm& b, MatrixForm& spare) {
    if (replaySwitches().screw) return false;
    const int stride = a->stride;
    float words[12];
    std::copy(a->m.m, a->m.m + 3 * stride, words);
    if (!fixSymmetryTurn(words, b.m, stride)) return false;
    makeForm(words, stride, spare);
    a = &spare;
    return true;
}

bool fixAxisFlip(const float* a, float* b, int stride) {
    if (!(rotationAngle(a, b, stride) > 150)) return false;
    // Negating two columns is a half turn about the third axis and keeps the handedness. If b is a
    // turned 170 degrees about its own first axis, negating columns 1 and 2 leaves 10 degrees,
    // which is under the 45 accepted below.
    static constexpr int kPairs[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    for (const auto& p : kPairs) {
        float c[12];
        std::copy(b, b + 3 * stride, c);
        for (int r = 0; r < 3; r++) {
            c[r * stride + p[0]] = -c[r * stride + p[0]];
            c[r * stride + p[1]] = -c[r * stride + p[1]];
        }
        if (rotationAngle(a, c, stride) < 45) {
            std::copy(c, c + 3 * stride, b);
            return true;
        }
    }
    return false;
}

bool fixSymmetryTurn(float* a, const float* b, int stride) {
    if (replaySwitches().screw) return false;
    // The basis is copied into 3x4 matrices with zero translation, so both strides share one path
    // and position plays no part.
    float a34[12] = {}, b34[12] = {};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) {
            a34[4 * r + c] = a[r * stride + c];
            b34[4 * r + c] = b[r * stride + c];
        }
    float rel[12];
    if (!relativeMtx(a34, b34, rel)) return false;
    MtxDecomposition d;
    if (!decompose(rel, 4, d) || d.zScale < 0) return false;
    float q[4] = {d.qx, d.qy, d.qz, d.qw};
    // Of q and -q, the one with w >= 0 describes the shorter turn, which keeps the angles below
    // within 180 degrees.
    if (q[3] < 0)
        for (float& x : q) x = -x;
    const float w = q[3];
    if (2 * std::acos(std::min(1.0f, w)) * 57.2958f < 75) return false;
    int g = 0;
    for (int i = 1; i < 3; i++)
        if (std::fabs(q[i]) > std::fabs(q[g])) g = i;
    // The part of the turn about axis g, the largest component of q. With w and q[g] both 0.7071,
    // theta is 90 degrees and the residual is 0.
    const float theta = 2 * std::atan2(q[g], w);
    if (std::fabs(theta) * 57.2958f < 75) return false;
    // The angle left between the full turn and the pure turn by theta about g. Above 35 degrees
    // the motion is not mainly about one axis of the box.
    const float residual = 2 * std::acos(std::min(1.0f, std::fabs(w * std::cos(theta / 2) + q[g] * std::sin(theta / 2))));
    if (residual * 57.2958f > 35) return false;
    // The pairs run in cyclic order so that a positive theta turns the same way about each axis;
    // {0, 2} in place of {2, 0} would reverse it.
    static constexpr int kOthers[3][2] = {{1, 2}, {2, 0}, {0, 1}};
    const int f = kOthers[g][0], s = kOthers[g][1];
    const float lf = colLen(a, stride, f), ls = colLen(a, stride, s);
    // The two columns about to be mixed must match within 10 percent of the longer (1.0 and 0.95
    // pass, 1.0 and 0.85 do not), or the turned box would have a different shape.
    if (std::max(lf, ls) * 0.1f < std::fabs(lf - ls)) return false;
    const float c = std::cos(theta), sn = std::sin(theta);
    for (int r = 0; r < 3; r++) {
        float& first = a[r * stride + f];
        float& second = a[r * stride + s];
        // Both old values are taken first, as `second` still needs the old `first` after it is
        // overwritten. The translation column is left alone.
        const float x = first, y = second;
        first = c * x + sn * y;
        second = c * y - sn * x;
    }
    return true;
}

namespace {
SpinTurn spinBetween(const MtxDecomposition& da, const MtxDecomposition& db, const SpinRecord* older) {
    SpinTurn t;
    // q_rel = q_b x conj(q_a).
    const float aw = da.qw, ax = -da.qx, ay = -da.qy, az = -da.qz;
    const float bw = db.qw, bx = db.qx, by = db.qy, bz = db.qz;
    float w = bw * aw - (bx * ax + by * ay + bz * az);
    float v[3] = {bw * ax + aw * bx + (by * az - bz * ay), bw * ay + aw * by + (bz * ax - bx * az),
                  bw * az + aw * bz + (bx * ay - by * ax)};
    if (w < 0) {
        w = -w;
        for (float& x : v) x = -x;
    }
    t.measured = true;
    t.angle = 2 * std::acos(std::min(1.0f, w)) * 57.2958f;
    const float vl = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (vl > 1e-6f)
        for (int i = 0; i < 3; i++) t.axis[i] = v[i] / vl;
    if (!older) return t;
    const float u = older->angle;
    const float* axA = older->axis;
    // The axis swung by more than 45 degrees between two turns of over 20 degrees each. The
    // absolute value makes opposite axes count as the same one.
    const bool flipped = vl > 1e-6f && t.angle > 20 && u > 20 &&
                         std::fabs(t.axis[0] * axA[0] + t.axis[1] * axA[1] + t.axis[2] * axA[2]) < 0.7071f;
    // A swung axis or a turn above 150 degrees starts the countdown at 8; otherwise it drops by
    // one per tape down to 0.
    t.hold = flipped || t.angle > 150 ? 8 : older->hold > 0 ? older->hold - 1 : 0;
    // The waiver rests on the older record: an older turn of 70 earns 70, and an older turn of 20
    // with hold 3 earns 1000. A first turn above 150 without a swung axis sets the hold but earns
    // nothing until the next tape.
    t.waiver = u > 60 ? u : older->hold != 0 || flipped ? 1000.0f : -1.0f;
    return t;
}

// Records the turn `measure` gives against a's record into b's spin tables; the waiver.
template <class Measure> float recordSpin(const Tape* a, s32 indexA, Tape& b, s32 indexB, Measure&& measure) {
    const ReplayArrays ra = a ? replayArrays(*a) : ReplayArrays{}, rb = replayArrays(b);
    const bool haveOlder = a && indexA >= 0 && ra.spinAngle && ra.spinAxis && ra.spinHold;
    SpinRecord older{};
    // The axis is a pointer into a's array, not a copy, so that array must stay in place while
    // `measure` runs.
    if (haveOlder) older = {ra.spinAngle[indexA], &ra.spinAxis[3 * indexA], ra.spinHold[indexA]};
    const SpinTurn t = measure(haveOlder ? &older : nullptr);
    if (!t.measured) return -1.0f;
    if (indexB >= 0 && rb.spinAngle && rb.spinAxis) {
        rb.spinAngle[indexB] = t.angle;
        std::copy(t.axis, t.axis + 3, &rb.spinAxis[3 * indexB]);
    }
    // Without an older record the angle and axis have still been stored, giving the next tape
    // something to compare with.
    if (!haveOlder) return -1.0f;
    if (indexB >= 0 && rb.spinHold) rb.spinHold[indexB] = t.hold;
    return t.waiver;
}
} // namespace

SpinTurn measureSpin(const float* ma, const float* mb, int stride, const SpinRecord* older) {
    MtxDecomposition da, db;
    if (!decompose(ma, stride, da) || !decompose(mb, stride, db)) return SpinTurn{};
    return spinBetween(da, db, older);
}

SpinTurn measureSpin(const MatrixForm& a, const MatrixForm& b, const SpinRecord* older) {
    if (!a.decomposed || !b.decomposed) return SpinTurn{};
    return spinBetween(a.d, b.d, older);
}

float trackSpin(const Tape* a, s32 indexA, Tape& b, s32 indexB, const float* ma, const float* mb, int stride) {
    return recordSpin(a, indexA, b, indexB, [&](const SpinRecord* older) { return measureSpin(ma, mb, stride, older); });
}

float trackSpin(const Tape* a, s32 indexA, Tape& b, s32 indexB, const MatrixForm& ma, const MatrixForm& mb) {
    return recordSpin(a, indexA, b, indexB, [&](const SpinRecord* older) { return measureSpin(ma, mb, older); });
}

// Bit 0 of mode lifts the waiver to at least 1000, well past the 60 that the rotation tests ask
// for.
float spinFloor(s32 mode, float spin) { return mode & 1 ? std::max(spin, 1000.0f) : spin; }

const float* findPivot(const Tape& tape, const TapeValue& v) {
    // Slots 0, 3, up to 27 map to entries 0 to 9: slot 6 tests mask bit 2 and answers centre[2].
    // The binary search needs listBounds sorted by draw.
    if (v.kind == kPos && v.slot % 3 == 0 && v.slot <= 27) {
        const s32 draw = static_cast<s32>(v.draw);
        auto it = std::lower_bound(tape.listBounds.begin(), tape.listBounds.end(), draw,
                                   [](const ListBounds& l, s32 d) { return l.draw < d; });
        if (it != tape.listBounds.end() && it->draw == draw && (it->mask >> (v.slot / 3)) & 1)
            return it->centre[v.slot / 3];
    }
    // The fallback is the centre of the whole draw, where a non-finite first coordinate means
    // there is none. The pointer returned refers into the tape.
    if (v.draw < tape.drawCenters.size() && std::isfinite(tape.drawCenters[v.draw][0]))
        return tape.drawCenters[v.draw].data();
    return nullptr;
}

float originDistance(const float* m, const float* pivot) {
    if (replaySwitches().screw && pivot) {
        float p[3];
        transformPoint(m, pivot, p);
        const float d = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        // A pivot that transforms to a non-finite point falls back to the plain translation
        // length.
        if (std::isfinite(d)) return d;
    }
    return std::sqrt(m[3] * m[3] + m[7] * m[7] + m[11] * m[11]);
}

// Measures how far the pivot itself moves, which the translation can miss: a half turn about the
// model origin with the pivot 10 units off the axis has a translation step of 0 but a pivot step
// of 20.
float pivotStep(const float* a, const float* b, const float* pivot) {
    if (replaySwitches().screw && pivot) {
        float pa[3], pb[3];
        transformPoint(a, pivot, pa);
        transformPoint(b, pivot, pb);
        const float d = dist3(pa, pb);
        if (std::isfinite(d)) return d;
    }
    const float ta[3] = {a[3], a[7], a[11]}, tb[3] = {b[3], b[7], b[11]};
    return dist3(ta, tb);
}

} // namespace recomp::interp
