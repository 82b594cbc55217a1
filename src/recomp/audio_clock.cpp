// The steady clock of the audio code and its test replacement.
#include "recomp/audio_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace recomp {

namespace {

class SteadyAudioClock final : public AudioClock {
public:
    s64 now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleepUntil(s64 deadline) override {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
    }
    void yield() override { std::this_thread::yield(); }
};

// Never destroyed: the detached pacing thread reads it while the process exits.
AudioClock* steady() {
    static AudioClock* c = new SteadyAudioClock;
    return c;
}
std::atomic<AudioClock*> gClock{nullptr};

} // namespace

void AudioClock::pollStep(s64 deadline) { sleepUntil(std::min(now() + 250'000, deadline)); }

AudioClock& audioClock() {
    AudioClock* c = gClock.load();
    return c ? *c : *steady();
}

namespace testing {
void setAudioClock(AudioClock* clock) { gClock.store(clock); }
} // namespace testing

} // namespace recomp
