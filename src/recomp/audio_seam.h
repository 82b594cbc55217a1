// What the program calls of the audio output before the audio subsystem exists: the pause state
// is kept, and there is no device to close.
#pragma once

namespace recomp {

// Pauses or resumes the audio output; nothing happens when the state is unchanged.
void setAudioPaused(bool paused);
// Closes the audio output.
void closeAudioDevice();
// The state last set (diagnostics and tests).
bool audioPaused();

} // namespace recomp
