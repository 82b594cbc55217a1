// The host output: DMA blocks laid out for the speakers, resampled to the device rate, soft-clipped
// and recorded; the recordings are read back and measured. Without a device (TK_AUDIO=0) the output
// runs at 48000 Hz and takes the device to have 8 channels; SDL's dummy driver stands in for a
// device where one is needed.
#include "audio_env.h"

#include "recomp/audio/audio_output.h"
#include "recomp/audio/audio_resampler.h"
#include "recomp/patches/mirror_world.h"

#include "port/settings/settings.h"

#include "support/captured_output.h"
#include "temp_dir.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace audiotest {
namespace {

constexpr u32 kBlockFrames = 560;

class Output : public ::testing::Test {
protected:
    void SetUp() override {
        setUpAudio();
        ::setenv("TK_AUDIO_WAV", (tmp / "out.wav").c_str(), 1);
        ::setenv("TK_AUDIO_WAV_RAW", (tmp / "raw.wav").c_str(), 1);
    }
    void TearDown() override { closeAudioDevice(); }

    void openWithoutDevice(double rate = kConsoleRate32) {
        ::setenv("TK_AUDIO", "0", 1);
        startAudioOutput(rate);
    }

    // DMA frame i: right sample first, then left (as the game's mix copy lays them out).
    void putFrame(u32 i, s16 left, s16 right, u32 base = kDmaBuffer) {
        wr16(base + 4 * i, static_cast<u16>(right));
        wr16(base + 4 * i + 2, static_cast<u16>(left));
    }
    void fill(s16 left, s16 right, u32 base = kDmaBuffer) {
        for (u32 i = 0; i < kBlockFrames; i++) putFrame(i, left, right, base);
    }
    void pump(u32 blocks = 1, u32 base = kDmaBuffer) {
        for (u32 b = 0; b < blocks; b++) pumpAudioOutput(base, kBlockFrames * 4);
    }
    // Plays blocks of a sine of the frequency and amplitude on both channels, in phase across blocks.
    void pumpSine(double freq, double amplitude, u32 blocks, double rate = kConsoleRate32) {
        for (u32 b = 0; b < blocks; b++) {
            for (u32 i = 0; i < kBlockFrames; i++) {
                const double t = (b * kBlockFrames + i) / rate;
                const auto s = static_cast<s16>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * freq * t)));
                putFrame(i, s, s);
            }
            pump();
        }
    }
    Wav finish(const char* name = "out.wav") {
        closeAudioDevice();
        return readWav(tmp / name);
    }

    tktest::TempDir tmp{"tk-audio-out"};
};

TEST(SincResampler, StepAndBlockSizeFollowTheRates) {
    SincResampler r;
    EXPECT_TRUE(r.configure(kConsoleRate32, 48000, 2));
    EXPECT_NEAR(r.step(), 0.66726, 1e-5);
    EXPECT_FALSE(r.configure(kConsoleRate32, 48000, 2)); // same format: table kept
    std::vector<float> in(kBlockFrames * 2, 0.25f), out;
    size_t total = 0;
    for (int b = 0; b < 20; b++) {
        out.clear();
        r.process(in.data(), kBlockFrames, out);
        total += out.size() / 2;
        if (b > 0) {
            // 560 / 0.66726 = 839.26 frames a block, after the first block fills the window.
            EXPECT_GE(out.size() / 2, 839u);
            EXPECT_LE(out.size() / 2, 840u);
        }
    }
    EXPECT_NEAR(static_cast<double>(total), 20 * 839.26 - 47, 2);
    // A constant passes at its level: each phase's taps sum to one.
    EXPECT_NEAR(out.back(), 0.25f, 1e-4);
}

TEST_F(Output, PassBandSinePassesAndItsImageIsSuppressed) {
    openWithoutDevice();
    // 10 kHz lies in the pass band (up to 0.92 of the console's Nyquist); unfiltered upsampling
    // would leave its image at 32028.47 - 10000 Hz in the 48 kHz output.
    pumpSine(10000, 0.5, 40);
    const Wav w = finish();
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 48000u);
    const std::vector<double> left = channel(w.samples, 2, 0, 2000);
    EXPECT_NEAR(goertzel(left, 10000, 48000), 0.5, 0.01);
    EXPECT_LT(goertzel(left, kConsoleRate32 - 10000, 48000), 0.5e-3);
    // The raw recording keeps the console's stereo at its rate.
    const Wav raw = readWav(tmp / "raw.wav");
    ASSERT_TRUE(raw.ok);
    EXPECT_EQ(raw.rate, 32028u);
    EXPECT_EQ(raw.samples.size(), 40u * kBlockFrames * 2);
}

TEST_F(Output, SineAboveTheDeviceNyquistIsFilteredOutNotFoldedDown) {
    // A 24 kHz device below the console rate: 15 kHz lies above the device's Nyquist and would
    // fold down to 9 kHz.
    SincResampler r;
    r.configure(kConsoleRate32, 24000, 1);
    std::vector<float> in(kBlockFrames * 40), out;
    for (size_t i = 0; i < in.size(); i++) in[i] = 0.5f * std::sin(2 * M_PI * 15000 * i / kConsoleRate32);
    r.process(in.data(), in.size(), out);
    std::vector<double> x(out.begin() + 1000, out.end());
    EXPECT_LT(goertzel(x, 24000 - 15000, 24000), 1e-3);
    // A tone in its pass band still passes.
    for (size_t i = 0; i < in.size(); i++) in[i] = 0.5f * std::sin(2 * M_PI * 5000 * i / kConsoleRate32);
    out.clear();
    r.reset();
    r.process(in.data(), in.size(), out);
    x.assign(out.begin() + 1000, out.end());
    EXPECT_NEAR(goertzel(x, 5000, 24000), 0.5, 0.01);
}

TEST_F(Output, StereoMonoAndSwapLayouts) {
    openWithoutDevice();
    port::settings().audio.sinc_resampler = false; // frames go out as they come
    struct Case {
        port::AudioOutput output;
        bool swap, mirrored;
        s16 first, second;
    };
    const Case cases[] = {
        {port::AudioOutput::Stereo, false, false, 8000, -4000},
        {port::AudioOutput::Stereo, true, false, -4000, 8000},
        {port::AudioOutput::Stereo, true, true, 8000, -4000}, // swapped back for a mirrored picture
        {port::AudioOutput::Stereo, false, true, -4000, 8000},
        {port::AudioOutput::Mono, false, false, 2000, 2000},
        {port::AudioOutput::MatrixSurround, false, false, 8000, -4000}, // the game's own matrix stereo
    };
    fill(8000, -4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.output));
        port::settings().audio.output = c.output;
        port::settings().audio.swap_channels = c.swap;
        recomp::testing::setMirrorSnapshot(c.mirrored);
        pump();
    }
    recomp::testing::setMirrorSnapshot(false);
    const Wav w = finish();
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.samples.size(), std::size(cases) * kBlockFrames * 2);
    for (size_t k = 0; k < std::size(cases); k++) {
        SCOPED_TRACE(k);
        const size_t at = k * kBlockFrames * 2 + 100;
        EXPECT_EQ(w.samples[at], cases[k].first);
        EXPECT_EQ(w.samples[at + 1], cases[k].second);
    }
    EXPECT_EQ(w.rate, 32028u);
    EXPECT_EQ(audioStatusText(), "Matrix-encoded surround (stereo), 32028 Hz (SDL resampler), no device");
}

TEST_F(Output, SurroundLayoutsTakeTheHostFramesOfTheirBuffer) {
    openWithoutDevice();
    port::settings().audio.sinc_resampler = false;
    // A host block filed under the DMA buffer by the mix copy: matrix parts, centre, surround, rear.
    DspState& d = dspState();
    beginOutputBlock(kOutLeft, 7);
    for (MixedFrame& f : d.blocks[d.currentBlock].frames) f.ch[0] = 1000, f.ch[1] = -1000, f.ch[2] = 3000,
                                                          f.ch[3] = 4000, f.ch[4] = 2000;
    queueOutputBlock(kDmaBuffer, kOutLeft, kBlockFrames);
    fill(8000, -4000);

    port::settings().audio.output = port::AudioOutput::Surround51;
    pump();
    port::settings().audio.swap_channels = true;
    pump();
    const Wav w = finish();
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.channels, 6);
    const s16 plain[6] = {7000, -3000, 3000, 0, 4000, 6000};
    const s16 swapped[6] = {-3000, 7000, 3000, 0, 6000, 4000};
    for (int ch = 0; ch < 6; ch++) {
        EXPECT_EQ(w.samples[100 * 6 + ch], plain[ch]) << ch;
        EXPECT_EQ(w.samples[(kBlockFrames + 100) * 6 + ch], swapped[ch]) << ch;
    }
    EXPECT_EQ(audioStatusText(), "5.1, 32028 Hz (SDL resampler), no device");

    // A buffer without host frames: fronts as they are, centre and back silent.
    std::vector<MixedFrame> none;
    EXPECT_FALSE(findOutputBlock(kDmaBuffer + 0x10000, none));
}

TEST_F(Output, SevenOneLaysTheSurroundOnBothBackPairs) {
    openWithoutDevice();
    port::settings().audio.sinc_resampler = false;
    port::settings().audio.output = port::AudioOutput::Surround71;
    DspState& d = dspState();
    beginOutputBlock(kOutLeft, 7);
    for (MixedFrame& f : d.blocks[d.currentBlock].frames) f.ch[3] = 10000, f.ch[4] = 4000;
    queueOutputBlock(kDmaBuffer, kOutLeft, kBlockFrames);
    fill(0, 0);
    pump();
    const Wav w = finish();
    ASSERT_EQ(w.channels, 8);
    const s16* f = &w.samples[100 * 8];
    EXPECT_EQ(f[4], 7071);
    EXPECT_EQ(f[5], 9899);
    EXPECT_EQ(f[6], 7071);
    EXPECT_EQ(f[7], 9899);
}

TEST_F(Output, MasterVolumeAboveOneAndFullScaleStayBelowOne) {
    openWithoutDevice();
    port::settings().audio.sinc_resampler = false;
    port::settings().audio.master_volume = 1.5f;
    fill(32767, -32768);
    pump();
    const Wav w = finish();
    ASSERT_TRUE(w.ok);
    const auto clipped = static_cast<s16>(std::lround(softClip(32767 / 32768.0f) * 32768));
    EXPECT_EQ(w.samples[200], clipped);
    EXPECT_EQ(w.samples[201], -static_cast<s16>(std::lround(softClip(1.0f) * 32768)));
    EXPECT_LT(clipped, 32767);

    const float in[] = {0.5f, 0.891f, 0.95f, 1.0f, 4.0f, 1e6f};
    for (float x : in) {
        EXPECT_LE(softClip(x), 1.0f) << x;
        EXPECT_EQ(softClip(-x), -softClip(x)) << x;
    }
    EXPECT_EQ(softClip(0.5f), 0.5f);
    EXPECT_GT(softClip(0.95f), 0.891f);
}

TEST_F(Output, RecordingStopsWhenTheFormatChangesAndKeepsItsHeader) {
    openWithoutDevice();
    fill(1000, 1000);
    pump(3);
    port::settings().audio.output = port::AudioOutput::Surround51;
    tktest::captureStdout();
    pump(2);
    const std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("[audio] WAV recording stopped: the output changed to 6 channels at 48000 Hz"),
              std::string::npos)
        << out;
    const Wav w = finish();
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.headerDataBytes, w.samples.size() * 2);
    EXPECT_EQ(w.riffSize, w.headerDataBytes + 36);
    EXPECT_GT(w.samples.size(), 3u * 790 * 2);
    EXPECT_LT(w.samples.size(), 3u * 841 * 2);
}

TEST_F(Output, ClosingFinishesTheHeaderOfAShortRecording) {
    openWithoutDevice();
    fill(1000, 1000);
    pump(); // far below the 64 KiB between header updates
    const Wav w = finish();
    ASSERT_TRUE(w.ok);
    EXPECT_GT(w.samples.size(), 0u);
    EXPECT_EQ(w.headerDataBytes, w.samples.size() * 2);
}

TEST_F(Output, StatusTextNamesTheRealConsoleRate) {
    openWithoutDevice(kConsoleRate48);
    fill(0, 0);
    pump();
    EXPECT_EQ(audioStatusText(), "Stereo, 48000 Hz (windowed-sinc from 48043 Hz), no device");
    EXPECT_EQ(audioSamplesFed(), kBlockFrames);
    // Lengths below one frame play nothing.
    pumpAudioOutput(kDmaBuffer, 3);
    EXPECT_EQ(audioSamplesFed(), kBlockFrames);
}

// A device from SDL's dummy driver with the channel count the hint asks for.
class DeviceOutput : public Output {
protected:
    // The first opener of the default device decides its format; the output's stream joins it.
    void open(int channels) {
        ::unsetenv("TK_AUDIO");
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
        const SDL_AudioSpec spec{SDL_AUDIO_F32, channels, 48000};
        device_ = SDL_OpenAudioDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec);
        ASSERT_NE(device_, 0u) << SDL_GetError();
        startAudioOutput(kConsoleRate32);
        ASSERT_TRUE(audioDeviceOpen());
    }
    void TearDown() override {
        Output::TearDown();
        if (device_) SDL_CloseAudioDevice(device_);
    }
    SDL_AudioDeviceID device_ = 0;
};

TEST_F(DeviceOutput, SevenOneOnASixChannelDevicePlaysFiveOne) {
    open(6);
    ASSERT_EQ(audioDeviceChannels(), 6);
    port::settings().audio.output = port::AudioOutput::Surround71;
    fill(0, 0);
    pump();
    EXPECT_EQ(audioStatusText().rfind("5.1, ", 0), 0u) << audioStatusText();
}

TEST_F(DeviceOutput, SurroundOnAStereoDevicePlaysTheMatrixStereo) {
    open(2);
    ASSERT_EQ(audioDeviceChannels(), 2);
    port::settings().audio.output = port::AudioOutput::Surround71;
    fill(0, 0);
    pump();
    EXPECT_EQ(audioStatusText().rfind("Matrix-encoded surround (stereo), ", 0), 0u) << audioStatusText();
}

TEST_F(DeviceOutput, PauseDropsTheQueueAndRestartsFromSilence) {
    open(2);
    setAudioPaused(true);
    fill(8000, 8000);
    pump(4);
    EXPECT_GT(queuedAudioSeconds(), 0.05);
    setAudioPaused(false);
    EXPECT_EQ(queuedAudioSeconds(), 0.0);
    // The resampler starts again from 31 frames of silence: the first frames out are quiet.
    setAudioPaused(true);
    pump();
    const Wav w = finish();
    ASSERT_TRUE(w.ok);
    // As many frames as four blocks and then one block from a fresh start give.
    SincResampler r;
    r.configure(kConsoleRate32, w.rate, 2);
    std::vector<float> in(kBlockFrames * 2), out;
    for (int b = 0; b < 4; b++) r.process(in.data(), kBlockFrames, out);
    r.reset();
    r.process(in.data(), kBlockFrames, out);
    EXPECT_EQ(w.samples.size(), out.size());
}

} // namespace
} // namespace audiotest
