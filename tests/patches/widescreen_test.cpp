// Widescreen: the factor and FOV scale from settings, launch aspect and window; the culling-plane
// hook; the HUD scopes the HUD hooks open and what the GX replacements read of them; fill boxes and
// pictures extended to the display edges; the result-screen blink inside the model-draw chain.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "port/launch_options.h"
#include "port/settings/settings.h"
#include "recomp/patches/coop.h"
#include "recomp/gx/gx_capture.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/hook_chain.h"
#include "recomp/interp/capture_state.h"
#include "recomp/core/library_symbols.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/core/sched.h"
#include "recomp/tags/tag_hooks.h"
#include "recomp/patches/widescreen.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace recomp;

u32 gRenderW = 0, gRenderH = 0;

class Widescreen : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        recomp::testing::resetWidescreen();
        recomp::testing::setRenderSizeSource([](u32* w, u32* h) {
            *w = gRenderW;
            *h = gRenderH;
        });
        recomp::testing::setLibrarySymbol(LibraryRole::ScreenDraw, "test_screen_draw");
        recomp::testing::setLibrarySymbol(LibraryRole::PictureDraw, "test_picture_draw");
        recomp::testing::setLibrarySymbol(LibraryRole::FillBox, "test_fill_box");
        port::settings() = port::Settings{};
        port::launchOptions().aspect = 0;
        recomp::testing::resetCoop();
        setGxWidescreenHooks({});
    }
    void TearDown() override {
        port::settings() = port::Settings{};
        port::launchOptions().aspect = 0;
        recomp::testing::resetWidescreen();
        recomp::testing::resetCoop();
        unsetenv("TK_TEXTBOX_LOCK");
        interp::testing::resetTagHooks();
        interp::setGxCapture(nullptr);
    }
    // 16:9 with the HUD free to reach the edges.
    static void wideWithEdges() {
        port::settings().video.aspect = port::AspectMode::Wide16x9;
        port::settings().video.hud_keep_4x3 = false;
        updateWidescreenFactor();
    }
    tktest::FakeGuest* g = nullptr;
};

TEST_F(Widescreen, FactorFromTheSettingTheLaunchAspectAndTheWindow) {
    struct Case {
        const char* name;
        port::AspectMode mode;
        float launch;
        u32 w, h;
        float fov;
        float factor;
        bool widened;
        float fovUsed;
    };
    const Case cases[] = {
        {"16:9 setting", port::AspectMode::Wide16x9, 0, 0, 0, 1, 0.75f, true, 1},
        {"4:3 setting with a FOV scale", port::AspectMode::Original4x3, 0, 1920, 1080, 1.5f, 1.0f, true, 1.5f},
        {"window 1280x720", port::AspectMode::MatchWindow, 0, 1280, 720, 1, 0.75f, true, 1},
        {"minimised window", port::AspectMode::MatchWindow, 0, 0, 0, 1, 1.0f, false, 1},
        {"narrow window", port::AspectMode::MatchWindow, 0, 600, 800, 1, 1.0f, false, 1},
        {"unknown mode counts as window", static_cast<port::AspectMode>(9), 0, 1600, 1000, 1, 0.8333334f, true, 1},
        {"--aspect 1.3337 is 4:3", port::AspectMode::Wide16x9, 1.3337f, 0, 0, 1, 1.0f, false, 1},
        {"--aspect 1.335 is wide", port::AspectMode::Original4x3, 1.335f, 0, 0, 1, 0.99875f, true, 1},
        {"FOV scale 5 is used as 2", port::AspectMode::Original4x3, 0, 0, 0, 5, 1.0f, true, 2},
        {"FOV scale 0.1 is used as 0.5", port::AspectMode::Original4x3, 0, 0, 0, 0.1f, 1.0f, true, 0.5f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        port::settings().video.aspect = k.mode;
        port::settings().video.fov_scale = k.fov;
        port::launchOptions().aspect = k.launch;
        gRenderW = k.w;
        gRenderH = k.h;
        updateWidescreenFactor();
        EXPECT_NEAR(widescreenFactor(), k.factor, 1e-5);
        EXPECT_EQ(projectionWidened(), k.widened);
        EXPECT_EQ(ws::fovScale(), k.fovUsed);
    }
}

TEST_F(Widescreen, FovScaleWidensThroughTheHalfAngle) {
    const float x = static_cast<float>(1.0 / std::tan(M_PI / 6)); // 60 degrees vertical
    EXPECT_EQ(ws::horizontalFovScale(x), 1.0f);
    port::settings().video.fov_scale = 2;
    updateWidescreenFactor();
    EXPECT_NEAR(ws::horizontalFovScale(x), std::tan(M_PI / 6) / std::tan(M_PI / 3), 1e-5);
    EXPECT_EQ(ws::horizontalFovScale(0), 1.0f);
    EXPECT_EQ(ws::horizontalFovScale(-2), 1.0f);
    // Half an angle of 60 degrees doubled past 1.5 radians is held there.
    EXPECT_NEAR(ws::horizontalFovScale(static_cast<float>(1.0 / std::tan(0.9))), std::tan(0.9) / std::tan(1.5), 1e-5);
}

constexpr u32 kCamera = 0x80400000;

void camera(u32 x, u32 width, float fovDegrees, bool european = false) {
    wr32(kCamera + (european ? 0x1F8 : 0x1EC), x);
    wr32(kCamera + (european ? 0x200 : 0x1F4), width);
    wrf(kCamera + 0x90, fovDegrees);
}

// The culling arguments the original received.
std::pair<double, double> culled(tktest::FakeGuest& g, double f1, double f3) {
    Ctx c;
    c.r[3] = kCamera;
    c.f[1] = c.ps1[1] = f1;
    c.f[3] = c.ps1[3] = f3;
    const size_t before = g.calls.size();
    hookProjection(c);
    EXPECT_EQ(g.calls.size(), before + 1);
    return {g.calls.back().ctx.f[1], g.calls.back().ctx.f[3]};
}

TEST_F(Widescreen, TheCullingPlanesWidenForFullViewsOnly) {
    port::settings().video.aspect = port::AspectMode::Wide16x9;
    updateWidescreenFactor();
    camera(0, 640, 60);
    auto [f1, f3] = culled(*g, 2.0, 3.0);
    EXPECT_EQ(f1, 2.0);
    EXPECT_EQ(f3, static_cast<double>(static_cast<float>(3.0 / 0.75)));

    // The shadow pass draws from the light's camera.
    suspendWidescreenProjection(true);
    EXPECT_EQ(culled(*g, 2.0, 3.0), std::make_pair(2.0, 3.0));
    suspendWidescreenProjection(false);

    // A half view counts only in two-player mode.
    camera(320, 320, 60);
    EXPECT_EQ(culled(*g, 2.0, 3.0), std::make_pair(2.0, 3.0));
    coopState().modeOn = coopState().improvementsOn = true;
    EXPECT_EQ(culled(*g, 2.0, 3.0).second, static_cast<double>(static_cast<float>(4.0)));
    recomp::testing::resetCoop();
    camera(0, 320, 60);
    EXPECT_EQ(culled(*g, 2.0, 3.0), std::make_pair(2.0, 3.0));

    // A FOV scale divides both by its factor; without a field of view only the factor applies.
    port::settings().video.fov_scale = 2;
    updateWidescreenFactor();
    camera(0, 640, 60);
    const double k = 1.0 / ws::horizontalFovScale(static_cast<float>(1.0 / std::tan(M_PI / 6)));
    auto [g1, g3] = culled(*g, 2.0, 3.0);
    EXPECT_NEAR(g1, 2.0 * k, 1e-6);
    EXPECT_NEAR(g3, 3.0 * k / 0.75, 1e-5);
    camera(0, 640, 0);
    auto [h1, h3] = culled(*g, 2.0, 3.0);
    EXPECT_EQ(h1, 2.0);
    EXPECT_NEAR(h3, 4.0, 1e-6);

    // The European camera keeps its viewport 12 bytes further on.
    port::installState().runningRelease = 1;
    camera(0, 0, 60);
    camera(0, 640, 0, true);
    EXPECT_NEAR(culled(*g, 2.0, 3.0).second, 4.0, 1e-6);
    port::installState().runningRelease = 0;
}

TEST_F(Widescreen, AspectOneIsFourByThreeWithoutWideningTheView) {
    port::settings().video.aspect = port::AspectMode::Original4x3;
    updateWidescreenFactor();
    camera(0, 640, 60);
    EXPECT_EQ(culled(*g, 2.0, 3.0), std::make_pair(2.0, 3.0));
}

TEST_F(Widescreen, TheNinthHudScopeKeepsTheEighthOnTop) {
    for (s32 i = 1; i <= 9; i++) pushHudScope(i);
    EXPECT_EQ(ws::hudAnchorTop(), 8);
    popHudScope();
    EXPECT_EQ(ws::hudAnchorTop(), 8);
    popHudScope();
    EXPECT_EQ(ws::hudAnchorTop(), 7);
    for (int i = 0; i < 10; i++) popHudScope(); // more pops than pushes change nothing
    EXPECT_EQ(ws::hudAnchorTop(), 0);
    pushHudScope(3);
    EXPECT_EQ(ws::hudAnchorTop(), 3);
    popHudScope();
}

// Records what the GX replacements would read inside the original.
struct Seen {
    s32 anchor = 99, top = 99;
    bool anchored = false, fullWidth = false, pass = false;
};
Seen gSeen;
void noteScopes(Ctx&) {
    gSeen = {currentEdgeAnchor(), hudAnchorTop(), inEdgeAnchoredScope(), inFullWidthScope(), hudPassFlag()};
}

TEST_F(Widescreen, TheHealthMeterAndScannerReachTheEdgesOnlyWhenTheHudMayWiden) {
    g->setBody("fn_800417F8", noteScopes);
    g->setBody("fn_8003D634", noteScopes);
    Ctx c;
    // The default keeps the HUD in the 4:3 centre.
    port::settings().video.aspect = port::AspectMode::Wide16x9;
    updateWidescreenFactor();
    hookHealthMeter(c);
    EXPECT_EQ(gSeen.anchor, 0);
    EXPECT_TRUE(gSeen.anchored);

    wideWithEdges();
    hookHealthMeter(c);
    EXPECT_EQ(gSeen.anchor, -1);
    hookScannerScreen(c);
    EXPECT_EQ(gSeen.anchor, 1);
    EXPECT_EQ(currentEdgeAnchor(), 0); // closed after the call
    EXPECT_FALSE(inEdgeAnchoredScope());

    // Player 2's HUD pass: offset scopes are never edge-anchored.
    recomp::testing::setCoopSecondHudPass(true);
    hookScannerScreen(c);
    EXPECT_EQ(gSeen.top, -320);
    EXPECT_EQ(gSeen.anchor, 0);
    EXPECT_TRUE(gSeen.anchored);
    recomp::testing::setCoopSecondHudPass(false);

    // At 4:3 nothing is anchored.
    port::settings().video.aspect = port::AspectMode::Original4x3;
    updateWidescreenFactor();
    hookHealthMeter(c);
    EXPECT_EQ(gSeen.anchor, 0);
    EXPECT_FALSE(gSeen.anchored);
}

TEST_F(Widescreen, ViewSetupScopesFollowItsModeAndTwoPlayerState) {
    wideWithEdges();
    g->setBody("fn_800115F8", noteScopes);
    Ctx c;
    c.r[3] = 0; // the scan view's small main view
    hookViewSetup(c);
    EXPECT_TRUE(gSeen.pass);
    EXPECT_EQ(gSeen.anchor, 0);
    EXPECT_FALSE(hudPassFlag());
    c.r[3] = 1; // the scanner's live 3D view
    hookViewSetup(c);
    EXPECT_FALSE(gSeen.pass);
    EXPECT_EQ(gSeen.anchor, 1);
    // Two-player mode without its scanner view: no scope at all.
    coopState().modeOn = coopState().improvementsOn = true;
    hookViewSetup(c);
    EXPECT_FALSE(gSeen.anchored);
    recomp::testing::resetCoop();
}

TEST_F(Widescreen, PortraitTexturePassesStayWhereTheGameCopiesThem) {
    wideWithEdges();
    g->setBody("fn_801142C4", noteScopes);
    Ctx c;
    pushEdgeAnchor(1);
    hookPortraitTexturePass(c);
    EXPECT_FALSE(gSeen.anchored);
    EXPECT_TRUE(inEdgeAnchoredScope());
    popEdgeAnchor();
}

TEST_F(Widescreen, ThePortraitLatchHoldsOverConsecutiveFramesOnly) {
    wideWithEdges();
    g->setBody("fn_80114E18", noteScopes);
    Ctx c;
    wr32(0x804D846C, 3);
    hookEventPortrait(c);
    EXPECT_EQ(gSeen.anchor, 1);
    wr32(0x804D846C, 0);
    gxAdvanceFrameCount();
    hookEventPortrait(c); // the frame after: kept
    EXPECT_EQ(gSeen.anchor, 1);
    gxAdvanceFrameCount();
    gxAdvanceFrameCount();
    hookEventPortrait(c); // after a gap of two frames: cleared
    EXPECT_EQ(gSeen.anchor, 0);
}

u32 callFillBox(tktest::FakeGuest& g, s32 x, s32 width) {
    Ctx c;
    c.r[3] = static_cast<u32>(x);
    c.r[4] = 7;
    c.r[5] = static_cast<u32>(width);
    c.r[6] = 9;
    hookFillBox(c);
    return static_cast<u32>(g.calls.size());
}

TEST_F(Widescreen, FillBoxesReachTheDisplayEdgesInFullWidthScopes) {
    wideWithEdges();
    EXPECT_EQ(ws::edgeMargin(), 109);
    struct Case {
        s32 x, width, x2, width2;
    };
    const Case cases[] = {
        {0, 640, -109, 858},    // the whole screen
        {-5, 100, -109, 204},   // the left end moves out, the right end stays
        {100, 50, 100, 50},     // inside: unchanged
        {600, 40, 600, 149},    // reaching the right edge
    };
    beginFullWidthScope();
    for (const Case& k : cases) {
        callFillBox(*g, k.x, k.width);
        const tktest::FakeGuest::Call& call = g->calls.back();
        EXPECT_EQ(static_cast<s32>(call.ctx.r[3]), k.x2) << k.x << "+" << k.width;
        EXPECT_EQ(static_cast<s32>(call.ctx.r[5]), k.width2) << k.x << "+" << k.width;
        EXPECT_EQ(call.ctx.r[4], 7u);
        EXPECT_EQ(call.ctx.r[6], 9u);
    }
    endFullWidthScope();
    callFillBox(*g, 0, 640);
    EXPECT_EQ(g->calls.back().ctx.r[3], 0u);
    EXPECT_EQ(g->calls.back().ctx.r[5], 640u);
}

constexpr u32 kWipe = 0x80410000, kScreen = 0x80420000, kPicture = 0x80430000, kMtx = 0x80440000;

// An iris wipe that draws a full box and then the area-clear screen, whose picture spans the 4:3
// screen (texture coordinates 0..1); the wipe's record byte and the picture's shear as given.
std::vector<tktest::FakeGuest::Call> irisWipe(tktest::FakeGuest& g, u8 recordByte, float shear, float scale = 1) {
    patchtest::reset(g);
    wr32(0x803CFA50, kScreen);
    // Screen matrix row 0 (1, 0, 0, 0); the picture's own matrix the identity, sheared and scaled as asked.
    wrf(kMtx, 1);
    for (int r = 0; r < 3; r++) wrf(kPicture + 0x84 + 16 * r + 4 * r, 1);
    wrf(kPicture + 0x84 + 4, shear);
    wrf(kPicture + 0x84, scale);
    g.setBody("fn_80050524", [](Ctx&) {
        Ctx box;
        box.r[5] = 640;
        hookFillBox(box);
        Ctx screen;
        screen.r[3] = kScreen;
        hookScreenDraw(screen);
    });
    g.setBody("test_screen_draw", [](Ctx&) {
        Ctx pic;
        pic.r[3] = kPicture;
        pic.r[6] = 640;
        pic.r[7] = 480;
        pic.r[8] = kMtx;
        const double st[8] = {0, 0, 1, 0, 0, 1, 1, 1};
        for (int i = 0; i < 8; i++) setFloatReg(pic, i + 1, st[i]);
        hookPictureDraw(pic);
    });
    Ctx c;
    c.r[3] = kWipe;
    wr8(kWipe + 1, recordByte);
    hookIrisWipe(c);
    EXPECT_EQ(g.names(), (std::vector<std::string>{"fn_80050524", "test_fill_box", "test_screen_draw",
                                                   "test_picture_draw"}));
    EXPECT_FALSE(inFullWidthScope());
    return g.calls;
}

TEST_F(Widescreen, IrisWipesWidenTheirBoxesAndTheAreaClearPicture) {
    wideWithEdges();
    std::vector<tktest::FakeGuest::Call> calls = irisWipe(*g, 0, 0);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(static_cast<s32>(calls[1].ctx.r[3]), -109);
    const tktest::FakeGuest::Call& pic = calls[3];
    EXPECT_EQ(static_cast<s32>(pic.ctx.r[4]), -109);
    EXPECT_EQ(static_cast<s32>(pic.ctx.r[6]), 858);
    EXPECT_EQ(pic.ctx.f[1], static_cast<double>(static_cast<float>(-109.0 / 640)));
    EXPECT_EQ(pic.ctx.f[3], static_cast<double>(static_cast<float>(1 + 109.0 / 640)));
    EXPECT_EQ(pic.ctx.f[5], static_cast<double>(static_cast<float>(-109.0 / 640)));
    EXPECT_EQ(pic.ctx.f[8], 1.0);

    // A wipe whose record byte is set keeps its box; the area-clear picture is still extended.
    calls = irisWipe(*g, 1, 0);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].ctx.r[3], 0u);
    EXPECT_EQ(static_cast<s32>(calls[3].ctx.r[6]), 858);

    // A sheared picture is left alone.
    calls = irisWipe(*g, 0, 0.5f);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].ctx.r[4], 0u);
    EXPECT_EQ(calls[3].ctx.r[6], 640u);
    EXPECT_EQ(calls[3].ctx.f[3], 1.0);

    // A picture drawn at a thousandth of its size would need 54500 steps to reach the edge: x and width
    // are the call's signed 16-bit values, so the steps stop where they would wrap.
    calls = irisWipe(*g, 0, 0, 0.002f);
    ASSERT_EQ(calls.size(), 4u);
    const s32 x = static_cast<s32>(calls[3].ctx.r[4]), width = static_cast<s32>(calls[3].ctx.r[6]);
    EXPECT_EQ(x, static_cast<s16>(calls[3].ctx.r[4])) << x;
    EXPECT_EQ(width, 32767);
    EXPECT_EQ(x, 640 - 32767) << "every step the width can take goes to the left side";
    EXPECT_EQ(calls[3].ctx.f[1], static_cast<double>(static_cast<float>(x / 640.0)));
    EXPECT_EQ(calls[3].ctx.f[3], 1.0) << "the right side is not moved";
}

// Interpolation's side, recorded.
std::vector<std::string> gInterp;
struct Capturing : interp::GxCapture {
    bool isCapturing() override { return true; }
    void mark(const char* text) override { gInterp.push_back(std::string("mark ") + text); }
};

// Interpolation's open sections as the game's function sees them.
std::string sections() {
    const interp::CaptureState& s = interp::captureState();
    return "locked " + std::to_string(s.lockedDepth) + " group " + std::to_string(s.groupNesting) + " owner " +
           std::to_string(s.groupOwnerNesting);
}
constexpr const char* kClosed = "locked 0 group 0 owner 0";

// The text-box switch (TK_TEXTBOX_LOCK): 1 lock, 2 blend as one layout.
void textboxLock(const char* mode) {
    setenv("TK_TEXTBOX_LOCK", mode, 1);
    interp::testing::resetTagHooks();
}

TEST_F(Widescreen, TextBoxesStayWholeUnderInterpolationOnEveryWayOut) {
    static Capturing capture;
    interp::setGxCapture(&capture);
    g->setBody("fn_8003D634", [](Ctx&) { gInterp.push_back("original " + sections()); });
    g->setBody("fn_8003BE9C", [](Ctx&) {
        gInterp.push_back("original " + sections());
        throw sched::ThreadExit{};
    });
    g->setBody("fn_80045BDC", [](Ctx&) { gInterp.push_back("original " + sections()); });
    Ctx c;

    textboxLock("2");
    gInterp.clear();
    hookScannerScreen(c);
    EXPECT_EQ(gInterp, (std::vector<std::string>{"mark pko begin", "original locked 0 group 1 owner 0", "mark pko end"}));
    EXPECT_EQ(sections(), kClosed);

    gInterp.clear();
    EXPECT_THROW(hookScannerNoise(c), sched::ThreadExit);
    EXPECT_EQ(gInterp, (std::vector<std::string>{"mark pkonoise begin", "original locked 0 group 1 owner 0"}));
    EXPECT_EQ(sections(), kClosed) << "the group the thrown call reopened is closed";
    EXPECT_EQ(ws::hudAnchorTop(), 0);
    pushEdgeAnchor(-1);
    wideWithEdges();
    EXPECT_EQ(currentEdgeAnchor(), -1); // the thrown call's own scopes are gone
    popEdgeAnchor();

    textboxLock("1");
    gInterp.clear();
    hookRoomName(c);
    EXPECT_EQ(gInterp, (std::vector<std::string>{"mark roomname begin", "original locked 1 group 0 owner 0",
                                                 "mark roomname end"}));
    EXPECT_EQ(sections(), kClosed);
}

std::vector<std::string> gChain;

void interpTagLayer(Ctx& c, const HookCall& call) {
    gChain.push_back("tag scope");
    call.next(c);
    gChain.push_back("tag scope end");
}

TEST_F(Widescreen, TheResultModelDrawRunsTheBlinkAndTheTagScopeAroundOneOriginal) {
    static const void* token = registerHookLayer(&token, "fn_80059C54", kLayerInterpTags, &interpTagLayer);
    constexpr u32 kModel = 0x80450000;
    wr32(kModel + 0x2C, 1);
    g->setBody("fn_8005C9E4", [](Ctx& c) { gChain.push_back("blink " + std::to_string(c.r[3] == kModel)); });
    g->setBody("fn_80059C54", [](Ctx&) { gChain.push_back("draw"); });
    Ctx c;
    c.r[3] = kModel;
    c.lr = 0x8000F374;
    gChain.clear();
    hleLookup("fn_80059C54")(c);
    EXPECT_EQ(gChain, (std::vector<std::string>{"tag scope", "blink 1", "draw", "tag scope end"}));
    EXPECT_EQ(c.r[3], kModel);
    // Once per model and game frame.
    gChain.clear();
    hleLookup("fn_80059C54")(c);
    EXPECT_EQ(gChain, (std::vector<std::string>{"tag scope", "draw", "tag scope end"}));
    // Another caller: only the draw.
    gxAdvanceFrameCount();
    c.lr = 0x80001000;
    gChain.clear();
    hleLookup("fn_80059C54")(c);
    EXPECT_EQ(gChain, (std::vector<std::string>{"tag scope", "draw", "tag scope end"}));
}

} // namespace
