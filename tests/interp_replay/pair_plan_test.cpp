// The capture works out a pair's decisions before it publishes the newer tape. Presents that use
// them give exactly what presents of the same tapes without them give, and a plan whose tapes
// or older state changed since it was made is never used.
#include "interp_replay/replay_env.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace replaytest;

Mtx34 pose(float angle, float x, float y, float z, float shear = 0) {
    const float c = std::cos(angle), s = std::sin(angle);
    return Mtx34{{c, -s + shear, 0, x, s, c, 0, y, 0, 0, 1, z}};
}

using Tapes = std::vector<std::shared_ptr<Tape>>;

// Frames 0 to n - 1 of a scene under a camera that slides along x: instances of five members
// that turn and step (every fourth jumps at frame 2, one member of each shears), their normal
// matrices, colour registers and vertex blocks. Every third block moves +5 a frame until frame 1
// and then turns back, so the pair (1, 2) depends on the state the pair (0, 1) left.
Tapes makeRun(u32 frames, u32 draws) {
    Tapes run;
    for (u32 k = 0; k < frames; k++) {
        auto t = slidingCameraTape(k, draws);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1, 1);
        const float f = static_cast<float>(k);
        for (u32 d = 0; d < draws; d++) {
            const float ang = 3 * u(rng), x = 200 * u(rng), y = 200 * u(rng), z = -300 + 100 * u(rng);
            const float jump = (d / 5) % 4 == 3 && k >= 2 ? 300.0f : 0.0f;
            const Mtx34 m = pose(ang + 0.05f * f, x + 3 * f + jump, y, z, d % 5 == 3 ? 0.3f : 0.0f);
            const float at = d % 3 == 0 && k >= 2 ? 5.0f * (2 - f) : 5.0f * f;
            addInstanceDraw(*t, d, m.m, 0x70604020u + 0x01000000u * k * (d % 2), x + at);
        }
        // An instance near the camera that moves 210 a frame: over the limit of a first step, within
        // the limit its previous step gives.
        for (u32 i = 0; i < 5; i++) {
            TapeValue v = positionValue(0x700 + i, i);
            v.owner = 0x7000;
            const Mtx34 m = pose(0.1f * static_cast<float>(i), 210 * (f - 1) + 20 * static_cast<float>(i), 0, -120);
            addValue(*t, v, m.m, 12);
        }
        finishFrameTape(*t, run.empty() ? nullptr : run.back().get());
        run.push_back(t);
    }
    return run;
}

// Plans every pair of the run as the capture would, tape by tape.
void planRun(Tapes& run) {
    for (size_t k = 1; k < run.size(); k++) planPair(*run[k - 1], *run[k]);
}

struct Shown {
    std::vector<u8> out;
    ReplayStats counts;
    std::vector<float> stepCache, groupMean;
    std::vector<u8> jumpHold, groupState;
};

Shown show(Tapes& run, size_t k, float alpha) {
    const ReplayStats before = replayStats();
    replay(run[k - 1].get(), *run[k], alpha, 0);
    Shown s;
    s.out = replayOutput();
    const u32* x = reinterpret_cast<const u32*>(&replayStats());
    const u32* y = reinterpret_cast<const u32*>(&before);
    u32* d = reinterpret_cast<u32*>(&s.counts);
    for (size_t i = 0; i < sizeof(ReplayStats) / 4; i++) d[i] = x[i] - y[i];
    const Tape& t = *run[k];
    const size_t n = t.values.size();
    s.stepCache.assign(t.stepCache.get(), t.stepCache.get() + n);
    s.groupMean.assign(t.groupMean.get(), t.groupMean.get() + 3 * n);
    s.jumpHold.assign(t.jumpHold.get(), t.jumpHold.get() + n);
    s.groupState.assign(t.groupState.get(), t.groupState.get() + n);
    return s;
}

void expectSame(const Shown& x, const Shown& y) {
    ASSERT_EQ(x.out.size(), y.out.size());
    size_t differing = 0;
    for (size_t i = 0; i < x.out.size(); i++) differing += x.out[i] != y.out[i];
    EXPECT_EQ(differing, 0u) << "bytes of the submitted copy differ";
    EXPECT_EQ(std::memcmp(&x.counts, &y.counts, sizeof(ReplayStats)), 0);
    EXPECT_EQ(0, std::memcmp(x.stepCache.data(), y.stepCache.data(), 4 * x.stepCache.size()));
    EXPECT_EQ(0, std::memcmp(x.groupMean.data(), y.groupMean.data(), 4 * x.groupMean.size()));
    EXPECT_EQ(x.jumpHold, y.jumpHold);
    EXPECT_EQ(x.groupState, y.groupState);
}

class PairPlans : public ::testing::Test {
protected:
    void SetUp() override { clearSavedSlots(); }
    StreamCapture cap;
};

TEST_F(PairPlans, PlannedPresentsMatchPresentsWithoutPlans) {
    Tapes plain = makeRun(3, 60), planned = makeRun(3, 60);
    planRun(planned);
    ASSERT_TRUE(planned[1]->pairPlan && planned[2]->pairPlan);
    for (size_t k : {1u, 2u})
        for (float alpha : {0.5f, 0.25f, 0.75f}) {
            SCOPED_TRACE(::testing::Message() << "pair " << k << " alpha " << alpha);
            const Shown expected = show(plain, k, alpha), got = show(planned, k, alpha);
            expectSame(got, expected);
            if (k == 2 && alpha == 0.5f) {
                // The scene reaches the rules whose outcome rests on the older pair's state.
                EXPECT_GT(got.counts.turnedBack, 0u);
                EXPECT_GT(got.counts.instancesSwitched, 0u);
                EXPECT_GT(got.counts.colorsBlended, 0u);
            }
        }
}

TEST_F(PairPlans, APairWhoseOlderTapeWasNeverBlendedIsWorkedOutInFull) {
    // Pair (0, 1) is never shown blended, so tape 1 keeps the state it started with and its
    // blocks turn back against no recorded motion; the plan of (1, 2) assumed (0, 1)'s state.
    Tapes plain = makeRun(3, 40), planned = makeRun(3, 40);
    planRun(planned);
    const Shown expected = show(plain, 2, 0.5f);
    const Shown got = show(planned, 2, 0.5f);
    expectSame(got, expected);
    EXPECT_EQ(got.counts.turnedBack, 0u);
    // Shown at alpha 1 only, the pair blends nothing either.
    Tapes plain1 = makeRun(3, 40), planned1 = makeRun(3, 40);
    planRun(planned1);
    show(plain1, 1, 1.0f);
    show(planned1, 1, 1.0f);
    expectSame(show(planned1, 2, 0.5f), show(plain1, 2, 0.5f));
}

TEST_F(PairPlans, APlanIsNotUsedOnceEitherTapeChanged) {
    // After the plan was made, one tape's words are rewritten (with a new serial, as any change
    // to a tape's values gives it): the present blends the new words.
    auto rewrite = [](Tape& t) {
        for (const TapeValue& v : t.values)
            if (v.kind == kPos) {
                const Mtx34 m = pose(1.2f, 40, 0, -200);
                putFloats(t, v.offset, m.m, 12);
            }
        t.serial = nextTapeSerial();
    };
    for (const size_t changed : {0u, 1u}) {
        SCOPED_TRACE(changed == 0 ? "older tape rewritten" : "newer tape rewritten");
        Tapes plain = makeRun(2, 20), planned = makeRun(2, 20);
        planRun(planned);
        rewrite(*plain[changed]);
        rewrite(*planned[changed]);
        expectSame(show(planned, 1, 0.5f), show(plain, 1, 0.5f));
    }
}

TEST_F(PairPlans, NoPlanIsMadeWhereTheOlderStateBelongsToTheMainThread) {
    // Tape 1 was not planned (and is no cut): its state is written by its own presents, so the
    // capture cannot plan the pair (1, 2) from it.
    Tapes run = makeRun(3, 10);
    planPair(*run[1], *run[2]);
    EXPECT_FALSE(run[2]->pairPlan);
    // A cut tape is never blended: its state stays as it started and the next pair is planned.
    run[1]->cut = true;
    planPair(*run[0], *run[1]);
    EXPECT_FALSE(run[1]->pairPlan);
    planPair(*run[1], *run[2]);
    EXPECT_TRUE(run[2]->pairPlan);
}

} // namespace
