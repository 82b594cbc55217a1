// Matrix decomposition and blending, the blendability tests and the orientation fix-ups, over
// random affine matrices and the stated boundary cases.
#include "interp_replay/replay_env.h"

#include "recomp/interp/blendable.h"
#include "recomp/interp/mtx_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace replaytest;

constexpr float kPi = 3.14159265f;

// Rotation by angle about a unit axis, then per-axis scale, as a 3x4 with translation t.
Mtx34 rigid(const float axis[3], float angle, const float scale[3], const float t[3]) {
    // The axis must have length 1, or the result is no pure rotation.
    const float c = std::cos(angle), s = std::sin(angle), k = 1 - c;
    const float x = axis[0], y = axis[1], z = axis[2];
    const float r[9] = {c + x * x * k,     x * y * k - z * s, x * z * k + y * s, y * x * k + z * s, c + y * y * k,
                        y * z * k - x * s, z * x * k - y * s, z * y * k + x * s, c + z * z * k};
    Mtx34 m;
    for (int i = 0; i < 3; i++) {
        // Scale j multiplies column j, so a point is scaled along its own axes before it is
        // turned. A negative scale mirrors the matrix.
        for (int j = 0; j < 3; j++) m[4 * i + j] = r[3 * i + j] * scale[j];
        m[4 * i + 3] = t[i];
    }
    return m;
}

// Turns up to half a circle either way, with positive scales from 0.3 to 3. The seed alone decides
// the sequence, so a failing case number can be reproduced with the same standard library.
Mtx34 randomAffine(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1, 1), s(0.3f, 3.0f), t(-500, 500);
    float axis[3] = {u(rng), u(rng), u(rng)};
    const float l = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    for (float& c : axis) c /= l;
    const float scale[3] = {s(rng), s(rng), s(rng)}, tr[3] = {t(rng), t(rng), t(rng)};
    Mtx34 m = rigid(axis, u(rng) * kPi, scale, tr);
    // At most 0.2 is added to a column at least 0.3 long, so the columns stop being perpendicular
    // but the determinant stays positive.
    m[1] += 0.2f * u(rng); // a little shear
    return m;
}

// The tolerance grows with the expected value: with tol 1e-4 a word of 0 may be off by 0.0001 and
// a word of 500 by about 0.05.
void expectNear(const float* a, const float* b, int n, float tol, const char* what) {
    for (int i = 0; i < n; i++) EXPECT_NEAR(a[i], b[i], tol * (1 + std::fabs(b[i]))) << what << " word " << i;
}

TEST(MtxBlend, EndsReproduceTheInputsExactlyForRandomAffineMatrices) {
    std::mt19937 rng(43);
    for (int n = 0; n < 500; n++) {
        const Mtx34 a = randomAffine(rng), b = randomAffine(rng);
        // Pairs of opposite handedness cannot be blended, so they would fail the assertions below.
        // randomAffine yields positive determinants, so this matters only if its ranges change.
        if ((det3(a, 4) < 0) != (det3(b, 4) < 0)) continue;
        Mtx34 out;
        ASSERT_TRUE(blendMatrices(a, b, 4, 0.0f, out));
        // Comparing bytes is stricter than comparing floats: even 0 against -0 fails. A result
        // rebuilt from a decomposition would rarely match in its last bits.
        EXPECT_EQ(0, std::memcmp(out.m, a.m, sizeof out.m)) << "case " << n;
        ASSERT_TRUE(blendMatrices(a, b, 4, 1.0f, out));
        EXPECT_EQ(0, std::memcmp(out.m, b.m, sizeof out.m)) << "case " << n;
        // Between the ends the blend is a matrix that decomposes and blends back to itself.
        ASSERT_TRUE(blendMatrices(a, b, 4, 0.37f, out));
        MtxDecomposition d;
        EXPECT_TRUE(decompose(out, 4, d));
    }
}

TEST(MtxBlend, DecompositionRebuildsTheLinearPart) {
    std::mt19937 rng(7);
    for (int n = 0; n < 200; n++) {
        const Mtx34 m = randomAffine(rng);
        MtxDecomposition d;
        ASSERT_TRUE(decompose(m, 4, d));
        // Blending a matrix with itself half way rebuilds it from its decomposition.
        Mtx34 out;
        ASSERT_TRUE(blendMatrices(m, m, 4, 0.5f, out));
        // A tolerance is needed here because alpha 0.5 goes through the decomposition, unlike the
        // ends 0 and 1.
        expectNear(out, m, 12, 1e-4f, "self blend");
    }
}

TEST(MtxBlend, UniformScaleTwoAndFourBlendToThreeWithTheRotationKept) {
    const float axis[3] = {0, 0, 1}, two[3] = {2, 2, 2}, four[3] = {4, 4, 4}, t[3] = {0, 0, 0};
    const Mtx34 a = rigid(axis, 0.5f, two, t), b = rigid(axis, 0.5f, four, t);
    Mtx34 out;
    ASSERT_TRUE(blendMatrices(a, b, 4, 0.5f, out));
    MtxDecomposition d, da;
    ASSERT_TRUE(decompose(out, 4, d));
    ASSERT_TRUE(decompose(a, 4, da));
    EXPECT_NEAR(d.xScale, 3, 1e-5);
    EXPECT_NEAR(d.yScale, 3, 1e-5);
    EXPECT_NEAR(d.zScale, 3, 1e-5);
    // A quaternion and its negation are the same rotation, so the dot product may be 1 or -1; only
    // its size counts.
    EXPECT_NEAR(std::fabs(d.qx * da.qx + d.qy * da.qy + d.qz * da.qz + d.qw * da.qw), 1, 1e-6);
}

// A present blends a pair's planned matrices four at a time: each must come out with the bytes
// its own blend, put through the camera and stored big-endian, gives.
TEST(MtxBlend, BatchedBlendsGiveTheBytesOfSingleBlends) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1, 1);
    // The first two rows are a rotation about z, as 0.8 and 0.6 square and sum to 1, so the camera
    // turns and shifts without scaling.
    const Mtx34 camera{{0.8f, -0.6f, 0, 12, 0.6f, 0.8f, 0, -40, 0, 0, 1, -300}};
    for (const bool normal : {false, true}) {
        SCOPED_TRACE(normal ? "3x3" : "3x4");
        // A 3x3 is packed as 9 words with no translation, a 3x4 as 12 words with the translation
        // at words 3, 7 and 11.
        const int stride = normal ? 3 : 4, words = 3 * stride;
        // Eleven matrices: two full blocks and a partial one. Turns small (linear weights) and
        // wide (slerp); for 3x4s one screw whose point overflows, which keeps the straight line,
        // and one without a screw.
        std::vector<MatrixBlend> blends;
        // The count rises only when a pair is accepted, so a refused pair is drawn again for the
        // same index and the fixed indices 4 and 9 used below exist.
        while (blends.size() < 11) {
            const Mtx34 a = randomAffine(rng);
            Mtx34 b = a;
            const float axis[3] = {0, 0, 1}, one[3] = {1, 1, 1}, t[3] = {40 * u(rng), 0, 5};
            // Indices 0, 3, 6 and 9 get the small turn of 0.02 radians, the others a random one of
            // up to 2 radians either way.
            const float turn = blends.size() % 3 == 0 ? 0.02f : 2.0f * u(rng);
            mulMtx(rigid(axis, turn, one, t), a, b);
            float ma[12], mb[12];
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < stride; j++) {
                    // Repacks the 4-wide rows to the stride under test; with stride 3 the
                    // translation column is dropped.
                    ma[stride * i + j] = a[4 * i + j];
                    mb[stride * i + j] = b[4 * i + j];
                }
            MatrixBlend p;
            if (!prepareMatrixBlend(ma, mb, stride, p)) continue;
            blends.push_back(p);
        }
        if (!normal) {
            ASSERT_TRUE(blends[4].screw.valid);
            // The largest float is about 3.4e38. A centre of 3.3e38 plus a tenth of the 3e38 slide
            // is 3.6e38, so even the smallest alpha tested goes out of range.
            ScrewMotion& far = blends[4].screw;
            far.c[0] = 3.3e38f;
            far.along = 3e38f;
            far.n[0] = 1;
            far.n[1] = far.n[2] = 0;
            blends[9].screw.valid = false;
        }
        // 64 bytes a matrix; the last one's last word runs past the copy, and it is left alone.
        const size_t size = 64 * (blends.size() - 1) + 4 * words - 4;
        MatrixBatch batch(0, normal);
        // The offsets are 64 bytes apart while a matrix fills 48 or 36, which leaves gaps that the
        // batch must not touch.
        for (size_t k = 0; k < blends.size(); k++) batch.add(static_cast<u32>(64 * k), blends[k]);
        EXPECT_EQ(batch.size(), blends.size());
        for (const float alpha : {0.1f, 0.37f, 0.5f, 0.9f}) {
            SCOPED_TRACE(alpha);
            // Both buffers start with the same filler, so the final comparison also catches writes
            // into the gaps. For 3x4s the size is 684 bytes: the eleventh matrix starts at 640 and
            // would need 688, so its whole slot must still hold 0xAB.
            std::vector<u8> got(size, 0xAB), expected(size, 0xAB);
            batch.run(camera, alpha, got.data(), got.size());
            // Stops one short, leaving the filler as the expected content of the last matrix.
            for (size_t k = 0; k + 1 < blends.size(); k++) {
                float w[12], out[12];
                finishMatrixBlend(blends[k], alpha, w);
                // Pins the fallback itself: without this line the batch and the single blend could
                // agree on the same wrong translation.
                if (!normal && k == 4) EXPECT_EQ(w[3], blends[k].ta[0] + (blends[k].tb[0] - blends[k].ta[0]) * alpha);
                if (normal)
                    rotate3x3(camera, w, out);
                else
                    mulMtx(camera, w, out);
                // The comparison is on stored bytes, so the batched arithmetic must round exactly
                // as the single blend does; a reordered sum can be enough to fail.
                for (int i = 0; i < words; i++) storeBeFloat(expected.data() + 64 * k + 4 * i, out[i]);
            }
            for (size_t i = 0; i < size; i++)
                ASSERT_EQ(got[i], expected[i]) << "matrix " << i / 64 << " byte " << i % 64;
        }
    }
}

TEST(MtxBlend, MirroredAndDegenerateMatricesAreRefused) {
    const float axis[3] = {0, 1, 0}, one[3] = {1, 1, 1}, mirror[3] = {1, 1, -1}, t[3] = {1, 2, 3};
    const Mtx34 a = rigid(axis, 0.3f, one, t), m = rigid(axis, 0.3f, mirror, t);
    MtxDecomposition d;
    // A mirrored matrix decomposes on its own, with the mirror carried by a negative zScale. It is
    // the pair of unlike handedness that gets refused below.
    ASSERT_TRUE(decompose(m, 4, d));
    EXPECT_LT(d.zScale, 0);
    Mtx34 out;
    EXPECT_FALSE(blendMatrices(a, m, 4, 0.5f, out));
    EXPECT_FALSE(isBlendable(kPos, a, m, 12, -1));
    Mtx34 zero = a, inf = a;
    // Words 1, 5 and 9 are column 1; clearing them flattens the matrix, so it has no rotation to
    // recover.
    zero[1] = zero[5] = zero[9] = 0;
    inf[0] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(decompose(zero, 4, d));
    EXPECT_FALSE(decompose(inf, 4, d));
    EXPECT_FALSE(blendMatrices(a, zero, 4, 0.5f, out));
}

TEST(MtxBlend, EqualAndOppositeQuaternionsTakeTheShortArc) {
    const float axis[3] = {0, 0, 1}, one[3] = {1, 1, 1}, t[3] = {0, 0, 0};
    // 170 and -170 degrees are 20 degrees apart the short way: the middle is 180.
    const Mtx34 a = rigid(axis, 170 * kPi / 180, one, t), b = rigid(axis, -170 * kPi / 180, one, t);
    EXPECT_NEAR(rotationAngle(a, b, 4), 20, 0.01);
    EXPECT_FALSE(handednessBreak(a, b, 4));
    EnvSwitch screwOff("TK_SCREW_BLEND", "0");
    Mtx34 out;
    ASSERT_TRUE(blendMatrices(a, b, 4, 0.5f, out));
    // At 180 degrees both diagonal words are cos 180 = -1. Going the long way through 0 would give
    // +1 instead.
    EXPECT_NEAR(out[0], -1, 1e-5);
    EXPECT_NEAR(out[5], -1, 1e-5);
}

// A constant-speed rotation about an axis that misses the origin: every in-between of the screw
// blend lies on the circle, not on the chord.
TEST(MtxBlend, ScrewTranslationOfAnOffOriginRotationIsExactAtEveryAlpha) {
    // The axis has length 1 (0.36 + 0.64), as rigid requires.
    const float axis[3] = {0.6f, 0.0f, 0.8f}, one[3] = {1, 1, 1};
    const float centre[3] = {120, -40, 75};
    const float slide = 30; // along the axis per unit of alpha
    auto placed = [&](float angle, float along) {
        const float zero[3] = {0, 0, 0};
        Mtx34 m = rigid(axis, angle, one, zero);
        // x -> R (x - c) + c + along n, here for the body point at the origin.
        float rc[3];
        rotatePoint(m, centre, rc);
        // The translation is c - R c + along * n, which keeps the axis through the centre fixed
        // apart from the slide.
        for (int i = 0; i < 3; i++) m[4 * i + 3] = centre[i] - rc[i] + along * axis[i];
        return m;
    };
    // The turn is 1.7 radians, about 97 degrees. It has to stay below 180, or the blend would take
    // the other way round and miss the expected path.
    const float a0 = 0.4f, a1 = 2.1f;
    const Mtx34 a = placed(a0, 0), b = placed(a1, slide);
    for (float alpha : {0.1f, 0.25f, 0.5f, 0.75f, 0.9f}) {
        SCOPED_TRACE(alpha);
        Mtx34 out;
        ASSERT_TRUE(blendMatrices(a, b, 4, alpha, out));
        // The truth is built from the interpolated angle and slide, not from the two matrices:
        // alpha 0.5 means angle 1.25 and slide 15.
        const Mtx34 truth = placed(a0 + alpha * (a1 - a0), alpha * slide);
        expectNear(out, truth, 12, 2e-5f, "screw blend");
    }
    // With screw mode off the translation is the straight line.
    EnvSwitch screwOff("TK_SCREW_BLEND", "0");
    Mtx34 out;
    ASSERT_TRUE(blendMatrices(a, b, 4, 0.5f, out));
    for (int i : {3, 7, 11}) EXPECT_FLOAT_EQ(out[i], (a[i] + b[i]) / 2);
}

TEST(MtxBlend, TextureSimilarityTurnsTheShortWayAndRefusesWideTurns) {
    // Two rows of four words: a turn by angle with uniform scale s, and the offsets tx and ty at
    // words 3 and 7.
    auto tex = [](float angle, float s, float tx, float ty) {
        return std::array<float, 8>{s * std::cos(angle), -s * std::sin(angle), 0, tx, s * std::sin(angle), s * std::cos(angle), 0, ty};
    };
    const auto a = tex(3.0f, 1, 0.1f, 0.2f), b = tex(-3.0f, 1, 0.3f, 0.4f);
    // The plain difference is -6 radians; adding a full turn of 6.283 gives the short way, 0.283.
    EXPECT_NEAR(angleDelta(3.0f, -3.0f), 0.283f, 1e-3);
    float out[8];
    ASSERT_TRUE(blendTexSimilarity(a.data(), b.data(), 0.5f, out));
    // Half of 0.283 on from 3.0 is pi. atan2 may report that as pi or -pi, hence the absolute
    // value.
    EXPECT_NEAR(std::fabs(std::atan2(out[4], out[0])), kPi, 1e-3) << "through pi, not back through 0";
    const auto c = tex(0, 1, 0, 0), d = tex(2.7f, 1, 0, 0), big = tex(0.1f, 2.5f, 0, 0);
    EXPECT_FALSE(blendTexSimilarity(c.data(), d.data(), 0.5f, out));
    EXPECT_FALSE(blendTexSimilarity(c.data(), big.data(), 0.5f, out)) << "scale more than doubled";
}

TEST(MtxBlend, TextureScrollBlendsAcrossTheWrap) {
    // From 0.95 to 0.05 the short way is 0.1 forward over the edge. Half of that reaches 1.0,
    // which must come out wrapped to 0; a plain average would give 0.5.
    float a[8] = {1, 0, 0, 0.95f, 0, 1, 0, 0.5f}, b[8] = {1, 0, 0, 0.05f, 0, 1, 0, 0.5f}, out[8];
    ASSERT_TRUE(blendTexScroll(a, b, 8, 0.5f, out, false));
    EXPECT_NEAR(out[3], 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(out[7], 0.5f);
    b[0] = 1.4f;
    b[5] = 1.4f;
    EXPECT_FALSE(blendTexScroll(a, b, 8, 0.5f, out, false)) << "scale words moved 0.4";
    // The offsets are equal, so nothing crosses the edge and the wrap blend declines.
    float small[8] = {1, 0, 0, 0.2f, 0, 1, 0, 0.2f};
    EXPECT_FALSE(blendTexScroll(small, small, 8, 0.5f, out, false)) << "no wrap";
    EXPECT_FALSE(blendTexScroll(a, a, 6, 0.5f, out, false));
}

// One pair of records and the verdict expected for it. The word count passed on is the size of a,
// so b must be at least as long. A spin of -1 means no waiver for a wide turn.
struct BlendableCase {
    const char* name;
    u32 kind;
    std::vector<float> a, b;
    float spin;
    bool expected;
};

// An identity matrix with the translation at words 3, 7 and 11.
std::vector<float> translated(float x, float y, float z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}; }

TEST(Blendable, KindRulesAtTheirLimits) {
    const float c = std::cos(170 * kPi / 180), s = std::sin(170 * kPi / 180);
    const std::vector<float> turned = {c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0};
    // Most rows sit close to a limit so that a changed threshold shows up. Near the camera 150
    // passes and 201 fails; 3000 away a move of 1500, half the distance, still passes. A light
    // passes at 399 and fails at 401. The waiver of 61 lies just above the 60 that trackSpin's
    // test names.
    const BlendableCase cases[] = {
        {"150 apart near the camera", kPos, translated(0, 0, -100), translated(150, 0, -100), -1, true},
        {"201 apart near the camera", kPos, translated(0, 0, -100), translated(201, 0, -100), -1, false},
        {"1500 apart 3000 away", kPos, translated(0, 0, -3000), translated(1500, 0, -3000), -1, true},
        {"170 degrees, no waiver", kPos, translated(0, 0, 0), turned, -1, false},
        {"170 degrees, waiver 61", kPos, translated(0, 0, 0), turned, 61, true},
        {"light moved 401", kLight, {0, 0, 10, 0, 0, 1}, {401, 0, 10, 0, 0, 1}, -1, false},
        {"light moved 399", kLight, {0, 0, 10, 0, 0, 1}, {399, 0, 10, 0, 0, 1}, -1, true},
        {"projection 0 against 0.0002", kProj, {1, 0, 1, 0, -1, -2}, {1, 0.0002f, 1, 0, -1, -2}, -1, true},
        {"projection word a third larger", kProj, {1, 0, 1, 0, -1, -2}, {1.34f, 0, 1, 0, -1, -2}, -1, false},
        {"texture scrolled 0.2 to 0.9", kTex, {1, 0, 0, 0.2f, 0, 1, 0, 0.1f, 0, 0, 1, 0}, {1, 0, 0, 0.9f, 0, 1, 0, 0.1f, 0, 0, 1, 0}, -1, false},
        {"texture all zero in both", kTex, std::vector<float>(12, 0), std::vector<float>(12, 0), -1, true},
        {"texture zero against set", kTex, std::vector<float>(12, 0), translated(0, 0, 0), -1, false},
        {"texture rows reversed", kTex, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0}, -1, false},
        {"kind 5", kVerts, {0}, {0}, -1, false},
    };
    for (const BlendableCase& k : cases)
        EXPECT_EQ(isBlendable(k.kind, k.a.data(), k.b.data(), static_cast<u16>(k.a.size()), k.spin), k.expected) << k.name;
}

TEST(Blendable, AxisFlipOf170DegreesBlendsThroughTen) {
    const float axis[3] = {0, 0, 1}, one[3] = {1, 1, 1}, t[3] = {5, 5, 5};
    const Mtx34 a = rigid(axis, 0, one, t);
    Mtx34 b = rigid(axis, 170 * kPi / 180, one, t);
    // The second matrix is rewritten in place. Half a turn on top of 170 degrees makes 350, which
    // is 10 degrees the other way.
    ASSERT_TRUE(fixAxisFlip(a, b, 4));
    EXPECT_NEAR(rotationAngle(a, b, 4), 10, 0.01);
    // Columns 0 and 1 negated: the same basis half a turn about its own z.
    EXPECT_NEAR(b[0], std::cos(10 * kPi / 180), 1e-5);
    // Flipping this one would also bring it closer, to 40 degrees, but the turn must exceed 150
    // before it is taken for a flip.
    Mtx34 small = rigid(axis, 140 * kPi / 180, one, t);
    EXPECT_FALSE(fixAxisFlip(a, small, 4)) << "not above 150";
}

TEST(Blendable, SymmetryTurnOfACubeButNotOfALongBox) {
    // The symmetry fix works only with screw mode off, so the switch must be set before the first
    // call.
    EnvSwitch screwOff("TK_SCREW_BLEND", "0");
    const float up[3] = {0, 1, 0}, one[3] = {1, 1, 1}, longer[3] = {1.2f, 1, 1}, t[3] = {0, 0, 0};
    Mtx34 cube = rigid(up, 0, one, t);
    const Mtx34 turned = rigid(up, kPi / 2, one, t);
    // Here the first matrix is the one rewritten, to match the second; that is why the cube is not
    // const while turned is.
    ASSERT_TRUE(fixSymmetryTurn(cube, turned, 4));
    EXPECT_LT(rotationAngle(cube, turned, 4), 0.1f) << "turned back: no spin left to show";
    // A quarter turn about y swaps the x and z axes. With lengths 1.2 and 1 the box looks
    // different afterwards, so the turn is real and must be kept.
    Mtx34 box = rigid(up, 0, longer, t);
    const Mtx34 boxTurned = rigid(up, kPi / 2, longer, t);
    EXPECT_FALSE(fixSymmetryTurn(box, boxTurned, 4));
    EnvSwitch screwOn("TK_SCREW_BLEND", nullptr);
    Mtx34 cube2 = rigid(up, 0, one, t);
    EXPECT_FALSE(fixSymmetryTurn(cube2, turned, 4)) << "inactive in screw mode";
}

TEST(Blendable, TrackSpinHandsBackAStoredSpinAndHoldsAfterAFlip) {
    auto a = makeTape(1, 0, 1), b = makeTape(2, 0, 1);
    const float z[3] = {0, 0, 1}, one[3] = {1, 1, 1}, t[3] = {0, 0, 0};
    const Mtx34 m0 = rigid(z, 0, one, t), m1 = rigid(z, 70 * kPi / 180, one, t);
    // With no earlier tape there is no stored spin to hand back, so the answer is -1, no waiver.
    // The 70 degrees measured now are still recorded in a for the next call.
    EXPECT_EQ(trackSpin(nullptr, -1, *a, 0, m0, m1, 4), -1.0f);
    EXPECT_NEAR(a->spinAngle[0], 70, 0.01);
    EXPECT_NEAR(trackSpin(a.get(), 0, *b, 0, m0, m1, 4), 70, 0.01) << "a stored spin above 60 is the waiver";
    // A spin of 30 is below the waiver's 60, so any waiver from the next call can come only from
    // the hold.
    a->spinAngle[0] = 30;
    a->spinHold[0] = 3;
    const Mtx34 small = rigid(z, 10 * kPi / 180, one, t);
    // The running hold outranks both the stored 30 and the new turn of 10 degrees, and passes to
    // the next tape one lower, 3 to 2.
    EXPECT_EQ(trackSpin(a.get(), 0, *b, 0, m0, small, 4), 1000.0f) << "the hold still counts down";
    EXPECT_EQ(b->spinHold[0], 2);
    // While a hold is above zero the floor is 1000, larger than any angle; at zero the spin given
    // comes back unchanged.
    EXPECT_EQ(spinFloor(1, 5), 1000.0f);
    EXPECT_EQ(spinFloor(0, 5), 5.0f);
}

TEST(Blendable, MatricesAgreeWithinTheStepLimit) {
    const Mtx34 a = [] { Mtx34 m; auto v = translated(0, 0, -100); std::copy(v.begin(), v.end(), m.m); return m; }();
    Mtx34 b = a;
    // The same step of 250 is judged three times. It exceeds the basic limit of 200, fits the 260
    // allowed after an earlier step of 100, and fits the 300 allowed at distance 600. An earlier
    // step of -1 means none is known.
    b[3] = 250;
    EXPECT_FALSE(matricesAgree(a, b, 100, -1, -1, false, nullptr)) << "limit 200";
    EXPECT_TRUE(matricesAgree(a, b, 100, 100, -1, false, nullptr)) << "2 x 100 + 60 after a step of 100";
    EXPECT_TRUE(matricesAgree(a, b, 600, -1, -1, false, nullptr)) << "half of 600";
}

} // namespace

namespace {

using namespace replaytest;

TEST(MtxBlend, PivotFrameReExpressesEachKind) {
    PivotFrame f;
    f.valid = 1;
    // Rows: a quarter turn about z; origin (1, 2, 3); N moves by (10, 0, 0); P moves by (0, 5, 0).
    const float r0[3] = {0, 1, 0}, r1[3] = {-1, 0, 0}, r2[3] = {0, 0, 1}, o[3] = {1, 2, 3};
    std::copy(r0, r0 + 3, f.r0);
    std::copy(r1, r1 + 3, f.r1);
    std::copy(r2, r2 + 3, f.r2);
    std::copy(o, o + 3, f.o);
    // N and P move along different axes so that each one's share can be read from a different word
    // of the result.
    f.n = Mtx34{{1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0}};
    f.p = Mtx34{{1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1, 0}};
    const Mtx34 x{{1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1}};
    float out[12];
    ASSERT_TRUE(applyPivot(f, 12, 0, x, out));
    // N's 10 is added to the matrix's own x of 1, and below it P's 5 to the y of 1, giving 11 and
    // 6.
    EXPECT_FLOAT_EQ(out[3], 11);
    EXPECT_FLOAT_EQ(out[7], 6);
    // Words 0 to 2 are a position and words 3 to 5 a direction. The position is first taken
    // relative to the origin: (2, 2, 3) - (1, 2, 3) = (1, 0, 0).
    const float light[6] = {2, 2, 3, 1, 0, 0};
    ASSERT_TRUE(applyPivot(f, 6, 4, light, out));
    // e = (1, 0, 0) -> (r0.e, r1.e, r2.e) = (0, -1, 0), then + t_N.
    EXPECT_FLOAT_EQ(out[0], 10);
    EXPECT_FLOAT_EQ(out[1], -1);
    EXPECT_FLOAT_EQ(out[4], -1) << "the direction turns without the translation";
    const float nrm[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_TRUE(applyPivot(f, 9, 1, nrm, out));
    EXPECT_FLOAT_EQ(out[1], 1) << "column 1 (0, 1, 0) -> (1, 0, 0)";
    // Eight words of kind 2 have no pivot form, so the call refuses them.
    EXPECT_FALSE(applyPivot(f, 8, 2, nrm, out));
    // The frame is still marked valid, so this shows that disabled wins, for the same input that
    // was accepted above.
    f.disabled = 1;
    EXPECT_FALSE(applyPivot(f, 12, 0, x, out));
}

} // namespace
