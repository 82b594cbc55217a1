// What the audio tests share: guest memory, voice records and DSP set-ups written into it, WAV
// files read back, a Goertzel filter and a hand-driven clock.
#pragma once

#include "recomp/audio/audio_clock.h"
#include "recomp/audio/audio_dsp.h"

#include <filesystem>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace audiotest {

using namespace recomp;

// Guest memory (once per process) and every audio module back to a fresh process.
void setUpAudio();

// Guest addresses the tests use.
inline constexpr u32 kVoiceTable = 0x80100000;
inline constexpr u32 kResamplingTable = 0x80108000;
inline constexpr u32 kAfcTable = 0x80108400;
inline constexpr u32 kOutLeft = 0x80109000;
inline constexpr u32 kOutRight = 0x8010A000;
inline constexpr u32 kFxTable = 0x8010B000;
inline constexpr u32 kFxRing = 0x80110000;
inline constexpr u32 kRamBuffer = 0x80120000;
inline constexpr u32 kDmaBuffer = 0x80140000;

// A voice record in guest memory.
struct Voice {
    u32 rec;
    explicit Voice(u32 index) : rec(kVoiceTable + index * kVoiceRecordSize) {}
    void set16(u32 off, u32 v) const { wr16(rec + off, v); }
    void set32(u32 off, u32 v) const { wr32(rec + off, v); }
    u32 get16(u32 off) const { return rd16(rec + off); }
    u32 get32(u32 off) const { return rd32(rec + off); }
    // Mixer entry k: bus, target and current volume, delay word.
    void mixer(int k, u32 bus, u32 target, u32 current, u32 delay = 0) const;
    u32 current(int k) const { return get16(voice::kMixers + 8 * k + 4); }
};

// Setup for count voices with the identity resampling table (phase 0 passes the sample through,
// three samples late) and the standard AFC table; fx table at kFxTable.
void setUpDsp(u32 count);
// The setup command alone, with the resampling table as it stands in guest memory.
void sendSetup(u32 count);
// Opens a frame of subframes at the level, with its outputs at kOutLeft and kOutRight.
void openFrame(u32 subframes, u16 level = 0x1000);
// n big-endian s16 from guest memory.
std::vector<s16> guestSamples(u32 addr, size_t n);
// Subframe k of the left or right guest output.
std::vector<s16> outLeft(u32 k);
std::vector<s16> outRight(u32 k);

// A WAV file as the recorder writes it.
struct Wav {
    bool ok = false;
    int channels = 0;
    u32 rate = 0;
    u32 headerDataBytes = 0; // the data size the header states
    u32 riffSize = 0;
    std::vector<s16> samples; // every sample in the file after the header
};
Wav readWav(const std::filesystem::path& path);
// One channel of interleaved samples, as doubles.
std::vector<double> channel(const std::vector<s16>& interleaved, int channels, int which, size_t skip = 0);
// The amplitude of the frequency component in x (sampled at rate): 1.0 for a full-scale sine of
// amplitude 1 at that frequency.
double goertzel(const std::vector<double>& x, double freq, double rate);

// A clock that jumps: sleeping moves its time on at once, to the deadline. A poll step (a thread
// waiting for another) sleeps briefly in real time and leaves the time alone, so the other thread's
// work takes no time on this clock; after 5 s of real polling it jumps to the deadline, so a wait
// for something that never comes still ends.
class JumpClock final : public AudioClock {
public:
    explicit JumpClock(s64 start = 1'000'000'000) : now_(start) {}
    s64 now() override { return now_.load(); }
    void sleepUntil(s64 deadline) override;
    void yield() override {}
    void pollStep(s64 deadline) override;

private:
    std::atomic<s64> now_;
};

} // namespace audiotest
