// The audio tests' environment.
#include "audio_env.h"

#include "recomp/audio/audio_output.h"
#include "recomp/audio/jukebox.h"
#include "recomp/audio/voice_classify.h"
#include "recomp/core/guest_memory.h"
#include "recomp/hle/hle_audio.h"

#include "port/settings/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace audiotest {

void setUpAudio() {
    // The block is allocated once per process and only zeroed afterwards, so g_mem keeps its
    // address between set-ups. If the allocation fails, ASSERT_NE returns from this function and
    // the resets below are skipped.
    if (!g_mem) {
        g_mem = allocGuestMemory(); // fresh and zero
        ASSERT_NE(g_mem, nullptr);
    } else {
        std::memset(g_mem, 0, kMem1Size);
    }
    recomp::testing::resetDsp();
    recomp::testing::resetAudioOutput();
    recomp::testing::resetAudioHle();
    recomp::testing::resetVoiceClassification();
    recomp::testing::resetJukebox();
    port::settings().audio = port::AudioSettings{};
}

void Voice::mixer(int k, u32 bus, u32 target, u32 current, u32 delay) const {
    const u32 m = rec + voice::kMixers + 8 * k;
    wr16(m, bus);
    wr16(m + 2, target);
    wr16(m + 4, current);
    wr16(m + 6, delay);
}

void sendSetup(u32 count) {
    const u32 words[5] = {0x81000000u | count, kVoiceTable, kResamplingTable, 0, kFxTable};
    dspHandleCommandList(words, 5);
}

void setUpDsp(u32 count) {
    // Clears all 64 phases of four coefficients, so a phase other than 0 contributes silence. The
    // table is filled before sendSetup hands its address to the DSP.
    for (int p = 0; p < 64; p++)
        for (int t = 0; t < 4; t++) wr16(kResamplingTable + 8 * p + 2 * t, 0);
    wr16(kResamplingTable + 2, 0x7FFF);
    sendSetup(count);
}

void openFrame(u32 subframes, u16 level) {
    // The subframe count sits above the 16-bit level: 2 subframes at 0x1000 give 0x82021000.
    const u32 words[3] = {0x82000000u | (subframes << 16) | level, kOutLeft, kOutRight};
    dspHandleCommandList(words, 3);
}

std::vector<s16> guestSamples(u32 addr, size_t n) {
    std::vector<s16> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<s16>(rd16(addr + 2 * static_cast<u32>(i)));
    return v;
}

std::vector<s16> outLeft(u32 k) { return guestSamples(kOutLeft + 160 * k, kSubframe); }
std::vector<s16> outRight(u32 k) { return guestSamples(kOutRight + 160 * k, kSubframe); }

namespace {
// The top byte is widened before the shift, because 0x80 or more shifted by 24 would not fit an
// int.
u32 le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u32 le16(const unsigned char* p) { return p[0] | p[1] << 8; }
} // namespace

Wav readWav(const std::filesystem::path& path) {
    Wav w;
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> b{std::istreambuf_iterator<char>(f), {}};
    // Accepts only the plain 44-byte header, with 16-bit PCM and the data chunk at byte 36. The
    // size test comes first, so a missing or short file returns ok = false before any field is
    // read.
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(b.data() + 36, "data", 4) != 0 || le16(b.data() + 20) != 1 || le16(b.data() + 34) != 16)
        return w;
    w.ok = true;
    w.riffSize = le32(b.data() + 4);
    w.channels = static_cast<int>(le16(b.data() + 22));
    w.rate = le32(b.data() + 24);
    w.headerDataBytes = le32(b.data() + 40);
    // Reads to the end of the file whatever the header states, so the two sizes can be compared.
    // An odd last byte is dropped.
    for (size_t i = 44; i + 1 < b.size(); i += 2) w.samples.push_back(static_cast<s16>(le16(b.data() + i)));
    return w;
}

std::vector<double> channel(const std::vector<s16>& x, int channels, int which, size_t skip) {
    std::vector<double> out;
    // skip counts frames, not samples: skip 10, which 1 in stereo starts at index 21.
    for (size_t i = skip * channels + which; i < x.size(); i += channels) out.push_back(x[i] / 32768.0);
    return out;
}

// Needs at least two samples, since the window divides by n - 1.
double goertzel(const std::vector<double>& x, double freq, double rate) {
    // Hann-windowed, so a component between bins does not leak into its neighbours' readings.
    const double w = 2 * M_PI * freq / rate, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0, wsum = 0;
    const size_t n = x.size();
    for (size_t i = 0; i < n; i++) {
        const double win = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
        wsum += win;
        const double s = x[i] * win + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Rounding can leave a tiny negative power, hence the clamp before the root. A sine of
    // amplitude A yields a magnitude near A * wsum / 2, which the last line scales back to A.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / wsum;
}

void JumpClock::sleepUntil(s64 deadline) {
    s64 t = now_.load();
    // A failed exchange reloads t, so a thread that has already moved the clock past the deadline
    // is never set back.
    while (t < deadline && !now_.compare_exchange_weak(t, deadline)) {}
}

void JumpClock::pollStep(s64 deadline) {
    // Kept per thread, so each waiter has its own 5 s limit; a new deadline restarts it.
    thread_local s64 polledFor = -1;
    thread_local std::chrono::steady_clock::time_point since;
    const auto real = std::chrono::steady_clock::now();
    if (polledFor != deadline) {
        polledFor = deadline;
        since = real;
    }
    if (real - since > std::chrono::seconds(5)) sleepUntil(deadline);
    else std::this_thread::sleep_for(std::chrono::microseconds(50));
}

} // namespace audiotest
