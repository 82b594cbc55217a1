// The restored-content core: extra guest memory's bounds, the rebuilt-file provider's key and
// reading rules, patch 50 from the first frame on, and the bordered view's two-view records.
#include "patches/patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/audio/jukebox.h"
#include "recomp/core/file_providers.h"
#include "recomp/core/hle.h"
#include "recomp/devtools/dev_tools.h"
#include "recomp/unused2/restored.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace recomp;
namespace u2 = recomp::unused2;

std::string captured(const std::function<void()>& f) {
    tktest::captureStdout();
    f();
    return tktest::capturedStdout();
}

class ExtraMemory : public ::testing::Test {
protected:
    void SetUp() override {
        patchtest::guest();
        kept_ = u2::testing::extraMemoryNext();
    }
    void TearDown() override { u2::testing::setExtraMemoryNext(kept_); }
    u32 kept_ = 0;
};

TEST_F(ExtraMemory, AlignsZeroFillsAndRefusesPastTheEndWithoutMoving) {
    struct Case {
        const char* name;
        u32 next, size, align;
        u32 result, nextAfter;
    };
    const Case cases[] = {
        {"aligned up", 0x819A0004, 8, 32, 0x819A0020, 0x819A0028},
        {"ends exactly at the end", 0x81EFFFF0, 16, 4, 0x81EFFFF0, 0x81F00000},
        {"aligned past the end", 0x81EFFFF0, 16, 32, 0, 0x81EFFFF0},
        {"one byte too many", 0x81EFFFF0, 17, 4, 0, 0x81EFFFF0},
        {"a size that would wrap", 0x819A0000, 0xFFFFFFF0, 4, 0, 0x819A0000},
        {"an alignment that would wrap", 0x819A0004, 4, 0x80000000, 0, 0x819A0004},
    };
    for (const Case& k : cases) {
        u2::testing::setExtraMemoryNext(k.next);
        if (k.result) std::memset(hostp(k.result), 0xCC, k.size);
        std::string out;
        u32 got = 0;
        out = captured([&] { got = u2::allocExtraGuestMemory(k.size, k.align); });
        EXPECT_EQ(got, k.result) << k.name;
        EXPECT_EQ(u2::testing::extraMemoryNext(), k.nextAfter) << k.name;
        if (k.result) {
            for (u32 i = 0; i < k.size; i++) ASSERT_EQ(rd8(k.result + i), 0) << k.name << " byte " << i;
        } else {
            EXPECT_NE(out.find("[unused2] extra guest memory exhausted (" + std::to_string(k.size) + " bytes wanted)"),
                      std::string::npos)
                << k.name << ": " << out;
        }
    }
}

// ---- Rebuilt files ----

std::atomic<int> gBuilds{0};
u32 gKey = 0;
std::vector<u8> gNext;
std::atomic<u32> gBuiltFor{0};
// While set, a build waits until it is cleared (a build ahead that runs late).
std::atomic<bool> gHoldBuild{false};
u32 key() { return gKey; }
std::vector<u8> build(u32 forKey) {
    while (gHoldBuild) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<u8> out = gNext; // before the count: a test waiting for the count may change gNext
    gBuiltFor = forKey;
    gBuilds++;
    return out;
}

class RebuiltFiles : public ::testing::Test {
protected:
    void SetUp() override {
        u2::installRebuiltFileProvider();
        u2::testing::setRebuiltCallbacks(0, &key, &build);
        gBuilds = 0;
        gKey = 0;
        gBuiltFor = 0;
        gHoldBuild = false;
        gNext = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    }
    void TearDown() override {
        gHoldBuild = false;
        u2::testing::setRebuiltCallbacks(0, nullptr, nullptr);
    }
};

TEST_F(RebuiltFiles, ServedOnlyForANonZeroKeyAndRebuiltOnlyWhenTheKeyChanges) {
    struct Step {
        u32 key;
        bool fails;    // the build yields nothing
        s32 handle;
        int builds;    // total so far
    };
    const Step steps[] = {
        {0, false, -1, 0},         // nothing on: the disc's file
        {1, false, 0x50000000, 1}, // built
        {1, false, 0x50000000, 1}, // cached
        {0, false, -1, 1},         // off again: declined, bytes kept
        {1, false, 0x50000000, 1}, // the same key as built: no rebuild
        {3, true, -1, 2},          // a failed build is declined...
        {3, false, -1, 2},         // ...and not tried again with that key
        {2, false, 0x50000000, 3},
    };
    int i = 0;
    for (const Step& s : steps) {
        gKey = s.key;
        if (s.fails) gNext.clear();
        else gNext = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        s32 h = 0;
        const std::string out = captured([&] { h = u2::serveRebuiltFile("/Map/map2.szp"); });
        EXPECT_EQ(h, s.handle) << "step " << i;
        EXPECT_EQ(gBuilds, s.builds) << "step " << i;
        EXPECT_EQ(out.find("[unused2] serving rebuilt /Map/map2.szp") != std::string::npos, s.handle >= 0) << "step " << i;
        i++;
    }
    EXPECT_EQ(u2::serveRebuiltFile("/map/map2.szp"), -1); // case-sensitive
    EXPECT_EQ(u2::serveRebuiltFile("/Map/map2.szp2"), -1);
}

TEST_F(RebuiltFiles, AKeyChangeSeenByTheFrameIsBuiltAheadAndTheOpenTakesThatBuild) {
    gKey = 2;
    u2::prebuildRebuiltFiles();
    u2::prebuildRebuiltFiles(); // the same key: no second build
    EXPECT_EQ(u2::serveRebuiltFile("/Map/map2.szp"), 0x50000000); // waits for the worker's build
    EXPECT_EQ(gBuilds, 1);
    EXPECT_EQ(u2::rebuiltFileSize(0x50000000), 10u);
    u2::prebuildRebuiltFiles(); // built for this key already
    EXPECT_EQ(u2::serveRebuiltFile("/Map/map2.szp"), 0x50000000);
    EXPECT_EQ(gBuilds, 1);

    gKey = 1; // a build ahead for a key the open no longer sees is not used
    u2::prebuildRebuiltFiles();
    gKey = 3;
    EXPECT_EQ(u2::serveRebuiltFile("/Map/map2.szp"), 0x50000000);
    for (int i = 0; i < 500 && gBuilds < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(gBuilds, 3);
}

// The options may change again between the frame step that starts a build ahead and the moment the
// build runs: the bytes are built for the options of the key they are kept under.
TEST_F(RebuiltFiles, ABuildAheadThatRunsLateIsBuiltForItsOwnKey) {
    gKey = 1;
    gHoldBuild = true;
    u2::prebuildRebuiltFiles();
    gKey = 2; // the player turned another option on before the worker ran
    gHoldBuild = false;
    for (int i = 0; i < 1000 && gBuilds < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(gBuilds, 1);
    EXPECT_EQ(gBuiltFor, 1u);
    gKey = 1; // and back: the open takes the build ahead, made for key 1
    EXPECT_EQ(u2::serveRebuiltFile("/Map/map2.szp"), 0x50000000);
    EXPECT_EQ(gBuilds, 1);
}

TEST_F(RebuiltFiles, ReadsCopyWhatExistsAndZeroFillTheRest) {
    gKey = 1;
    const s32 h = u2::serveRebuiltFile("/Map/map2.szp");
    ASSERT_EQ(h, 0x50000000);
    EXPECT_EQ(u2::rebuiltFileSize(h), 10u);
    std::vector<u8> dst(8, 0xEE);
    EXPECT_EQ(u2::readRebuiltFile(h, dst.data(), 8, 10), 0); // at the size: nothing, all zero
    EXPECT_EQ(dst, std::vector<u8>(8, 0));
    EXPECT_EQ(u2::readRebuiltFile(h, dst.data(), 8, 11), -1);
    EXPECT_EQ(u2::readRebuiltFile(h, dst.data(), 8, 6), 4);
    EXPECT_EQ(dst, (std::vector<u8>{7, 8, 9, 10, 0, 0, 0, 0}));
    EXPECT_EQ(u2::readRebuiltFile(h, dst.data(), -1, 0), -1);
    EXPECT_FALSE(u2::isRebuiltFileHandle(0x50000002));
    EXPECT_TRUE(u2::isRebuiltFileHandle(0x50000001));
    EXPECT_EQ(u2::rebuiltFileSize(0x4C000000), 0u);
    EXPECT_EQ(u2::readRebuiltFile(0x50000002, dst.data(), 1, 0), -1);
}

// ---- The frame step and the bordered view ----

class RestoredFrame : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        port::settings() = port::Settings{};
        recomp::testing::resetDevTools();
        u2::testing::resetFrameState();
    }
    void TearDown() override {
        port::settings() = port::Settings{};
        setPatch(50, false);
    }
    tktest::FakeGuest* g = nullptr;
    Ctx c{};
};

TEST_F(RestoredFrame, TheEndOfFrameHookAppliesPatch50FromTheFirstFrameAndOnEveryChange) {
    setPatch(50, true); // left on: the first frame switches it off explicitly
    hleLookup("TKChangeFrameBuffer__Fv")(c);
    EXPECT_EQ(g_patches[50], 0);
    port::settings().unused2.bordered_view = true;
    hleLookup("TKChangeFrameBuffer__Fv")(c);
    EXPECT_EQ(g_patches[50], 1);
    setPatch(50, false); // no change of the setting: not applied again
    hleLookup("TKChangeFrameBuffer__Fv")(c);
    EXPECT_EQ(g_patches[50], 0);
}

// The jukebox's requests from the menu are served by the end-of-frame step on the game thread.
TEST_F(RestoredFrame, TheEndOfFrameHookServesTheJukeboxsRequests) {
    recomp::testing::resetJukebox();
    jukeboxMenuPlay(7);
    g->calls.clear();
    hleLookup("TKChangeFrameBuffer__Fv")(c);
    std::vector<u32> started;
    for (const auto& call : g->calls)
        if (call.name == "fn_80188760") started.push_back(call.ctx.r[3]);
    EXPECT_EQ(started, std::vector<u32>{0x80000007u});
    const std::vector<std::string> names = g->names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "fn_8018A570"), 1) << "the music stops first";
    recomp::testing::resetJukebox();
}

TEST_F(RestoredFrame, TheViewportHookWritesBothViewsOnlyInTheTwoViewCase) {
    struct Case {
        const char* name;
        bool patch;
        u32 mode;
        u32 view2;
        bool written;
    };
    const Case cases[] = {
        {"two views", true, 2, 0x80100100, true},
        {"one view", true, 1, 0x80100100, false},
        {"patch off", false, 2, 0x80100100, false},
        {"view 2 outside MEM1", true, 2, 0x81800000, false},
    };
    for (const Case& k : cases) {
        patchtest::reset(*g);
        setPatch(50, k.patch);
        wr32(0x804CFFF0, k.mode);
        wr32(0x803A4C80 + 4, 0x80100000);
        wr32(0x803A4C80 + 8, k.view2);
        wr16(0x804D0008, 40);
        wr16(0x804D000A, static_cast<u16>(-30)); // sign-extended
        wr16(0x804D8162, 560);
        wr16(0x804D8164, 430);
        hleLookup("fn_80010F20")(c);
        EXPECT_EQ(g->names(), std::vector<std::string>{"fn_80010F20"}) << k.name;
        const s32 want1[4] = {40, -30, 560, 430};
        const s32 want2[4] = {1, 1, 639, 479};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(static_cast<s32>(rd32(0x80100000 + 0xD0 + 4 * i)), k.written ? want1[i] : 0) << k.name << " " << i;
            EXPECT_EQ(static_cast<s32>(rd32(0x80100100 + 0xD0 + 4 * i)), k.written ? want2[i] : 0) << k.name << " " << i;
        }
    }
}

} // namespace
