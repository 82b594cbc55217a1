// The audio output's pause and close before the audio subsystem exists.
#include "recomp/audio_seam.h"

#include <atomic>

namespace recomp {

namespace {
std::atomic<bool> gPaused{false};
} // namespace

void setAudioPaused(bool paused) { gPaused.store(paused); }
void closeAudioDevice() {}
bool audioPaused() { return gPaused.load(); }

} // namespace recomp
