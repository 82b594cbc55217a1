// Decomposition and blending of affine matrices, and the algebra the replay builds on them.
#include "recomp/interp/mtx_blend.h"

#include "recomp/interp/be_fields.h"
#include "recomp/interp/mtx_lanes.h"
#include "recomp/interp/replay_switches.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace recomp::interp {

namespace {

// Splits affine matrices into a rotation quaternion, an upper-triangular scale and shear, and a
// translation, and blends pairs of them part by part. Preparing a blend decomposes both ends and
// stores what does not depend on the fraction; finishing weights the stored parts and writes the
// result. For 3x4 pairs a screw motion, when switched on and valid, replaces the lerped
// translation. Handedness, mirror and angle tests take either raw words or forms with the answers
// worked out beforehand. Texture matrices have their own blends, by angle and scale or across a
// wrapped scroll. The memo of decompositions is per thread, so it needs no lock.
struct V3 {
    float x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float len(V3 a) { return std::sqrt(dot(a, a)); }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// Column j sits at j, stride + j and 2 * stride + j, so one reader serves 3x3 matrices and the
// linear part of 3x4 ones.
V3 column(const float* m, int stride, int j) { return {m[j], m[stride + j], m[2 * stride + j]}; }

void quatMatrix(const float q[4], float r[9]) { lanes::quatMatrix(q[0], q[1], q[2], q[3], r); }

// q must have unit length, since the matrix is built from it without normalising.
V3 rotate(const float q[4], V3 v) {
    float r[9];
    quatMatrix(q, r);
    return {r[0] * v.x + r[1] * v.y + r[2] * v.z, r[3] * v.x + r[4] * v.y + r[5] * v.z,
            r[6] * v.x + r[7] * v.y + r[8] * v.z};
}

// Rejects zero, tiny, infinite and NaN lengths before the caller divides by them.
bool finiteScale(float s) { return std::isfinite(s) && s > 1e-7f; }

} // namespace

namespace {
bool decomposeNow(const float* m, int stride, MtxDecomposition& d);

// The replay decomposes the same world matrices many times per value (spin, agreement, fix-ups,
// blend): a small direct-mapped memo of recent results, keyed by the matrix's bits.
struct DecomposeMemo {
    u32 bits[12];
    // Strides in use are 3 and 4, so 0 marks an entry not yet filled and its first lookup misses.
    int stride = 0;
    bool ok = false;
    MtxDecomposition d;
};
thread_local DecomposeMemo t_memo[64];
} // namespace

// Computes only on a memo miss. Failures are remembered too, through ok, and d then holds no
// usable decomposition, so the result must be tested before d is read.
bool decompose(const float* m, int stride, MtxDecomposition& d) {
    u32 bits[12];
    const int n = 3 * stride;
    std::memcpy(bits, m, 4 * static_cast<size_t>(n));
    u64 h = static_cast<u64>(stride);
    // Bits are hashed and compared, not float values: 0.0 and -0.0 count as different matrices,
    // while a NaN can still match itself.
    for (int i = 0; i < n; i++) h = (h ^ bits[i]) * 0x100000001B3ull;
    // Six bits of the hash pick one of 64 slots. Different matrices can share a slot, so a hit
    // needs equal stride and words, and a miss overwrites the entry.
    DecomposeMemo& e = t_memo[(h >> 29) & 63];
    if (e.stride == stride && std::memcmp(e.bits, bits, 4 * static_cast<size_t>(n)) == 0) {
        d = e.d;
        return e.ok;
    }
    e.ok = decomposeNow(m, stride, e.d);
    std::memcpy(e.bits, bits, 4 * static_cast<size_t>(n));
    e.stride = stride;
    d = e.d;
    return e.ok;
}

namespace {
// Gram-Schmidt over the columns from left to right: the part of a column along earlier axes
// becomes shear, and what remains gives its scale and axis. Columns (2,0,0), (1,3,0), (0,0,-4)
// give xScale 2, xyShear 1, yScale 3, zScale -4 and the identity rotation. It fails when a column
// is zero, not finite or (nearly) a combination of the earlier ones, as no axis can be formed.
bool decomposeNow(const float* m, int stride, MtxDecomposition& d) {
    const V3 c0 = column(m, stride, 0), c1 = column(m, stride, 1), c2 = column(m, stride, 2);
    d.xScale = len(c0);
    if (!finiteScale(d.xScale)) return false;
    const V3 e0 = c0 * (1.0f / d.xScale);
    d.xyShear = dot(e0, c1);
    const V3 c1p = c1 - e0 * d.xyShear;
    d.yScale = len(c1p);
    if (!finiteScale(d.yScale)) return false;
    const V3 e1 = c1p * (1.0f / d.yScale);
    d.xzShear = dot(e0, c2);
    d.yzShear = dot(e1, c2);
    const V3 c2p = c2 - e0 * d.xzShear - e1 * d.yzShear;
    const float z = len(c2p);
    if (!finiteScale(z)) return false;
    V3 e2 = c2p * (1.0f / z);
    d.zScale = z;
    // A quaternion cannot hold a reflection. For a left-handed basis the third axis is reversed to
    // leave a proper rotation and the sign moves into zScale, so the product is unchanged.
    if (dot(cross(e0, e1), e2) < 0) {
        d.zScale = -z;
        e2 = e2 * -1.0f;
    }
    // R[i][j] = e_j[i].
    const float r00 = e0.x, r01 = e1.x, r02 = e2.x, r10 = e0.y, r11 = e1.y, r12 = e2.y, r20 = e0.z, r21 = e1.z,
                r22 = e2.z;
    const float trace = r00 + r11 + r22;
    // With a positive trace w is above 0.5 and can be divided by. Otherwise the largest diagonal
    // element decides which component comes from the root, which keeps s well away from zero. A
    // half turn about x has the diagonal 1, -1, -1: s is 4, qx is 1 and the rest are 0.
    if (trace > 0) {
        const float w = 0.5f * std::sqrt(trace + 1.0f), k = 0.25f / w;
        d.qw = w;
        d.qx = (r21 - r12) * k;
        d.qy = (r02 - r20) * k;
        d.qz = (r10 - r01) * k;
    } else if (r00 >= r11 && r00 >= r22) {
        const float s = 2.0f * std::sqrt(std::max(0.0f, 1.0f + r00 - r11 - r22));
        d.qx = 0.25f * s;
        d.qw = (r21 - r12) / s;
        d.qy = (r01 + r10) / s;
        d.qz = (r02 + r20) / s;
    } else if (r11 >= r22) {
        const float s = 2.0f * std::sqrt(std::max(0.0f, 1.0f + r11 - r00 - r22));
        d.qy = 0.25f * s;
        d.qw = (r02 - r20) / s;
        d.qx = (r01 + r10) / s;
        d.qz = (r12 + r21) / s;
    } else {
        const float s = 2.0f * std::sqrt(std::max(0.0f, 1.0f + r22 - r00 - r11));
        d.qz = 0.25f * s;
        d.qw = (r10 - r01) / s;
        d.qx = (r02 + r20) / s;
        d.qy = (r12 + r21) / s;
    }
    return true;
}
} // namespace

namespace {
bool prepareDecomposed(const MtxDecomposition& da, const MtxDecomposition& db, const float* a, const float* b,
                       int stride, MatrixBlend& p) {
    // Going from a mirrored basis to an unmirrored one would take zScale through 0 and flatten the
    // matrix on the way, so such a pair is refused before p is touched.
    if ((da.zScale < 0) != (db.zScale < 0)) return false;
    p.stride = stride;
    if (stride == 4)
        for (int i = 0; i < 3; i++) {
            p.ta[i] = a[4 * i + 3];
            p.tb[i] = b[4 * i + 3];
        }
    p.qa[0] = da.qx;
    p.qa[1] = da.qy;
    p.qa[2] = da.qz;
    p.qa[3] = da.qw;
    float* qb = p.qb;
    qb[0] = db.qx;
    qb[1] = db.qy;
    qb[2] = db.qz;
    qb[3] = db.qw;
    float x = p.qa[0] * qb[0] + p.qa[1] * qb[1] + p.qa[2] * qb[2] + p.qa[3] * qb[3];
    // q and -q are the same rotation. Negating qb when the dot product is negative makes the blend
    // take the shorter way round: a dot of -0.8 becomes 0.8.
    if (x < 0) {
        for (int i = 0; i < 4; i++) qb[i] = -qb[i];
        x = -x;
    }
    // Slerp divides by the sine of this angle, which nears zero as the dot nears 1, so close
    // rotations use linear weights. The limit 0.9995 is a turn of about 3.6 degrees. Below that
    // turn the angle fields stay unset, and rotationWeights does not read them.
    p.slerp = x < 0.9995f;
    if (p.slerp) {
        p.theta = std::acos(x);
        p.sinTheta = std::sin(p.theta);
        p.cosTheta = x;
    }
    const float sa[6] = {da.xScale, da.xyShear, da.xzShear, da.yScale, da.yzShear, da.zScale};
    const float sb[6] = {db.xScale, db.xyShear, db.xzShear, db.yScale, db.yzShear, db.zScale};
    std::copy(sa, sa + 6, p.ua);
    std::copy(sb, sb + 6, p.ub);
    p.screw.valid = false;
    // Runs after the sign of p.qb is settled, so the screw turns the same way as the blended
    // rotation.
    if (stride == 4 && replaySwitches().screw) prepareScrew(p.qa, p.qb, a, b, p.screw);
    return true;
}
} // namespace

bool prepareMatrixBlend(const float* a, const float* b, int stride, MatrixBlend& p) {
    MtxDecomposition da, db;
    if (!decompose(a, stride, da) || !decompose(b, stride, db)) return false;
    return prepareDecomposed(da, db, a, b, stride, p);
}

// Both forms must have the same stride, as only a's is passed on.
bool prepareMatrixBlend(const MatrixForm& a, const MatrixForm& b, MatrixBlend& p) {
    if (!a.decomposed || !b.decomposed) return false;
    return prepareDecomposed(a.d, b.d, a.m, b.m, a.stride, p);
}

// Works from a local copy, so m may point into f itself. At stride 3 only the first nine words of
// f.m are written. The memo is neither read nor filled here; the form itself keeps the result.
void makeForm(const float* m, int stride, MatrixForm& f) {
    float words[12];
    std::copy(m, m + 3 * stride, words);
    std::copy(words, words + 3 * stride, f.m.m);
    f.stride = stride;
    f.decomposed = decomposeNow(words, stride, f.d);
    const V3 c[3] = {column(words, stride, 0), column(words, stride, 1), column(words, stride, 2)};
    for (int j = 0; j < 3; j++) f.columns[j] = len(c[j]);
    const float det = det3(words, stride);
    f.negative = det < 0;
    // isSkewed and isDegenerate on the column lengths just taken.
    f.skewed = false;
    for (auto [i, j] : {std::pair{0, 1}, {0, 2}, {1, 2}})
        if (std::fabs(dot(c[i], c[j])) > 0.25f * f.columns[i] * f.columns[j]) f.skewed = true;
    const float l = f.columns[0] * f.columns[1] * f.columns[2];
    f.degenerate = stride == 4 && l > 0 && std::isfinite(det) && std::fabs(det) < 0.1f * l;
}

// The linear part is built as a packed 3x3 and then spread to the row stride, which leaves column
// 3 free for the translation.
void finishMatrixBlend(const MatrixBlend& p, float alpha, float* out) {
    const int stride = p.stride;
    float wa, wb;
    lanes::rotationWeights(p.slerp, p.theta, p.sinTheta, p.cosTheta, alpha, wa, wb);
    float w[9];
    lanes::blendLinear<float>(p.qa, p.qb, wa, wb, p.ua, p.ub, alpha, w);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) out[stride * i + j] = w[3 * i + j];
    if (stride == 4) {
        for (int i = 0; i < 3; i++) out[4 * i + 3] = p.ta[i] + (p.tb[i] - p.ta[i]) * alpha;
        // Overwrites the lerped translation, which stays as the fallback when the point on the
        // screw is not finite.
        if (p.screw.valid) finishScrew(p.screw, alpha, out);
    }
}

void blendPrepared(const MatrixBlend& p, const float* a, const float* b, float alpha, float* out) {
    // The ends are the inputs themselves, not their rebuilt decompositions.
    if (alpha == 0.0f || alpha == 1.0f) {
        const float* src = alpha == 0.0f ? a : b;
        for (int i = 0; i < 3 * p.stride; i++) out[i] = src[i];
        return;
    }
    finishMatrixBlend(p, alpha, out);
}

bool blendMatrices(const float* a, const float* b, int stride, float alpha, float* out) {
    MatrixBlend p;
    if (!prepareMatrixBlend(a, b, stride, p)) return false;
    blendPrepared(p, a, b, alpha, out);
    return true;
}

// Expands along the first row. A negative result means a mirrored basis, which is how the
// handedness tests use it.
float det3(const float* m, int s) {
    return m[0] * (m[s + 1] * m[2 * s + 2] - m[s + 2] * m[2 * s + 1]) -
           m[1] * (m[s] * m[2 * s + 2] - m[s + 2] * m[2 * s]) + m[2] * (m[s] * m[2 * s + 1] - m[s + 1] * m[2 * s]);
}

// The determinant over the product of the column lengths is 1 for perpendicular columns and 0 for
// flat ones. Columns (1,0,0), (0,1,0), (1,0,0.05) give about 0.05, under the limit of 0.1. A zero
// column or a determinant that is not finite answers false.
bool isDegenerate(const float* m) {
    const float l = len(column(m, 4, 0)) * len(column(m, 4, 1)) * len(column(m, 4, 2));
    const float d = det3(m, 4);
    return l > 0 && std::isfinite(d) && std::fabs(d) < 0.1f * l;
}

// Compares the cosine between two columns with 0.25 without dividing, so a zero column does no
// harm. A pair counts as skewed when its angle is below about 75.5 or above about 104.5 degrees.
bool isSkewed(const float* m, int stride) {
    const V3 c[3] = {column(m, stride, 0), column(m, stride, 1), column(m, stride, 2)};
    for (auto [i, j] : {std::pair{0, 1}, {0, 2}, {1, 2}})
        if (std::fabs(dot(c[i], c[j])) > 0.25f * len(c[i]) * len(c[j])) return true;
    return false;
}

bool handednessBreak(const float* a, const float* b, int stride) {
    if (replaySwitches().skewFlipOff) return false;
    if ((det3(a, stride) < 0) == (det3(b, stride) < 0)) return false;
    return isSkewed(a, stride) || isSkewed(b, stride);
}

// In other modes a change of sign is not a break.
bool mirrorBreak(u8 mode, const float* a, const float* b) {
    return mode == 1 && (det3(a, 4) < 0) != (det3(b, 4) < 0);
}

bool handednessBreak(const MatrixForm& a, const MatrixForm& b) {
    if (replaySwitches().skewFlipOff || a.negative == b.negative) return false;
    return a.skewed || b.skewed;
}

bool mirrorBreak(u8 mode, const MatrixForm& a, const MatrixForm& b) { return mode == 1 && a.negative != b.negative; }

namespace {
// The absolute value treats q and -q as one rotation, and the cap at 1 keeps rounding from giving
// acos an argument that yields NaN. The quaternion angle is half the turn, hence the doubling: a
// dot of 0.7071 is 45 degrees doubled to 90.
float angleBetween(const MtxDecomposition& da, const MtxDecomposition& db) {
    const float d = std::fabs(da.qx * db.qx + da.qy * db.qy + da.qz * db.qz + da.qw * db.qw);
    return 2.0f * std::acos(std::min(1.0f, d)) * 57.2958f;
}
} // namespace

float rotationAngle(const float* a, const float* b, int stride) {
    MtxDecomposition da, db;
    if (!decompose(a, stride, da) || !decompose(b, stride, db)) return 0.0f;
    return angleBetween(da, db);
}

float rotationAngle(const MatrixForm& a, const MatrixForm& b) {
    return a.decomposed && b.decomposed ? angleBetween(a.d, b.d) : 0.0f;
}

// A matrix that cannot be decomposed or is nearly flat counts as sheared. Otherwise the largest
// shear is held against 8 percent of the largest scale, so a scale of 2 allows a shear of up to
// 0.16.
bool isSheared(const float* m) {
    MtxDecomposition d;
    if (!decompose(m, 4, d) || isDegenerate(m)) return true;
    const float shear = std::max({std::fabs(d.xyShear), std::fabs(d.xzShear), std::fabs(d.yzShear)});
    const float scale = std::max({std::fabs(d.xScale), std::fabs(d.yScale), std::fabs(d.zScale), 1e-6f});
    return shear > 0.08f * scale;
}

// Treats both matrices as having a fourth row of 0, 0, 0, 1, so m's translation is added to column
// 3 alone. The local result lets out be m or s, which applyPivot and other callers may rely on.
void mulMtx(const float* m, const float* s, float* out) {
    float r[12];
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 4; j++)
            r[4 * i + j] = m[4 * i] * s[j] + m[4 * i + 1] * s[4 + j] + m[4 * i + 2] * s[8 + j];
        r[4 * i + 3] += m[4 * i + 3];
    }
    std::copy(r, r + 12, out);
}

void transformPoint(const float* m, const float* p, float* out) {
    float r[3];
    for (int i = 0; i < 3; i++) r[i] = m[4 * i] * p[0] + m[4 * i + 1] * p[1] + m[4 * i + 2] * p[2] + m[4 * i + 3];
    std::copy(r, r + 3, out);
}

// Leaves out column 3, for directions and other values that a translation must not move.
void rotatePoint(const float* m, const float* p, float* out) {
    float r[3];
    for (int i = 0; i < 3; i++) r[i] = m[4 * i] * p[0] + m[4 * i + 1] * p[1] + m[4 * i + 2] * p[2];
    std::copy(r, r + 3, out);
}

void rotate3x3(const float* r, const float* n, float* out) {
    float t[9];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) t[3 * i + j] = r[4 * i] * n[j] + r[4 * i + 1] * n[3 + j] + r[4 * i + 2] * n[6 + j];
    std::copy(t, t + 9, out);
}

void rotate3x3ByTranspose(const float* r, const float* n, float* out) {
    float t[9];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) t[3 * i + j] = r[i] * n[j] + r[4 + i] * n[3 + j] + r[8 + i] * n[6 + j];
    std::copy(t, t + 9, out);
}

// Reading m down its columns applies the transpose. That undoes the linear part only when it is a
// pure rotation; a scale in it would be applied a second time.
void rotateByTranspose(const float* m, const float* p, float* out) {
    float r[3];
    for (int i = 0; i < 3; i++) r[i] = m[i] * p[0] + m[4 + i] * p[1] + m[8 + i] * p[2];
    std::copy(r, r + 3, out);
}

// Divides the adjugate of the linear part by the determinant. A determinant of 1e-12 or less in
// size is refused, which a uniform scale of 0.0001 just reaches; out is then untouched.
bool invertMtx(const float* m, float* out) {
    const float d = det3(m, 4);
    if (!std::isfinite(d) || !(std::fabs(d) > 1e-12f)) return false;
    const float k = 1.0f / d;
    float r[12];
    r[0] = (m[5] * m[10] - m[6] * m[9]) * k;
    r[1] = (m[2] * m[9] - m[1] * m[10]) * k;
    r[2] = (m[1] * m[6] - m[2] * m[5]) * k;
    r[4] = (m[6] * m[8] - m[4] * m[10]) * k;
    r[5] = (m[0] * m[10] - m[2] * m[8]) * k;
    r[6] = (m[2] * m[4] - m[0] * m[6]) * k;
    r[8] = (m[4] * m[9] - m[5] * m[8]) * k;
    r[9] = (m[1] * m[8] - m[0] * m[9]) * k;
    r[10] = (m[0] * m[5] - m[1] * m[4]) * k;
    // The inverse must carry m's translation back to the origin, so its own is that translation
    // turned by the inverse linear part and negated.
    for (int i = 0; i < 3; i++)
        r[4 * i + 3] = -(r[4 * i] * m[3] + r[4 * i + 1] * m[7] + r[4 * i + 2] * m[11]);
    std::copy(r, r + 12, out);
    return true;
}

bool relativeMtx(const float* m, const float* s, float* out) {
    float inv[12];
    if (!invertMtx(m, inv)) return false;
    mulMtx(inv, s, out);
    return true;
}

// The added 1 avoids dividing by zero and makes the measure nearly absolute for small words and
// relative for large ones: 3 against 1 adds 2 / 2 = 1.
float relDiff(const float* a, const float* b) {
    float sum = 0;
    for (int i = 0; i < 12; i++) sum += std::fabs(a[i] - b[i]) / (std::fabs(b[i]) + 1.0f);
    return sum;
}

bool readTexSimilarity(const float* m, float* angle, float* scale) {
    const float s = std::sqrt(m[0] * m[0] + m[4] * m[4]);
    // A rotation with uniform scale has m[0] equal to m[5] and m[1] equal to -m[4], here within 2
    // percent of the scale. The negated comparisons also reject NaN.
    if (!(s > 1e-6f) || !(std::fabs(m[2]) <= 1e-4f) || !(std::fabs(m[6]) <= 1e-4f) ||
        !(std::fabs(m[0] - m[5]) <= 0.02f * s) || !(std::fabs(m[1] + m[4]) <= 0.02f * s))
        return false;
    *angle = std::atan2(m[4], m[0]);
    *scale = s;
    return true;
}

// The result lies within half a turn either way, so a blend crosses the wrap: from 3.0 to -3.0 it
// is about 0.283, not -6.
float angleDelta(float a, float b) { return std::remainder(b - a, 6.2831855f); }

// out must not overlap a or b, because their fixed points are read after out is written.
bool blendTexSimilarity(const float* a, const float* b, float alpha, float* out) {
    float angA, sA, angB, sB;
    if (!readTexSimilarity(a, &angA, &sA) || !readTexSimilarity(b, &angB, &sB)) return false;
    const float d = angleDelta(angA, angB);
    // Near a half turn the direction is ambiguous, so turns over 2.6 radians are refused, as are
    // scales that differ by more than a factor of two.
    if (std::fabs(d) > 2.6f || sA > 2 * sB || sB > 2 * sA) return false;
    const float theta = angA + alpha * d, s = sA + alpha * (sB - sA);
    const float c = s * std::cos(theta), n = s * std::sin(theta);
    const float r[8] = {c, -n, 0, a[3] + alpha * (b[3] - a[3]), n, c, 0, a[7] + alpha * (b[7] - a[7])};
    std::copy(r, r + 8, out);
    // A rotation about a fixed point that stays put keeps turning about it.
    auto fixedPoint = [](const float* m, float p[2]) {
        const float det = (1 - m[0]) * (1 - m[5]) - m[1] * m[4];
        if (!(std::fabs(det) >= 0.001f)) return false;
        p[0] = ((1 - m[5]) * m[3] + m[1] * m[7]) / det;
        p[1] = (m[4] * m[3] + (1 - m[0]) * m[7]) / det;
        return true;
    };
    float pa[2], pb[2];
    if (fixedPoint(a, pa) && fixedPoint(b, pb) && std::fabs(pa[0] - pb[0]) < 0.05f && std::fabs(pa[1] - pb[1]) < 0.05f) {
        // Chooses the translation that maps pa to itself under the blended linear part; the lerped
        // one would let the centre drift during the turn.
        out[3] = pa[0] - (out[0] * pa[0] + out[1] * pa[1]);
        out[7] = pa[1] - (out[4] * pa[0] + out[5] * pa[1]);
    }
    return true;
}

// Accepts only pairs in which some translation word moved by more than half a period while the
// linear words stayed within 0.35. All checks come before the first write, so a refusal leaves out
// untouched.
bool blendTexScroll(const float* a, const float* b, u32 count, float alpha, float* out, bool anyMagnitude) {
    if (count != 8 && count != 12) return false;
    bool wrapped = false;
    for (u32 i = 0; i < count; i++) {
        if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return false;
        if (!anyMagnitude && (std::fabs(a[i]) > 4 || std::fabs(b[i]) > 4)) return false;
        const float d = std::fabs(b[i] - a[i]);
        if (i % 4 != 3) {
            if (d > 0.35f) return false;
        } else if (d > 0.5f) {
            wrapped = true;
        }
    }
    if (!wrapped) return false;
    for (u32 i = 0; i < count; i++) {
        float d = b[i] - a[i];
        // Removes whole periods to leave the short step. From 0.9 to 0.1 the difference -0.8
        // becomes 0.2, and halfway the word is 0.0, the same place as 1.0. Counting back from b
        // makes alpha 1 land exactly on b.
        if (i % 4 == 3) d -= std::round(d);
        out[i] = b[i] - d * (1.0f - alpha);
    }
    return true;
}


// A rigid move is a turn about some axis in space plus a slide along it. This finds that axis from
// the relative rotation and the two translations; m stays invalid when the turn is too small to
// fix an axis or too near a half turn.
void prepareScrew(const float qa[4], const float qb[4], const float* a, const float* b, ScrewMotion& m) {
    m.valid = false;
    // r = qb x conj(qa), the rotation from a to b.
    const V3 va{-qa[0], -qa[1], -qa[2]}, vb{qb[0], qb[1], qb[2]};
    const float aw = qa[3], bw = qb[3];
    V3 v = va * bw + vb * aw + cross(vb, va);
    float w = bw * aw - dot(vb, va);
    if (w < 0) {
        v = v * -1.0f;
        w = -w;
    }
    const float vl = len(v);
    const float angle = 2.0f * std::atan2(vl, w);
    if (!(angle > 0.01f && angle < 3.1f)) return;
    const V3 n = v * (1.0f / vl);
    const float r[4] = {v.x, v.y, v.z, w};
    const V3 ta{a[3], a[7], a[11]}, tb{b[3], b[7], b[11]};
    // The translation of the move itself, as b's placement is r applied to a's plus d. It is not
    // simply tb - ta.
    const V3 d = tb - rotate(r, ta);
    const float along = dot(n, d);
    const V3 dperp = d - n * along;
    // The point that the turn plus dperp leaves in place. For a quarter turn about z taking
    // (0,0,0) to (1,-1,0), dperp is (1,-1,0), and the halves (0.5,-0.5,0) and (0.5,0.5,0) add up
    // to (1,0,0).
    const V3 c = dperp * 0.5f + cross(n, dperp) * (0.5f / std::tan(angle / 2));
    const V3 arm = ta - c;
    m.valid = true;
    m.angle = angle;
    m.along = along;
    for (int i = 0; i < 3; i++) {
        m.n[i] = (&n.x)[i];
        m.c[i] = (&c.x)[i];
        m.arm[i] = (&arm.x)[i];
    }
}

void finishScrew(const ScrewMotion& m, float t, float* out) {
    if (!m.valid) return;
    float sh, ch, p[3];
    ::sincosf(t * m.angle / 2, &sh, &ch);
    lanes::screwPoint<float>(m.n, m.c, m.arm, m.along, sh, ch, t, p);
    // All three coordinates are checked before any is written, so out never gets a partly replaced
    // translation.
    for (int i = 0; i < 3; i++)
        if (!std::isfinite(p[i])) return;
    out[3] = p[0];
    out[7] = p[1];
    out[11] = p[2];
}

void screwTranslation(const float qa[4], const float qb[4], const float* a, const float* b, float t, float* out) {
    ScrewMotion m;
    prepareScrew(qa, qb, a, b, m);
    finishScrew(m, t, out);
}

// Each branch finishes reading in before it writes out, so the two may be the same array.
bool applyPivot(const PivotFrame& f, int words, int kind, const float* in, float* out) {
    if (f.valid != 1 || f.disabled != 0) return false;
    // Takes v into the frame's rows, then through N without its translation.
    auto frame = [&f](const float v[3], float r[3]) {
        const float* rows[3] = {f.r0, f.r1, f.r2};
        float local[3];
        for (int i = 0; i < 3; i++) local[i] = rows[i][0] * v[0] + rows[i][1] * v[1] + rows[i][2] * v[2];
        rotatePoint(f.n, local, r);
    };
    if (kind == 0 && words == 12) {
        float px[12];
        mulMtx(f.p, in, px);
        mulMtx(f.n, px, out);
        return true;
    }
    if (kind == 1 && words == 9) {
        float r[9];
        for (int j = 0; j < 3; j++) {
            const float c[3] = {in[j], in[3 + j], in[6 + j]};
            float t[3];
            frame(c, t);
            for (int i = 0; i < 3; i++) r[3 * i + j] = t[i];
        }
        std::copy(r, r + 9, out);
        return true;
    }
    if (kind == 4 && words == 6) {
        // Only the position is measured from the origin and gets N's translation back; a direction
        // has no place, so it skips both.
        const float e[3] = {in[0] - f.o[0], in[1] - f.o[1], in[2] - f.o[2]};
        float pos[3], dir[3];
        frame(e, pos);
        frame(in + 3, dir);
        for (int i = 0; i < 3; i++) {
            out[i] = pos[i] + f.n[4 * i + 3];
            out[3 + i] = dir[i];
        }
        return true;
    }
    return false;
}

} // namespace recomp::interp
