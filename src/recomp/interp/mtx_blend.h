// Affine matrices of the replay: decomposition into rotation, scale and shear, the blend by
// decomposition with its screw translation, the predicates built on it and the small algebra of
// 3x4 matrices (row-major, columns 0 to 2 the linear part, column 3 the translation).
#pragma once

#include "recomp/ctx.h"
#include "recomp/interp/be_fields.h"

namespace recomp::interp {

struct Mtx34 {
    float m[12];
    float& operator[](int i) { return m[i]; }
    float operator[](int i) const { return m[i]; }
    operator float*() { return m; }
    operator const float*() const { return m; }
};

// Linear part = R(q) x U, U upper triangular with rows (xScale, xyShear, xzShear),
// (0, yScale, yzShear), (0, 0, zScale); zScale < 0 for a left-handed basis.
struct MtxDecomposition {
    float qx, qy, qz, qw;
    float xScale, xyShear, xzShear, yScale, yzShear, zScale;
};

// The screw motion from one placement to another, less its fraction: the axis n through point c,
// the turn, the slide along the axis and the arm from c to the start's translation.
struct ScrewMotion {
    bool valid = false;
    float n[3], c[3], arm[3];
    float angle, along;
};

// A blend by decomposition with everything that does not depend on the fraction worked out, so a
// pair replayed at several fractions is decomposed once.
struct MatrixBlend {
    int stride;
    float ta[3], tb[3]; // translations of a 3x4 pair
    float qa[4], qb[4]; // qb on a's side of the sphere
    bool slerp;         // false: the rotations are close enough for linear weights
    float theta, sinTheta, cosTheta;
    float ua[6], ub[6]; // xScale, xyShear, xzShear, yScale, yzShear, zScale
    ScrewMotion screw;
};

// A matrix with what the replay's tests read of it worked out once: its decomposition, the sign of
// its determinant, whether it is skewed or flat, and its column lengths. The tests on forms give
// exactly what the same tests give on the matrix's words.
struct MatrixForm {
    Mtx34 m;           // the words; a 3x3 matrix in the first nine at stride 3
    MtxDecomposition d;
    float columns[3];
    int stride;
    bool decomposed;   // d is valid
    bool negative;     // det3 < 0
    bool skewed;       // isSkewed
    bool degenerate;   // isDegenerate (3x4 only)
};
void makeForm(const float* m, int stride, MatrixForm& out);

// Matrix functions take the row stride: 4 for a 3x4 matrix, 3 for a 3x3 normal matrix.
bool decompose(const float* m, int stride, MtxDecomposition& out);
// Blends a toward b by alpha through their decompositions; false (out not valid) when either
// fails to decompose or their handedness differs.
bool blendMatrices(const float* a, const float* b, int stride, float alpha, float* out);
// blendMatrices in two steps: prepare answers false when it would fail; finish writes the blend
// at an alpha strictly between 0 and 1, blendPrepared at any alpha (a and b the prepared inputs).
bool prepareMatrixBlend(const float* a, const float* b, int stride, MatrixBlend& out);
void finishMatrixBlend(const MatrixBlend& p, float alpha, float* out);
void blendPrepared(const MatrixBlend& p, const float* a, const float* b, float alpha, float* out);
bool prepareMatrixBlend(const MatrixForm& a, const MatrixForm& b, MatrixBlend& out);
float det3(const float* m, int stride);
// The 3x3 part of a 3x4 matrix is nearly flat.
bool isDegenerate(const float* m);
// The handedness differs and one of the two is skewed (never under TK_SKEW_FLIP_SWITCH).
bool handednessBreak(const float* a, const float* b, int stride);
// Mode 1 and the determinants' signs differ.
bool mirrorBreak(u8 mode, const float* a, const float* b);
bool handednessBreak(const MatrixForm& a, const MatrixForm& b);
bool mirrorBreak(u8 mode, const MatrixForm& a, const MatrixForm& b);
// Degrees between the two rotations; 0 when either fails to decompose.
float rotationAngle(const float* a, const float* b, int stride);
float rotationAngle(const MatrixForm& a, const MatrixForm& b);
bool isSheared(const float* m);
void mulMtx(const float* m, const float* s, float* out);
void transformPoint(const float* m, const float* p, float* out);
// 2x4 texture matrices that are rotations with uniform scale, blended by angle and scale.
bool blendTexSimilarity(const float* a, const float* b, float alpha, float* out);
// A texture scroll whose translation wrapped by whole periods, blended across the wrap.
bool blendTexScroll(const float* a, const float* b, u32 count, float alpha, float* out, bool anyMagnitude);

bool invertMtx(const float* m, float* out);
// out = m^-1 x s; false when m is singular.
bool relativeMtx(const float* m, const float* s, float* out);
// Sum over the twelve words of |a - b| / (|b| + 1).
float relDiff(const float* a, const float* b);
void rotatePoint(const float* m, const float* p, float* out);
// R x N and R^T x N for a 3x3 matrix N (row stride 3), R the rotation of a 3x4 matrix.
void rotate3x3(const float* r, const float* n, float* out);
void rotate3x3ByTranspose(const float* r, const float* n, float* out);
void rotateByTranspose(const float* m, const float* p, float* out);
// An 8-word texture matrix that is a rotation with uniform scale: its angle and scale.
bool readTexSimilarity(const float* m, float* angle, float* scale);
// Some pair of the three columns is more than about 75 degrees from perpendicular.
bool isSkewed(const float* m, int stride);
// remainder(b - a, 2 pi).
float angleDelta(float a, float b);
// Writes out's translation as the point reached a fraction t along the screw motion from a to b
// (qa, qb their rotations, qb on a's side of the sphere); leaves it for turns outside 0.01..3.1.
void screwTranslation(const float qa[4], const float qb[4], const float* a, const float* b, float t, float* out);
// screwTranslation in two steps (invalid motion: finish leaves out alone).
void prepareScrew(const float qa[4], const float qb[4], const float* a, const float* b, ScrewMotion& out);
void finishScrew(const ScrewMotion& m, float t, float* out);

// A frame that re-expresses values through a pivot: rows r0 to r2 and origin o, then N (and P).
struct PivotFrame {
    u8 valid = 0;
    u8 disabled = 0;
    float r0[3], r1[3], r2[3];
    float o[3];
    Mtx34 n, p;
};
// Position (12 words): N x (P x X); normal (9): each column c to N_R (r . c); light (6): position
// N_R (r . (p - o)) + t_N and direction N_R (r . v). False (out untouched) for another kind or an
// invalid or disabled frame.
bool applyPivot(const PivotFrame& f, int words, int kind, const float* in, float* out);

} // namespace recomp::interp
