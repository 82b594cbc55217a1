// The host audio output: the SDL stream, the ring of host frame blocks, the speaker layouts, rate
// conversion, soft clip, pause, WAV recordings and the status text.
#include "recomp/audio/audio_output.h"

#include "recomp/audio/audio_resampler.h"
#include "recomp/audio/audio_wav.h"
#include "recomp/hle/hle_audio.h"
#include "recomp/log.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/mirror_world.h"

#include "port/settings/settings.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace recomp {

namespace {

// One instance holds everything the functions below share. The plain fields need mu; the atomics
// let callers such as audioPaused and audioSamplesFed answer without waiting for a block that is
// being pumped.
struct Output {
    std::mutex mu; // leaf lock: stream, ring, resampler, status, recorders
    SDL_AudioStream* stream = nullptr;
    // Also set by closeAudioDevice, which is how a later startAudioOutput is kept from opening the
    // device again.
    bool openAttempted = false;
    // The format the stream currently accepts. queuedAudioSeconds turns bytes into time with this
    // pair, so both must change together with the stream's own format.
    int inChannels = 2;
    int inRate = 32028;
    double consoleRate = kConsoleRate32;
    MixedBlockEntry ring[6];
    u32 ringNext = 0;
    SincResampler resampler;
    // Whether the previous block went through the resampler. If not, its history is older than the
    // sound just played and has to be cleared before use.
    bool resamplerUsed = false;
    char status[128] = "No audio device";
    WavRecorder wavOut, wavRaw;

    std::atomic<int> deviceChannels{0};
    std::atomic<int> deviceRate{0};
    std::atomic<u64> lastRefreshMs{0};
    std::atomic<bool> paused{false};
    std::atomic<u64> framesFed{0};
};

Output& out() {
    static Output* o = new Output; // the detached pacing thread uses it while the process exits
    return *o;
}

// True just when the variable is set and starts with '0'; an unset or empty one leaves the feature
// on.
bool envOff(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] == '0';
}

// Opens the device (output mutex held).
void openAudioDevice(Output& o) {
    // Set before anything can fail, so a failed open is not retried by a later start.
    o.openAttempted = true;
    const char* wav = std::getenv("TK_AUDIO_WAV");
    if (wav && *wav && openWav(o.wavOut, wav)) log("[audio] recording to %s", wav);
    const char* raw = std::getenv("TK_AUDIO_WAV_RAW");
    if (raw && *raw && openWav(o.wavRaw, raw)) log("[audio] recording to %s", raw);
    // The recordings are opened above this test, so they still run with the device turned off;
    // pumpAudioOutput does its full work without a stream.
    if (envOff("TK_AUDIO")) return;
    if (!SDL_WasInit(SDL_INIT_AUDIO) && !SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        log("[audio] SDL audio init failed: %s", SDL_GetError());
        return;
    }
    SDL_AudioSpec spec{SDL_AUDIO_F32, o.inChannels, o.inRate};
    o.stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
    if (!o.stream) {
        log("[audio] no audio device: %s", SDL_GetError());
        return;
    }
    // SDL opens a device stream paused, so nothing would play without this call.
    SDL_ResumeAudioStreamDevice(o.stream);
    readDeviceFormat();
    log("[audio] output started; device: %d channels at %d Hz; console rate %.2f Hz", o.deviceChannels.load(),
        o.deviceRate.load(), o.consoleRate);
}

// The real channel count is tested before the setting: 5.1 chosen on a two-channel device arrives
// here as c = 2, output = 3 and is reported as matrix-encoded stereo.
const char* layoutName(int c, int output) {
    if (c == 6) return "5.1";
    if (c == 8) return "7.1";
    if (output == 1) return "Mono";
    return output != 0 ? "Matrix-encoded surround (stereo)" : "Stereo";
}

// The pacing thread's buffers, kept between blocks.
struct Scratch {
    std::vector<s16> stereo;
    std::vector<float> layout, resampled;
    std::vector<s16> wav;
};

} // namespace

float softClip(float x) {
    // Above the knee the excess is squeezed by tanh, whose slope of 1 at zero joins the straight
    // part without a corner. An input of 1.0 gives 0.891 + 0.109 * tanh(1), about 0.974. The sign
    // is put back at the end.
    const float a = std::fabs(x);
    if (a <= 0.891f) return x;
    constexpr float knee = 0.10900003f; // 1 - 0.891 in single precision
    const float y = 0.891f + knee * std::tanh((a - 0.891f) / knee);
    return x < 0 ? -y : y;
}

// Takes no lock itself: pumpAudioOutput and openAudioDevice call it with mu held, and locking the
// non-recursive mutex again would deadlock. A failed query keeps the previous values.
void readDeviceFormat() {
    Output& o = out();
    if (o.stream) {
        SDL_AudioSpec spec{};
        int frames = 0;
        if (SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(o.stream), &spec, &frames)) {
            o.deviceChannels.store(spec.channels);
            o.deviceRate.store(spec.freq);
        }
    }
    // Stamped even when the query fails, so the pump waits another second before the next try
    // instead of asking on each block.
    o.lastRefreshMs.store(SDL_GetTicks());
}

void startAudioOutput(double consoleRate) {
    Output& o = out();
    std::lock_guard<std::mutex> g(o.mu);
    if (o.openAttempted) return;
    o.consoleRate = consoleRate;
    openAudioDevice(o);
}

void setConsoleAudioRate(double consoleRate) {
    Output& o = out();
    std::lock_guard<std::mutex> g(o.mu);
    o.consoleRate = consoleRate;
}

void queueOutputBlock(u32 ringKey, u32 blockKey, u32 frames) {
    std::vector<MixedFrame> taken(frames);
    // Runs before mu is taken, because mu is a leaf lock and no other lock may be acquired under
    // it. A block that cannot be taken leaves the ring unchanged.
    if (!takeMixedBlock(blockKey, taken.data(), frames)) return;
    Output& o = out();
    std::lock_guard<std::mutex> g(o.mu);
    claimBlockEntry(o.ring, o.ringNext, ringKey).frames = std::move(taken);
}

bool findOutputBlock(u32 ringKey, std::vector<MixedFrame>& frames) {
    Output& o = out();
    std::lock_guard<std::mutex> g(o.mu);
    const MixedBlockEntry* e = findBlockEntry(o.ring, ringKey);
    if (!e) return false;
    // Copied under the lock, since the entry may be claimed for a newer block once the lock is
    // released.
    frames = e->frames;
    return true;
}

void pumpAudioOutput(u32 address, u32 length) {
    // A frame is two 16-bit samples, four bytes; leftover bytes are dropped, and a block shorter
    // than one frame is ignored.
    const u32 n = length >> 2;
    if (n == 0) return;
    thread_local Scratch s;
    Output& o = out();
    std::lock_guard<std::mutex> g(o.mu);
    if (o.stream && SDL_GetTicks() - o.lastRefreshMs.load() > 1000) readDeviceFormat();

    // Each DMA frame holds the right sample, then the left one.
    s.stereo.resize(2 * static_cast<size_t>(n));
    for (u32 i = 0; i < n; i++) {
        s.stereo[2 * i] = static_cast<s16>(rd16(address + 4 * i + 2));
        s.stereo[2 * i + 1] = static_cast<s16>(rd16(address + 4 * i));
    }
    const u32 consoleRateInt = static_cast<u32>(std::lround(o.consoleRate));
    // Recorded before volume, channel swap and resampling, so this file holds the game's own
    // samples at the rounded console rate.
    writeWavBlock(o.wavRaw, s.stereo.data(), n, 2, consoleRateInt);
    o.framesFed.fetch_add(n);

    const port::AudioSettings& a = port::settings().audio;
    const int output = audioOutputSetting();
    // Without a device eight channels are assumed, so a recording still gets the chosen layout.
    const int devChannels = o.stream ? o.deviceChannels.load() : 8;
    int c = 2;
    if (output == 3 || output == 4) {
        const int want = output == 3 ? 6 : 8;
        // Falls back to the widest layout the device can carry: a 7.1 choice gives 6 channels on a
        // six-channel device and 2 on a stereo one.
        c = devChannels >= want ? want : devChannels >= 6 ? 6 : 2;
    }
    // Dividing by 32768 brings 16-bit samples into the -1 to 1 range, so volume, fade and scaling
    // cost one multiplication per value.
    const float gain = static_cast<float>(std::clamp(a.master_volume.load(), 0.0f, 1.0f) * skip::audioFade() / 32768.0);
    // The two swaps cancel out: with the setting on and the world mirrored, left and right stay as
    // they are.
    const bool swap = a.swap_channels.load() != mirrorSnapshot();

    s.layout.assign(static_cast<size_t>(n) * c, 0.0f);
    const MixedBlockEntry* block = c >= 3 ? findBlockEntry(o.ring, address) : nullptr;
    for (u32 i = 0; i < n; i++) {
        const float l = s.stereo[2 * i], r = s.stereo[2 * i + 1];
        float* f = &s.layout[static_cast<size_t>(i) * c];
        if (c == 2) {
            if (output == 1) {
                f[0] = f[1] = (l + r) / 2 * gain;
            } else {
                f[0] = (swap ? r : l) * gain;
                f[1] = (swap ? l : r) * gain;
            }
            continue;
        }
        MixedFrame m{};
        // With no filed block, or one shorter than the DMA buffer, m stays zero: the front pair
        // then carries the whole stereo signal and the other speakers are silent.
        if (block && i < block->frames.size()) m = block->frames[i];
        // The matrix share is taken out of the stereo pair because centre and surround get
        // speakers of their own below; left in, it would be heard twice.
        const float fl = (l - m.ch[MixedFrame::LeftMatrix]) * gain, fr = (r - m.ch[MixedFrame::RightMatrix]) * gain;
        const float sur = m.ch[MixedFrame::Surround], rear = m.ch[MixedFrame::Rear];
        f[0] = swap ? fr : fl;
        f[1] = swap ? fl : fr;
        f[2] = m.ch[MixedFrame::Centre] * gain;
        // Fourth place is the low-frequency channel in SDL's 5.1 and 7.1 order; it is kept silent.
        f[3] = 0;
        if (c == 6) {
            const float bl = sur * gain, br = (sur + rear) * gain;
            f[4] = swap ? br : bl;
            f[5] = swap ? bl : br;
        } else {
            // The square root of one half: back and side speakers play the same signal, and two at
            // 0.707 carry the power of one at full level.
            constexpr float k = 0.70710677f;
            const float bl = k * sur * gain, br = (k * sur + k * rear) * gain;
            f[4] = f[6] = swap ? br : bl;
            f[5] = f[7] = swap ? bl : br;
        }
    }

    const bool sinc = a.sinc_resampler.load();
    int rate;
    std::vector<float>* values = &s.layout;
    if (sinc) {
        const int devRate = o.deviceRate.load();
        rate = o.stream && devRate > 0 ? devRate : 48000;
        // configure resets the history itself when it rebuilds, so an explicit reset is needed
        // just when the table was kept but the last block bypassed the resampler.
        if (!o.resampler.configure(o.consoleRate, rate, c) && !o.resamplerUsed) o.resampler.reset();
        s.resampled.clear();
        o.resampler.process(s.layout.data(), n, s.resampled);
        values = &s.resampled;
    } else {
        rate = static_cast<int>(consoleRateInt);
    }
    o.resamplerUsed = sinc;
    std::vector<float>& v = *values;
    // Clipping follows resampling because the filter can overshoot the peaks of its input.
    for (float& x : v) x = softClip(x);

    if (o.stream) {
        // Sound already queued keeps the format it was put in with, so a change applies from this
        // block on. The null leaves the device side of the stream alone.
        if (c != o.inChannels || rate != o.inRate) {
            SDL_AudioSpec spec{SDL_AUDIO_F32, c, rate};
            SDL_SetAudioStreamFormat(o.stream, &spec, nullptr);
            o.inChannels = c;
            o.inRate = rate;
        }
        SDL_PutAudioStreamData(o.stream, v.data(), static_cast<int>(v.size() * sizeof(float)));
    }

    char from[48];
    if (sinc) std::snprintf(from, sizeof from, "windowed-sinc from %u Hz", consoleRateInt);
    else std::snprintf(from, sizeof from, "SDL resampler");
    std::snprintf(o.status, sizeof o.status, "%s, %d Hz (%s)%s", layoutName(c, output), rate, from,
                  o.stream ? "" : ", no device");

    if (o.wavOut.file) {
        s.wav.resize(v.size());
        // Scaled back to 16 bits: 0.5 becomes 16384, and 1.0 would become 32768, which the clamp
        // holds at 32767.
        for (size_t i = 0; i < v.size(); i++)
            s.wav[i] = static_cast<s16>(std::clamp<long>(std::lround(v[i] * 32768.0f), -32768, 32767));
        writeWavBlock(o.wavOut, s.wav.data(), static_cast<u32>(v.size() / c), c, static_cast<u32>(rate));
    }
}

void setAudioPaused(bool paused) {
    Output& o = out();
    // A repeated request ends here without the lock. The flag is stored even with no stream,
    // because the pacing thread follows it too.
    if (o.paused.exchange(paused) == paused) return;
    std::lock_guard<std::mutex> g(o.mu);
    if (!o.stream) return;
    if (paused) {
        SDL_PauseAudioStreamDevice(o.stream);
        return;
    }
    // Clearing comes before resuming, or sound from before the pause would be heard first. The
    // resampler's history belongs to that old sound and goes with it.
    SDL_ClearAudioStream(o.stream);
    o.resampler.reset();
    SDL_ResumeAudioStreamDevice(o.stream);
}

bool audioPaused() { return out().paused.load(); }

bool audioDeviceOpen() {
    Output& o = out();
    std::lock_guard<std::mutex> g(o.mu);
    return o.stream != nullptr;
}

double queuedAudioSeconds() {
    Output& o = out();
    std::lock_guard<std::mutex> g(o.mu);
    if (!o.stream) return 0;
    const int bytes = SDL_GetAudioStreamQueued(o.stream);
    // Four bytes per float sample: at 48000 Hz stereo, 19200 queued bytes are 0.05 s. SDL's
    // negative error result counts as an empty queue.
    return bytes <= 0 ? 0.0 : bytes / (static_cast<double>(o.inRate) * o.inChannels * 4);
}

int audioDeviceChannels() { return out().deviceChannels.load(); }

std::string audioStatusText() {
    Output& o = out();
    std::lock_guard<std::mutex> g(o.mu);
    return o.status;
}

u64 audioSamplesFed() { return out().framesFed.load(); }

void closeAudioDevice() {
    Output& o = out();
    std::lock_guard<std::mutex> g(o.mu);
    if (o.stream) SDL_DestroyAudioStream(o.stream);
    o.stream = nullptr;
    // Marks the open as used up even if none took place, so startAudioOutput does nothing from
    // here on.
    o.openAttempted = true;
    o.deviceChannels.store(0);
    // The recordings get their final size now, so the last blocks are not lost.
    closeWav(o.wavOut);
    closeWav(o.wavRaw);
}

namespace testing {
void resetAudioOutput() {
    Output& o = out();
    std::lock_guard<std::mutex> g(o.mu);
    if (o.stream) SDL_DestroyAudioStream(o.stream);
    closeWav(o.wavOut);
    closeWav(o.wavRaw);
    o.stream = nullptr;
    o.openAttempted = false;
    o.inChannels = 2;
    o.inRate = 32028;
    o.consoleRate = kConsoleRate32;
    for (MixedBlockEntry& e : o.ring) e = MixedBlockEntry{};
    o.ringNext = 0;
    // A fresh object also drops the coefficient table, so the next block has to rebuild it.
    o.resampler = SincResampler{};
    o.resamplerUsed = false;
    std::snprintf(o.status, sizeof o.status, "No audio device");
    o.deviceChannels.store(0);
    o.deviceRate.store(0);
    o.paused.store(false);
    o.framesFed.store(0);
}
} // namespace testing

} // namespace recomp
