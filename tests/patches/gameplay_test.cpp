// Gameplay multipliers on the fake guest: TK_GAMEPLAY's grammar, the damage a hit does (scaled,
// doubled under Japanese-game hidden rules, clamped to 16 bits, never from the hero's own message
// handler), health kept in the game's units, the vacuum's carried fraction and the heart paths.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "port/install_state.h"
#include "port/settings/settings.h"
#include "recomp/patches/gameplay_hooks.h"
#include "recomp/patches/hidden_korvath.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"
#include "support/temp_dir.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

using namespace recomp;

// The guest addresses are 0x1000 apart, and the hero's fields are used up to the halfword at
// +0xFFC, so a hero field placed at +0x1000 or beyond would land in the record.
constexpr u32 kHero = 0x80550000, kRecord = 0x80551000, kGhost = 0x80552000, kSuction = 0x80553000;

// Settings, install state and the fake guest are shared by the whole process, so each test starts
// from defaults and puts them back afterwards. Hooks are called directly with a hand-filled
// register context; what they did is read from guest memory, from the registers or from the
// guest's list of calls.
class Gameplay : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        port::settings() = port::Settings{};
        port::installState() = port::InstallState{};
        port::installState().usInstalled = true;
        recomp::testing::resetGameplay();
        recomp::testing::resetHiddenKorvath();
        // The health the damage function was asked to set.
        g->setBody("fn_800B9488", [this](Ctx& c) { set.push_back(static_cast<s16>(c.r[4] & 0xFFFF)); });
    }
    void TearDown() override {
        port::settings() = port::Settings{};
        port::installState() = port::InstallState{};
        // Environment variables outlive a test, so values set by the Japanese-game test would
        // otherwise reach the tests that run after it.
        for (const char* v : {"TK_HIDDEN_KORVATH_VARIANT", "TK_VERSIONS_OVERLAY"}) unsetenv(v);
        recomp::testing::resetHiddenKorvath();
    }
    // Plays one hit: the current health goes to the hero's +0xFC, the health the game asks for
    // goes in r4, and the result is the first value the hook passes to fn_800B9488. The default
    // return address lies outside the hero's message handler, so the call counts as a real hit.
    s32 hit(s32 from, s32 to, u32 lr = 0x80001234) {
        set.clear();
        wr16(kHero + 0xFC, static_cast<u16>(from));
        Ctx c;
        c.r[3] = kHero;
        // Only the low 16 bits are filled, so a negative health arrives without its sign extended
        // into the upper half of the register.
        c.r[4] = static_cast<u32>(to) & 0xFFFF;
        c.lr = lr;
        hookDamage(c);
        // The fallback is outside the signed 16-bit range, so a setter that was never called can't
        // be mistaken for a health value.
        return set.empty() ? -99999 : set[0];
    }
    std::vector<s32> set;
    tktest::FakeGuest* g = nullptr;
};

TEST_F(Gameplay, OverrideGrammar) {
    GameplayOverrides o = parseGameplayOverrides("damage=2,hearts=0,ghosthp=1.5");
    EXPECT_TRUE(o.any);
    EXPECT_EQ(o.values.damage_scale, 2.0f);
    EXPECT_TRUE(o.values.no_heart_drops);
    EXPECT_EQ(o.values.ghost_health_scale, 1.5f);
    // Whether a key was present is kept apart from its value; this key was not in the string.
    EXPECT_FALSE(o.given[1]);

    o = parseGameplayOverrides("Damage=2,damage,,hearts=1,damage=x,ride=3,mirror=0,damage=0.5x");
    EXPECT_EQ(o.values.damage_scale, 0.5f) << "the last of the keys given twice, its leading number";
    EXPECT_TRUE(o.given[5]);
    // This key works the other way round from the setting: hearts=0 turns no_heart_drops on and
    // hearts=1 turns it off.
    EXPECT_FALSE(o.values.no_heart_drops);
    EXPECT_TRUE(o.values.always_ride);
    // The mirror key counts as given although its value is 0, so an explicit "off" can be told
    // from a key that is absent.
    EXPECT_TRUE(o.given[8]);
    EXPECT_FALSE(o.values.mirror_world);

    o = parseGameplayOverrides("damage=x");
    // Text without a leading number reads as 0, which damage accepts as a valid factor.
    EXPECT_EQ(o.values.damage_scale, 0.0f);
    EXPECT_FALSE(parseGameplayOverrides("").any);
    EXPECT_FALSE(parseGameplayOverrides(" damage=2").any) << "keys are not trimmed";

    // The settings file's ranges: a negative damage factor would heal with every hit.
    o = parseGameplayOverrides("damage=-2,health=0.1,ghosthp=100,vacuum=-1,ambient=0");
    EXPECT_EQ(o.values.damage_scale, 0.0f);
    EXPECT_EQ(o.values.health_scale, 0.25f);
    EXPECT_EQ(o.values.ghost_health_scale, 5.0f);
    EXPECT_EQ(o.values.vacuum_strength, 0.25f);
    EXPECT_EQ(o.values.ambient_scale, 0.05f);
    // NaN compares false with everything, so a plain range clamp may let it through; it has to end
    // as 0, while infinity ends at the upper limit of 5.
    EXPECT_EQ(parseGameplayOverrides("damage=nan").values.damage_scale, 0.0f) << "as the settings file reads it";
    EXPECT_EQ(parseGameplayOverrides("damage=inf").values.damage_scale, 5.0f);
}

TEST_F(Gameplay, DamageScale) {
    // The loss is scaled, not the health: 100 to 90 is a loss of 10, at 1.5 it becomes 15 and
    // leaves 85. A loss of 1 at 0.001 still takes 1 point, but a factor of exactly 0 takes none,
    // and a request that loses nothing stays at 100.
    struct Case {
        float scale;
        s32 from, to, want;
    } cases[] = {
        {1.5f, 100, 90, 85},  {0.0f, 100, 90, 100}, {0.001f, 100, 99, 99}, {1.0f, 100, 90, 90},
        {2.0f, 100, 100, 100}, {-1.0f, 100, 90, 110},
        // A huge or non-finite multiplier kills or counts as neutral; it never wraps into a heal.
        {1e9f, 100, 90, -32768}, {std::numeric_limits<float>::infinity(), 100, 90, 90},
        {std::numeric_limits<float>::quiet_NaN(), 100, 90, 90},
    };
    for (const Case& k : cases) {
        // Writing the setting directly skips the parser's limits, so the hook itself must cope
        // with negative, huge and non-finite factors.
        port::settings().gameplay.damage_scale = k.scale;
        EXPECT_EQ(hit(k.from, k.to), k.want) << k.scale;
    }
    // Health set from inside the hero's message handler is not a hit.
    port::settings().gameplay.damage_scale = 1.5f;
    // The return address decides: 0x100 into the handler the requested 90 passes unscaled, while
    // at offset 0x2884 the handler has ended and the hit is scaled to 85.
    EXPECT_EQ(hit(100, 90, 0x800AEEA8 + 0x100), 90);
    EXPECT_EQ(hit(100, 90, 0x800AEEA8 + 0x2884), 85);
}

// On the Japanese game under US hidden rules (which double damage) a hit is taken twice, then
// scaled.
TEST_F(Gameplay, JapaneseGameDoubledThenScaled) {
    tktest::TempDir tmp{"tk-gameplay"};
    tktest::writeFile(tmp / "versions/manifest.txt", "built\n");
    setenv("TK_VERSIONS_OVERLAY", (tmp / "versions").c_str(), 1);
    setenv("TK_HIDDEN_KORVATH_VARIANT", "us", 1);
    // The tables are handed over by pointer to this local, so they must be detached before the
    // test returns. The checks in between are EXPECTs, which carry on after a failure, so the
    // detaching line is still reached.
    AddressTables t;
    t.japanese = {{0x804D80C0, 0x804D80C0}};
    recomp::testing::setAddressTables(&t);
    port::InstallState& s = port::installState();
    s.jpnInstalled = true;
    s.runningRelease = 2;
    wr32(0x804D80C0, 1);
    port::settings().gameplay.damage_scale = 1.5f;
    // The loss of 10 is doubled to 20 and then multiplied by 1.5, giving 30 and leaving 70; at a
    // factor of 1 only the doubling remains, leaving 80.
    EXPECT_EQ(hit(100, 90), 70);
    port::settings().gameplay.damage_scale = 1.0f;
    EXPECT_EQ(hit(100, 90), 80);
    recomp::testing::setAddressTables(nullptr);
}

TEST_F(Gameplay, HealthScaling) {
    // Positive health stays between 1 and the cap passed as the third argument: 100 x 20 stops at
    // 999 and 100 x 0.01 gives 1. Zero and negative health pass through untouched, and 3 x 0.5 =
    // 1.5 becomes 2 instead of being cut to 1.
    struct Up {
        s32 v;
        float f;
        s32 want;
    } ups[] = {{100, 2.0f, 200}, {100, 20.0f, 999}, {100, 0.01f, 1}, {0, 2.0f, 0}, {-5, 2.0f, -5}, {3, 0.5f, 2}};
    for (const Up& u : ups) EXPECT_EQ(scaleHealthUp(u.v, u.f, 999), u.want) << u.v << " x" << u.f;
    EXPECT_EQ(scaleHealthUp(10000, 5.0f, 0x7FFF), 32767);
    EXPECT_EQ(scaleHealthDown(150, 2.0f), 75);
    // A quarter of a point would vanish when stored as an integer, so living health is held at 1;
    // the next case, 300000, is held at the signed 16-bit maximum.
    EXPECT_EQ(scaleHealthDown(1, 4.0f), 1);
    EXPECT_EQ(scaleHealthDown(30000, 0.1f), 32767);

    // A factor of 2 remembered at creation: the record keeps the game's units when the hero leaves,
    // and a restore scales it back.
    port::settings().gameplay.health_scale = 2.0f;
    // Only the maximum at +0xFFC is seeded; after creation both it and the current health at +0xFC
    // must be 200.
    wr16(kHero + 0xFFC, 100);
    wr32(kHero + 0x79C, kRecord);
    Ctx c;
    c.r[3] = kHero;
    hookHeroCreated(c);
    EXPECT_EQ(static_cast<s16>(rd16(kHero + 0xFC)), 200);
    EXPECT_EQ(static_cast<s16>(rd16(kHero + 0xFFC)), 200);
    // The record holds current health first and the maximum two bytes later. It is filled with
    // scaled values, as the hero carries them, and message 59 must divide both by 2.
    wr16(kRecord, 150);
    wr16(kRecord + 2, 200);
    c.r[4] = 59;
    gameplayHeroMessage(c);
    EXPECT_EQ(static_cast<s16>(rd16(kRecord)), 75);
    EXPECT_EQ(static_cast<s16>(rd16(kRecord + 2)), 100);
    // A hook can leave its own result in r3, so the hero's address is loaded again before the next
    // call.
    c.r[3] = kHero;
    hookHeroRestored(c);
    EXPECT_EQ(static_cast<s16>(rd16(kHero + 0xFC)), 150);
    EXPECT_EQ(static_cast<s16>(rd16(kHero + 0xFFC)), 200);
    // scaleHealthUp leaves 0 as it is, so the restore needs its own lower limit of 1.
    wr16(kRecord, 0);
    c.r[3] = kHero;
    hookHeroRestored(c);
    EXPECT_EQ(static_cast<s16>(rd16(kHero + 0xFC)), 1) << "a record of 0 health gives 1";
}

TEST_F(Gameplay, VacuumCarriesItsFraction) {
    // The fake tick reads the ghost through the pointer at +0x18 and writes its health less 1 to
    // the suction object's +0x98, which is the value the hook then adjusts.
    g->setBody("fn_80081BCC", [](Ctx& c) {
        const u32 ghost = rd32(c.r[3] + 0x18);
        wr16(c.r[3] + 0x98, static_cast<u16>(static_cast<s16>(rd16(ghost + 0xFC)) - 1));
    });
    wr32(kSuction + 0x18, kGhost);
    // With strength 0.5 the first tick carries 0.5 and takes nothing, and the second reaches 1.0
    // and takes 1. With 2.5 the ticks take 2, carry 0.5, then take 3. A negative strength takes
    // nothing.
    struct Case {
        float strength;
        std::vector<s32> taken;
    } cases[] = {{0.5f, {0, 1, 0, 1}}, {2.5f, {2, 3, 2, 3}}, {-3.0f, {0, 0, 0, 0}}};
    for (const Case& k : cases) {
        // Clears the carried fraction, so one strength's remainder can't shift the next one's
        // pattern.
        recomp::testing::resetGameplay();
        port::settings().gameplay.vacuum_strength = k.strength;
        std::vector<s32> taken;
        for (int i = 0; i < 4; i++) {
            wr16(kGhost + 0xFC, 100);
            Ctx c;
            c.r[3] = kSuction;
            hookVacuumDrain(c);
            taken.push_back(100 - static_cast<s16>(rd16(kSuction + 0x98)));
        }
        EXPECT_EQ(taken, k.taken) << k.strength;
    }
    // Never below 0, and a tick the game made take 2 is left alone.
    port::settings().gameplay.vacuum_strength = 2.5f;
    wr16(kGhost + 0xFC, 1);
    Ctx c;
    c.r[3] = kSuction;
    hookVacuumDrain(c);
    EXPECT_EQ(static_cast<s16>(rd16(kSuction + 0x98)), 0);
    // This tick takes 2 points by itself; scaled by 2.5 it would leave 95, so 98 shows that the
    // hook kept out.
    g->setBody("fn_80081BCC", [](Ctx& c2) { wr16(c2.r[3] + 0x98, 98); });
    wr16(kGhost + 0xFC, 100);
    hookVacuumDrain(c);
    EXPECT_EQ(static_cast<s16>(rd16(kSuction + 0x98)), 98);
}

TEST_F(Gameplay, HeartsDisabled) {
    port::settings().gameplay.no_heart_drops = true;
    Ctx c;
    c.r[3] = 205;
    hookItemSpawn(c);
    // A refused spawn returns all ones in r3 and never reaches the game's function, whereas item
    // 12 is passed on to it.
    EXPECT_EQ(c.r[3], 0xFFFFFFFFu);
    EXPECT_TRUE(g->calls.empty());
    c.r[3] = 12;
    hookItemSpawn(c);
    EXPECT_EQ(g->names(), std::vector<std::string>{"fn_800E8904"});

    // A heart set up anyway carries the marker and heals nothing.
    const u32 item = 0x80556000;
    c.r[3] = item;
    hookHeartSetup(c);
    EXPECT_EQ(rd32(item + 0x238), 0x4E4F4845u);
    // The marker is copied by hand from the item's +0x238 to the message data's +0x44, the place
    // where the hero's message hook looks for it.
    const u32 data = 0x80557000;
    wr32(data + 0x44, 0x4E4F4845u);
    g->calls.clear();
    c.r[3] = kHero;
    c.r[4] = 13;
    c.r[5] = data;
    gameplayHeroMessage(c);
    // The hook answers 1 itself, in place of the handler it skipped.
    EXPECT_EQ(c.r[3], 1u);
    EXPECT_TRUE(g->calls.empty()) << "the handler never sees it";

    EXPECT_TRUE(isHeartItemName("move_lheart"));
    EXPECT_FALSE(isHeartItemName("Sheart"));
}

// A portrait ghost's HP goes to the game's record in the game's units and comes back scaled, so saving
// and reloading never changes it.
TEST_F(Gameplay, PortraitGhostHpKeepsTheGamesUnitsThroughSaveAndReload) {
    constexpr u32 kThought = 0x80558000, kMessage = 0x80559000, kPortraitType = 42, kIndex = 5;
    // Records are 16-bit values that begin 4 bytes into the table, so index 5 lies at 0x803D5CDE.
    constexpr u32 kRecordHp = 0x803D5CD0 + 4 + 2 * kIndex;
    // Stands in for the game's portrait test: only type 42 answers 1, so changing the type at the
    // ghost's +0x3C is enough to switch the case later.
    g->setBody("fn_800E9E48", [](Ctx& c) { c.r[3] = c.r[3] == kPortraitType ? 1 : 0; });
    g->setBody("fn_800553FC", [](Ctx& c) { c.r[3] = kIndex; });
    port::settings().gameplay.ghost_health_scale = 2.0f;
    wr32(kThought + 0x808, kGhost);
    wr32(kGhost + 0x3C, kPortraitType);
    auto message = [&](u32 number) {
        wr32(kMessage, number);
        Ctx c;
        c.r[3] = kThought;
        c.r[4] = kMessage;
        hookGhostMessage(c);
    };
    auto save = [&] {
        Ctx c;
        c.r[3] = kThought;
        hookPortraitRecord(c);
    };
    wr16(kGhost + 0xFC, 100);
    message(6); // appears: 200 HP
    EXPECT_EQ(static_cast<s16>(rd16(kGhost + 0xFC)), 200);
    EXPECT_EQ(rd32(kThought + 0x89C), 200u);
    wr16(kGhost + 0xFC, 150); // hit for 50
    // Several rounds expose drift: 150 must be stored as 75 and return as 150 each time. If either
    // conversion were skipped or done twice, the error would show or grow with the rounds.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        save();
        EXPECT_EQ(static_cast<s16>(rd16(kRecordHp)), 75) << "the record in the game's units";
        wr16(kGhost + 0xFC, rd16(kRecordHp)); // the game reloads the HP from the record...
        message(7);                           // ...and tells the ghost
        EXPECT_EQ(static_cast<s16>(rd16(kGhost + 0xFC)), 150);
    }
    // A ghost that is not a portrait ghost leaves the record alone; so does a neutral factor.
    wr16(kRecordHp, 33);
    wr32(kGhost + 0x3C, kPortraitType + 1);
    save();
    EXPECT_EQ(static_cast<s16>(rd16(kRecordHp)), 33);
    wr32(kGhost + 0x3C, kPortraitType);
    port::settings().gameplay.ghost_health_scale = 1.0f;
    // The factor is taken when the ghost appears, so message 6 has to be sent again after the
    // setting changes.
    message(6); // remembered as neutral
    save();
    EXPECT_EQ(static_cast<s16>(rd16(kRecordHp)), 33);
}

TEST_F(Gameplay, HeartsLeaveTheTablesAndTheMapPlacementsButNotThePool) {
    constexpr u32 kOut = 0x8055A000, kHeartName = 0x8055A100, kCoinName = 0x8055A200;
    // The counts of 7 and 5 include the terminating zero, which the reading loop below needs to
    // stop at.
    for (u32 i = 0; i < 7; i++) wr8(kHeartName + i, static_cast<u8>("sheart"[i]));
    for (u32 i = 0; i < 5; i++) wr8(kCoinName + i, static_cast<u8>("coin"[i]));
    u32 named = kHeartName;
    // The name is captured by reference, so assigning another address to it later changes what the
    // lookup returns through the pointer in r6.
    g->setBody("getValue__Q24Mirl8ToolDataCFiPCcPPCc", [&](Ctx& c) { wr32(c.r[6], named); });
    auto tableValue = [&] {
        Ctx c;
        c.r[6] = kOut;
        hookTableValue(c);
        std::string s;
        // The limit of 16 characters ends the loop even if the hook leaves a pointer to
        // unterminated bytes.
        for (u32 p = rd32(kOut); rd8(p) != 0 && s.size() < 16; p++) s += static_cast<char>(rd8(p));
        return s;
    };
    EXPECT_EQ(tableValue(), "sheart") << "hearts kept while the option is off";
    port::settings().gameplay.no_heart_drops = true;
    EXPECT_EQ(tableValue(), "nothing");
    named = kCoinName;
    EXPECT_EQ(tableValue(), "coin");

    // Map placements are refused, the pool's creations run; other types always run.
    const u32 placer = 0x80012400;
    // The caller's return address tells a placement from a pool creation: the refused range runs
    // from the placer's start through +0x3BB. Types 205 and 206 are refused there, while 204 is
    // created from the same place.
    struct Case {
        const char* name;
        u32 type, lr;
        bool created;
    };
    const Case cases[] = {
        {"map-placed heart", 205, placer + 0x10, false},
        {"map-placed heart, last byte of the placer", 206, placer + 0x3BB, false},
        {"pooled heart", 205, placer + 0x3BC, true},
        {"pooled heart below the placer", 205, placer - 4, true},
        {"map-placed other item", 204, placer + 0x10, true},
    };
    for (const Case& k : cases) {
        g->calls.clear();
        Ctx c;
        // A nonzero start value makes the later check for 0 meaningful, since the hook must have
        // written the null result itself.
        c.r[3] = 0x80012345;
        c.r[4] = k.type;
        c.lr = k.lr;
        hookEnemyCreate(c);
        EXPECT_EQ(!g->calls.empty(), k.created) << k.name;
        if (!k.created) EXPECT_EQ(c.r[3], 0u) << k.name;
    }
    port::settings().gameplay.no_heart_drops = false;
    g->calls.clear();
    Ctx c;
    c.r[4] = 205;
    c.lr = placer + 0x10;
    hookEnemyCreate(c);
    EXPECT_EQ(g->names(), std::vector<std::string>{"fn_800E58D4__Q24Mirl9EnManagerFUlPQ24Mirl8ToolDatal"});
}

TEST_F(Gameplay, AlwaysRideOnlyOnItsMaps) {
    // The hero has health throughout the loop, so the answers there differ only by the map number
    // stored at 0x804D80C8.
    wr16(kHero + 0xFC, 10);
    for (u32 map : {2u, 9u, 10u, 11u, 3u, 12u}) {
        wr32(0x804D80C8, map);
        EXPECT_EQ(alwaysRideAllowed(kHero), map != 3 && map != 12) << map;
    }
    wr16(kHero + 0xFC, 0);
    EXPECT_FALSE(alwaysRideAllowed(kHero));
}

} // namespace
