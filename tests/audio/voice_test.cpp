// The voice renderer: source readers, resampling by pitch, the stop fade, delays, filters and the
// music/effects volume split, seen through the guest record and the mixed output.
#include "audio_env.h"

#include "recomp/audio/audio_log.h"

#include "recomp/hle/aram.h"

#include "port/settings/settings.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace audiotest {
namespace {

constexpr u32 kAram = 0x10000;

class Voices : public ::testing::Test {
protected:
    void SetUp() override {
        setUpAudio();
        setUpDsp(4);
        // Linear interpolation between the two middle taps.
        for (int p = 0; p < 64; p++) {
            wr16(kResamplingTable + 8 * p + 2, std::min(32767, 32768 - 512 * p));
            wr16(kResamplingTable + 8 * p + 4, 512 * p);
        }
        sendSetup(4);
    }

    // One subframe of a fresh one-subframe frame; the left output.
    std::vector<s16> mixOne() {
        openFrame(1);
        EXPECT_TRUE(mixFrame());
        return outLeft(0);
    }

    // A PCM16 voice in ARAM whose sample k is 10 k.
    Voice rampVoice(u32 pitch, u32 phase = 0) {
        u8* a = aramPointer(kAram, 4096);
        for (u32 k = 0; k < 2048; k++) {
            a[2 * k] = static_cast<u8>((10 * k) >> 8);
            a[2 * k + 1] = static_cast<u8>(10 * k);
        }
        Voice v(0);
        v.set16(voice::kActive, 1);
        v.set16(voice::kStart, 1);
        v.set16(voice::kSourceType, kSrcPcm16);
        v.set32(voice::kSource, kAram);
        v.set32(voice::kEnd, 2048);
        v.set16(voice::kPitch, pitch);
        v.set16(voice::kPitchPhase, phase);
        v.mixer(0, kBusLeft, 0x7FFF, 0x7FFF);
        return v;
    }

    // A voice that plays value on every sample (hold) into mixer 0's bus.
    Voice holdVoice(s16 value, u32 bus = kBusLeft) {
        Voice v(0);
        std::fill_n(g_mem + (v.rec & kHostMemMask), kVoiceRecordSize, u8(0));
        v.set16(voice::kActive, 1);
        v.set16(voice::kHold, 1);
        v.set16(voice::kLastSample, static_cast<u16>(value));
        v.mixer(0, bus, 0x7FFF, 0x7FFF);
        return v;
    }
};

TEST_F(Voices, PitchDecidesHowManySamplesAreConsumed) {
    struct Case {
        u32 pitch, phase, consumed, phaseAfter;
    };
    const Case cases[] = {
        {0x1000, 0, 80, 0},         // unity: 80 samples, phase unchanged
        {0x1000, 0x800, 80, 0x800},
        {0x0800, 0, 40, 0},
        {0x0800, 0x800, 40, 0x800},
        {0x4000, 0, 320, 0},
        {0x2001, 0, 160, 80},       // the fraction accumulates: 80 x 1/4096
        {0xFFFF, 0, 639, 0xFB0},    // taken as 0x7FFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch);
        sendSetup(4);
        Voice v = rampVoice(c.pitch, c.phase);
        mixOne();
        EXPECT_EQ(v.get32(voice::kPosition), c.consumed);
        EXPECT_EQ(v.get16(voice::kPitchPhase), c.phaseAfter);
        EXPECT_EQ(v.get32(voice::kRemaining), 2048 - c.consumed);
        EXPECT_EQ(v.get16(voice::kStart), 0u);
    }
}

TEST_F(Voices, PitchFromOneQuarterUpPicksSamplesWithoutInterpolation) {
    // A source alternating between +8000 and -8000: picked samples keep those values exactly,
    // interpolated ones fall between them.
    u8* a = aramPointer(kAram, 4096);
    for (u32 k = 0; k < 2048; k++) {
        const u16 v = k % 2 ? static_cast<u16>(-8000) : 8000;
        a[2 * k] = static_cast<u8>(v >> 8);
        a[2 * k + 1] = static_cast<u8>(v);
    }
    Voice v(0);
    v.set16(voice::kActive, 1);
    v.set16(voice::kSourceType, kSrcPcm16);
    v.set32(voice::kSource, kAram);
    v.set32(voice::kEnd, 2048);
    v.set16(voice::kPitch, 0x4000);
    mixOne();
    // O[i] is source sample 4i of the buffer (four history samples first): all +8000.
    EXPECT_EQ(static_cast<s16>(v.get16(voice::kLastSample)), 8000);
    EXPECT_EQ(dspState().voices[0].resHist[0], 8000);
    EXPECT_EQ(dspState().voices[0].resHist[1], -8000);

    sendSetup(4);
    v.set16(voice::kStart, 1);
    v.set16(voice::kPosition, 0);
    v.set16(voice::kPitch, 0x3FFF);
    mixOne();
    // O[79]: source k = 315 at phase 62, 1024/32768 of +8000 and 31744/32768 of -8000.
    EXPECT_EQ(static_cast<s16>(v.get16(voice::kLastSample)), -7500);
}

TEST_F(Voices, AramVoiceEndsWithoutLoopAndLoopsWithItsHistory) {
    // One 9-byte AFC frame: coefficient pair 1 (2048, 0), all nibbles 0, so every sample is the
    // predictor history itself.
    u8* a = aramPointer(kAram, 9);
    std::fill(a, a + 9, 0);
    a[0] = 0x01;
    VoiceRecord r;
    r.sourceType = kSrcAfc9;
    r.source = kAram;
    r.end = 16;
    DspVoiceState s;
    s.hist1 = 0;
    for (int i = 0; i < 16; i++) EXPECT_EQ(s.nextAramSample(r), 0);
    EXPECT_FALSE(s.ended);
    EXPECT_EQ(s.nextAramSample(r), 0);
    EXPECT_TRUE(s.ended);

    r.loop = true;
    r.loopStart = 0;
    r.loopHist1 = 1234;
    r.loopHist2 = -7;
    DspVoiceState t;
    for (int i = 0; i < 16; i++) t.nextAramSample(r);
    for (int i = 0; i < 16; i++) EXPECT_EQ(t.nextAramSample(r), 1234);
    EXPECT_FALSE(t.ended);
    EXPECT_EQ(t.position, 16u);
}

TEST_F(Voices, AfcFramesDecodeBothSampleSizes) {
    struct Case {
        const char* name;
        u32 type;
        std::vector<u8> frame;
        std::vector<s16> first4;
    };
    const Case cases[] = {
        // Shift 2, pair 0: nibbles 7, -8, 1, -1 -> (n << 2) x 2048 >> 11.
        {"9-byte", kSrcAfc9, {0x20, 0x78, 0x1F, 0, 0, 0, 0, 0, 0}, {28, -32, 4, -4}},
        // Shift 2, pair 0: two-bit values 1, -2, -1, 0 -> (v << 2) x 8192 >> 11.
        {"5-byte", kSrcAfc5, {0x20, 0x6C, 0, 0, 0}, {16, -32, -16, 0}},
        // Pair 4 (4096, -2048) with history: the predictor doubles and subtracts.
        {"predicted", kSrcAfc9, {0x04, 0x10, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::copy(c.frame.begin(), c.frame.end(), aramPointer(kAram, 16));
        VoiceRecord r;
        r.sourceType = c.type;
        r.source = kAram;
        r.end = 16;
        DspVoiceState s;
        decodeAfcFrame(s, r, 0);
        EXPECT_EQ(s.frameIndex, 0);
        for (int i = 0; i < 4; i++) EXPECT_EQ(s.decoded[i], c.first4[i]) << i;
    }
    // A frame outside ARAM decodes to silence and keeps the frame index.
    VoiceRecord far;
    far.sourceType = kSrcAfc9;
    far.source = kAramSize - 4;
    DspVoiceState s;
    s.frameIndex = 3;
    s.decoded[0] = 5;
    decodeAfcFrame(s, far, 0);
    EXPECT_EQ(s.frameIndex, 3);
    EXPECT_EQ(s.decoded[0], 0);
}

TEST_F(Voices, StopFadeHalvesEverySubframeAndEndsAtSilence) {
    Voice v = holdVoice(1000);
    v.set16(voice::kStop, 1);
    openFrame(20);
    int doneAt = -1;
    for (int k = 0; k < 20 && doneAt < 0; k++) {
        ASSERT_TRUE(mixFrame());
        if (k < 15) EXPECT_EQ(v.current(0), 0x7FFFu >> (k + 1)) << k;
        if (v.get16(voice::kDone)) doneAt = k;
    }
    // 0x7FFF halves to 0 after 15 subframes; the 16th sees six silent mixers.
    EXPECT_EQ(doneAt, 15);
    ASSERT_TRUE(mixFrame());
    EXPECT_EQ(outLeft(16), std::vector<s16>(80, 0)); // a done voice is skipped
}

TEST_F(Voices, DelayAboveMaxDelayMutesTheEntryButStillSteps) {
    Voice v = holdVoice(1000);
    v.set16(voice::kMaxDelay, 20);
    v.mixer(0, kBusLeft, 0x4000, 0x7FFF, (10 << 8) | 40);
    EXPECT_EQ(mixOne(), std::vector<s16>(80, 0));
    EXPECT_EQ(v.current(0), 0x7FFFu);
    EXPECT_EQ(v.get16(voice::kMixers + 6), (10u << 8) | 39);

    // Within the limit the entry mixes the delayed samples: 20 samples of history (silence) first.
    sendSetup(4);
    Voice w = holdVoice(1000);
    w.set16(voice::kMaxDelay, 20);
    w.mixer(0, kBusLeft, 0x7FFF, 0x7FFF, (20 << 8) | 20);
    const std::vector<s16> out = mixOne();
    EXPECT_EQ(out[19], 0);
    EXPECT_EQ(out[20], (1000 * 0x7FFF) >> 16);
}

TEST_F(Voices, VolumeRampsFromCurrentToTargetOverSixtyFourSamples) {
    Voice v = holdVoice(16384);
    v.mixer(0, kBusLeft, 0x7FFF, 0);
    const std::vector<s16> out = mixOne();
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_GT(out[33], 3000);
    EXPECT_LT(out[33], 5000);
    EXPECT_EQ(out[65], (16384 * 0x7FFF) >> 16);
    EXPECT_EQ(out[79], (16384 * 0x7FFF) >> 16);
    EXPECT_EQ(v.current(0), 0x7FFFu);
}

TEST_F(Voices, MusicAndEffectsVolumesScaleTheirVoices) {
    // A RAM stream is music; a voice nobody classified takes the effects volume.
    for (u32 i = 0; i < 80; i++) wr16(kRamBuffer + 2 * i, 8000);
    auto ramVoice = [] {
        Voice v(0);
        v.set16(voice::kActive, 1);
        v.set16(voice::kSourceType, kSrcRam);
        v.set32(voice::kRemaining, 1000);
        v.set16(voice::kEnd, 80);
        v.set32(voice::kSource, kRamBuffer);
        v.set32(voice::kLoopStart, kRamBuffer);
        v.mixer(0, kBusLeft, 0x7FFF, 0x7FFF);
    };
    struct Case {
        float music, sfx;
        bool ram;
        s16 expected;
    };
    const s16 full = (8000 * 0x7FFF) >> 16, half = (4000 * 0x7FFF) >> 16;
    const Case cases[] = {{1.0f, 1.0f, true, full},  {0.5f, 1.0f, true, half},  {0.9995f, 0.5f, true, full},
                          {1.0f, 0.5f, false, half}, {0.5f, 1.0f, false, full}, {-1.0f, 1.0f, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.music << " " << c.sfx << " " << c.ram);
        sendSetup(4);
        if (c.ram) ramVoice();
        else holdVoice(8000);
        port::settings().audio.music_volume = c.music;
        port::settings().audio.sfx_volume = c.sfx;
        EXPECT_EQ(mixOne()[40], c.expected);
    }
}

TEST_F(Voices, RamStreamWrapsAtItsEndAndHoldsWhenItRunsOut) {
    for (u32 i = 0; i < 100; i++) wr16(kRamBuffer + 2 * i, i);
    for (u32 i = 0; i < 100; i++) wr16(kRamBuffer + 0x1000 + 2 * i, 1000 + i);
    Voice v(0);
    v.set32(voice::kSource, kRamBuffer);
    v.set32(voice::kLoopStart, kRamBuffer + 0x1000);
    v.set16(voice::kEnd, 100);
    v.set32(voice::kRemaining, 200);
    v.set16(voice::kPosition, 60);
    s16 out[80 + 8];
    std::fill(std::begin(out), std::end(out), s16(-5));
    bool done = false;
    readRamStream(v.rec, out, 80, 0, done);
    EXPECT_EQ(out[39], 99);
    EXPECT_EQ(out[40], 1000); // continued at the wrap address
    EXPECT_EQ(v.get16(voice::kPosition), 40u);
    EXPECT_EQ(v.get16(voice::kToBufferEnd), 40u);
    EXPECT_EQ(v.get32(voice::kRemaining), 120u);
    EXPECT_FALSE(done);

    // A position past the buffer length reads everything from the wrap address, and never more
    // than it was asked for.
    v.set16(voice::kPosition, 500);
    readRamStream(v.rec, out, 80, 0, done);
    EXPECT_EQ(out[0], 1000);
    EXPECT_EQ(out[79], 1079);
    EXPECT_EQ(out[80], -5);
    EXPECT_EQ(v.get16(voice::kToBufferEnd), 0u);
    EXPECT_EQ(v.get16(voice::kPosition), 80u);

    // 40 left: copied, then the last one held; the stream is done.
    v.set16(voice::kPosition, 0);
    v.set32(voice::kRemaining, 40);
    readRamStream(v.rec, out, 80, 0, done);
    EXPECT_EQ(out[39], 39);
    EXPECT_EQ(out[79], 39);
    EXPECT_TRUE(done);
    EXPECT_EQ(v.get32(voice::kRemaining), 0u);
    EXPECT_EQ(v.get16(voice::kPosition), 40u);
}

TEST_F(Voices, FiltersRunOnlyWhenSwitchedOnAndIirPassThroughHasNoLag) {
    DspVoiceState s;
    Voice v(1);
    v.set16(voice::kIir, 0x7FFF);
    s16 x[80];
    for (int i = 0; i < 80; i++) x[i] = static_cast<s16>(i * 100);
    s16 y[80];
    std::copy(std::begin(x), std::end(x), y);
    s.applyVoiceIir(v.rec, y);
    EXPECT_TRUE(std::equal(std::begin(x), std::end(x), y));
    v.set16(voice::kIir + 2, 1); // any other setting filters, one sample late
    s.applyVoiceIir(v.rec, y);
    EXPECT_EQ(y[0], 0);
    EXPECT_EQ(y[1], 0);
    EXPECT_EQ(y[2], 99);

    // A two-tap FIR averages the two previous inputs.
    v.set16(voice::kFirTaps, 0x4000);
    v.set16(voice::kFirTaps + 2, 0x4000);
    std::copy(std::begin(x), std::end(x), y);
    DspVoiceState f;
    f.applyVoiceFir(v.rec, 2, y);
    EXPECT_EQ(y[0], 0);
    EXPECT_EQ(y[2], 50);
    EXPECT_EQ(f.firHist[1], 7900);
}

TEST_F(Voices, UnsupportedSourceTypeIsSilentAndReportedOnce) {
    recomp::testing::setAudioLog(true);
    Voice v(0);
    v.set16(voice::kActive, 1);
    v.set16(voice::kSourceType, 2);
    v.set16(voice::kPitch, 0x1000);
    v.mixer(0, kBusLeft, 0x7FFF, 0x7FFF);
    tktest::captureStdout();
    EXPECT_EQ(mixOne(), std::vector<s16>(80, 0));
    mixOne();
    const std::string out = tktest::capturedStdout();
    const std::string line = "[audio] voice 0 uses source type 2 (oscillator), not supported";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line));
    EXPECT_EQ(v.get16(voice::kDone), 0u);
}

} // namespace
} // namespace audiotest
