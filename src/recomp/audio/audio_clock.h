// The clock of the audio code (pacing thread, frame finish times, the mix stall test); tests put a
// hand-driven clock here.
#pragma once

#include "recomp/core/host_clock.h"

namespace recomp {

class AudioClock : public HostClock {
public:
    // One step of a wait for another thread: the steady clock sleeps 250 µs, never past deadline.
    virtual void pollStep(s64 deadline);
};

// The clock in use: the steady clock unless a test replaced it.
AudioClock& audioClock();

namespace testing {
// Replaces the audio clock (null restores the steady clock).
void setAudioClock(AudioClock* clock);
} // namespace testing

} // namespace recomp
