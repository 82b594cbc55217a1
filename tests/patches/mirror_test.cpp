// Mirror mode on the fake guest: the write-gather filter of the final screen copy, the stick
// records negated once however the hooks nest, the per-frame step with TK_MIRROR and the game scene,
// and the two-player screen copy made once after the last view.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "port/install_state.h"
#include "port/settings.h"
#include "recomp/coop_seam.h"
#include "recomp/hidden_korvath.h"
#include "recomp/hle.h"
#include "recomp/mirror_world.h"
#include "recomp/mmio.h"
#include "recomp/patch_audio_seam.h"
#include "recomp/patch_guest.h"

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
        setCoopQueries({});
        setAudioPatchHooks({});
        setPatch(60, false);
    }
    void TearDown() override {
        unsetenv("TK_MIRROR");
        port::settings() = port::Settings{};
        port::installState() = port::InstallState{};
        recomp::testing::resetHiddenKorvath();
        recomp::testing::resetMirror();
        setCoopQueries({});
        gatherPipeFilter = nullptr;
        setPatch(60, false);
    }
    static void mirrorWorldOn() {
        port::settings().gameplay.mirror_world = true;
        wr32(kScene, kGameScene);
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
        ::testing::internal::CaptureStdout();
        mirrorFrame();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(mirrorWorldActive(), k.on);
        EXPECT_EQ(g_patches[60] != 0, k.on);
        EXPECT_EQ(hostMirrorActive(), k.on) << "the audio thread's snapshot";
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
    CoopQueries q;
    q.modeOn = [] { return true; };
    q.active = [] { return true; };
    q.scannerViewActive = [] { return false; };
    setCoopQueries(q);
    mirrorWorldOn();
    wr32(kViews, 2);
    const HleFn copy = hleLookup("fn_8005F8B8");
    Ctx c;
    c.r[3] = 0x1111;
    copy(c);
    copy(c);
    EXPECT_TRUE(g->calls.empty()) << "no copy while the views are drawn";
    makeDeferredMirroredCopy(c, 0);
    EXPECT_TRUE(g->calls.empty());
    makeDeferredMirroredCopy(c, 1);
    EXPECT_EQ(g->names(),
              (std::vector<std::string>{"fn_8005F8B8", "fn_80009B80__Fv", "TKDefaultOrthoView__Fv", "fn_8005DF84"}));
    EXPECT_EQ(c.r[3], 0x1111u);
    g->calls.clear();
    makeDeferredMirroredCopy(c, 1);
    EXPECT_TRUE(g->calls.empty()) << "made once";
    EXPECT_TRUE(coopMirroredViews());
}

} // namespace
