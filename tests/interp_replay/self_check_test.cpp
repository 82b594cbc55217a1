// The self-check: rebuilding every paired value at alpha 1 reproduces the newer tape.
#include "interp_replay/replay_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace replaytest;

// Fills an older and a newer tape with random position, normal and light values seen by two
// cameras, replays the pair with the self-check armed and reads back its two counters. The tape
// pair must be finished before the replay, and the check is armed only around it.
Mtx34 cameraAt(float yaw, float x, float z) {
    const float c = std::cos(yaw), s = std::sin(yaw);
    Mtx34 m{{c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0}};
    // t = -R eye
    m[3] = -(m[0] * x + m[2] * z);
    m[11] = -(m[8] * x + m[10] * z);
    return m;
}

TEST(SelfCheck, ReplaysRebuildEveryPairedValueAtAlphaOne) {
    StreamCapture cap;
    clearSavedSlots();
    TapePair p(cameraAt(0.0f, 0, 0), cameraAt(0.2f, 30, -20));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int k = 0; k < 20; k++) {
        TapeValue v;
        v.view = 0;
        v.key = 0x500 + k;
        v.scoped = true;
        v.draw = 1;
        const float angA = u(rng), angB = angA + 0.3f * u(rng);
        auto rot = [](float a, float x, float z) {
            return Mtx34{{std::cos(a), -std::sin(a), 0, x, std::sin(a), std::cos(a), 0, 5, 0, 0, 1, z}};
        };
        const Mtx34 a = rot(angA, 100 * u(rng), -300), b = rot(angB, 100 * u(rng), -310);
        v.kind = kPos;
        v.words = 12;
        p.add(v, a, b, 12);
        v.kind = kNrm;
        v.words = 9;
        // The normal is the matrix without its translation column (3, 7 and 11); the light below
        // takes just that column as its position.
        const float na[9] = {a[0], a[1], a[2], a[4], a[5], a[6], a[8], a[9], a[10]};
        const float nb[9] = {b[0], b[1], b[2], b[4], b[5], b[6], b[8], b[9], b[10]};
        p.add(v, na, nb, 9);
        v.kind = kLight;
        v.words = 6;
        const float la[6] = {a[3], a[7], a[11], 0, 0, 1}, lb[6] = {b[3], b[7], b[11], 0, u(rng) * 0.5f, 1};
        p.add(v, la, lb, 6);
    }
    p.finish();
    armSelfCheck(true);
    replay(p.a.get(), *p.b, 0.5f, 0);
    armSelfCheck(false);
    // Both start at failing values, so a check that reports nothing cannot pass. Twenty rounds of
    // three values make the 60.
    u32 differing = 99, rebuilt = 0;
    lastSelfCheck(&differing, &rebuilt);
    EXPECT_EQ(rebuilt, 60u);
    EXPECT_EQ(differing, 0u);
}

} // namespace
