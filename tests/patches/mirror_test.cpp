// Mirror mode on the fake guest: the write-gather filter of the final screen copy, the stick
// records negated once however the hooks nest, the per-frame step with TK_MIRROR and the game scene,
// the two-player screen copy made once after the last view, the HUD positions and the wipe mirrored
// inside their passes, the scanner map's matrix, floats and marker, the hero's map effect, and the
// European game's own mirror code switched through its flag word.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "port/install_state.h"
#include "port/settings/settings.h"
#include "recomp/patches/coop.h"
#include "recomp/patches/hidden_korvath.h"
#include "recomp/core/hle.h"
#include "recomp/core/library_symbols.h"
#include "recomp/release.h"
#include "recomp/patches/widescreen.h"
#include "recomp/patches/mirror_world.h"
#include "recomp/core/mmio.h"
#include "recomp/patches/patch_guest.h"
#include "support/captured_output.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using namespace recomp;

constexpr u32 kScene = 0x804CFF98, kGameScene = 0x8021DB68, kViews = 0x804CFF90;
constexpr u32 kStick = 0x80540000;

class Mirror : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        port::settings() = port::Settings{};
        port::installState() = port::InstallState{};
        port::installState().usInstalled = true;
        for (const char* v : {"TK_MIRROR", "TK_HK_MIRROR"}) unsetenv(v);
        recomp::testing::resetHiddenKorvath();
        recomp::testing::resetMirror();
        recomp::testing::resetCoop();
        setPatch(60, false);
    }
    void TearDown() override {
        unsetenv("TK_MIRROR");
        port::settings() = port::Settings{};
        port::installState() = port::InstallState{};
        recomp::testing::resetHiddenKorvath();
        recomp::testing::resetMirror();
        recomp::testing::resetCoop();
        gatherPipeFilter = nullptr;
        setPatch(60, false);
        recomp::testing::resetWidescreen();
    }
    static void mirrorWorldOn() {
        port::settings().gameplay.mirror_world = true;
        wr32(kScene, kGameScene);
    }
    // 16:9 with the HUD free to reach the edges, so the anchor and full-width scopes count.
    static void wideWithEdges() {
        port::settings().video.aspect = port::AspectMode::Wide16x9;
        port::settings().video.hud_keep_4x3 = false;
        updateWidescreenFactor();
    }
    tktest::FakeGuest* g = nullptr;
};

// The quad's first 16-bit texture coordinate after each 4-byte write is mirrored (0x8000 is 1.0).
TEST_F(Mirror, GatherFilterMirrorsOnlyAfterAFourByteWrite) {
    struct Write {
        u32 value, size, want;
    } writes[] = {{0x12345678, 4, 0x12345678}, {0x0000, 2, 0x8000}, {0x0000, 2, 0x0000},
                  {0x3F800000, 4, 0x3F800000}, {0x8000, 2, 0x0000}, {0x2000, 2, 0x2000},
                  {7, 4, 7},                   {0x8001, 2, 0x8001}, {0x11, 1, 0x11},
                  {0x2000, 2, 0x2000}};
    for (const Write& w : writes) EXPECT_EQ(mirrorGatherFilter(w.value, w.size), w.want) << std::hex << w.value;
}

TEST_F(Mirror, ScreenCopyRunsUnderTheFilterOnlyWhileMirrored) {
    std::vector<u32> seen;
    g->setBody("fn_8005F8B8", [&](Ctx&) {
        seen.push_back(gatherPipeFilter ? gatherPipeFilter(0x1234, 4) : 0);
        seen.push_back(gatherPipeFilter ? gatherPipeFilter(0, 2) : 0);
    });
    const HleFn copy = hleLookup("fn_8005F8B8");
    Ctx c;
    copy(c);
    EXPECT_EQ(seen, (std::vector<u32>{0, 0}));
    mirrorWorldOn();
    seen.clear();
    copy(c);
    EXPECT_EQ(seen, (std::vector<u32>{0x1234, 0x8000}));
    EXPECT_EQ(gatherPipeFilter, nullptr);
}

TEST_F(Mirror, NestedStickHooksNegateOnce) {
    mirrorWorldOn();
    wrf(kStick + 0x44, 0.5f);
    wrf(kStick + 0x54, -0.25f);
    std::vector<float> inner;
    const HleFn outer = hleLookup("fn_800807EC"), nested = hleLookup("fn_800809CC");
    g->setBody("fn_800809CC", [&](Ctx&) {
        inner.push_back(rdf(kStick + 0x44));
        inner.push_back(rdf(kStick + 0x54));
    });
    g->setBody("fn_800807EC", [&](Ctx& c) {
        Ctx n;
        n.r[4] = kStick;
        nested(n);
        (void)c;
    });
    Ctx c;
    c.r[3] = kStick;
    outer(c);
    EXPECT_EQ(inner, (std::vector<float>{-0.5f, 0.25f}));
    EXPECT_EQ(rdf(kStick + 0x44), 0.5f);
    EXPECT_EQ(rdf(kStick + 0x54), -0.25f);

    // Through the record pointer at r4, and never without the mirror.
    const HleFn byPointer = hleLookup("fn_8007F9B8");
    std::vector<float> seen;
    g->setBody("fn_8007F9B8", [&](Ctx&) { seen.push_back(rdf(kStick + 0x44)); });
    wr32(kStick + 0x100, kStick);
    c.r[4] = kStick + 0x100;
    byPointer(c);
    port::settings().gameplay.mirror_world = false;
    byPointer(c);
    EXPECT_EQ(seen, (std::vector<float>{-0.5f, 0.5f}));
}

TEST_F(Mirror, FrameStepFollowsTheVariableAndTheScene) {
    struct Case {
        const char* env; // null: unset
        bool setting, scene, on;
    } cases[] = {{nullptr, true, true, true},  {nullptr, true, false, false}, {"0", true, true, false},
                 {"1", false, true, true},     {"", true, true, true},        {nullptr, false, true, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << (k.env ? k.env : "unset") << k.setting << k.scene);
        recomp::testing::resetMirror();
        if (k.env) setenv("TK_MIRROR", k.env, 1);
        else unsetenv("TK_MIRROR");
        port::settings().gameplay.mirror_world = k.setting;
        wr32(kScene, k.scene ? kGameScene : 0);
        tktest::captureStdout();
        mirrorFrame();
        const std::string out = tktest::capturedStdout();
        EXPECT_EQ(mirrorWorldActive(), k.on);
        EXPECT_EQ(g_patches[60] != 0, k.on);
        EXPECT_EQ(mirrorSnapshot(), k.on) << "the audio thread's snapshot";
        EXPECT_EQ(out.find("[mirror] on at guest frame") != std::string::npos &&
                      out.find("(mirror world)") != std::string::npos,
                  k.on)
            << out;
    }
    // Nothing is mirrored on the Japanese game.
    recomp::testing::resetMirror();
    unsetenv("TK_MIRROR");
    port::installState().runningRelease = 2;
    mirrorWorldOn();
    EXPECT_FALSE(mirrorWorldActive());
    port::installState().runningRelease = 0;
}

TEST_F(Mirror, TwoPlayerViewsGetOneCopyAfterTheLastView) {
    coopState().modeOn = coopState().improvementsOn = true;
    mirrorWorldOn();
    wr32(kViews, 2);
    const HleFn copy = hleLookup("fn_8005F8B8");
    Ctx c;
    c.r[3] = 0x1111;
    copy(c);
    copy(c);
    EXPECT_TRUE(g->calls.empty()) << "no copy while the views are drawn";
    mirrorDeferredCopy(c, 0);
    EXPECT_TRUE(g->calls.empty());
    mirrorDeferredCopy(c, 1);
    EXPECT_EQ(g->names(),
              (std::vector<std::string>{"fn_8005F8B8", "fn_80009B80__Fv", "TKDefaultOrthoView__Fv", "fn_8005DF84"}));
    EXPECT_EQ(c.r[3], 0x1111u);
    g->calls.clear();
    mirrorDeferredCopy(c, 1);
    EXPECT_TRUE(g->calls.empty()) << "made once";
    EXPECT_TRUE(mirrorSwapsCoopViews());
}

// HUD positions are mirrored only while the HUD projection runs (inside its centre anchor scope),
// after the position function's own work.
TEST_F(Mirror, HudPositionsAreMirroredInsideTheHudProjectionOnly) {
    constexpr u32 kPos = 0x80540200;
    const HleFn projection = hleLookup("fn_80041214"), position = hleLookup("fn_80009148");
    g->setBody("fn_80009148", [](Ctx& c) { wr16(c.r[5], 200); }); // the game works out x = 200
    wideWithEdges();
    pushEdgeAnchor(1); // the caller's scope: the projection runs in its own, centred
    std::vector<s32> anchors;
    std::vector<s16> xs;
    g->setBody("fn_80041214", [&](Ctx&) {
        anchors.push_back(ws::currentEdgeAnchor());
        for (u32 at : {kPos, 0x81800000u}) {
            Ctx p;
            p.r[5] = at;
            position(p);
        }
        xs.push_back(static_cast<s16>(rd16(kPos)));
    });
    Ctx c;
    projection(c);
    mirrorWorldOn();
    projection(c);
    EXPECT_EQ(xs, (std::vector<s16>{200, 440}));
    EXPECT_EQ(anchors, (std::vector<s32>{0, 0})) << "the projection runs anchored to the centre";
    EXPECT_EQ(ws::currentEdgeAnchor(), 1);
    popEdgeAnchor();
    // Outside the projection the position stays the game's.
    Ctx p;
    p.r[5] = kPos;
    position(p);
    EXPECT_EQ(static_cast<s16>(rd16(kPos)), 200);
}

// The wipe's rectangle (x0 + x1 = 624) moves 16 to the right inside a mirrored wipe, which runs in a
// full-width scope; other rectangles and other times are left alone.
TEST_F(Mirror, TheWipeRectangleIsMirroredInsideTheWipeOnly) {
    recomp::testing::setLibrarySymbol(LibraryRole::RectSet, "test_rect_set");
    wideWithEdges();
    std::vector<std::pair<u32, u32>> rects;
    g->setBody("test_rect_set", [&](Ctx& c) { rects.push_back({c.r[4], c.r[6]}); });
    std::vector<bool> fullWidth;
    g->setBody("fn_80055C54", [&](Ctx&) {
        fullWidth.push_back(ws::inFullWidthScope());
        for (u32 x0 : {8u, 10u}) {
            Ctx r;
            r.r[4] = x0;
            r.r[6] = 616;
            mirror::hookRectSet(r);
        }
    });
    const HleFn wipe = hleLookup("fn_80055C54");
    Ctx c;
    wipe(c);
    mirrorWorldOn();
    wipe(c);
    Ctx r;
    r.r[4] = 8;
    r.r[6] = 616;
    mirror::hookRectSet(r);
    const std::vector<std::pair<u32, u32>> want = {{8, 616}, {10, 616}, {24, 632}, {10, 616}, {8, 616}};
    EXPECT_EQ(rects, want);
    EXPECT_EQ(fullWidth, (std::vector<bool>{true, true}));
    EXPECT_FALSE(ws::inFullWidthScope());
}

// Inside a mirrored scanner map draw the view matrix is passed mirrored (its X column negated), and
// after that draw the marker runs with its byte at 1; everything is back after the map.
TEST_F(Mirror, TheScannerMapDrawsThroughAMirroredMatrix) {
    constexpr u32 kMatrix = 0x803A39AC, kMarkerByte = 0x804D8230;
    for (int i = 0; i < 12; i++) wrf(kMatrix + 4 * i, static_cast<float>(i + 1));
    wr8(kMarkerByte, 7);
    const HleFn marker = hleLookup("fn_8001D894");
    std::vector<u32> markerBytes;
    g->setBody("fn_8001D894", [&](Ctx&) { markerBytes.push_back(rd8(kMarkerByte)); });
    for (const char* map : {"fn_80029DD4", "fn_8002A01C"}) {
        SCOPED_TRACE(map);
        std::vector<float> passed;
        u32 passedAt = 0;
        markerBytes.clear();
        g->setBody(map, [&](Ctx&) {
            Ctx d;
            d.r[3] = kMatrix;
            mirror::viewMatrixArg(d);
            passedAt = d.r[3];
            for (int i = 0; i < 12; i++) passed.push_back(rdf(d.r[3] + 4 * i));
            Ctx m;
            marker(m); // before the matrix draw is done: the game's byte
            mirror::finishMatrixDraw();
            marker(m);
        });
        Ctx c;
        mirrorWorldOn();
        hleLookup(map)(c);
        std::vector<float> want;
        for (int i = 0; i < 12; i++) want.push_back(i % 4 == 0 ? -static_cast<float>(i + 1) : static_cast<float>(i + 1));
        EXPECT_NE(passedAt, kMatrix);
        EXPECT_EQ(passed, want);
        EXPECT_EQ(markerBytes, (std::vector<u32>{7, 1}));
        EXPECT_EQ(rd8(kMarkerByte), 7u);
        Ctx m;
        marker(m);
        EXPECT_EQ(markerBytes.back(), 7u) << "after the map";
        for (int i = 0; i < 12; i++) EXPECT_EQ(rdf(kMatrix + 4 * i), static_cast<float>(i + 1)) << "the game's matrix";
        // Without the mirror the matrix is passed as it is.
        passed.clear();
        port::settings().gameplay.mirror_world = false;
        hleLookup(map)(c);
        EXPECT_EQ(passedAt, kMatrix);
    }
}

// Two of the map's floats are negated for their draws and put back after, unless the draw set them.
TEST_F(Mirror, MapFloatsAreNegatedAroundTheirDraws) {
    constexpr u32 kFloatPtr = 0x804D833C, kFloatA = 0x80540300, kFloatB = 0x803CD138;
    wr32(kFloatPtr, kFloatA);
    struct Case {
        const char* symbol;
        u32 at;
    } cases[] = {{"fn_8002A5A0", kFloatA}, {"fn_8002A74C", kFloatB}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.symbol);
        std::vector<float> seen;
        bool overwrite = false;
        g->setBody(k.symbol, [&](Ctx&) {
            seen.push_back(rdf(k.at));
            if (overwrite) wrf(k.at, 9.0f);
        });
        wrf(k.at, 2.5f);
        port::settings().gameplay.mirror_world = false;
        Ctx c;
        hleLookup(k.symbol)(c);
        mirrorWorldOn();
        hleLookup(k.symbol)(c);
        EXPECT_EQ(seen, (std::vector<float>{2.5f, -2.5f}));
        EXPECT_EQ(rdf(k.at), 2.5f);
        overwrite = true;
        hleLookup(k.symbol)(c);
        EXPECT_EQ(rdf(k.at), 9.0f) << "a value the draw wrote stays";
    }
}

// Switch 60 sends the hero's map effect to the stub, which calls the effect with the position mirrored.
TEST_F(Mirror, TheHerosMapEffectIsDrawnAtTheMirroredPosition) {
    constexpr u32 kPosition = 0x80540400;
    wrf(kPosition, 1.5f);
    wrf(kPosition + 4, 2.0f);
    wrf(kPosition + 8, -3.0f);
    std::vector<float> drawnAt;
    g->setBody("fn_80164F5C", [&](Ctx& c) {
        for (int i = 0; i < 3; i++) drawnAt.push_back(rdf(c.r[4] + 4 * i));
    });
    const HleFn stub = hleLookup("fn_80164F58");
    Ctx c;
    c.r[4] = kPosition;
    c.lr = 0x80001000; // not the patched call: nothing
    stub(c);
    EXPECT_TRUE(drawnAt.empty());
    c.lr = 0x8002B038;
    stub(c);
    EXPECT_EQ(drawnAt, (std::vector<float>{-1.5f, 2.0f, -3.0f}));
    EXPECT_EQ(rdf(kPosition), 1.5f) << "the game's position stays";
}

// On the European game the hooks switch the game's own mirror code: the flag word reads the mirror
// state while the function runs and is put back after.
TEST_F(Mirror, TheEuropeanGameMirrorsThroughItsFlagWord) {
    constexpr u32 kFlag = 0x804D80C0;
    static const AddressTables tables = [] {
        AddressTables a;
        for (u32 us : {0x8021DB68u, 0x804CFF90u, 0x804CFF98u, kFlag}) a.european.push_back({us, us});
        return a;
    }();
    recomp::testing::setAddressTables(&tables);
    port::installState().runningRelease = 1;
    port::installState().palInstalled = true;
    mirrorWorldOn();
    for (const char* symbol : {"fn_80029A74", "fn_8018865C", "fn_80189054", "fn_80041214", "fn_80055C54",
                               "fn_80029DD4", "fn_8002A01C", "fn_8005F8B8", "fn_800807EC"}) {
        u32 during = 0xFFFF;
        g->setBody(symbol, [&](Ctx&) { during = rd32(kFlag); });
        wr32(kFlag, 0);
        Ctx c;
        c.r[3] = kStick;
        hleLookup(symbol)(c);
        EXPECT_EQ(during, 1u) << symbol;
        EXPECT_EQ(rd32(kFlag), 0u) << symbol;
    }
    recomp::testing::setAddressTables(nullptr);
    port::installState().runningRelease = 0;
}

} // namespace
