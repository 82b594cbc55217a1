// Instance groups: the members of one owner vote on a jump, erratic steps hold, and the instance
// gets one policy.
#include "interp_replay/replay_env.h"

#include <gtest/gtest.h>

namespace {

using namespace replaytest;

constexpr u64 kOwner = 0xAB0000000000CDull;

// An instance whose members each moved dx in x, at distance z in front of an unmoving camera.
struct Instance {
    TapePair p;
    std::vector<u32> members;
    Instance(const std::vector<float>& steps, float z) {
        for (size_t k = 0; k < steps.size(); k++) {
            TapeValue v;
            v.kind = kPos;
            v.words = 12;
            v.key = 0x100 + k;
            v.owner = kOwner;
            v.view = 0;
            v.scoped = true;
            v.draw = 9; // no draw centre: the translations are the pivots
            const Mtx34 a = translation(0, 0, -z), b = translation(steps[k], 0, -z);
            members.push_back(p.add(v, a, b, 12));
        }
        p.finish();
    }
};

class InstanceGroups : public ::testing::Test {
protected:
    void SetUp() override { clearSavedSlots(); }
    StreamCapture cap;
};

TEST_F(InstanceGroups, MembersVoteOnWhetherTheInstanceSwitched) {
    struct Case {
        const char* name;
        std::vector<float> steps;
        bool switched;
    };
    const Case cases[] = {
        {"five voters, two jumped", {150, 150, 150, 380, 380}, false},
        {"four voters, two jumped", {150, 150, 380, 380}, true},
        {"three voters, one jumped", {150, 150, 380}, true},
        {"nobody jumped", {150, 150, 150, 150}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance inst(c.steps, 100);
        const ReplayStats s0 = replayStats();
        replay(inst.p.a.get(), *inst.p.b, 0.5f, 0);
        for (u32 m : inst.members) EXPECT_EQ(inst.p.b->groupState[m], c.switched ? 1 : 0);
        EXPECT_EQ(replayStats().instancesSwitched - s0.instancesSwitched, c.switched ? 1u : 0u);
        if (c.switched) {
            // A switched instance's matrices are shown as the newer frame has them.
            EXPECT_FLOAT_EQ(outFloat(replayOutput(), inst.p.b->values[inst.members[0]].offset + 12), 150);
        }
    }
}

TEST_F(InstanceGroups, ErraticStepHoldsForSixteenTapes) {
    struct Case {
        const char* name;
        float distance;
        u8 hold;
    };
    const Case cases[] = {{"step 170 at 600 with median 30", 600, 16}, {"step 170 at 800", 800, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance inst({30, 30, 30, 170}, c.distance);
        replay(inst.p.a.get(), *inst.p.b, 0.5f, 0);
        EXPECT_EQ(inst.p.b->jumpHold[inst.members[3]], c.hold);
        EXPECT_EQ(inst.p.b->jumpHold[inst.members[0]], 0);
    }
    // The hold counts down through the following tapes.
    Instance next({30, 30, 30, 30}, 600);
    next.p.a->jumpHold[next.p.b->partner[next.members[3]]] = 16;
    replay(next.p.a.get(), *next.p.b, 0.5f, 0);
    EXPECT_EQ(next.p.b->jumpHold[next.members[3]], 15);
}

TEST_F(InstanceGroups, SmallGroupsHaveNoMedianAndNoOutliers) {
    // Three members: the median step stays 1e9, so even a large step is no erratic one.
    Instance inst({0, 0, 170}, 600);
    replay(inst.p.a.get(), *inst.p.b, 0.5f, 0);
    EXPECT_EQ(inst.p.b->jumpHold[inst.members[2]], 0);
}

} // namespace
