// The blending stages on small tapes: view pairs, the value loop's matrices, colours, vertices,
// vertex arrays, light blocks, shadows and 2D boxes.
#include "interp_replay/replay_env.h"

#include "recomp/interp/box2d.h"
#include "recomp/interp/shadow_blend.h"
#include "recomp/interp/vertex_components.h"
#include "recomp/interp/view_pair.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace replaytest;

// Replays small hand-made pairs of tapes half way between two frames and compares the output with
// values worked out by hand. Most tests add matching values to an older tape a and a newer tape b,
// finish the pair, run it and read words back at the offsets of b's values. Others call a single
// stage directly, such as the view pairs, the shadow camera, the 2D boxes or the component
// encoder. Limits are tested with one step that still blends and one that does not. The counters
// keep growing across replays, so tests compare differences.
class ReplayValues : public ::testing::Test {
protected:
    void SetUp() override { clearSavedSlots(); }
    StreamCapture cap;
    // A copy, made anew for each test, since the counters go on changing underneath. Tests that
    // loop over cases take their own copy inside the loop instead.
    ReplayStats before = replayStats();
    void run(TapePair& p, float alpha) { replay(p.a.get(), *p.b, alpha, 0); }
    // The output has the byte layout of the newer tape, so v must be one of b's values; an offset
    // from the older tape would read the wrong place.
    static float word(const TapeValue& v, u32 i) { return outFloat(replayOutput(), v.offset + 4 * i); }
};

TEST_F(ReplayValues, PositionMatrixBlendsUnderTheBlendedCamera) {
    TapePair p(translation(0, 0, 0), translation(-20, 0, 0)); // the camera moved 20 to +x
    // A view matrix holds the camera's position negated, so an object at world x 10 seen from a
    // camera at 20 is recorded at 10 - 20 = -10.
    const Mtx34 ma = translation(0, 0, -100), mb = translation(10 - 20, 0, -100);
    const u32 i = p.add(positionValue(), ma, mb, 12);
    p.finish();
    run(p, 0.5f);
    // World x: 0 then 10; the camera at 10 half way, so the view-space x is 5 - 10.
    EXPECT_NEAR(word(p.b->values[i], 3), -5, 1e-4);
    // Words 3, 7 and 11 of the row-major 3x4 matrix are its translation. Depth is -100 on both
    // tapes and has to stay so.
    EXPECT_NEAR(word(p.b->values[i], 11), -100, 1e-4);
    EXPECT_EQ(replayStats().blended - before.blended, 1u);
}

// A side camera's pair is cut by distance, above 250 units, while the main pair follows the tape's
// own cut flag however far the camera moved.
TEST_F(ReplayValues, ViewPairCutRules) {
    struct Case {
        const char* name;
        float moved;
        bool mainView, tapeCut, expectCut;
    };
    const Case cases[] = {
        {"251 on a side camera", 251, false, false, true},
        {"250 on a side camera", 250, false, false, false},
        {"251 on the main pair, tape says no cut", 251, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TapePair p(translation(0, 0, 0), translation(-c.moved, 0, 0));
        p.b->cut = c.tapeCut;
        // With no main view named, view 0 counts as a side camera and the distance rule applies to
        // it.
        if (!c.mainView) p.b->mainView = kNone16;
        // Every case uses the same view indices and alpha, so a pair kept from the case before
        // could otherwise answer for this one.
        clearViewPairs();
        const ViewPair* vp = viewPair(p.a.get(), 0, *p.b, 0, 0.5f);
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(vp->cut != 0, c.expectCut);
    }
}

TEST_F(ReplayValues, SecondViewEqualToTheMainViewTakesTheMainPair) {
    TapePair p(translation(0, 0, 0), translation(-300, 0, 0));
    // Views a1 and b1: b1 is bit for bit b's main view but partnered with a1, 300 units away.
    p.a->views.push_back(p.a->views[0]);
    // The partnered pair (a1, b1) would span 5300 units, from 5000 to -300. The main pair spans
    // 300, also above the side camera limit of 250, so an uncut result shows that the flag decided
    // and not the distance.
    p.a->views[1].m[3] = 5000;
    p.b->views.push_back(p.b->views[0]);
    p.b->viewPartner = {0, 1};
    clearViewPairs();
    const ViewPair* vp = viewPair(p.a.get(), 1, *p.b, 1, 0.5f);
    ASSERT_NE(vp, nullptr);
    // The key packs the two view indices into 16 bits each, so the main pair gives 0.
    EXPECT_EQ(vp->key, 0u << 16 | 0u) << "the main pair (a0, b0)";
    EXPECT_FALSE(vp->cut) << "the tape's own cut flag decides the main pair";
}

TEST_F(ReplayValues, CrossCameraValueIsReViewedNotBlended) {
    TapePair p(translation(0, 0, 0), translation(0, 0, 0));
    p.a->views.push_back(p.a->views[0]);
    p.a->views[1].m[3] = 50; // a's second camera
    TapeValue v = positionValue();
    // Under a1, whose x offset is 50, the recorded 40 is world x -10. Blending that with b's 0
    // would give -5, and blending the raw words would give 20, so the 0 expected below rules out
    // both.
    const Mtx34 ma = translation(40, 0, -100), mb = translation(0, 0, -100);
    const u32 i = p.add(v, ma, mb, 12);
    // The partner index is available as soon as add returns. Changing the view only on a's side
    // makes the pair disagree: b's view 0 is partnered with a0, but the older value was seen
    // through a1.
    p.a->values[p.b->partner[i]].view = 1; // the partner was drawn under a1, b's value under b0 (partner a0)
    p.finish();
    run(p, 0.5f);
    EXPECT_EQ(crossCameraValues(), 1u);
    EXPECT_FLOAT_EQ(word(p.b->values[i], 3), 0.0f) << "b's placement under the (unmoved) blended camera";
}

// For values of the HUD category the limit lies between 96 and 97 units: a step of 96 gives the
// midpoint 48, one of 97 is shown at its recorded place.
TEST_F(ReplayValues, SwitchedInstanceAndCategoryTwoJumpsSnap) {
    TapePair p;
    TapeValue hud = positionValue(0x99, 1);
    hud.category = kHud;
    const Mtx34 ma = translation(0, 0, -10), jumped = translation(97, 0, -10), near = translation(96, 0, -10);
    const u32 i = p.add(hud, ma, jumped, 12);
    const u32 j = p.add(hud, ma, near, 12);
    p.finish();
    run(p, 0.5f);
    EXPECT_FLOAT_EQ(word(p.b->values[i], 3), 97) << "moved 97: shown as recorded";
    EXPECT_FLOAT_EQ(word(p.b->values[j], 3), 48) << "moved 96: blended";
}

TEST_F(ReplayValues, ProjectionsBlendOnlyWhenPerspectiveWithTheSameAspect) {
    TapePair p;
    TapeValue proj;
    proj.kind = kProj;
    proj.words = 6;
    proj.view = 0;
    proj.draw = 0;
    struct Case {
        const char* name;
        float aspectB, typeWord;
        float expected;
    };
    // Seven words are stored although the value counts six: the projection's type word follows its
    // numbers. The first case blends 1.0 and 1.005 to 1.0025; at 1.02 the aspect differs too much
    // and b's number stays.
    const float pa[7] = {1.0f, 0, 1.0f, 0, -1, -2, 0};
    const Case cases[] = {{"same aspect", 1.005f, 0, 1.0025f}, {"aspect 2% off", 1.02f, 0, 1.02f}, {"orthographic", 1.005f, 1, 1.005f}};
    std::vector<u32> at;
    for (const Case& c : cases) {
        float pb[7] = {c.aspectB, 0, 1.0f, 0, -1, -2, 0};
        pb[6] = pa[6];
        float wa[7], wb[7];
        std::copy(pa, pa + 7, wa);
        std::copy(pb, pb + 7, wb);
        // The orthographic type is the integer 1, whose bits differ from those of the float 1.0,
        // so they are copied in. The perspective type 0 needs no such care, as the float 0 has the
        // same bits as the integer.
        if (c.typeWord != 0) {
            const u32 one = 1;
            std::memcpy(&wa[6], &one, 4); // the type word is an integer
            std::memcpy(&wb[6], &one, 4);
        }
        at.push_back(p.add(proj, wa, wb, 7));
    }
    p.finish();
    run(p, 0.5f);
    for (size_t k = 0; k < at.size(); k++) EXPECT_NEAR(word(p.b->values[at[k]], 0), cases[k].expected, 1e-6) << cases[k].name;
}

TEST_F(ReplayValues, ColourRegistersBlendWithinTheirJumpLimit) {
    TapePair p;
    TapeValue c;
    c.kind = kColor;
    c.words = 1;
    c.role = 1 + 2; // any type blends all four bytes
    c.scopeKind = 2;
    // The tapes are filled from floats, so a colour word travels as the float with the same bits;
    // no arithmetic is done on it here.
    auto word32 = [](u32 x) { return std::bit_cast<float>(x); };
    const float a0 = word32(0x10203040), near = word32(0x70203040), far = word32(0x74203040);
    // Only the top byte differs. From 0x10 to 0x70 is 96 steps and half way is 0x40; from 0x10 to
    // 0x74 is 100 steps, which is past the limit, so the whole register takes b's colour.
    const u32 i = p.add(c, &a0, &near, 1), j = p.add(c, &a0, &far, 1);
    p.finish();
    run(p, 0.5f);
    EXPECT_EQ(load_be32(replayOutput().data() + p.b->values[i].offset), 0x40203040u) << "red +96: blended";
    EXPECT_EQ(load_be32(replayOutput().data() + p.b->values[j].offset), 0x74203040u) << "red +100: switched";
    EXPECT_EQ(replayStats().colorsSwitched - before.colorsSwitched, 1u);
    EXPECT_EQ(replayStats().colorsBlended - before.colorsBlended, 1u);
}

// For vertex blocks, words counts vertices instead of words, role is the stride in bytes and
// fallbackKey is the position's offset inside a vertex. Here a vertex is nothing but three packed
// floats.
TapeValue vertexValue(u32 count) {
    TapeValue v;
    v.kind = kVerts;
    v.words = static_cast<u16>(count);
    v.role = 12;
    v.fallbackKey = 0;
    v.view = 0;
    v.draw = 2;
    v.key = 0x55;
    v.scoped = true;
    return v;
}

TEST_F(ReplayValues, VertexPositionsBlendUpTo200AndSnapBeyond) {
    TapePair p;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float bx;
        float expected;
    };
    // A step of exactly 200 still blends, to 100, and 200.5 is shown as recorded. The last row
    // asks only that a NaN position comes out as NaN.
    const Case cases[] = {{"200", 200, 100}, {"200.5", 200.5f, 200.5f}, {"NaN", nan, nan}};
    std::vector<u32> at;
    for (const Case& c : cases) {
        const float wa[3] = {0, 0, 0}, wb[3] = {c.bx, 0, 0};
        at.push_back(p.add(vertexValue(1), wa, wb, 3));
    }
    p.finish();
    run(p, 0.5f);
    for (size_t k = 0; k < at.size(); k++) {
        const float got = word(p.b->values[at[k]], 0);
        // NaN compares unequal even to itself, so it needs a test of its own.
        if (std::isnan(cases[k].expected)) EXPECT_TRUE(std::isnan(got)) << cases[k].name;
        else EXPECT_FLOAT_EQ(got, cases[k].expected) << cases[k].name;
    }
}

TEST_F(ReplayValues, ParticleThatTurnedBackIsShownAtTheGameFrame) {
    // The block moves by -5 in this frame. An earlier motion of +5 makes that a reversal, so b's
    // 95 is shown; one of +1 is too small to count, and the midpoint 97.5 is shown.
    for (float previous : {5.0f, 1.0f}) {
        SCOPED_TRACE(previous);
        TapePair p;
        const float wa[3] = {100, 0, 0}, wb[3] = {95, 0, 0};
        const u32 i = p.add(vertexValue(1), wa, wb, 3);
        p.finish();
        // groupMean holds three floats per value, so the older partner's motion starts at three
        // times its index.
        p.a->groupMean[3 * p.b->partner[i]] = previous; // moved +x last frame
        p.a->groupMean[3 * p.b->partner[i] + 1] = p.a->groupMean[3 * p.b->partner[i] + 2] = 0;
        // Read again in each pass, because the fixture's own copy dates from before the first one.
        const u32 turned = replayStats().turnedBack;
        run(p, 0.5f);
        const bool reversed = previous > 1;
        EXPECT_EQ(replayStats().turnedBack - turned, reversed ? 1u : 0u);
        EXPECT_FLOAT_EQ(word(p.b->values[i], 0), reversed ? 95.0f : 97.5f);
        // The motion 95 - 100 = -5 is stored in both passes, also when the block is shown
        // unblended, so that the next frame has something to compare with.
        EXPECT_FLOAT_EQ(p.b->groupMean[3 * i], -5) << "this frame's motion is kept for the next";
    }
}

TEST_F(ReplayValues, SignedSixteenBitArrayWithFourFractionBitsBlendsTo40) {
    TapePair p;
    // Makes room for the 8-byte array address that is read back from offset 16 of the output, the
    // same 16 that stands in the array record.
    p.b->bytes.resize(64);
    // Three equal components, high byte first as the tapes store them. With four fraction bits 32
    // means 2.0 and 48 means 3.0, so half way is 2.5, stored as 40.
    auto stream = [](s16 x) {
        SnapshotBytes s(6);
        for (int c = 0; c < 3; c++) {
            s[2 * c] = static_cast<u8>(static_cast<u16>(x) >> 8);
            s[2 * c + 1] = static_cast<u8>(x);
        }
        return s;
    };
    p.a->vertexStreams.push_back(stream(32));
    p.b->vertexStreams.push_back(stream(48));
    const TapeArrayRef ref{7, 0, 16, 6, 1, 3, 4};
    p.a->vertexRecords.push_back(ref);
    p.b->vertexRecords.push_back(ref);
    p.b->vertexPartner = {0};
    p.finish();
    run(p, 0.5f);
    // The replayed stream does not hold the blended numbers themselves but the big-endian address
    // of a blended copy of the array.
    const u8* copy = reinterpret_cast<const u8*>(load_be64(replayOutput().data() + 16));
    for (int c = 0; c < 3; c++) EXPECT_EQ(static_cast<s16>(load_be16(copy + 2 * c)), 40) << "component " << c;
    EXPECT_EQ(replayStats().arraysBlended - before.arraysBlended, 1u);
}

// One 88-byte light at the end of each tape.
u32 addLight(Tape& t, u64 key, float x, float z, float intensity) {
    // x and z are words 0 and 2, and the intensity is word 7, which the light test reads back at
    // byte 28.
    float words[22] = {x, 0, z, 0, 0, 0, 0, intensity};
    const u32 at = static_cast<u32>(t.bytes.size());
    t.bytes.resize(at + 88);
    putFloats(t, at, words, 22);
    // The block and its key are added together, so the same index finds both.
    t.lightBlocks.push_back({at, 1});
    t.lightKeys.push_back(key);
    return at;
}

TEST_F(ReplayValues, LightBlocksPairByKeyWithinTheirJumpLimit) {
    struct Case {
        const char* name;
        float bx, bz;
        bool duplicateKey;
        float expectedIntensity;
        u32 blended, unpaired, jumped;
    };
    // The distance is the sum of the steps along the axes. 150 + 50 = 200 still blends, giving
    // intensity 3 from 2 and 4; 150 + 60 = 210 keeps b's 4 and counts as both unpaired and jumped.
    // A key found twice in a names no single partner, so the light stays unpaired without counting
    // as jumped.
    const Case cases[] = {
        {"moved 150 and 50", 150, 50, false, 3.0f, 1, 0, 0},
        {"moved 150 and 60 (L1 210)", 150, 60, false, 4.0f, 0, 1, 1},
        {"key twice in a", 10, 0, true, 4.0f, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TapePair p;
        addLight(*p.a, 0xAB, 0, 0, 2.0f);
        if (c.duplicateKey) addLight(*p.a, 0xAB, 0, 0, 2.0f);
        const u32 at = addLight(*p.b, 0xAB, c.bx, c.bz, 4.0f);
        p.finish();
        const ReplayStats s0 = replayStats();
        run(p, 0.5f);
        EXPECT_FLOAT_EQ(outFloat(replayOutput(), at + 28), c.expectedIntensity);
        EXPECT_EQ(replayStats().lightsBlended - s0.lightsBlended, c.blended);
        EXPECT_EQ(replayStats().lightsUnpaired - s0.lightsUnpaired, c.unpaired);
        EXPECT_EQ(replayStats().lightsJumped - s0.lightsJumped, c.jumped);
    }
}

TEST_F(ReplayValues, ShadowCameraThatJumped300IsInvalid) {
    // The order matters: the 100 unit step comes last and leaves a valid blend behind, which the
    // tapes without a shadow camera below must then replace with an invalid one.
    for (float jump : {300.0f, 100.0f}) {
        TapePair p;
        for (Tape* t : {p.a.get(), p.b.get()}) {
            t->shadowCamera.set = true;
            const Mtx34 id = translation(0, 0, 0);
            std::copy(id.m, id.m + 12, t->shadowCamera.camera);
            std::copy(id.m, id.m + 12, t->shadowCamera.shadowA);
            std::copy(id.m, id.m + 12, t->shadowCamera.shadowB);
        }
        p.b->shadowCamera.camera[3] = -jump;
        blendShadowCamera(p.a.get(), *p.b, 0.5f);
        EXPECT_EQ(shadowBlend().valid, jump < 250 ? 1 : 0) << jump;
    }
    TapePair none;
    blendShadowCamera(none.a.get(), *none.b, 0.5f);
    EXPECT_EQ(shadowBlend().valid, 0);
    float out[12];
    TapeValue v = positionValue();
    v.category = kProjectedTexture;
    // Asked while the shadow blend is invalid; both calls have to report that they did nothing
    // with the value.
    EXPECT_FALSE(blendShadowProjection(0, 0, *none.b, v, out, 0.5f, out));
    EXPECT_FALSE(shadowProjectionUnpaired(*none.b, v, out, nullptr, out));
}

// A quad of four f32 vertices with 2D positions and one texture coordinate byte pair.
TapeValue boxValue() {
    // The vertices are 12 bytes apart, with x and y first and the texture coordinates at byte 8.
    // That is the third float of each corner from quad, 0 on every corner, so the two tapes always
    // agree in texture.
    TapeValue v;
    v.kind = kVerts;
    v.words = 4;
    v.category = kHud;
    v.role = 12;
    v.fallbackKey = 0;
    v.src = 8;
    v.posFormat = 4 | 0x100;
    v.texOffset = 8;
    v.texSize = 4;
    return v;
}

// The corners go round the outline starting at (x, y). The last two arguments are a size and not a
// far corner: quad(50, 0, 110, 50) reaches x 160.
std::vector<float> quad(float x, float y, float w, float h) {
    return {x, y, 0, x + w, y, 0, x + w, y + h, 0, x, y + h, 0};
}

TEST_F(ReplayValues, BoxesBlendOnlyWhenLargeEnoughAndMovingOn) {
    struct Case {
        const char* name;
        std::vector<float> a, b;
        float previousX; // the box's motion the frame before (NaN: none)
        bool blended;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One side of 48 is enough for a growing box to blend, even with a height of 10, while 40 by
    // 40 is too small. A box that keeps its size and only moves needs an earlier motion in the
    // same direction: 8 after 8 blends, but 8 after none or after -8 does not.
    const Case cases[] = {
        {"40 by 40 growing", quad(0, 0, 40, 40), quad(0, 0, 44, 40), nan, false},
        {"48 by 10 growing", quad(0, 0, 48, 10), quad(0, 0, 52, 10), nan, true},
        {"grew 100 to 110 and jumped", quad(0, 0, 100, 50), quad(50, 0, 110, 50), nan, true},
        {"moving right on", quad(0, 0, 60, 60), quad(8, 0, 60, 60), 8, true},
        {"first frame of a move", quad(0, 0, 60, 60), quad(8, 0, 60, 60), nan, false},
        {"reversed", quad(0, 0, 60, 60), quad(8, 0, 60, 60), -8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = makeTape(1, 0), b = makeTape(2, 0);
        const u32 ia = addValue(*a, boxValue(), c.a.data(), 12), ib = addValue(*b, boxValue(), c.b.data(), 12);
        // The arrays are allocated after the values are added, since they have an entry per value,
        // and before groupMean is written below.
        allocateValueArrays(*a);
        allocateValueArrays(*b);
        a->groupMean[0] = c.previousX;
        a->groupMean[1] = 0;
        // The box stage is called without a replay around it, so the output buffer has to be given
        // b's bytes by hand first.
        replayScratch().out.assign(b->bytes.begin(), b->bytes.end());
        EXPECT_EQ(blendBox2D(*a, a->values[ia], ia, *b, b->values[ib], ib, 0.5f), c.blended);
    }
}

TEST(VertexComponents, EncodingRoundsAndClamps) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        int type, frac;
        float value;
        s32 expected;
    };
    // The value is scaled by two to the power of frac, rounded and clamped to its type: 10.53 * 16
    // = 168.48 becomes 168. Halves go away from zero, so -2.5 becomes -3; NaN becomes 0 and
    // infinities the end of the range.
    const Case cases[] = {
        {"u8 300", 0, 0, 300, 255},       {"u8 -1", 0, 0, -1, 0},           {"s8 -200", 1, 0, -200, -128},
        {"s16 1.25 shift 4", 3, 4, 1.25f, 20}, {"u16 10.53 shift 4", 2, 4, 10.53f, 168}, {"s16 half away", 3, 0, -2.5f, -3},
        {"u8 NaN", 0, 0, nan, 0},         {"s16 NaN", 3, 2, nan, 0},        {"u16 +inf", 2, 0, inf, 65535},
        {"s16 -inf", 3, 0, -inf, -32768}, {"s8 +inf", 1, 3, inf, 127},
    };
    for (const Case& c : cases) {
        // The filler bytes show whether a one-byte type wrote past its own byte.
        u8 buf[2] = {0xEE, 0xEE};
        encodeComponent(buf, c.type, c.frac, c.value);
        const s32 got = c.type == 0 ? buf[0] : c.type == 1 ? static_cast<s8>(buf[0]) : c.type == 2 ? load_be16(buf)
                                                                                             : static_cast<s16>(load_be16(buf));
        EXPECT_EQ(got, c.expected) << c.name;
        if (c.type <= 1) EXPECT_EQ(buf[1], 0xEE) << c.name << ": one byte only";
        // Decoding is compared with the rounded number and not with the input: 168 / 16 = 10.5,
        // not 10.53. Results at the ends of the byte ranges are left out.
        if (std::isfinite(c.value) && c.expected > -128 && c.expected < 255 && c.type != 1)
            EXPECT_NEAR(decodeComponent(buf, c.type, c.frac), std::ldexp(static_cast<float>(c.expected), -c.frac), 1e-6) << c.name;
    }
    u8 f[4];
    encodeComponent(f, 4, 0, 1.5f);
    EXPECT_EQ(decodeComponent(f, 4, 0), 1.5f);
}

} // namespace
