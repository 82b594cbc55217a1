// Developer tools on the fake guest: the end-of-frame order and its guest writes, scheduled and
// queued warps with the conditions they wait for, entry events held back after a warp, the start
// map, the hero's debug byte put back, the draw-pass flags and axes, and the report queue.
#include <gtest/gtest.h>

#include "../patches/patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/core/hle.h"
#include "recomp/devtools/dev_spawn.h"
#include "recomp/devtools/dev_test_hooks.h"
#include "recomp/devtools/dev_tools.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/room_swap.h"
#include "recomp/patches/silly_world.h"
#include "recomp/viewer/viewer.h"
#include "support/captured_output.h"

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace recomp;

// A warp writes the map and the appear point and sets the scene word to 0. That zero is how the
// tests see that it was applied.
constexpr u32 kSceneId = 0x804D80A0, kSceneMap = 0x804D80A4, kMapNo = 0x804D80C8, kAppearPoint = 0x804D872C;
// Play needs the loaded scene to equal the current one. The room number is the top byte of its
// word.
constexpr u32 kLoadedScene = 0x803A3AE4, kRoomWord = 0x803A3CA0 + 12, kHudOff = 0x804D8088,
              kEventWord = 0x803D2D40 + 12;
// The addresses lie far enough apart for fields beyond +0x1300 of one hero not to touch the other.
constexpr u32 kHero = 0x80500000, kHero2 = 0x80510000;
constexpr u32 kTrigger = 0x80520000;

// Each variable set in this file belongs here, or its effect would carry over into later tests.
const char* const kVars[] = {"TK_DEV_WARPS",     "TK_DEV_ROOM",       "TK_START_MAP",        "TK_START_APPEAR",
                             "TK_DEV_PARTICLE_REPORT", "TK_DEV_DEPTH_BLUR", "TK_DEV_HUD_TEST", "TK_DEV_FONT_TEST",
                             "TK_DEV_TAMRO_FLAGS", "TK_DEV_STATUS_LOG", "TK_DEV_VIEWER_TOGGLE", "TK_GALLERY_PARAM",
                             "TK_DEV_SCAN_BOXES", "TK_DEV_INFO_DISPLAY", "TK_DEV_AXES", "TK_DEV_INFO",
                             "TK_PATCHES",       "TK_TEST_HIT",       "TK_HEALTH_LOG",       "TK_TEST_SAVE",
                             "TK_TEST_STATE",    "TK_PARTICLE",       "TK_SPAWN",            "TK_SW_FX",
                             "TK_SW_TREASURE"};

// A fatal assertion only leaves this helper, so an unregistered name is reported and not called,
// but the test that asked goes on.
void hook(const char* name, Ctx& c) {
    HleFn fn = hleLookup(name);
    ASSERT_NE(fn, nullptr) << name;
    fn(c);
}

std::string logOf(const std::function<void()>& f) {
    tktest::captureStdout();
    f();
    return tktest::capturedStdout();
}

// The tests act as the game: they write guest words, then call the replaced functions by name in
// the order a frame would. Tool state, settings and environment are process-wide and are reset on
// both sides of each test.
class DevTools : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        for (const char* v : kVars) unsetenv(v);
        port::settings() = port::Settings{};
        // The reset comes after the variables and settings are cleared. Tests that set a start-up
        // variable, such as the warp schedule, call reset() again so that it is read afresh.
        reset();
    }
    void TearDown() override {
        for (const char* v : kVars) unsetenv(v);
        port::settings() = port::Settings{};
        reset();
    }
    static void reset() {
        viewer::testing::reset();
        recomp::testing::resetDevTools();
        recomp::testing::resetTestHooks();
        recomp::testing::resetDevSpawn();
        recomp::testing::resetRoomVisits();
        recomp::testing::resetSillyWorld();
    }

    // The scene manager loads a map: the scene word and the loaded scene agree afterwards.
    void loadMap(u32 map, u32 scene) {
        // The words are written before the hook runs, because the hook looks at the map number and
        // may replace it, as the start map does.
        wr32(kMapNo, map);
        wr32(kLoadedScene, scene);
        wr32(kSceneId, scene);
        Ctx c;
        hook("fn_8000C188", c);
    }
    // One game frame: the hero's update (when there is a hero), the end of frame, the warp point.
    void frame(u32 hero) {
        Ctx c;
        // A frame without this call is how the tools see a game with no hero, since they learn of
        // him from his update.
        if (hero) {
            c.r[3] = hero;
            hook("fn_800B783C", c);
        }
        hook("TKChangeFrameBuffer__Fv", c);
        // The warp point comes after the end of frame, so a warp that becomes due there is applied
        // within the same frame.
        hook("fn_8000B4A0", c);
    }
    // Frames until a queued warp is applied (the scene word goes to 0); 0 when none within limit.
    u32 framesUntilWarp(u32 hero, u32 limit, u32 heroFrom = 0) {
        for (u32 n = 1; n <= limit; n++) {
            // Frames before heroFrom run without a hero. The default of 0 gives one from the first
            // frame.
            frame(n >= heroFrom ? hero : 0);
            if (rd32(kSceneId) == 0) return n;
        }
        return 0;
    }
    tktest::FakeGuest* g = nullptr;
};

TEST_F(DevTools, EachFrameWritesTheSwitchesAndEndsWithTheGamesOwnFunction) {
    // The replaced bodies capture nothing, so they reach the local list through a static pointer.
    static std::vector<std::string>* order = nullptr;
    std::vector<std::string> seen;
    order = &seen;
    // The open viewer paints its backdrop every frame, starting with the projection.
    viewer::setOpen(true);
    // Projections in a row are folded into one entry, so however often the viewer sets one, it
    // takes a single place before "game".
    g->setBody("GXSetProjection", [](Ctx&) {
        if (order->empty() || order->back() != "viewer") order->push_back("viewer");
    });
    g->setBody("TKChangeFrameBuffer__Fv", [](Ctx&) { order->push_back("game"); });

    struct Case {
        bool settingsOn;
        const char* particleEnv;
        u32 particle, blur, hud, font, lastLine;
    };
    // The third and fourth cases set the variable against the setting: "0" turns the report off
    // although the setting is on, and "1" turns it on although the setting is off. The other
    // switches still follow their settings.
    const Case cases[] = {
        {false, nullptr, 0, 0, 0, 0, 0x80304BC0},
        {true, nullptr, 1, 1, 1, 1, 0x80304C1C},
        {true, "0", 0, 1, 1, 1, 0x80304C1C}, // the variable wins over the setting
        {false, "1", 1, 0, 0, 0, 0x80304BC0},
    };
    for (const Case& k : cases) {
        auto& d = port::settings().debug;
        d.particle_report = k.settingsOn;
        d.depth_blur = k.settingsOn;
        d.hud_test = k.settingsOn ? 2 : 0;
        d.font_test = k.settingsOn;
        d.font_test_latin = k.settingsOn;
        if (k.particleEnv) setenv("TK_DEV_PARTICLE_REPORT", k.particleEnv, 1);
        else unsetenv("TK_DEV_PARTICLE_REPORT");
        // The tools read the variable again after a reset, so each case needs one once its
        // environment is in place.
        recomp::testing::resetDevTools();
        // Filled with ones so that a written zero can be told from no write. The mask aligns byte
        // and halfword addresses to their word, for example 0x804D854A to 0x804D8548.
        for (u32 a : {0x804D8E04u, 0x804D86B0u, 0x804D854Au, 0x804D8488u}) wr32(a & ~3u, 0xFFFFFFFF);
        seen.clear();
        Ctx c;
        hook("TKChangeFrameBuffer__Fv", c);
        EXPECT_EQ(rd8(0x804D8E04), k.particle) << k.settingsOn;
        EXPECT_EQ(rd32(0x804D86B0), k.blur);
        // The guest byte is only on or off: mode 2 of the setting arrives as 1.
        EXPECT_EQ(rd8(0x804D854A), k.hud);
        EXPECT_EQ(rd16(0x804D8488), k.font);
        EXPECT_EQ(rd32(0x80304C18), k.lastLine);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "game");
        // The viewer has to paint before the game's own function ends the frame, so its entry
        // stands right before the last.
        EXPECT_EQ(seen[seen.size() - 2], "viewer");
    }
    order = nullptr;
}

TEST_F(DevTools, WarpSchedulesParseBothFormsAndSkipTheRest) {
    // "3@100" gets point 0 because none is given. "x@5" has no map number, "7:1" has no frame and
    // the empty piece has neither, so these three are dropped without stopping the rest.
    const std::vector<ScheduledWarp> w = parseWarpSchedule("3@100,8:2@400,x@5,7:1,,12:3@9");
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].map, 3);
    EXPECT_EQ(w[0].point, 0);
    EXPECT_EQ(w[0].frame, 100);
    EXPECT_EQ(w[1].map, 8);
    EXPECT_EQ(w[1].point, 2);
    EXPECT_EQ(w[1].frame, 400);
    EXPECT_EQ(w[2].map, 12);
    // Null is what getenv returns for an unset variable, so it has to be accepted.
    EXPECT_TRUE(parseWarpSchedule(nullptr).empty());
}

TEST_F(DevTools, ScheduledWarpsAreQueuedAtTheirFrames) {
    setenv("TK_DEV_WARPS", "3@100,8:2@400", 1);
    // The schedule is taken up at the reset, so the variable must be set before it.
    reset();
    loadMap(2, 7);
    // Stops at frame 99, one short of the first entry. By then the load and the hero are old
    // enough for the warp to apply as soon as it is queued.
    for (int n = 1; n < 100; n++) frame(kHero);
    EXPECT_FALSE(warpPending());
    EXPECT_NE(rd32(kSceneId), 0u);
    const std::string line = logOf([&] { frame(kHero); });
    EXPECT_NE(line.find("[dev] warp to map 3 (appear point 0)"), std::string::npos) << line;
    EXPECT_EQ(rd32(kSceneMap), 3u);
    EXPECT_EQ(rd32(kAppearPoint), 0u);
    EXPECT_EQ(rd32(kSceneId), 0u);

    loadMap(3, 9);
    // Scheduled frames count from the reset and not from the latest load, so the count goes on at
    // 101 after map 3 is loaded.
    for (int n = 101; n < 400; n++) frame(kHero);
    EXPECT_NE(rd32(kSceneId), 0u);
    frame(kHero);
    EXPECT_EQ(rd32(kSceneMap), 8u);
    EXPECT_EQ(rd32(kAppearPoint), 2u);
}

TEST_F(DevTools, AQueuedWarpWaitsForTheLoadTheHeroAndTheEvent) {
    struct Case {
        const char* what;
        u32 heroFrom; // first frame with a hero; 0 none
        bool event, hudOff;
        // A hero must have been there for 30 frames and the load must be 60 frames old. From frame
        // 1 the load decides, giving 60; from frame 100 the hero does, giving 100 + 29 = 129. With
        // no hero at all, the warp goes ahead at frame 300.
        u32 expect;   // frame since the load at which the warp applies; 0: not within 400
        bool sceneMovedOn = false; // the loaded map's scene is no longer the current scene
    };
    const Case cases[] = {
        {"hero from the start", 1, false, false, 60},
        {"no hero", 0, false, false, 300},
        {"hero from frame 100", 100, false, false, 129},
        {"an event runs", 1, true, false, 0},
        {"the HUD is off", 1, false, true, 0},
        {"the scene loaded meanwhile is another", 1, false, false, 0, true},
    };
    for (const Case& k : cases) {
        reset();
        loadMap(4, 11);
        // The scene word stays 11 while the loaded scene becomes 12, so the two disagree and the
        // warp has to wait.
        if (k.sceneMovedOn) wr32(kLoadedScene, 12);
        // Both words are written in every case, since reset() does not clear guest memory and the
        // previous case may have left a 1.
        wr32(kEventWord, k.event ? 1 : 0);
        wr32(kHudOff, k.hudOff ? 1 : 0);
        queueWarp(9, 1);
        EXPECT_EQ(framesUntilWarp(k.heroFrom ? kHero : 0, 400, k.heroFrom ? k.heroFrom : 1), k.expect) << k.what;
        // A warp that could not be applied stays queued and is not dropped.
        EXPECT_EQ(warpPending(), k.expect == 0) << k.what;
    }
    // A warp queued again before it applies replaces the earlier one.
    reset();
    wr32(kEventWord, 0);
    wr32(kHudOff, 0);
    loadMap(4, 11);
    queueWarp(9, 1);
    // Both parts must come from the later call, map 6 with point 3.
    queueWarp(6, 3);
    framesUntilWarp(kHero, 100);
    EXPECT_EQ(rd32(kSceneMap), 6u);
    EXPECT_EQ(rd32(kAppearPoint), 3u);
}

TEST_F(DevTools, AMapAndItsAppearPointAreNeverMixedWithAnotherWarps) {
    loadMap(4, 11);
    // Sixty frames meet the waiting conditions, so from here on each call of the warp hook can
    // apply what is queued.
    for (int n = 0; n < 60; n++) frame(kHero);
    std::atomic<bool> stop{false};
    std::atomic<bool> queued{false};
    std::thread queuer([&] {
        for (u32 i = 0; !stop.load(); i++) {
            // Map and point are always equal, 3 with 3 or 8 with 8, so a pair taken from two
            // different calls shows as a mismatch.
            queueWarp(i % 2 ? 3 : 8, i % 2 ? 3 : 8);
            queued.store(true);
        }
    });
    // On a loaded machine the queuing thread may start late and run seldom: the tries begin once it has
    // queued and go on for a while, not for a count that passes before it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!queued.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    u32 applied = 0;
    while (applied < 2000 && std::chrono::steady_clock::now() < deadline) {
        // Applying a warp leaves the scene word at 0, so it is put back to the loaded scene to let
        // the next one through.
        wr32(kSceneId, 11);
        Ctx c;
        hook("fn_8000B4A0", c);
        // Nothing was queued at that moment, so the try is not counted.
        if (rd32(kSceneId) != 0) continue;
        applied++;
        if (rd32(kSceneMap) != rd32(kAppearPoint)) {
            // Not a fatal assertion: returning here would destroy a thread that is still joinable,
            // which ends the process.
            ADD_FAILURE() << "map " << rd32(kSceneMap) << " with the point " << rd32(kAppearPoint) << " after "
                          << applied << " warps";
            break;
        }
    }
    stop.store(true);
    queuer.join();
    // Without this the test would pass even if no warp was ever applied.
    EXPECT_GT(applied, 0u);
}

TEST_F(DevTools, EntryEventsAfterAWarpAreHeldUntilFrame149) {
    constexpr u32 kA = kTrigger, kB = kTrigger + 0x100, kPlain = kTrigger + 0x200;
    // The word at +16 is the trigger's handler, and this value marks the one that is left alone
    // after a warp.
    wr32(kPlain + 16, 0x8002C364);
    wr16(kA + 0x38, 42);
    // The game's own check always says the trigger fires, so a 0 from the hook can only mean that
    // it was held back.
    g->setBody("fn_8002B6D4", [](Ctx& c) { c.r[3] = 1; });
    auto check = [&](u32 trigger) {
        Ctx c;
        c.r[3] = trigger;
        hook("fn_8002B6D4", c);
        return c.r[3];
    };
    // Arrive by warp.
    loadMap(2, 7);
    queueWarp(3, 0);
    framesUntilWarp(kHero, 100);
    loadMap(3, 8);
    EXPECT_EQ(check(kPlain), 1u) << "the plain handler is never held";
    // The hold covers frames up to and including 149 after the load, so this is the last one at
    // which a trigger can be caught.
    for (int n = 0; n < 149; n++) frame(kHero);
    const std::string line = logOf([&] { EXPECT_EQ(check(kA), 0u) << "frame 149"; });
    EXPECT_NE(line.find("[dev] warp: entry event 42 held back (map 3)"), std::string::npos) << line;
    frame(kHero);
    // kB was not asked about during the hold, so nothing is remembered for it.
    EXPECT_EQ(check(kB), 1u) << "first fired at frame 150: plays";
    for (int n = 0; n < 100; n++) frame(kHero);
    // The hold sticks to the trigger once caught. Otherwise a player still standing in it would
    // set off the event at frame 150.
    EXPECT_EQ(check(kA), 0u) << "held for the rest of the visit";

    // The next load forgets the held trigger; a map entered normally plays every event.
    loadMap(3, 8);
    EXPECT_EQ(check(kA), 1u);
    // With the switch off nothing is held even after a warp.
    port::settings().debug.warp_skip_events = false;
    queueWarp(3, 0);
    // The warp must really be applied before the load, or the visit would count as a normal entry
    // and prove nothing about the switch.
    framesUntilWarp(kHero, 100);
    loadMap(3, 8);
    EXPECT_EQ(check(kA), 1u);
}

TEST_F(DevTools, TheStartMapReplacesOnlyTheFirstKorvathLoad) {
    setenv("TK_START_MAP", "8", 1);
    reset();
    // Another map is loaded first to show that it neither gets redirected nor uses up the one
    // replacement.
    wr32(kMapNo, 1);
    Ctx c;
    hook("fn_8000C188", c);
    EXPECT_EQ(rd32(kMapNo), 1u) << "not the Korvath";
    wr32(kMapNo, 2);
    std::string line = logOf([&] { hook("fn_8000C188", c); });
    EXPECT_EQ(rd32(kMapNo), 8u);
    EXPECT_NE(line.find("[dev] TK_START_MAP: loading map 8 instead of the korvath"), std::string::npos);
    // The map word is set back to 2, since the redirect overwrote it with 8.
    wr32(kMapNo, 2);
    hook("fn_8000C188", c);
    EXPECT_EQ(rd32(kMapNo), 2u) << "a later return is not redirected";

    unsetenv("TK_START_MAP");
    setenv("TK_START_APPEAR", "4", 1);
    reset();
    wr32(kMapNo, 2);
    // Cleared first, so the 4 found below must come from the variable and not from earlier memory.
    wr32(kAppearPoint, 0);
    hook("fn_8000C188", c);
    EXPECT_EQ(rd32(kMapNo), 2u);
    EXPECT_EQ(rd32(kAppearPoint), 4u);
    // The words must be changed before the game's function reads them, or the redirect would come
    // too late for this load.
    EXPECT_EQ(g->calls.back().name, "fn_8000C188") << "the game's load runs last";
}

TEST_F(DevTools, TheHerosDebugByteIsPutBackWhenTheSwitchGoesOff) {
    auto update = [&](u32 hero) {
        Ctx c;
        c.r[3] = hero;
        hook("fn_800B783C", c);
    };
    // Two different bytes, so a value written back to the wrong hero would be noticed.
    wr8(kHero + 0x1325, 0x11);
    wr8(kHero2 + 0x1325, 0x22);
    update(kHero);
    EXPECT_EQ(rd8(kHero + 0x1325), 0x11u) << "off: untouched";
    port::settings().debug.tamro_debug_flags = true;
    update(kHero);
    // The second update finds 0xCB already in place. Were that saved as the original, switching
    // off would leave 0xCB instead of 0x11.
    update(kHero);
    EXPECT_EQ(rd8(kHero + 0x1325), 0xCBu);
    EXPECT_EQ(g->calls.back().name, "fn_800B783C") << "the hero's update runs after";
    port::settings().debug.tamro_debug_flags = false;
    update(kHero);
    EXPECT_EQ(rd8(kHero + 0x1325), 0x11u);

    // The variable forces it too, read on every call; a changed hero gets nothing written back.
    setenv("TK_DEV_TAMRO_FLAGS", "1", 1);
    update(kHero);
    EXPECT_EQ(rd8(kHero + 0x1325), 0xCBu);
    unsetenv("TK_DEV_TAMRO_FLAGS");
    // The switch is off and the hero has changed. The saved 0x11 belongs to the old hero, so
    // neither he nor the new one is written.
    update(kHero2);
    EXPECT_EQ(rd8(kHero2 + 0x1325), 0x22u);
    EXPECT_EQ(rd8(kHero + 0x1325), 0xCBu);
}

TEST_F(DevTools, TheDrawPassSetsOnlyItsBitForTheGameAndDrawsTheAxes) {
    static u32 flagsSeen = 0;
    g->setBody("fn_800B172C", [](Ctx& c) {
        // Read inside the game's function, since the bit is only set while that function runs.
        flagsSeen = rd16(c.r[3] + 0x1324);
        wr16(c.r[3] + 0x1324, flagsSeen | 0x0100); // the game changes another bit meanwhile
    });
    port::settings().debug.scan_boxes = true;
    wr16(kHero + 0x1324, 0x0001);
    Ctx c;
    c.r[3] = kHero;
    // r4 is the draw pass. Pass 3 takes the scan box switch and adds 0x0040, so the game sees
    // 0x0041. Afterwards only that bit is cleared, which keeps the game's own 0x0100 and gives
    // 0x0101; putting the old halfword back would lose it.
    c.r[4] = 3;
    hook("fn_800B172C", c);
    EXPECT_EQ(flagsSeen, 0x0041u);
    EXPECT_EQ(rd16(kHero + 0x1324), 0x0101u);
    c.r[4] = 6; // info display is off
    hook("fn_800B172C", c);
    EXPECT_EQ(flagsSeen, 0x0101u);

    port::settings().debug.axes = true;
    // The matrix is reached in two steps: the hero's word at +4 points to an object, whose word at
    // +0x14 points to the matrix.
    wr32(kHero + 4, 0x80530000);
    wr32(0x80530000 + 0x14, 0x80531000);
    g->calls.clear();
    c = Ctx{};
    c.r[3] = kHero;
    c.r[4] = 2;
    // A marker in a register that the extra calls must leave as they found it.
    c.r[31] = 0x1234;
    hook("fn_800B172C", c);
    // The axes are drawn after the game's own pass, first joining the two matrices and then
    // drawing with the result.
    ASSERT_EQ(g->names(), (std::vector<std::string>{"fn_800B172C", "PSMTXConcat", "fn_80094170"}));
    EXPECT_EQ(g->calls[1].ctx.r[3], kHero + 8);
    EXPECT_EQ(g->calls[1].ctx.r[4], 0x80531000u);
    // The joined matrix goes to an address above the 24 MB of MEM1, and the next call takes it
    // from there.
    EXPECT_EQ(g->calls[1].ctx.r[5], 0x81810400u);
    EXPECT_EQ(g->calls[2].ctx.r[3], 0x81810400u);
    EXPECT_EQ(g->calls[2].ctx.f[1], 150.0);
    // A single-precision value fills both halves of a paired-single register, so the second half
    // is checked as well.
    EXPECT_EQ(g->calls[2].ctx.ps1[1], 150.0);
    EXPECT_EQ(c.r[3], kHero) << "the caller's context is put back";
    EXPECT_EQ(c.r[31], 0x1234u);
    // Not while the hero's word at +0x1328 is positive, and not without a MEM1 matrix.
    g->calls.clear();
    wr32(kHero + 0x1328, 1);
    hook("fn_800B172C", c);
    wr32(kHero + 0x1328, 0);
    // 0x90000000 is where MEM2 begins, so the pointer fails the range check and only the game's
    // function runs.
    wr32(0x80530000 + 0x14, 0x90000000);
    hook("fn_800B172C", c);
    EXPECT_EQ(g->names(), (std::vector<std::string>{"fn_800B172C", "fn_800B172C"}));
}

TEST_F(DevTools, TheHudTestShiftsTheSpriteSetOnlyFromItsCaller) {
    struct Case {
        int mode;
        u32 lr, expect;
    };
    // Modes 2 and 3 replace the set 0xA90, with 0xFFFFFD00 (-768 when signed) and 0xFA0. Mode 1
    // leaves it alone, and so does mode 2 when the return address is another.
    const Case cases[] = {{0, 0x80043930, 0xA90}, {1, 0x80043930, 0xA90}, {2, 0x80043930, 0xFFFFFD00},
                          {3, 0x80043930, 0xFA0}, {2, 0x80043000, 0xA90}};
    for (const Case& k : cases) {
        port::settings().debug.hud_test = k.mode;
        g->calls.clear();
        Ctx c;
        c.r[3] = 0xA90;
        c.lr = k.lr;
        hook("fn_8003BEEC", c);
        ASSERT_EQ(g->calls.size(), 1u);
        EXPECT_EQ(g->calls[0].ctx.r[3], k.expect) << k.mode;
    }
}

TEST_F(DevTools, TheFontTestSetsUpTheDefaultViewFirst) {
    Ctx c;
    hook("fn_8003EBB0", c);
    EXPECT_EQ(g->names(), (std::vector<std::string>{"fn_8003EBB0"}));
    g->calls.clear();
    // The hook goes by the guest's halfword, which the end of frame fills from the font test
    // setting, so the test writes it directly.
    wr16(0x804D8488, 1);
    hook("fn_8003EBB0", c);
    EXPECT_EQ(g->names(), (std::vector<std::string>{"TKDefaultOrthoView__Fv", "fn_8003EBB0"}));
}

TEST_F(DevTools, ReportLinesAreKeptBoundedAndShownAfterTheirFrame) {
    const std::string text(300, 'x');
    // The guest text has no closing zero, so the lines' lengths must come from the length
    // argument.
    for (size_t i = 0; i < text.size(); i++) wr8(0x80540000 + static_cast<u32>(i), static_cast<u8>(text[i]));
    auto report = [&](u32 x, u32 y, u32 addr, u32 len) {
        Ctx c;
        c.r[4] = x;
        c.r[5] = y;
        c.r[7] = addr;
        c.r[8] = len;
        hook("fn_801D7114", c);
    };
    report(10, 20, 0x80540000, 5);
    report(10, 40, 0x80540000, 0);        // empty: nothing
    report(10, 60, 0, 5);                 // no text: nothing
    report(10, 80, 0x80540000, 0x100000); // cut to the bound
    // Only 16 bytes are left before 0x84000000, so a length of 64 drops the whole line instead of
    // cutting it.
    report(10, 90, 0x83FFFFF0, 64);       // would run past the guest window
    EXPECT_TRUE(drawnReportLines().empty()) << "shown only after the frame ends";
    Ctx c;
    // The end of the frame hands the collected lines over for drawing and starts a new collection.
    hook("TKChangeFrameBuffer__Fv", c);
    const std::vector<DebugReportLine> lines = drawnReportLines();
    // Of the five reports only the first and the one that was cut remain.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].x, 10);
    EXPECT_EQ(lines[0].y, 20);
    EXPECT_EQ(lines[0].text, "xxxxx");
    EXPECT_EQ(lines[1].text.size(), kMaxReportBytes);
    for (const auto& call : g->calls) EXPECT_NE(call.name, "fn_801D7114") << "the game's queue never runs";
    hook("TKChangeFrameBuffer__Fv", c);
    EXPECT_TRUE(drawnReportLines().empty()) << "a frame without reports clears the overlay";
}

TEST_F(DevTools, TheStateFollowsPlayAndTheStatusLineReadsAfresh) {
    // The number is the interval in frames, so the line appears at the second frame, as "f2".
    setenv("TK_DEV_STATUS_LOG", "2", 1);
    reset();
    loadMap(6, 5);
    // The room is the top byte: 0x17 is room 23.
    wr32(kRoomWord, 0x17000000);
    wrf(kHero + 0x44, 1.0f);
    wrf(kHero + 0x48, 2.0f);
    wrf(kHero + 0x4C, 3.0f);
    wr32(kHero + 0x40, 0xABCD);
    wr32(0x803D48A0, kHero);
    frame(kHero);
    EXPECT_TRUE(isInGame());
    EXPECT_EQ(currentMap(), 6);
    const std::string line = logOf([&] { frame(kHero); });
    EXPECT_NE(line.find("[dev] f2 scene 5 ingame 1 map 6 room 23 pos 1 2 3 event 00000000 hudoff 0 tamroflags 0000ABCD"),
              std::string::npos)
        << line;
    wr32(kHudOff, 1);
    // The map word still holds 6, but with the HUD off the tools no longer count this as play and
    // report map -1.
    frame(kHero);
    EXPECT_FALSE(isInGame());
    EXPECT_EQ(currentMap(), -1);
}

TEST_F(DevTools, KeysF3AndF4ToggleOnceAndTheMapTableHasItsRows) {
    SDL_Event ev{};
    ev.type = SDL_EVENT_KEY_DOWN;
    ev.key.key = SDLK_F3;
    const bool before = infoOverlayOn();
    EXPECT_TRUE(devKeyDown(ev));
    // A held key sends repeats. They are not taken, so the overlay changes only once per press.
    ev.key.repeat = true;
    EXPECT_FALSE(devKeyDown(ev));
    EXPECT_NE(infoOverlayOn(), before);
    ev.key.repeat = false;
    ev.key.key = SDLK_F4;
    EXPECT_TRUE(devKeyDown(ev));
    EXPECT_TRUE(viewer::isOpen());
    EXPECT_TRUE(viewerActive());
    ev.key.key = SDLK_F5;
    EXPECT_FALSE(devKeyDown(ev));

    int n = 0;
    const DevMapInfo* maps = devMapTable(n);
    ASSERT_EQ(n, 14);
    std::vector<s32> unused;
    for (int i = 0; i < n; i++) {
        // The row number equals the map number, so the table can be indexed by map.
        EXPECT_EQ(maps[i].map, i);
        if (!maps[i].retail) unused.push_back(maps[i].map);
    }
    // These are the same four maps that the menu lists as unused.
    EXPECT_EQ(unused, (std::vector<s32>{0, 5, 7, 8}));
}

TEST_F(DevTools, TheOverlaysDrawTheViewerWindowBeneathTheRestoredContentWindows) {
    static std::vector<std::string> order;
    // The list is static because the two callbacks capture nothing. It is cleared so that a
    // repeated run starts empty.
    order.clear();
    recomp::testing::setOverlayWindows([] { order.push_back("viewer"); }, [] { order.push_back("restored content"); });
    // Dear ImGui needs a current context, and creating one when there is none also makes it
    // current.
    ImGuiContext* ctx = ImGui::CreateContext();
    devOverlays();
    ImGui::DestroyContext(ctx);
    // The callbacks are process-wide, so they are taken out again before the test ends.
    recomp::testing::setOverlayWindows(nullptr, nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"viewer", "restored content"}));
}

} // namespace
