// The fraction-dependent half of a prepared matrix blend, written once for one matrix (F = float)
// and for four side by side (F = Lanes4), so a batched present gives the bits a single blend gives.
#pragma once

#include <cmath>

namespace recomp::interp::lanes {

typedef float Lanes4 __attribute__((vector_size(16)));
typedef int Mask4 __attribute__((vector_size(16)));

inline float root(float x) { return std::sqrt(x); }
inline Lanes4 root(Lanes4 x) {
#if __has_builtin(__builtin_elementwise_sqrt)
    return __builtin_elementwise_sqrt(x);
#else
    for (int l = 0; l < 4; l++) x[l] = std::sqrt(x[l]);
    return x;
#endif
}

// Linear weights close together, else slerp's: sin((1 - r) theta) = sin(theta) cos(r theta) -
// cos(theta) sin(r theta), so one sine and cosine serve both.
inline void rotationWeights(bool slerp, float theta, float sinTheta, float cosTheta, float alpha, float& wa, float& wb) {
    wa = 1.0f - alpha;
    wb = alpha;
    if (slerp) {
        float s, c;
        ::sincosf(alpha * theta, &s, &c);
        wb = s / sinTheta;
        wa = c - cosTheta * wb;
    }
}

// Rotation matrix (row-major 3x3) of a unit quaternion x, y, z, w.
template <class F>
void quatMatrix(F x, F y, F z, F w, F r[9]) {
    r[0] = 1.0f - 2.0f * (y * y + z * z);
    r[1] = 2.0f * (x * y - z * w);
    r[2] = 2.0f * (x * z + y * w);
    r[3] = 2.0f * (x * y + z * w);
    r[4] = 1.0f - 2.0f * (x * x + z * z);
    r[5] = 2.0f * (y * z - x * w);
    r[6] = 2.0f * (x * z - y * w);
    r[7] = 2.0f * (y * z + x * w);
    r[8] = 1.0f - 2.0f * (x * x + y * y);
}

// The blended linear part (row-major 3x3): the rotations weighted and normalised, times the
// upper-triangular scale and shear lerped (xScale, xyShear, xzShear, yScale, yzShear, zScale).
template <class F>
void blendLinear(const F qa[4], const F qb[4], F wa, F wb, const F ua[6], const F ub[6], F alpha, F w[9]) {
    F q[4];
    for (int i = 0; i < 4; i++) q[i] = wa * qa[i] + wb * qb[i];
    const F inv = 1.0f / root(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (F& c : q) c *= inv;
    F u[6];
    for (int i = 0; i < 6; i++) u[i] = ua[i] + (ub[i] - ua[i]) * alpha;
    const F xs = u[0], xy = u[1], xz = u[2], ys = u[3], yz = u[4], zs = u[5];
    F r[9];
    quatMatrix(q[0], q[1], q[2], q[3], r);
    // Column 0 is e0 xScale, column 1 e0 xyShear + e1 yScale, column 2 e0 xzShear + e1 yzShear +
    // e2 zScale, e_j being column j of the rotation.
    for (int i = 0; i < 3; i++) {
        const F e0 = r[3 * i], e1 = r[3 * i + 1], e2 = r[3 * i + 2];
        const F x0 = e0 * xy, x1 = e1 * ys, y0 = e0 * xz, y1 = e1 * yz, y2 = e2 * zs;
        w[3 * i] = e0 * xs;
        w[3 * i + 1] = x0 + x1;
        const F y01 = y0 + y1;
        w[3 * i + 2] = y01 + y2;
    }
}

// The point a fraction alpha along a screw motion (axis n through c, arm from c to the start,
// slide `along`), sh and ch the sine and cosine of half the turn so far.
template <class F>
void screwPoint(const F n[3], const F c[3], const F arm[3], F along, F sh, F ch, F alpha, F p[3]) {
    F r[9];
    quatMatrix(n[0] * sh, n[1] * sh, n[2] * sh, ch, r);
    const F slide = along * alpha;
    for (int i = 0; i < 3; i++) {
        const F turned = r[3 * i] * arm[0] + r[3 * i + 1] * arm[1] + r[3 * i + 2] * arm[2];
        const F onAxis = n[i] * slide;
        const F at = c[i] + turned;
        p[i] = at + onAxis;
    }
}

// out = m x s for a 3x4 m of plain floats and a 3x4 s (row-major), as mulMtx has it.
template <class F>
void mulCamera(const float* m, const F* s, F* out) {
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 4; j++) out[4 * i + j] = m[4 * i] * s[j] + m[4 * i + 1] * s[4 + j] + m[4 * i + 2] * s[8 + j];
        out[4 * i + 3] += m[4 * i + 3];
    }
}

// out = R x n for the rotation R of a 3x4 m and a 3x3 n, as rotate3x3 has it.
template <class F>
void rotateByCamera(const float* m, const F* n, F* out) {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) out[3 * i + j] = m[4 * i] * n[j] + m[4 * i + 1] * n[3 + j] + m[4 * i + 2] * n[6 + j];
}

} // namespace recomp::interp::lanes
