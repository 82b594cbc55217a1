// The doorway portal fix: the rectangle from the near-plane-clipped doorway, grown by one and held
// to the clip rectangle, only when one to three corners lie behind the near plane; the portal
// matrix widened for the game's computation and put back after.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/portal_fix.h"
#include "recomp/patches/widescreen.h"

#include <array>
#include <cstdlib>

namespace {

using namespace recomp;

constexpr u32 kPortalCamera = 0x803A3C98, kMainCamera = 0x803A3820;
constexpr u32 kDoorway = 0x80400000, kOut = 0x80400100, kClip = 0x80400200;

using Rect = std::array<s16, 4>;
using Corners = std::array<std::array<float, 3>, 4>;
Corners gCorners;
u32 gRoomVisible = 0;

void writeRect(u32 at, Rect r) {
    for (int i = 0; i < 4; i++) wr16(at + 2 * i, static_cast<u16>(r[i]));
}
Rect readRect(u32 at) {
    Rect r;
    for (int i = 0; i < 4; i++) r[i] = static_cast<s16>(rd16(at + 2 * i));
    return r;
}

class Portal : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        unsetenv("TK_PORTAL_FIX");
        recomp::testing::resetPortalFix();
        recomp::testing::resetWidescreen();
        port::settings() = port::Settings{};
        // Clip coordinates are the doorway's own (x, y, z, 1); the viewport 640 x 480.
        for (int j = 0; j < 4; j++) wrf(kPortalCamera + 0x258 + 16 * j + 4 * j, 1);
        writeRect(kPortalCamera, {0, 0, 640, 480});
        writeRect(kClip, {0, 0, 640, 480});
        g->setBody("fn_8001333C", [](Ctx&) { writeRect(kOut, {1, 2, 3, 4}); });
        g->setBody("fn_8001B278", [](Ctx& c) { c.r[3] = gRoomVisible; });
        g->setBody("fn_80018238", [](Ctx& c) {
            for (int i = 0; i < 4; i++)
                for (int k = 0; k < 3; k++) wrf(c.r[4] + 12 * i + 4 * k, gCorners[i][k]);
        });
        gRoomVisible = 0;
    }
    void TearDown() override {
        unsetenv("TK_PORTAL_FIX");
        recomp::testing::resetPortalFix();
        recomp::testing::resetWidescreen();
        port::settings() = port::Settings{};
    }
    static Rect run() {
        Ctx c;
        c.r[3] = kDoorway;
        c.r[4] = kOut;
        c.r[5] = kClip;
        hookPortal(c);
        EXPECT_EQ(c.r[3], kDoorway) << "the hook's context is the game's";
        return readRect(kOut);
    }
    tktest::FakeGuest* g = nullptr;
};

// A square doorway 1 unit wide at depth 0 with its last corners pushed behind the near plane
// (z < -1) to -2, so every edge crosses the plane at its middle.
Corners doorway(int behind) {
    Corners c = {{{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, {-0.5f, 0.5f, 0}}};
    for (int i = 0; i < behind; i++) c[3 - i][2] = -2;
    return c;
}

TEST_F(Portal, OnlyADoorwayAcrossTheNearPlaneIsClipped) {
    struct Case {
        int behind;
        Rect rect;
    };
    const Case cases[] = {
        {0, {1, 2, 3, 4}},         // in front: the game's rectangle
        {4, {1, 2, 3, 4}},         // wholly behind: the game's rectangle
        {1, {159, 119, 481, 361}}, // mapped corners and edge crossings, grown by one
        {2, {159, 239, 481, 361}},
        {3, {159, 239, 321, 361}},
    };
    for (const Case& k : cases) {
        gCorners = doorway(k.behind);
        EXPECT_EQ(run(), k.rect) << k.behind << " corners behind";
    }
}

TEST_F(Portal, TheClipRectangleLimitsTheResult) {
    gCorners = doorway(1);
    struct Case {
        Rect clip, result;
    };
    const Case cases[] = {
        {{200, 0, 300, 300}, {200, 119, 300, 300}},
        {{481, 0, 640, 480}, {0, 0, 0, 0}},  // touches only the grown edge
        {{500, 0, 640, 480}, {0, 0, 0, 0}},  // apart
        {{0, 361, 640, 480}, {0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        writeRect(kClip, k.clip);
        EXPECT_EQ(run(), k.result);
    }
}

TEST_F(Portal, TheSwitchAndTheGamesAnswerKeepTheGamesRectangle) {
    gCorners = doorway(1);
    gRoomVisible = 0x100; // only the low byte counts
    EXPECT_EQ(run(), (Rect{159, 119, 481, 361}));
    gRoomVisible = 1;
    EXPECT_EQ(run(), (Rect{1, 2, 3, 4}));
    gRoomVisible = 0;

    setenv("TK_PORTAL_FIX", "0", 1); // overrides the setting, which is on
    recomp::testing::resetPortalFix();
    EXPECT_EQ(run(), (Rect{1, 2, 3, 4}));
    setenv("TK_PORTAL_FIX", "", 1); // empty: on, whatever the setting
    recomp::testing::resetPortalFix();
    port::settings().enhancements.portal_clip_fix = false;
    EXPECT_EQ(run(), (Rect{159, 119, 481, 361}));
    unsetenv("TK_PORTAL_FIX");
    recomp::testing::resetPortalFix();
    EXPECT_EQ(run(), (Rect{1, 2, 3, 4}));
}

TEST_F(Portal, TheGameComputesWithTheWidenedMatrixWhichComesBackAfter) {
    port::settings().enhancements.portal_clip_fix = false;
    port::settings().video.aspect = port::AspectMode::Wide16x9;
    updateWidescreenFactor();
    wr32(kMainCamera + 0x1F4, 640);
    wrf(kMainCamera + 0x90, 60);
    wrf(kPortalCamera + 0x258 + 12, 2); // row 0's translation
    static float seen[3];
    g->setBody("fn_8001333C", [](Ctx&) {
        seen[0] = rdf(kPortalCamera + 0x258);
        seen[1] = rdf(kPortalCamera + 0x258 + 12);
        seen[2] = rdf(kPortalCamera + 0x268 + 4);
    });
    run();
    EXPECT_EQ(seen[0], 0.75f);
    EXPECT_EQ(seen[1], 1.5f);
    EXPECT_EQ(seen[2], 1.0f);
    EXPECT_EQ(rdf(kPortalCamera + 0x258), 1.0f);
    EXPECT_EQ(rdf(kPortalCamera + 0x258 + 12), 2.0f);

    // 4:3 without a FOV scale: the matrix is never touched.
    port::settings().video.aspect = port::AspectMode::Original4x3;
    updateWidescreenFactor();
    run();
    EXPECT_EQ(seen[0], 1.0f);
}

} // namespace
