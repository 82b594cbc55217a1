// The second quest's hooks on the fake guest, on the US game with the European hidden rules in the
// second quest: the heart value the game sees, the damaging floor's step, the lab's choice box,
// the giant ghost's riding mode, Bibwick's balls and rocking horses, and Grakon's bombs, with the
// boss tables forgotten at a map load.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "port/install_state.h"
#include "port/settings/settings.h"
#include "recomp/devtools/dev_tools.h"
#include "recomp/patches/hidden_korvath.h"
#include "recomp/patches/hidden_korvath_hooks.h"
#include "recomp/core/hook_chain.h"
#include "recomp/core/hle.h"
#include "recomp/patches/mirror_world.h"
#include "recomp/patches/patch_guest.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <vector>

namespace {

using namespace recomp;

constexpr u32 kFlag = 0x804D80C0, kMap = 0x804D80C8;
constexpr u32 kHeart = 0x80500000, kHero = 0x80510000, kBoss = 0x80520000, kBall = 0x80530000;

// Sets the install state, the variant and the overlay folders so that the hooks run with the
// European rules on the US game. The overlay folders lie in a temporary directory, which keeps
// files on the developer's machine out of the result. The hooks keep state between calls, so it is
// reset before and after each test.
class SecondQuest : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        port::settings() = port::Settings{};
        port::InstallState& s = port::installState();
        s.usInstalled = s.palInstalled = true;
        s.hiddenKorvathOverlays = true;
        setenv("TK_HIDDEN_KORVATH_VARIANT", "pal", 1);
        setenv("TK_HK_OVERLAY", (tmp / "hk").c_str(), 1);
        setenv("TK_VERSIONS_OVERLAY", (tmp / "versions").c_str(), 1);
        recomp::testing::resetHiddenKorvath();
        recomp::testing::resetHiddenKorvathHooks();
        recomp::testing::resetDevTools();
        wr32(kFlag, 1);
        // The hooks find the heart record through this guest function, so it must return the
        // address that the tests write to.
        g->setBody("fn_800AD39C", [](Ctx& c) { c.r[3] = kHeart; });
    }
    void TearDown() override {
        for (const char* v : {"TK_HIDDEN_KORVATH_VARIANT", "TK_HK_OVERLAY", "TK_VERSIONS_OVERLAY"}) unsetenv(v);
        port::installState() = port::InstallState{};
        port::settings() = port::Settings{};
        recomp::testing::resetHiddenKorvath();
        recomp::testing::resetHiddenKorvathHooks();
    }
    static Ctx with(u32 r3) {
        Ctx c;
        c.r[3] = r3;
        return c;
    }
    tktest::TempDir tmp{"tk-hkhooks"};
    tktest::FakeGuest* g = nullptr;
};

TEST_F(SecondQuest, HeartValueSeenUnderThisGamesThreshold) {
    // The body stands in for the game's function and notes the value while the hook has it
    // changed. Values of 500 and 999 are shown as 399, while 300 and those from 1000 up pass
    // unchanged. The stored value must be back afterwards, or the change would end up in the
    // game's own state.
    std::vector<s32> seen;
    g->setBody("fn_800E7698", [&](Ctx&) { seen.push_back(static_cast<s32>(rd32(kHeart + 0x6C8))); });
    struct Case {
        s32 value, seen;
    } cases[] = {{500, 399}, {999, 399}, {1000, 1000}, {300, 300}, {1500, 1500}};
    for (const Case& k : cases) {
        seen.clear();
        wr32(kHeart + 0x6C8, static_cast<u32>(k.value));
        Ctx c = with(0);
        hookHeartValue(c);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], k.seen) << k.value;
        EXPECT_EQ(static_cast<s32>(rd32(kHeart + 0x6C8)), k.value) << "restored";
    }
    // The two values on either side of the limit: 999 answers 0 and 1000 answers 1.
    for (s32 v : {999, 1000}) {
        wr32(kHeart + 0x6C8, static_cast<u32>(v));
        Ctx c = with(0);
        hookHeartPredicate(c);
        EXPECT_EQ(c.r[3], v >= 1000 ? 1u : 0u) << v;
    }
}

TEST_F(SecondQuest, DamagingFloorStepsThroughThePattern) {
    std::vector<float> seen;
    // Captured by reference, so switching it off later changes the body that is already installed.
    bool advance = true;
    g->setBody("fn_800B41E0", [&](Ctx& c) {
        const float s = rdf(c.r[3] + 0x11CC);
        seen.push_back(s);
        if (advance) wrf(c.r[3] + 0x11CC, s + 1);
    });
    // The hook lowers the counter by one for the call, so the body sees 2 and raises it to 3.
    // Since the counter moved, the hook leaves 4, one above the 3 it started from. In the second
    // run the body leaves 2, and the original 3 is put back.
    wrf(kHero + 0x11CC, 3.0f);
    Ctx c = with(kHero);
    hookDamagingFloor(c);
    EXPECT_EQ(seen, std::vector<float>{2.0f});
    EXPECT_EQ(rdf(kHero + 0x11CC), 4.0f);

    // Not advanced: the counter's own value comes back.
    advance = false;
    wrf(kHero + 0x11CC, 3.0f);
    hookDamagingFloor(c);
    EXPECT_EQ(rdf(kHero + 0x11CC), 3.0f);
}

TEST_F(SecondQuest, LabChoiceBoxKeptOnScreen) {
    port::installState().jpnInstalled = false;
    tktest::writeFile(tmp / "versions/lab/GTKE52/Event/event08.szp", "lab");
    // Reset once more now that the lab file exists and the Japanese disc is marked as absent, so
    // that nothing remembered from the set-up is used.
    recomp::testing::resetHiddenKorvath();
    constexpr u32 xs = 0x804D0558, width = 0x804D851C;
    std::vector<s32> seen;
    g->setBody("fn_80043104", [&](Ctx&) {
        seen.push_back(static_cast<s16>(rd16(xs)));
        seen.push_back(static_cast<s16>(rd16(xs + 4)));
    });
    wr32(width, 200);
    // With a width of 200, x = 450 is moved to 380 for the duration of the call and 300 stays.
    // Both 16-bit positions, 4 bytes apart, are moved together and restored together.
    struct Case {
        s16 x;
        s32 during;
    } cases[] = {{450, 380}, {300, 300}};
    for (const Case& k : cases) {
        seen.clear();
        wr16(xs, static_cast<u16>(k.x));
        wr16(xs + 4, static_cast<u16>(k.x));
        Ctx c = with(0);
        hookLabMenu(c);
        EXPECT_EQ(seen, (std::vector<s32>{k.during, k.during}));
        EXPECT_EQ(static_cast<s16>(rd16(xs)), k.x);
        EXPECT_EQ(static_cast<s16>(rd16(xs + 4)), k.x);
    }
}

TEST_F(SecondQuest, GorvanthRidingOnTheSixteenthUpdate) {
    // The map number and this value in the hero record are the conditions under which the updates
    // are counted.
    wr32(kMap, 11);
    wr16(kHero + 0xFC, 50);
    const HleFn hero = hleLookup("fn_800B783C");
    ASSERT_NE(hero, nullptr);
    // Each update gets a new context, so the count can't be carried in registers. The riding byte
    // stays 0 for updates 1 to 15 and is 1 at 16 and 17.
    for (int i = 1; i <= 17; i++) {
        Ctx c = with(kHero);
        hero(c);
        EXPECT_EQ(rd8(kHero + 0x134C), i >= 16 ? 1u : 0u) << i;
    }
    Ctx other = with(kHero + 0x2000);
    hero(other);
    EXPECT_EQ(rd8(kHero + 0x2000 + 0x134C), 0u) << "another hero record restarts the count";
}

TEST_F(SecondQuest, BibwickBallsFromHigherUp) {
    std::vector<std::pair<u32, double>> spawned;
    g->setBody("fn_80067CB0", [&](Ctx& c) { spawned.push_back({c.r[3], c.f[3]}); });
    // The original takes one off the ball count, and the hook picks its slot from the change. From
    // 5 to 4 it uses ball 0, from 4 to 3 ball 1, and from 3 to 2 it spawns nothing.
    g->setBody("fn_8009F1DC", [](Ctx& c) { wr32(c.r[3] + 0x1F4, rd32(c.r[3] + 0x1F4) - 1); });
    for (u32 i = 0; i < 3; i++) wr32(kBoss + 0x21C + 4 * i, kBall + 0x100 * i);
    wrf(kBall + 0x44, 1.5f);
    wrf(kBall + 0x48, 2.5f);
    struct Case {
        s32 count;
        int slot; // -1: nothing spawned
    } cases[] = {{5, 0}, {4, 1}, {3, -1}};
    for (const Case& k : cases) {
        spawned.clear();
        wr32(kBoss + 0x1F4, static_cast<u32>(k.count));
        Ctx c = with(kBoss);
        hookBibwickBall(c);
        if (k.slot < 0) {
            EXPECT_TRUE(spawned.empty()) << k.count;
            continue;
        }
        ASSERT_EQ(spawned.size(), 1u) << k.count;
        EXPECT_EQ(spawned[0].first, kBall + 0x100 * static_cast<u32>(k.slot));
        EXPECT_EQ(spawned[0].second, 700.0);
        EXPECT_EQ(c.r[3], kBoss) << "the caller's registers are kept";
    }
}

TEST_F(SecondQuest, RockingHorseHitShapesRestoredExactly) {
    // The hook follows two pointers from the boss to reach q, and gets the shape record from a
    // guest call. That record holds the count, 2, and at +8 the address of the list, with three
    // floats per shape, so six floats change.
    const u32 p = kBoss + 0x400, q = kBoss + 0x2000, shape = kBoss + 0x3000, list = kBoss + 0x3100;
    wr32(kBoss + 4, p);
    wr32(p + 0x808, q);
    wr32(shape, 2);
    wr32(shape + 8, list);
    const float floats[6] = {1.1f, -2.2f, 3.3f, 0.1f, 1e-3f, 7.0f};
    for (u32 i = 0; i < 6; i++) wrf(list + 4 * i, floats[i]);
    g->setBody("fn_800AC2B4", [&](Ctx& c) { c.r[3] = shape; });
    g->setBody("fn_8000965C", [](Ctx& c) { c.r[3] = 0x12345; });
    std::vector<float> during;
    g->setBody("fn_800A184C", [&](Ctx&) {
        for (u32 i = 0; i < 6; i++) during.push_back(rdf(list + 4 * i));
        // Halving the values after the call would leave 49.5 here. The test wants the bits of the
        // first float from before the call, so the hook has to save the floats and write them
        // back.
        wrf(list, 99.0f); // the body moves a shape itself
    });
    Ctx c = with(kBoss);
    hookRockingHorse(c);
    for (u32 i = 0; i < 6; i++) {
        EXPECT_EQ(during[i], floats[i] * 2.0f) << i;
        EXPECT_EQ(rd32(list + 4 * i), bits32(floats[i])) << i;
    }
    // The guest call returned 0x12345, and both fields are 16 bits wide, so the low half remains.
    EXPECT_EQ(rd16(q + 0x88), 0x2345u);
    EXPECT_EQ(rd16(q + 0x8A), 0x2345u);
}

TEST_F(SecondQuest, GrakonBombsAndTheMapLoad) {
    const u32 bomb = kBall, bomb2 = kBall + 0x400;
    // A volley reaching state 18 toggles the alternation bit; a throw with the bit set marks its bomb.
    g->setBody("fn_800A441C", [](Ctx& c) { wr16(c.r[3] + 0x0C, 18); });
    g->setBody("fn_800A5BA0", [](Ctx& c) { wr32(c.r[3] + 0x22C, rd32(c.r[3] + 0x22C) - 1); });
    wr16(kBoss + 0x0C, 0);
    Ctx c = with(kBoss);
    // The state goes from 0 to 18 during this call, which sets the alternation bit. It has to come
    // before the throw, since a throw marks its bomb only while the bit is set.
    hookGrakonVolley(c);
    // The throw's body takes the count from 2 to 1, and the bomb it threw is expected at 0x1B4.
    // Its address goes into the table that hookGrakonBomb looks in: a marked bomb gets 100 and 30,
    // an unmarked one gets 90 in the second field.
    wr32(kBoss + 0x22C, 2);
    wr32(kBoss + 0x1B8 - 4, bomb);
    c = with(kBoss);
    hookGrakonThrow(c);
    c = with(bomb);
    hookGrakonBomb(c);
    EXPECT_EQ(rdf(bomb + 0x1D0), 100.0f);
    EXPECT_EQ(rdf(bomb + 0x1D4), 30.0f);
    c = with(bomb2);
    hookGrakonBomb(c);
    EXPECT_EQ(rdf(bomb2 + 0x1D4), 90.0f) << "a bomb of no alternating volley";

    // Marked again, then a map load: the address reused later is a plain bomb.
    wr32(kBoss + 0x22C, 2);
    c = with(kBoss);
    hookGrakonThrow(c);
    // Checks that there is something to forget, so the zero after the map load means that the
    // table was emptied.
    EXPECT_GT(bossTableEntries(), 0u);
    bossMechanicsMapLoad();
    EXPECT_EQ(bossTableEntries(), 0u);
    // Clears the 100 left by the first run. If the mark had survived the map load it would be
    // written again; a plain bomb leaves this field alone.
    wrf(bomb + 0x1D0, 0.0f);
    c = with(bomb);
    hookGrakonBomb(c);
    EXPECT_EQ(rdf(bomb + 0x1D0), 0.0f);
    EXPECT_EQ(rdf(bomb + 0x1D4), 90.0f);
}

} // namespace
