// Hero status effects and the test aids on the fake guest: the poison's slow health loss, the
// overheat's frame counts and meter shake, the fear table left alone when it is not the game's,
// the probe schedules, forced lightning, and the nozzle re-typed once its model is loaded.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "port/install_state.h"
#include "port/settings/settings.h"
#include "recomp/devtools/dev_tools.h"
#include "recomp/core/hle.h"
#include "recomp/devtools/lightning_test.h"
#include "recomp/patches/nozzles.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/tamro_states.h"
#include "recomp/unused2/restored.h"
#include "support/captured_output.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

using namespace recomp;

constexpr u32 kHero = 0x80560000, kMotion = 0x80561000, kFear = 0x80562000, kFearTable = 0x80563000;
constexpr u32 kMeterStatus = 0x80564000;

// Runs the status effects one frame at a time on fake guest memory. The effects' state, the
// settings and the patch flags are global, so both ends of each test put them back.
class States : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        port::settings() = port::Settings{};
        port::installState() = port::InstallState{};
        for (const char* v : kVars) unsetenv(v);
        recomp::testing::resetTamroStatesAll();
        recomp::testing::resetLightning();
        recomp::testing::resetNozzles();
        recomp::testing::setInGame(true);
        // Guest functions return their result in r3, so these bodies stand in for the lookups of
        // the hero and of the meter's status.
        g->setBody("fn_800E9750__Q24Mirl9EnManagerFl", [](Ctx& c) { c.r[3] = kHero; });
        g->setBody("fn_800AD39C", [](Ctx& c) { c.r[3] = kMeterStatus; });
        g->setBody("fn_80074D60", [](Ctx& c) { c.r[3] = 0; }); // the hero may be poisoned
        wr32(kHero + 0x7E4, kMotion);
        wr32(kHero + 0x7E8, kFear);
        wr32(0x804D2428, kFearTable);
        // The value that the crawl-fear setting expects to find before it changes the table.
        wrf(kFearTable + 0xA4, 0.5f);
        wrf(0x804D783C, 1.0f);
        // runFrame counts up before it steps, so the first step of each test is frame 1.
        recomp::testing::setSkipFrameCounter(0);
    }
    void TearDown() override {
        for (const char* v : kVars) unsetenv(v);
        port::settings() = port::Settings{};
        recomp::testing::setInGame(false);
        // The fear test ends with this patch switched on; it must not carry over to other tests.
        setPatch(51, false);
    }
    static s32 health() { return static_cast<s16>(rd16(kHero + 0xFC)); }
    // Advances the shared frame counter, then runs one step with fresh registers, so nothing
    // passes between frames except through guest memory and the effects' own state.
    void runFrame() {
        recomp::testing::setSkipFrameCounter(skip::frameCounter() + 1);
        Ctx c;
        tamroStatesFrame(c);
    }
    static constexpr const char* kVars[] = {"TK_POISON", "TK_OVERHEAT", "TK_CRAWL_FEAR", "TK_TEST_SLOT", "TK_TEST_DAMAGE",
                                            "TK_LIGHTNING", "TK_NOZZLES", "TK_STATE_LOG"};
    tktest::FakeGuest* g = nullptr;
};

// The message starts 150 frames of poison. One health is lost at frames 6, 12 and so on to 150,
// which makes 25 losses and leaves 75 of 100. The loop's frame 151 shows that nothing follows.
TEST_F(States, PoisonTakesOneEverySixthFrameNeverTheLast) {
    port::settings().unused2.poison_state = true;
    wr16(kHero + 0xFC, 100);
    const u32 mushroom = 0x80565000;
    wrf(mushroom + 0xFC, 0.5f);
    Ctx c;
    c.r[3] = kHero;
    c.r[4] = 56;
    c.r[5] = mushroom;
    hookHeroMessage(c);
    // The hook puts its answer in r3, over the hero's address, so r3 has to be filled again before
    // the next message.
    EXPECT_EQ(c.r[3], 1u);
    EXPECT_TRUE(tamroStatesActive());
    std::vector<int> drops;
    for (int f = 1; f <= 151; f++) {
        const s32 before = health();
        runFrame();
        if (health() != before) drops.push_back(f);
    }
    ASSERT_EQ(drops.size(), 25u);
    EXPECT_EQ(drops.front(), 6);
    EXPECT_EQ(drops.back(), 150);
    EXPECT_EQ(health(), 75);
    EXPECT_FALSE(tamroStatesActive());

    // From 10 health it stops at 1.
    wr16(kHero + 0xFC, 10);
    c.r[3] = kHero;
    c.r[4] = 56;
    c.r[5] = mushroom;
    hookHeroMessage(c);
    // Nine losses, by frame 54, bring 10 down to 1; the losses due after that are held back.
    for (int f = 0; f < 151; f++) runFrame();
    EXPECT_EQ(health(), 1);
}

// The restored content's frame step runs the states and its map-load step clears them.
TEST_F(States, TheRestoredFrameRunsThePoisonAndItsMapLoadEndsIt) {
    port::settings().unused2.poison_state = true;
    wr16(kHero + 0xFC, 100);
    const u32 mushroom = 0x80565000;
    wrf(mushroom + 0xFC, 0.5f);
    Ctx c;
    c.r[3] = kHero;
    c.r[4] = 56;
    c.r[5] = mushroom;
    hookHeroMessage(c);
    ASSERT_TRUE(tamroStatesActive());
    // This loop does not advance the skip frame counter, unlike runFrame, and the poison still
    // takes its health on the sixth step.
    for (int f = 0; f < 6; f++) {
        Ctx fc;
        unused2::frame(fc);
    }
    EXPECT_EQ(health(), 99) << "six frames of poison";
    Ctx lc;
    // Most of the 150 frames are still to come, so it is the map load that ends the poison.
    unused2::resetOnMapLoad(lc);
    EXPECT_FALSE(tamroStatesActive());
}

TEST_F(States, DurationsAreAtLeastOneFrame) {
    // Seconds become frames at 30 a second: 5 gives 150. Exactly 0 stays 0, while a negative or
    // NaN duration gives 1.
    struct Case {
        float seconds;
        u32 frames;
    } cases[] = {{5.0f, 150}, {0.0f, 0}, {-2.0f, 1}, {std::nanf(""), 1}};
    for (const Case& k : cases) EXPECT_EQ(poisonFramesFor(k.seconds), k.frames) << k.seconds;
    // The step is the share of the meter added per frame: 20 seconds are 600 frames, so 1/600. For
    // 0 and NaN it is the whole meter at once, which also avoids a division by zero.
    EXPECT_EQ(heatStep(0.0f), 1.0f);
    EXPECT_EQ(heatStep(std::nanf("")), 1.0f);
    EXPECT_EQ(heatStep(20.0f), 1.0f / 600.0f);
}

TEST_F(States, OverheatFrameCountsMeterAndShake) {
    port::settings().unused2.overheat = true;
    wr16(kHero + 0xFC, 100);
    wr32(kHero + 0x1180, 1);
    int frames = 0;
    while (!tamroStates().overheated && frames < 1000) runFrame(), frames++;
    // One more than 20 seconds at 30 frames a second.
    EXPECT_EQ(frames, 601);
    EXPECT_EQ(overheatMeter().value, 10);
    EXPECT_EQ(rdf(kHero + 0x1008), 90.0f);

    // The meter shakes around its position while overheated: 0, +2, -1, +1, -2.
    const u32 mx = 0x804D858C, my = 0x804D858E;
    wr16(mx, 100);
    wr16(my, 50);
    std::vector<s32> xs;
    // The hook moves the meter only while the original runs, so the shaken position has to be read
    // from inside this body. The height is one less than the 50 stored.
    g->setBody("fn_80046120", [&](Ctx&) {
        xs.push_back(static_cast<s16>(rd16(mx)));
        EXPECT_EQ(rd16(my), 49u);
    });
    for (int i = 0; i < 5; i++) {
        Ctx c;
        hookMeterShake(c);
    }
    EXPECT_EQ(xs, (std::vector<s32>{100, 102, 99, 101, 98}));
    // After the call the stored position is back, so the offsets do not add up from frame to
    // frame.
    EXPECT_EQ(rd16(mx), 100u);

    // Mode 3 cools three times as fast as mode 0: 150 frames against 450, each with one more to
    // finish.
    struct Cool {
        u32 mode;
        int frames;
    } cools[] = {{0, 451}, {3, 151}};
    for (const Cool& k : cools) {
        // Each case starts cold, heats up in mode 1 and only then changes to its own mode, so the
        // count covers cooling alone.
        recomp::testing::resetTamroStatesAll();
        wr32(kHero + 0x1180, 1);
        while (!tamroStates().overheated) runFrame();
        wr32(kHero + 0x1180, k.mode);
        int n = 0;
        while (tamroStates().overheated && n < 1000) runFrame(), n++;
        EXPECT_EQ(n, k.frames) << k.mode;
        EXPECT_EQ(rdf(kHero + 0x1008), 0.0f);
    }
}

TEST_F(States, FearTableNotTheGamesIsLeftAlone) {
    wrf(kFearTable + 0xA4, 0.75f);
    port::settings().unused2.crawl_fear = true;
    tktest::captureStdout();
    runFrame();
    const std::string out = tktest::capturedStdout();
    // The patch flag goes on even though the table is left alone.
    EXPECT_NE(g_patches[51], 0);
    EXPECT_EQ(rdf(kFearTable + 0xA4), 0.75f);
    EXPECT_NE(out.find("[states] fear table value 3F400000 unexpected, left alone"), std::string::npos) << out;

    // With the expected value back, the setting is taken off for a frame and on again; this time
    // the table entry changes from 0.5 to 1.0.
    wrf(kFearTable + 0xA4, 0.5f);
    port::settings().unused2.crawl_fear = false;
    runFrame();
    EXPECT_EQ(g_patches[51], 0);
    port::settings().unused2.crawl_fear = true;
    runFrame();
    EXPECT_EQ(rdf(kFearTable + 0xA4), 1.0f);
}

TEST_F(States, ProbeSchedules) {
    // An item is value or value:argument, then @ and a frame or a range of frames. The entries 5-6
    // and x have no @ and are dropped, which leaves four; a single frame counts as both first and
    // last.
    const std::vector<ProbeItem> items = parseProbeSchedule("65@100-400,5-6,3:20@500,7@9,x,1:2@3-4");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].value, 65);
    EXPECT_EQ(items[0].first, 100u);
    EXPECT_EQ(items[0].last, 400u);
    EXPECT_EQ(items[1].value, 3);
    EXPECT_EQ(items[1].argument, 20);
    EXPECT_EQ(items[1].first, 500u);
    EXPECT_EQ(items[1].last, 500u);
    EXPECT_EQ(items[2].value, 7);
    EXPECT_EQ(items[3].argument, 2);
    EXPECT_EQ(items[3].last, 4u);

    // The slot from frame 2 to 4, cleared on the last; the damage call once, at frame 3.
    setenv("TK_TEST_SLOT", "65@2-4", 1);
    setenv("TK_TEST_DAMAGE", "3:20@3", 1);
    std::vector<u32> slots;
    for (int f = 0; f < 5; f++) {
        runFrame();
        slots.push_back(rd32(kMotion + 0x360));
    }
    // Entry 0 is frame 1. The slot holds 65 in frames 2 and 3, and frame 4, the last of the range,
    // already clears it.
    EXPECT_EQ(slots, (std::vector<u32>{0, 65, 65, 0, 0}));
    int damage = 0;
    for (const auto& call : g->calls)
        if (call.name == "fn_800B9124") {
            damage++;
            // The schedule's argument and value reach the damage function through the record that
            // r4 points to.
            EXPECT_EQ(rd32(call.ctx.r[4] + 0x18), 20u);
            EXPECT_EQ(rd32(call.ctx.r[4] + 0x20), 3u);
        }
    EXPECT_EQ(damage, 1);
}

TEST_F(States, LightningSchedule) {
    struct Case {
        // The first number is the update of the first strike and the second the interval: 100,300
        // strikes at 100, 400 and 700, and the next would be past the 800 run here. A negative
        // start means no strikes.
        const char* env;
        std::vector<u32> strikes;
    } cases[] = {{nullptr, {}}, {"", {}}, {"-5,3", {}}, {"0", {0}}, {"100", {100}}, {"100,300", {100, 400, 700}}};
    constexpr u32 kConstant = 0x804D9B30;
    for (const Case& k : cases) {
        recomp::testing::resetLightning();
        if (k.env) setenv("TK_LIGHTNING", k.env, 1);
        else unsetenv("TK_LIGHTNING");
        wr32(kConstant, 0x40000000);
        std::vector<u32> strikes;
        for (u32 n = 0; n < 800; n++) {
            // The two calls bracket a room update. On a strike the constant is negative infinity
            // between them, and the second call must get the first one's result to put 2.0 back.
            const bool s = lightningBeforeRoomUpdate();
            if (s) {
                strikes.push_back(n);
                EXPECT_EQ(rd32(kConstant), 0xFF800000u);
            }
            lightningAfterRoomUpdate(s);
            EXPECT_EQ(rd32(kConstant), 0x40000000u);
        }
        EXPECT_EQ(strikes, k.strikes) << (k.env ? k.env : "unset");
    }
    // With a value, a room without a thunder field strikes too, only during a forced update.
    recomp::testing::resetLightning();
    setenv("TK_LIGHTNING", "0,0,2", 1);
    // The game's own lookup finds no thunder field, so the 2 below can only come from the third
    // number in the variable.
    g->setBody("fn_8002D7C8", [](Ctx& c) { c.r[3] = 0; });
    Ctx c;
    const bool s = lightningBeforeRoomUpdate();
    lightningTest(c);
    EXPECT_EQ(c.r[3], 2u);
    lightningAfterRoomUpdate(s);
    lightningTest(c);
    EXPECT_EQ(c.r[3], 0u);
}

TEST_F(States, NozzleRetypedOnceItsModelIsLoaded) {
    port::settings().enhancements.air_water_nozzles = true;
    const u32 nozzle = 0x80566000, types = 0x8033B590, models = 0x8034E46C;
    wr32(kHero + 0x7A4, nozzle);
    wr32(nozzle + 0x3C, 6);
    wr32(kHero + 0x1180, 3);
    // Entries of the type table are 28 bytes apart and name the model: type 8 uses model 48, type
    // 9 model 49.
    for (u32 t : {8u, 9u}) wr32(types + 28 * t, 40 + t);
    g->setBody("fn_800B9064", [](Ctx& c) { wr32(rd32(c.r[3] + 0x7A4) + 0x3C, c.r[4]); });
    // A load request only marks the model as loading; its pointer at offset 8 stays zero until the
    // test fills it in, so the first hook call must keep type 6.
    g->setBody("fn_800620F4__Fi", [](Ctx& c) { wr32(0x8034E46C + 52 * c.r[3] + 0x30, 1); }); // loading
    Ctx c;
    c.r[3] = kHero;
    hookNozzleMode(c);
    EXPECT_EQ(rd32(nozzle + 0x3C), 6u) << "retail until the model is loaded";
    wr32(models + 52 * 48 + 0x8, 0x80567000); // the air model loaded
    c.r[3] = kHero;
    hookNozzleMode(c);
    EXPECT_EQ(rd32(nozzle + 0x3C), 8u);

    // Off again: a restored nozzle goes back to the retail type of the mode.
    port::settings().enhancements.air_water_nozzles = false;
    // The nozzle still has restored type 8 here; with the setting off, mode 5 gives it type 7.
    wr32(kHero + 0x1180, 5);
    c.r[3] = kHero;
    hookNozzleMode(c);
    EXPECT_EQ(rd32(nozzle + 0x3C), 7u);
    wr32(kHero + 0x3C, 179);
    // Type 9 in mode 5 with the setting off would go back to 7 as above, so the hero's type alone
    // protects it.
    wr32(nozzle + 0x3C, 9);
    c.r[3] = kHero;
    hookNozzleMode(c);
    EXPECT_EQ(rd32(nozzle + 0x3C), 9u) << "a hero of type 179 is never changed";
}

} // namespace
