// Time the audio path takes per second of sound, single thread: 64 looping AFC voices resampled by
// pitch, with FIR and IIR filters, sends into the fx lines and the chorus, mixed one subframe at a
// time, then each 560-sample block laid out as 7.1 and resampled to 48 kHz by the windowed sinc.
// Prints the share of real time each part takes.
#include "recomp/audio/audio_dsp.h"
#include "recomp/audio/audio_output.h"
#include "recomp/core/guest_memory.h"
#include "recomp/hle/aram.h"

#include "port/settings/settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <time.h>

using namespace recomp;

namespace {

constexpr u32 kVoiceTable = 0x80100000, kResampling = 0x80108000, kFxTable = 0x8010B000;
constexpr u32 kOutLeft = 0x80109000, kOutRight = 0x8010A000, kFxRings = 0x80110000, kDma = 0x80140000;
constexpr u32 kAramData = 0x10000, kAramBytes = 9 * 4096; // 4096 AFC frames: 65536 samples
constexpr int kVoices = 64;
constexpr u32 kBlockFrames = 560;

void setUpVoices() {
    std::mt19937 rng(7);
    u8* aram = aramPointer(kAramData, kAramBytes);
    for (u32 i = 0; i < kAramBytes; i++) aram[i] = static_cast<u8>(rng());
    for (u32 f = 0; f < kAramBytes / 9; f++) aram[9 * f] = static_cast<u8>((rng() % 8) << 4 | (rng() % 16));
    // A four-tap table that interpolates between its middle taps.
    for (int p = 0; p < 64; p++) {
        wr16(kResampling + 8 * p, 0);
        wr16(kResampling + 8 * p + 2, static_cast<u32>(32767 - 512 * p));
        wr16(kResampling + 8 * p + 4, static_cast<u32>(512 * p));
        wr16(kResampling + 8 * p + 6, 0);
    }
    for (int i = 0; i < kVoices; i++) {
        const u32 r = kVoiceTable + i * kVoiceRecordSize;
        wr16(r + voice::kActive, 1);
        wr16(r + voice::kStart, 1);
        wr16(r + voice::kPitch, 0x0C00 + 0x20 * i); // below 0x4000: interpolated
        wr16(r + voice::kMaxDelay, 32);
        const u32 buses[3] = {kBusLeft, kBusRight, kBusFxLine0 + kFxLineStride * (i % 4)};
        for (int k = 0; k < 3; k++) {
            const u32 m = r + voice::kMixers + 8 * k;
            wr16(m, buses[k]);
            wr16(m + 2, 0x3000);
            wr16(m + 4, 0x2000);
            wr16(m + 6, k == 2 ? 0x1010 : 0);
        }
        wr16(r + voice::kSourceType, kSrcAfc9);
        wr16(r + voice::kLoop, 1);
        wr32(r + voice::kLoopStart, 16);
        wr32(r + voice::kEnd, kAramBytes / 9 * 16);
        wr32(r + voice::kSource, kAramData);
        wr16(r + voice::kFilter, 0x20 | 8); // 8 FIR taps and the IIR
        for (int t = 0; t < 8; t++) wr16(r + voice::kFirTaps + 2 * t, 0x1000);
        wr16(r + voice::kIir, 0x7000);
        wr16(r + voice::kIir + 2, 0x0800);
    }
    for (int l = 0; l < 4; l++) {
        const u32 a = kFxTable + 32 * l;
        wr16(a, 3);
        wr16(a + 2, 20);
        wr32(a + 4, kFxRings + l * 20 * 160);
        wr16(a + 8, kBusLeft);
        wr16(a + 10, kBusChorus);
        wr16(a + 12, 0x2000);
        wr16(a + 14, 0x1000);
        for (int t = 0; t < 8; t++) wr16(a + 16 + 2 * t, 0x0FFF);
    }
    const u32 setup[5] = {0x81000000u | kVoices, kVoiceTable, kResampling, 0, kFxTable};
    dspHandleCommandList(setup, 5);
}

// The game's mix copy: the stereo mix into the DMA buffer, right sample first.
void copyToDma() {
    for (u32 i = 0; i < kBlockFrames; i++) {
        wr16(kDma + 4 * i, rd16(kOutRight + 2 * i));
        wr16(kDma + 4 * i + 2, rd16(kOutLeft + 2 * i));
    }
}

// CPU time of this thread: on a loaded machine the wall clock also counts other programs' time.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
    setenv("TK_AUDIO", "0", 1); // no device: the output lays out 8 channels and resamples to 48 kHz
    g_mem = allocGuestMemory();
    if (!g_mem) {
        std::fprintf(stderr, "no guest memory\n");
        return 1;
    }
    port::settings().audio.output = port::AudioOutput::Surround71;
    port::settings().audio.sinc_resampler = true;
    startAudioOutput(kConsoleRate32);
    setUpVoices();

    using Clock = std::chrono::steady_clock;
    double mixSeconds = 0, outSeconds = 0;
    const auto wall0 = Clock::now();
    for (int f = 0; f < frames; f++) {
        const u32 frame[3] = {0x82071000u, kOutLeft, kOutRight};
        const double t0 = cpuSeconds();
        dspHandleCommandList(frame, 3);
        while (mixFrame()) {}
        const double t1 = cpuSeconds();
        copyToDma();
        queueOutputBlock(kDma, kOutLeft, kBlockFrames);
        pumpAudioOutput(kDma, kBlockFrames * 4);
        const double t2 = cpuSeconds();
        mixSeconds += t1 - t0;
        outSeconds += t2 - t1;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double sound = frames * kBlockFrames / kConsoleRate32;
    std::printf("audio mix: %d frames of 560 samples (%.1f s of sound), %d voices, 7.1 output at 48000 Hz\n", frames,
                sound, kVoices);
    std::printf("  DSP mix (voices, fx lines, chorus): %.2f%% of real time (%.1f us a frame)\n",
                100 * mixSeconds / sound, 1e6 * mixSeconds / frames);
    std::printf("  output (7.1 layout, windowed sinc, soft clip): %.2f%% of real time (%.1f us a frame)\n",
                100 * outSeconds / sound, 1e6 * outSeconds / frames);
    std::printf("  total: %.2f%% of real time in CPU time of the thread (%.2f%% by the wall clock)\n",
                100 * (mixSeconds + outSeconds) / sound, 100 * wall / sound);
    std::printf("  status: %s\n", audioStatusText().c_str());
    closeAudioDevice();
    return 0;
}
