// The hero-shadow hooks on the fake guest: the fade after a jump, the offscreen caster pass and its
// closing, the camera fields around the game's function, the refit bounds and the rooms-lit switch.
#include "lighting/lighting_env.h"

#include "recomp/gx/gx_hle.h"
#include "recomp/menu_services.h"
#include "support/captured_output.h"

#include <cmath>

namespace lighttest {
namespace {

constexpr u32 kArg = 0x80480000;
constexpr u32 kColour = 0x804D07E0 + 4;

void lightOn(int mapSize = 0) {
    port::settings().enhanced_lighting.enabled = true;
    port::settings().enhanced_lighting.shadow_map_size = mapSize;
    applyEnhancedSettings();
}

// The light camera and the player's view.
void shadowCamera() {
    camera(0, 300, 800, 0, 100, 0);
    putVec(kCamera + 24, 0, 1, 0);       // up
    putVec(kCamera + 36, 0, 1000, 200);  // light eye
    putVec(kCamera + 48, 0, 0, 0);       // light target
    putFloat(kCamera + 144, 60);         // view field of view
    putFloat(kCamera + 148, 1.3333f);    // aspect
    putFloat(kCamera + 160, 30);         // light field of view
    putFloat(kCamera + 164, 100);        // near
    putFloat(kCamera + 168, 2000);       // far
}

std::vector<Ext> casterPass(u32 caster = 1, u32 refit = 1) {
    wr32(kArg + 160, caster);
    wr32(kArg + 164, refit);
    return sent([] {
        Ctx setup = gxgame::context();
        hook(lighting::kShadowLightSetup, setup);
        Ctx c = gxgame::context({kArg});
        hook(lighting::kHeroShadow, c);
        Ctx copy = gxgame::context();
        hook(lighting::kShadowCopy, copy);
    });
}

TEST(HeroShadow, FadesInOverSixCasterPassesAfterAJump) {
    fresh();
    lightOn();
    shadowCamera();
    std::vector<u32> alphas;
    for (int pass = 0; pass < 8; pass++) {
        wr32(kColour, 0x112233C8); // alpha 200
        if (pass == 1) putVec(kCamera + 36, 3000, 1000, 200); // the light eye jumps 3000 units
        casterPass();
        alphas.push_back(rd32(kColour) & 0xFF);
        EXPECT_EQ(rd32(kColour) >> 8, 0x112233u);
    }
    EXPECT_EQ(alphas, (std::vector<u32>{200, 0, 15, 52, 100, 148, 185, 200}));
}

TEST(HeroShadow, OffscreenCasterPassAndCameraFieldsRestored) {
    fresh();
    lightOn(1);
    shadowCamera();
    std::vector<float> during;
    guest().setBody(lighting::kHeroShadow, [&](Ctx&) {
        for (u32 off : {148u, 160u, 164u, 168u}) during.push_back(rdf(kCamera + off));
    });
    const std::vector<Ext> e = sent([] {}); // nothing yet
    EXPECT_TRUE(e.empty());
    const std::vector<u8> bytes = gxgame::added([] { casterPass(); });
    // The caster pass ran offscreen at 2048 x 1536 and was closed after the copy.
    std::vector<u16> offscreen;
    for (const gxapi::Command& c : gxapi::split(bytes))
        if (c.op == 0x50 && (c.subcommand() == 0x39 || c.subcommand() == 0x3A)) {
            offscreen.push_back(c.subcommand());
            if (c.subcommand() == 0x39) {
                EXPECT_EQ(easel::gx::load_be32(&c.body[2]), 2048u);
                EXPECT_EQ(easel::gx::load_be32(&c.body[6]), 1536u);
            }
        }
    EXPECT_EQ(offscreen, (std::vector<u16>{0x39, 0x3A}));
    // During the game's function the refit values stood in the record; afterwards the game's own.
    ASSERT_EQ(during.size(), 4u);
    EXPECT_GE(during[2], 10.0f);
    EXPECT_LE(during[2], 100.0f) << "near never beyond the game's";
    EXPECT_GE(during[3], 2000.0f) << "far never short of the game's";
    EXPECT_LE(during[1], 150.0f);
    EXPECT_FLOAT_EQ(rdf(kCamera + 148), 1.3333f);
    EXPECT_FLOAT_EQ(rdf(kCamera + 160), 30);
    EXPECT_FLOAT_EQ(rdf(kCamera + 164), 100);
    EXPECT_FLOAT_EQ(rdf(kCamera + 168), 2000);
}

// A set-up whose copy hook never ran leaves no offscreen pass open: the scene end and the next
// set-up close it.
TEST(HeroShadow, AnOpenCasterPassIsClosedAtTheSceneEndAndTheNextSetUp) {
    fresh();
    lightOn(1);
    shadowCamera();
    auto offscreenCommands = [](const std::vector<u8>& bytes) {
        std::vector<u16> out;
        for (const gxapi::Command& c : gxapi::split(bytes))
            if (c.op == 0x50 && (c.subcommand() == 0x39 || c.subcommand() == 0x3A)) out.push_back(c.subcommand());
        return out;
    };
    wr32(kArg + 160, 1);
    std::vector<u8> bytes = gxgame::added([] {
        Ctx c = gxgame::context({kArg});
        hook(lighting::kHeroShadow, c);
        hook(lighting::kHeroShadow, c); // no copy in between
    });
    EXPECT_EQ(offscreenCommands(bytes), (std::vector<u16>{0x39, 0x3A, 0x39}));
    bytes = gxgame::added([] {
        Ctx v = gxgame::context({0});
        hook(lighting::kDrawView, v);
    });
    EXPECT_EQ(offscreenCommands(bytes), (std::vector<u16>{0x3A}));
    EXPECT_FALSE(shadowHookState().offscreenOpen);
}

// A set-up inside the main view whose copy hook never runs: the main view's end ends the caster pass
// (once logged), so the next main view's draws are its own again (draw class 1), not casters (0).
TEST(HeroShadow, ACasterPassWithoutItsCopyEndsWithTheMainView) {
    fresh({{"TK_SHADOW_SNAP", "1"}}); // the snap mode whose capture bracket spans the caster pass
    lightOn();
    shadowCamera();
    wr32(kArg + 160, 1);
    guest().setBody(lighting::kDrawView, [](Ctx&) {
        Ctx c = gxgame::context({kArg});
        hook(lighting::kHeroShadow, c);
    });
    tktest::captureStdout();
    std::vector<Ext> views[3];
    views[0] = mainView();
    guest().setBody(lighting::kDrawView, {});
    views[1] = mainView();
    guest().setBody(lighting::kDrawView, [](Ctx&) {
        Ctx c = gxgame::context({kArg});
        hook(lighting::kHeroShadow, c);
    });
    views[2] = mainView();
    const std::string out = tktest::capturedStdout();
    const std::string line = "[shadow] a caster pass had no copy; ended at the scene end";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << "logged once: " << out;
    for (int v = 0; v < 3; v++) {
        std::vector<u8> classes;
        for (const Ext& e : views[v])
            if (e.sub == 0x52) classes.push_back(e.payload[0]);
        // Each view begins with its ordinary draws and ends with 0 (views 0 and 2 from their caster pass on).
        EXPECT_EQ(classes, (std::vector<u8>{1, 0})) << "main view " << v;
    }
    EXPECT_FALSE(shadowCasterPass());
    EXPECT_FALSE(shadowHookState().bracketOpen);
}

TEST(HeroShadow, RefitBounds) {
    fresh();
    shadowCamera();
    ShadowRefit r;
    struct Case {
        float lightFov, nearZ, farZ;
    };
    for (const Case& c : {Case{30, 100, 2000}, Case{10, 50, 300}, Case{170, 100, 2000}, Case{30, 5, 100000}}) {
        putFloat(kCamera + 160, c.lightFov);
        putFloat(kCamera + 164, c.nearZ);
        putFloat(kCamera + 168, c.farZ);
        ASSERT_TRUE(refitShadowCamera(kCamera, 1.3333f, 1.3333f, r)) << c.lightFov;
        EXPECT_LE(r.nearZ, c.nearZ);
        EXPECT_GE(r.farZ, c.farZ);
        EXPECT_LE(r.fov, 150.0001f);
        EXPECT_GE(r.fov, c.lightFov > 150 ? 0 : c.lightFov) << "never narrower than the game's";
        EXPECT_GE(r.aspect, 0.1f);
        EXPECT_LE(r.aspect, 10.0f);
    }
    // Degenerate input refuses: eye and target half a unit apart, far not beyond near.
    putVec(kCamera + 12, 0, 300, 800.5f);
    EXPECT_FALSE(refitShadowCamera(kCamera, 1.3333f, 1.3333f, r));
    shadowCamera();
    putFloat(kCamera + 168, 100.5f);
    EXPECT_FALSE(refitShadowCamera(kCamera, 1.3333f, 1.3333f, r));
}

// The view slices are clamped to the current room only when the room table is a cached MEM1 address.
TEST(HeroShadow, RefitClampsToTheRoomOnlyWithAMem1Table) {
    auto refitWith = [](u32 table) {
        fresh();
        shadowCamera();
        wr32(0x803A3CA0 + 12, 0); // room 0
        if (table) {
            wr32(0x804D8170, table);
            const int bounds[6] = {-150, -50, -150, 150, 400, 150};
            for (int i = 0; i < 6; i++) wr32(table + 8 + 4 * i, static_cast<u32>(bounds[i]));
        }
        ShadowRefit r;
        EXPECT_TRUE(refitShadowCamera(kCamera, 1.3333f, 1.3333f, r));
        return r;
    };
    const ShadowRefit none = refitWith(0), mem1 = refitWith(0x80490000), beyond = refitWith(0x81900000);
    EXPECT_TRUE(mem1.fov != none.fov || mem1.aspect != none.aspect || mem1.nearZ != none.nearZ ||
                mem1.farZ != none.farZ)
        << "the room clamp pulls the view slices in";
    EXPECT_EQ(beyond.fov, none.fov);
    EXPECT_EQ(beyond.aspect, none.aspect);
    EXPECT_EQ(beyond.nearZ, none.nearZ);
    EXPECT_EQ(beyond.farZ, none.farZ);
}

// TK_ROOMS_LIT hides the record's word only for a cached MEM1 record, and puts it back.
TEST(HeroShadow, RoomsLitOnlyForMem1Records) {
    struct Case {
        u32 record;
        bool hidden;
    };
    for (const Case& t : {Case{0x80490000, true}, Case{0x817FFF00, true}, Case{0x81800000, false},
                          Case{0x8FF00000, false}, Case{0, false}}) {
        fresh({{"TK_ROOMS_LIT", "1"}});
        wr32(0x803A3CA0 + 36, t.record);
        // Records in the host's guest window can be watched, MEM1 or not.
        const bool watched = t.record >= 0x80000000 && t.record < 0x81900000;
        if (watched) wr32(t.record + 172, 0x55);
        u32 seen = 0xFFFFFFFF;
        guest().setBody(lighting::kRoomsLit, [&](Ctx&) {
            if (watched) seen = rd32(t.record + 172);
        });
        Ctx c = gxgame::context();
        hook(lighting::kRoomsLit, c);
        ASSERT_EQ(guest().calls.size(), 1u);
        if (watched) {
            EXPECT_EQ(seen, t.hidden ? 0u : 0x55u) << std::hex << t.record;
            EXPECT_EQ(rd32(t.record + 172), 0x55u);
        }
    }
}

} // namespace
} // namespace lighttest
