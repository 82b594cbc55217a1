// Prints the cost of one present's replay (copy, blending stages, submission) of a tape against its
// value count: position matrices of model instances under a moving camera, with their normal
// matrices, colour registers and vertex blocks, blended toward the previous tape. A pair of tapes
// is presented several times per game frame; the first present of a pair is printed apart. Then
// presents paced at 60 a second against a game capturing 30 frames a second and a planner slowed to
// 15 ms a tape: how long the presents waited for the planner, and the longest present's wall and
// CPU time.
#include "easel/gx/fifo.h"
#include "recomp/interp/analysis.h"
#include "recomp/interp/be_fields.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/pair_planner.h"
#include "recomp/interp/pick_clock.h"
#include "recomp/interp/present.h"
#include "recomp/interp/replay.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/tape_forms.h"
#include "timed_present.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace recomp;
using namespace recomp::interp;

namespace {

double threadMicros() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void put(Tape& t, TapeValue v, const float* w, u32 n) {
    v.offset = static_cast<u32>(t.bytes.size());
    t.bytes.resize(t.bytes.size() + 4 * n);
    for (u32 i = 0; i < n; i++) storeBe32(t.bytes.data() + v.offset + 4 * i, std::bit_cast<u32>(w[i]));
    t.values.push_back(v);
}

// One draw's values into `t`: position and normal matrices turned by `ang` about z, the position at
// (x, y, z); a colour register of `colourBits`; a 4-vertex block moved by `shift` along x.
void putDraw(Tape& t, u32 draw, u64 key, float ang, float x, float y, float z, u32 colourBits, float shift) {
    const float c = std::cos(ang), s = std::sin(ang);
    const float pos[12] = {c, -s, 0, x, s, c, 0, y, 0, 0, 1, z};
    const float nrm[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
    TapeValue v;
    v.view = 0;
    v.draw = draw;
    v.key = key;
    v.owner = 0x5000 + draw / 8;
    v.scoped = true;
    v.kind = kPos;
    v.words = 12;
    put(t, v, pos, 12);
    v.kind = kNrm;
    v.words = 9;
    v.owner = 0;
    put(t, v, nrm, 9);
    v.kind = kColor;
    v.words = 1;
    v.role = 3;
    v.scopeKind = 2;
    const float colour = std::bit_cast<float>(colourBits);
    put(t, v, &colour, 1);
    v.scopeKind = 0;
    v.kind = kVerts;
    v.words = 4;
    v.role = 12;
    v.fallbackKey = 0;
    float verts[12];
    for (int k = 0; k < 12; k++) verts[k] = 10.0f * k + shift;
    put(t, v, verts, 12);
}

// Tapes a and b of about `count` values, every value of b paired with its place in a. With
// `steady`, three draws in four keep their colour register and vertex block from a to b (the
// matrices still all change, as the camera moves).
void build(u32 count, Tape& a, Tape& b, bool steady = false) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    for (Tape* t : {&a, &b}) {
        const float camX = t == &b ? -3.0f : 0.0f;
        t->views.push_back(TapeView{{1, 0, 0, camX, 0, 1, 0, 0, 0, 0, 1, 0}});
        t->mainView = 0;
        t->drawKeys.assign(count / 4 + 1, 0);
        t->drawPass.assign(count / 4 + 1, 0);
    }
    b.viewPartner = {0};
    b.previous = &a;
    u32 draw = 0;
    while (b.values.size() < count) {
        // One value of each kind per draw: position, normal, colour, a 4-vertex block.
        const float ang = u(rng) * 3, x = 300 * u(rng), y = 300 * u(rng), z = -200 - 400 * (1 + u(rng));
        for (Tape* t : {&a, &b}) {
            const float d = t == &b ? 0.05f : 0.0f, dx = t == &b ? 2.0f : 0.0f;
            const bool moved = t == &b && !(steady && draw % 4 != 0);
            const u64 key = 0x1000 + b.values.size();
            putDraw(*t, draw, key, ang + d, x + dx, y, z, moved ? 0x80604020u : 0x70604020u, moved ? dx : 0.0f);
        }
        draw++;
    }
    for (Tape* t : {&a, &b}) {
        t->partner.resize(t->values.size(), -1);
        t->sharedOwner.assign(t->values.size(), 0);
        allocateReplayArrays(*t, t->values.size());
    }
    for (size_t i = 0; i < b.values.size(); i++) b.partner[i] = static_cast<s32>(i);
}

// Frame k of a game under a camera that slides along x: about `count` values, each the value of
// the frame before moved on (k = 0: the first frame, without a previous).
std::shared_ptr<Tape> frameTape(u32 count, u32 k, const Tape* previous) {
    auto t = std::make_shared<Tape>();
    t->number = k + 1;
    t->retraces = 2 * (k + 1);
    t->views.push_back(TapeView{{1, 0, 0, -3.0f * static_cast<float>(k), 0, 1, 0, 0, 0, 0, 1, 0}});
    t->mainView = 0;
    t->drawKeys.assign(count / 4 + 1, 0);
    t->drawPass.assign(count / 4 + 1, 0);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    const float f = static_cast<float>(k);
    for (u32 draw = 0; t->values.size() < count; draw++) {
        const float ang = u(rng) * 3 + 0.05f * f, x = 300 * u(rng) + 2 * f, y = 300 * u(rng), z = -200 - 400 * (1 + u(rng));
        putDraw(*t, draw, 0x1000 + t->values.size(), ang, x, y, z, 0x70604020u + (k & 1) * 0x10000000u, 2 * f);
    }
    t->partner.assign(t->values.size(), -1);
    t->sharedOwner.assign(t->values.size(), 0);
    allocateReplayArrays(*t, t->values.size());
    if (previous) {
        t->previous = previous;
        t->viewPartner = {0};
        for (size_t i = 0; i < t->values.size(); i++) t->partner[i] = static_cast<s32>(i);
    }
    return t;
}

// Presents paced at 60 a second for `seconds` while a game thread captures a frame of `count`
// values every two retraces and the planner takes at least planNs of its CPU per tape.
void pacedPresents(u32 count, s64 planNs, double seconds) {
    interp::testing::setMinimumPlanNs(planNs);
    interp::testing::resetPresenter();
    PresenterServices& sv = presenterServices();
    // Whether the present blended a pair without the planner's plan (after a dropped tape), working
    // out on this thread what the planner would have.
    bool unplannedBlend = false;
    sv.replay = [&unplannedBlend](const Tape* a, Tape& b, float alpha, u64 tag) {
        unplannedBlend = a && a == b.previous && !b.cut && alpha < 1.0f && !b.pairPlan;
        replay(a, b, alpha, tag);
        easel::gx::fifo::clear_buffer();
    };
    sv.presentTime = [] { return steadyNanos(); };
    const auto period = std::chrono::nanoseconds(static_cast<s64>(kRetrace * 1e9));
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::nanoseconds(static_cast<s64>(seconds * 1e9));
    std::atomic<bool> stop{false};
    std::thread game([&] {
        std::deque<TapeRef> kept; // the tapes' previous pointers stay valid while any holds them
        auto next = start;
        for (u32 k = 0; !stop; k++) {
            TapeRef t = frameTape(count, k, kept.empty() ? nullptr : kept.back().get());
            std::this_thread::sleep_until(next);
            next += 2 * period;
            queuePairWork(kept.empty() ? nullptr : kept.back(), t);
            {
                std::lock_guard<std::mutex> lock(publishMutex());
                PublishedTapes& p = publishedTapes();
                if (p.previousTape) p.retiredTapes.push_back(std::move(p.previousTape));
                while (p.retiredTapes.size() > 6) p.retiredTapes.pop_front();
                t->endTime = steadyNanos();
                p.previousTape = std::move(p.newestTape);
                p.newestTape = t;
                p.presentQueue.push_back(t);
                while (p.presentQueue.size() > 8) {
                    p.retiredTapes.push_back(std::move(p.presentQueue.front()));
                    p.presentQueue.pop_front();
                }
            }
            kept.push_back(std::move(t));
            while (kept.size() > 24) kept.pop_front();
        }
        // The planner and the presenter let go of the tapes before their predecessors go.
        for (const TapeRef& t : kept) awaitPairWork(*t);
        resetTapes();
        std::lock_guard<std::mutex> lock(publishMutex());
        publishedTapes() = PublishedTapes{};
    });
    const PairWorkStats before = pairWorkStats();
    u32 presents = 0;
    // Each present's own wait, since the presenter's 5 s summary line takes the planner's
    // longest-wait figure in whichever present writes it.
    bench::TimedPresent longestPresent;
    bool longestUnplanned = false;
    double mostCpu = 0, longestWait = 0;
    for (auto next = start + period; next < end; next += period) {
        std::this_thread::sleep_until(next);
        unplannedBlend = false;
        const bench::TimedPresent p = bench::timedPresent();
        if (p.shown) presents++;
        if (p.wallNs > longestPresent.wallNs) {
            longestPresent = p;
            longestUnplanned = unplannedBlend;
        }
        mostCpu = std::max(mostCpu, static_cast<double>(p.cpuNs) / 1e6);
        longestWait = std::max(longestWait, static_cast<double>(p.plannerWaitNs) / 1e6);
    }
    const PairWorkStats after = pairWorkStats();
    stop = true;
    game.join();
    interp::testing::setMinimumPlanNs(0);
    interp::testing::resetPresenter();
    sv = PresenterServices{};
    const u64 tapes = after.tapes - before.tapes;
    std::printf("  %.0f s of presents at 60 a second, %u values a tape, the planner at least %.0f ms a tape: %u "
                "presents, %llu tapes planned (%.1f ms of its CPU each), %llu dropped; presents waited %llu times "
                "(%.2f ms in all), %llu showed the newest planned pair instead; longest present %.2f ms (%.2f ms of "
                "its thread's CPU, %.2f ms waiting for the planner%s); most CPU of a present %.2f ms\n",
                seconds, count, static_cast<double>(planNs) / 1e6, presents, static_cast<unsigned long long>(tapes),
                tapes ? static_cast<double>(after.cpuNs - before.cpuNs) / 1e6 / static_cast<double>(tapes) : 0.0,
                static_cast<unsigned long long>(after.dropped - before.dropped),
                static_cast<unsigned long long>(after.waits - before.waits),
                static_cast<double>(after.waitNs - before.waitNs) / 1e6,
                static_cast<unsigned long long>(after.passedOver - before.passedOver),
                static_cast<double>(longestPresent.wallNs) / 1e6, static_cast<double>(longestPresent.cpuNs) / 1e6,
                static_cast<double>(longestPresent.plannerWaitNs) / 1e6,
                longestUnplanned ? ", a blend without the planner's plan" : "", mostCpu);
    std::printf("  longest present wait for the planner: %.2f ms  [goal under 2 ms: %s]\n", longestWait,
                longestWait < 2.0 ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv) {
    easel::gx::fifo::set_consumer([](const uint8_t*, uint32_t size, uint64_t) -> uint64_t { return size; });
    easel::gx::fifo::init();
    if (argc == 3 && std::string(argv[1]) == "--repeat-first") {
        // For a profiler: the planner's work and the first present of a 20000-value pair, over and
        // over (the newer tape taking a new serial each time, as a newly captured tape would).
        auto a = std::make_shared<Tape>(), b = std::make_shared<Tape>();
        a->number = 1;
        b->number = 2;
        build(20000, *a, *b);
        prepareTapeForms(*a);
        const int n = std::atoi(argv[2]);
        double present = 0;
        const PairWorkStats before = pairWorkStats();
        for (int r = 0; r < n; r++) {
            b->serial = nextTapeSerial();
            b->stateFromPlan = false;
            queuePairWork(a, b);
            awaitPairWork(*b);
            const double t1 = threadMicros();
            replay(a.get(), *b, 0.5f, 0);
            present += threadMicros() - t1;
            easel::gx::fifo::clear_buffer();
        }
        const PairWorkStats after = pairWorkStats();
        std::printf("%.1f us per tape on the planner thread, %.1f us per first present\n",
                    static_cast<double>(after.cpuNs - before.cpuNs) / 1000.0 / n, present / n);
        easel::gx::fifo::shutdown();
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--repeat-later") {
        // For a profiler: a later present of a 20000-value pair, over and over.
        auto a = std::make_shared<Tape>(), b = std::make_shared<Tape>();
        a->number = 1;
        b->number = 2;
        build(20000, *a, *b);
        prepareTapeForms(*a);
        queuePairWork(a, b);
        awaitPairWork(*b);
        const int n = std::atoi(argv[2]);
        double present = 0;
        for (int r = 0; r < n; r++) {
            const double t0 = threadMicros();
            replay(a.get(), *b, 0.25f * static_cast<float>(1 + r % 3), 0);
            present += threadMicros() - t0;
            easel::gx::fifo::clear_buffer();
        }
        std::printf("%.1f us per later present\n", present / n);
        easel::gx::fifo::shutdown();
        return 0;
    }
    std::printf("replay of one present (thread CPU time): the first present of a pair of tapes, and the best\n"
                "of the 30 later presents of the same pair at alphas 0.25, 0.5 and 0.75 in turn; the game\n"
                "thread's part of the per-tape work (handing the tape to the planner) and the planner thread's\n"
                "(the tape's matrix forms and the decisions of the pair it ends), which it does once for each\n"
                "tape as it is published, with the time from handing over to done:\n");
    for (const bool steady : {false, true}) {
        std::printf(steady ? "three draws in four keep their colour register and vertex block (the camera moves):\n"
                           : "every value moves (the camera too):\n");
        for (u32 count : {1000u, 5000u, 20000u, 50000u}) {
            // A pair presented before, so the first present of the measured pair finds the replay's
            // buffers grown, as it does while a game runs.
            auto a0 = std::make_shared<Tape>(), b0 = std::make_shared<Tape>();
            build(count, *a0, *b0, steady);
            queuePairWork(nullptr, a0);
            queuePairWork(a0, b0);
            awaitPairWork(*b0);
            for (int r = 0; r < 3; r++) {
                replay(a0.get(), *b0, 0.5f, 0);
                easel::gx::fifo::clear_buffer();
            }
            // The measured pair: the newer tape handed to the planner three times (the best of
            // three, each making the newer tape's work again into memory the last one freed, as a
            // running game does), the presents after the last.
            auto a = std::make_shared<Tape>(), b = std::make_shared<Tape>();
            a->number = 1;
            b->number = 2;
            build(count, *a, *b, steady);
            queuePairWork(nullptr, a);
            awaitPairWork(*a);
            double handOver = 1e30, planner = 1e30, latency = 1e30;
            for (int r = 0; r < 3; r++) {
                b->serial = nextTapeSerial();
                b->stateFromPlan = false;
                const PairWorkStats before = pairWorkStats();
                const double t0 = threadMicros();
                queuePairWork(a, b);
                handOver = std::min(handOver, threadMicros() - t0);
                awaitPairWork(*b);
                const PairWorkStats after = pairWorkStats();
                planner = std::min(planner, static_cast<double>(after.cpuNs - before.cpuNs) / 1000.0);
                latency = std::min(latency, static_cast<double>(after.latencyNs - before.latencyNs) / 1000.0);
            }
            double first = 0, best = 1e30;
            for (int r = 0; r <= 30; r++) {
                const double t0 = threadMicros();
                replay(a.get(), *b, 0.25f * static_cast<float>(1 + r % 3), 0);
                const double t = threadMicros() - t0;
                if (r == 0) first = t;
                else best = std::min(best, t);
                easel::gx::fifo::clear_buffer();
            }
            std::printf("  %6zu values (%7zu bytes): game thread %5.1f us, planner %8.1f us (done %8.1f us after "
                        "handing over); present: first %7.1f us, later %7.1f us%s\n",
                        b->values.size(), b->bytes.size(), handOver, planner, latency, first, best,
                        count == 20000 ? (first < 500 && best < 300 ? "  [goals 500 / 300 us: met]"
                                                                    : "  [goals 500 / 300 us: NOT met]")
                                       : "");
        }
    }
    std::printf("presents paced at 60 a second against a planner slowed to 15 ms a tape (a heavier scene):\n");
    pacedPresents(20000, 15'000'000, 6.0);
    easel::gx::fifo::shutdown();
    return 0;
}
