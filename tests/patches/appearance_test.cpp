// Hero appearance on the fake guest: only the head joints move for a head scale, once per fresh set
// of joint matrices; the wobble spring settles; paper mode flattens along the facing axis and the
// carried device with it; the environment's overrides are an overlay the settings never store.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/patches/hero_appearance.h"
#include "recomp/patches/hero_model.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/tamro_looks.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

using namespace recomp;

constexpr u32 kInstance = 0x80700000, kModel = 0x80701000, kJoints = 0x80702000;
constexpr u32 kDevice = 0x80710000, kDeviceModel = 0x80711000, kDeviceJoints = 0x80712000;

HeroModelInfo gHero, gDevice;
u32 gFrame = 0;

const HeroModelInfo& analysis(u32 model) {
    static const HeroModelInfo none;
    return model == kModel ? gHero : model == kDeviceModel ? gDevice : none;
}

struct Joint {
    float rot[3][3];
    float pos[3];
};
Joint at(float x, float y, float z) { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {x, y, z}}; }

void writeJoints(u32 joints, const std::vector<Joint>& js) {
    for (size_t i = 0; i < js.size(); i++)
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++) wrf(joints + 48 * static_cast<u32>(i) + 16 * r + 4 * c, js[i].rot[r][c]);
            wrf(joints + 48 * static_cast<u32>(i) + 16 * r + 12, js[i].pos[r]);
        }
}
std::vector<float> readJoints(u32 joints, u32 n) {
    std::vector<float> v;
    for (u32 i = 0; i < n * 12; i++) v.push_back(rdf(joints + 4 * i));
    return v;
}
std::vector<float> row(const std::vector<float>& all, u32 joint) {
    return {all.begin() + 12 * joint, all.begin() + 12 * joint + 12};
}

class Appearance : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        for (const char* v : {"TK_HEAD_SCALE", "TK_BODY_SCALE", "TK_WOBBLE", "TK_PAPER", "TK_OUTFIT", "TK_HAT_COLOR",
                              "TK_SHIRT_COLOR", "TK_OVERALLS_COLOR", "TK_SHOES_COLOR", "TK_DRAFTMAW_COLOR"})
            unsetenv(v);
        recomp::testing::resetTamroLooks();
        recomp::testing::resetHeroAppearance();
        recomp::testing::setAppearanceFrameSource([] { return gFrame; });
        port::settings() = port::Settings{};
        recomp::testing::setHeroModelStandIn(&analysis);
        // Root, body, neck and head, standing at the origin.
        gHero = HeroModelInfo{};
        gHero.heroLike = true;
        gHero.jointCount = 4;
        gHero.neck = 2;
        gHero.headRoot = 3;
        gHero.headJoints = {0, 0, 1, 1};
        skeleton({at(0, 0, 0), at(0, 50, 0), at(0, 100, 0), at(0, 120, 0)});
    }
    void TearDown() override {
        recomp::testing::setHeroModelStandIn(nullptr);
        recomp::testing::resetHeroAppearance();
        recomp::testing::resetTamroLooks();
        port::settings() = port::Settings{};
    }
    static void skeleton(const std::vector<Joint>& js) {
        wr32(kInstance + 4, kModel);
        wr32(kInstance + 20, kJoints);
        wr16(kModel + 8, static_cast<u16>(js.size()));
        writeJoints(kJoints, js);
    }
    static void draw(u32 instance = kInstance) {
        Ctx c;
        c.r[3] = instance;
        hookJointScale(c);
    }
    tktest::FakeGuest* g = nullptr;
};

TEST_F(Appearance, DefaultsOnlyRunTheGamesFunction) {
    const std::vector<float> before = readJoints(kJoints, 4);
    draw();
    EXPECT_EQ(readJoints(kJoints, 4), before);
    EXPECT_EQ(g->names(), (std::vector<std::string>{"fn_80058850"}));
}

TEST_F(Appearance, AHeadScaleMovesOnlyTheHeadJointsOncePerFreshSet) {
    port::settings().silly_tamro.head_scale = 2;
    const std::vector<float> before = readJoints(kJoints, 4);
    draw();
    const std::vector<float> after = readJoints(kJoints, 4);
    EXPECT_EQ(row(after, 0), row(before, 0)) << "body joints unchanged";
    EXPECT_EQ(row(after, 1), row(before, 1));
    // The neck scaled about itself keeps its place; the head moves away from it twice as far.
    EXPECT_EQ(row(after, 2), (std::vector<float>{2, 0, 0, 0, 0, 2, 0, 100, 0, 0, 2, 0}));
    EXPECT_EQ(row(after, 3), (std::vector<float>{2, 0, 0, 0, 0, 2, 0, 140, 0, 0, 2, 0}));
    draw(); // the same matrices drawn again: not scaled on top of themselves
    EXPECT_EQ(readJoints(kJoints, 4), after);
    skeleton({at(0, 0, 0), at(0, 50, 0), at(0, 100, 0), at(0, 120, 0)}); // the game's next frame
    draw();
    EXPECT_EQ(readJoints(kJoints, 4), after);
    EXPECT_EQ(g->calls.size(), 3u);
}

TEST_F(Appearance, TheWobblySettlesStandingStillAndRestartsAfterAJump) {
    port::settings().silly_tamro.wobble = true;
    auto frameAt = [&](float x) {
        gFrame++;
        skeleton({at(x, 0, 0), at(x, 50, 0), at(x, 100, 0), at(x, 120, 0)});
        draw();
        return readJoints(kJoints, 4);
    };
    std::vector<float> j = frameAt(0);
    EXPECT_EQ(row(j, 3)[3], 0.0f) << "a fresh spring does not swing";
    // Walk for a while, then stop: the head lags, then settles upright.
    float swing = 0;
    for (int i = 1; i <= 20; i++) swing = std::max(swing, std::fabs(row(frameAt(static_cast<float>(3 * i)), 3)[3] - 3 * i));
    EXPECT_GT(swing, 0.5f);
    for (int i = 0; i < 300; i++) j = frameAt(60);
    EXPECT_NEAR(row(j, 3)[3], 60, 0.01) << "settled";
    EXPECT_NEAR(row(j, 3)[7], 120, 0.01);
    // A jump of more than 120 units starts the spring over: no swing.
    j = frameAt(400);
    EXPECT_NEAR(row(j, 3)[3], 400, 0.001);
    EXPECT_NEAR(row(j, 3)[7], 120, 0.001);
    // Asked again in the same game frame, nothing moves.
    const std::vector<float> again = readJoints(kJoints, 4);
    skeleton({at(400, 0, 0), at(400, 50, 0), at(400, 100, 0), at(400, 120, 0)});
    draw();
    EXPECT_EQ(readJoints(kJoints, 4), again);
}

TEST_F(Appearance, PaperFlattensAlongTheFacingAxisAndTheCarriedDeviceWithIt) {
    port::settings().silly_tamro.paper = true;
    // A 65-joint hero facing +x (joint 0 turned a quarter about y), every other joint at (10, 20, 30).
    Joint root = {{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}, {0, 0, 0}};
    std::vector<Joint> js(65, at(10, 20, 30));
    js[0] = root;
    gHero.jointCount = 65;
    gHero.neck = -1;
    gHero.headJoints.clear();
    skeleton(js);
    draw();
    const std::vector<float> after = readJoints(kJoints, 65);
    EXPECT_NEAR(row(after, 5)[3], 0.6f, 1e-5) << "6 % of its depth along the facing axis";
    EXPECT_NEAR(row(after, 5)[7], 20, 1e-5);
    EXPECT_NEAR(row(after, 5)[11], 30, 1e-5);
    EXPECT_NEAR(paperAxis().x, 1, 1e-6);

    gDevice = HeroModelInfo{};
    gDevice.carried = true;
    gDevice.jointCount = 2;
    wr32(kDevice + 4, kDeviceModel);
    wr32(kDevice + 20, kDeviceJoints);
    wr16(kDeviceModel + 8, 2);
    writeJoints(kDeviceJoints, {at(5, 0, 0), at(15, 7, 9)});
    draw(kDevice);
    const std::vector<float> dev = readJoints(kDeviceJoints, 2);
    EXPECT_NEAR(row(dev, 1)[3], 5 + 10 * 0.06f, 1e-5) << "flattened about its own root";
    EXPECT_NEAR(row(dev, 1)[7], 7, 1e-5);
}

TEST_F(Appearance, ImplausibleInstancesAndCountsLeaveTheGameAlone) {
    port::settings().silly_tamro.head_scale = 2;
    wr16(kModel + 8, 600);
    const std::vector<float> before = readJoints(kJoints, 4);
    draw();
    EXPECT_EQ(readJoints(kJoints, 4), before);
    // Joint matrices that would run past the end of the guest window.
    wr16(kModel + 8, 4);
    constexpr u32 kNearEnd = 0x83FEFFF0;
    writeJoints(kNearEnd, {at(0, 0, 0), at(0, 50, 0), at(0, 100, 0), at(0, 120, 0)});
    const std::vector<float> near = readJoints(kNearEnd, 4);
    wr32(kInstance + 20, kNearEnd);
    draw();
    EXPECT_EQ(readJoints(kNearEnd, 4), near);
    draw(0x7FFFFFF0);
    EXPECT_EQ(g->calls.size(), 3u);
}

TEST(JointHash, TheStartValueAndOneStep) {
    EXPECT_EQ(jointMatrixHash(0x80700000, 0), 0xCBF29CE484222325ull);
}

TEST_F(Appearance, EnvironmentOverridesAreAnOverlayTheSettingsNeverStore) {
    setenv("TK_HEAD_SCALE", "2.5", 1);
    setenv("TK_WOBBLE", "5", 1);
    setenv("TK_OUTFIT", "DORVO", 1);
    setenv("TK_HAT_COLOR", "0x123456zz", 1);
    port::settings().silly_tamro.body_scale = 10;
    TamroLooks l = tamroLooks();
    EXPECT_EQ(l.headScale, 2.5f);
    EXPECT_EQ(l.bodyScale, 3.0f) << "a stored size outside the range is held to it";
    EXPECT_TRUE(l.wobble);
    EXPECT_EQ(l.wobbleStrength, 3.0f);
    EXPECT_EQ(l.colour[kOutfitCap], 0x123456u) << "the colour variable wins over the preset";
    EXPECT_EQ(l.colour[kOutfitShirt], 0xE01818u);
    EXPECT_TRUE(l.partOn[kOutfitShoes]);
    EXPECT_FALSE(l.partOn[kOutfitDraftmaw]);
    // Nothing of it is in the record, nor in what a save writes.
    const port::SillyTamroSettings& s = port::settings().silly_tamro;
    EXPECT_EQ(s.head_scale, 1.0f);
    EXPECT_EQ(s.body_scale, 10.0f);
    EXPECT_FALSE(s.wobble);
    EXPECT_FALSE(s.hat_color_on);
    std::ostringstream ini;
    port::writeSettings(ini);
    EXPECT_NE(ini.str().find("head_scale=1\n"), std::string::npos) << ini.str();
    EXPECT_NE(ini.str().find("hat_color_on=false\n"), std::string::npos) << ini.str();
    // An edit in the menu drops that field's override.
    setHeadScale(1.5f);
    EXPECT_EQ(tamroLooks().headScale, 1.5f);
    EXPECT_EQ(s.head_scale, 1.5f);
    EXPECT_EQ(tamroLooks().colour[kOutfitShirt], 0xE01818u);
    for (const char* v : {"TK_HEAD_SCALE", "TK_WOBBLE", "TK_OUTFIT", "TK_HAT_COLOR"}) unsetenv(v);
}

TEST_F(Appearance, TheOutfitVariableNamesPresetsByTheirBeginning) {
    struct Case {
        const char* value;
        bool on;
        u32 hat;
    };
    const Case cases[] = {
        {"fexel", true, 0xF0D020},
        {"F", true, 0xF4F4F4},        // Fexel, then Fire Tamro: the last in the table wins
        {"Dorvoz", false, 0x3CA03C},  // a letter more than a name: nothing
        {"classic", false, 0x3CA03C},
        {"", false, 0x3CA03C},
    };
    for (const Case& k : cases) {
        setenv("TK_OUTFIT", k.value, 1);
        recomp::testing::resetTamroLooks();
        const TamroLooks l = tamroLooks();
        EXPECT_EQ(l.partOn[kOutfitCap], k.on) << k.value;
        EXPECT_EQ(l.colour[kOutfitCap], k.hat) << k.value;
    }
    setenv("TK_WOBBLE", "0", 1);
    port::settings().silly_tamro.wobble = true;
    port::settings().silly_tamro.wobble_strength = 2;
    recomp::testing::resetTamroLooks();
    EXPECT_FALSE(tamroLooks().wobble);
    EXPECT_EQ(tamroLooks().wobbleStrength, 2.0f);
    unsetenv("TK_WOBBLE");
    unsetenv("TK_OUTFIT");
}

} // namespace
