// Two-player mode on the fake guest: the switch applied at a map load (patches, flag word, port 2's
// pad), the split view layout and the scanner view, the HUD of both views with player 2's meter,
// shared health, merged results, the ghost hand-over and player 2's suction.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/patches/coop.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/patches/mirror_world.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/core/sched.h"
#include "recomp/patches/widescreen.h"
#include "support/captured_output.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace recomp;

constexpr u32 kPort2Pad = 0x804D807C, kTwoPlayerFlag = 0x804D80B0;
constexpr u32 kCameraTable = 0x803A4C80, kCurrentCamera = 0x804D8240, kViewCount = 0x804CFF90;
constexpr u32 kViewRecords = 0x803A3CA0, kScannerMode = 0x804CFFF0;
constexpr u32 kCam0 = 0x80700000, kCam1 = 0x80700400;
constexpr u32 kP1 = 0x80710000, kP2 = 0x80720000;
constexpr u32 kMeter = 0x804D84CC, kMeterShown = 0x804D8490, kMeterState = 0x804D84B0, kMeterXY = 0x804D8496;
constexpr u32 kMeterParts = 0x803CE698 + 48;
constexpr u32 kSuctionState = 0x803D8B40;
constexpr u32 kScene = 0x804CFF98, kGameScene = 0x8021DB68;

u32 gPlayers[2] = {0, 0};

bool patchOn(u32 id) { return g_patches[id] != 0; }

void run(const char* name, Ctx& c) { hleLookup(name)(c); }

struct Rect {
    s32 x0, y0, x1, y1;
    bool operator==(const Rect&) const = default;
};
Rect rect(u32 cam) {
    return {static_cast<s32>(rd32(cam + 0xD0)), static_cast<s32>(rd32(cam + 0xD4)), static_cast<s32>(rd32(cam + 0xD8)),
            static_cast<s32>(rd32(cam + 0xDC))};
}

class Coop : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        for (const char* v : kVars) unsetenv(v);
        port::settings() = port::Settings{};
        recomp::testing::resetCoop();
        recomp::testing::resetWidescreen();
        recomp::testing::resetMirror();
        recomp::testing::setSkipFrameCounter(100);
        gPlayers[0] = kP1;
        gPlayers[1] = kP2;
        g->setBody("fn_800E9750__Q24Mirl9EnManagerFl", [](Ctx& c) { c.r[3] = c.r[3] < 2 ? gPlayers[c.r[3]] : 0; });
        wr32(kCameraTable, kCam0);
        wr32(kCameraTable + 4, kCam1);
    }
    void TearDown() override {
        for (const char* v : kVars) unsetenv(v);
        port::settings() = port::Settings{};
        recomp::testing::resetCoop();
        recomp::testing::resetMirror();
        recomp::testing::setSkipFrameCounter(0);
    }
    // A map load with the mode (and the improvements) asked for by the settings.
    void mapLoad(bool improvements = true) {
        port::settings().enhancements.two_player = true;
        port::settings().enhancements.coop_improvements = improvements;
        Ctx c;
        coopOnMapLoad(c);
        g->calls.clear();
    }
    static std::string captured(const std::function<void()>& f) {
        tktest::captureStdout();
        f();
        return tktest::capturedStdout();
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
    static constexpr const char* kVars[] = {"TK_COOP", "TK_COOP_FIXES", "TK_COOP_PATCHES", "TK_COOP_BISECT",
                                            "TK_COOP_MSGLOG", "TK_COOP_DIFF"};
    tktest::FakeGuest* g = nullptr;
};

TEST_F(Coop, TheSwitchSetsTheFlagWordAndPatchesAtEachMapLoad) {
    struct Case {
        const char* coop;
        const char* fixes;
        const char* patches;
        bool setting;
        u32 patchBits; // patches 40..47 on
        bool active;
    };
    const Case cases[] = {
        {"1", nullptr, nullptr, false, 0xFF, false}, // unset: all eight
        {"1", nullptr, "", false, 0xFF, false},      // empty: all eight
        {"1", nullptr, "0", false, 0x00, false},
        {"1", nullptr, "ff", false, 0xFF, false},
        {"1", "1", nullptr, false, 0xF7, true},      // the frame work copies the event bits: no 43
        {"1", "1", "8", false, 0x00, true},          // only 43 asked for, and 43 is off with the improvements
        {nullptr, nullptr, nullptr, true, 0xFF, false},
        {"0", nullptr, nullptr, true, 0xFF, false},  // "0" leaves the decision to the setting
        {nullptr, "1", nullptr, false, 0x00, false}, // the improvements alone change nothing
        {"", nullptr, nullptr, false, 0x00, false},  // an empty flag is off
    };
    for (const Case& k : cases) {
        recomp::testing::resetCoop();
        for (const char* v : kVars) unsetenv(v);
        if (k.coop) setenv("TK_COOP", k.coop, 1);
        if (k.fixes) setenv("TK_COOP_FIXES", k.fixes, 1);
        if (k.patches) setenv("TK_COOP_PATCHES", k.patches, 1);
        port::settings().enhancements.two_player = k.setting;
        wr32(kPort2Pad, 0x80500000); // a pad already there
        wr32(kTwoPlayerFlag, 7);
        Ctx c;
        coopOnMapLoad(c);
        u32 bits = 0;
        for (u32 i = 0; i < 8; i++) bits |= patchOn(40 + i) ? 1u << i : 0;
        const bool mode = k.patchBits != 0 || (k.patches && std::string(k.patches) == "0") || k.active;
        EXPECT_EQ(bits, k.patchBits) << k.coop << " " << k.fixes << " " << k.patches;
        EXPECT_EQ(rd32(kTwoPlayerFlag), mode ? 1u : 0u);
        EXPECT_EQ(coopActive(), k.active);
        EXPECT_EQ(coopModeOn(), mode);
    }
}

// Port 2's pad object is made once: a game that clears the word gets the same memory constructed
// again, so map loads cannot use the guest heap up. A second load with the word set adds nothing.
TEST_F(Coop, PortTwosPadIsMadeOnceAndReusedWhenTheGameClearsIt) {
    port::settings().enhancements.two_player = true;
    Ctx c;
    c.r[3] = 0x1234;
    const std::string first = captured([&] { coopOnMapLoad(c); });
    EXPECT_EQ(c.r[3], 0x1234u) << "the hook's context is the game's";
    ASSERT_EQ(g->names(), std::vector<std::string>{"__ct__Q24Mirl7GamePadFQ24Mirl7PadPort"});
    const u32 pad = g->calls[0].ctx.r[3];
    EXPECT_EQ(g->calls[0].ctx.r[4], 1u) << "port 2";
    EXPECT_EQ(pad % 32, 0u);
    EXPECT_EQ(rd32(kPort2Pad), pad);
    EXPECT_NE(first.find("[coop] 2-player mode on"), std::string::npos);

    g->calls.clear();
    const std::string second = captured([&] { coopOnMapLoad(c); });
    EXPECT_TRUE(g->calls.empty());
    EXPECT_EQ(second.find("[coop]"), std::string::npos) << second;

    wr32(kPort2Pad, 0); // the game let go of the object
    const std::string third = captured([&] { coopOnMapLoad(c); });
    ASSERT_EQ(g->calls.size(), 1u);
    EXPECT_EQ(g->calls[0].ctx.r[3], pad) << "the same memory again";
    EXPECT_EQ(rd32(kPort2Pad), pad);
    EXPECT_EQ(count(first + second + third, "pad created at"), 2u);
    EXPECT_EQ(count(first + second + third, "2-player mode"), 1u);

    port::settings().enhancements.two_player = false;
    const std::string off = captured([&] { coopOnMapLoad(c); });
    EXPECT_NE(off.find("[coop] 2-player mode off"), std::string::npos);
    EXPECT_EQ(rd32(kPort2Pad), pad) << "the pad stays";
    EXPECT_EQ(rd32(kTwoPlayerFlag), 0u);
}

// The layout: camera 0 and camera 1 share the screen side by side (swapped when the world is
// mirrored); one view fills it; cameras set outside the layout keep their rectangles.
TEST_F(Coop, TheLayoutSplitsTheScreenBetweenTheCameras) {
    mapLoad();
    g->setBody("fn_80011150", [](Ctx& c) {
        for (u32 cam : {kCam0, kCam1}) {
            wr32(kCurrentCamera, cam);
            run("fn_80020654", c);
        }
    });
    wr32(kScene, kGameScene); // the mirror world counts while the game scene runs
    const Rect untouched{1, 2, 3, 4};
    struct Case {
        u32 views;
        bool mirror;
        Rect cam0, cam1;
    };
    const Case cases[] = {
        {1, false, {0, 0, 640, 480}, untouched},
        {1, true, {0, 0, 640, 480}, untouched},
        {2, false, {0, 0, 320, 480}, {320, 0, 640, 480}},
        {2, true, {320, 0, 640, 480}, {0, 0, 320, 480}},
    };
    for (const Case& k : cases) {
        for (u32 cam : {kCam0, kCam1}) {
            wr32(cam + 0xD0, 1), wr32(cam + 0xD4, 2), wr32(cam + 0xD8, 3), wr32(cam + 0xDC, 4);
        }
        wr32(kViewCount, k.views);
        port::settings().gameplay.mirror_world = k.mirror;
        Ctx c;
        run("fn_80011150", c);
        EXPECT_EQ(rect(kCam0), k.cam0) << k.views << " views, mirror " << k.mirror;
        EXPECT_EQ(rect(kCam1), k.cam1) << k.views << " views, mirror " << k.mirror;
    }
    // Outside the layout, and with the layout switched off, the game's rectangles stay.
    wr32(kCam0 + 0xD8, 3);
    wr32(kCurrentCamera, kCam0);
    Ctx c;
    run("fn_80020654", c);
    EXPECT_EQ(rd32(kCam0 + 0xD8), 3u);
    setenv("TK_COOP_BISECT", "8", 1);
    recomp::testing::resetCoop();
    mapLoad();
    run("fn_80011150", c);
    EXPECT_EQ(rd32(kCam0 + 0xD8), 3u);
}

// The scanner view: camera 1 becomes the scanner camera, the single-view setup runs while the view
// is up and for ten layout calls after, then camera 1 is player 2's again, logged once.
TEST_F(Coop, TheScannerLayoutIsHeldTenCallsAfterTheScannerView) {
    mapLoad();
    wr32(kViewCount, 2);
    wr32(kCam1 + 0xAC, 0xABCD);
    wr32(kCurrentCamera, kCam0);
    static u32 cameraDuringSwitch = 0;
    g->setBody("fn_80021AF4", [](Ctx&) { cameraDuringSwitch = rd32(kCurrentCamera); });
    wr32(kScannerMode, 2);
    std::string out = captured([&] {
        Ctx c;
        run("fn_80011150", c);
    });
    EXPECT_EQ(g->names(), (std::vector<std::string>{"fn_80021AF4", "fn_80010F20"}));
    EXPECT_EQ(cameraDuringSwitch, kCam1);
    EXPECT_EQ(rd32(kCurrentCamera), kCam0) << "the current camera is put back";
    EXPECT_EQ(rd32(kCam1 + 0xE8), kViewRecords);
    EXPECT_EQ(rd32(kCam1 + 0x04), 0x80021DDCu);
    EXPECT_TRUE(coopScannerViewActive());
    EXPECT_NE(out.find("[coop] Pokoscope view up: camera 1 is the PKO camera"), std::string::npos);

    wr32(kScannerMode, 0);
    wr32(kCam1 + 0xAC, 0x1111); // the scanner camera's own use of the word
    for (int i = 0; i < 10; i++) {
        g->calls.clear();
        out += captured([&] {
            Ctx c;
            run("fn_80011150", c);
        });
        EXPECT_EQ(g->names(), std::vector<std::string>{"fn_80010F20"}) << "held call " << i + 1;
    }
    g->calls.clear();
    for (int i = 0; i < 2; i++) {
        out += captured([&] {
            Ctx c;
            run("fn_80011150", c);
        });
    }
    EXPECT_EQ(g->names(), (std::vector<std::string>{"fn_80021618", "fn_80011150", "fn_80011150"}));
    EXPECT_EQ(count(out, "Pokoscope view down: camera 1 is player 2's again"), 1u);
    EXPECT_EQ(rd32(kCam1 + 0xE8), kViewRecords + 40);
    EXPECT_EQ(rd32(kCam1 + 0x04), 0x80021844u);
    EXPECT_EQ(rd32(kCam1 + 0xAC), 0xABCDu) << "the saved word comes back";
    EXPECT_FALSE(coopScannerViewActive());
}

// A guest thread unwound out of the hooks leaves no layout flag, no player-2 counter and no
// swapped guest word behind.
TEST_F(Coop, ThreadExitThroughTheHooksRestoresFlagCounterAndWords) {
    mapLoad();
    wr32(kViewCount, 2);
    g->setBody("fn_80011150", [](Ctx&) { throw sched::ThreadExit{}; });
    Ctx c;
    EXPECT_THROW(run("fn_80011150", c), sched::ThreadExit);
    wr32(kCurrentCamera, kCam0);
    wr32(kCam0 + 0xD8, 3);
    run("fn_80020654", c);
    EXPECT_EQ(rd32(kCam0 + 0xD8), 3u) << "the layout flag was cleared";

    // Player 2 aims at the object: the suction test runs with player 2's nozzle record in place.
    wr32(kP2 + 0x8B4, 0x80000100);
    wrf(kP2 + 0xF50, 1);
    constexpr u32 kObject = 0x80730000, kBody = 0x80731000;
    wr32(kObject + 0x808, kBody);
    wrf(kBody + 0x4C, 100);
    wr32(kSuctionState + 0xE0, 0x80740000);
    run("fn_80145534", c); // makes player 2's nozzle record
    static u32 nozzleSeen = 0;
    static s32 counterSeen = 0;
    g->setBody("fn_80143174", [](Ctx&) {
        nozzleSeen = rd32(kSuctionState + 0xE0);
        counterSeen = coopAsPlayer2();
        throw sched::ThreadExit{};
    });
    c.r[4] = kObject;
    EXPECT_THROW(run("fn_80143174", c), sched::ThreadExit);
    EXPECT_NE(nozzleSeen, 0x80740000u);
    EXPECT_EQ(counterSeen, 1);
    EXPECT_EQ(rd32(kSuctionState + 0xE0), 0x80740000u);
    EXPECT_EQ(coopAsPlayer2(), 0);

    g->setBody("fn_80021AF4", [](Ctx&) { throw sched::ThreadExit{}; });
    wr32(kCurrentCamera, kCam0);
    EXPECT_THROW(coopSetScannerCamera(c, true), sched::ThreadExit);
    EXPECT_EQ(rd32(kCurrentCamera), kCam0);
}

// How well a player aims at a body: the direction or the nozzle, within the range.
TEST_F(Coop, AimScores) {
    mapLoad();
    constexpr u32 kBody = 0x80731000, kNozzle = 0x80732000;
    wr32(kP1 + 0x8B4, 0x80000100);
    wrf(kP1 + 0xF50, 1); // facing +z
    struct Case {
        float x, z;
        u32 nozzle;
        float nozzleZ;
        float range, score;
    };
    const Case cases[] = {
        {0, 800, 0, 0, 800, 1},        // exactly at the range still scores
        {0, 800.01f, 0, 0, 800, -1},   // just beyond
        {0.5f, 0, 0, 0, 800, 1},       // standing on it, whatever the direction
        {0, -100, 0, 0, 800, -1},      // behind
        {100, 100, 0, 0, 800, 0.70710677f},
        {0, -100, kNozzle, -1, 800, 1}, // the nozzle points at it
        {0, -100, kNozzle, 0, 800, -1}, // a null nozzle direction
    };
    for (const Case& k : cases) {
        wrf(kBody + 0x44, k.x);
        wrf(kBody + 0x4C, k.z);
        wr32(kP1 + 0xF0C, k.nozzle);
        wrf(kNozzle + 8, k.nozzleZ);
        Ctx c;
        EXPECT_FLOAT_EQ(coopAimScore(c, 0, kBody, k.range), k.score) << k.x << "," << k.z;
    }
    wr32(kP1 + 0x8B4, 0); // no vacuum
    Ctx c;
    EXPECT_EQ(coopAimScore(c, 0, kBody, 800), -1);
    gPlayers[1] = 0;
    EXPECT_EQ(coopAimScore(c, 1, kBody, 800), -1);
}

TEST_F(Coop, ThePulledListKeepsSixtyFiveObjectsAndTenFrames) {
    for (u32 i = 0; i < 66; i++) coopNotePulled(0x80750000 + 16 * i);
    EXPECT_FALSE(coopRecentlyPulled(0x80750000)) << "the 66th object dropped the oldest";
    EXPECT_TRUE(coopRecentlyPulled(0x80750010));
    EXPECT_TRUE(coopRecentlyPulled(0x80750000 + 16 * 65));
    recomp::testing::setSkipFrameCounter(skip::frameCounter() + 10);
    EXPECT_TRUE(coopRecentlyPulled(0x80750010));
    coopNotePulled(0x80750020); // noted again: its frame moves on
    recomp::testing::setSkipFrameCounter(skip::frameCounter() + 1);
    EXPECT_FALSE(coopRecentlyPulled(0x80750010));
    EXPECT_TRUE(coopRecentlyPulled(0x80750020));
}

// Player 2's results go to player 1: ghosts as far as player 1's 64 slots reach (the rest wait
// with player 2), positive treasure, record bits and ghost types.
TEST_F(Coop, MergingMovesWhatFitsAndKeepsTheRestWithPlayerTwo) {
    wr32(kP1 + 0x11EC, 60);
    for (u32 i = 0; i < 60; i++) wr32(kP1 + 0x11F0 + 4 * i, 0x100 + i);
    wr32(kP2 + 0x11EC, 10);
    for (u32 i = 0; i < 10; i++) wr32(kP2 + 0x11F0 + 4 * i, 0x200 + i);
    wr32(kP1 + 0x12F4, 5);
    wr32(kP2 + 0x12F4, 3);
    wr32(kP2 + 0x12F8, static_cast<u32>(-2));
    wr32(kP1 + 0x1320, 1);
    wr32(kP2 + 0x1320, 0x10);
    constexpr u32 kRec1 = 0x80760000, kRec2 = 0x80761000, kTypes1 = 0x80762000, kTypes2 = 0x80763000;
    wr32(kP1 + 0x79C, kRec1);
    wr32(kP2 + 0x79C, kRec2);
    wr8(kRec1 + 0xD4, 0x01);
    wr8(kRec2 + 0xD4, 0x06);
    wr8(kRec2 + 0x167, 0x80);
    wr8(kRec2 + 0x168, 0xFF); // beyond the record bits
    wr32(kP1 + 0x7D4, kTypes1);
    wr32(kP2 + 0x7D4, kTypes2);
    wr32(kTypes1 + 0x1AC, 0x3);
    wr32(kTypes2 + 0x1AC, 0x5);

    const std::string out = captured([] { coopMergeResults(kP1, kP2); });
    EXPECT_EQ(rd32(kP1 + 0x11EC), 64u);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(rd32(kP1 + 0x11F0 + 4 * (60 + i)), 0x200 + i);
    EXPECT_EQ(rd32(kP2 + 0x11EC), 6u) << "what does not fit stays with player 2";
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(rd32(kP2 + 0x11F0 + 4 * i), 0x204 + i);
    EXPECT_NE(out.find("[coop] player 2's 4 captured ghost(s) added to player 1's (64)"), std::string::npos) << out;
    EXPECT_NE(out.find("6 stay with player 2"), std::string::npos) << out;
    EXPECT_EQ(rd32(kP1 + 0x12F4), 8u);
    EXPECT_EQ(rd32(kP2 + 0x12F4), 0u);
    EXPECT_EQ(rd32(kP2 + 0x12F8), static_cast<u32>(-2)) << "a negative counter is left alone";
    EXPECT_EQ(rd32(kP1 + 0x1320), 0x11u);
    EXPECT_EQ(rd8(kRec1 + 0xD4), 0x07u);
    EXPECT_EQ(rd8(kRec2 + 0xD4), 0x07u);
    EXPECT_EQ(rd8(kRec1 + 0x167), 0x80u);
    EXPECT_EQ(rd8(kRec1 + 0x168), 0u);
    EXPECT_EQ(rd32(kTypes1 + 0x1AC), 0x7u);
    EXPECT_EQ(rd32(kTypes2 + 0x1AC), 0x7u);
    EXPECT_NE(out.find("[coop] player 2's captured ghost types 00000005 added to player 1's (00000007)"),
              std::string::npos);

    // Player 1 full: nothing moves and nothing is lost or logged.
    const std::string again = captured([] { coopMergeResults(kP1, kP2); });
    EXPECT_EQ(rd32(kP2 + 0x11EC), 6u);
    EXPECT_EQ(again.find("captured ghost(s)"), std::string::npos);
}

// A hit that downs a player takes half of the other player's health instead.
TEST_F(Coop, ADownedPlayerIsRevivedFromTheOther) {
    mapLoad();
    struct Case {
        u32 hero;
        u32 health;
        s16 heroHp, otherHp;
        u32 r4After;
        s16 otherAfter;
    };
    constexpr u32 kStranger = 0x80770000;
    const Case cases[] = {
        {kP1, 0, 3, 9, 4, 5},         // player 1 downed, player 2 gives
        {kP2, 0xFFFE, 3, 9, 4, 5},    // -2 in the low 16 bits: downed as well
        {kP1, 0, 3, 1, 0, 1},         // the other has too little
        {kP1, 1, 3, 9, 1, 9},         // not downed
        {kP1, 0, 0, 9, 0, 9},         // already down
        {kStranger, 0, 3, 9, 0, 9},   // not a player
    };
    for (const Case& k : cases) {
        const u32 other = k.hero == kP2 ? kP1 : kP2;
        wr16(k.hero + 0xFC, static_cast<u16>(k.heroHp));
        wr16(other + 0xFC, static_cast<u16>(k.otherHp));
        Ctx c;
        c.r[3] = k.hero;
        c.r[4] = k.health;
        const std::string out = captured([&] { coopReviveOnDown(c); });
        EXPECT_EQ(c.r[4] & 0xFFFF, k.r4After & 0xFFFF) << k.hero << " " << k.health;
        EXPECT_EQ(static_cast<s16>(rd16(other + 0xFC)), k.otherAfter);
        if (k.otherAfter != k.otherHp)
            EXPECT_NE(out.find(k.hero == kP1 ? "[coop] player 1 was downed: revived with 4 health from player 2 (5 left)"
                                             : "[coop] player 2 was downed: revived with 4 health from player 1 (5 left)"),
                      std::string::npos)
                << out;
    }
    // Through the game's set-health function: the game sets the revived health.
    wr16(kP1 + 0xFC, 3);
    wr16(kP2 + 0xFC, 9);
    Ctx c;
    c.r[3] = kP1;
    c.r[4] = 0;
    run("fn_800B9488", c);
    ASSERT_EQ(g->calls.back().name, "fn_800B9488");
    EXPECT_EQ(g->calls.back().ctx.r[4], 4u);
}

// Two views: view 0's pass draws nothing; after view 1's HUD, view 0's HUD is drawn shifted into the
// left half, then player 2's meter in the right half, showing no less than 0 and put back after.
TEST_F(Coop, TheHudOfBothViewsAndPlayerTwosMeter) {
    mapLoad();
    wr32(kViewCount, 2);
    constexpr u32 kMeterObject = 0x80780000;
    wr32(kMeter, kMeterObject);
    wr16(kP2 + 0xFC, static_cast<u16>(-5));
    wr32(kMeterShown, 0x00030004);
    wr32(kMeterState, 0x77);
    static std::vector<std::pair<u32, s32>> passes; // view, HUD shift
    static u32 shownInDraw = 0;
    static s32 scopeInDraw = 0;
    passes.clear();
    g->setBody("fn_8003E7B0", [](Ctx& c) { passes.emplace_back(c.r[3], coopHudShiftX()); });
    g->setBody("fn_800417F8", [](Ctx&) {
        shownInDraw = rd32(kMeterShown);
        scopeInDraw = ws::hudAnchorTop();
        wr32(kMeterState, 0x99); // the draw's own use of the state
    });
    Ctx c;
    c.r[3] = 0;
    run("fn_8003E7B0", c);
    EXPECT_TRUE(g->calls.empty()) << "view 0's pass waits for the last view";
    c.r[3] = 1;
    const std::string out = captured([&] { run("fn_8003E7B0", c); });
    EXPECT_EQ(passes, (std::vector<std::pair<u32, s32>>{{1, 0}, {0, -320}}));
    std::vector<std::string> names;
    for (const auto& call : g->calls)
        if (call.name != "fn_800E9750__Q24Mirl9EnManagerFl") names.push_back(call.name);
    EXPECT_EQ(names, (std::vector<std::string>{"fn_8003E7B0", "fn_8003E7B0", "TKDefaultOrthoView__Fv", "fn_800417F8"}));
    EXPECT_EQ(g->calls.back().ctx.r[3], kMeterObject);
    EXPECT_EQ(shownInDraw, 0u) << "-5 health shows as 0";
    EXPECT_EQ(scopeInDraw, 320);
    EXPECT_EQ(coopHudShiftX(), 0);
    EXPECT_EQ(rd32(kMeterShown), 0x00030004u) << "player 1's values come back";
    EXPECT_EQ(rd32(kMeterState), 0x77u);
    EXPECT_NE(out.find("[coop] player 2 health meter (hp -5, split)"), std::string::npos);

    // The scanner view: the game's HUD as it has it, no meter for player 2.
    passes.clear();
    g->calls.clear();
    coopState().scannerView = true;
    c.r[3] = 0;
    run("fn_8003E7B0", c);
    EXPECT_EQ(g->names(), std::vector<std::string>{"fn_8003E7B0"});
}

// One shared view: player 2's meter 150 to the right of player 1's, the layout put back after.
TEST_F(Coop, OneViewSharesTheScreenWithTheMeterBeside) {
    mapLoad();
    wr32(kViewCount, 1);
    wr32(kMeter, 0x80780000);
    wr16(kP2 + 0xFC, 7);
    wr16(kMeterXY, 40);
    wr16(kMeterXY + 2, 400);
    for (u32 k = 0; k < 3; k++) {
        wr32(kMeterParts + 24 * k, 10 * k);
        wr32(kMeterParts + 24 * k + 4, 0x55);
    }
    static std::vector<u32> seen;
    seen.clear();
    g->setBody("fn_800417F8", [](Ctx&) {
        seen = {rd16(kMeterXY), rd16(kMeterXY + 2), rd32(kMeterShown)};
        for (u32 k = 0; k < 3; k++) seen.push_back(rd32(kMeterParts + 24 * k));
        wr32(kMeterParts + 4, 0x66);
    });
    Ctx c;
    c.r[3] = 0;
    run("fn_8003E7B0", c);
    EXPECT_EQ(seen, (std::vector<u32>{190, 400, 0x00070007, 150, 160, 170}));
    EXPECT_EQ(rd16(kMeterXY), 40u);
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(rd32(kMeterParts + 24 * k), 10 * k);
    EXPECT_EQ(rd32(kMeterParts + 4), 0x55u);
}

// The frame work: an event sets player 2 aside and brings it back beside player 1; player 2 follows
// player 1 into another room; player 2 gets camera 1 and player 1's event bits.
TEST_F(Coop, TheFrameWorkFollowsEventsRoomsAndCameras) {
    mapLoad();
    wr32(kViewCount, 2);
    wrf(kP1 + 0x44, 100);
    wrf(kP1 + 0x4C, 50);
    wrf(kP1 + 0xF48, 1); // facing +x: player 2 is placed at x - 2 * 0, z + 2 * 1
    wr16(kP1 + 0x792, 0x00F0);
    wr16(kP2 + 0x792, 0x0001);
    wr32(kP2 + 0x40, 0x0010); // one of the set-aside bits already
    constexpr u32 kObj = 0x80790000;
    wr32(kP2 + 0x7A4, kObj);
    wr32(kObj + 0x40, 0);
    // An event: the game scene runs with its event word set and the HUD off.
    wr32(0x804CFF98, 0x8021DB68);
    wr32(0x803D2D4C, 1);
    wr32(0x804D8088, 1);
    Ctx c;
    std::string out = captured([&] { run("fn_800112F8", c); });
    EXPECT_TRUE(coopFixesActive());
    EXPECT_EQ(rd32(kP2 + 0x40), 0x4890u);
    EXPECT_EQ(rd32(kObj + 0x40), 0x4000u);
    EXPECT_EQ(rdf(kP2 + 0x44), 100.0f) << "player 2 follows player 1 during the event";
    EXPECT_EQ(rd16(kP2 + 0x792), 0x00F1u);
    EXPECT_EQ(rd32(kP2 + 0x798), kCam1);
    EXPECT_NE(out.find("[coop] event took control: player 2 set aside (guest frame 100)"), std::string::npos) << out;

    wr32(0x803D2D4C, 0); // the event ends the next frame
    out = captured([&] { run("fn_800112F8", c); });
    EXPECT_FALSE(coopFixesActive());
    EXPECT_EQ(rd32(kP2 + 0x40), 0x0010u) << "only the bits player 2 had stay";
    EXPECT_EQ(rd32(kObj + 0x40), 0u);
    EXPECT_EQ(rdf(kP2 + 0x44), 100.0f);
    EXPECT_EQ(rdf(kP2 + 0x4C), 52.0f) << "placed beside player 1";
    EXPECT_NE(out.find("[coop] event ended: player 2 back with player 1"), std::string::npos);

    // Rooms: the first frame on a map only notes view 0's room; a new room for view 0 brings player 2
    // along, unless view 1 shows that room already.
    mapLoad();
    wrf(kP2 + 0x44, 900);
    wr8(kViewRecords + 12, 4);
    wr8(kViewRecords + 40 + 12, 3);
    out = captured([&] { run("fn_800112F8", c); });
    EXPECT_EQ(rdf(kP2 + 0x44), 900.0f);
    wr8(kViewRecords + 12, 3);
    wr8(kViewRecords + 40 + 12, 3);
    out = captured([&] { run("fn_800112F8", c); });
    EXPECT_EQ(rdf(kP2 + 0x44), 900.0f) << "player 2 already shows that room";
    wr8(kViewRecords + 12, 5);
    out = captured([&] { run("fn_800112F8", c); });
    EXPECT_EQ(rdf(kP2 + 0x44), 100.0f);
    EXPECT_NE(out.find("[coop] player 1 entered room 5: player 2 (room 3) follows"), std::string::npos);
}

// The memory watch reads guest memory on the game thread: only what lies in it, and at most 1 MiB.
TEST_F(Coop, TheMemoryWatchStaysInGuestMemory) {
    struct Case {
        const char* value;
        const char* line; // logged when the variable is read
    };
    const Case cases[] = {
        {"81000000,2000000", "[coop] TK_COOP_DIFF=81000000,2000000: watching 100000 bytes from 81000000"},
        {"83FEFF00,1000", "[coop] TK_COOP_DIFF=83FEFF00,1000: watching 100 bytes from 83FEFF00"},
        {"7F000000,100", "[coop] TK_COOP_DIFF=7F000000,100: not in guest memory; nothing is watched"},
    };
    for (const Case& k : cases) {
        recomp::testing::resetCoop();
        setenv("TK_COOP_DIFF", k.value, 1);
        mapLoad();
        Ctx c;
        std::string out = captured([&] { run("fn_800112F8", c); });
        EXPECT_NE(out.find(k.line), std::string::npos) << out;
    }
    // The last word the second case watches changes between two watches, 300 frames apart.
    recomp::testing::resetCoop();
    setenv("TK_COOP_DIFF", "83FEFF00,1000", 1);
    mapLoad();
    Ctx c;
    wr32(0x83FEFFFC, 1);
    std::string out = captured([&] {
        for (int i = 0; i < 300; i++) run("fn_800112F8", c);
        wr32(0x83FEFFFC, 2);
        run("fn_800112F8", c);
    });
    EXPECT_NE(out.find("[coop] diff 83FEFFFC: 00000001 -> 00000002"), std::string::npos) << out;
}

// The hand-over: an actor hooked by a player's vacuum deals with that player; each frame an actor
// goes to the player who aims at it when its own player does not; 2 or more is never touched.
TEST_F(Coop, ActorsGoToThePlayerWhoAimsAtThem) {
    mapLoad();
    constexpr u32 kTypes = 0x8033B590;
    wr16(kTypes + 28 * 20 + 8, 0x0008); // type 20 is a ghost
    constexpr u32 kGhost = 0x807A0000, kGhostBody = 0x807A1000, kMsg = 0x807A2000;
    wr32(kGhost + 0x808, kGhostBody);
    wr32(kGhostBody + 0x3C, 20);
    wrf(kGhostBody + 0x4C, 300); // ahead of player 2, behind player 1
    for (u32 p : {kP1, kP2}) wr32(p + 0x8B4, 0x80000100);
    wrf(kP1 + 0xF50, -1);
    wrf(kP2 + 0xF50, 1);
    wr32(kGhost + 0x950, 0);
    wr32(kMsg, 9); // hooked
    Ctx c;
    c.r[3] = kGhost;
    c.r[4] = kMsg;
    std::string out = captured([&] { run("fn_800C0F08", c); });
    EXPECT_EQ(rd32(kGhost + 0x950), 1u);
    EXPECT_EQ(coopKnownGhosts(), std::vector<u32>{kGhost});
    EXPECT_NE(out.find("hooked by player 2's Draftmaw (was dealing with player 1)"), std::string::npos) << out;

    // Per frame: player 2 turns away, player 1 turns to it.
    wrf(kP1 + 0xF50, 1);
    wrf(kP2 + 0xF50, -1);
    out = captured([&] { coopReassignActors(c); });
    EXPECT_EQ(rd32(kGhost + 0x950), 0u);
    EXPECT_NE(out.find("now deals with player 1, whose Draftmaw points at it"), std::string::npos);
    // Both aim poorly: no change; 2 or more: never touched.
    wrf(kP1 + 0xF50, -1);
    coopReassignActors(c);
    EXPECT_EQ(rd32(kGhost + 0x950), 0u);
    wrf(kP2 + 0xF50, 1);
    wr32(kGhost + 0x950, 2);
    coopReassignActors(c);
    EXPECT_EQ(rd32(kGhost + 0x950), 2u);

    wr32(kMsg, 3); // captured
    out = captured([&] { run("fn_800C0F08", c); });
    EXPECT_TRUE(coopKnownGhosts().empty());
}

// Player 2's suction: the nozzle record made once from the suction state; the game's suction test
// run as player 2 for what player 2 aims at, with player 2's record in place and the player and
// view lookups turned to player 2 inside it; what player 2 pulled follows player 2's nozzle.
TEST_F(Coop, PlayerTwosVacuumPullsWhatItAimsAt) {
    mapLoad();
    wr32(kViewCount, 2);
    for (u32 i = 0; i < 96; i += 4) wr32(kSuctionState + i, 0x1000 + i);
    constexpr u32 kOriginalRecord = 0x80740000;
    wr32(kSuctionState + 0xE0, kOriginalRecord);
    Ctx c;
    c.r[2] = 0x80800000;
    wrf(0x80800000 - 0x51F0, 2.5f);
    run("fn_80145534", c);
    ASSERT_EQ(g->names(), (std::vector<std::string>{"fn_80145534", "fn_800E9750__Q24Mirl9EnManagerFl", "fn_8012BF4C"}));
    const u32 nozzle = g->calls.back().ctx.r[3];
    EXPECT_EQ(g->calls.back().ctx.f[1], 2.5);
    EXPECT_EQ(g->calls.back().ctx.ps1[1], 2.5);
    EXPECT_EQ(rd32(nozzle + 8), 0x1008u);

    constexpr u32 kObject = 0x80730000, kBody = 0x80731000;
    wr32(kObject + 0x808, kBody);
    wrf(kBody + 0x4C, 100);
    for (u32 p : {kP1, kP2}) wr32(p + 0x8B4, 0x80000100);
    wrf(kP1 + 0xF50, -1);
    wrf(kP2 + 0xF50, 1);
    static std::vector<u32> inside;
    inside.clear();
    g->setBody("fn_80143174", [](Ctx& c) {
        inside.push_back(rd32(kSuctionState + 0xE0));
        Ctx player = c;
        player.r[3] = 0;
        run("fn_800AC164", player); // the game asks for player 0 ...
        Ctx view = c;
        view.r[4] = 0;
        run("fn_8001CEAC", view); // ... and for view 0
        c.r[3] = 1;                  // pulled
    });
    g->calls.clear();
    c.r[4] = kObject;
    const std::string out = captured([&] { run("fn_80143174", c); });
    EXPECT_EQ(inside, std::vector<u32>{nozzle});
    EXPECT_EQ(rd32(kSuctionState + 0xE0), kOriginalRecord);
    u32 playerAsked = 99, viewAsked = 99;
    for (const auto& call : g->calls) {
        if (call.name == "fn_800AC164") playerAsked = call.ctx.r[3];
        if (call.name == "fn_8001CEAC") viewAsked = call.ctx.r[4];
    }
    EXPECT_EQ(playerAsked, 1u);
    EXPECT_EQ(viewAsked, 1u);
    EXPECT_TRUE(coopRecentlyPulled(kObject));
    EXPECT_NE(out.find("[coop] player 2's Draftmaw pulls 80730000"), std::string::npos);

    // The pulled object follows player 2's nozzle while it was pulled in the last ten frames.
    static s32 counter = -1;
    g->setBody("fn_800C60B0", [](Ctx&) { counter = coopAsPlayer2(); });
    constexpr u32 kRecord = 0x80733000;
    wr32(kRecord + 4, kObject);
    c.r[3] = kRecord;
    run("fn_800C60B0", c);
    EXPECT_EQ(counter, 1);
    recomp::testing::setSkipFrameCounter(skip::frameCounter() + 11);
    c.r[3] = kRecord;
    run("fn_800C60B0", c);
    EXPECT_EQ(counter, 0);

    // Player 1 aims better: the game's own test with the game's record.
    wrf(kP1 + 0xF50, 1);
    wrf(kP2 + 0xF50, -1);
    inside.clear();
    c.r[4] = kObject;
    run("fn_80143174", c);
    EXPECT_EQ(inside, std::vector<u32>{kOriginalRecord});
}

} // namespace
