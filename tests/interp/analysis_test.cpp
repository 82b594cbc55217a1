// Tape analysis on synthetic tapes: identity pairing, the main view and camera cuts, texture-wrap
// steps and the three-tape match report.
#include "interp/interp_env.h"

#include "recomp/interp/analysis.h"
#include "recomp/interp/tape_helpers.h"

#include <gmock/gmock.h>

#include <cmath>

namespace interptest {
namespace {

using ::testing::ElementsAre;

// A tape made by hand: values are 3x4 matrices appended to its bytes.
struct Builder {
    TapeRef tape = std::make_shared<Tape>();
    u32 matrix(u64 key, const std::array<float, 12>& m, u32 kind = kPos, u16 view = 0, u32 slot = 0) {
        TapeValue v;
        v.offset = static_cast<u32>(tape->bytes.size());
        v.words = 12;
        v.kind = kind;
        v.key = key;
        v.view = view;
        v.slot = slot;
        for (float f : m) {
            const u32 w = bits32(f);
            for (int i = 3; i >= 0; i--) tape->bytes.push_back(static_cast<u8>(w >> (8 * i)));
        }
        tape->values.push_back(v);
        return static_cast<u32>(tape->values.size() - 1);
    }
    void view(u64 key, const std::array<float, 12>& m) {
        TapeView v;
        std::copy(m.begin(), m.end(), v.m);
        tape->views.push_back(v);
        tape->viewKeys.push_back(key);
    }
    // Eight position values voting for view `v` (a main view needs more than seven).
    void votes(u16 v, int n = 8) {
        for (int i = 0; i < n; i++) matrix(0x1000 + 16 * v + i, identity(), kPos, v);
    }
    static std::array<float, 12> identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}; }
};

// A camera at (x, 0, 0) turned by degrees about the y axis.
std::array<float, 12> camera(float x, float degrees = 0) {
    const float r = degrees * 3.14159265f / 180.0f, c = std::cos(r), s = std::sin(r);
    // Rows of the rotation; t = -R eye.
    return {c, 0, s, -c * x, 0, 1, 0, 0, -s, 0, c, s * x};
}

TEST(Analysis, KeysPairOnlyWhenUniqueAndOfTheSameShape) {
    Builder prev, cur;
    prev.matrix(0xA, Builder::identity());
    prev.matrix(0xA, Builder::identity()); // repeated: ambiguous
    prev.matrix(0xB, Builder::identity());
    prev.matrix(0xC, Builder::identity(), kNrm);
    cur.matrix(0xA, Builder::identity());
    cur.matrix(0xB, Builder::identity());
    cur.matrix(0xB, Builder::identity()); // repeated in the new tape: only the first pairs
    cur.matrix(0xC, Builder::identity());  // another kind
    cur.matrix(0, Builder::identity());
    analyzeTape(*prev.tape, *cur.tape);
    EXPECT_THAT(cur.tape->partner, ElementsAre(-1, 2, -1, -1, -1));
    EXPECT_EQ(cur.tape->pairedCount, 1);
    EXPECT_EQ(cur.tape->unpairedCount, 3);
    EXPECT_EQ(cur.tape->untaggedCount, 1);
    EXPECT_EQ(cur.tape->previous, prev.tape.get());
    ASSERT_NE(cur.tape->stepCache, nullptr);
    EXPECT_EQ(cur.tape->stepCache[4], -1.0f);
    EXPECT_TRUE(std::isnan(cur.tape->groupMean[14]));
}

// Numbered tapes in a row pair through the index made when the previous tape was the new one; the
// pairs must be those of tapes analysed afresh, whatever the order of the keys.
TEST(Analysis, ATapeInARowPairsAsIfAnalysedAfresh) {
    auto tape = [](u64 number, std::initializer_list<std::pair<u64, u32>> values) {
        Builder b;
        b.tape->number = number;
        for (auto [key, kind] : values) b.matrix(key, Builder::identity(), kind);
        return b;
    };
    // 0xB repeats in the middle tape, right after a key the next tape pairs: the value after the
    // last pair is the first one tried, and it must not pair with a repeated key. 0xE changes its
    // kind; 0xF..0x11 come in another order; 0x12 repeats in the last tape; 0 is untagged.
    const Builder first = tape(7, {{0xA, kPos}, {0xB, kPos}, {0xC, kPos}});
    const Builder mid = tape(8, {{0xA, kPos}, {0xB, kPos}, {0xB, kPos}, {0xC, kPos}, {0xD, kPos}, {0xE, kPos},
                                 {0xF, kPos}, {0x10, kPos}, {0x11, kPos}, {0x12, kPos}, {0, kPos}});
    const Builder last = tape(9, {{0xA, kPos}, {0xB, kPos}, {0xC, kPos}, {0xE, kNrm}, {0x11, kPos}, {0xF, kPos},
                                  {0x10, kPos}, {0x12, kPos}, {0x12, kPos}, {0xD, kPos}, {0, kPos}, {0x13, kPos}});
    analyzeTape(*first.tape, *mid.tape);
    analyzeTape(*mid.tape, *last.tape);
    EXPECT_THAT(last.tape->partner, ElementsAre(0, -1, 3, -1, 8, 6, 7, 9, -1, 4, -1, -1));

    // The same two tapes, unnumbered and held elsewhere, give the same pairs and counts.
    Builder midCopy, lastCopy;
    midCopy.tape->values = mid.tape->values;
    midCopy.tape->bytes = mid.tape->bytes;
    lastCopy.tape->values = last.tape->values;
    lastCopy.tape->bytes = last.tape->bytes;
    analyzeTape(*midCopy.tape, *lastCopy.tape);
    EXPECT_EQ(lastCopy.tape->partner, last.tape->partner);
    EXPECT_EQ(last.tape->pairedCount, 7);
    EXPECT_EQ(last.tape->unpairedCount, 4);
    EXPECT_EQ(last.tape->untaggedCount, 1);
    EXPECT_EQ(lastCopy.tape->pairedCount, last.tape->pairedCount);
    EXPECT_EQ(lastCopy.tape->unpairedCount, last.tape->unpairedCount);

    // A previous tape that is not the last new one is indexed again, even with its number.
    const Builder other = tape(8, {{0xC, kPos}, {0xA, kPos}});
    const Builder again = tape(10, {{0xA, kPos}, {0xC, kPos}});
    analyzeTape(*other.tape, *again.tape);
    EXPECT_THAT(again.tape->partner, ElementsAre(1, 0));
}

TEST(Analysis, CameraCutsFollowTheEyeMoveAndTurnAgainstThePreviousOnes) {
    struct Case {
        const char* name;
        float prevMove, prevTurn;
        float move, turn;
        bool cut;
    };
    const Case cases[] = {
        {"252 after 64", 64, 0, 252, 0, false}, {"253 after 64", 64, 0, 253, 0, true},
        {"251 after 0", 0, 0, 251, 0, true},    {"250 after 0", 0, 0, 250, 0, false},
        {"1501 after 1000", 1000, 0, 1501, 0, true}, {"1499 after 1000", 1000, 0, 1499, 0, false},
        {"31 degrees after 7", 0, 7, 0, 31, true},   {"31 degrees after 8", 0, 8, 0, 31, false},
        {"just under 30 degrees after 0", 0, 0, 0, 29.99f, false},
    };
    for (const Case& k : cases) {
        Builder prev, cur;
        prev.view(0x51, camera(0));
        prev.votes(0);
        prev.tape->mainView = 0;
        prev.tape->eyeMove = k.prevMove;
        prev.tape->turn = k.prevTurn;
        cur.view(0x51, camera(k.move, k.turn));
        cur.votes(0);
        analyzeTape(*prev.tape, *cur.tape);
        EXPECT_EQ(cur.tape->mainView, 0) << k.name;
        EXPECT_EQ(cur.tape->cut, k.cut) << k.name;
        EXPECT_NEAR(cur.tape->eyeMove, k.move, 0.01f) << k.name;
        EXPECT_NEAR(cur.tape->turn, k.turn, 0.01f) << k.name;
    }
}

TEST(Analysis, TheMainViewNeedsEightVotesAndAPartner) {
    struct Case {
        const char* name;
        int votes;
        u64 prevKey; // the previous tape's key of the view
        u16 mainView;
        bool cut;
    };
    const Case cases[] = {
        {"seven votes: no main view", 7, 0x51, kNone16, false},
        {"no partner before", 8, 0x52, 0, true},
        {"paired", 8, 0x51, 0, false},
    };
    for (const Case& k : cases) {
        Builder prev, cur;
        prev.view(k.prevKey, camera(0));
        prev.votes(0);
        prev.tape->mainView = 0;
        cur.view(0x51, camera(0));
        cur.votes(0, k.votes);
        analyzeTape(*prev.tape, *cur.tape);
        EXPECT_EQ(cur.tape->mainView, k.mainView) << k.name;
        EXPECT_EQ(cur.tape->cut, k.cut) << k.name;
    }
}

TEST(Analysis, AChangedMainViewIsACutOnlyWhenTheViewCountChanged) {
    for (const bool sameCount : {true, false}) {
        Builder prev, cur;
        prev.view(0x51, camera(0));
        if (sameCount) prev.view(0x52, camera(0));
        prev.votes(0);
        prev.tape->mainView = 0;
        cur.view(0x52, camera(0));
        cur.view(0x51, camera(0)); // the same camera, now second
        cur.votes(1);
        analyzeTape(*prev.tape, *cur.tape);
        EXPECT_EQ(cur.tape->mainView, 1);
        EXPECT_EQ(cur.tape->cut, !sameCount) << (sameCount ? "same view count" : "one more view");
    }
}

// A 3x4 texture matrix (slot 30) with row 0's translation t.
std::array<float, 12> scroll(float t, float scale = 1) { return {scale, 0, 0, t, 0, 1, 0, 0, 0, 0, 1, 0}; }

TEST(Analysis, TextureScrollsThatWrapByWholePeriodsKeepTheirStep) {
    struct Case {
        const char* name;
        std::vector<std::array<float, 12>> frames;
        u8 mode;
        float step, shift;
    };
    const Case cases[] = {
        {"0.9, 1.05, 0.2: one period back", {scroll(0.9f), scroll(1.05f), scroll(0.2f)}, 1, 0.15f, -1},
        {"first seen wrapped, small", {scroll(0.9f), scroll(0.2f)}, 0, 0.3f, 0},
        {"first seen wrapped, a word above 4", {scroll(0.9f, 5), scroll(0.2f, 5)}, 2, NAN, 0},
        {"17 periods off its step", {scroll(0.0f), scroll(0.15f), scroll(17.3f)}, 2, NAN, 0},
        {"scale changed by 3 %", {scroll(0.9f), scroll(0.2f, 1.03f)}, 0, NAN, 0},
    };
    for (const Case& k : cases) {
        std::vector<Builder> tapes(k.frames.size());
        for (size_t i = 0; i < tapes.size(); i++) {
            tapes[i].matrix(0x77, k.frames[i], kTex, kNone16, 30);
            if (i > 0) analyzeTape(*tapes[i - 1].tape, *tapes[i].tape);
        }
        const Tape& last = *tapes.back().tape;
        EXPECT_EQ(last.texWrapMode[0], k.mode) << k.name;
        if (std::isnan(k.step)) EXPECT_TRUE(std::isnan(last.texStep[0][0])) << k.name;
        else EXPECT_NEAR(last.texStep[0][0], k.step, 1e-5f) << k.name;
        EXPECT_EQ(last.texShift[0][0], k.shift) << k.name;
    }
    // Not analysed: a matrix slot below 30, or another category.
    Builder a, b;
    a.matrix(0x77, scroll(0.9f), kTex, kNone16, 3);
    b.matrix(0x77, scroll(0.2f), kTex, kNone16, 3);
    analyzeTape(*a.tape, *b.tape);
    EXPECT_EQ(b.tape->texWrapMode[0], 0);
    EXPECT_TRUE(std::isnan(b.tape->texStep[0][0]));
}

TEST(Analysis, TheMatchReportJudgesTheMiddleTapeAgainstItsNeighbours) {
    // Three matrices over three tapes: constant velocity, the 0/10/10 step, and a billboard doing
    // the same; a fourth only in the middle tape.
    auto moved = [](float x, float rot = 0) { return std::array<float, 12>{1, rot, 0, x, 0, 1, 0, 0, 0, 0, 1, 0}; };
    Builder prev, mid, next;
    for (Builder* t : {&prev, &mid, &next}) t->view(0x51, camera(0));
    const float steady[] = {0, 5, 10}, stalled[] = {0, 10, 10};
    Builder* tapes[] = {&prev, &mid, &next};
    for (int i = 0; i < 3; i++) {
        tapes[i]->matrix(0x1, moved(steady[i], 0.5f));
        tapes[i]->matrix(0x2, moved(stalled[i], 0.5f));
        tapes[i]->matrix(0x3, moved(stalled[i]));
    }
    mid.matrix(0x4, moved(0, 0.5f));
    analyzeTape(*prev.tape, *mid.tape);
    analyzeTape(*mid.tape, *next.tape);
    const std::string out = gxgame::printed([&] { matchReport(*prev.tape, *mid.tape, *next.tape); });
    EXPECT_EQ(out,
              "[interp]   billboard bundle 4294967295: (0.0 0.0 0.0 s1.00) (10.0 0.0 0.0 s1.00) (10.0 0.0 0.0 s1.00)\n"
              "[interp] match f0: 4 pos matrices, 1 not in previous, 1 not in next, 0 jerky; cut 0; nrm 0 tex 0 proj 0 "
              "light 0 verts 0 (0 paired); billboards 1, 1 tracked over 3 frames, 1 jerky\n");
    EXPECT_EQ(gxgame::printed([&] { matchReport(*prev.tape, *next.tape, *mid.tape); }), "") << "not consecutive";
}

} // namespace
} // namespace interptest
