// The light producers on the fake guest: room boxes, the camera transform and markers, ghost lights
// with their colour fallback and capture burst, and the ghost-hunt aid.
#include "lighting/lighting_env.h"

#include "recomp/gx/gx_hle.h"
#include "recomp/menu_services.h"

#include <cmath>

namespace lighttest {
namespace {

TEST(RoomBoxes, BoundsContainmentAndTheBox) {
    fresh();
    room(0, 0, 0, 0, 1000, 500, 800);
    room(1, 500, 0, 0, 1500, 500, 800); // overlaps room 0
    room(2, 0, 0, 0, 20001, 500, 800);  // too wide
    float lo[3], hi[3];
    EXPECT_TRUE(roomBounds(0, lo, hi));
    EXPECT_FALSE(roomBounds(2, lo, hi));
    EXPECT_FALSE(roomBounds(80, lo, hi));
    struct Case {
        float p[3];
        int room;
    };
    for (const Case& c : {Case{{1001, 10, 10}, 0}, Case{{1002, 10, 10}, 1}, Case{{700, 10, 10}, 0},
                          Case{{1501, 10, 10}, 1}, Case{{1502, 10, 10}, -1}, Case{{100, 502, 10}, -1}})
        EXPECT_EQ(roomContaining(c.p), c.room) << c.p[0] << "," << c.p[1];

    // The box relative to the light, in view axes (the identity view here); y widened by 20.
    camera(0, 0, 0, 0, 0, -1);
    EnhancedLight L = lights(1, 0, 0)[0];
    const float at[3] = {100, 50, 100};
    setLightRoomBox(L, 0, at);
    EXPECT_EQ(L.flags, 16u);
    const float centre[3] = {400, 200, 300};
    for (int a = 0; a < 3; a++) EXPECT_FLOAT_EQ(L.room_centre[a], centre[a]);
    EXPECT_FLOAT_EQ(L.room_axes[0][0], 500);
    EXPECT_FLOAT_EQ(L.room_axes[1][1], 270);
    EXPECT_FLOAT_EQ(L.room_axes[2][2], 400);

    // No box for a room without valid bounds, with TK_ROOM_BOX=0, or without a map.
    EnhancedLight M = lights(1, 0, 0)[0];
    setLightRoomBox(M, 2, at);
    EXPECT_EQ(M.flags, 0u);
    fresh({{"TK_ROOM_BOX", "0"}});
    room(0, 0, 0, 0, 1000, 500, 800);
    setLightRoomBox(M, 0, at);
    EXPECT_EQ(M.flags, 0u);
    fresh();
    setLightRoomBox(M, 0, at);
    EXPECT_EQ(M.flags, 0u);
    EXPECT_EQ(roomContaining(at), -1);
}

TEST(Markers, CameraTransformAndTestLightSwitch) {
    fresh({{"TK_TEST_LIGHTS", "100,300"}});
    camera(0, 0, 100, 0, 0, 0);
    float v[3];
    const float p[3] = {10, 20, 0};
    ASSERT_TRUE(worldToView(p, v));
    EXPECT_FLOAT_EQ(v[0], 10);
    EXPECT_FLOAT_EQ(v[1], 20);
    EXPECT_FLOAT_EQ(v[2], -100);
    camera(0, 500, 0, 0, 0, 0); // looking straight down
    EXPECT_FALSE(worldToView(p, v));

    hero(0, 0, 0);
    camera(0, 200, 600, 0, 100, 0);
    addTestLights();
    ASSERT_EQ(frameLightCount(), 64u);
    EXPECT_FLOAT_EQ(frameLights()[0].radius, 300);
    EXPECT_FLOAT_EQ(frameLights()[0].intensity, 1.5f);
    // A camera looking straight down gives no light and no marker.
    frameLightCount() = 0;
    camera(0, 500, 0, 0, 0, 0);
    addTestLights();
    EXPECT_EQ(frameLightCount(), 0u);
    std::vector<EnhancedLight> list = lights(64, 0, 0);
    EXPECT_EQ(addFlashlightLights(list.data(), 10), 10u);
}

// A ghost actor of type 5 (class `cls`) with colour bytes, at the origin, drawn with alpha 255.
constexpr u32 kGhost = 0x80420000;
constexpr u32 kTypes = 0x8033B590;
constexpr u32 kParams = 0x80430000;
void ghostActor(s32 cls, u8 r, u8 g, u8 b) {
    wr32(lighting::kActorTable + 4, kGhost);
    wr32(lighting::kActorCount, 2);
    wr32(kGhost + 60, 5);
    wr16(kTypes + 5 * 28 + 8, 8);
    wr16(kTypes + 5 * 28 + 20, static_cast<u32>(cls));
    wr8(kGhost + 227, 255);
    wr8(kGhost + 228, r);
    wr8(kGhost + 229, g);
    wr8(kGhost + 230, b);
    wr16(kGhost + 252, 30);
    // The type parameters: life 30, no element, colour (0, 0, 0).
    wr32(lighting::kTypeParamWord, kParams);
    wr32(kParams + 4, kParams + 0x100);
    wr32(kParams + 0x100 + 5 * 536 + 28, 30);
}

void ghostsOn() {
    port::settings().enhanced_lighting.enabled = true;
    applyEnhancedSettings();
    ASSERT_TRUE(ghostLightsActive());
}

// One light frame: the ghost is noted as drawn, then the update runs.
std::vector<EnhancedLight> ghostFrame(Ctx& c, bool drawn = true) {
    if (drawn) noteGhostDraw(kGhost, 255); // through the GX layer's note, as GXSetDstAlpha reports it
    frameLightCount() = 0;
    updateGhostLights(c);
    return {frameLights(), frameLights() + frameLightCount()};
}

TEST(GhostLights, DarkGhostsTakeTheClassColourAndClassOneIsDimmer) {
    struct Case {
        s32 cls;
        u8 rgb[3];
        u8 expected[3];
        float radius;
    };
    for (const Case& t : {Case{2, {5, 5, 5}, {150, 170, 255}, 560}, Case{3, {5, 5, 5}, {200, 140, 255}, 720},
                          Case{2, {255, 0, 0}, {255, 0, 0}, 560}}) {
        fresh();
        ghostsOn();
        camera(0, 0, 500, 0, 0, 0);
        ghostActor(t.cls, t.rgb[0], t.rgb[1], t.rgb[2]);
        guest().setBody("fn_8001CE1C", [](Ctx& x) { x.r[3] = 1; });
        Ctx c = gxgame::context();
        ghostFrame(c);
        const std::vector<EnhancedLight> out = ghostFrame(c);
        ASSERT_EQ(out.size(), 1u);
        float expected[3];
        linearNormalizedColor(t.expected[0], t.expected[1], t.expected[2], expected);
        for (int i = 0; i < 3; i++) EXPECT_FLOAT_EQ(out[0].color[i], expected[i]) << t.cls;
        EXPECT_NEAR(out[0].radius, t.radius, t.radius * 0.25f) << "the class radius, widened by the flare";
        EXPECT_EQ(out[0].id, kGhost);
        EXPECT_EQ(out[0].flags & 4u, 4u);
    }
    // The visibility test called the game with the ghost's room and -1, and the context came back.
    ASSERT_FALSE(guest().calls.empty());
    EXPECT_EQ(guest().calls.back().name, "fn_8001CE1C");
    EXPECT_EQ(guest().calls.back().ctx.r[4], 0xFFFFFFFFu);
}

TEST(GhostLights, ACaptureBurstsAndOutlivesTheGhost) {
    fresh();
    ghostsOn();
    camera(0, 0, 500, 0, 0, 0);
    ghostActor(2, 255, 255, 255);
    guest().setBody("fn_8001CE1C", [](Ctx& x) { x.r[3] = 1; });
    Ctx c = gxgame::context();
    for (int i = 0; i < 10; i++) ghostFrame(c);
    // Vacuumed, then its HP drops to 0: a capture starts and the light pulses up.
    logVacuumHold(kGhost);
    wr16(kGhost + 252, 0);
    const float before = ghostFrame(c)[0].intensity;
    EXPECT_STREQ(ghostLightState(kGhost).captureFrame ? "capturing" : "-", "capturing");
    float peak = before;
    for (int i = 0; i < 3; i++) peak = std::max(peak, ghostFrame(c)[0].intensity);
    EXPECT_GT(peak, before);
    // The actor disappears: a burst carries the pulse on at the last position and dies by age 45.
    wr32(lighting::kActorCount, 1);
    std::vector<EnhancedLight> out = ghostFrame(c, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, kGhost);
    EXPECT_EQ(ghostBurstCount(), 1u);
    int frames = 1;
    while (!ghostFrame(c, false).empty() && frames < 100) frames++;
    EXPECT_LE(frames, 45);
    EXPECT_EQ(ghostBurstCount(), 0u);
    EXPECT_TRUE(ghostLightStates().empty());
}

TEST(GhostLights, NothingWhileOffAndStatesAreDropped) {
    fresh();
    camera(0, 0, 500, 0, 0, 0);
    ghostActor(2, 255, 255, 255);
    Ctx c = gxgame::context();
    EXPECT_TRUE(ghostFrame(c).empty());
    EXPECT_TRUE(guest().calls.empty()) << "no game call while the ghost lights are off";
    EXPECT_TRUE(ghostLightStates().empty());
}

TEST(GhostHunt, IdleForTheFirst150LightFramesThenSteers) {
    fresh({{"TK_GHOST_HUNT", "1"}});
    ghostsOn();
    EXPECT_EQ(ghostHuntAiFilter(), 0xAu);
    camera(0, 0, 500, 0, 0, 0);
    hero(0, 0, 0);
    ghostActor(2, 255, 255, 255);
    putVec(kGhost + 68, 300, 0, 0);
    guest().setBody("fn_8001CE1C", [](Ctx& x) { x.r[3] = 1; });
    Ctx c = gxgame::context();
    int steered = 0;
    for (int frame = 0; frame < 200; frame++) {
        ghostFrame(c);
        u16 buttons = 0;
        s8 sx = 0, sy = 0, cy = 0;
        u8 rt = 0;
        ghostHuntAutopilot(&buttons, &sx, &sy, &cy, &rt);
        if (sx != 0 || sy != 0) {
            EXPECT_GT(lightFrame(), 149u);
            if (!steered) steered = static_cast<int>(lightFrame());
        }
    }
    EXPECT_GT(steered, 149) << "small steps back from a near ghost once the idle time is over";
}

// TK_GHOST_HUNT_PLAYER=2 drives player 2's actor, which the co-op frame work found through the game's
// player getter; the hero is left to port 1. The first steps back from the nearest ghost tell whose
// position the autopilot steered from: the hero stands left of the ghost, player 2 right of it.
TEST(GhostHunt, PlayerTwoHuntsWithPlayerTwosActorInCoop) {
    constexpr u32 kPlayer2 = 0x80401000;
    struct Case {
        const char* player;
        bool coop;
        int step; // sign of the first stick x the autopilot writes; 0: it never steers
    };
    for (const Case& t : {Case{"2", true, 1}, Case{"1", true, -1}, Case{"2", false, 0}}) {
        fresh({{"TK_GHOST_HUNT", "1"}, {"TK_GHOST_HUNT_PLAYER", t.player}});
        ghostsOn();
        camera(0, 0, 500, 0, 0, 0);
        hero(0, 0, 0);
        putVec(kPlayer2 + 68, 600, 0, 0);
        ghostActor(2, 255, 255, 255);
        putVec(kGhost + 68, 300, 0, 0);
        guest().setBody("fn_8001CE1C", [](Ctx& x) { x.r[3] = 1; });
        guest().setBody("fn_800E9750__Q24Mirl9EnManagerFl",
                        [](Ctx& x) { x.r[3] = x.r[3] == 0 ? kHero : x.r[3] == 1 ? kPlayer2 : 0; });
        // The mode switched on at a map load (port 2 already has its pad), then one frame of co-op work.
        Ctx c = gxgame::context();
        port::settings().enhancements.two_player = t.coop;
        wr32(0x804D807C, 0x80500000);
        coopOnMapLoad(c);
        hook("fn_800112F8", c);
        EXPECT_EQ(ghostHuntActor(), t.player[0] == '2' ? (t.coop ? kPlayer2 : 0u) : kHero) << t.player << t.coop;
        int step = 0;
        for (int frame = 0; frame < 200 && step == 0; frame++) {
            ghostFrame(c);
            u16 buttons = 0;
            s8 sx = 0, sy = 0, cy = 0;
            u8 rt = 0;
            ghostHuntAutopilot(&buttons, &sx, &sy, &cy, &rt);
            step = (sx > 0) - (sx < 0);
        }
        EXPECT_EQ(step, t.step) << "player " << t.player << (t.coop ? ", co-op on" : ", co-op off");
    }
}

TEST(GhostHunt, BeamMessagesGoToMatchingGhostsFarEnoughAway) {
    struct Case {
        const char* beam;
        u32 ai;
        float distance;
        bool sent;
    };
    for (const Case& t : {Case{"A3", 0xA, 300, true}, Case{"A3", 0x3, 300, true}, Case{"A3", 0x4, 300, false},
                          Case{"A", 0xA, 90, false}, Case{"A", 0xA, 450, false}}) {
        fresh({{"TK_GHOST_HUNT_BEAM", t.beam}});
        ghostsOn();
        camera(0, 0, 500, 0, 0, 0);
        hero(0, 0, 0);
        wr32(kHero + 4480, 1); // the vacuum is in use
        ghostActor(2, 255, 255, 255);
        putVec(kGhost + 68, t.distance, 0, 0);
        // Its thought: strategy with the AI id.
        constexpr u32 thought = 0x80440000, strategy = 0x80441000;
        wr32(thought + 2048, strategy);
        wr16(strategy + 14, t.ai);
        inspectGhostAi(kGhost, 0, thought, 0);
        guest().setBody("fn_8001CE1C", [](Ctx& x) { x.r[3] = 1; });
        Ctx c = gxgame::context();
        noteGhostDraw(kGhost, 255);
        ghostHuntViewStep(c);
        noteGhostDraw(kGhost, 255);
        guest().calls.clear();
        ghostHuntViewStep(c);
        int messages = 0;
        for (const auto& call : guest().calls)
            if (call.name == "fn_800C0F08") {
                messages++;
                EXPECT_EQ(call.ctx.r[3], thought);
                EXPECT_EQ(rd32(call.ctx.r[4]), 2u);
            }
        EXPECT_EQ(messages, t.sent ? 1 : 0) << t.beam << " " << t.ai << " " << t.distance;
        EXPECT_EQ(isHuntTarget(kGhost), t.sent);
    }
}

} // namespace
} // namespace lighttest
