// Test aids and spawn tests on the fake guest: scheduled hits never below 1, the save request, the
// state presets, the health log, and spawns and effects started at retrace counts (reached or passed)
// through the game's factory, effect table and particle manager.
#include <gtest/gtest.h>

#include "../patches/patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/devtools/dev_spawn.h"
#include "recomp/devtools/dev_test_hooks.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/core/hle.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_guest.h"
#include "support/captured_output.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace recomp;

// The first address is the word that points to the hero, the second the hero itself. Clearing the
// word is how a test takes the hero away.
constexpr u32 kHeroWord = 0x803D48A0, kHero = 0x80500000;
// Types are rows of 28 bytes whose first word is a resource number; resources are rows of 52 bytes
// with the loaded word at +8.
constexpr u32 kTypes = 0x8033B590, kResources = 0x8034E46C;

std::string logOf(const std::function<void()>& f) {
    tktest::captureStdout();
    f();
    return tktest::capturedStdout();
}

// A variable that a test here sets has to be in this list, or it would still be set for the tests
// that follow.
const char* const kVars[] = {"TK_PATCHES", "TK_TEST_HIT", "TK_HEALTH_LOG", "TK_TEST_SAVE",
                             "TK_TEST_STATE", "TK_PARTICLE", "TK_SPAWN"};

// Both the hooks and the spawner keep state between calls, so it is reset before and after each
// test. The tests drive two separate clocks: the GX frame count for hits, and the skip frame
// counter as the retrace count for spawns and effects.
class TestAids : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        for (const char* v : kVars) unsetenv(v);
        recomp::testing::resetTestHooks();
        recomp::testing::resetDevSpawn();
        recomp::testing::setSkipFrameCounter(0);
        wr32(kHeroWord, kHero);
        g->setBody("fn_800E9750__Q24Mirl9EnManagerFl", [](Ctx& c) { c.r[3] = kHero; });
        // The hero's health change writes the health it is given.
        g->setBody("fn_800B9488", [](Ctx& c) { wr16(c.r[3] + 0xFC, c.r[4]); });
    }
    void TearDown() override {
        for (const char* v : kVars) unsetenv(v);
        recomp::testing::setSkipFrameCounter(0);
        recomp::testing::resetTestHooks();
        recomp::testing::resetDevSpawn();
    }
    // Game frames until the GX frame count reaches `frame`, each with the test hooks' step.
    void runTo(u32 frame) {
        // The GX frame count is not reset between tests, so callers pass frames relative to its
        // current value. The count advances before the hook runs, so the last step sees exactly
        // `frame`.
        while (gxFrameCount() < frame) {
            gxAdvanceFrameCount();
            Ctx c;
            testHooksFrame(c);
        }
    }
    tktest::FakeGuest* g = nullptr;
};

TEST_F(TestAids, ScheduledHitsLowerHealthButNeverBelowOne) {
    const u32 start = gxFrameCount() + 10;
    // First frame, interval, then damage. With health 25 and 10 a hit every 5 frames, the values
    // are 25, 15, 5, and then 1 instead of -5.
    const std::string hit = std::to_string(start) + ",5,10";
    setenv("TK_TEST_HIT", hit.c_str(), 1);
    wr16(kHero + 0xFC, 25);
    runTo(start - 1);
    EXPECT_EQ(rd16(kHero + 0xFC), 25u) << "not before its frame";
    std::string lines = logOf([&] { runTo(start); });
    EXPECT_EQ(rd16(kHero + 0xFC), 15u);
    EXPECT_NE(lines.find("[test] TK_TEST_HIT: frame " + std::to_string(start) + ", Tamro health 25 -> 15"),
              std::string::npos);
    runTo(start + 4);
    EXPECT_EQ(rd16(kHero + 0xFC), 15u) << "every 5 frames";
    runTo(start + 5);
    EXPECT_EQ(rd16(kHero + 0xFC), 5u);
    runTo(start + 10);
    EXPECT_EQ(rd16(kHero + 0xFC), 1u) << "floor 1";
    runTo(start + 15);
    EXPECT_EQ(rd16(kHero + 0xFC), 1u);
    ASSERT_FALSE(g->calls.empty());
    // The health function gets the new health in r4, not the damage, so the floor of 1 shows in
    // the argument.
    EXPECT_EQ(g->calls.back().ctx.r[4], 1u);
    EXPECT_EQ(g->calls.back().ctx.r[5], 0u);

    // Empty: one hit of 5 at the first frame with a hero.
    recomp::testing::resetTestHooks();
    setenv("TK_TEST_HIT", "", 1);
    // Without a hero the hit is not used up: two frames pass with health 40, and the hit lands
    // once the word is set again.
    wr32(kHeroWord, 0);
    wr16(kHero + 0xFC, 40);
    runTo(gxFrameCount() + 2);
    EXPECT_EQ(rd16(kHero + 0xFC), 40u) << "no hero";
    wr32(kHeroWord, kHero);
    // Five frames leave room for a repeat. A result of 35, not 30, shows that the default is a
    // single hit of 5.
    runTo(gxFrameCount() + 5);
    EXPECT_EQ(rd16(kHero + 0xFC), 35u);
}

TEST_F(TestAids, SaveRequestsPatchesAndTheHealthLog) {
    // The numbers are gameplay frames, counted by calls of testHooksFrame. The GX frame count is
    // not advanced in this test.
    setenv("TK_TEST_SAVE", "3,5", 1);
    setenv("TK_PATCHES", "40,41", 1);
    setenv("TK_HEALTH_LOG", "", 1);
    wr16(kHero + 0xFC, 30);
    wr16(kHero + 0xFFC, 40);
    std::vector<u32> requests;
    std::string lines;
    for (int i = 1; i <= 6; i++) {
        // The request word is cleared before each step, so a 5 found afterwards was written by
        // that very step.
        wr32(0x804D80C4, 0);
        lines += logOf([&] {
            Ctx c;
            testHooksFrame(c);
        });
        requests.push_back(rd32(0x804D80C4));
        // The change comes after the fourth step, so the fifth step is the first that can log 29.
        if (i == 4) wr16(kHero + 0xFC, 29);
    }
    EXPECT_EQ(requests, (std::vector<u32>{0, 0, 5, 0, 5, 0}));
    EXPECT_NE(lines.find("[test] TK_PATCHES: patch 40 on"), std::string::npos);
    EXPECT_NE(lines.find("[test] TK_PATCHES: patch 41 on"), std::string::npos);
    EXPECT_NE(lines.find("[test] TK_TEST_SAVE: requesting the save screen (gameplay frame 5)"), std::string::npos);
    // The first health seen, then only the change.
    size_t count = 0;
    for (size_t at = lines.find("Tamro health "); at != std::string::npos; at = lines.find("Tamro health ", at + 1)) count++;
    EXPECT_EQ(count, 2u) << lines;
    EXPECT_NE(lines.find("Tamro health 29 max 40"), std::string::npos);
    // The variable switched these patches on for the whole process and TearDown does not touch
    // them, so they are put off by hand.
    setPatch(40, false);
    setPatch(41, false);
}

TEST_F(TestAids, StatePresetsCombineLaterPiecesWinning) {
    struct Case {
        const char* text;
        bool vacuum;
        s32 element;
    };
    // Pieces are read from left to right: "fire+ice" ends with element 4 from ice. In
    // "water++bogus" the empty and the unknown piece are skipped and water's 3 stays. An element
    // also turns the vacuum on, while "draftmaw" alone leaves the element at -1.
    const Case cases[] = {{"ice", true, 4}, {"draftmaw", true, -1}, {"fire+ice", true, 4}, {"water++bogus", true, 3},
                          {"", false, -1}};
    for (const Case& k : cases) {
        const TestStatePreset p = parseTestState(k.text);
        EXPECT_EQ(p.vacuum, k.vacuum) << k.text;
        EXPECT_EQ(p.element, k.element) << k.text;
    }
    setenv("TK_TEST_STATE", "fire+ice", 1);
    wr16(kHero + 0x792, 0x0100);
    const std::string line = logOf([&] {
        // Applied twice on purpose: the exact comparison of the log below allows only one line, so
        // the second call must not report again.
        applyTestStatePresets(kHero);
        applyTestStatePresets(kHero);
    });
    // Bits 0x000C are added to the 0x0100 already there; a plain overwrite would lose the earlier
    // bit.
    EXPECT_EQ(rd16(kHero + 0x792), 0x010Cu);
    EXPECT_EQ(rd32(kHero + 0x1184), 4u);
    EXPECT_EQ(rdf(kHero + 0x1188), 100.0f);
    EXPECT_EQ(line, "[test] TK_TEST_STATE applied (draftmaw 1, element 4)\n");
    applyTestStatePresets(0x90000000); // not a hero: nothing
}

// A type whose model is loaded (resource r, word +8 set) or not.
void typeLoaded(u32 type, u32 resource, bool loaded) {
    // Type 300 has its row at 0x8033B590 + 8400 = 0x8033D660, and the loaded word of resource 9
    // lies at 0x8034E46C + 468 + 8 = 0x8034E648.
    wr32(kTypes + 28 * type, resource);
    wr32(kResources + 52 * resource + 8, loaded ? 1 : 0);
}

TEST_F(TestAids, SpawnsFireWhenTheRetraceCountIsReachedOrPassed) {
    setenv("TK_SPAWN", "165@600,300@600", 1);
    typeLoaded(165, 7, true);
    typeLoaded(300, 9, true);
    // The factory returns a handle, 4 for type 165 and 5 for type 300. The next function turns it
    // into an actor address, 0x80564000 or 0x80565000, so the log shows which type each actor came
    // from.
    g->setBody("fn_800E977C", [](Ctx& c) { c.r[3] = c.r[3] == 165 ? 4 : 5; });
    g->setBody("fn_80069130", [](Ctx& c) { c.r[3] = 0x80560000 + 0x1000 * c.r[3]; });
    wrf(kHero + 0x44, 10.0f);
    wrf(kHero + 0x48, 20.0f);
    wrf(kHero + 0x4C, 30.0f);
    // The two words are the x and z parts of the facing. Looking along +x from 10,20,30, an actor
    // lands 200 ahead and 20 higher, at 210,40,30.
    wrf(kHero + 0xF48, 1.0f);
    wrf(kHero + 0xF50, 0.0f);
    wr32(kHero + 0xB4, 0x77);
    Ctx c;
    recomp::testing::setSkipFrameCounter(598);
    devSpawnFrame(c);
    for (const auto& call : g->calls) EXPECT_NE(call.name, "fn_800E977C");
    recomp::testing::setSkipFrameCounter(601); // stepped by two past 600
    const std::string lines = logOf([&] { devSpawnFrame(c); });
    EXPECT_NE(lines.find("[spawn] type (type 300): actor 80565000 at 210,40,30"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[spawn] quenlance (type 165): actor 80564000 at 210,40,30"), std::string::npos) << lines;
    EXPECT_EQ(rdf(0x80564000 + 0x50), 210.0f);
    // The word at +0xB4 is carried over from the hero to the new actor.
    EXPECT_EQ(rd32(0x80564000 + 0xB4), 0x77u);
    EXPECT_EQ(spawnStatus(), "quenlance spawned (actor 80564000)");
    g->calls.clear();
    recomp::testing::setSkipFrameCounter(700);
    devSpawnFrame(c);
    for (const auto& call : g->calls) EXPECT_NE(call.name, "fn_800E977C") << "each entry fires once";
}

TEST_F(TestAids, ASpawnWaitsForItsModelAndGivesUp) {
    typeLoaded(69, 3, false);
    // The argument is a row of the spawn list, not a type: row 0 is the osmball, type 69.
    requestSpawn(0);
    Ctx c;
    // The fake loader never marks the model loaded, so the request stays open for 300 frames with
    // an empty status. The next frame is the one that gives up.
    for (int i = 0; i < 300; i++) devSpawnFrame(c);
    EXPECT_EQ(spawnStatus(), "");
    size_t loads = 0;
    for (const auto& call : g->calls) loads += call.name == "fn_800620F4";
    EXPECT_EQ(loads, 300u) << "a load is started while none is under way";
    devSpawnFrame(c);
    EXPECT_EQ(spawnStatus(), "osmball: model did not load");

    // A raw type not loaded yet is tried once more 30 retraces later.
    setenv("TK_SPAWN", "300@10", 1);
    recomp::testing::resetDevSpawn();
    typeLoaded(300, 9, false);
    g->calls.clear();
    recomp::testing::setSkipFrameCounter(10);
    devSpawnFrame(c);
    typeLoaded(300, 9, true);
    g->setBody("fn_800E977C", [](Ctx& c2) { c2.r[3] = 0xFFFFFFFF; });
    // The first try at 10 puts the next one at 40. The model is loaded by now, but a try at 39
    // would be too early and would leave the log captured at 41 empty.
    recomp::testing::setSkipFrameCounter(39);
    devSpawnFrame(c);
    const std::string lines = logOf([&] {
        recomp::testing::setSkipFrameCounter(41);
        devSpawnFrame(c);
    });
    EXPECT_EQ(lines, "[spawn] type (type 300): create failed\n");
}

TEST_F(TestAids, ParticlesStartFromTheTableOrAsEmitters) {
    // Numbers before the @ are rows of the effect table, not effect numbers: row 3 is ebi_B.pcr,
    // which the game knows as effect 11.
    setenv("TK_PARTICLE", "3@120,13@130", 1);
    wrf(kHero + 0x44, 100.0f);
    wrf(kHero + 0xF48, 0.0f);
    // The hero faces +z here, so the effect starts at x 100 and z 0 + 150, nearer than a spawned
    // actor.
    wrf(kHero + 0xF50, 1.0f);
    Ctx c;
    recomp::testing::setSkipFrameCounter(120);
    devSpawnFrame(c);
    ASSERT_EQ(g->calls.back().name, "fn_80164F5C");
    const u32 block = g->calls.back().ctx.r[4];
    EXPECT_EQ(g->calls.back().ctx.r[3], 11u);
    EXPECT_EQ(g->calls.back().ctx.r[5], block + 16);
    EXPECT_EQ(rdf(block), 100.0f);
    EXPECT_EQ(rdf(block + 8), 150.0f);
    EXPECT_EQ(rdf(block + 20), 1.0f);
    EXPECT_EQ(particleStatus(), "ebi_B.pcr started (effect 11)");
    g->calls.clear();
    recomp::testing::setSkipFrameCounter(130);
    devSpawnFrame(c);
    // The empty check comes first, because back() on an empty record is undefined.
    EXPECT_TRUE(g->calls.empty() || g->calls.back().name != "fn_80164F5C") << "row 13 does not exist";

    // A file-only effect: the archive's resources, then an emitter placed at the block.
    g->setBody("getResource__Q24Mirl7ArchiveFUlPCc", [](Ctx& x) { x.r[3] = 0x80580000 + (rd8(x.r[5]) == 'e' ? 0 : 0x100); });
    g->setBody("fn_8015FE9C", [](Ctx& x) { x.r[3] = 0x80590000; });
    // A direct request starts on the next devSpawnFrame, with no retrace count to wait for.
    requestParticle(4);
    devSpawnFrame(c);
    EXPECT_EQ(particleStatus(), "elh_fire_a.pcr: emitter 80590000");
    EXPECT_EQ(rdf(0x80590000 + 0x214), 100.0f);
    EXPECT_EQ(rdf(0x80590000 + 0x224), 1.0f);
    // This refers to an entry of the call record, so it has to be read before the next
    // devSpawnFrame adds calls.
    const auto& create = g->calls.back();
    EXPECT_EQ(create.ctx.r[3], 0x803D990Cu);
    EXPECT_EQ(create.ctx.r[4], 0x80580000u);
    // The fake archive answers by the first letter of the name: the one beginning with e gives
    // 0x80580000, the other 0x80580100. This checks that the two resources are not swapped.
    EXPECT_EQ(create.ctx.r[5], 0x80580100u);
    // With the archive returning 0, the request must end in a status message instead of an
    // emitter.
    requestParticle(5);
    g->setBody("getResource__Q24Mirl7ArchiveFUlPCc", [](Ctx& x) { x.r[3] = 0; });
    devSpawnFrame(c);
    EXPECT_EQ(particleStatus(), "elh_fire_b.pcr: resource not found");
}

} // namespace
