// The hand-off between the pair planner thread and the presents: presents of pairs the planner is
// still working on, and replays of a tape handed over a moment before. Built again under
// ThreadSanitizer, where a present that reads what the planner still writes is a reported race.
#include "interp_replay/replay_env.h"

#include "recomp/interp/capture_switches.h"
#include "recomp/interp/pair_planner.h"
#include "recomp/interp/present.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using namespace replaytest;

// Frame k of a scene under a camera that slides along x: model instances that turn and step
// (every fourth jumps at frame 6), their normal matrices, colour registers and vertex blocks;
// every value paired with its place in the frame before.
std::shared_ptr<Tape> frameTape(u32 k, u32 draws, const Tape* previous) {
    auto t = slidingCameraTape(k, draws);
    t->retraces = 2 * k;
    const float f = static_cast<float>(k);
    for (u32 d = 0; d < draws; d++) {
        const float fd = static_cast<float>(d);
        const float ang = 0.37f * fd + 0.05f * f, x = 11.0f * fd - 200 + 3 * f, z = -300.0f - fd;
        const float jump = d % 4 == 3 && k >= 6 ? 300.0f : 0.0f;
        const float cs = std::cos(ang), sn = std::sin(ang);
        const float m[12] = {cs, -sn, 0, x + jump, sn, cs, 0, 5.0f * fd, 0, 0, 1, z};
        addInstanceDraw(*t, d, m, 0x70604020u + 0x01000000u * k * (d % 2), x + 5.0f * f);
    }
    finishFrameTape(*t, previous);
    return t;
}

constexpr u32 kFrames = 24, kDraws = 60;

// The frames of a run, each tape's previous the one before.
std::vector<std::shared_ptr<Tape>> makeFrames() {
    std::vector<std::shared_ptr<Tape>> run;
    for (u32 k = 0; k < kFrames; k++) run.push_back(frameTape(k, kDraws, run.empty() ? nullptr : run.back().get()));
    return run;
}

// Hands a tape to the planner and publishes it, as the capture does at the end of a game frame.
void capture(const std::shared_ptr<Tape>& older, const std::shared_ptr<Tape>& t) {
    queuePairWork(older, t);
    std::lock_guard<std::mutex> lock(publishMutex());
    PublishedTapes& p = publishedTapes();
    t->endTime = steadyNanos();
    p.previousTape = p.newestTape;
    p.newestTape = t;
    p.presentQueue.push_back(t);
    while (p.presentQueue.size() > 8) {
        p.retiredTapes.push_back(std::move(p.presentQueue.front()));
        p.presentQueue.pop_front();
    }
    while (p.retiredTapes.size() > 6) p.retiredTapes.pop_front();
}

// Every tape after the first was planned as the newer tape of the pair it ends.
void expectEveryPairPlanned(const std::vector<std::shared_ptr<Tape>>& run) {
    for (const auto& t : run) awaitPairWork(*t);
    for (size_t k = 1; k < run.size(); k++) EXPECT_TRUE(run[k]->pairPlan) << "no plan for the pair ending in tape " << k;
}

class PlannerHandOff : public ::testing::Test {
protected:
    void SetUp() override {
        clearSavedSlots();
        interp::testing::resetPresenter();
        presenterSwitches() = PresenterSwitches{};
        presenterServices() = PresenterServices{};
        std::lock_guard<std::mutex> lock(publishMutex());
        publishedTapes() = PublishedTapes{};
    }
    void TearDown() override {
        interp::testing::holdPlanner(false);
        presenterServices() = PresenterServices{};
        presenterSwitches() = PresenterSwitches{};
        std::lock_guard<std::mutex> lock(publishMutex());
        publishedTapes() = PublishedTapes{};
    }
    StreamCapture cap;
};

// The game thread captures frames while the main thread presents without pause, always the newest
// pair (the simple pair choice, blending toward the tape before): presents meet each pair while the
// planner works on it and after. A present blends a pair only once the
// planner is done with it, else shows the newest planned pair as captured; the planner plans
// every pair it is given.
TEST_F(PlannerHandOff, PresentsOfPairsThePlannerIsStillWorkingOn) {
    const auto run = makeFrames();
    presenterSwitches().oldPacing = true;
    struct Shown {
        u64 a, b;
        float alpha;
        bool bPlanned, aPlanned;
    };
    std::vector<Shown> shown;
    presenterServices().replay = [&](const Tape* a, Tape& b, float alpha, u64 tag) {
        shown.push_back({a ? a->number : 0, b.number, alpha, b.planned.load(), !a || a->planned.load()});
        replay(a, b, alpha, tag);
        easel::gx::fifo::clear_buffer();
    };
    std::atomic<bool> done{false};
    std::thread game([&] {
        for (u32 k = 0; k < kFrames; k++) {
            capture(k ? run[k - 1] : nullptr, run[k]);
            // Presents meet each pair while it is planned and a little while after.
            awaitPairWork(*run[k]);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        done = true;
    });
    while (!done) present(false);
    game.join();
    for (int i = 0; i < 4; i++) present(false);

    size_t blended = 0;
    for (const Shown& s : shown) {
        ASSERT_TRUE(s.aPlanned) << "a present showed tape " << s.b << " after tape " << s.a << " unplanned";
        if (s.a != 0 && s.alpha < 1.0f) {
            blended++;
            EXPECT_TRUE(s.bPlanned) << "a present blended tape " << s.b << " before the planner was done with it";
        }
    }
    EXPECT_GT(blended, 0u) << "of " << shown.size() << " presents";
    expectEveryPairPlanned(run);
}

// The planner held behind the pick clock, which is far past the newest tape: the pick is the last
// pair, held at its newer tape, and needs only its older tape planned. Where that is not planned
// the present shows it as captured, after the tape before it only when the planner is done with
// that one too; never a pair of which the planner still has a tape, which would wait for it. Once
// let go, the planner catches up while presents go on.
TEST_F(PlannerHandOff, APlannerTwoOrMoreTapesBehindThePickIsNotWaitedFor) {
    constexpr u32 kPublished = 8;
    struct Case {
        const char* name;
        u32 planned; // the first tapes of the run the planner is done with
        u32 shownA, shownB; // indices in the run; shownA == shownB: shown as captured, alone
    };
    const Case cases[] = {
        {"done with the pick's older tape", 7, 6, 7},
        {"one tape behind", 6, 5, 6},
        {"two tapes behind", 5, 6, 6},
        {"four tapes behind", 3, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp(); // a fresh pick clock and queue
        const auto run = makeFrames();
        struct Shown {
            u64 a, b;
            float alpha;
        };
        std::vector<Shown> shown;
        presenterServices().presentTime = [] { return steadyNanos() + 2'000'000'000; };
        presenterServices().replay = [&](const Tape* a, Tape& b, float alpha, u64 tag) {
            shown.push_back({a ? a->number : 0, b.number, alpha});
            // The replay would wait for the planner (here held: for good).
            if (!replayWorkDone(a, b, alpha)) {
                ADD_FAILURE() << "a present showed tape " << b.number << " after tape " << (a ? a->number : 0)
                              << " at alpha " << alpha << " before the planner was done with them";
                return;
            }
            replay(a, b, alpha, tag);
            easel::gx::fifo::clear_buffer();
        };
        for (u32 k = 0; k < kPublished; k++) {
            if (k == c.planned) {
                awaitPairWork(*run[k - 1]);
                interp::testing::holdPlanner(true);
            }
            capture(k ? run[k - 1] : nullptr, run[k]);
        }
        ASSERT_TRUE(present(false));
        ASSERT_EQ(shown.size(), 1u);
        const u64 wantA = c.shownA == c.shownB ? 0 : run[c.shownA]->number;
        EXPECT_EQ(shown[0].a, wantA);
        EXPECT_EQ(shown[0].b, run[c.shownB]->number);
        EXPECT_EQ(shown[0].alpha, 1.0f);
        for (u32 k = c.planned; k < kPublished; k++)
            EXPECT_FALSE(run[k]->planned.load()) << "tape " << k << " planned while the planner was held";

        interp::testing::holdPlanner(false);
        while (!run[kPublished - 1]->planned.load()) ASSERT_TRUE(present(false));
        for (u32 k = 0; k < kPublished; k++) awaitPairWork(*run[k]);
        ASSERT_TRUE(present(false));
        EXPECT_EQ(shown.back().a, run[kPublished - 2]->number);
        EXPECT_EQ(shown.back().b, run[kPublished - 1]->number);
    }
}

// A replay of a pair whose newer tape was handed to the planner a moment before (the present test
// path and the last present before interpolation ends call the replay directly) waits for the
// planner and blends from its plan.
TEST_F(PlannerHandOff, AReplayOfATapeJustHandedOverBlendsFromItsPlan) {
    const auto run = makeFrames();
    queuePairWork(nullptr, run[0]);
    for (u32 k = 1; k < kFrames; k++) {
        queuePairWork(run[k - 1], run[k]);
        replay(run[k - 1].get(), *run[k], 0.5f, 0);
        easel::gx::fifo::clear_buffer();
        ASSERT_TRUE(run[k]->planned.load());
        EXPECT_TRUE(run[k]->stateFromPlan) << "tape " << k << " was not blended from the planner's plan";
    }
    expectEveryPairPlanned(run);
}

} // namespace
