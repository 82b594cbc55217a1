// The frame gate with a game thread whose frames the test drives: lockstep, the switch to
// pipelined presentation and back, the hold on guest GX calls, and the stop at shutdown.
#include "os_env.h"

#include "recomp/core/frame_gate.h"
#include "recomp/core/gx_seam.h"
#include "recomp/core/hle.h"
#include "recomp/core/host_clock.h"
#include "recomp/core/sched.h"
#include "recomp/core/viewer_seam.h"
#include "recomp/patches/cutscene_skip.h"

#include "port/install_state.h"
#include "port/settings/settings.h"
#include "support/captured_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ostest {

// What every GX replacement does first.
HLE(TestGate) {
    (void)c;
    recomp::frame::guestGate();
}

namespace {

using namespace recomp;
using namespace osguest;
using ::testing::ElementsAre;

std::atomic<int> gBegin{0}, gEnd{0}, gPresentBlend{0}, gPresentNewest{0}, gReset{0};
std::atomic<u32> gAllowed{0}; // the game thread's frame ends up to this number may happen freely
std::atomic<bool> gSawExit{false};
float gRefresh = -1.0f;

void installHooks() {
    interp::Hooks h;
    h.beginFrameCapture = [] { gBegin++; };
    h.endFrameCapture = [](u32) { gEnd++; };
    h.present = [](bool lockstep) { (lockstep ? gPresentNewest : gPresentBlend)++; };
    h.resetTapes = [] { gReset++; };
    interp::setHooks(h);
    frame::testing::setRefreshRateSource([] { return gRefresh; });
}

// A game of `frames` frame ends; those past `gatedFrom` wait for the test's allowance first.
void startGame(u32 frames, u32 gatedFrom = ~0u) {
    frame::start([frames, gatedFrom] {
        Ctx c;
        try {
            for (u32 i = 1; i <= frames; i++) {
                if (i >= gatedFrom)
                    while (gAllowed.load() < i) std::this_thread::yield();
                frame::guestFrameEnd(c, 0x80400000, false);
            }
        } catch (const sched::ThreadExit&) {
            gSawExit = true;
            throw;
        }
    });
}

class FrameGate : public ::testing::Test {
protected:
    void SetUp() override {
        setUpGuest();
        port::installState().runningRelease = 0;
        // The boot block the low-memory guard checks at every frame end.
        wr32(0x80000028, 0x01800000);
        wr32(0x800000F0, 0x01800000);
        wr32(0x800000F8, 162000000);
        wr32(0x800000FC, 486000000);
        wr32(0x800000CC, 0);
        installHooks();
        port::settings().video = {};
    }
};

TEST_F(FrameGate, TargetRateFollowsTheSettings) {
    struct Case {
        int target;
        bool unlimited, matchDisplay;
        float refresh;
        int expected;
    };
    const Case cases[] = {
        {30, false, false, -1, 30}, {60, false, false, -1, 60}, {10, false, false, -1, 30},
        {500, false, false, -1, 320}, {60, true, false, -1, 320}, {30, false, true, 143.9f, 144},
        {30, false, true, 0.0f, 60},
    };
    for (const Case& k : cases) {
        port::settings().video.target_fps = k.target;
        port::settings().video.unlimited_fps = k.unlimited;
        port::settings().video.match_display_refresh = k.matchDisplay;
        gRefresh = k.refresh;
        frame::testing::setRefreshRateSource([] { return gRefresh; });
        EXPECT_EQ(frame::targetRate(), k.expected) << k.target << " " << k.unlimited << " " << k.matchDisplay;
    }
}

TEST_F(FrameGate, StaysInLockstepAtThirty) {
    port::settings().video.target_fps = 30;
    startGame(100);
    tktest::captureStdout();
    for (u32 k = 1; k <= 100; k++) {
        ASSERT_TRUE(frame::runFrame());
        ASSERT_FALSE(frame::isPipelined());
        ASSERT_EQ(frame::guestFrameCount(), k); // the game stopped exactly at its next frame end
    }
    EXPECT_FALSE(frame::runFrame()); // the game's main returned
    EXPECT_FALSE(frame::runFrame());
    std::vector<std::string> lines = linesWith(tktest::capturedStdout(), "[frame] ");
    ASSERT_EQ(lines.size(), 61u); // presents 1..59, then every 30th
    EXPECT_EQ(lines[0], "[frame] 1 presents, 0 retraces");
    EXPECT_EQ(lines[59], "[frame] 60 presents, 0 retraces");
    EXPECT_EQ(lines[60], "[frame] 90 presents, 0 retraces");
    EXPECT_EQ(gBegin + gEnd + gPresentBlend + gPresentNewest, 0);
    frame::setPaused(true);
    EXPECT_FALSE(frame::isPaused()); // only pipelined presentation pauses
}

// Moves 6 ms at every reading: fast-forward hands a frame on once 12 ms have passed since the first
// frame it skipped, so two of three frame ends are skipped (the driver reads the clock once a frame
// end, and once more at its first).
class SteppingClock final : public HostClock {
public:
    s64 now() override { return t += 6'000'000; }
    void sleepUntil(s64) override {}
    void yield() override {}
    std::atomic<s64> t{0};
};

TEST_F(FrameGate, SkippedFramesCountAsGuestFramesButNeverStop) {
    static SteppingClock clock;
    recomp::testing::setHostClock(&clock);
    recomp::testing::resetSkip();
    requestFastForward(true); // the cutscene-skip driver takes it at the first frame end
    startGame(30);
    for (u32 k = 1; k <= 10; k++) {
        ASSERT_TRUE(frame::runFrame());
        EXPECT_EQ(frame::testing::presentCount(), k);
        EXPECT_EQ(frame::guestFrameCount(), 3 * k);
    }
}

TEST_F(FrameGate, GoesPipelinedAfterSixtyPresentsAndBackWhenNoLongerWanted) {
    port::settings().video.target_fps = 60;
    startGame(200, 62);
    for (int k = 1; k <= 60; k++) {
        ASSERT_TRUE(frame::runFrame());
        ASSERT_FALSE(frame::isPipelined()) << k;
    }
    ASSERT_TRUE(frame::runFrame()); // decided on 60 presents: one more lockstep frame, then free
    EXPECT_TRUE(frame::isPipelined());
    EXPECT_EQ(frame::guestFrameCount(), 61u);
    frame::setPaused(true);
    EXPECT_TRUE(frame::isPaused());
    frame::setPaused(false);

    gAllowed = 63; // the game runs freely: no stop at these frame ends
    ASSERT_TRUE(waitUntil([] { return frame::guestFrameCount() == 63 && gBegin == 3; }));
    EXPECT_TRUE(frame::testing::frameRequested());
    EXPECT_EQ(gEnd, 2); // one tape closed per frame end, a new one opened at the resume and after each
    ASSERT_TRUE(frame::runFrame());
    EXPECT_EQ(gPresentBlend, 1);

    port::settings().video.target_fps = 30;
    ASSERT_TRUE(frame::runFrame()); // the decision reaches the game at its next frame end
    EXPECT_EQ(gPresentBlend, 2);
    gAllowed = 64;
    ASSERT_TRUE(waitUntil([] { return !frame::testing::frameRequested(); }));
    EXPECT_EQ(frame::guestFrameCount(), 64u);
    EXPECT_EQ(gEnd, 3);
    EXPECT_EQ(gBegin, 3);
    ASSERT_TRUE(frame::runFrame()); // the newest tape unblended, then lockstep again
    EXPECT_EQ(gPresentNewest, 1);
    EXPECT_EQ(gReset, 1);
    EXPECT_FALSE(frame::isPipelined());

    gAllowed = 1000;
    ASSERT_TRUE(frame::runFrame());
    EXPECT_EQ(frame::guestFrameCount(), 65u);
    EXPECT_FALSE(frame::isPipelined());
}

TEST_F(FrameGate, OpenModelViewerKeepsLockstep) {
    viewer::setOpen(true);
    port::settings().video.target_fps = 60;
    startGame(200, 72);
    for (int k = 1; k <= 70; k++) ASSERT_TRUE(frame::runFrame());
    EXPECT_FALSE(frame::isPipelined());
    viewer::setOpen(false);
    ASSERT_TRUE(frame::runFrame());
    EXPECT_TRUE(frame::isPipelined());
}

TEST_F(FrameGate, GuestGateWaitsWhileStoppedAndWhileHostHolds) {
    startGame(10, 2);
    ASSERT_TRUE(frame::runFrame()); // the game stops at frame end 1
    std::atomic<bool> passed{false};
    std::thread gx([&] {
        frame::guestGate();
        passed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(passed);
    std::thread main([] { frame::runFrame(); }); // the next request opens the gate
    ASSERT_TRUE(waitUntil([&] { return passed.load(); }));
    gx.join();

    // The game runs frame 2's work (not allowed to end it yet); host code holds the GX layer.
    std::atomic<bool> inside{false}, release{false}, passed2{false};
    std::thread host([&] {
        frame::runWithGuestHeld([&] {
            inside = true;
            while (!release) std::this_thread::yield();
        });
    });
    ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
    std::thread gx2([&] {
        frame::guestGate();
        passed2 = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(passed2);
    release = true;
    ASSERT_TRUE(waitUntil([&] { return passed2.load(); }));
    host.join();
    gx2.join();
    gAllowed = 1000;
    main.join();
}

// A guest thread waiting at the gate gives the guest processor away meanwhile.
TEST_F(FrameGate, GuestThreadWaitingAtTheGateLetsOthersRun) {
    startGame(10, 2);
    ASSERT_TRUE(frame::runFrame()); // stopped at frame end 1: GX calls wait
    Script a(scriptAddr(0)), b(scriptAddr(1));
    a.call(kSdkGate).log(1).end();
    b.log(2).end();
    ASSERT_TRUE(sched::create(osThreadAddr(0), kScriptFn, a.addr(), stackTop(0), 0x1000, 10, 0));
    ASSERT_TRUE(sched::create(osThreadAddr(1), kScriptFn, b.addr(), stackTop(1), 0x1000, 20, 0));
    sched::resume(osThreadAddr(0));
    sched::resume(osThreadAddr(1));
    sched::postInterrupt([](Ctx&) {});
    ASSERT_TRUE(waitForEvent(2)); // the worse thread ran while the better one waited at the gate
    EXPECT_THAT(eventValues(), ElementsAre(2u));
    std::thread main([] { frame::runFrame(); });
    ASSERT_TRUE(sched::waitAllExited(10.0));
    EXPECT_THAT(eventValues(), ElementsAre(2u, 1u));
    gAllowed = 1000;
    main.join();
}

// The game thread as the program runs it, a guest thread: at a frame end it gives the guest CPU
// away, and when the next frame is requested it takes the CPU back from whoever holds it.
TEST_F(FrameGate, GameThreadGivesTheCpuAwayAtAFrameEndAndTakesItBack) {
    static std::atomic<int> resumedHoldingTheCpu{0};
    Script other(scriptAddr(1));
    other.log(2).op(kOpWaitFlag, flagAddr(0)).log(3).end();
    frame::start([addr = other.addr()] {
        Ctx boot;
        boot.msr = 0x8000;
        GuestThread* t = sched::adoptBootThread(osThreadAddr(7), boot);
        ASSERT_TRUE(sched::create(osThreadAddr(1), kScriptFn, addr, stackTop(1), 0x1000, 20, 0));
        sched::resume(osThreadAddr(1)); // worse than the game thread (16): it waits
        for (int i = 1; i <= 3; i++) {
            frame::guestFrameEnd(t->ctx, 0x80400000, false);
            if (sched::running() == t) resumedHoldingTheCpu++;
        }
    });
    ASSERT_TRUE(frame::runFrame()); // stopped at frame end 1 with the CPU given away...
    ASSERT_TRUE(waitForEvent(2));    // ...so the worse thread runs meanwhile
    EXPECT_EQ(rd16(osThreadAddr(7) + sched::kOsState), sched::kOsWaiting);
    EXPECT_EQ(sched::running(), sched::find(osThreadAddr(1)));
    for (int k = 1; k <= 2; k++) {
        ASSERT_TRUE(frame::runFrame()); // the polling thread yields to the better game thread
        EXPECT_EQ(resumedHoldingTheCpu, k);
        // and gets it back at the stop (the request ends just before the game thread lets go)
        EXPECT_TRUE(waitUntil([] { return sched::running() == sched::find(osThreadAddr(1)); }));
    }
    raiseGuestFlag(flagAddr(0));
    ASSERT_TRUE(sched::waitAllExited(10.0));
    EXPECT_FALSE(frame::runFrame()); // after its third frame end the game returns
    EXPECT_EQ(resumedHoldingTheCpu, 3);
    EXPECT_THAT(eventValues(), ElementsAre(2u, 3u));
}

TEST_F(FrameGate, StopGuestEndsAStoppedGameThreadAtOnce) {
    startGame(10);
    ASSERT_TRUE(frame::runFrame());
    auto t0 = std::chrono::steady_clock::now();
    frame::stopGuest();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_TRUE(gSawExit);
    EXPECT_FALSE(frame::runFrame());
    frame::guestGate(); // quitting: returns instead of waiting
}

TEST(FrameGateStall, ParsesFrameAndSeconds) {
    struct Case {
        const char* text;
        u32 frame;
        int seconds;
    };
    const Case cases[] = {{nullptr, 0, 40}, {"300", 300, 40}, {"300,5", 300, 5}, {"x", 0, 40}};
    for (const Case& k : cases) {
        frame::StallTest t = frame::parseStallTest(k.text);
        EXPECT_EQ(t.frame, k.frame);
        EXPECT_EQ(t.seconds, k.seconds);
    }
}

} // namespace
} // namespace ostest
