// The main-view hook on the fake guest: what it sends down the GX stream around the game's own view
// function, with the lighting on, off and in A/B blocks.
#include "lighting/lighting_env.h"

#include "recomp/gx/gx_hle.h"
#include "recomp/menu_services.h"

#include <gmock/gmock.h>

namespace lighttest {
namespace {

using easel::gfx::enhanced::kLightMarker;

void enable(bool on = true) {
    port::settings().enhanced_lighting.enabled = on;
    applyEnhancedSettings();
}

std::vector<u16> subs(const std::vector<Ext>& e) {
    std::vector<u16> out;
    for (const Ext& x : e) out.push_back(x.sub);
    return out;
}

TEST(FrameDriver, TwentyTestLightsTheFirstSixteenShadowed) {
    fresh({{"TK_TEST_LIGHTS", "20"}, {"TK_XL_SHADOWS", "1,16"}});
    port::settings().enhanced_lighting.realistic_flashlight = 0;
    enable();
    camera(0, 200, 600, 0, 100, 0);
    hero(0, 0, 0);
    bool drawn = false;
    // The body stands in for the game's view function; the flag shows that the hook still runs it.
    guest().setBody(lighting::kDrawView, [&](Ctx&) { drawn = true; });

    const std::vector<Ext> e = mainView();
    EXPECT_TRUE(drawn);
    // Draw class 1 and material mode 0 as the view begins, the list, then class 0 and the scene end.
    ASSERT_THAT(subs(e), ::testing::ElementsAre(0x52, 0x55, 0x53, 0x52, 0x54));
    EXPECT_EQ(e[0].payload, std::vector<u8>{1});
    EXPECT_EQ(e[1].payload, std::vector<u8>{0});
    EXPECT_EQ(e[3].payload, std::vector<u8>{0});
    const std::vector<EnhancedLight> r = e[2].records();
    ASSERT_EQ(r.size(), 20u);
    std::vector<u32> ids, shadowed;
    for (const EnhancedLight& L : r) {
        ids.push_back(L.id);
        if (L.flags & 1) shadowed.push_back(L.id);
        EXPECT_EQ(L.flags & 6u, 6u);
        EXPECT_FLOAT_EQ(L.radius, 450.0f);
        EXPECT_FLOAT_EQ(L.intensity, 1.5f);
        EXPECT_LT(L.position[2], 0.0f) << "in front of the camera";
    }
    EXPECT_EQ(shadowed.size(), 16u);
    // The bound ends in 0x10, which is 16, the number of lights that may carry a shadow here.
    for (u32 id : shadowed) EXPECT_LT(id, 0x7E570010u);
    // The first frame of a shadow fades in: a quarter of full weight.
    for (const EnhancedLight& L : r) EXPECT_EQ(L.flags >> 8 & 0xFF, (L.flags & 1) ? 64u : 0u);
    EXPECT_EQ(frameLightCount(), 0u) << "the list is emptied for the next view";
}

TEST(FrameDriver, NoShadowBitWithExtraLightShadowsOff) {
    fresh({{"TK_TEST_LIGHTS", "20"}});
    port::settings().enhanced_lighting.extra_light_shadows = false;
    port::settings().enhanced_lighting.realistic_flashlight = 0;
    enable();
    camera(0, 200, 600, 0, 100, 0);
    hero(0, 0, 0);
    // Three views in a row, so a shadow that starts only after the first is caught too. The mask
    // 0xFF01 tests the shadow bit and the fade weight in bits 8 to 15 at once.
    for (int frame = 0; frame < 3; frame++) {
        const std::vector<Ext> e = mainView();
        ASSERT_EQ(e.size(), 5u);
        for (const EnhancedLight& L : e[2].records()) EXPECT_EQ(L.flags & 0xFF01u, 0u) << std::hex << L.id;
    }
}

TEST(FrameDriver, SixtyOneLightsAndThreeMarkers) {
    fresh();
    enable();
    camera(100, 200, 600, 700, 100, -1500);
    // 70 lights go in and 64 records come out: 61 lights, then the three markers in the last
    // places, so nine lights are left out.
    const std::vector<EnhancedLight> many = lights(70, 0, 0x80500000);
    addEnhancedLights(many.data(), static_cast<u32>(many.size()));
    const std::vector<Ext> e = mainView();
    ASSERT_EQ(e.size(), 5u);
    const std::vector<EnhancedLight> r = e[2].records();
    ASSERT_EQ(r.size(), 64u);
    for (int i = 0; i < 61; i++) EXPECT_EQ(r[i].flags & kLightMarker, 0u);
    // The markers: the target snapped to 1024 (1024, 0, -1024) and the x and y axes scaled by 256.
    const float world[3][3] = {{1024, 0, -1024}, {1280, 0, -1024}, {1024, 256, -1024}};
    // The target goes to the nearest multiple of 1024: 700 is 0.68 of one and becomes 1024, 100
    // becomes 0, and -1500, at -1.46, becomes -1024.
    for (u32 k = 0; k < 3; k++) {
        const EnhancedLight& m = r[61 + k];
        EXPECT_EQ(m.flags, kLightMarker);
        EXPECT_EQ(m.id, 0xBEA0A000u + k);
        float v[3];
        ASSERT_TRUE(worldToView(world[k], v));
        for (int a = 0; a < 3; a++) EXPECT_FLOAT_EQ(m.position[a], v[a]);
        EXPECT_EQ(m.radius, 0.0f);
        EXPECT_EQ(m.intensity, 0.0f);
    }
}

TEST(FrameDriver, DisabledSendsNothingButStillEmptiesTheList) {
    fresh({{"TK_TEST_LIGHTS", "4"}});
    camera(0, 200, 600, 0, 100, 0);
    hero(0, 0, 0);
    enable(false);
    EXPECT_TRUE(mainView().empty());
    EXPECT_EQ(frameLightCount(), 0u);
    EXPECT_TRUE(sent([] { setDrawClass(1); }).empty());
    // Undoes the class set just above, so that it does not carry over into what runs next.
    setDrawClass(0);
}

TEST(FrameDriver, AbTestRunsInBlocksOfThirtyGameFrames) {
    fresh({{"TK_ENHANCED_AB", "30"}});
    enable();
    camera(0, 200, 600, 0, 100, 0);
    struct Case {
        u32 frame;
        bool lit;
    };
    // Counts the frames advanced so far and carries over between cases, so the cases must stand in
    // rising order. They sit on the block edges: in whole numbers (frame + 1) / 30 is 0 for 28, 1
    // for 29 and 58, 2 for 59 and 88, and 3 for 89, and the odd blocks are lit.
    u32 at = 0;
    for (const Case& c : {Case{0, false}, Case{28, false}, Case{29, true}, Case{58, true}, Case{59, false},
                          Case{88, false}, Case{89, true}}) {
        while (at < c.frame) {
            gxAdvanceFrameCount();
            at++;
        }
        const std::vector<Ext> e = mainView();
        if (c.lit) {
            EXPECT_THAT(subs(e), ::testing::ElementsAre(0x52, 0x55, 0x53, 0x52, 0x54)) << c.frame;
            EXPECT_EQ(e[0].payload[0], 1) << c.frame;
        } else {
            // Off blocks: draw class 0 and material mode 0 only, no list and no scene end.
            EXPECT_THAT(subs(e), ::testing::ElementsAre(0x52, 0x55)) << c.frame;
            EXPECT_EQ(e[0].payload[0], 0) << c.frame;
        }
    }
}

TEST(FrameDriver, DrawClassAndMaterialModeFollowChangesOnly) {
    fresh();
    enable();
    camera(0, 200, 600, 0, 100, 0);
    std::vector<Ext> inside;
    // The setters run inside the view's body because the start of the view has by then sent its
    // own class and material mode, and what is checked is the changes from there.
    guest().setBody(lighting::kDrawView, [&](Ctx&) {
        inside = sent([] {
            setDrawClass(1);
            setDrawClass(1);      // the same value: nothing
            setMaterialFlag(true); // a ghost draw gets no character material
            setDrawClass(0);      // back: class 1 and material 1
            setShadowCasterPass(true);
            setShadowCasterPass(false);
            setMaterialFlag(false);
        });
    });
    mainView();
    ASSERT_THAT(subs(inside), ::testing::ElementsAre(0x52, 0x52, 0x55, 0x52, 0x55, 0x52, 0x55, 0x55));
    // In order: class 1 goes out as 2; the repeat and the material flag send nothing; class 0
    // sends 1 and material 1; the caster pass sends 0 and 0, and its end 1 and 1 again; clearing
    // the flag sends material 0.
    const u8 values[] = {2, 1, 1, 0, 0, 1, 1, 0};
    for (size_t i = 0; i < inside.size(); i++) EXPECT_EQ(inside[i].payload[0], values[i]) << i;
}

TEST(FrameDriver, OtherViewsOnlyRunTheGame) {
    fresh({{"TK_TEST_LIGHTS", "4"}});
    enable();
    camera(0, 200, 600, 0, 100, 0);
    hero(0, 0, 0);
    const std::vector<Ext> e = sent([] {
        // The argument 2 makes this a view other than the main one. It is read back from r[3]
        // below, to show that the game's function ran once and with its argument unchanged.
        Ctx c = gxgame::context({2});
        hook(lighting::kDrawView, c);
    });
    EXPECT_TRUE(e.empty());
    ASSERT_EQ(guest().calls.size(), 1u);
    EXPECT_EQ(guest().calls[0].ctx.r[3], 2u);
}

TEST(FrameDriver, HeroShadowMapSize) {
    struct Case {
        const char* env;
        int setting;
        u32 size;
    };
    // Without the variable, settings 1 and 2 give 2048 and 4096, while 0 and 3 give no map. A
    // variable of 2 beats setting 1, and -1 leaves setting 2 in force.
    for (const Case& c : {Case{nullptr, 0, 0}, Case{nullptr, 1, 2048}, Case{nullptr, 2, 4096}, Case{nullptr, 3, 0},
                          Case{"2", 1, 4096}, Case{"-1", 2, 4096}}) {
        if (c.env) fresh({{"TK_SHADOW_MAP", c.env}});
        else fresh();
        port::settings().enhanced_lighting.shadow_map_size = c.setting;
        enable();
        EXPECT_EQ(shadowMapEnabled(), c.size) << (c.env ? c.env : "-") << " " << c.setting;
        // The size setting is still in place here, so the 0 comes from the lighting switch alone.
        enable(false);
        EXPECT_EQ(shadowMapEnabled(), 0u);
    }
}

} // namespace
} // namespace lighttest
