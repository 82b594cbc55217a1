// The judge's evaluations on small tape pairs: batches drawn where the real replay put them are no
// defects while the same batches drawn as captured are, the replay's game-frame switches are told
// apart, the hero-track tolerance follows the blend factor, and the summaries.
#include "interp_replay/replay_env.h"

#include "recomp/interp/capture_switches.h"
#include "recomp/interp/judge.h"
#include "recomp/interp/tape_helpers.h"

#include "easel/gx/draw_decode.h"
#include "support/captured_output.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace {

using namespace replaytest;

// A keyed position matrix of an object scope.
TapeValue objectValue(u64 key) {
    // The judge's records name this scope kind "object", which the switch test below checks.
    TapeValue v = positionValue(key);
    v.scopeKind = 3;
    return v;
}

// A rotation by degrees about a unit axis, then a translation.
Mtx34 turned(float degrees, float ax, float ay, float az, float x, float y, float z) {
    // The axis is brought to unit length first because the formula below holds for unit axes only;
    // a zero axis would divide by zero. For 90 degrees about y the rows become (0, 0, 1), (0, 1,
    // 0) and (-1, 0, 0), so the point (5, 3, 2) turns to (2, 3, -5) before the translation is
    // added.
    const float l = std::sqrt(ax * ax + ay * ay + az * az);
    ax /= l, ay /= l, az /= l;
    const float t = degrees * 3.14159265f / 180, c = std::cos(t), s = std::sin(t), k = 1 - c;
    return Mtx34{{c + ax * ax * k, ax * ay * k - az * s, ax * az * k + ay * s, x, ay * ax * k + az * s, c + ay * ay * k,
                  ay * az * k - ax * s, y, az * ax * k - ay * s, az * ay * k + ax * s, c + az * az * k, z}};
}

Mtx34 scaled(float k, float z) { return Mtx34{{k, 0, 0, 0, 0, k, 0, 0, 0, 0, k, z}}; }

// The matrix slot 0 of a draw holds value v.
void drawSlot(Tape& t, u32 draw, s32 v) {
    // A slot of -1 refers to no value. The table grows to one row per draw key and is then indexed
    // without a check, so the tape must already have its draw keys and draw must be below their
    // number.
    std::array<s32, 10> none;
    none.fill(-1);
    t.drawSlots.resize(t.drawKeys.size(), none);
    t.drawSlots[draw][0] = v;
}

// One batch of draw `draw` drawn with this position matrix, in a 640x480 view with a 90-degree
// perspective projection (4:3).
JudgeSample batch(u32 slot, u32 draw, const float* matrix, std::array<float, 3> first = {0, 0, 0}, float width = 640,
                  float height = 480) {
    // The marker packs the slot above bit 20 and the draw index into the low 20 bits, so slot 1
    // with draw 0 is 0x100000. A draw index of 2^20 or more would spill into the slot.
    JudgeSample s;
    s.marker = slot << 20 | draw;
    s.positionFound = 1;
    s.matrixSlot = 0;
    std::copy(matrix, matrix + 12, s.positionMatrix);
    // The x scale is 1 / (4/3) = 0.75 and the y scale is 1. The last row makes w = -z, so a point
    // at depth 100 is divided by 100.
    const float p[16] = {0.75f, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -2, 0, 0, -1, 0};
    std::copy(p, p + 16, s.projection);
    std::copy(first.begin(), first.end(), s.firstVertex);
    // These default bounds are one device unit on each side, far above the area at which a batch
    // counts as visible. Tests of the area labels overwrite them.
    const float bounds[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
    std::copy(bounds, bounds + 4, s.bounds);
    s.viewport[2] = width;
    s.viewport[3] = height;
    return s;
}

// Both tapes are taken as they are at this call, so changes a test needs the judge to see, such as
// draw slots or group states, must be made to the pair beforehand.
JudgeFrame frameOf(const TapePair& p, float alpha, u32 sequence) {
    JudgeFrame f;
    f.older = copyForJudge(*p.a);
    f.newer = copyForJudge(*p.b);
    f.alpha = alpha;
    f.sequence = sequence;
    return f;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& head) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(head, 0) == 0) out.push_back(line);
    return out;
}

// The n-th word of a record (0 is its letter).
std::string word(const std::string& line, int n) {
    // Asking for a word past the end returns the last word of the line, because a read that fails
    // at the end leaves w as it was. Check that a record exists before trusting a word of it.
    std::istringstream in(line);
    std::string w;
    for (int i = 0; i <= n; i++) in >> w;
    return w;
}

// Both judge logs open on fresh files, the counters cleared.
class JudgeEval : public ::testing::Test {
protected:
    tktest::TempDir dir{"tk-judge-eval"};
    StreamCapture cap;
    void SetUp() override {
        // The log paths must be in the environment before the switches are read again below;
        // otherwise the judge would keep the settings of an earlier test.
        setenv("TK_JUDDER_LOG", (dir / "judder.txt").c_str(), 1);
        setenv("TK_TRACK_LOG", (dir / "track.txt").c_str(), 1);
        interp::testing::rereadCaptureSwitches();
        interp::testing::resetJudgeEvaluations();
        clearSavedSlots();
        // Replays may start the judge: its passes stay with the test.
        judgeServices().startThread = false;
        // The replacement ignores the handler it is given, so a replay in these tests cannot hook
        // itself into the drawing of vertices.
        judgeServices().installCallback = [](void (*)(const easel::gx::DrawVertexInfo*)) {};
    }
    void TearDown() override {
        unsetenv("TK_JUDDER_LOG");
        unsetenv("TK_TRACK_LOG");
        interp::testing::rereadCaptureSwitches();
    }
    // What the log received since the last look.
    std::string judder() {
        // The log is flushed before the file is read back, so records still held in a buffer are
        // not missed or credited to the next look.
        flushJudderLog();
        return since(tktest::readFile(dir / "judder.txt"), judderSeen);
    }
    std::string track() {
        flushTrackLog();
        return since(tktest::readFile(dir / "track.txt"), trackSeen);
    }
    static std::string since(const std::string& text, size_t& seen) {
        // The file is read whole and only the part past the last length is returned: after "ab", a
        // file holding "abcd" gives "cd". The minimum keeps substr from throwing if the text has
        // become shorter; the result is then empty and counting goes on from the new length.
        std::string news = text.substr(std::min(seen, text.size()));
        seen = text.size();
        return news;
    }
    size_t judderSeen = 0, trackSeen = 0;
    // Replays b toward a and returns the words the replay wrote for value i of b.
    static Mtx34 replayed(TapePair& p, u32 i, float alpha) {
        // The replay output keeps b's layout, so the value's own offset finds its twelve big
        // matrix words there, four bytes apart.
        replay(p.a.get(), *p.b, alpha, 0);
        Mtx34 m;
        for (u32 k = 0; k < 12; k++) m[static_cast<int>(k)] = outFloat(replayOutput(), p.b->values[i].offset + 4 * k);
        return m;
    }
};

TEST_F(JudgeEval, WhereTheReplayDrewABatchIsNoDefectAndTheCapturedPlaceIs) {
    struct Case {
        const char* name;
        const char* why; // of the batch drawn as captured
        std::function<u32(TapePair&)> build;
        Mtx34 cameraB;
    };
    const Case cases[] = {
        {"a moving object", "blend",
         [](TapePair& p) { return p.add(objectValue(1), translation(0, 0, -100), translation(10, 0, -100), 12); },
         translation(0, 0, 0)},
        {"an object turning a quarter turn", "blend",
         [](TapePair& p) {
             return p.add(objectValue(2), translation(0, 0, -100), turned(90, 0, 1, 0, 0, 0, -100), 12);
         },
         translation(0, 0, 0)},
        {"a world draw while the camera turns", "camera",
         [](TapePair& p) {
             // The captured matrix is the camera's turn times an unmoved world place, so the whole
             // difference between the tapes comes from the camera. Drawn as captured, the batch
             // must therefore be blamed on "camera" and not on "blend".
             TapeValue v = objectValue(3);
             v.scopeKind = 2;
             const Mtx34 cam = turned(10, 0, 1, 0, 0, 0, 0);
             Mtx34 seen;
             mulMtx(cam, translation(0, 0, -100), seen);
             return p.add(v, translation(0, 0, -100), seen, 12);
         },
         turned(10, 0, 1, 0, 0, 0, 0)},
        {"an unpaired object born moving along its step", "camera",
         [](TapePair& p) {
             // This value is added to the newer tape alone, so it has no partner to blend with.
             // Its anchor index 0 points at the one entry put into the anchors on the next line.
             TapeValue v = objectValue(4);
             v.anchor = 0;
             p.b->anchors = {{10, 0, 0}};
             return addValue(*p.b, v, translation(10, 0, -100), 12);
         },
         translation(0, 0, 0)},
    };
    u32 sequence = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TapePair p(translation(0, 0, 0), c.cameraB);
        const u32 i = c.build(p);
        p.finish();
        drawSlot(*p.b, 0, static_cast<s32>(i));
        for (float alpha : {0.25f, 0.5f}) {
            SCOPED_TRACE(alpha);
            const Mtx34 drawn = replayed(p, i, alpha);
            const JudgeFrame f = frameOf(p, alpha, sequence++);
            // The vertex is kept off the object's origin so that rotation alone shows. In the
            // quarter-turn case the origin stays at (0, 0, -100) in both tapes, while this corner
            // goes from (5, 3, -98) to (2, 3, -105).
            const std::array<float, 3> corner = {5, 3, 2};
            judgeJudder(f, {batch(1, 0, drawn, corner)});
            std::string log = judder();
            EXPECT_TRUE(linesStartingWith(log, "J ").empty()) << log;
            ASSERT_EQ(linesStartingWith(log, "R ").size(), 1u) << log;
            EXPECT_NE(log.find("judged 1 flagged 0"), std::string::npos) << log;

            // The same frame is judged again with the newer tape's own matrix, as if nothing had
            // been blended. For the moving object at alpha 0.25 that is x offset 10 where 2.5 is
            // right.
            float captured[12];
            for (u32 k = 0; k < 12; k++) captured[k] = tapeFloat(p.b->bytes, p.b->values[i].offset, k);
            judgeJudder(f, {batch(1, 0, captured, corner)});
            log = judder();
            const auto j = linesStartingWith(log, "J ");
            ASSERT_EQ(j.size(), 1u) << log;
            EXPECT_EQ(word(j[0], 4), c.why) << j[0];
            EXPECT_NE(log.find("judged 1 flagged 1"), std::string::npos) << log;
        }
    }
    // Four cases, two alphas and two judgings make 16 presents. One judging of each pair uses the
    // captured matrix, which gives the 8 flagged batches.
    EXPECT_EQ(judderStats().presents.load(), 16u);
    EXPECT_EQ(judderStats().flagged.load(), 8u);
}

TEST_F(JudgeEval, GameFrameSwitchesAreToldApartAndReportedOncePerValue) {
    struct Case {
        const char* name;
        Mtx34 a, b;
        u8 policy;
        const char* why;
    };
    const Case cases[] = {
        // About a slanted axis no half turn of the axes brings the two orientations together.
        {"turned 170 degrees", translation(0, 0, -100), turned(170, 1, 1, 1, 0, 0, -100), 0, "turn"},
        {"scaled 20 times", translation(0, 0, -100), scaled(20, -100), 0, "switch"},
        {"moved 250", translation(0, 0, -100), translation(0, 0, -350), 0, "jump"},
        {"a switched instance that moved a little", translation(0, 0, -100), translation(1, 0, -100), 1, "switch"},
    };
    u32 sequence = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TapePair p;
        // The key differs from case to case because a switch is reported once per value; with a
        // shared key a later case could find its record already written.
        const u32 i = p.add(objectValue(0x5000 + sequence), c.a, c.b, 12);
        p.finish();
        // The policy is set after the pair is finished and before frameOf takes the tapes. In the
        // last case the object moves by just 1, so the expected "switch" has to come from this
        // state and not from the distance.
        p.b->groupState[i] = c.policy;
        drawSlot(*p.b, 0, static_cast<s32>(i));
        const JudgeFrame f = frameOf(p, 0.5f, sequence++);
        // The same value drawn twice, whatever its error.
        judgeJudder(f, {batch(1, 0, c.b), batch(1, 0, c.b, {1, 1, 1})});
        const std::string log = judder();
        // Two batches of one value leave a single record here, while the summary line still counts
        // both as judged.
        const auto s = linesStartingWith(log, "S ");
        ASSERT_EQ(s.size(), 1u) << log;
        EXPECT_EQ(word(s[0], 4), c.why) << s[0];
        EXPECT_EQ(word(s[0], 6), "object") << s[0];
        EXPECT_TRUE(linesStartingWith(log, "J ").empty()) << log;
        EXPECT_NE(log.find("judged 2 flagged 0"), std::string::npos) << log;
    }
    // The counters count batches, not records. With two batches per case, the turn gives 2, the
    // two cases called "switch" give 4 together, and the jump gives 2.
    EXPECT_EQ(judderStats().byWhy[1].load(), 2u);
    EXPECT_EQ(judderStats().byWhy[5].load(), 4u);
    EXPECT_EQ(judderStats().byWhy[6].load(), 2u);
}

TEST_F(JudgeEval, BatchesAreLabelledByViewAndScreenArea) {
    struct Case {
        const char* name;
        // The small viewport alone decides "subview", since that case has the largest bounds of
        // the three. The other two cases share the full view and lie just under and just over the
        // 64-unit limit for "visible".
        float width, height, halfSide; // viewport and the bounds' half side in device units
        const char* label;
    };
    // One device unit is 1080 judge units high and 1440 wide: a 60 (64) unit area is a square
    // of side sqrt(60 / (1440 x 1080)) device units.
    const Case cases[] = {
        {"a 320x240 view", 320, 240, 0.5f, "subview"},
        {"full view, area 60", 640, 480, std::sqrt(60.0f / (1440.0f * 1080.0f)) / 2, "tiny"},
        {"full view, area 64.5", 640, 480, std::sqrt(64.5f / (1440.0f * 1080.0f)) / 2, "visible"},
    };
    u32 sequence = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TapePair p;
        const u32 i = p.add(objectValue(7), translation(0, 0, -100), translation(10, 0, -100), 12);
        p.finish();
        drawSlot(*p.b, 0, static_cast<s32>(i));
        JudgeSample s = batch(1, 0, translation(10, 0, -100), {0, 0, 0}, c.width, c.height);
        // For area 60 the side is sqrt(60 / 1555200), about 0.0062 device units, and half of it
        // goes to either side of the centre.
        const float bounds[4] = {-c.halfSide, -c.halfSide, c.halfSide, c.halfSide};
        std::copy(bounds, bounds + 4, s.bounds);
        judgeJudder(frameOf(p, 0.5f, sequence++), {s});
        const auto j = linesStartingWith(judder(), "J ");
        ASSERT_EQ(j.size(), 1u);
        // Including the word "why" ties the label to its own field, so the same text elsewhere in
        // the record cannot satisfy the check.
        EXPECT_NE(j[0].find(std::string(" ") + c.label + " why"), std::string::npos) << j[0];
    }
}

TEST_F(JudgeEval, PresentsThatTheReplayDidNotBlendAreNotJudged) {
    TapePair p;
    const u32 i = p.add(objectValue(1), translation(0, 0, -100), translation(10, 0, -100), 12);
    p.finish();
    drawSlot(*p.b, 0, static_cast<s32>(i));
    const JudgeSample s = batch(1, 0, translation(10, 0, -100));
    // The pair is edited after this call, so the newer tape is taken again below, once with no
    // previous tape and once with the link restored and the cut set. Each frame thus has a single
    // reason for being skipped.
    JudgeFrame notConsecutive = frameOf(p, 0.5f, 1);
    p.b->previous = nullptr;
    notConsecutive.newer = copyForJudge(*p.b);
    JudgeFrame cut = frameOf(p, 0.5f, 2);
    p.b->previous = p.a.get();
    p.b->cut = true;
    cut.newer = copyForJudge(*p.b);
    for (const JudgeFrame* f : {&notConsecutive, &cut}) {
        judgeJudder(*f, {s});
        judgeTrack(*f, {s});
    }
    EXPECT_EQ(judder(), "");
    EXPECT_EQ(track(), "");
    // Skipped presents leave both logs empty and do not enter the count, so they cannot dilute the
    // summaries.
    EXPECT_EQ(judderStats().presents.load(), 0u);
}

TEST(JudgeProjection, PointsInFrontOfTheNearPlaneAndInsideTheViewProject) {
    const float p[16] = {0.75f, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -2, 0, 0, -1, 0};
    struct Case {
        float x, y, z;
        bool ok;
    } cases[] = {{0, 0, -1.0f, false}, {0, 0, -1.001f, true}, {0, 0, 5, false}, {173, 0, -100, true},
                 {174, 0, -100, false}, {0, 129, -100, true}, {0, 131, -100, false}};
    // At z = -1 the clip depth is 1 - 2 = -1 and w is 1, which lies exactly on the near plane and
    // is refused. Sideways there is a margin beyond the edge at 1: x 173 gives 173 x 0.75 / 100 =
    // 1.2975 and passes, 174 gives 1.305 and fails, and in y 1.29 passes and 1.31 fails.
    for (const Case& c : cases) {
        const float v[3] = {c.x, c.y, c.z};
        float out[2];
        EXPECT_EQ(projectJudge(p, v, out), c.ok) << c.x << " " << c.y << " " << c.z;
    }
    const float v[3] = {10, 5, -100};
    float out[2];
    ASSERT_TRUE(projectJudge(p, v, out));
    EXPECT_NEAR(out[0], 10 * 10.8f, 1e-3); // x / w x 1080 x aspect, aspect = 1 / 0.75
    EXPECT_NEAR(out[1], 5 * 10.8f, 1e-3);
    // The last row gives w = 1 at every depth instead of -z, so there is no perspective divide.
    const float ortho[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_TRUE(isPerspective(p));
    EXPECT_FALSE(isPerspective(ortho));
}

// Hero-track fixture: a value that moved 100 along x at depth 200 next to the hero.
struct TrackPair {
    TapePair p;
    u32 i;
    explicit TrackPair(u64 number = 11) {
        // The two numbers follow each other, as for tapes of neighbouring game frames.
        p.a->number = number - 1;
        p.b->number = number;
        i = p.add(objectValue(9), translation(0, 0, -200), translation(100, 0, -200), 12);
        p.finish();
        drawSlot(*p.b, 0, static_cast<s32>(i));
        for (Tape* t : {p.a.get(), p.b.get()}) {
            // The hero stands midway along the value's path, 50 from either end, so the distance
            // limit does not get in the way of the tolerance checks. The other two points are left
            // unknown as NaN, and the flag set below covers the first point.
            const float hero[9] = {50, 0, -200, NAN, NAN, NAN, NAN, NAN, NAN};
            std::copy(hero, hero + 9, t->heroTrack);
            t->heroTrackFlags = 1;
        }
    }
};

TEST_F(JudgeEval, TrackToleranceFollowsTheBlendFactor) {
    // At alpha 0.5 a vertex may leave the 100-unit chord by 0.48 x 100 + 1 = 49; at alpha 0.05
    // by (0.19 x 0.45 + 0.03) x 100 + 1 = 12.55.
    struct Case {
        float alpha, off;
        bool flagged;
    } cases[] = {{0.5f, 48, false}, {0.5f, 50, true}, {0.05f, 12.4f, false}, {0.05f, 12.7f, true}};
    u32 sequence = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.alpha << " off " << c.off);
        TrackPair t;
        // The x follows the blend exactly and the error is put into y, at right angles to the
        // path, so the distance from the chord equals c.off. The offsets lie close to both sides
        // of the limits, such as 12.4 and 12.7 around 12.55.
        const Mtx34 drawn = translation(100 * c.alpha, c.off, -200);
        judgeTrack(frameOf(t.p, c.alpha, sequence++), {batch(1, 0, drawn)});
        const std::string log = track();
        EXPECT_EQ(linesStartingWith(log, "H ").size(), c.flagged ? 1u : 0u) << log;
        EXPECT_NE(log.find(c.flagged ? "judged 1 flagged 1" : "judged 1 flagged 0"), std::string::npos) << log;
    }
    TrackPair t;
    judgeTrack(frameOf(t.p, 0.5f, 9), {batch(1, 0, translation(50, 50, -200))});
    const auto h = linesStartingWith(track(), "H ");
    ASSERT_EQ(h.size(), 1u);
    // The leading fields are the sequence number 9 passed to frameOf, the fixture's default tape
    // number 11 and the alpha. The pixel figure is left unchecked.
    EXPECT_NE(h[0].find("H 9 11 f0 0.500 px "), std::string::npos) << h[0];
    EXPECT_NE(h[0].find(" w 50.0 chord 100.0 frac 0.50 turn 0 ostep 100.0 cen 0 pol 0 mm 0 noz 0 own 0 key 0000000000000009"),
              std::string::npos)
        << h[0];
    // The record gives the place where the vertex was drawn, then its places in the older and the
    // newer tape, so the 50 units off the chord can be worked out from the line itself.
    EXPECT_NE(h[0].find(" at 50.0 50.0 -200.0 a 0.0 0.0 -200.0 b 100.0 0.0 -200.0"), std::string::npos) << h[0];
}

TEST_F(JudgeEval, OnlyVerticesNearTheHeroAreTracked) {
    // With the vertex at x 50, hero positions of 300 and 400 are 250 and 350 away, which puts the
    // limit between those two. The last two cases repeat the refused ones with an own camera,
    // where neither distance nor a missing hero stops the judging.
    struct Case {
        const char* name;
        float heroX;  // the hero's x; the vertex is drawn at x 50
        u8 heroKnown;
        bool ownCamera;
        bool judged;
    } cases[] = {
        {"250 from the hero", 300, 1, false, true},
        {"350 from the hero", 400, 1, false, false},
        {"no hero track", 50, 0, false, false},
        {"350 away, own camera", 400, 1, true, true},
        {"no hero track, own camera", 50, 0, true, true},
    };
    u32 sequence = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TapePair p;
        TapeValue v = objectValue(9);
        // An own-camera value is marked as inside a subview and tied to no view of the tape; the
        // test sets both together.
        if (c.ownCamera) {
            v.inSubview = true;
            v.view = kNone16;
        }
        // A small step, as own-camera values must make.
        const u32 i = p.add(v, translation(40, 0, -200), translation(60, 0, -200), 12);
        p.finish();
        drawSlot(*p.b, 0, static_cast<s32>(i));
        for (Tape* t : {p.a.get(), p.b.get()}) {
            t->heroTrack[0] = c.heroX;
            t->heroTrack[2] = -200;
            t->heroTrack[3] = NAN;
            t->heroTrackFlags = c.heroKnown;
        }
        // The batch is drawn at x 50, the exact middle of the step from 40 to 60 at alpha 0.5.
        // Nothing can be flagged, and the judged count alone shows whether the vertex was
        // accepted.
        judgeTrack(frameOf(p, 0.5f, sequence++), {batch(1, 0, translation(50, 0, -200))});
        EXPECT_NE(track().find(c.judged ? "judged 1 flagged 0" : "judged 0 flagged 0"), std::string::npos);
    }
}

TEST_F(JudgeEval, GroupSummariesAreWrittenOncePerTape) {
    // Tape 1200: every 600th tape lists its vertices near the hero, every 60th sums its groups.
    auto judgeOnce = [&](u64 owner, u32 batches, u32 sequence) {
        // 1200 is a multiple of both 600 and 60, so one tape exercises the vertex list and the
        // group summary together. Each call builds a new pair under this same number, which is
        // what makes the later calls repeats.
        TrackPair t(1200);
        t.p.b->values[t.i].owner = owner;
        t.p.b->values[t.i].src = 0x80400000;
        std::vector<JudgeSample> samples(batches, batch(1, 0, translation(50, 0, -200)));
        judgeTrack(frameOf(t.p, 0.5f, sequence), samples);
        const std::string log = track();
        return std::pair{linesStartingWith(log, "HV ").size(), linesStartingWith(log, "HG ")};
    };
    // A group without an owner collects nothing: the second judging lists the vertices again.
    EXPECT_EQ(judgeOnce(0, 8, 1).first, 8u);
    EXPECT_EQ(judgeOnce(0, 8, 2).first, 8u);
    // Seven vertices make no summary line, but the tape counts as summed.
    auto [hv, hg] = judgeOnce(0xABC, 7, 3);
    // Seven vertices are still listed one by one; the summary line is what needs eight.
    EXPECT_EQ(hv, 7u);
    EXPECT_TRUE(hg.empty());
    // One vertex more would be enough for a line, but the tape was already summed by the call
    // before, so neither kind of record appears.
    std::tie(hv, hg) = judgeOnce(0xABC, 8, 4);
    EXPECT_EQ(hv, 0u);
    EXPECT_TRUE(hg.empty());
    // The reset forgets which tapes were summed, so the same tape number can be used again with
    // eight vertices.
    interp::testing::resetJudgeEvaluations();
    std::tie(hv, hg) = judgeOnce(0xABC, 8, 5);
    EXPECT_EQ(hv, 8u);
    ASSERT_EQ(hg.size(), 1u);
    // All eight batches use one matrix value, hence one matrix and a source range whose two ends
    // are equal.
    EXPECT_EQ(hg[0], "HG 1200 grp 0000000000000ABC vertices 8 matrices 1 src 80400000-80400000 off 0 0 0 nozzle 1000000000");
}

TEST_F(JudgeEval, SummariesReportTheCountersOnceAndStartAgain) {
    TapePair p;
    const u32 i = p.add(objectValue(1), translation(0, 0, -100), translation(10, 0, -100), 12);
    p.finish();
    drawSlot(*p.b, 0, static_cast<s32>(i));
    // At alpha 0.5 the right place is x 5, so the first batch is a defect and the second is exact.
    // The first is 5 units off at depth 100, where one unit is 10.8 px, which gives the 54.0 px
    // expected below.
    judgeJudder(frameOf(p, 0.5f, 1), {batch(1, 0, translation(10, 0, -100)), batch(1, 0, translation(5, 0, -100))});
    tktest::captureStdout();
    // The first call prints the counters and clears them; the second finds nothing judged and must
    // stay silent, so one line is expected from the two calls.
    writeJudgeSummaries();
    writeJudgeSummaries();
    const std::string out = tktest::capturedStdout();
    const auto lines = linesStartingWith(out, "[judder]");
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_NE(lines[0].find("[judder] 1 in-between frames, 2 tagged draws judged. DEFECTS (off the ideal by more than 1.5 px): "
                            "blend 1, camera 0, other 0; visible (full view, >= 64 px2): blend 1, camera 0, other 0. "
                            "Game-frame switches (policy): turn 0, switch 0, jump 0 (visible 0 / 0 / 0). Worst 54.0 px"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(linesStartingWith(out, "[track]").empty()); // nothing tracked
}

} // namespace
