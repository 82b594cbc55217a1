// The mix of a frame: one subframe per release, the stereo seed from the surround bus, bus mixing
// with hardware wrap, the master level, the host block's channels, fx lines and the effects switch.
#include "audio_env.h"

#include "recomp/audio/audio_log.h"

#include "port/settings/settings.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

namespace audiotest {
namespace {

class Mix : public ::testing::Test {
protected:
    void SetUp() override {
        setUpAudio();
        setUpDsp(4);
    }

    // A voice that plays value on every sample into bus through mixer 0 at full volume, which
    // mixes value x 0x7FFF >> 16.
    static Voice holdVoice(u32 index, s16 value, u32 bus) {
        Voice v(index);
        v.set16(voice::kActive, 1);
        v.set16(voice::kHold, 1);
        v.set16(voice::kLastSample, static_cast<u16>(value));
        v.mixer(0, bus, 0x7FFF, 0x7FFF);
        return v;
    }
    static s16 sent(s16 value) { return static_cast<s16>((value * 0x7FFF) >> 16); }

    const std::vector<MixedFrame>& block() { return dspState().blocks[dspState().currentBlock].frames; }
};

TEST_F(Mix, EachReleaseMixesOneSubframeUntilTheFrameIsDone) {
    openFrame(7);
    const s64 before = dspLastMixTime();
    for (int k = 0; k < 7; k++) {
        EXPECT_TRUE(dspMixPending());
        EXPECT_EQ(dspLastMixTime(), before) << k;
        EXPECT_TRUE(mixFrame()) << k;
    }
    EXPECT_FALSE(dspMixPending());
    EXPECT_GT(dspLastMixTime(), before);
    EXPECT_FALSE(mixFrame());
    EXPECT_EQ(dspState().samplesMixed, 560u);
}

TEST_F(Mix, SurroundReturnsOneSubframeLateInPhaseLeftAndInvertedRight) {
    Voice v = holdVoice(0, 2000, kBusSurround);
    openFrame(3);
    ASSERT_TRUE(mixFrame());
    EXPECT_EQ(outLeft(0), std::vector<s16>(80, 0));
    EXPECT_EQ(outRight(0), std::vector<s16>(80, -1)); // the complement of an empty surround
    v.set16(voice::kActive, 0);
    ASSERT_TRUE(mixFrame());
    EXPECT_EQ(outLeft(1), std::vector<s16>(80, sent(2000)));
    EXPECT_EQ(outRight(1), std::vector<s16>(80, static_cast<s16>(~sent(2000))));
    EXPECT_EQ(block()[80].ch[MixedFrame::Surround], sent(2000));
    EXPECT_EQ(block()[80].ch[MixedFrame::LeftMatrix], sent(2000));
    ASSERT_TRUE(mixFrame());
    EXPECT_EQ(outLeft(2), std::vector<s16>(80, 0));
}

TEST_F(Mix, CentreGoesToBothSidesAtMinusThreeDecibels) {
    // The right side starts from the complement of the (empty) surround, so it reads one less.
    holdVoice(0, 32767, kBusCentre);
    openFrame(1);
    ASSERT_TRUE(mixFrame());
    const s16 c = sent(32767);
    const s16 side = static_cast<s16>((2 * (c * 0x5A82) + (((c * 0x5A82) >> 15) & 1) + 0x7FFF) >> 16);
    EXPECT_EQ(outLeft(0)[10], side);
    EXPECT_EQ(outRight(0)[10], side - 1);
    EXPECT_EQ(block()[10].ch[MixedFrame::Centre], c);
    // The matrix parts are what centre and surround added to each side.
    EXPECT_EQ(block()[10].ch[MixedFrame::LeftMatrix], side);
    EXPECT_EQ(block()[10].ch[MixedFrame::RightMatrix], side - 1);
}

TEST_F(Mix, RearIsSubtractedFromTheRight) {
    holdVoice(0, 3000, kBusRear);
    openFrame(1);
    ASSERT_TRUE(mixFrame());
    EXPECT_EQ(outLeft(0)[5], 0);
    EXPECT_EQ(outRight(0)[5], -1 - sent(3000));
    EXPECT_EQ(block()[5].ch[MixedFrame::Rear], sent(3000));
}

TEST_F(Mix, LevelHalfHalvesTheStereoAndTheHostChannels) {
    holdVoice(0, 8000, kBusLeft);
    holdVoice(1, 8000, kBusCentre);
    holdVoice(2, 8000, kBusRear);
    openFrame(2, 0x1000);
    ASSERT_TRUE(mixFrame());
    const std::vector<s16> fullL = outLeft(0);
    const MixedFrame full = block()[40];
    setUpDsp(4);
    holdVoice(0, 8000, kBusLeft);
    holdVoice(1, 8000, kBusCentre);
    holdVoice(2, 8000, kBusRear);
    openFrame(2, 0x0800);
    ASSERT_TRUE(mixFrame());
    EXPECT_EQ(outLeft(0)[40], fullL[40] >> 1);
    for (int ch : {MixedFrame::Centre, MixedFrame::Rear}) EXPECT_EQ(block()[40].ch[ch], full.ch[ch] >> 1) << ch;
}

TEST_F(Mix, BusMixWrapsLikeTheHardwareAndCountsOverflows) {
    DspState& d = dspState();
    struct Case {
        s16 src, dst;
        u16 gain;
        s16 expected;
        u32 overflows;
    };
    const Case cases[] = {
        {-32768, 0, 0x8000, -32768, 1}, // +32768 needs 33 bits before the shift; wraps
        {-32768, -1, 0x8000, 32767, 0},
        {20000, 20000, 0x7FFF, static_cast<s16>(20000 + 19999 - 65536), 1},
        {100, 50, 0x4000, 100, 0},
        {-3, 0, 0x8000, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        d.overflows = 0;
        for (int j = 0; j < kSubframe; j++) {
            d.mem[kBusCentre + j] = c.src;
            d.mem[kBusLeft + j] = c.dst;
        }
        mixBus(kBusCentre, kBusLeft, c.gain);
        EXPECT_EQ(d.mem[kBusLeft + 7], c.expected);
        EXPECT_EQ(d.overflows, c.overflows * kSubframe);
    }
}

TEST_F(Mix, VoiceSendsSaturateWhereBusMixesWrap) {
    holdVoice(0, 32767, kBusLeft);
    holdVoice(1, 32767, kBusLeft);
    holdVoice(2, 32767, kBusLeft);
    openFrame(1);
    ASSERT_TRUE(mixFrame());
    EXPECT_EQ(outLeft(0)[3], 32767);
}

// An fx line that feeds its ring back to the left bus at full gain.
void setFxLine(int line, u32 flags, u32 size) {
    const u32 a = kFxTable + 32 * line;
    wr16(a + 0, flags);
    wr16(a + 2, size);
    wr32(a + 4, kFxRing);
    wr16(a + 8, kBusLeft);
    wr16(a + 12, 0x7FFF);
}

TEST_F(Mix, FxLineOfSizeOneReturnsThePreviousSubframe) {
    setFxLine(0, 4, 1);
    Voice v = holdVoice(0, 4000, kBusFxLine0);
    openFrame(3);
    ASSERT_TRUE(mixFrame());
    EXPECT_EQ(outLeft(0)[20], 0);
    EXPECT_EQ(guestSamples(kFxRing, 80)[20], sent(4000)); // written back into the ring
    v.set16(voice::kActive, 0);
    ASSERT_TRUE(mixFrame());
    // The ring block lands eight words into the line's region; the send reads its first 80 words.
    const s16 back = static_cast<s16>((2 * (sent(4000) * 0x7FFF) + (((sent(4000) * 0x7FFF) >> 15) & 1) + 0x7FFF) >> 16);
    EXPECT_EQ(outLeft(1)[20], back);
    EXPECT_EQ(outLeft(1)[7], 0);
}

TEST_F(Mix, FxWriteBackStaysInsideItsLine) {
    holdVoice(0, 4000, kBusFxLine0 + kFxLineStride);
    // Size 0 is off: nothing is written anywhere.
    setFxLine(1, 4, 0);
    openFrame(4);
    for (int k = 0; k < 4; k++) ASSERT_TRUE(mixFrame());
    for (u32 b = 0; b < 4; b++) EXPECT_EQ(guestSamples(kFxRing + 160 * b, 80)[0], 0) << b;

    // Size 3 then shrunk to 1 between frames: the next write goes to block 0, not block 2.
    setFxLine(1, 4, 3);
    openFrame(2);
    for (int k = 0; k < 2; k++) ASSERT_TRUE(mixFrame());
    EXPECT_EQ(dspState().fxPos[1], 2);
    for (u32 b = 0; b < 3; b++) wr16(kFxRing + 160 * b, 0x1111);
    setFxLine(1, 4, 1);
    openFrame(2);
    for (int k = 0; k < 2; k++) ASSERT_TRUE(mixFrame());
    EXPECT_NE(rd16(kFxRing), 0x1111u);
    EXPECT_EQ(rd16(kFxRing + 320), 0x1111u);
    EXPECT_EQ(dspState().fxPos[1], 0);
}

TEST_F(Mix, EffectsSwitchOffSilencesChorusAndFxSends) {
    setFxLine(0, 4, 1);
    holdVoice(0, 4000, kBusFxLine0);
    holdVoice(1, 4000, kBusChorus);
    port::settings().audio.reverb = false;
    openFrame(4);
    for (int k = 0; k < 4; k++) ASSERT_TRUE(mixFrame());
    for (u32 k = 0; k < 4; k++) EXPECT_EQ(outLeft(k), std::vector<s16>(80, 0)) << k;
    EXPECT_EQ(rd16(kFxRing + 40), 0u);
    // The chorus send is cleared every subframe even with effects off.
    EXPECT_EQ(dspState().mem[kBusChorus + 3], sent(4000));
}

TEST_F(Mix, ChorusReturnsTheSendDelayedAtHalfGain) {
    holdVoice(0, 8000, kBusChorus);
    openFrame(4);
    std::vector<std::vector<s16>> left;
    for (u32 k = 0; k < 4; k++) {
        ASSERT_TRUE(mixFrame());
        left.push_back(outLeft(k));
    }
    // The read index starts in the half not written yet; once both halves hold the constant send,
    // it comes back at half gain.
    EXPECT_EQ(left[0][0], 0);
    const s16 wet = static_cast<s16>((2 * (sent(8000) * 0x3FFF) + (((sent(8000) * 0x3FFF) >> 15) & 1) + 0x7FFF) >> 16);
    EXPECT_EQ(left[3][40], wet);
}

TEST_F(Mix, StatisticsLineEveryHundredFourteenFrames) {
    recomp::testing::setAudioLog(true);
    holdVoice(0, 1000, kBusLeft);
    tktest::captureStdout();
    for (int f = 0; f < 114; f++) {
        openFrame(7);
        while (mixFrame()) {}
    }
    const std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("[audio] frame 114 (2.0 s), level 1000, mixing took"), std::string::npos) << out;
    EXPECT_NE(out.find("[audio]   bus rms: out L 499 R 1, pre-level surround 0 center 0 rear-R 0 chorus 0"), std::string::npos) << out;
    EXPECT_NE(out.find("[audio]   v0 type 00 pitch 0000 L 7FFF R 0000 aux 0000 0000 stop 0"), std::string::npos)
        << out;
}

} // namespace
} // namespace audiotest
