// Boss test aids on the fake guest: the custom configuration text, state sets, lowering a boss's
// health, the fast-forward mode and the autopilot's stick.
#include <gtest/gtest.h>

#include "easel/input/pad.h"
#include "patch_guest.h"
#include "recomp/patches/boss_aids.h"
#include "recomp/patches/coop.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_guest.h"
#include "support/captured_output.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace recomp;

constexpr u32 kTypes = 0x8033B590, kMapNo = 0x804D80C8, kObjectTable = 0x803D48A0;
constexpr u32 kPlayer = 0x80710000;


void typeName(u32 id, const char* name) {
    const u32 at = 0x80620000 + 32 * id;
    for (size_t i = 0; i <= std::strlen(name); i++) wr8(at + static_cast<u32>(i), static_cast<u8>(name[i]));
    wr32(kTypes + 28 * id + 24, at);
}

// An actor with a body of that type at (x, z), with a strategy record holding the state.
void actor(u32 at, u32 type, float x, float z, u32 state, s16 health) {
    const u32 body = at + 0x1000, strategy = at + 0x2000;
    wr32(at + 0x808, body);
    wr32(at + 0x800, strategy);
    wr16(strategy + 0x0E, state);
    wr32(body + 0x3C, type);
    wrf(body + 0x44, x);
    wrf(body + 0x4C, z);
    wr16(body + 0xFC, static_cast<u16>(health));
}

class BossAids : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        for (const char* v : kVars) unsetenv(v);
        recomp::testing::resetBossAids();
        recomp::testing::resetCoop();
        recomp::testing::setSkipFrameCounter(1);
        typeName(30, "bfire");
        typeName(31, "bshadow");
        wr32(kObjectTable, kPlayer);
        requestFastForward(false);
    }
    void TearDown() override {
        for (const char* v : kVars) unsetenv(v);
        recomp::testing::resetBossAids();
        recomp::testing::setSkipFrameCounter(0);
        requestFastForward(false);
    }
    static constexpr const char* kVars[] = {"TK_BOSS_LOG", "TK_BOSS_SETHP", "TK_BOSS_DRIVE", "TK_BOSS_FF", "TK_BOSS_CFG",
                                            "TK_BOSS_STAB", "TK_BOSS_PEEK"};
    tktest::FakeGuest* g = nullptr;
};

TEST_F(BossAids, TheCustomConfigurationText) {
    struct Case {
        const char* text;
        s32 map;
        std::string minion, catchStates, held, boss, vacuum, pull;
        float fire;
        std::string fireStates, alt, face;
    };
    const Case cases[] = {
        {"13:bshadow:-:5:bfire:-:7:300:-:-:4", 13, "bshadow", "", "5", "bfire", "", "7", 300, "", "", "4"},
        {"12:-:-:-:grakhead:1:2", 12, "", "", "", "grakhead", "1", "2", 9999, "", "", ""}, // no minions
        {"12:m:1:2:b:3:4:high:5", 12, "m", "1", "2", "b", "3", "4", 9999, "", "", ""},    // stops at the height
        {"x", -1, "", "", "", "", "", "", 9999, "", "", ""},
        {"9:abcdefghijklmnopqrstuvwxyz0123456789", 9, "abcdefghijklmnopqrstuvwxyz01234", "", "", "", "", "", 9999, "",
         "", ""}, // at most 31 characters: the rest does not parse as the next field
    };
    for (const Case& k : cases) {
        const BossConfig c = parseBossConfig(k.text);
        EXPECT_EQ(c.map, k.map) << k.text;
        EXPECT_EQ(c.minion, k.minion) << k.text;
        EXPECT_EQ(c.minionCatchStates, k.catchStates) << k.text;
        EXPECT_EQ(c.minionHeldStates, k.held) << k.text;
        EXPECT_EQ(c.boss, k.boss) << k.text;
        EXPECT_EQ(c.bossVacuumStates, k.vacuum) << k.text;
        EXPECT_EQ(c.bossPullStates, k.pull) << k.text;
        EXPECT_EQ(c.fireHeight, k.fire) << k.text;
        EXPECT_EQ(c.fireStates, k.fireStates) << k.text;
        EXPECT_EQ(c.altTarget, k.alt) << k.text;
        EXPECT_EQ(c.faceStates, k.face) << k.text;
        EXPECT_TRUE(c.part.empty());
    }
}

TEST_F(BossAids, StateSets) {
    for (u32 s : {1u, 2u, 3u, 4u, 0xAu, 0xBu, 0xCu, 0xDu}) EXPECT_TRUE(stateInSet(s, "123ABCD4")) << s;
    for (u32 s : {0u, 5u, 9u, 0xEu, 0xFFFFu}) EXPECT_FALSE(stateInSet(s, "123ABCD4")) << s;
    EXPECT_FALSE(stateInSet(0, ""));
    EXPECT_TRUE(stateInSet(0, "z")) << "another character reads as 0";
}

// TK_BOSS_SETHP only ever lowers: the body's health and the strategy's own word each go down to the
// value when above it and stay when already below.
// Tables and peeks log only what lies in guest memory, and at most 1024 lines each.
TEST_F(BossAids, TablesAndPeeksAreBounded) {
    setenv("TK_BOSS_STAB", "80300000:5000,83FEFFC0:5,7F000000:3", 1);
    setenv("TK_BOSS_PEEK", "83FEFFF8:1000000@1", 1);
    recomp::testing::resetBossAids();
    tktest::captureStdout();
    Ctx c;
    bossLog(c);
    const std::string out = tktest::capturedStdout();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("[boss] table 80300000 "), 1024u);
    EXPECT_EQ(count("[boss] table 83FEFFC0 "), 2u) << "two rows of 28 bytes fit below the end";
    EXPECT_EQ(count("[boss] table 7F000000 "), 0u);
    EXPECT_EQ(count("[boss] peek "), 2u);
    EXPECT_NE(out.find("[boss] TK_BOSS_STAB table 80300000: 1024 lines of 5000 (guest memory, at most 1024)"),
              std::string::npos);
    EXPECT_NE(out.find("[boss] TK_BOSS_PEEK 83FEFFF8: 2 lines of 1000000"), std::string::npos);
}

TEST_F(BossAids, SettingHealthOnlyLowers) {
    setenv("TK_BOSS_SETHP", "bfire:50:20", 1);
    struct Case {
        s16 body;
        bool strategy;
        u32 own;
        s16 bodyAfter;
        u32 ownAfter;
    };
    const Case cases[] = {
        {80, true, 100, 50, 50},
        {30, true, 40, 30, 40},
        {30, true, 100, 30, 50},
        {60, false, 0, 50, 0},
    };
    u32 at = 0x80800000;
    for (const Case& k : cases) {
        actor(at, 30, 0, 0, 1, k.body);
        if (!k.strategy) wr32(at + 0x800, 0);
        else wr32(at + 0x2000 + 0x20, k.own);
        bossNoteActor(at);
        at += 0x4000;
    }
    actor(at, 31, 0, 0, 1, 90); // another type
    bossNoteActor(at);
    Ctx c;
    bossLog(c);
    at = 0x80800000;
    for (const Case& k : cases) {
        EXPECT_EQ(static_cast<s16>(rd16(at + 0x1000 + 0xFC)), k.bodyAfter) << k.body << "/" << k.own;
        if (k.strategy) EXPECT_EQ(rd32(at + 0x2000 + 0x20), k.ownAfter) << k.body << "/" << k.own;
        at += 0x4000;
    }
    EXPECT_EQ(rd16(at + 0x1000 + 0xFC), 90u);
}

// The fast-forward mode: fast-forward while the configured boss is found, and no input written but
// the error byte.
TEST_F(BossAids, FastForwardModeWritesNoStick) {
    setenv("TK_BOSS_DRIVE", "1", 1);
    setenv("TK_BOSS_FF", "1", 1);
    wr32(kMapNo, 13);
    actor(0x80800000, 30, 500, 0, 5, 100);
    bossNoteActor(0x80800000);
    PADStatus pads[4];
    pads[0].stickX = 11, pads[0].stickY = 12, pads[0].cStickX = 13, pads[0].buttons = 0x100, pads[0].err = -1;
    bossDriveInput(pads);
    EXPECT_TRUE(fastForwardRequested());
    EXPECT_EQ(pads[0].err, 0);
    EXPECT_EQ(pads[0].stickX, 11);
    EXPECT_EQ(pads[0].stickY, 12);
    EXPECT_EQ(pads[0].cStickX, 13);
    EXPECT_EQ(pads[0].buttons, 0x100);
    EXPECT_EQ(pads[0].triggerR, 0);
    wr32(0x80800000 + 0x808, 0); // the boss's body is gone
    bossDriveInput(pads);
    EXPECT_FALSE(fastForwardRequested());
    wr32(0x80800000 + 0x808, 0x80801000);
    wr32(kMapNo, 12); // no configuration for this map
    bossDriveInput(pads);
    EXPECT_FALSE(fastForwardRequested());
}

// Phase 1: walk to a minion in a catch state, then hold R on it once close and facing it.
TEST_F(BossAids, TheAutopilotApproachesAMinionThenHoldsR) {
    setenv("TK_BOSS_DRIVE", "1", 1);
    wr32(kMapNo, 13);
    actor(0x80800000, 31, 0, 1000, 2, 10); // a minion ahead
    bossNoteActor(0x80800000);
    wrf(kPlayer + 0xF50, 1); // facing it
    PADStatus pads[4];
    bossDriveInput(pads);
    EXPECT_EQ(pads[0].stickY, -127) << "toward +z as the default camera sees it";
    EXPECT_EQ(pads[0].stickX, 0);
    EXPECT_EQ(pads[0].buttons & 0x20, 0);
    wrf(0x80801000 + 0x4C, 300);
    pads[0] = PADStatus{};
    bossDriveInput(pads); // close and aligned: hold from now on
    pads[0] = PADStatus{};
    bossDriveInput(pads);
    EXPECT_EQ(pads[0].buttons & 0x20, 0x20);
    EXPECT_EQ(pads[0].triggerR, 255);
}

TEST_F(BossAids, StickTowardFollowsTheCamera) {
    constexpr u32 kCamera = 0x80810000;
    struct Case {
        u32 camera;
        float camX, camZ; // the camera's horizontal direction
        float dx, dz, speed;
        s8 x, y;
    };
    const Case cases[] = {
        {0, 0, 0, 0, -1, 1, 0, 127},       // no camera: looking along -z
        {0, 0, 0, 1, 0, 1, 127, 0},
        {0, 0, 0, 0, -1, 0.5f, 0, 63},     // truncated
        {0, 0, 0, 0, -1, 2, 0, 127},       // clamped
        {kCamera, 1, 0, 1, 0, 1, 0, 127},  // the camera looks along +x
        {kCamera, 1, 0, 0, 1, 1, 127, 0},
        {kCamera, 0, 0, 1, 0, 1, 127, -127}, // a camera without direction counts as (-1, -1)
        {0, 0, 0, 0.0001f, 0, 1, 5, 6},    // no direction: nothing written
    };
    for (const Case& k : cases) {
        wr32(kPlayer + 0x798, k.camera);
        wrf(kCamera + 0x8C, k.camX);
        wrf(kCamera + 0x98, 0);
        wrf(kCamera + 0x94, k.camZ);
        wrf(kCamera + 0xA0, 0);
        s8 x = 5, y = 6;
        stickToward(kPlayer, k.dx, k.dz, k.speed, x, y);
        EXPECT_EQ(x, k.x) << k.dx << "," << k.dz;
        EXPECT_EQ(y, k.y) << k.dx << "," << k.dz;
    }
}

} // namespace
