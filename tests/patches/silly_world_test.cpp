// Playful world options on the fake guest: which ghosts are scaled and tinted, the scaled view and
// model matrices (and the ranges checked before any write), moon gravity constants changed for the
// call and put back, confetti after bursts, and the hero's voice pitch.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/core/guest_calls.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/core/sched.h"
#include "recomp/patches/silly_world.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace recomp;

// kActors is an array of 4-byte guest pointers with its length in kActorCount; kTypes is a table
// of 28-byte rows indexed by type id.
constexpr u32 kActors = 0x803D48A0, kActorCount = 0x804D8750, kTypes = 0x8033B590;
constexpr u32 kGhost = 0x80600000, kVesk = 0x80601000, kChair = 0x80602000;
constexpr u32 kGhostModel = 0x80610000, kVeskModel = 0x80611000;

void writeName(u32 at, const char* text) {
    // The loop runs up to and including strlen, so the closing zero byte is copied too.
    for (size_t i = 0; i <= std::strlen(text); i++) wr8(at + static_cast<u32>(i), static_cast<u8>(text[i]));
}

// Fills only the row fields these tests need: the halfword at +8, where bit 0x0008 marks a ghost,
// and the name pointer at +24. Names sit 32 bytes apart, so one may have at most 31 characters.
// Type 5, for example, has its row at 0x8033B61C and its name at 0x806200A0.
void type(u32 id, bool ghost, const char* name) {
    const u32 row = kTypes + 28 * id;
    wr16(row + 8, ghost ? 0x0008 : 0x0001);
    writeName(0x80620000 + 32 * id, name);
    wr32(row + 24, 0x80620000 + 32 * id);
}

// Links an actor both ways the code looks it up: through its slot in the actor array, and through
// the model pointer at +0x04. The type id at +0x3C leads to the ghost bit and the name.
void actor(u32 index, u32 at, u32 model, u32 typeId) {
    wr32(kActors + 4 * index, at);
    wr32(at + 0x04, model);
    wr32(at + 0x3C, typeId);
}

class SillyWorld : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        // Drops state kept between frames; the disco check below relies on starting at frame 0.
        recomp::testing::resetSillyWorld();
        port::settings() = port::Settings{};
        type(5, true, "Vesk osme");
        type(6, true, "Plain ghost");
        type(7, false, "Chair");
        // The count has to cover the three slots filled below, one of which is a chair so that
        // each effect can be shown to skip it.
        wr32(kActorCount, 3);
        actor(0, kChair, 0x80612000, 7);
        actor(1, kGhost, kGhostModel, 6);
        actor(2, kVesk, kVeskModel, 5);
    }
    void TearDown() override {
        port::settings() = port::Settings{};
    }
    tktest::FakeGuest* g = nullptr;
};

TEST_F(SillyWorld, WhichGhostsAreScaled) {
    auto& w = port::settings().silly_world;
    struct Case {
        float size;
        int targets;
        u32 actor;
        float factor;
    };
    // Sizes are held between 0.5 and 3, so 5 gives 3 and 0.2 gives 0.5. An address just past MEM1
    // or a null actor gets factor 1, which leaves the size as it is.
    const Case cases[] = {
        {1, 0, kGhost, 1},    {1, 1, kVesk, 1},     // size 1 scales nothing, whatever the targets
        {2, 0, kGhost, 2},    {2, 0, kChair, 1},    // not a ghost
        {5, 0, kGhost, 3},    {0.2f, 0, kGhost, 0.5f},
        {2, 1, kGhost, 1},    {2, 1, kVesk, 2},     // "Vesks only": names with "osme"
        {2, 0, 0x81800000, 1}, {2, 0, 0, 1},
    };
    for (const Case& k : cases) {
        w.ghost_size = k.size;
        w.ghost_size_targets = k.targets;
        EXPECT_EQ(ghostSizeFor(k.actor), k.factor) << k.size << " " << k.targets << " " << std::hex << k.actor;
    }
    EXPECT_EQ(actorOfModel(kVeskModel), kVesk);
    // A model that no actor owns gives 0, and a type id outside the table gives "?" rather than a
    // null pointer, so callers can print the name directly.
    EXPECT_EQ(actorOfModel(0x80999000), 0u);
    EXPECT_STREQ(actorTypeName(5), "Vesk osme");
    EXPECT_STREQ(actorTypeName(400), "?");
}

constexpr u32 kView = 0x80630000, kData = 0x80631000, kMatrices = 0x80632000;

// The view gets the values 1 to 12, so each element can be told apart afterwards. The two
// halfwords in the data block add up to matrixCount: for 2 they are 1 and 1, and for 0x10000 the
// second is 0xFFFF, the most it can hold.
void viewSetUp(u32 model, u32 matrixCount, u32 matrices) {
    for (u32 i = 0; i < 12; i++) wrf(kView + 4 * i, static_cast<float>(i + 1));
    wr32(model + 0x04, kData);
    wr32(model + 0x1C, matrices);
    wr16(kData + 0x08, 1);
    wr16(kData + 0x0C, static_cast<u16>(matrixCount - 1));
}

TEST_F(SillyWorld, AScaledGhostsViewAndMatrices) {
    port::settings().silly_world.ghost_size = 2;
    viewSetUp(kGhostModel, 2, kMatrices);
    for (u32 i = 0; i < 24; i++) wrf(kMatrices + 4 * i, 1.0f);
    // Static because the body below captures nothing; the chair check at the end reads it again.
    static std::vector<float> seen;
    g->setBody("fn_80059710", [](Ctx& c) {
        seen.clear();
        for (u32 i = 0; i < 12; i++) seen.push_back(rdf(c.r[4] + 4 * i));
    });
    Ctx c;
    c.r[3] = kGhostModel;
    c.r[4] = kView;
    hookGhostCalcView(c);
    // Each row of the 3x4 view has its first three values doubled and its fourth, the translation,
    // kept: 1, 2, 3, 4 becomes 2, 4, 6, 4. The ghost grows without being moved.
    const std::vector<float> want = {2, 4, 6, 4, 10, 12, 14, 8, 18, 20, 22, 12};
    EXPECT_EQ(seen, want);
    // The view stored at 0x803CFAB4 must stay unscaled, though the function was handed the scaled
    // one.
    for (u32 i = 0; i < 12; i++) EXPECT_EQ(rdf(0x803CFAB0 + 4 + 4 * i), static_cast<float>(i + 1)) << i;
    // Two matrices of 12 floats, treated like the view: every fourth value is translation and
    // stays 1, and the rest become 2.
    for (u32 i = 0; i < 24; i++) EXPECT_EQ(rdf(kMatrices + 4 * i), i % 4 == 3 ? 1.0f : 2.0f) << i;

    // A chair is drawn as it is.
    viewSetUp(0x80612000, 2, kMatrices);
    c.r[3] = 0x80612000;
    c.r[4] = kView;
    hookGhostCalcView(c);
    EXPECT_EQ(seen[0], 1.0f);
}

TEST_F(SillyWorld, AMatrixCountReachingPastMemOneWritesNothing) {
    port::settings().silly_world.ghost_size = 2;
    // 2 matrices that would run 48 bytes past the end of MEM1.
    const u32 nearEnd = 0x817FFFD0;
    viewSetUp(kGhostModel, 2, nearEnd);
    wrf(nearEnd, 1.0f);
    Ctx c;
    c.r[3] = kGhostModel;
    c.r[4] = kView;
    hookGhostCalcView(c);
    EXPECT_EQ(rdf(nearEnd), 1.0f);
    // 0x10000 matrices of 48 bytes are 3 MiB, counted from 1 MiB below the end of MEM1.
    viewSetUp(kGhostModel, 0x10000, 0x81700000); // a count whose range ends 2 MiB past MEM1
    wrf(0x81700000, 1.0f);
    c.r[4] = kView;
    hookGhostCalcView(c);
    EXPECT_EQ(rdf(0x81700000), 1.0f);
}

TEST_F(SillyWorld, TintsFollowTheShuffleAndDiscoSwitches) {
    auto& w = port::settings().silly_world;
    constexpr u32 kColour = 0x80640000;
    // Writes a colour into guest memory, has it tinted in place and reads it back, so each call
    // starts from the given colour and not from the last result.
    auto colour = [&](u32 who, u8 r, u8 gg, u8 b) {
        wr8(kColour, r);
        wr8(kColour + 1, gg);
        wr8(kColour + 2, b);
        tintGhostColor(who, kColour);
        return std::vector<u32>{rd8(kColour), rd8(kColour + 1), rd8(kColour + 2)};
    };
    EXPECT_EQ(colour(kGhost, 90, 60, 30), (std::vector<u32>{90, 60, 30})) << "both off: untouched";
    w.ghost_color_shuffle = true;
    const std::vector<u32> shuffled = colour(kGhost, 90, 60, 30);
    EXPECT_NE(shuffled, (std::vector<u32>{90, 60, 30}));
    EXPECT_EQ(colour(kGhost, 90, 60, 30), shuffled) << "a ghost keeps its colour";
    EXPECT_EQ(colour(kGhost, 0, 0, 0), (std::vector<u32>{0, 0, 0})) << "black stays black";
    EXPECT_EQ(colour(kChair, 90, 60, 30), (std::vector<u32>{90, 60, 30}));
    // The brightest channel sets the level: the shuffled colour's own brightest channel is m * 3,
    // held at 255.
    EXPECT_EQ(*std::max_element(shuffled.begin(), shuffled.end()), 255u);
    // Three bytes from 0x83FFFFFE would end at 0x84000000, one past the last valid address, so not
    // even the first may be written.
    wr8(0x83FFFFFE, 9);
    tintGhostColor(kGhost, 0x83FFFFFE); // the bytes would run past the window
    EXPECT_EQ(rd8(0x83FFFFFE), 9u);

    int out[3] = {-1, -1, -1};
    EXPECT_TRUE(ghostShuffleColor(kGhost, out));
    for (int v : out) EXPECT_TRUE(v >= 40 && v <= 255) << v;
    // The -1 values show that the output is left alone when the function returns false for
    // something that is not a ghost.
    int untouched[3] = {-1, -1, -1};
    EXPECT_FALSE(ghostShuffleColor(kChair, untouched));
    EXPECT_EQ(untouched[0], -1);

    // Disco alone still cycles the ghosts, starting from their shuffled hue.
    w.ghost_color_shuffle = false;
    w.disco = true;
    EXPECT_EQ(colour(kGhost, 90, 60, 30), shuffled) << "frame 0: the shuffled hue";
    Ctx c;
    // sillyWorldFrame moves the disco cycle on. The setting and the input colour stay the same, so
    // only the passing frames can change the result.
    for (int i = 0; i < 50; i++) sillyWorldFrame(c);
    EXPECT_NE(colour(kGhost, 90, 60, 30), shuffled);
    float light[3];
    discoLightColor(light);
    for (float v : light) EXPECT_TRUE(v >= 0.08f && v <= 1.0f) << v;
}

TEST_F(SillyWorld, HueToRgbAtTheSixCorners) {
    struct Case {
        float h, r, g, b;
    };
    // Hue is a fraction of a full turn and wraps both ways: 1.5 and -0.5 both land on 0.5, which
    // is cyan.
    const Case cases[] = {{0, 1, 0, 0},       {1.0f / 6, 1, 1, 0}, {2.0f / 6, 0, 1, 0}, {0.5f, 0, 1, 1},
                          {4.0f / 6, 0, 0, 1}, {5.0f / 6, 1, 0, 1}, {1.5f, 0, 1, 1},    {-0.5f, 0, 1, 1}};
    for (const Case& k : cases) {
        float rgb[3];
        hueToRgb(k.h, rgb);
        // Sixths have no exact float value, so the corners are compared with a small tolerance.
        EXPECT_NEAR(rgb[0], k.r, 1e-5) << k.h;
        EXPECT_NEAR(rgb[1], k.g, 1e-5) << k.h;
        EXPECT_NEAR(rgb[2], k.b, 1e-5) << k.h;
    }
}

TEST_F(SillyWorld, TheGhostLightIsTintedOnlyInTheGhostLayer) {
    port::settings().silly_world.ghost_color_shuffle = true;
    // ghostTintLight is given no actor, so a ghost is tinted first to set up the state it works
    // from.
    tintGhostColor(kGhost, 0x80640000);
    u8 rgba[4] = {100, 50, 20, 77};
    ghostTintLight(rgba);
    EXPECT_EQ(rgba[0], 100);
    setDrawClass(1); // the enhanced lighting draws the ghost layer
    ghostTintLight(rgba);
    EXPECT_NE(std::vector<u8>(rgba, rgba + 3), (std::vector<u8>{100, 50, 20}));
    EXPECT_EQ(rgba[3], 77) << "alpha stays";
}

TEST_F(SillyWorld, MoonGravityChangesTheConstantsForTheCallOnly) {
    constexpr u32 kR13 = 0x80500000;
    // The constants lie at negative offsets from r13. Two belong to the coin function and one to
    // the bill function, and the bodies below record what each function sees while it runs.
    wrf(kR13 - 0x16A8, 1.0f);
    wrf(kR13 - 0x16A4, 0.5f);
    wrf(kR13 - 0x1964, 2.0f);
    static float seen[3];
    g->setBody("fn_80157030", [](Ctx&) {
        seen[0] = rdf(kR13 - 0x16A8);
        seen[1] = rdf(kR13 - 0x16A4);
    });
    g->setBody("fn_8015066C", [](Ctx&) { seen[2] = rdf(kR13 - 0x1964); });
    Ctx c;
    c.r[13] = kR13;
    // The scale is set while moon gravity is still off, to show that the scale alone changes
    // nothing.
    port::settings().silly_world.moon_gravity_scale = 0.25f;
    hookCoinGrain(c);
    EXPECT_EQ(seen[0], 1.0f) << "off: untouched";
    port::settings().silly_world.moon_gravity = true;
    hookCoinGrain(c);
    hookBillGrain(c);
    EXPECT_EQ(seen[0], 0.25f);
    // The second coin constant rises as gravity falls: 0.5 + (1 - 0.25) * 0.17 = 0.6275.
    EXPECT_NEAR(seen[1], 0.5f + 0.75f * 0.17f, 1e-6);
    // Bills are slowed less than coins: at scale 0.25 their constant is multiplied by 0.625, which
    // gives 1.25.
    EXPECT_EQ(seen[2], 2.0f * 0.625f);
    EXPECT_EQ(rdf(kR13 - 0x16A8), 1.0f);
    EXPECT_EQ(rdf(kR13 - 0x16A4), 0.5f);
    EXPECT_EQ(rdf(kR13 - 0x1964), 2.0f);

    // A low scale is held at 0.05; the float after the coin gravity at 0.9; back also on a thread exit.
    port::settings().silly_world.moon_gravity_scale = 0.01f;
    // With the scale held at 0.05 the sum would be 0.85 + 0.95 * 0.17 = 1.0115, so this starting
    // value reaches the 0.9 limit.
    wrf(kR13 - 0x16A4, 0.85f);
    hookCoinGrain(c);
    EXPECT_EQ(seen[0], 0.05f);
    EXPECT_EQ(seen[1], 0.9f);
    // A guest thread can end in the middle of the call by throwing. The constants are shared by
    // later calls, so they must be restored during unwinding as well, and the exception must still
    // reach the caller.
    g->setBody("fn_80157030", [](Ctx&) { throw sched::ThreadExit{}; });
    EXPECT_THROW(hookCoinGrain(c), sched::ThreadExit);
    EXPECT_EQ(rdf(kR13 - 0x16A8), 1.0f);
    EXPECT_EQ(rdf(kR13 - 0x16A4), 0.85f);

    constexpr u32 kFall = 0x80650000;
    // Treasure keeps its value in the object itself, at +0x30 from r3, so here a field is scaled
    // and restored instead of a shared constant.
    wrf(kFall + 0x30, 4.0f);
    g->setBody("fn_800CD1F4", [](Ctx& c) { seen[0] = rdf(c.r[3] + 0x30); });
    port::settings().silly_world.moon_gravity_scale = 0.5f;
    c.r[3] = kFall;
    hookTreasureFall(c);
    EXPECT_EQ(seen[0], 2.0f);
    EXPECT_EQ(rdf(kFall + 0x30), 4.0f);
}

TEST_F(SillyWorld, ConfettiFollowsEveryBurstThatSpillsSomething) {
    constexpr u32 kPos = 0x80660000;
    port::settings().silly_world.confetti_coins = true;
    Ctx c;
    c.r[3] = kPos;
    // Only the low byte of the count matters. 0x100 therefore spills nothing, and the burst
    // function is the only call recorded.
    c.r[5] = 0x100; // a count whose low byte is 0
    hookCoinBurst(c);
    EXPECT_EQ(g->names(), (std::vector<std::string>{"fn_801589A8"}));
    c.r[3] = kPos;
    c.r[5] = 3;
    hookCoinBurst(c);
    std::vector<u32> effects;
    // The list still holds both burst calls, so it is filtered by name to leave the confetti.
    for (const tktest::FakeGuest::Call& call : g->calls) {
        if (call.name != "fn_80164F5C") continue;
        effects.push_back(call.ctx.r[3]);
        EXPECT_EQ(call.ctx.r[4], kPos);
        // r5 points to a vector whose first value is 0 and second is 1, the same for each effect.
        EXPECT_EQ(rdf(call.ctx.r[5] + 4), 1.0f);
        EXPECT_EQ(rdf(call.ctx.r[5]), 0.0f);
    }
    EXPECT_EQ(effects, (std::vector<u32>{62, 64, 66, 68}));
    // The confetti calls need other values in r3 to r5, so the hook must not make them with the
    // game's own registers.
    EXPECT_EQ(c.r[3], kPos) << "the hook's context is the game's";

    patchtest::reset(*g);
    c.r[3] = kPos;
    // The bill hook takes its count from r6, where the coin hook uses r5. The five calls expected
    // are the burst itself and four effects.
    c.r[6] = 9;
    hookBillBurst(c);
    EXPECT_EQ(g->calls.size(), 5u);
    port::settings().silly_world.confetti_coins = false;
    patchtest::reset(*g);
    hookBillBurst(c);
    EXPECT_EQ(g->calls.size(), 1u);
}

TEST_F(SillyWorld, OnlyTheHerosVoiceClipsArePitched) {
    constexpr u32 kHandle = 0x80670000, kSound = 0x80671000;
    wr32(kHandle, kSound);
    // Makes one pitch request and returns the pitch passed in f1, or 0 when no call was made. The
    // stored argument is the id the sound object holds now, which can differ from the id asked
    // for.
    auto pitched = [&](u32 id, u32 stored, float pitch) {
        patchtest::reset(*g);
        wr32(kHandle, kSound);
        wr32(kSound + 8, stored);
        port::settings().silly_world.tamro_voice_pitch = pitch;
        Ctx c;
        // A marker value: the hook has to hand the game's r3 back unchanged.
        c.r[3] = 0x1234;
        silly::voicePitch(c, id, kHandle);
        EXPECT_EQ(c.r[3], 0x1234u);
        return g->calls.size() == 1 ? g->calls[0].ctx.f[1] : 0.0;
    };
    EXPECT_EQ(pitched(0x2805, 0x2805, 1.5f), 1.5);
    EXPECT_EQ(g->calls[0].ctx.r[3], kSound);
    EXPECT_EQ(g->calls[0].ctx.r[4], 0u);
    // Pitch is capped at 2, so 9 comes out as 2.
    EXPECT_EQ(pitched(0x2805, 0x2805, 9.0f), 2.0);
    EXPECT_EQ(pitched(0x2805, 0x2805, 1.0f), 0.0) << "pitch 1: untouched";
    EXPECT_EQ(pitched(0x3805, 0x3805, 1.5f), 0.0) << "not a voice clip";
    // A handle can be reused for another sound, so the id at +8 is compared with the requested one
    // before anything is pitched.
    EXPECT_EQ(pitched(0x2805, 0x2806, 1.5f), 0.0) << "the handle holds another sound now";
}

} // namespace
