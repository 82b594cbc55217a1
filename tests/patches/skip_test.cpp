// Cutscene skip and fast-forward on scripted game snapshots and a hand-driven clock: the skip
// states, the START filter and the A presses, the hand-off throttle, the guest-time factor and the
// sound fade.
#include <gtest/gtest.h>

#include "easel/input/pad.h"
#include "patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/core/host_clock.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_guest.h"

#include <cstdlib>

namespace {

using namespace recomp;

// Time moves only when a test writes t or when code sleeps, so the throttle and fade intervals
// come out exact. A sleep jumps straight to its deadline, and one already in the past leaves the
// clock where it is.
struct HandClock final : HostClock {
    // Nanoseconds, starting at one second.
    s64 t = 1'000'000'000;
    s64 now() override { return t; }
    void sleepUntil(s64 d) override { t = std::max(t, d); }
    void yield() override {}
};

// kScene is an address; kGameScene and kOpeningScene are values stored there to tell which scene
// runs.
constexpr u32 kScene = 0x804CFF98, kGameScene = 0x8021DB68, kOpeningScene = 0x8021DBD8;
constexpr u32 kRecord = 0x803D2D40, kMenuOff = 0x804D8088, kMode = 0x804D80C4, kOpeningState = 0x804CFFAC;

class Skip : public ::testing::Test {
protected:
    void SetUp() override {
        patchtest::reset(patchtest::guest());
        // The variables are cleared before resetSkip, the same order in which tests set one:
        // setenv first, then resetSkip.
        for (const char* v : {"TK_SKIP_CUTSCENES", "TK_FF", "TK_FF_FROM", "TK_FF_SPEED", "TK_SKIP_AUTO", "TK_SKIP_LOG",
                              "TK_SKIP_TEST"})
            unsetenv(v);
        recomp::testing::setHostClock(&clock);
        recomp::testing::resetSkip();
        port::settings() = port::Settings{};
        port::settings().enhancements.skip_cutscenes = true;
        wr32(kScene, kGameScene);
    }
    void TearDown() override {
        // The clock is a member of the fixture and dies with it, so the global pointer to it must
        // be dropped here.
        recomp::testing::setHostClock(nullptr);
        recomp::testing::resetSkip();
        port::settings() = port::Settings{};
    }
    // An event running in the game scene with the menu off.
    static void event(u32 id, u32 state, u32 mode = 0) {
        // An id of 0 with state 0 stands for no event, which is how the tests end one.
        wr32(kRecord + 0x0C, id);
        wr32(kRecord + 0x1C, state);
        wr32(kMenuOff, 1);
        wr32(kMode, mode);
    }
    // One controller read of port 1 with these buttons; the buttons the game gets.
    static u16 pad(u16 buttons) {
        PADStatus s[4];
        s[0].buttons = buttons;
        s[0].stickX = 40;
        // Port 2 holds START too, so a filter that masked START on every port would fail the
        // checks below.
        s[1].buttons = 0x1000;
        s[1].stickY = -30;
        skip::filterPad(s, 4);
        EXPECT_EQ(s[1].buttons, 0x1000) << "port 2 changed";
        EXPECT_EQ(s[1].stickY, -30) << "port 2 changed";
        return s[0].buttons;
    }
    // The tests check the skip state after this step: a press given to pad() is expected to show
    // in skipState() after the next frame.
    static void frame() { skip::retrace(); }
    HandClock clock;
};

// Walks the three states: 0 idle, 1 skipping, 2 suspended. Fast-forward is active only in state 1.
TEST_F(Skip, StartSkipsAnEventThatSuspendsWhileItWaitsAndEndsWithIt) {
    event(5, 1);
    frame();
    EXPECT_EQ(pad(0x1000), 0) << "START is masked while the scene is skippable";
    frame();
    EXPECT_EQ(skipState(), 1);
    EXPECT_TRUE(fastForwardActive());
    EXPECT_TRUE(skippingNow());
    EXPECT_EQ(pad(0x0200), 0) << "the pad is neutral while skipping";

    event(5, 7); // the event waits for the player's choice
    frame();
    EXPECT_EQ(skipState(), 2);
    EXPECT_FALSE(fastForwardActive());
    EXPECT_EQ(pad(0x1100), 0x1100) << "suspended: the pad and START are the player's";

    // The skip resumes by itself once the choice is made; no second START press is needed.
    event(5, 2);
    frame();
    EXPECT_EQ(skipState(), 1);
    event(0, 0); // the event is over
    frame();
    EXPECT_EQ(skipState(), 0);
    EXPECT_FALSE(fastForwardActive());
    EXPECT_EQ(pad(0x1000), 0x1000) << "no skippable scene: START reaches the game";
}

TEST_F(Skip, OnlyANewPressWhileTheSceneIsSkippableStartsASkip) {
    // The event state is 1, as in a skippable scene, so the mode alone blocks the skip here.
    event(5, 1, 5); // waits for the player (mode 5)
    frame();
    pad(0x1000);
    frame();
    EXPECT_EQ(skipState(), 0) << "a request while the event waits does nothing";
    event(5, 1);
    pad(0x1000); // still held: not a new press
    frame();
    EXPECT_EQ(skipState(), 0);
    // The release makes the following START a new press.
    pad(0);
    pad(0x1000);
    frame();
    EXPECT_EQ(skipState(), 1);

    // Switched off: START passes unchanged and a press starts nothing.
    recomp::testing::resetSkip();
    port::settings().enhancements.skip_cutscenes = false;
    frame();
    EXPECT_EQ(pad(0x1000), 0x1000);
    frame();
    EXPECT_EQ(skipState(), 0);
}

// The event's id, state and mode never change here, which counts as no progress. The hand-driven
// clock stands still as well, so the limit is a number of frames and not a time.
TEST_F(Skip, AnEventWithoutProgressIsAbandonedOnceUntilItEnds) {
    event(5, 1);
    frame();
    pad(0x1000);
    frame();
    ASSERT_EQ(skipState(), 1);
    int frames = 0;
    // The bound of 5000 turns a skip that never gives up into a failed check instead of an endless
    // loop.
    while (skipState() == 1 && frames < 5000) {
        frame();
        frames++;
    }
    EXPECT_EQ(skipState(), 0);
    EXPECT_EQ(frames, 1800);
    frame();
    // START is released first so that the next press is a new one and only the abandonment can
    // explain why it passes through.
    pad(0);
    EXPECT_EQ(pad(0x1000), 0x1000) << "an abandoned event is not skippable";
    frame();
    EXPECT_EQ(skipState(), 0);
    event(0, 0);
    frame();
    event(6, 1);
    frame();
    pad(0);
    pad(0x1000);
    frame();
    EXPECT_EQ(skipState(), 1) << "the next event can be skipped";
}

TEST_F(Skip, AMessageWaitingForAIsPressedFourFramesInEight) {
    event(5, 3);
    frame();
    pad(0x1000);
    frame();
    ASSERT_EQ(skipState(), 1);
    std::string pattern;
    // The pad is read with no button down, so any A in the pattern comes from the filter.
    for (int i = 0; i < 16; i++) {
        frame();
        pattern += pad(0) == 0x0100 ? 'A' : '.';
    }
    // The counter now stands at the last of the 16 frames, so the first was 15 earlier. If it
    // reads 18, the frames are 3 to 18 and bit 2 gives .AAAA....AAAA...
    const u32 first = skip::frameCounter() - 15;
    std::string want;
    for (u32 f = first; f < first + 16; f++) want += (f & 4) ? 'A' : '.';
    EXPECT_EQ(pattern, want);
    // Sixteen frames hold two periods of eight, so this run appears whatever the counter's phase.
    EXPECT_NE(pattern.find("AAAA...."), std::string::npos);
}

TEST_F(Skip, TheOpeningIsSkippedUntilItsSceneChanges) {
    wr32(kScene, kOpeningScene);
    wr32(kOpeningState, 2);
    frame();
    pad(0x1000);
    frame();
    EXPECT_EQ(skipState(), 1);
    EXPECT_EQ(pad(0), 0) << "no A presses in the opening";
    // A change of the opening's own state does not end the skip; only the new value at kScene
    // does.
    wr32(kOpeningState, 3);
    frame();
    EXPECT_EQ(skipState(), 1);
    wr32(kScene, kGameScene);
    frame();
    EXPECT_EQ(skipState(), 0);
}

TEST_F(Skip, FastForwardHandsOffOneFramePerTwelveMilliseconds) {
    requestFastForward(true);
    struct Step {
        s64 at;
        bool skipped;
    };
    // A hand-off restarts the interval: the frame at 12 ms goes out, a second retrace at the same
    // instant is skipped, and the next one goes out just after 24 ms.
    const Step steps[] = {{0, true}, {5'000'000, true}, {11'999'999, true}, {12'000'000, false},
                          {12'000'000, true}, {20'000'000, true}, {24'000'001, false}};
    const s64 base = clock.t;
    for (const Step& s : steps) {
        clock.t = base + s.at;
        EXPECT_EQ(skip::retrace(), s.skipped) << s.at;
        EXPECT_EQ(frameOutputSuppressed(), s.skipped) << s.at;
    }
    // Without fast-forward the throttle is off, so a retrace right after a hand-off is output too.
    requestFastForward(false);
    EXPECT_FALSE(skip::retrace());
    EXPECT_FALSE(frameOutputSuppressed());
}

TEST_F(Skip, TheSoundFadesBackInHalfASecondAfterFastForward) {
    EXPECT_EQ(skip::audioFade(), 1.0);
    requestFastForward(true);
    frame();
    EXPECT_EQ(skip::audioFade(), 0.0);
    requestFastForward(false);
    // This frame ends fast-forward at the present clock time, from which the fade runs: 250 of 500
    // ms gives 0.5, and past 500 ms it stays at 1.
    frame();
    clock.t += 250'000'000;
    EXPECT_DOUBLE_EQ(skip::audioFade(), 0.5);
    clock.t += 250'000'000;
    EXPECT_DOUBLE_EQ(skip::audioFade(), 1.0);
    clock.t += 250'000'000;
    EXPECT_DOUBLE_EQ(skip::audioFade(), 1.0);
}

TEST_F(Skip, TheSpeedFactorStaysInItsRange) {
    struct Case {
        const char* value;
        double factor;
    };
    // Values from 1 to 100 are used as given and larger finite ones become 100. Those below 1,
    // infinity and text that is no number fall back to 32.
    const Case cases[] = {{nullptr, 32}, {"0.5", 32}, {"4", 4}, {"fast", 32}, {"0", 32},
                          {"-3", 32},     {"inf", 32}, {"1e9", 100}, {"1", 1}};
    for (const Case& k : cases) {
        if (k.value) setenv("TK_FF_SPEED", k.value, 1);
        else unsetenv("TK_FF_SPEED");
        recomp::testing::resetSkip();
        // From the second case on, this also shows that resetSkip dropped the request of the case
        // before.
        EXPECT_EQ(skip::fastForwardFactor(), 1.0) << "not fast-forwarding";
        requestFastForward(true);
        frame();
        EXPECT_EQ(skip::fastForwardFactor(), k.factor) << (k.value ? k.value : "unset");
    }
    unsetenv("TK_FF_SPEED");
}

TEST_F(Skip, ForcedFastForwardStartsAtItsFrame) {
    setenv("TK_FF", "1", 1);
    setenv("TK_FF_FROM", "3", 1);
    // The frames are counted from this reset, so the third frame() call is the one that starts it.
    recomp::testing::resetSkip();
    frame();
    frame();
    EXPECT_FALSE(fastForwardActive());
    frame();
    EXPECT_TRUE(fastForwardActive());
    unsetenv("TK_FF");
    unsetenv("TK_FF_FROM");
}

TEST_F(Skip, AutomaticSkipsAreCounted) {
    // Skip after an event has been shown for 3 frames, at most 1 time.
    setenv("TK_SKIP_AUTO", "3:1", 1);
    recomp::testing::resetSkip();
    event(5, 1);
    frame();
    frame();
    EXPECT_EQ(skipState(), 0);
    frame(); // shown for 3 frames: the skip is requested
    frame();
    EXPECT_EQ(skipState(), 1);
    event(0, 0);
    frame();
    event(6, 1);
    // Ten frames are well past the three after which event 6 would be skipped if the count allowed
    // it.
    for (int i = 0; i < 10; i++) frame();
    EXPECT_EQ(skipState(), 0) << "only one automatic skip";
    unsetenv("TK_SKIP_AUTO");
}

TEST_F(Skip, TheKeyAndThePadFilterEdges) {
    // With the first two arguments true and the last two false the key works; each line below
    // flips one of them.
    EXPECT_TRUE(fastForwardKeyRule(true, true, false, false));
    EXPECT_FALSE(fastForwardKeyRule(true, true, true, false)) << "menu open";
    EXPECT_FALSE(fastForwardKeyRule(true, true, false, true)) << "a text field has the keyboard";
    EXPECT_FALSE(fastForwardKeyRule(true, false, false, false)) << "setting off";
    setFastForwardKeyHeld(true);
    frame();
    EXPECT_TRUE(fastForwardActive());
    setFastForwardKeyHeld(false);
    frame();
    EXPECT_FALSE(fastForwardActive());

    PADStatus s[1];
    s[0].buttons = 0x1000;
    event(5, 1);
    frame();
    // With count 0 the START press is neither masked nor remembered, so the state stays 0 after
    // the next frame.
    skip::filterPad(s, 0);
    EXPECT_EQ(s[0].buttons, 0x1000) << "count 0 does nothing";
    frame();
    EXPECT_EQ(skipState(), 0);
}

TEST_F(Skip, TestItemsSetFlagsAndPlaceTheHero) {
    // The hero: the mission-mode chain down to the actor table.
    wr32(0x804D8C60, 0x80500000);
    wr32(0x80500008, 0x80510000);
    wr32(0x80510000 + 0xE08, 2);
    // The table holds 4-byte pointers, so index 2 lies 8 bytes in.
    wr32(0x803D48A0 + 8, 0x80520000);
    ASSERT_EQ(currentHero(), 0x80520000u);
    // Each item is frame:kind:values, separated by semicolons; the malformed last one must not
    // disturb the others.
    setenv("TK_SKIP_TEST", "2:flag:13;3:pos:1.5,2,-3;bad", 1);
    recomp::testing::resetSkip();
    frame();
    frame();
    // Flag 13 is bit 5 of byte 1, since 13 = 8 + 5.
    EXPECT_EQ(rd8(kRecord + 0x659 + 1), 1u << 5);
    frame();
    EXPECT_EQ(rdf(0x80520000 + 0x44), 1.5f);
    EXPECT_EQ(rdf(0x80520000 + 0x4C), -3.0f);
    unsetenv("TK_SKIP_TEST");
    // A hero index past the table is no hero.
    wr32(0x80510000 + 0xE08, 1024);
    EXPECT_EQ(currentHero(), 0u);
}

} // namespace
