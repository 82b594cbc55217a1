// Readers of recorded data and the camera geometry of views.
#include "recomp/interp/tape_helpers.h"

#include "recomp/interp/values.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace recomp::interp {

// Only the inverse of a rigid view gives this result, since the transpose stands in for the
// inverse of the 3x3 part. With no rotation and a translation of (0, 0, -5) the eye is at (0, 0,
// 5).
void viewEye(const TapeView& view, float out[3]) {
    const float* m = view.m;
    const float t0 = m[3], t1 = m[7], t2 = m[11];
    out[0] = -(m[0] * t0 + m[4] * t1 + m[8] * t2);
    out[1] = -(m[1] * t0 + m[5] * t1 + m[9] * t2);
    out[2] = -(m[2] * t0 + m[6] * t1 + m[10] * t2);
}

float viewMotion(const TapeView& a, const TapeView& b, float* distance, float* degrees) {
    float ea[3], eb[3];
    viewEye(a, ea);
    viewEye(b, eb);
    const float dx = ea[0] - eb[0], dy = ea[1] - eb[1], dz = ea[2] - eb[2];
    *distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Rounding can push the product of two unit rows just past 1, where acos returns NaN, hence
    // the clamp before it.
    const float dot = a.m[8] * b.m[8] + a.m[9] * b.m[9] + a.m[10] * b.m[10];
    *degrees = std::acos(std::clamp(dot, -1.0f, 1.0f)) * 57.2958f;
    return *degrees;
}

bool isOrthonormal(const TapeView& view) {
    const float* m = view.m;
    auto dot = [m](int r, int s) { return m[4 * r] * m[4 * s] + m[4 * r + 1] * m[4 * s + 1] + m[4 * r + 2] * m[4 * s + 2]; };
    // The negated comparison also rejects NaN, which a plain "greater than" test would let
    // through.
    for (int r = 0; r < 3; r++)
        if (!(std::fabs(dot(r, r) - 1.0f) <= 0.002f)) return false;
    return std::fabs(dot(0, 1)) <= 0.002f && std::fabs(dot(0, 2)) <= 0.002f && std::fabs(dot(1, 2)) <= 0.002f;
}

// Undoes the view by subtracting its translation and multiplying by its transposed rotation, so
// the view has to be rigid.
bool Tape::valueWorldPoint(const TapeValue& v, float out[3]) const {
    if (v.words != 12 || v.view >= views.size()) return false;
    const float* m = views[v.view].m;
    const float p[3] = {tapeFloat(bytes, v.offset, 3) - m[3], tapeFloat(bytes, v.offset, 7) - m[7],
                        tapeFloat(bytes, v.offset, 11) - m[11]};
    const float x = m[0] * p[0] + m[4] * p[1] + m[8] * p[2];
    const float y = m[1] * p[0] + m[5] * p[1] + m[9] * p[2];
    const float z = m[2] * p[0] + m[6] * p[1] + m[10] * p[2];
    // One infinite or NaN coordinate makes the sum non-finite, so a single test covers all three
    // before out is written.
    if (!std::isfinite(x + y + z)) return false;
    out[0] = x;
    out[1] = y;
    out[2] = z;
    return true;
}

// For vertex records these fields are vertex count, stride and position offset.
bool sameValueShape(const TapeValue& a, const TapeValue& b) {
    return a.kind == b.kind && a.words == b.words && a.role == b.role && a.fallbackKey == b.fallbackKey;
}

namespace {
// Mode "w" empties the file, so open each log once and keep the handle.
std::FILE* openNamed(const char* variable) {
    const char* v = std::getenv(variable);
    return v && v[0] ? std::fopen(v, "w") : nullptr;
}
} // namespace

std::FILE* openArrayLog() { return openNamed("TK_ARRAY_LOG"); }
std::FILE* openTexWrapLog() { return openNamed("TK_TEXWRAP_LOG"); }

} // namespace recomp::interp
