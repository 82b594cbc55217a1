// The parameter block built from the settings, and the light selection with its shadow slots.
#include "lighting/lighting_env.h"

#include "recomp/menu_services.h"

#include "easel/enhanced/params.h"

namespace recomp {
easel::gfx::enhanced::EnhancedParams buildEnhancedParams();
namespace testing {
void setEnhancedClock(double (*clock)());
}
} // namespace recomp

namespace lighttest {
namespace {

TEST(Params, PresetsRewriteTheirSettingsAndTheTablesGiveAmounts) {
    struct Case {
        int preset;
        int lightsSetting; // extra_shadow_lights before the preset
        const char* xl;    // TK_XL_SHADOWS
        s32 soft, volumetric, count, mapSize, mode;
    };
    const Case cases[] = {
        {0, 2, nullptr, 0, 0, 2, 256, 1},     // Low
        {1, 2, nullptr, 1, 1, 2, 512, 1},     // Medium
        {2, 0, nullptr, 2, 1, 4, 512, 1},     // High
        {3, 2, nullptr, 3, 2, 8, 1024, 1},    // Ultra
        {4, 7, nullptr, 2, 1, 16, 512, 1},    // Custom keeps the settings; index clamped to 5
        {4, 2, "1", 2, 1, 4, 512, 1},         // the mode only
        {4, 2, "0,0,0", 2, 1, 0, 512, 0},     // count 0; size 0 is not an override
        {4, 2, "0,3,300", 2, 1, 3, 300, 0},
    };
    for (const Case& c : cases) {
        if (c.xl) fresh({{"TK_XL_SHADOWS", c.xl}});
        else fresh();
        port::EnhancedLightingSettings& s = port::settings().enhanced_lighting;
        s.preset = static_cast<port::EnhancedPreset>(c.preset);
        s.extra_shadow_lights = c.lightsSetting;
        applyEnhancedSettings();
        const auto b = buildEnhancedParams();
        EXPECT_EQ(b.soft_shadow_quality, c.soft) << c.preset;
        EXPECT_EQ(b.volumetric_quality, c.volumetric) << c.preset;
        EXPECT_EQ(b.extra_shadow_lights, c.count) << c.preset << " " << (c.xl ? c.xl : "");
        EXPECT_EQ(b.extra_shadow_map_size, c.mapSize) << c.preset << " " << (c.xl ? c.xl : "");
        EXPECT_EQ(b.extra_shadow_mode, c.mode) << c.preset;
    }
}

TEST(Params, EnvironmentOverridesAndClamps) {
    fresh({{"TK_ENHANCED", "1"}, {"TK_AO", "0"}, {"TK_REALISTIC_FLASHLIGHT", "5"}});
    port::EnhancedLightingSettings& s = port::settings().enhanced_lighting;
    s.preset = port::EnhancedPreset::Custom;
    s.extra_shadow_mode = 5;
    s.soft_shadow_quality = 9;
    auto b = buildEnhancedParams();
    EXPECT_TRUE(b.enabled);
    EXPECT_FALSE(b.ssao);
    EXPECT_EQ(b.realistic_flashlight, 3);
    EXPECT_EQ(b.extra_shadow_mode, 1);
    EXPECT_EQ(b.soft_shadow_quality, 3);
    s.extra_shadow_mode = -3;
    EXPECT_EQ(buildEnhancedParams().extra_shadow_mode, 0);
    applyEnhancedSettings();
    EXPECT_TRUE(enhancedEnabled()) << "the enabled byte follows the block";
}

double gNow = 0;
TEST(Params, PerformanceAbPhasesFollowTheClock) {
    fresh({{"TK_ENH_PERF_AB", "2,ssao"}});
    recomp::testing::setEnhancedClock([] { return gNow; });
    EXPECT_EQ(enhancedPerfAbPhase(), -1);
    const std::pair<double, int> steps[] = {{0.5, 0}, {2.5, 1}, {3.9, 1}, {4.1, 0}, {6.0, 1}};
    for (const auto& [t, phase] : steps) {
        gNow = t;
        applyEnhancedSettings();
        EXPECT_EQ(enhancedPerfAbPhase(), phase) << t;
    }
    // The "map" test switches the hero-shadow map off in phase 1 only.
    fresh({{"TK_ENH_PERF_AB", "2,map"}});
    port::settings().enhanced_lighting.enabled = true;
    port::settings().enhanced_lighting.shadow_map_size = 1;
    gNow = 2.5;
    applyEnhancedSettings();
    EXPECT_EQ(shadowMapEnabled(), 0u);
    gNow = 4.5;
    applyEnhancedSettings();
    EXPECT_EQ(shadowMapEnabled(), 2048u);
    recomp::testing::setEnhancedClock(nullptr);
}

// Lights at (0, 0, -10) with radius 100 score intensity x 100.
EnhancedLight scored(u32 id, float score, u32 flags = 1) {
    EnhancedLight L = lights(1, flags, 0)[0];
    L.position[2] = -10;
    L.radius = 100;
    L.intensity = score / 100;
    L.id = id;
    return L;
}

u32 flagsOf(const std::vector<EnhancedLight>& list, u32 n, u32 id) {
    for (u32 i = 0; i < n; i++)
        if (list[i].id == id) return list[i].flags;
    ADD_FAILURE() << std::hex << id << " not kept";
    return 0;
}

// Two slots held by A (100) and B (120); C waits. A holder yields once C's held score is above 1.35 x
// A's and A has held for more than 44 calls; C gets the slot once A's shadow has faded out.
TEST(ShadowSlots, AHolderYieldsToAClearlyStrongerWaiterAfterItsFadeRunsOut) {
    constexpr u32 A = 0x80600000, B = 0x80600100, C = 0x80600200;
    struct Case {
        float c;
        bool swaps;
    };
    // 150 swaps too: the swap rule (150 > 1.35 x 100) decides, whatever a note on the case may say.
    for (const Case& t : {Case{130, false}, Case{136, true}, Case{150, true}}) {
        fresh();
        port::settings().enhanced_lighting.extra_shadow_lights = 1; // two slots
        ASSERT_EQ(xlShadowCount(), 2u);
        std::vector<EnhancedLight> list;
        for (int call = 1; call <= 45; call++) {
            list = {scored(A, 100), scored(B, 120)};
            assignShadowSlots(list.data(), 2);
        }
        EXPECT_EQ(flagsOf(list, 2, A) >> 8 & 0xFF, 255u);
        int gained = 0;
        for (int call = 46; call <= 70 && !gained; call++) {
            list = {scored(A, 100), scored(B, 120), scored(C, t.c)};
            const u32 n = assignShadowSlots(list.data(), 3);
            if (flagsOf(list, n, C) & 1) gained = call;
        }
        if (t.swaps) EXPECT_EQ(gained, 59) << t.c << ": 13 calls after the yield at 46";
        else EXPECT_EQ(gained, 0) << t.c;
        EXPECT_TRUE(flagsOf(list, 3, B) & 1) << "B keeps its slot";
    }
}

TEST(ShadowSlots, KeptLightsWinTiesAndWeightsScaleWithTheFade) {
    fresh();
    // 65 equal lights: the 64 kept first stay kept when the 65th moves to the head of the list.
    std::vector<EnhancedLight> list = lights(65, 0, 0x80700000);
    EXPECT_EQ(assignShadowSlots(list.data(), 65), 64u);
    for (int call = 0; call < 3; call++) {
        list = lights(65, 0, 0x80700000);
        std::rotate(list.begin(), list.end() - 1, list.end());
        ASSERT_EQ(assignShadowSlots(list.data(), 65), 64u);
        for (u32 i = 0; i < 64; i++) EXPECT_NE(list[i].id, 0x80700040u);
    }

    // A requested weight scales with the fade while it fades in; a full fade gives the request.
    fresh();
    std::vector<u32> weights;
    for (int call = 0; call < 6; call++) {
        list = {scored(0x80800000, 100, 1 | 100u << 8)};
        assignShadowSlots(list.data(), 1);
        weights.push_back(list[0].flags >> 8 & 0xFF);
    }
    EXPECT_EQ(weights, (std::vector<u32>{25, 44, 58, 68, 76, 82}));
    fresh();
    for (int call = 0; call < 20; call++) {
        list = {scored(0x80800000, 100, 1 | 128u << 8)};
        assignShadowSlots(list.data(), 1);
    }
    EXPECT_EQ(list[0].flags >> 8 & 0xFF, 128u);
    // Lights behind the camera or without intensity are no candidates.
    list = {scored(0x80800010, 100), scored(0x80800020, 0)};
    list[0].position[2] = 200;
    EXPECT_EQ(assignShadowSlots(list.data(), 2), 0u);
}

TEST(ShadowSlots, ALightThatLeavesKeepsItsSlotForTwentyCalls) {
    fresh();
    port::settings().enhanced_lighting.extra_shadow_lights = 1;
    constexpr u32 A = 0x80600000, B = 0x80600100, C = 0x80600200;
    std::vector<EnhancedLight> list;
    for (int call = 0; call < 10; call++) {
        list = {scored(A, 100), scored(B, 120)};
        assignShadowSlots(list.data(), 2);
    }
    // A leaves for 20 calls while C waits: A's slot stays reserved.
    for (int call = 0; call < 20; call++) {
        list = {scored(B, 120), scored(C, 300)};
        assignShadowSlots(list.data(), 2);
        EXPECT_FALSE(list[0].id == C && (list[0].flags & 1)) << call;
    }
    list = {scored(A, 100), scored(B, 120), scored(C, 300)};
    assignShadowSlots(list.data(), 3);
    EXPECT_EQ(flagsOf(list, 3, A) >> 8 & 0xFF, 64u) << "back in time: its slot, fading in from 0";
    EXPECT_FALSE(flagsOf(list, 3, C) & 1);
}

TEST(LightList, AppendsWhatFitsAndDropsTheRest) {
    fresh();
    const std::vector<EnhancedLight> many = lights(510, 0, 0);
    addEnhancedLights(many.data(), 510);
    const std::vector<EnhancedLight> five = lights(5, 0, 0x80000010);
    addEnhancedLights(five.data(), 5);
    EXPECT_EQ(frameLightCount(), 512u);
    EXPECT_EQ(frameLights()[511].id, 0x80000011u);
    addEnhancedLights(five.data(), 5);
    EXPECT_EQ(frameLightCount(), 512u);
}

} // namespace
} // namespace lighttest
