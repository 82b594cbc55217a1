// The steady clock of the audio code and its test replacement.
#include "recomp/audio/audio_clock.h"

#include <algorithm>
#include <atomic>

namespace recomp {

namespace {

// The host's steady clock with the audio code's poll step.
class SteadyAudioClock final : public AudioClock {
public:
    s64 now() override { return steadyHostClock().now(); }
    void sleepUntil(s64 deadline) override { steadyHostClock().sleepUntil(deadline); }
    void yield() override { steadyHostClock().yield(); }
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
